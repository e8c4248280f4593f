#include "sys/fd_writer.h"

#include <unistd.h>

#include <cerrno>

namespace ulvane::sys {

void FdWriter::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace ulvane::sys
