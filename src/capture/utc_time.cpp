/*
 * Formats UTC times and dates with integer arithmetic alone, using no time zone data or C library
 * calendar. A time is rounded down to whole seconds, split into days and seconds of the day, and
 * the day count is turned into a date. Rounding down throughout keeps times before 1970 correct.
 */
#include "capture/utc_time.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

namespace corvane::capture {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// C++ division truncates toward zero, which would put second -1 on day 0; here floorDiv(-1, 86400)
// is -1, the last day of 1969.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 to a proleptic Gregorian date, valid for every day
// count that 64-bit seconds can produce.
UTCDate civilFromDays(std::int64_t days) {
  // The shift moves day 0 to 1 March of year 0, so that a leap day falls at the end of a counted
  // year. Day 0 of 1970 becomes 719468: era 4, year 369 of it, day 306, which comes out as 1
  // January.
  days += 719468;
  const std::int64_t era = floorDiv(days, 146097);
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the counted year, so they belong to the next calendar year: 369 +
  // 1600 + 1 = 1970.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::string yearText(std::int64_t year) {
  if (year >= 0) return fmt::format("{:04}", year);
  // Years from 64-bit seconds stay far inside the 64-bit range, so negating is safe.
  return fmt::format("-{:04}", -year);
}

std::string formatSeconds(std::int64_t unix_seconds) {
  const std::int64_t days = floorDiv(unix_seconds, kSecondsPerDay);
  // The remainder of a negative time is negative, so a day is added: -1 becomes 86399, or
  // 23:59:59.
  const std::int64_t rest = (unix_seconds % kSecondsPerDay + kSecondsPerDay) % kSecondsPerDay;
  const UTCDate date = civilFromDays(days);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", yearText(date.year), date.month, date.day,
                     rest / 3600, rest / 60 % 60, rest % 60);
}

std::int64_t secondsOf(WallTime when) {
  return std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
}

}  // namespace

std::string FormatUnixUTC(std::int64_t unix_seconds) { return formatSeconds(unix_seconds) + "Z"; }

std::string FormatUTCSeconds(WallTime when) { return FormatUnixUTC(secondsOf(when)); }

std::string FormatUTC(WallTime when) {
  const auto since = when.time_since_epoch();
  const auto whole = std::chrono::floor<std::chrono::seconds>(since);
  // The whole part was rounded down, so the difference lies between 0 and 999999999 even before
  // 1970.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole).count();
  std::string out = formatSeconds(whole.count());
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    // Half a second is "500000000" and shrinks to "5"; the check for 0 ensures that a digit
    // remains.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  return out + "Z";
}

UTCDate DateOf(WallTime when) { return civilFromDays(floorDiv(secondsOf(when), kSecondsPerDay)); }

}  // namespace corvane::capture
