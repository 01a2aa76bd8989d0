#include "base/command_line.hpp"

namespace corvane {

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

std::string WindowsCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += ' ';
    line += QuoteWindowsArg(argv[i]);
  }
  return line;
}

}  // namespace corvane
