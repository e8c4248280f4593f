// Mounts for the tests of failing disks: a small tmpfs, bind mounts, an ext4 image on a loop
// device. Everything needs root. Each mount is undone by its destructor; a test process that
// calls PrivateMountNamespace() first also loses every mount it made when it dies, and a loop
// device is set to clear itself once its file system is unmounted, so a crashed test leaves
// neither mounts nor loop devices behind.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace ulvane::testing {

// Moves the calling process into a mount namespace of its own, with nothing propagating back to
// the host. Must be called while the process has one thread only. "" on success, else why not.
std::string PrivateMountNamespace();

// Runs PrivateMountNamespace() when the test program starts, as root, before any test (and any
// thread of one) does; error() tells why it failed, "" when it worked or was not tried.
class PrivateMounts : public ::testing::Environment {
 public:
  void SetUp() override;
  const std::string& error() const { return error_; }

 private:
  std::string error_;
};
// Registers the environment; call it from a namespace-scope initializer of the test file.
PrivateMounts& UsePrivateMounts();

// One mount point, unmounted on destruction. error() is "" when the mount worked, else the
// reason, naming the call and the system's error.
class Mount {
 public:
  Mount() = default;
  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  // A tmpfs at `target` with the given mount options ("size=64k,nr_inodes=32").
  static void Tmpfs(Mount& m, const std::string& target, const std::string& options);
  // `source` bound at `target` (a directory or a file); read-only when asked, which takes a
  // second remount step.
  static void Bind(Mount& m, const std::string& source, const std::string& target,
                   bool read_only = false);
  // The ext4 image file `image` on a free loop device (cleared when unmounted), mounted at
  // `target` with `options`.
  static void Ext4Image(Mount& m, const std::string& image, const std::string& target,
                        const std::string& options);

  const std::string& error() const { return error_; }
  bool mounted() const { return !target_.empty(); }
  // Makes a bind mount read-only or writable again.
  std::string SetReadOnly(bool read_only);
  // Unmounts now; "" on success.
  std::string Unmount();

 private:
  std::string target_;
  std::string error_;
};

// Copies the file `from` to `to` with plain reads and writes, syncing nothing: a copy of a loop
// device's backing file holds what had reached that "disk" at the moment. "" on success.
std::string CopyWithoutSync(const std::string& from, const std::string& to);

// Makes an empty ext4 file system of `megabytes` in the file `image` with mkfs.ext4; "" on
// success, else mkfs's output.
std::string MakeExt4Image(const std::string& image, int megabytes);

}  // namespace ulvane::testing
