// Quoting a program's arguments into the one line a service manager stores,
// so that the service is started with exactly these arguments. Pure text
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/command_line.hpp"

namespace corvane::service {

// The Windows rules live in base, where starting a child process needs them
// too.
using corvane::QuoteWindowsArg;
using corvane::WindowsCommandLine;

// Where a word stands in a systemd unit's command line: systemd expands
// variables in the arguments only, so only there is '$' escaped.
enum class SystemdWord { kProgram, kArgument };

// One word of a systemd unit's command line: always in double quotes, with
// backslashes and double quotes escaped by a backslash, control characters
// as \xNN, '%' doubled so that systemd expands no specifier in it, and in an
// argument '$' doubled so that it expands no variable either.
std::string QuoteSystemdArg(std::string_view arg, SystemdWord word);

// The program and its arguments, each quoted, joined by single spaces.
std::string SystemdCommandLine(const std::vector<std::string>& argv);

}  // namespace corvane::service
