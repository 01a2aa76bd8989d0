// Quoting a program's arguments into the one line a service manager stores,
// so that the service is started with exactly these arguments. Pure text
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::service {

// One argument by the Windows command-line rules: put in double quotes when
// it is empty or holds a space or a tab; a double quote inside, and the
// backslashes right before it, escaped with backslashes; when quoted, the
// backslashes at its end doubled. Anything else is left as it is.
std::string QuoteWindowsArg(std::string_view arg);

// Where a word stands in a systemd unit's command line: systemd expands
// variables in the arguments only, so only there is '$' escaped.
enum class SystemdWord { kProgram, kArgument };

// One word of a systemd unit's command line: always in double quotes, with
// backslashes and double quotes escaped by a backslash, control characters
// as \xNN, '%' doubled so that systemd expands no specifier in it, and in an
// argument '$' doubled so that it expands no variable either.
std::string QuoteSystemdArg(std::string_view arg, SystemdWord word);

// The program and its arguments, each quoted, joined by single spaces.
std::string WindowsCommandLine(const std::vector<std::string>& argv);
std::string SystemdCommandLine(const std::vector<std::string>& argv);

}  // namespace corvane::service
