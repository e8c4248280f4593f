// Feeds arbitrary bytes to the duration syntax, the printed form and the interval rule.
// Input: the whole input is one text; its first 8 bytes, when there are 8, also give a count of
// nanoseconds; split at NUL bytes it gives the four interval variables of the environment
// (poll, rescan, timeout, destroy delay).
//
// Invariants: ParseDuration accepts exactly what a model written here does, with the same value
// (exact arithmetic, each fraction rounded down); FormatDuration prints every duration as a model
// written here does, and parsing the printed text gives the same duration back; whatever
// ParseDuration accepts prints and parses
// back to itself, takes a "+" sign without change and a "-" as negation, and two accepted texts
// written one after the other give the sum; the interval rule returns exactly the positive
// duration, the bare positive number of seconds, or the fallback with the one warning line the
// rule names (none for empty text), whatever white space surrounds the text; FromEnv applies the
// rule to each variable, and a zero destroy delay is none without a warning.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/quote.h"
#include "base/writer.h"
#include "config/config.h"
#include "fuzz_check.h"
#include "text_model.h"

namespace {

using namespace ulvane;
using base::Duration;

// Records every log line with its severity.
class LineWriter : public base::Writer {
 public:
  struct Line {
    base::Severity severity;
    std::string text;
  };
  void Write(std::string_view bytes) override {
    lines.push_back({base::Severity::kInfo, std::string(bytes)});
  }
  void WriteLine(base::Severity severity, std::string_view line) override {
    lines.push_back({severity, std::string(line)});
  }
  std::vector<Line> lines;
};

// "." and the remainder printed with `digits` digits, trailing zeros dropped; "" for none.
std::string Fraction(uint64_t remainder, int digits) {
  if (remainder == 0) return "";
  std::string text = std::to_string(remainder);
  text.insert(0, static_cast<size_t>(digits) - text.size(), '0');
  while (text.back() == '0') text.pop_back();
  return "." + text;
}

// The printed form, worked out with plain division: the largest unit below a second, or hours,
// minutes and seconds with the leading zero parts left out.
std::string ModelFormat(int64_t count) {
  if (count == 0) return "0s";
  const uint64_t u = count < 0 ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  std::string text = count < 0 ? "-" : "";
  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (u < kMicro) return text + std::to_string(u) + "ns";
  if (u < kMilli) return text + std::to_string(u / kMicro) + Fraction(u % kMicro, 3) + "\u00b5s";
  if (u < kSecond) return text + std::to_string(u / kMilli) + Fraction(u % kMilli, 6) + "ms";
  const uint64_t seconds = u / kSecond, hours = seconds / 3600, minutes = seconds / 60 % 60;
  if (hours > 0) text += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) text += std::to_string(minutes) + "m";
  return text + std::to_string(seconds % 60) + Fraction(u % kSecond, 9) + "s";
}

// floor(0.<digits> * unit): the digit string times the unit, worked out as a decimal number
// digit by digit, with the last digits.size() digits of the product cut off.
unsigned __int128 FloorFraction(std::string_view digits, uint64_t unit) {
  std::string product(digits.size() + 20, 0);  // little-endian decimal digits
  for (size_t i = 0; i < digits.size(); ++i) {
    uint64_t carry = 0;
    uint64_t u = unit;
    const uint64_t d = static_cast<uint64_t>(digits[digits.size() - 1 - i] - '0');
    for (size_t j = i; j < product.size() && (u > 0 || carry > 0); ++j) {
      const uint64_t sum = static_cast<uint64_t>(product[j]) + d * (u % 10) + carry;
      product[j] = static_cast<char>(sum % 10);
      carry = sum / 10;
      u /= 10;
    }
  }
  unsigned __int128 value = 0;
  for (size_t j = product.size(); j-- > digits.size();) value = value * 10 + product[j];
  return value;
}

