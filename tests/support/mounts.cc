/*
 * Sets up the mounts that disk-failure tests run against and undoes them. Each Mount factory fills
 * a Mount the caller owns. On success it sets target_, which Unmount and the destructor act on; on
 * failure it leaves target_ empty and puts the reason in error_. Ext4Image chains the
 * loop-control, backing-file, device and mount steps, and closes each descriptor it opened on
 * every way out.
 */
#include "support/mounts.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/spawn.h"

namespace ulvane::testing {

namespace {

// Reads errno at once, so callers build the message before any close that could overwrite errno.
std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

std::string PrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return Errno("unshare(CLONE_NEWNS)");
  // Marking every mount under / private, recursively, keeps mounts made in the new namespace from
  // propagating to the host's.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Errno("make / private");
  }
  return "";
}

void PrivateMounts::SetUp() {
  // Without root nothing is tried and error_ stays "", so error() alone does not tell whether the
  // namespace was made.
  if (::geteuid() == 0) error_ = PrivateMountNamespace();
}

PrivateMounts& UsePrivateMounts() {
  static PrivateMounts* const environment =
      static_cast<PrivateMounts*>(::testing::AddGlobalTestEnvironment(new PrivateMounts));
  return *environment;
}

Mount::~Mount() {
  (void)Unmount();
}

std::string Mount::Unmount() {
  // An empty target_ means never mounted, failed, or already unmounted, so the destructor after an
  // explicit Unmount does nothing.
  if (target_.empty()) return "";
  if (::umount2(target_.c_str(), 0) != 0) {
    const std::string why = Errno("umount " + target_);
    // Busy (a descriptor still open in a child): detach it so nothing stays mounted.
    if (::umount2(target_.c_str(), MNT_DETACH) != 0) return why;
  }
  target_.clear();
  return "";
}

void Mount::Tmpfs(Mount& m, const std::string& target, const std::string& options) {
  if (::mount("ulvane-test", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    m.error_ = Errno("mount tmpfs (" + options + ") at " + target);
    return;
  }
  m.target_ = target;
}

void Mount::Bind(Mount& m, const std::string& source, const std::string& target, bool read_only) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    m.error_ = Errno("bind " + source + " at " + target);
    return;
  }
  m.target_ = target;
  // The initial bind ignores the read-only flag, hence the remount; target_ is already set, so the
  // bind is unmounted even when the remount fails.
  if (read_only) m.error_ = m.SetReadOnly(true);
}

std::string Mount::SetReadOnly(bool read_only) {
  // Without MS_RDONLY the same remount makes the bind writable again; MS_BIND limits the change to
  // this mount point.
  const unsigned long flags = MS_REMOUNT | MS_BIND | (read_only ? MS_RDONLY : 0);
  if (::mount(nullptr, target_.c_str(), nullptr, flags, nullptr) != 0) {
    return Errno(std::string("remount ") + target_ + (read_only ? " read-only" : " writable"));
  }
  return "";
}

void Mount::Ext4Image(Mount& m, const std::string& image, const std::string& target,
                      const std::string& options) {
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    m.error_ = Errno("open /dev/loop-control");
    return;
  }
  const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (backing < 0) {
    m.error_ = Errno("open " + image);
    ::close(control);
    return;
  }
  // Another process may take the device between the lookup and the configuration: try again.
  std::string device;
  int loop = -1;
  // Only EBUSY from LOOP_CONFIGURE leads to another attempt, at most 20 in all; any other failure
  // leaves loop at -1 with error_ set.
  for (int attempt = 0; attempt < 20 && loop < 0; ++attempt) {
    const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      m.error_ = Errno("find a free loop device");
      break;
    }
    device = "/dev/loop" + std::to_string(number);
    int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // A container's /dev may hold only the first few device nodes.
      (void)::mknod(device.c_str(), S_IFBLK | 0660, makedev(7, number));
      fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (fd < 0) {
      m.error_ = Errno("open " + device);
      break;
    }
    loop_config config{};
    config.fd = static_cast<__u32>(backing);
    // Autoclear detaches the backing file once the last user of the device closes it.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
      loop = fd;
      break;
    }
    // Keeps the last attempt's reason; the success path clears it at the end.
    m.error_ = Errno("attach " + image + " to " + device);
    ::close(fd);
    if (errno != EBUSY) break;
  }
  ::close(backing);
  ::close(control);
  if (loop < 0) return;
  // Mounting holds the device; closing our descriptor afterwards leaves the mount as its only
  // user, so the device clears itself at the unmount.
  if (::mount(device.c_str(), target.c_str(), "ext4", 0, options.c_str()) != 0) {
    m.error_ = Errno("mount " + image + " (" + device + ", ext4 " + options + ") at " + target);
    ::ioctl(loop, LOOP_CLR_FD, 0);
    ::close(loop);
    return;
  }
  ::close(loop);
  m.error_.clear();
  m.target_ = target;
}

std::string CopyWithoutSync(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errno("open " + from);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    const std::string why = Errno("create " + to);
    ::close(in);
    return why;
  }
  std::string error;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      error = Errno("read " + from);
      break;
    }
    // A short write also counts as failure, so success means every byte read was written.
    if (::write(out, buffer.data(), static_cast<size_t>(n)) != n) {
      error = Errno("write " + to);
      break;
    }
  }
  ::close(in);
  ::close(out);
  return error;
}

std::string MakeExt4Image(const std::string& image, int megabytes) {
  const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("create " + image);
  // The cast precedes the shift because 2048 << 20 is 2^31, past int's range.
  const int sized = ::ftruncate(fd, static_cast<off_t>(megabytes) << 20);
  const std::string why = Errno("size " + image);
  ::close(fd);
  if (sized != 0) return why;
  const std::string output = image + ".mkfs-output";
  // -F lets mkfs.ext4 work on a regular file rather than a block device; -q keeps the captured
  // output to errors.
  const auto exit = RunProgram({"mkfs.ext4", "-q", "-F", image}, output);
  std::string text;
  if (FILE* f = std::fopen(output.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  ::unlink(output.c_str());
  if (!exit.started) return "mkfs.ext4 did not start (is e2fsprogs installed?)";
  if (exit.code != 0) return "mkfs.ext4 failed: " + text;
  return "";
}

}  // namespace ulvane::testing
