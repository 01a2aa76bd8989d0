// Quoting a program's arguments into the one command line a Windows process
// is started with (and a Windows service is registered with), so that the
// program's own parser gives back exactly these arguments. Pure text
// functions, safe from any thread; used on every platform, since a Windows
// service's registration is also tested elsewhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// One argument by the Windows command-line rules: put in double quotes when
// it is empty or holds a space or a tab; a double quote inside, and the
// backslashes right before it, escaped with backslashes; when quoted, the
// backslashes at its end doubled. Anything else is left as it is.
std::string QuoteWindowsArg(std::string_view arg);

// The program and its arguments, each quoted, joined by single spaces.
std::string WindowsCommandLine(const std::vector<std::string>& argv);

}  // namespace corvane