// The duration syntax, read as its description says, with exact arithmetic: an optional sign,
// then one or more numbers, each with an optional fraction and a unit; or the bare "0". Each
// number counts its fraction of the unit rounded down; nothing beyond the int64 range.
std::optional<Duration> ModelParse(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return std::nullopt;
  static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", 1},         {"us", 1000},         {"\u00b5s", 1000},     {"\u03bcs", 1000},
      {"ms", 1'000'000}, {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
  };
  const auto digits = [&] {
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    const std::string_view run = s.substr(0, n);
    s.remove_prefix(n);
    return run;
  };
  constexpr unsigned __int128 kTooLarge = static_cast<unsigned __int128>(1) << 64;
  unsigned __int128 total = 0;
  while (!s.empty()) {
    const std::string_view whole = digits();
    std::string_view fraction;
    const bool point = s.starts_with('.');
    if (point) {
      s.remove_prefix(1);
      fraction = digits();
    }
    if (whole.empty() && fraction.empty()) return std::nullopt;
    size_t unit_length = 0;
    while (unit_length < s.size() && s[unit_length] != '.' &&
           (s[unit_length] < '0' || s[unit_length] > '9')) {
      ++unit_length;
    }
    std::optional<uint64_t> unit;
    for (const auto& [name, nanos] : kUnits) {
      if (name == s.substr(0, unit_length)) unit = nanos;
    }
    if (!unit) return std::nullopt;
    s.remove_prefix(unit_length);
    unsigned __int128 number = 0;
    for (char c : whole) {
      number = number * 10 + static_cast<unsigned>(c - '0');
      if (number >= kTooLarge) return std::nullopt;
    }
    total += number * *unit + FloorFraction(fraction, *unit);
    if (total >= kTooLarge) return std::nullopt;
  }
  const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 63;
  if (negative) {
    if (total > limit) return std::nullopt;
    return Duration(static_cast<int64_t>(-static_cast<__int128>(total)));
  }
  if (total >= limit) return std::nullopt;
  return Duration(static_cast<int64_t>(total));
}

void CheckPrinted(Duration d) {
  const std::string printed = base::FormatDuration(d);
  Check(printed == ModelFormat(d.count()), "the printed form is the model's");
  Check(base::ParseDuration(printed) == d, "a printed duration parses back to itself");
}

// A sign and ASCII digits only, within int64: the bare number the interval rule takes as seconds.
std::optional<int64_t> BareNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > (__int128{1} << 64)) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<int64_t>::min() || value > std::numeric_limits<int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int64_t>(value);
}

// What the interval rule must give for `text`, and the warning it must write, if any.
struct Expected {
  Duration value;
  std::optional<std::string> warning;
};

Expected IntervalRule(std::string_view text, Duration fallback) {
  const std::string_view trimmed = fuzz::TrimSpaces(text);
  if (trimmed.empty()) return {fallback, std::nullopt};
  if (const auto d = base::ParseDuration(trimmed); d && *d > Duration::zero()) {
    return {*d, std::nullopt};
  }
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (const auto n = BareNumber(trimmed); n && *n > 0 && *n <= kMaxSeconds) {
    return {std::chrono::seconds(*n), std::nullopt};
  }
  return {fallback, "ulvane-backup-agent: ignoring unparseable interval " + base::Quote(trimmed) +
                        ", using " + base::FormatDuration(fallback) + "\n"};
}

void CheckIntervalRule(std::string_view text, Duration fallback) {
  const Expected expected = IntervalRule(text, fallback);
  LineWriter warn;
  const Duration got = config::ParseInterval(text, fallback, warn);
  Check(got == expected.value, "the interval rule gives the expected duration");
  Check(got > Duration::zero() || got == fallback, "an accepted interval is positive");
  Check(warn.lines.size() == (expected.warning ? 1u : 0u), "one warning, only for unusable text");
  if (expected.warning) {
    Check(warn.lines[0].severity == base::Severity::kWarning, "the warning is a warning");
    Check(warn.lines[0].text == *expected.warning, "the warning names the text and the fallback");
  }
  // White space around the text changes nothing, the warning included.
  LineWriter padded_warn;
  const std::string padded = " \t\u3000" + std::string(text) + "\r\n\u00a0";
  Check(config::ParseInterval(padded, fallback, padded_warn) == got,
        "surrounding space is ignored");
  Check(padded_warn.lines.size() == warn.lines.size() &&
            (warn.lines.empty() || padded_warn.lines[0].text == warn.lines[0].text),
        "surrounding space changes no warning");
}

