/*
 * Reads lines out of one fixed buffer: Open and OpenAt check the name, open without blocking and
 * hand the descriptor to the private constructor, and Next returns views into the buffer,
 * refilling it with reads after shifting the unread tail to the front.
 */
#include "sys/line_reader.h"

#include <errno.h>
#include <fcntl.h>

#include <cstring>

#include "base/path.h"
#include "base/quote.h"
#include "sys/files.h"
#include "sys/walk.h"

namespace ulvane::sys {

namespace {

// O_NONBLOCK: opening a FIFO nobody writes to returns at once instead of waiting for a writer.
constexpr int kReadFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK;

// Only one carriage return goes, so "a\r\r" becomes "a\r".
std::string_view DropCarriageReturn(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

// A zero limit still gets one byte, so the full-buffer check in Next reports an overlong line
// instead of reading into nothing.
LineReader::LineReader(UniqueFd fd, size_t max_line_bytes)
    : fd_(std::move(fd)), buffer_(max_line_bytes > 0 ? max_line_bytes : 1) {}

base::Result<LineReader> LineReader::Open(const std::string& path, size_t max_line_bytes) {
  // The path goes to the kernel as a C string, which would end at the NUL and name another file.
  if (base::ContainsNul(path)) {
    return base::Fail(base::Error::FromErrno(EINVAL, fmt::format("open {}", base::Quote(path))));
  }
  auto fd = sys::OpenAt(AT_FDCWD, path.c_str(), kReadFlags);
  if (!fd) return base::Fail(base::Wrapf(fd.error(), "open {}", path));
  return LineReader(std::move(*fd), max_line_bytes);
}

base::Result<LineReader> LineReader::OpenAt(const UniqueFd& directory, std::string_view name,
                                            size_t max_line_bytes) {
  if (!IsEntryName(name)) {
    return base::Fail(base::Error::FromErrno(EINVAL, fmt::format("open {}", base::Quote(name))));
  }
  auto fd = sys::OpenAt(directory.get(), std::string(name).c_str(), kReadFlags | O_NOFOLLOW);
  if (!fd) return base::Fail(base::Wrapf(fd.error(), "open {}", base::Quote(name)));
  return LineReader(std::move(*fd), max_line_bytes);
}

std::optional<std::string_view> LineReader::Next() {
  if (stopped_) return std::nullopt;
  for (;;) {
    const char* begin = buffer_.data() + start_;
    if (const void* nl = std::memchr(begin, '\n', end_ - start_)) {
      const size_t length = static_cast<const char*>(nl) - begin;
      // Skips the newline; the returned view points into buffer_ and stays valid only until the
      // next call moves or overwrites those bytes.
      start_ += length + 1;
      return DropCarriageReturn(std::string_view(begin, length));
    }
    if (eof_) {
      stopped_ = true;
      if (start_ == end_) return std::nullopt;
      // The buffer was not full when the end came (it is checked before every read), so the
      // unterminated last line fits.
      std::string_view line(begin, end_ - start_);
      start_ = end_;
      return DropCarriageReturn(line);
    }
    if (start_ > 0) {
      std::memmove(buffer_.data(), begin, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // Checked after compaction, so only a single line filling the whole buffer fails: with 8
    // bytes, "abcdefg\n" fits but "abcdefgh" does not.
    if (end_ == buffer_.size()) {
      stopped_ = true;
      error_ = base::Error("line too long");
      return std::nullopt;
    }
    auto n = Read(fd_.get(), buffer_.data() + end_, buffer_.size() - end_);
    if (!n) {
      stopped_ = true;
      error_ = n.error().Wrap("read");
      return std::nullopt;
    }
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

}  // namespace ulvane::sys
