#include "base/duration.h"

#include <cstdint>
#include <ratio>
#include <tuple>
#include <utility>

namespace ulvane::base {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

// The magnitude of the most negative int64; positive results must stay one below it.
constexpr uint64_t kLimit = uint64_t{1} << 63;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

std::optional<uint64_t> UnitNanos(std::string_view unit) {
  static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", kNanosecond},
      {"us", kMicrosecond},
      {"\u00b5s", kMicrosecond},  // micro sign
      {"\u03bcs", kMicrosecond},  // Greek small letter mu
      {"ms", kMillisecond},
      {"s", kSecond},
      {"m", kMinute},
      {"h", kHour},
  };
  for (const auto& [name, nanos] : kUnits) {
    if (name == unit) return nanos;
  }
  return std::nullopt;
}

// floor(0.<digits> * unit), exact for any number of digits: the digit string is multiplied by
// `unit` as a decimal number, least significant digit first, and what carries past its last
// digit is the integer part. Floating point would turn 1.5000000000us into 1499ns.
uint64_t FractionNanos(std::string_view digits, uint64_t unit) {
  uint64_t carry = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    carry = (static_cast<uint64_t>(*it - '0') * unit + carry) / 10;
  }
  return carry;
}

}  // namespace

std::optional<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return std::nullopt;

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return std::nullopt;

    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (whole > kLimit / 10) return std::nullopt;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return std::nullopt;
    }
    const bool has_whole = i > 0;
    s.remove_prefix(i);

    std::string_view fraction;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      while (j < s.size() && IsDigit(s[j])) ++j;
      fraction = s.substr(0, j);
      s.remove_prefix(j);
    }
    if (!has_whole && fraction.empty()) return std::nullopt;  // ".s", "-.s"

    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) return std::nullopt;  // missing unit
    const std::optional<uint64_t> unit = UnitNanos(s.substr(0, u));
    if (!unit) return std::nullopt;
    s.remove_prefix(u);

    if (whole > kLimit / *unit) return std::nullopt;
    uint64_t value = whole * *unit;
    const uint64_t part = FractionNanos(fraction, *unit);
    if (part > kLimit - value) return std::nullopt;
    value += part;
    if (value > kLimit - total) return std::nullopt;
    total += value;
  }
  if (negative) {
    // -(2^63) is representable; negate in unsigned arithmetic to reach it without overflow.
    return Duration(static_cast<int64_t>(~total + 1));
  }
  if (total > kLimit - 1) return std::nullopt;
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Writes the fraction of v / 10^precision (".25") in front of `end`, without trailing zeros and
// without the point when the fraction is zero. Returns the new start and v / 10^precision.
std::pair<char*, uint64_t> FormatFraction(char* end, uint64_t v, int precision) {
  char* w = end;
  bool printed = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>(v % 10);
    printed = printed || digit != 0;
    if (printed) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (printed) *--w = '.';
  return {w, v};
}

char* FormatInt(char* end, uint64_t v) {
  char* w = end;
  do {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest text is "-2562047h47m16.854775808s".
  char buf[32];
  char* const end = buf + sizeof buf;
  char* w = end;

  const int64_t count = d.count();
  const bool negative = count < 0;
  uint64_t u = static_cast<uint64_t>(count);
  if (negative) u = ~u + 1;

  if (u < kSecond) {
    *--w = 's';
    int precision = 0;
    if (u == 0) {
      *--w = '0';
      return std::string(w, end);
    } else if (u < kMicrosecond) {
      *--w = 'n';
    } else if (u < kMillisecond) {
      precision = 3;
      *--w = '\xb5';  // micro sign, U+00B5 in UTF-8
      *--w = '\xc2';
    } else {
      precision = 6;
      *--w = 'm';
    }
    std::tie(w, u) = FormatFraction(w, u, precision);
    w = FormatInt(w, u);
  } else {
    *--w = 's';
    std::tie(w, u) = FormatFraction(w, u, 9);
    w = FormatInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = FormatInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = FormatInt(w, u);
      }
    }
  }
  if (negative) *--w = '-';
  return std::string(w, end);
}

SteadyTime SaturatingAdd(SteadyTime start, Duration d) {
  using Ticks = SteadyTime::duration;
  // A tick no finer than the duration's: the conversion below cannot overflow on its own.
  static_assert(std::ratio_greater_equal_v<Ticks::period, Duration::period>);
  const Ticks step = std::chrono::duration_cast<Ticks>(d);
  Ticks::rep sum;
  if (__builtin_add_overflow(start.time_since_epoch().count(), step.count(), &sum)) {
    return step.count() > 0 ? SteadyTime::max() : SteadyTime::min();
  }
  return SteadyTime(Ticks(sum));
}

}  // namespace ulvane::base
