#include "service/command_line.hpp"

#include <fmt/format.h>

namespace corvane::service {

std::string QuoteWindowsArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  const bool quoted = arg.find_first_of(" \t") != std::string_view::npos;
  if (!quoted && arg.find_first_of("\"\\") == std::string_view::npos) return std::string(arg);
  std::string out;
  if (quoted) out += '"';
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '"') {
      // The backslashes before a quote are escaped, then the quote itself.
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = c == '\\' ? slashes + 1 : 0;
    }
    out += c;
  }
  if (quoted) {
    // Otherwise the closing quote would read as an escaped one.
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::string QuoteSystemdArg(std::string_view arg, SystemdWord word) {
  std::string out = "\"";
  for (char c : arg) {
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

std::string WindowsCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += ' ';
    line += QuoteWindowsArg(argv[i]);
  }
  return line;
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
