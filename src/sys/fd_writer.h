#pragma once

#include "base/writer.h"

namespace ulvane::sys {

// Writes each chunk to a file descriptor with one write(2) where the kernel takes it whole,
// retrying on EINTR and short writes; other errors are ignored.
class FdWriter : public base::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view bytes) override;

 private:
  int fd_;
};

}  // namespace ulvane::sys
