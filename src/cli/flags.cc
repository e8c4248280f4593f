#include "cli/flags.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/quote.h"

namespace ulvane::cli {
namespace {

std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

}  // namespace

FlagSet::FlagSet(base::Writer& output, std::function<void(base::Writer&)> usage)
    : output_(output), usage_(std::move(usage)) {}

void FlagSet::String(std::string name, std::string* target, std::string description) {
  flags_.push_back({std::move(name), target, std::move(description)});
}

void FlagSet::Duration(std::string name, base::Duration* target, std::string description) {
  flags_.push_back({std::move(name), target, std::move(description)});
}

void FlagSet::Bool(std::string name, bool* target, std::string description) {
  flags_.push_back({std::move(name), target, std::move(description)});
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

ParseOutcome FlagSet::Fail(std::string_view line) {
  output_.WriteLine(base::Severity::kError, std::string(line) + "\n");
  usage_(output_);
  return ParseOutcome::kError;
}

ParseOutcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // "-" alone and anything not starting with a dash end the flags; so does "--", which is
    // dropped.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(fmt::format("bad flag syntax: {}", arg));
    }
    ++i;

    std::optional<std::string_view> joined;
    if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      joined = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const Flag* flag = Find(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") {
        usage_(output_);
        return ParseOutcome::kHelp;
      }
      return Fail(fmt::format("flag provided but not defined: -{}", name));
    }

    if (bool* const* target = std::get_if<bool*>(&flag->target)) {
      bool value = true;
      if (joined) {
        const std::optional<bool> parsed = ParseBool(*joined);
        if (!parsed) {
          return Fail(fmt::format("invalid boolean value {} for -{}: parse error",
                                  base::Quote(*joined), name));
        }
        value = *parsed;
      }
      **target = value;
      continue;
    }

    std::string_view value;
    if (joined) {
      value = *joined;
    } else if (i < args.size()) {
      value = args[i++];
    } else {
      return Fail(fmt::format("flag needs an argument: -{}", name));
    }
    if (std::string* const* target = std::get_if<std::string*>(&flag->target)) {
      **target = std::string(value);
    } else {
      const std::optional<base::Duration> d = base::ParseDuration(value);
      if (!d) {
        return Fail(
            fmt::format("invalid value {} for flag -{}: parse error", base::Quote(value), name));
      }
      *std::get<base::Duration*>(flag->target) = *d;
    }
  }
  // Ignoring a leftover word once let "check --dry-run" run the real daemon: the word ended the
  // flags and the --dry-run after it was never seen.
  if (i < args.size()) return Fail(fmt::format("unexpected argument {}", base::Quote(args[i])));
  return ParseOutcome::kOk;
}

}  // namespace ulvane::cli
