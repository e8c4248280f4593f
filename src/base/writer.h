#pragma once

#include <string>
#include <string_view>

namespace ulvane::base {

// A byte sink. Each Write call is one unit that implementations keep together (one write(2) for
// a file descriptor), so a log line is never interleaved. Write errors are ignored by design.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view bytes) = 0;
};

// Collects everything written, for tests and for building text.
class StringWriter : public Writer {
 public:
  void Write(std::string_view bytes) override { text_.append(bytes); }
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

}  // namespace ulvane::base
