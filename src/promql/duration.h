// Durations of ranges, offsets and subquery steps: reading a duration token
// and printing a duration in its largest exact unit. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::promql {

// Milliseconds of a duration token: decimal digits followed by one unit out
// of "ms", "s", "m", "h", "d", "w", "y" (a year is 365 days). Returns nullopt
// for any other text, for zero, and for a duration too long to be expressed
// in signed 64-bit nanoseconds (about 292 years).
std::optional<std::int64_t> ParseDuration(std::string_view text);

// Appends `ms` (> 0) as an integer followed by the largest of "y", "w", "d",
// "h", "m", "s" that divides it exactly, else "ms": 60000 -> "1m",
// 90000 -> "90s", 604800000 -> "1w".
void AppendDuration(std::string& out, std::int64_t ms);

}  // namespace vantrel::promql
