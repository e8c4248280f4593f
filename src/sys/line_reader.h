// Line-by-line reading of a text file through a fixed buffer, for files that are read only up to
// the first line of interest and must not be loaded whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sys/unique_fd.h"

namespace ulvane::sys {

class LineReader {
 public:
  // Opens `path` for reading (symbolic links followed). The open never waits: a FIFO or device
  // under that name cannot stall the caller, its reads end or fail instead. The buffer holds at
  // most `max_line_bytes` bytes, newline included. A path holding a NUL byte fails with EINVAL
  // before anything is opened.
  [[nodiscard]] static base::Result<LineReader> Open(const std::string& path,
                                                     size_t max_line_bytes);

  // Opens the entry `name` of the directory open at `directory` (a handle from OpenDirectory or
  // any directory descriptor) like Open, but never through a symbolic link: a link under that
  // name fails with ELOOP, so nothing outside the directory is read. `name` must be one entry
  // of the directory: "", ".", ".." and names holding a "/" or a NUL byte fail with EINVAL.
  [[nodiscard]] static base::Result<LineReader> OpenAt(const UniqueFd& directory,
                                                       std::string_view name,
                                                       size_t max_line_bytes);

  // The next line without its newline and without a carriage return just before it; a last line
  // without a newline counts. Returns nothing at the end of the file, and also, for good, at a
  // line that does not fit the buffer (an unterminated last line that fills it included) and
  // after a read error (a directory, say); error() then tells which.
  std::optional<std::string_view> Next();

  // Why reading stopped early: the read error, or "line too long"; nothing at a
  // plain end of file or while reading goes on.
  const std::optional<base::Error>& error() const { return error_; }

 private:
  LineReader(UniqueFd fd, size_t max_line_bytes);

  UniqueFd fd_;
  std::vector<char> buffer_;
  size_t start_ = 0;  // first unread byte
  size_t end_ = 0;    // one past the last byte read
  bool eof_ = false;
  bool stopped_ = false;
  std::optional<base::Error> error_;
};

}  // namespace ulvane::sys
