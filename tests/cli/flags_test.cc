#include "cli/flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/quote.h"

namespace ulvane::cli {
namespace {

using std::chrono::seconds;

const char kUsage[] = "<usage>\n";

// The agent's flags on targets that start from recognisable defaults.
struct Parsed {
  std::string server = "env-server";
  std::string token = "env-token";
  base::Duration poll = seconds(15);
  bool dry_run = false;
  bool version = false;
  std::string output;
  ParseOutcome outcome;

  explicit Parsed(const std::vector<std::string>& args) {
    base::StringWriter out;
    FlagSet flags(out, [](base::Writer& w) { w.Write(kUsage); });
    flags.String("server", &server, "Ulvane base URL (env ULVANE_BACKUP_SERVER)");
    flags.String("token", &token, "agent token (env ULVANE_BACKUP_TOKEN)");
    flags.Duration("poll-interval", &poll, "seconds between polls");
    flags.Bool("dry-run", &dry_run, "poll once, print what would change, touch nothing");
    flags.Bool("version", &version, "print the version and exit");
    outcome = flags.Parse(args);
    output = out.text();
  }
};

std::string Describe(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += base::Quote(a) + " ";
  return s;
}

TEST(FlagSetTest, AcceptedArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string server = "env-server";
    std::string token = "env-token";
    base::Duration poll = seconds(15);
    bool dry_run = false;
    bool version = false;
  } cases[] = {
      {.args = {}},
      {.args = {"--server", "https://a/"}, .server = "https://a/"},
      {.args = {"-server", "https://a"}, .server = "https://a"},
      {.args = {"-server=https://a"}, .server = "https://a"},
      {.args = {"--server=a=b"}, .server = "a=b"},  // the name ends at the first "="
      {.args = {"--server="}, .server = ""},
      {.args = {"--token", "-x"}, .token = "-x"},  // the next argument, whatever it looks like
      {.args = {"--server", "--help"}, .server = "--help"},
      {.args = {"--token", ""}, .token = ""},
      {.args = {"--token", "a", "-token=b"}, .token = "b"},  // last one wins
      {.args = {"--poll-interval", "30s"}, .poll = seconds(30)},
      {.args = {"--poll-interval=1m30s"}, .poll = seconds(90)},
      {.args = {"--poll-interval", "0"}, .poll = seconds(0)},  // range is checked later
      {.args = {"--poll-interval", "-5s"}, .poll = seconds(-5)},
      {.args = {"--dry-run"}, .dry_run = true},
      {.args = {"-dry-run"}, .dry_run = true},
      {.args = {"--version"}, .version = true},
      {.args = {"--version=false"}},
      {.args = {"--dry-run=1", "--dry-run=0"}},
      // "--" ends the flags and is dropped; nothing after it is fine.
      {.args = {"--"}},
      {.args = {"--dry-run", "--"}, .dry_run = true},
      {.args = {"--token", "--"}, .token = "--"},  // a value, not the end of the flags
  };
  for (const auto& c : cases) {
    const Parsed p(c.args);
    EXPECT_EQ(p.outcome, ParseOutcome::kOk) << Describe(c.args);
    EXPECT_EQ(p.output, "") << Describe(c.args);
    EXPECT_EQ(p.server, c.server) << Describe(c.args);
    EXPECT_EQ(p.token, c.token) << Describe(c.args);
    EXPECT_EQ(p.poll, c.poll) << Describe(c.args);
    EXPECT_EQ(p.dry_run, c.dry_run) << Describe(c.args);
    EXPECT_EQ(p.version, c.version) << Describe(c.args);
  }
}

TEST(FlagSetTest, BooleanValues) {
  for (std::string v : {"1", "t", "T", "TRUE", "true", "True"}) {
    const Parsed p({"--dry-run=0", "--dry-run=" + v});
    EXPECT_EQ(p.outcome, ParseOutcome::kOk) << v;
    EXPECT_TRUE(p.dry_run) << v;
  }
  for (std::string v : {"0", "f", "F", "FALSE", "false", "False"}) {
    const Parsed p({"--dry-run", "--dry-run=" + v});
    EXPECT_EQ(p.outcome, ParseOutcome::kOk) << v;
    EXPECT_FALSE(p.dry_run) << v;
  }
}

TEST(FlagSetTest, Help) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"},
      {"--h"},
      {"-help"},
      {"--help"},
      {"--help=false"},
      {"-h", "serve"},  // the help comes before the leftover word is seen
      {"-h=1"},
      {"--dry-run", "--help"},
      {"--server", "x", "-h", "--bogus"},
  };
  for (const auto& args : cases) {
    const Parsed p(args);
    EXPECT_EQ(p.outcome, ParseOutcome::kHelp) << Describe(args);
    EXPECT_EQ(p.output, kUsage) << Describe(args);
  }
}

TEST(FlagSetTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--rescan-interval", "5m"}, "flag provided but not defined: -rescan-interval"},
      {{"-timeout=5s"}, "flag provided but not defined: -timeout"},
      {{"--Server", "x"}, "flag provided but not defined: -Server"},
      {{"-hh"}, "flag provided but not defined: -hh"},
      {{"---server", "x"}, "bad flag syntax: ---server"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--="}, "bad flag syntax: --="},
      {{"--server"}, "flag needs an argument: -server"},
      {{"--dry-run", "-token"}, "flag needs an argument: -token"},
      {{"--poll-interval"}, "flag needs an argument: -poll-interval"},
      {{"--poll-interval", "30"}, R"(invalid value "30" for flag -poll-interval: parse error)"},
      {{"-poll-interval=1.5"}, R"(invalid value "1.5" for flag -poll-interval: parse error)"},
      {{"--poll-interval", ""}, R"(invalid value "" for flag -poll-interval: parse error)"},
      {{"--poll-interval", "1s\n"}, R"(invalid value "1s\n" for flag -poll-interval: parse error)"},
      {{"--dry-run=yes"}, R"(invalid boolean value "yes" for -dry-run: parse error)"},
      {{"--version="}, R"(invalid boolean value "" for -version: parse error)"},
      {{"--dry-run=tRUE"}, R"(invalid boolean value "tRUE" for -dry-run: parse error)"},
      // The first error ends parsing: the help after it is never reached.
      {{"--bogus", "--help"}, "flag provided but not defined: -bogus"},
      // The agent takes no positional arguments: whatever ends the flags other than a final
      // "--" is refused, so a flag after it can never be silently dropped.
      {{"check", "--dry-run"}, R"(unexpected argument "check")"},
      {{"--", "--dry-run"}, R"(unexpected argument "--dry-run")"},
      {{"--", "--"}, R"(unexpected argument "--")"},
      {{"-", "--dry-run"}, R"(unexpected argument "-")"},
      {{"--dry-run", "-"}, R"(unexpected argument "-")"},
      {{"--dry-run", "false"}, R"(unexpected argument "false")"},  // a boolean takes no value
      {{"--token", "t", "--", "-h"}, R"(unexpected argument "-h")"},
      {{"x", "--bogus", "--help"}, R"(unexpected argument "x")"},
      {{"--dry-run", "", "--version"}, R"(unexpected argument "")"},  // "" is not a flag
      {{"serve\n\x1b[2J"}, R"(unexpected argument "serve\n\x1b[2J")"},
  };
  for (const auto& c : cases) {
    const Parsed p(c.args);
    EXPECT_EQ(p.outcome, ParseOutcome::kError) << Describe(c.args);
    EXPECT_EQ(p.output, c.line + "\n" + kUsage) << Describe(c.args);
  }
}

}  // namespace
}  // namespace ulvane::cli
