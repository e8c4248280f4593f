// A point in time as seconds and nanoseconds since the Unix epoch, in UTC.
#pragma once

#include <compare>
#include <cstdint>

namespace ulvane::base {

struct Timestamp {
  int64_t seconds = 0;  // since 1970-01-01T00:00:00Z, may be negative
  int32_t nanos = 0;    // 0 to 999,999,999

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

}  // namespace ulvane::base
