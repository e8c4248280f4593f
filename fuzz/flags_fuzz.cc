// Feeds arbitrary argument lists to the agent's flags and to the process entry.
// Input: the arguments, each ending at a NUL byte or at the end of the input (an argument can
// hold any other byte); an empty input is no argument at all.
//
// Invariants, on the agent's five flags: a rejection writes exactly one error line (as an
// error) and the usage, and the line is one of the parser's fixed messages about an argument
// that really has that fault; help writes the usage alone; nothing is written on success. The
// parser reads left to right and stops at the first fault: once a prefix of the arguments is
// refused (other than for a missing value the next argument could give) or asks for help, every
// longer list gives the same. Accepted values rendered back into arguments, as --name=value or as
// -name value, parse to the same values, and a flag no argument names keeps its default. The
// entry returns 2 with that same output for a rejection, 0 with the usage for help, 0 with the
// version line alone for --version whatever else is wrong, and 2 with its fixed line for a
// configuration it refuses; the others would start polling and are not run.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/duration.h"
#include "base/quote.h"
#include "base/writer.h"
#include "cli/flags.h"
#include "cli/run.h"
#include "config/config.h"
#include "fuzz_check.h"

namespace {

using namespace ulvane;
using Args = std::vector<std::string>;

// Keeps every write and the severity of each log line.
class RecordingWriter : public base::Writer {
 public:
  void Write(std::string_view bytes) override { text.append(bytes); }
  void WriteLine(base::Severity severity, std::string_view line) override {
    lines.push_back({severity, std::string(line)});
    text.append(line);
  }
  struct Line {
    base::Severity severity;
    std::string text;
  };
  std::string text;
  std::vector<Line> lines;
};

const std::string& UsageText() {
  static const std::string text = [] {
    base::StringWriter w;
    cli::Usage(w);
    return w.text();
  }();
  return text;
}

// The flags as the entry registers them, on targets that start from the environment's values
// (none set: the defaults).
struct Values {
  config::Config config;
  bool version = false;
  friend bool operator==(const Values& a, const Values& b) {
    return a.config.server == b.config.server && a.config.token == b.config.token &&
           a.config.poll_interval == b.config.poll_interval &&
           a.config.dry_run == b.config.dry_run && a.version == b.version;
  }
};

Values Defaults() {
  base::StringWriter ignored;
  return {config::FromEnv([](std::string_view) { return std::string(); }, ignored), false};
}

struct Parsed {
  Values values = Defaults();
  cli::ParseOutcome outcome = cli::ParseOutcome::kOk;
  RecordingWriter output;

  explicit Parsed(const Args& args) {
    cli::FlagSet flags(output, cli::Usage);
    flags.String("server", &values.config.server, "");
    flags.String("token", &values.config.token, "");
    flags.Duration("poll-interval", &values.config.poll_interval, "");
    flags.Bool("dry-run", &values.config.dry_run, "");
    flags.Bool("version", &values.version, "");
    outcome = flags.Parse(args);
  }
};

constexpr std::string_view kStringFlags[] = {"server", "token"};
constexpr std::string_view kBoolFlags[] = {"dry-run", "version"};
constexpr std::string_view kBoolTexts[] = {"1", "t", "T", "TRUE",  "true",  "True",
                                           "0", "f", "F", "FALSE", "false", "False"};

template <size_t N>
bool OneOf(std::string_view text, const std::string_view (&set)[N]) {
  for (std::string_view s : set) {
    if (s == text) return true;
  }
  return false;
}

// Every error line the arguments could earn, each only where its argument has that fault.
std::set<std::string> PossibleErrors(const Args& args) {
  std::set<std::string> errors;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool follows_end = i > 0 && args[i - 1] == "--";
    if (arg.size() < 2 || arg[0] != '-' || follows_end) {
      errors.insert("unexpected argument " + base::Quote(arg));
    }
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") continue;
    std::string_view body = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      errors.insert("bad flag syntax: " + arg);
      continue;
    }
    std::string_view name = body;
    std::optional<std::string_view> value;
    if (const size_t eq = body.find('=', 1); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const std::string flag = "-" + std::string(name);
    if (OneOf(name, kBoolFlags)) {
      if (value && !OneOf(*value, kBoolTexts)) {
        errors.insert("invalid boolean value " + base::Quote(*value) + " for " + flag +
                      ": parse error");
      }
    } else if (OneOf(name, kStringFlags) || name == "poll-interval") {
      if (!value && i + 1 == args.size()) errors.insert("flag needs an argument: " + flag);
      if (!value && i + 1 < args.size()) value = args[i + 1];
      if (name == "poll-interval" && value && !base::ParseDuration(*value)) {
        errors.insert("invalid value " + base::Quote(*value) + " for flag " + flag +
                      ": parse error");
      }
    } else if (name != "h" && name != "help") {
      errors.insert("flag provided but not defined: " + flag);
    }
  }
  return errors;
}

bool NeedsArgument(const Parsed& p) {
  return p.outcome == cli::ParseOutcome::kError &&
         p.output.lines[0].text.starts_with("flag needs an argument: ");
}

void CheckOutput(const Args& args, const Parsed& p) {
  switch (p.outcome) {
    case cli::ParseOutcome::kOk:
      Check(p.output.text.empty(), "success writes nothing");
      break;
    case cli::ParseOutcome::kHelp:
      Check(p.output.text == UsageText() && p.output.lines.empty(), "help writes the usage alone");
      break;
    case cli::ParseOutcome::kError: {
      Check(p.output.lines.size() == 1, "a rejection writes one log line");
      const auto& line = p.output.lines[0];
      Check(line.severity == base::Severity::kError, "the rejection is logged as an error");
      Check(line.text.ends_with('\n') &&
                PossibleErrors(args).contains(line.text.substr(0, line.text.size() - 1)),
            "the rejection is a fixed message about an argument with that fault");
      Check(p.output.text == line.text + UsageText(), "the usage follows the rejection");
      break;
    }
  }
}

