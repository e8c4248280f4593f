// Durations are signed 64-bit counts of nanoseconds throughout the agent.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ulvane::base {

using Duration = std::chrono::nanoseconds;

// The compact printed form: 0s, 300ms, 1.5µs, 15s, 1m30s, 10m0s, 1h0m0s, -2s.
std::string FormatDuration(Duration d);

// Parses the duration syntax: an optional sign, then one or more decimal numbers, each with an
// optional fraction and a unit (ns, us, µs, μs, ms, s, m, h), as in 300ms, 1.5s or 2h45m10s; the
// bare "0" too. Returns nothing for any other text and for values beyond the 64-bit range.
std::optional<Duration> ParseDuration(std::string_view text);

using SteadyTime = std::chrono::steady_clock::time_point;

// `start + d`, clamped to the latest (or, for a negative `d`, the earliest) point the clock can
// hold instead of overflowing. A deadline that far away never comes: the largest duration means
// "no practical limit", not a wrapped-around time in the past.
SteadyTime SaturatingAdd(SteadyTime start, Duration d);

}  // namespace ulvane::base
