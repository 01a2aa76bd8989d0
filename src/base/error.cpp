/*
 * Builds error values that form a tree through their causes, and searches that tree depth first
 * for a sentinel or an OS code.
 */
#include "base/error.hpp"

#include <cctype>

namespace corvane {

namespace {
// Gives causes() something to refer to when an error wraps nothing.
const std::vector<Error> kNoCauses;
}

Error Error::FromCode(std::string text, std::error_code code) {
  Error err(std::move(text));
  err.code_ = code;
  return err;
}

Error Error::Joined(std::string text, std::vector<Error> causes) {
  Error err(std::move(text));
  err.causes_ = std::make_shared<const std::vector<Error>>(std::move(causes));
  return err;
}

const std::vector<Error>& Error::causes() const { return causes_ ? *causes_ : kNoCauses; }

Error WrapText(const Error& cause, std::string context) {
  context += ": ";
  context += cause.text();
  // The cause becomes the only child, so Is() and FindCode() still reach its sentinel and code.
  return Error::Joined(std::move(context), {cause});
}

bool Is(const Error& err, const Sentinel& sentinel) {
  if (err.sentinel() == &sentinel) return true;
  for (const Error& cause : err.causes()) {
    if (Is(cause, sentinel)) return true;
  }
  return false;
}

// An error's own code wins over those of its causes, which are tried in order.
std::error_code FindCode(const Error& err) {
  if (err.code()) return err.code();
  for (const Error& cause : err.causes()) {
    if (auto code = FindCode(cause)) return code;
  }
  return {};
}

// Comparing with the portable condition also matches system-specific codes that map to it.
bool IsNotExist(const Error& err) { return FindCode(err) == std::errc::no_such_file_or_directory; }

std::string OsMessage(std::error_code code) {
  std::string message = code.message();
  if (!message.empty()) {
    // tolower is undefined for negative values, hence the cast to unsigned char.
    message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
  }
  return message;
}

Error PathError(std::string_view op, std::string_view path, std::error_code code) {
  return Error::FromCode(fmt::format("{} {}: {}", op, path, OsMessage(code)), code);
}

}  // namespace corvane
