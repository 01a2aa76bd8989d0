/*
 * Turns a log call into one line of key=value text and hands it to a sink. Log drops records below
 * the minimum level, then takes the time, renders and quotes the parts, and holds the mutex for
 * the sink call alone. The clock therefore runs outside the lock and must bear calls from several
 * threads, and lines may reach the sink slightly out of time order.
 */
#include "base/log.hpp"

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <ctime>

#include "base/json_write.hpp"
#include "base/text.hpp"

namespace corvane {

bool LogNeedsQuoting(std::string_view text) {
  if (text.empty()) return true;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    // Bytes from 0x80 up are judged as whole characters: U+00A0 forces quotes as a space, while
    // "é" passes and moves i on by its two bytes.
    auto [rune, size] = DecodeRune(text, i);
    if (!rune || IsSpaceRune(*rune) || !IsPrintRune(*rune)) return true;
    i += size;
  }
  return false;
}

namespace {

std::string QuoteIfNeeded(std::string text) { return LogNeedsQuoting(text) ? Quote(text) : text; }

struct Renderer {
  std::string operator()(const std::string& s) const { return QuoteIfNeeded(s); }
  std::string operator()(bool b) const { return b ? "true" : "false"; }
  std::string operator()(std::int64_t v) const { return std::to_string(v); }
  std::string operator()(std::uint64_t v) const { return std::to_string(v); }
  std::string operator()(double v) const { return QuoteIfNeeded(FormatJsonNumber(v)); }
  std::string operator()(std::chrono::nanoseconds d) const { return FormatDuration(d); }
};

}  // namespace

std::string LogValue::Render() const { return std::visit(Renderer{}, value_); }

namespace {

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day comes last.
  y -= m <= 2;
  // Division truncates toward zero; taking off 399 first makes it round down for negative years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days before the month, counted from March: April gives (153 * 1 + 2) / 5 = 31, May (153 * 2 +
  // 2) / 5 = 61.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The offset of the local time `local` from UTC at `t`, in seconds: the
// local fields read as if they were UTC, less the real instant. Works where
// struct tm carries no offset of its own.
long utcOffset(const std::tm& local, std::time_t t) {
  // `local` must be the breakdown of this same `t`: 09:30 local at 08:30 UTC gives 3600.
  const std::int64_t as_utc =
      daysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                    static_cast<unsigned>(local.tm_mday)) *
          86400 +
      local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  return static_cast<long>(as_utc - static_cast<std::int64_t>(t));
}

}  // namespace

std::string FormatLogTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
  // The casts truncate toward zero, so 1 ms before the epoch arrives as 0 s and -1 ms; borrowing a
  // second makes it -1 s and 999 ms.
  if (millis < 0) {
    millis += 1000;
    secs -= seconds(1);
  }
  const std::time_t t = secs.count();
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  std::string zone = "Z";
  if (const long off = utcOffset(local, t); off != 0) {
    // The sign is split off first, so that neither field carries a minus: -12600 becomes 12600,
    // then 3 and 30, written "-03:30".
    const long abs = off < 0 ? -off : off;
    zone = fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', abs / 3600, (abs / 60) % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     millis, zone);
}

void WriteToStandardError(std::string_view line) {
  // One write per record keeps lines whole even with other writers; on
  // Windows straight to the handle, so no "\r" is added to the line.
  const char* p = line.data();
  std::size_t left = line.size();
  // A write may take only part of the line, so the loop goes on from where it stopped. Failure or
  // zero progress ends it, and the rest of the line is dropped.
  while (left > 0) {
#ifdef _WIN32
    DWORD n = 0;
    if (!WriteFile(GetStdHandle(STD_ERROR_HANDLE), p, static_cast<DWORD>(left), &n, nullptr) ||
        n == 0) {
      return;
    }
#else
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
#endif
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

Logger::Logger() : Logger(WriteToStandardError) {}

Logger::Logger(Sink sink, Level min_level, ClockFn clock)
    : sink_(std::move(sink)), min_level_(min_level), clock_(std::move(clock)) {
  // An empty std::function throws when called, so the default null clock is replaced here and Log
  // can call it unchecked.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

void Logger::Log(Level level, std::string_view msg, LogAttrs attrs) {
  if (level < min_level_) return;
  const char* level_text = "INFO";
  switch (level) {
    case Level::kDebug:
      level_text = "DEBUG";
      break;
    case Level::kInfo:
      level_text = "INFO";
      break;
    case Level::kWarn:
      level_text = "WARN";
      break;
    case Level::kError:
      level_text = "ERROR";
      break;
  }
  std::string line = "time=" + FormatLogTime(clock_()) + " level=" + level_text +
                     " msg=" + QuoteIfNeeded(std::string(msg));
  for (const LogAttr& attr : attrs) {
    line += ' ';
    line += QuoteIfNeeded(attr.key);
    line += '=';
    line += attr.value.Render();
  }
  line += '\n';
  // The sink must not log through this same Logger, as the mutex is not recursive.
  std::lock_guard lock(mu_);
  sink_(line);
}

}  // namespace corvane
