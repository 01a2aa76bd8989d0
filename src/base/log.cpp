#include "base/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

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

std::string FormatLogTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
  if (millis < 0) {
    millis += 1000;
    secs -= seconds(1);
  }
  const std::time_t t = secs.count();
  std::tm local{};
  localtime_r(&t, &local);
  std::string zone = "Z";
  if (local.tm_gmtoff != 0) {
    const long off = local.tm_gmtoff;
    const long abs = off < 0 ? -off : off;
    zone = fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', abs / 3600, (abs / 60) % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     millis, zone);
}

void WriteToStandardError(std::string_view line) {
  // One write per record keeps lines whole even with other writers.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

Logger::Logger() : Logger(WriteToStandardError) {}

Logger::Logger(Sink sink, Level min_level, ClockFn clock)
    : sink_(std::move(sink)), min_level_(min_level), clock_(std::move(clock)) {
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
  std::lock_guard lock(mu_);
  sink_(line);
}

}  // namespace corvane
