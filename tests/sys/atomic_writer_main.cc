// A writer for the crash-consistency tests, which run it under strace to kill it, or make a call
// fail, at a chosen system call: atomic_writer <target> <byte> <count> replaces <target> with
// <count> copies of <byte>. Prints nothing before the replacement, so that its first write(2) is
// the one into the temporary file. Exit 0 on success; 1 with the error on standard error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sys/atomic_file.h"

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[2]).size() != 1) {
    std::fprintf(stderr, "usage: atomic_writer <target> <byte> <count>\n");
    return 2;
  }
  const std::string data(std::strtoul(argv[3], nullptr, 10), argv[2][0]);
  if (auto written = ulvane::sys::WriteFileAtomic(argv[1], data, 0600); !written) {
    std::fprintf(stderr, "%s\n", written.error().message().c_str());
    return 1;
  }
  return 0;
}
