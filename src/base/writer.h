#pragma once

#include <string>
#include <string_view>

namespace ulvane::base {

// How much a log line matters, with the numbers of syslog and the journal.
enum class Severity {
  kError = 3,    // something failed: backups or the server's view of this host may suffer
  kWarning = 4,  // something is wrong but was dealt with, or needs the operator's attention
  kNotice = 5,   // the agent changed the host
  kInfo = 6,     // everything else
};

// A byte sink. Each Write call is one unit that implementations keep together (one write(2) for
// a file descriptor), so a log line is never interleaved. Write errors are ignored by design.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view bytes) = 0;
  // Writes one log line (with its newline) of the given severity as one unit. Sinks that do not
  // show severities write the line as it is.
  virtual void WriteLine(Severity /*severity*/, std::string_view line) { Write(line); }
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

// Puts the sd-daemon prefix of its severity ("<3>" for an error) in front of each log line, for
// a journal that reads the lines from a stream and files them under that priority. Other writes
// pass unchanged. The prefix and the line go to `out` in one Write.
class SeverityPrefixWriter : public Writer {
 public:
  explicit SeverityPrefixWriter(Writer& out) : out_(out) {}
  void Write(std::string_view bytes) override { out_.Write(bytes); }
  void WriteLine(Severity severity, std::string_view line) override {
    std::string prefixed = {'<', static_cast<char>('0' + static_cast<int>(severity)), '>'};
    prefixed.append(line);
    out_.Write(prefixed);
  }

 private:
  Writer& out_;
};

}  // namespace ulvane::base
