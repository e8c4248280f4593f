// A command-line flag parser with the conventions the agent's users know from its documentation:
// one or two leading dashes, name=value, "--" or the first non-flag argument ends the flags, and
// boolean flags that never take the next argument. The agent takes no positional arguments, so
// anything left after the flags is an error rather than quietly ignored.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/writer.h"

namespace ulvane::cli {

enum class ParseOutcome {
  kOk,     // flags parsed; nothing was left after them but a final "--"
  kHelp,   // -h or -help: the usage has been written
  kError,  // the error line and the usage have been written
};

class FlagSet {
 public:
  // Error lines and the usage go to `output`; `usage` writes the usage message to it.
  FlagSet(base::Writer& output, std::function<void(base::Writer&)> usage);

  // Register flags; each keeps a pointer to its target, whose current value is the default. The
  // description documents the flag where it is registered; the usage text is written separately.
  void String(std::string name, std::string* target, std::string description);
  // Takes the duration syntax only (30s, 1m30s; not a bare number); zero and negative values too.
  void Duration(std::string name, base::Duration* target, std::string description);
  void Bool(std::string name, bool* target, std::string description);

  ParseOutcome Parse(const std::vector<std::string>& args);

 private:
  struct Flag {
    std::string name;
    std::variant<std::string*, base::Duration*, bool*> target;
    std::string description;
  };

  const Flag* Find(std::string_view name) const;
  // Writes `line`, a newline and the usage.
  ParseOutcome Fail(std::string_view line);

  base::Writer& output_;
  std::function<void(base::Writer&)> usage_;
  std::vector<Flag> flags_;
};

}  // namespace ulvane::cli
