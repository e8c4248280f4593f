#include "sys/line_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/path.h"
#include "base/quote.h"
#include "sys/walk.h"

namespace ulvane::sys {

namespace {

// O_NONBLOCK: opening a FIFO nobody writes to returns at once instead of waiting for a writer.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

int OpenRetrying(int directory_fd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(directory_fd, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string_view DropCarriageReturn(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

LineReader::LineReader(UniqueFd fd, size_t max_line_bytes)
    : fd_(std::move(fd)), buffer_(max_line_bytes > 0 ? max_line_bytes : 1) {}

base::Result<LineReader> LineReader::Open(const std::string& path, size_t max_line_bytes) {
  if (base::ContainsNul(path)) {
    return base::Fail(base::Error::FromErrno(EINVAL, fmt::format("open {}", base::Quote(path))));
  }
  const int fd = OpenRetrying(AT_FDCWD, path.c_str(), kReadFlags);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, fmt::format("open {}", path)));
  return LineReader(UniqueFd(fd), max_line_bytes);
}

base::Result<LineReader> LineReader::OpenAt(const UniqueFd& directory, std::string_view name,
                                            size_t max_line_bytes) {
  if (!IsEntryName(name)) {
    return base::Fail(base::Error::FromErrno(EINVAL, fmt::format("open {}", base::Quote(name))));
  }
  const int fd = OpenRetrying(directory.get(), std::string(name).c_str(), kReadFlags | O_NOFOLLOW);
  if (fd < 0) {
    return base::Fail(base::Error::FromErrno(errno, fmt::format("open {}", base::Quote(name))));
  }
  return LineReader(UniqueFd(fd), max_line_bytes);
}

std::optional<std::string_view> LineReader::Next() {
  if (stopped_) return std::nullopt;
  for (;;) {
    const char* begin = buffer_.data() + start_;
    if (const void* nl = std::memchr(begin, '\n', end_ - start_)) {
      const size_t length = static_cast<const char*>(nl) - begin;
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
    if (end_ == buffer_.size()) {
      stopped_ = true;
      error_ = base::Error("line too long");
      return std::nullopt;
    }
    ssize_t n;
    do {
      n = ::read(fd_.get(), buffer_.data() + end_, buffer_.size() - end_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      stopped_ = true;
      error_ = base::Error::FromErrno(errno, "read");
      return std::nullopt;
    }
    if (n == 0) {
      eof_ = true;
    } else {
      end_ += static_cast<size_t>(n);
    }
  }
}

}  // namespace ulvane::sys
