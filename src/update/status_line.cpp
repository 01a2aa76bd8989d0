/*
 * Builds the text for an HTTP status from the code and the reason that arrived, with a small table
 * as fallback.
 */
#include "update/status_line.hpp"

#include <fmt/format.h>

#include <utility>

namespace corvane::update {

std::string StatusLine(long code, std::string_view reason) {
  // A reason that arrived wins over the table, even for a listed code.
  if (!reason.empty()) return fmt::format("{} {}", code, reason);
  static const std::pair<long, const char*> kReasons[] = {
      {301, "Moved Permanently"}, {302, "Found"},
      {304, "Not Modified"},      {400, "Bad Request"},
      {401, "Unauthorized"},      {403, "Forbidden"},
      {404, "Not Found"},         {410, "Gone"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {502, "Bad Gateway"},       {503, "Service Unavailable"},
      {504, "Gateway Timeout"}};
  for (const auto& [c, text] : kReasons) {
    if (c == code) return fmt::format("{} {}", code, text);
  }
  // For example, 418 is not listed and gives "418".
  return std::to_string(code);
}

}  // namespace corvane::update
