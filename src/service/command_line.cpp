/*
 * Builds a systemd command line byte by byte, each word quoted by itself and the first treated as
 * the program.
 */
#include "service/command_line.hpp"

#include <fmt/format.h>

namespace corvane::service {

std::string QuoteSystemdArg(std::string_view arg, SystemdWord word) {
  std::string out = "\"";
  for (char c : arg) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // below; unsigned, UTF-8 text goes through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '%' || (c == '$' && word == SystemdWord::kArgument)) {
      out.append(2, c);
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string SystemdCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += ' ';
    line += QuoteSystemdArg(argv[i], i == 0 ? SystemdWord::kProgram : SystemdWord::kArgument);
  }
  return line;
}

}  // namespace corvane::service
