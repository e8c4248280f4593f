#include "config/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/quote.h"

namespace ulvane::config {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Keeps every Write separately: a warning must reach the stream as one write.
class ChunkWriter : public base::Writer {
 public:
  void Write(std::string_view bytes) override { chunks.emplace_back(bytes); }
  std::vector<std::string> chunks;
};

EnvLookup Env(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

std::string Warning(std::string_view quoted, std::string_view fallback) {
  return "ulvane-backup-agent: ignoring unparseable interval " + std::string(quoted) + ", using " +
         std::string(fallback) + "\n";
}

TEST(IntervalRuleTest, Table) {
  struct Case {
    std::string text;
    base::Duration want;
    std::string warning;  // the quoted value named in the warning; empty: no warning
  } cases[] = {
      {"", seconds(15), ""},
      {" \t\n", seconds(15), ""},  // white space only counts as empty
      {"30", seconds(30), ""},
      {"+30", seconds(30), ""},
      {"007", seconds(7), ""},
      {"1m30s", seconds(90), ""},
      {"  45s  ", seconds(45), ""},
      {"\t45s\n", seconds(45), ""},
      {"\u00a045s\u3000", seconds(45), ""},  // Unicode white space is trimmed too
      {"1.5s", milliseconds(1500), ""},
      {"300ms", milliseconds(300), ""},
      {"2h45m10s", hours(2) + minutes(45) + seconds(10), ""},
      {"9223372036", seconds(9'223'372'036), ""},  // the largest whole number of seconds
      {"1.5", seconds(15), R"("1.5")"},
      {"abc", seconds(15), R"("abc")"},
      {"0", seconds(15), R"("0")"},
      {"0s", seconds(15), R"("0s")"},
      {"-5", seconds(15), R"("-5")"},
      {"-1m", seconds(15), R"("-1m")"},
      {"15 s", seconds(15), R"("15 s")"},
      {"  15 s  ", seconds(15), R"("15 s")"},  // the warning names the trimmed text
      {"+", seconds(15), R"("+")"},
      {"1_000", seconds(15), R"("1_000")"},
      {"0x10", seconds(15), R"("0x10")"},
      {"9223372037", seconds(15), R"("9223372037")"},  // seconds beyond int64 nanoseconds
      {"99999999999999999999", seconds(15), R"("99999999999999999999")"},
      {"10000000h", seconds(15), R"("10000000h")"},
      {"1\x01s", seconds(15), R"("1\x01s")"},
      {"\"5\"", seconds(15), R"("\"5\"")"},
  };
  for (const auto& c : cases) {
    ChunkWriter warn;
    EXPECT_EQ(ParseInterval(c.text, seconds(15), warn), c.want) << base::Quote(c.text);
    if (c.warning.empty()) {
      EXPECT_TRUE(warn.chunks.empty()) << base::Quote(c.text);
    } else {
      EXPECT_EQ(warn.chunks, std::vector<std::string>{Warning(c.warning, "15s")})
          << base::Quote(c.text);
    }
  }
}

TEST(FromEnvTest, DefaultsWithEmptyEnvironment) {
  ChunkWriter warn;
  const Config c = FromEnv(Env({}), warn);
  EXPECT_EQ(c.server, "");
  EXPECT_EQ(c.token, "");
  EXPECT_EQ(c.poll_interval, seconds(15));
  EXPECT_EQ(c.rescan_interval, minutes(10));
  EXPECT_EQ(c.timeout, seconds(30));
  EXPECT_FALSE(c.dry_run);
  EXPECT_EQ(c.metrics_file, "");
  EXPECT_TRUE(warn.chunks.empty());
}

TEST(FromEnvTest, ReadsEveryVariable) {
  ChunkWriter warn;
  const Config c =
      FromEnv(Env({{"ULVANE_BACKUP_SERVER", "https://ulvane.example/base"},
                   {"ULVANE_BACKUP_TOKEN", "  tok en\t"},
                   {"ULVANE_BACKUP_POLL_INTERVAL", "20"},
                   {"ULVANE_BACKUP_RESCAN_INTERVAL", "1h"},
                   {"ULVANE_BACKUP_TIMEOUT", " 5s "},
                   {"ULVANE_BACKUP_METRICS_FILE", "/var/lib/node/ulvane backup.prom"}}),
              warn);
  EXPECT_EQ(c.server, "https://ulvane.example/base");
  EXPECT_EQ(c.token, "  tok en\t");  // taken as is
  EXPECT_EQ(c.poll_interval, seconds(20));
  EXPECT_EQ(c.rescan_interval, hours(1));
  EXPECT_EQ(c.timeout, seconds(5));
  EXPECT_FALSE(c.dry_run);
  EXPECT_EQ(c.metrics_file, "/var/lib/node/ulvane backup.prom");  // taken as is
  EXPECT_TRUE(warn.chunks.empty());
}

TEST(FromEnvTest, ServerLosesEveryTrailingSlashAndNothingElse) {
  struct Case {
    std::string env, want;
  } cases[] = {
      {"https://ulvane.example///", "https://ulvane.example"},
      {"https://ulvane.example/base/", "https://ulvane.example/base"},
      {"http:///", "http:"},
      {"///", ""},
      {" https://ulvane.example/ ", " https://ulvane.example/ "},
      {"https://ulvane.example/\n", "https://ulvane.example/\n"},
  };
  for (const auto& c : cases) {
    ChunkWriter warn;
    EXPECT_EQ(FromEnv(Env({{"ULVANE_BACKUP_SERVER", c.env}}), warn).server, c.want)
        << base::Quote(c.env);
  }
}

TEST(FromEnvTest, EachUnusableIntervalWarnsWithItsOwnDefault) {
  ChunkWriter warn;
  const Config c = FromEnv(Env({{"ULVANE_BACKUP_POLL_INTERVAL", "abc"},
                                {"ULVANE_BACKUP_RESCAN_INTERVAL", "-1m"},
                                {"ULVANE_BACKUP_TIMEOUT", "1.5"}}),
                           warn);
  EXPECT_EQ(c.poll_interval, seconds(15));
  EXPECT_EQ(c.rescan_interval, minutes(10));
  EXPECT_EQ(c.timeout, seconds(30));
  EXPECT_EQ(warn.chunks,
            (std::vector<std::string>{Warning(R"("abc")", "15s"), Warning(R"("-1m")", "10m0s"),
                                      Warning(R"("1.5")", "30s")}));
}

TEST(ValidateTest, Table) {
  struct Case {
    std::string server, token;
    base::Duration poll;
    std::string want;  // empty: valid
  } cases[] = {
      {"https://ulvane.example", "t", seconds(15), ""},
      {"http://ulvane.example/", "t", seconds(15), ""},
      {"http://", "t", seconds(15), ""},  // nothing after the scheme is examined
      {"https://x", "t", std::chrono::nanoseconds(1), ""},
      {"", "", seconds(15), "no server URL: set ULVANE_BACKUP_SERVER or pass --server"},
      {"", "t", seconds(15), "no server URL: set ULVANE_BACKUP_SERVER or pass --server"},
      {"https://x", "", seconds(15), "no agent token: set ULVANE_BACKUP_TOKEN or pass --token"},
      {"ftp://x", "", seconds(15), "no agent token: set ULVANE_BACKUP_TOKEN or pass --token"},
      {"http:", "t", seconds(15), R"(server "http:" must start with http:// or https://)"},
      {"HTTPS://x", "t", seconds(15), R"(server "HTTPS://x" must start with http:// or https://)"},
      {" https://x", "t", seconds(15),
       R"(server " https://x" must start with http:// or https://)"},
      {"https:/x", "t", seconds(15), R"(server "https:/x" must start with http:// or https://)"},
      {"x\nhttps://", "t", seconds(15),
       R"(server "x\nhttps://" must start with http:// or https://)"},
      {"ftp://x", "t", seconds(0), R"(server "ftp://x" must start with http:// or https://)"},
      {"https://x", "t", seconds(0), "poll interval 0s must be positive"},
      {"https://x", "t", seconds(-5), "poll interval -5s must be positive"},
      {"https://x", "t", std::chrono::nanoseconds(-1), "poll interval -1ns must be positive"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.server = c.server;
    cfg.token = c.token;
    cfg.poll_interval = c.poll;
    cfg.rescan_interval = minutes(10);
    cfg.timeout = seconds(30);
    const base::Status got = cfg.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << base::Quote(c.server) << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << base::Quote(c.server);
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(RedactTest, Table) {
  struct Case {
    std::string token, want;
  } cases[] = {
      {"", "(unset)"},
      {"a", "(set)"},
      {" ", "(set)"},
      {"abcdefghijkl", "(set)"},  // 12 bytes
      {"abcdefghijklm", "abcdefghijkl\u2026"},
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijkl\u2026"},
      // Bytes, not characters: the é straddling byte 12 is cut through.
      {"abcdefghijk\u00e9xyz", "abcdefghijk\xc3\u2026"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "(set)"},  // 12 bytes, six characters
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.token), c.want) << base::Quote(c.token);
}

TEST(RedactedTest, Summary) {
  ChunkWriter warn;
  Config c = FromEnv(Env({{"ULVANE_BACKUP_SERVER", "https://ulvane.example/"},
                          {"ULVANE_BACKUP_TOKEN", "0123456789abcdef"}}),
                     warn);
  EXPECT_EQ(c.Redacted(),
            "server=https://ulvane.example token=0123456789ab\u2026 poll=15s rescan=10m0s "
            "timeout=30s dry-run=false");

  c.server = "http://h/";
  c.token = "";
  c.poll_interval = milliseconds(1500);
  c.rescan_interval = hours(72) + minutes(3) + milliseconds(500);
  c.timeout = std::chrono::microseconds(1) + std::chrono::nanoseconds(500);
  c.dry_run = true;
  EXPECT_EQ(c.Redacted(),
            "server=http://h/ token=(unset) poll=1.5s rescan=72h3m0.5s timeout=1.5\u00b5s "
            "dry-run=true");

  // The start line shows a password in the URL the way error texts do.
  c.server = "https://admin:s3cret@ulvane.example:8443/base";
  EXPECT_EQ(c.Redacted().substr(0, c.Redacted().find(' ')),
            "server=https://admin:***@ulvane.example:8443/base");
}

// The metrics file shows at the end of the line, and only when one is set: the line of an agent
// without metrics stays exactly what it was.
TEST(RedactedTest, MetricsFileOnlyWhenSet) {
  ChunkWriter warn;
  const std::string without =
      "server=https://ulvane.example token=(set) poll=15s rescan=10m0s timeout=30s "
      "dry-run=false";
  Config c = FromEnv(Env({{"ULVANE_BACKUP_SERVER", "https://ulvane.example"},
                          {"ULVANE_BACKUP_TOKEN", "t"},
                          {"ULVANE_BACKUP_METRICS_FILE", ""}}),
                     warn);
  EXPECT_EQ(c.Redacted(), without);

  c = FromEnv(
      Env({{"ULVANE_BACKUP_SERVER", "https://ulvane.example"},
           {"ULVANE_BACKUP_TOKEN", "t"},
           {"ULVANE_BACKUP_METRICS_FILE", "/var/lib/prometheus/node-exporter/ulvane.prom"}}),
      warn);
  EXPECT_EQ(c.Redacted(), without + " metrics=/var/lib/prometheus/node-exporter/ulvane.prom");
}

}  // namespace
}  // namespace ulvane::config

namespace ulvane::config {
namespace {

// The destroy delay follows the interval rule, except that zero is the plain way of turning it
// off and says nothing: it is what every agent without the variable does.
TEST(FromEnvTest, DestroyDelay) {
  struct Case {
    std::string env;
    base::Duration want;
    std::vector<std::string> warnings;
  } cases[] = {
      {"", base::Duration::zero(), {}},
      {"0", base::Duration::zero(), {}},
      {" 0s ", base::Duration::zero(), {}},
      {"0h", base::Duration::zero(), {}},
      {"168h", hours(168), {}},
      {"90", seconds(90), {}},
      {"1h30m", minutes(90), {}},
      // The duration syntax knows no days.
      {"7d", base::Duration::zero(), {Warning(R"("7d")", "0s")}},
      {"-5m", base::Duration::zero(), {Warning(R"("-5m")", "0s")}},
      {"-1", base::Duration::zero(), {Warning(R"("-1")", "0s")}},
  };
  for (const auto& c : cases) {
    ChunkWriter warn;
    EXPECT_EQ(FromEnv(Env({{"ULVANE_BACKUP_DESTROY_DELAY", c.env}}), warn).destroy_delay, c.want)
        << base::Quote(c.env);
    EXPECT_EQ(warn.chunks, c.warnings) << base::Quote(c.env);
  }
}

// The delay shows on the start line only when set, before the metrics file: an agent without it
// starts with exactly the line it always had.
TEST(RedactedTest, DestroyDelayOnlyWhenSet) {
  const std::string without =
      "server=https://ulvane.example token=(set) poll=15s rescan=10m0s timeout=30s "
      "dry-run=false";
  const auto start_line = [](std::map<std::string, std::string, std::less<>> vars) {
    vars.emplace("ULVANE_BACKUP_SERVER", "https://ulvane.example");
    vars.emplace("ULVANE_BACKUP_TOKEN", "t");
    ChunkWriter warn;
    return FromEnv(Env(std::move(vars)), warn).Redacted();
  };
  EXPECT_EQ(start_line({}), without);
  EXPECT_EQ(start_line({{"ULVANE_BACKUP_DESTROY_DELAY", "0"}}), without);
  EXPECT_EQ(start_line({{"ULVANE_BACKUP_DESTROY_DELAY", "7d"}}), without);
  EXPECT_EQ(start_line({{"ULVANE_BACKUP_DESTROY_DELAY", "168h"}}),
            without + " destroy-delay=168h0m0s");
  EXPECT_EQ(start_line({{"ULVANE_BACKUP_DESTROY_DELAY", "90"},
                        {"ULVANE_BACKUP_METRICS_FILE", "/var/lib/ulvane.prom"}}),
            without + " destroy-delay=1m30s metrics=/var/lib/ulvane.prom");
}

}  // namespace
}  // namespace ulvane::config
