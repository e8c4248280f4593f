#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "base/quote.h"

namespace ulvane::base {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ParseDurationTest, Valid) {
  struct Case {
    std::string text;
    int64_t nanos;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"-0s", 0},
      {"5s", 5'000'000'000},
      {"+5s", 5'000'000'000},
      {"-5s", -5'000'000'000},
      {"1478s", 1'478'000'000'000},
      {"1.5s", 1'500'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"1.004s", 1'004'000'000},
      {"100.00100s", 100'001'000'000},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\u00b5s", 12'000},  // micro sign
      {"12\u03bcs", 12'000},  // Greek mu
      {"13ms", 13'000'000},
      {"15m", 900'000'000'000},
      {"16h", 57'600'000'000'000},
      {"3h30m", 12'600'000'000'000},
      {"10.5s4m", 250'500'000'000},  // units in any order
      {"-2m3.4s", -123'400'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"39h9m14.425s", 140'954'425'000'000},
      {"0000000000000000000001s", 1'000'000'000},
      // Fractions are exact, however many digits they have.
      {"0.3333333333333333333h", 1'199'999'999'999},
      {"0.100000000000000000000h", 360'000'000'000},
      {"0.830103483285477580700h", 2'988'372'539'827},
      {"1.5000000000us", 1'500},
      {"1.00000000000000000000000000001s", 1'000'000'000},
      {"0.9999999999ns", 0},
      {"9007199254.740993ms", 9'007'199'254'740'993},
      // The ends of the int64 range.
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"2562047h47m16.854775807s", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const auto& c : cases) {
    const std::optional<Duration> got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << Quote(c.text);
    EXPECT_EQ(got->count(), c.nanos) << Quote(c.text);
  }
}

TEST(ParseDurationTest, Invalid) {
  const std::string cases[] = {
      "",
      "3",    // a number needs a unit
      "1.5",  // so does a fraction
      "00",   // only the bare "0" stands alone
      "-",
      "+",
      "s",
      ".",
      "-.",
      ".s",
      "+.s",
      "1d",
      "1e3s",
      "1.1.1s",
      "15 s",
      " 15s",
      "15s ",
      "1S",
      "1\u00b5",
      "--5s",
      "x",
      "3000000h",               // beyond int64 nanoseconds
      "9223372036854775808ns",  // one above the maximum
      "9223372036854775.808us",
      "-9223372036854775809ns",                      // one below the minimum
      "9223372036854775807ns1ns",                    // the sum overflows
      "9223372036854775808ns9223372036854775808ns",  // would wrap to zero in 64 bits
      "99999999999999999999s",
      "2562047h47m16.854775808s",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(ParseDuration(text).has_value()) << Quote(text);
  }
}

TEST(FormatDurationTest, Table) {
  struct Case {
    int64_t nanos;
    std::string want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {100, "100ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {1'100, "1.1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {2'200'000, "2.2ms"},
      {300'000'000, "300ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {3'300'000'000, "3.3s"},
      {15'000'000'000, "15s"},
      {90'000'000'000, "1m30s"},
      {245'000'000'000, "4m5s"},
      {245'001'000'000, "4m5.001s"},
      {480'000'000'001, "8m0.000000001s"},
      {600'000'000'000, "10m0s"},
      {3'600'000'000'000, "1h0m0s"},
      {18'367'001'000'000, "5h6m7.001s"},
      {259'380'500'000'000, "72h3m0.5s"},
      {-1, "-1ns"},
      {-2'000'000'000, "-2s"},
      {-90'000'000'000, "-1m30s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(Duration(c.nanos)), c.want) << c.nanos;
    // Every printed form reads back as the same duration.
    const std::optional<Duration> back = ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(back->count(), c.nanos) << c.want;
  }
}

TEST(SaturatingAddTest, ClampsAtTheEndsOfTheClockInsteadOfWrapping) {
  const auto at = [](int64_t nanos) { return SteadyTime(Duration(nanos)); };
  const struct {
    int64_t start;
    Duration d;
    SteadyTime want;
  } cases[] = {
      {0, Duration(1), at(1)},
      {5, Duration(-3), at(2)},
      {1'000'000'000, Duration::max(), SteadyTime::max()},
      {kMax - 1, Duration(1), SteadyTime::max()},
      {kMax - 1, Duration(2), SteadyTime::max()},
      {kMax, Duration(0), SteadyTime::max()},
      {kMax, Duration::min(), at(-1)},
      {kMin + 1, Duration(-1), SteadyTime::min()},
      {kMin + 1, Duration(-2), SteadyTime::min()},
      {-1'000'000'000, Duration::min(), SteadyTime::min()},
      {kMin, Duration::max(), at(-1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << " + " << c.d.count() << "ns");
    EXPECT_EQ(SaturatingAdd(at(c.start), c.d), c.want);
  }
  // The clock's own present plus the largest duration: a deadline that never comes.
  const SteadyTime now = std::chrono::steady_clock::now();
  EXPECT_EQ(SaturatingAdd(now, Duration::max()), SteadyTime::max());
  EXPECT_GT(SaturatingAdd(now, Duration::max()), now);
}

}  // namespace
}  // namespace ulvane::base
