// A writer for the crash-consistency tests, which run it under strace to kill it, or make a call
// fail, at a chosen system call: atomic_writer <target> <byte> <count> replaces <target> with
// <count> copies of <byte>. Prints nothing before the replacement, so that its first write(2) is
// the one into the temporary file. Exit 0 on success; 1 with the error on standard error.
//
// With --unsynced first, it makes the same replacement without syncing the temporary file before
// the rename (the directory is still synced afterwards): the mistake the power-cut test must be
// able to catch, so that a pass there means something.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "sys/atomic_file.h"

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
  return 1;
}

int WriteUnsynced(const std::string& target, std::string_view data) {
  const std::string temp = target + ".unsynced";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("create");
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) return Fail("write");
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail("close");
  if (::rename(temp.c_str(), target.c_str()) != 0) return Fail("rename");
  const int dir =
      ::open(ulvane::sys::TargetDirectory(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Fail("open directory");
  if (::fsync(dir) != 0) return Fail("sync directory");
  ::close(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool unsynced = argc > 1 && std::string_view(argv[1]) == "--unsynced";
  if (unsynced) {
    --argc;
    ++argv;
  }
  if (argc != 4 || std::string(argv[2]).size() != 1) {
    std::fprintf(stderr, "usage: atomic_writer [--unsynced] <target> <byte> <count>\n");
    return 2;
  }
  const std::string data(std::strtoul(argv[3], nullptr, 10), argv[2][0]);
  if (unsynced) return WriteUnsynced(argv[1], data);
  if (auto written = ulvane::sys::WriteFileAtomic(argv[1], data, 0600); !written) {
    std::fprintf(stderr, "%s\n", written.error().message().c_str());
    return 1;
  }
  return 0;
}
