// UTC times as RFC 3339 text with the zone written "Z". Pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.hpp"

namespace corvane::capture {

// "2024-05-01T12:00:00Z" for Unix seconds; any 64-bit value formats.
std::string FormatUnixUTC(std::int64_t unix_seconds);

// The moment with up to nine fractional digits, trailing zeros removed and no
// decimal point when the fraction is zero ("2024-05-01T12:00:00.25Z").
std::string FormatUTC(WallTime when);

// The moment in whole seconds, any fraction dropped.
std::string FormatUTCSeconds(WallTime when);

// The UTC calendar date of a moment.
struct UTCDate {
  std::int64_t year;
  int month;  // 1-12
  int day;    // 1-31
};
UTCDate DateOf(WallTime when);

}  // namespace corvane::capture
