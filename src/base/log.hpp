// The process's one logger: text records of key=value pairs, one line each,
// written whole under a lock, so every thread may log through the same Logger.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace corvane {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One attribute value. Durations print in compact form (2m8s), errors as
// their text, everything else as its ordinary text.
class LogValue {
 public:
  LogValue(std::string_view text) : value_(std::string(text)) {}             // NOLINT
  LogValue(const std::string& text) : value_(text) {}                        // NOLINT
  LogValue(const char* text) : value_(std::string(text)) {}                  // NOLINT
  LogValue(bool b) : value_(b) {}                                            // NOLINT
  LogValue(int v) : value_(static_cast<std::int64_t>(v)) {}                  // NOLINT
  LogValue(long v) : value_(static_cast<std::int64_t>(v)) {}                 // NOLINT
  LogValue(long long v) : value_(static_cast<std::int64_t>(v)) {}            // NOLINT
  LogValue(unsigned v) : value_(static_cast<std::uint64_t>(v)) {}            // NOLINT
  LogValue(unsigned long v) : value_(static_cast<std::uint64_t>(v)) {}       // NOLINT
  LogValue(unsigned long long v) : value_(static_cast<std::uint64_t>(v)) {}  // NOLINT
  LogValue(double v) : value_(v) {}                                          // NOLINT
  template <typename Rep, typename Period>
  LogValue(std::chrono::duration<Rep, Period> d)  // NOLINT
      : value_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  LogValue(const Error& err) : value_(err.text()) {}  // NOLINT

  // The value as it appears after "key=", quoted where needed.
  std::string Render() const;

 private:
  std::variant<std::string, bool, std::int64_t, std::uint64_t, double, std::chrono::nanoseconds>
      value_;
};

struct LogAttr {
  std::string key;
  LogValue value;
};

using LogAttrs = std::initializer_list<LogAttr>;

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using ClockFn = std::function<std::chrono::system_clock::time_point()>;

  // Writes to standard error at minimum level info.
  Logger();
  // Writes each whole line (newline included) to `sink`; for tests.
  explicit Logger(Sink sink, Level min_level = Level::kInfo, ClockFn clock = nullptr);

  void Log(Level level, std::string_view msg, LogAttrs attrs = {});
  void Debug(std::string_view msg, LogAttrs attrs = {}) { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, LogAttrs attrs = {}) { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, LogAttrs attrs = {}) { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, LogAttrs attrs = {}) { Log(Level::kError, msg, attrs); }

 private:
  Sink sink_;
  Level min_level_;
  ClockFn clock_;
  std::mutex mu_;
};

// The default logger's sink: the line to standard error in one write.
void WriteToStandardError(std::string_view line);

// True when a key or value must be written quoted: empty, or holding a space,
// "=", a double quote, a non-printing character or invalid UTF-8.
bool LogNeedsQuoting(std::string_view text);

// Local time as 2026-12-15T09:30:00.123+01:00 (Z for UTC).
std::string FormatLogTime(std::chrono::system_clock::time_point when);

}  // namespace corvane
