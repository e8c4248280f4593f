// Telling whether a descriptor leads to the journal. systemd connects a service's standard output
// and error to the journal through a stream and names that stream in JOURNAL_STREAM, as
// "<device>:<inode>" in decimal. A descriptor still open on it has that device and inode; one
// the service redirected elsewhere has not.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/writer.h"
#include "sys/fd_writer.h"

namespace ulvane::sys {

// Whether `journal_stream` (the value of JOURNAL_STREAM; "" when unset) names the file open on
// `fd`. False for a value that is not exactly two decimal numbers joined by ':'; an error, with
// the errno of fstat(2), only when the descriptor cannot be examined.
[[nodiscard]] base::Result<bool> IsJournalStream(int fd, std::string_view journal_stream);

// The log on `fd`: an FdWriter whose lines carry the severity prefix ("<3>...") when
// `journal_stream` names the file open on `fd`, and are written unchanged otherwise (a
// descriptor that cannot be examined included).
class LogWriter : public base::Writer {
 public:
  LogWriter(int fd, std::string_view journal_stream);
  void Write(std::string_view bytes) override { fd_.Write(bytes); }
  void WriteLine(base::Severity severity, std::string_view line) override {
    if (journal_) {
      prefixed_.WriteLine(severity, line);
    } else {
      fd_.WriteLine(severity, line);
    }
  }
  bool journal() const { return journal_; }

 private:
  FdWriter fd_;
  base::SeverityPrefixWriter prefixed_{fd_};
  bool journal_;
};

}  // namespace ulvane::sys
