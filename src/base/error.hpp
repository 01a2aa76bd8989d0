// Error values shared by every subsystem: a text, an optional sentinel
// identity, an optional OS error code, and the errors it wraps.
// Errors are immutable values and safe to copy between threads.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace corvane {

// A named error compared by identity, never by text. Define each one once,
// at namespace scope, and compare with Is().
struct Sentinel {
  const char* text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  // An error that is the sentinel itself.
  Error(const Sentinel& sentinel)  // NOLINT: implicit on purpose
      : text_(sentinel.text), sentinel_(&sentinel) {}

  // An OS error: `text` is the whole message, `code` the condition.
  static Error FromCode(std::string text, std::error_code code);
  // An error whose text is `text` and that wraps every one of `causes`, so that
  // Is() finds sentinels in any of them.
  static Error Joined(std::string text, std::vector<Error> causes);

  const std::string& text() const { return text_; }
  const std::error_code& code() const { return code_; }
  const Sentinel* sentinel() const { return sentinel_; }
  const std::vector<Error>& causes() const;

 private:
  std::string text_;
  const Sentinel* sentinel_ = nullptr;
  std::error_code code_;
  std::shared_ptr<const std::vector<Error>> causes_;
};

using Status = std::expected<void, Error>;

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }

// "<context>: <cause text>", keeping the cause inspectable.
Error WrapText(const Error& cause, std::string context);

template <typename... Args>
Error Wrap(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return WrapText(cause, fmt::format(format, std::forward<Args>(args)...));
}

// True when `err` or anything it wraps is `sentinel`.
bool Is(const Error& err, const Sentinel& sentinel);
// True when `err` or anything it wraps is the OS "no such file" condition.
bool IsNotExist(const Error& err);
// The first OS error code found through the wraps, or an empty code.
std::error_code FindCode(const Error& err);

// "<op> <path>: <os message>", the form file operations report failures in;
// the OS message is lower-cased at its first letter ("no such file or directory").
Error PathError(std::string_view op, std::string_view path, std::error_code code);
// The OS message for `code` as PathError prints it.
std::string OsMessage(std::error_code code);

}  // namespace corvane

template <>
struct fmt::formatter<corvane::Error> : fmt::formatter<std::string_view> {
  auto format(const corvane::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.text(), ctx);
  }
};