// Whether some argument names the flag, with one or two dashes.
bool Named(const Args& args, std::string_view name) {
  for (const std::string& arg : args) {
    const std::string_view a = arg;
    if (a.starts_with("-") && a.substr(1).starts_with(name)) return true;
    if (a.starts_with("--") && a.substr(2).starts_with(name)) return true;
  }
  return false;
}

void CheckAccepted(const Args& args, const Parsed& p) {
  const Values defaults = Defaults();
  const config::Config& c = p.values.config;
  if (!Named(args, "server")) Check(c.server == defaults.config.server, "server keeps default");
  if (!Named(args, "token")) Check(c.token == defaults.config.token, "token keeps its default");
  if (!Named(args, "poll-interval")) {
    Check(c.poll_interval == defaults.config.poll_interval, "poll interval keeps its default");
  }
  if (!Named(args, "dry-run")) Check(!c.dry_run, "dry-run keeps its default");
  if (!Named(args, "version")) Check(!p.values.version, "version keeps its default");

  const auto boolean = [](bool b) { return b ? "true" : "false"; };
  const std::string interval = base::FormatDuration(c.poll_interval);
  const Args joined = {"--server=" + c.server, "--token=" + c.token, "--poll-interval=" + interval,
                       std::string("--dry-run=") + boolean(c.dry_run),
                       std::string("--version=") + boolean(p.values.version)};
  const Args separate = {"-server",
                         c.server,
                         "-token",
                         c.token,
                         "-poll-interval",
                         interval,
                         "-dry-run",
                         "-dry-run=" + std::string(boolean(c.dry_run)),
                         "-version=" + std::string(boolean(p.values.version))};
  for (const Args& rendered : {joined, separate}) {
    const Parsed again(rendered);
    Check(again.outcome == cli::ParseOutcome::kOk && again.values == p.values,
          "accepted values rendered back parse to the same values");
  }
}

void CheckPrefixes(const Args& args, const Parsed& full) {
  if (args.size() > 24) return;
  for (size_t n = 0; n < args.size(); ++n) {
    const Parsed prefix(Args(args.begin(), args.begin() + static_cast<ptrdiff_t>(n)));
    if (prefix.outcome == cli::ParseOutcome::kOk || NeedsArgument(prefix)) continue;
    Check(full.outcome == prefix.outcome && full.output.text == prefix.output.text,
          "the first fault or help decides, whatever follows");
  }
}

void CheckEntry(const Args& args, const Parsed& p) {
  std::optional<std::string> refusal;
  if (p.outcome == cli::ParseOutcome::kOk && !p.values.version) {
    const base::Status valid = p.values.config.Validate();
    // A usable configuration would start polling.
    if (valid) return;
    refusal = "ulvane-backup-agent: " + valid.error().message() + "\n";
  }
  RecordingWriter out, err;
  const int code = cli::Run(
      args, [](std::string_view) { return std::string(); }, out, err);
  switch (p.outcome) {
    case cli::ParseOutcome::kHelp:
      Check(code == 0 && out.text.empty() && err.text == UsageText(), "help exits 0");
      return;
    case cli::ParseOutcome::kError:
      Check(code == 2 && out.text.empty() && err.text == p.output.text,
            "a rejected argument exits 2 with the parser's lines");
      return;
    case cli::ParseOutcome::kOk:
      break;
  }
  if (p.values.version) {
    Check(code == 0 && err.text.empty() && out.text == std::string(agent::kVersion) + "\n",
          "--version prints the version alone and exits 0");
    return;
  }
  const std::string refusals[] = {
      "ulvane-backup-agent: no server URL: set ULVANE_BACKUP_SERVER or pass --server\n",
      "ulvane-backup-agent: no agent token: set ULVANE_BACKUP_TOKEN or pass --token\n",
      "ulvane-backup-agent: server " + base::Quote(p.values.config.server) +
          " must start with http:// or https://\n",
      "ulvane-backup-agent: poll interval " + base::FormatDuration(p.values.config.poll_interval) +
          " must be positive\n",
  };
  bool fixed = false;
  for (const std::string& r : refusals) fixed = fixed || r == *refusal;
  Check(fixed, "a refused configuration has one of the fixed lines");
  Check(code == 2 && out.text.empty() && err.text == *refusal && err.lines.size() == 1 &&
            err.lines[0].severity == base::Severity::kError,
        "a refused configuration exits 2 with its line, logged as an error");
}

}  // namespace

// The flags registered above must be the entry's own: were it to take another one, an argument
// list refused here could start polling there.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Check(
      UsageText().ends_with("Flags:\n  --server, --token, --poll-interval, --dry-run, --version\n"),
      "the flags mirrored here are the ones the entry documents");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Args args;
  while (!input.empty() && args.size() < 64) {
    const size_t nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    input.remove_prefix(nul == std::string_view::npos ? input.size() : nul + 1);
  }

  const Parsed parsed(args);
  CheckOutput(args, parsed);
  const Parsed again(args);
  Check(again.outcome == parsed.outcome && again.values == parsed.values &&
            again.output.text == parsed.output.text,
        "parsing is deterministic");
  if (parsed.outcome == cli::ParseOutcome::kOk) CheckAccepted(args, parsed);
  CheckPrefixes(args, parsed);
  CheckEntry(args, parsed);
  return 0;
}
