#include "sys/fd_writer.h"

#include "sys/files.h"

namespace ulvane::sys {

void FdWriter::Write(std::string_view bytes) {
  // The log has nowhere to report its own failure.
  (void)WriteAll(fd_, bytes);
}

}  // namespace ulvane::sys
