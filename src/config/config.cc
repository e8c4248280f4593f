#include "config/config.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/log_text.h"
#include "base/quote.h"

namespace ulvane::config {
namespace {

constexpr base::Duration kDefaultPollInterval = std::chrono::seconds(15);
constexpr base::Duration kDefaultRescanInterval = std::chrono::minutes(10);
constexpr base::Duration kDefaultTimeout = std::chrono::seconds(30);

// A decimal integer as the environment may carry it: an optional sign and at least one digit,
// nothing else. Nothing when the text has another shape or leaves the int64 range.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, magnitude);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return static_cast<int64_t>(~magnitude + 1);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

}  // namespace

base::Duration ParseInterval(std::string_view text, base::Duration fallback, base::Writer& warn) {
  const std::string_view trimmed = base::TrimUnicodeSpace(text);
  if (trimmed.empty()) return fallback;
  if (const auto d = base::ParseDuration(trimmed); d && *d > base::Duration::zero()) return *d;
  // A bare number counts as seconds. One whose nanoseconds leave the int64 range is refused like
  // any other unusable text rather than quietly clamped to some other interval.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() /
                                  std::chrono::nanoseconds(std::chrono::seconds(1)).count();
  if (const auto n = ParseDecimal(trimmed); n && *n > 0 && *n <= kMaxSeconds) {
    return std::chrono::seconds(*n);
  }
  warn.WriteLine(base::Severity::kWarning,
                 fmt::format("ulvane-backup-agent: ignoring unparseable interval {}, using {}\n",
                             base::Quote(trimmed), base::FormatDuration(fallback)));
  return fallback;
}

Config FromEnv(const EnvLookup& lookup, base::Writer& warn) {
  Config c;
  c.server = lookup("ULVANE_BACKUP_SERVER");
  while (!c.server.empty() && c.server.back() == '/') c.server.pop_back();
  c.token = lookup("ULVANE_BACKUP_TOKEN");
  c.poll_interval =
      ParseInterval(lookup("ULVANE_BACKUP_POLL_INTERVAL"), kDefaultPollInterval, warn);
  c.rescan_interval =
      ParseInterval(lookup("ULVANE_BACKUP_RESCAN_INTERVAL"), kDefaultRescanInterval, warn);
  c.timeout = ParseInterval(lookup("ULVANE_BACKUP_TIMEOUT"), kDefaultTimeout, warn);
  c.metrics_file = lookup("ULVANE_BACKUP_METRICS_FILE");
  const std::string delay = lookup("ULVANE_BACKUP_DESTROY_DELAY");
  // The interval rule refuses zero, but here it is the plain way of saying "off".
  const std::string_view trimmed = base::TrimUnicodeSpace(delay);
  if (base::ParseDuration(trimmed) != base::Duration::zero() && ParseDecimal(trimmed) != 0) {
    c.destroy_delay = ParseInterval(delay, base::Duration::zero(), warn);
  }
  return c;
}

base::Status Config::Validate() const {
  if (server.empty()) {
    return base::Fail(base::Error("no server URL: set ULVANE_BACKUP_SERVER or pass --server"));
  }
  if (token.empty()) {
    return base::Fail(base::Error("no agent token: set ULVANE_BACKUP_TOKEN or pass --token"));
  }
  if (!server.starts_with("http://") && !server.starts_with("https://")) {
    return base::Fail(
        base::Errorf("server {} must start with http:// or https://", base::Quote(server)));
  }
  // The environment only ever yields positive intervals, but --poll-interval takes any duration;
  // with zero the agent would poll without pause and a negative one leaves no range to wait in.
  if (poll_interval <= base::Duration::zero()) {
    return base::Fail(
        base::Errorf("poll interval {} must be positive", base::FormatDuration(poll_interval)));
  }
  return {};
}

std::string Config::Redacted() const {
  std::string summary = fmt::format(
      "server={} token={} poll={} rescan={} timeout={} dry-run={}", base::RedactUrlPassword(server),
      Redact(token), base::FormatDuration(poll_interval), base::FormatDuration(rescan_interval),
      base::FormatDuration(timeout), dry_run);
  // Appended only when set, so that the line of an agent without them stays as it was.
  if (destroy_delay > base::Duration::zero()) {
    summary += " destroy-delay=" + base::FormatDuration(destroy_delay);
  }
  if (!metrics_file.empty()) summary += " metrics=" + metrics_file;
  return summary;
}

std::string Redact(std::string_view token) {
  constexpr size_t kShown = 12;
  if (token.empty()) return "(unset)";
  if (token.size() <= kShown) return "(set)";
  // Cut by bytes: the summary is for recognising a token, not for showing it faithfully.
  return std::string(token.substr(0, kShown)) + "\u2026";
}

}  // namespace ulvane::config