// Checks what ParseDuration accepted in `text`.
void CheckAccepted(std::string_view text, Duration d) {
  CheckPrinted(d);
  const bool signed_text = text.starts_with('+') || text.starts_with('-');
  if (signed_text) return;
  Check(base::ParseDuration("+" + std::string(text)) == d, "a plus sign changes nothing");
  Check(base::ParseDuration("-" + std::string(text)) == -d, "a minus sign negates");
}

// Two unsigned accepted texts one after the other are one text of their sum ("0" only first: a
// bare number ending the text has no unit).
void CheckSums(std::string_view text) {
  if (text.size() > 64) return;
  for (size_t cut = 1; cut < text.size(); ++cut) {
    const std::string_view first = text.substr(0, cut), second = text.substr(cut);
    if (first[0] == '+' || first[0] == '-' || second[0] == '+' || second[0] == '-') continue;
    if (second == "0") continue;
    const auto a = base::ParseDuration(first), b = base::ParseDuration(second);
    if (!a || !b) continue;
    int64_t sum;
    const bool overflow = __builtin_add_overflow(a->count(), b->count(), &sum);
    Check(base::ParseDuration(text) == (overflow ? std::nullopt : std::optional(Duration(sum))),
          "adjacent parts add up, within range");
  }
}

void CheckFromEnv(std::string_view input) {
  std::string_view fields[4];
  for (size_t i = 0; i < 4; ++i) {
    const size_t nul = input.find('\0');
    fields[i] = input.substr(0, nul);
    if (nul == std::string_view::npos) {
      input = {};
      break;
    }
    input.remove_prefix(nul + 1);
  }
  const auto lookup = [&](std::string_view name) -> std::string {
    if (name == "ULVANE_BACKUP_POLL_INTERVAL") return std::string(fields[0]);
    if (name == "ULVANE_BACKUP_RESCAN_INTERVAL") return std::string(fields[1]);
    if (name == "ULVANE_BACKUP_TIMEOUT") return std::string(fields[2]);
    if (name == "ULVANE_BACKUP_DESTROY_DELAY") return std::string(fields[3]);
    return "";
  };
  LineWriter warn;
  const config::Config c = config::FromEnv(lookup, warn);

  std::vector<std::string> warnings;
  const auto expect = [&](std::string_view text, Duration fallback, Duration got) {
    const Expected e = IntervalRule(text, fallback);
    Check(got == e.value, "each interval follows the rule");
    if (e.warning) warnings.push_back(*e.warning);
  };
  using namespace std::chrono_literals;
  expect(fields[0], 15s, c.poll_interval);
  expect(fields[1], 10min, c.rescan_interval);
  expect(fields[2], 30s, c.timeout);
  const std::string_view delay = fuzz::TrimSpaces(fields[3]);
  const auto bare = BareNumber(delay);
  if (base::ParseDuration(delay) == Duration::zero() || (bare && *bare == 0)) {
    Check(c.destroy_delay == Duration::zero(), "a zero destroy delay is none");
  } else {
    expect(fields[3], Duration::zero(), c.destroy_delay);
  }
  Check(c.poll_interval > Duration::zero() && c.rescan_interval > Duration::zero() &&
            c.timeout > Duration::zero() && c.destroy_delay >= Duration::zero(),
        "intervals from the environment are positive, the delay never negative");

  Check(warn.lines.size() == warnings.size(), "one warning per unusable variable");
  for (size_t i = 0; i < warnings.size(); ++i) {
    Check(warn.lines[i].severity == base::Severity::kWarning && warn.lines[i].text == warnings[i],
          "the warnings come in the order of the variables");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (size >= sizeof(int64_t)) {
    int64_t count;
    std::memcpy(&count, data, sizeof count);
    CheckPrinted(Duration(count));
  }

  const auto parsed = base::ParseDuration(text);
  Check(parsed == ModelParse(text), "the parser takes exactly the syntax, with the exact value");
  if (parsed) CheckAccepted(text, *parsed);
  CheckSums(text);

  using namespace std::chrono_literals;
  CheckIntervalRule(text, 15s);
  CheckIntervalRule(text, Duration::zero());
  CheckFromEnv(text);
  return 0;
}
