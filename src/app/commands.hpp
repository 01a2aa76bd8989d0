// The executable's commands. Each takes the arguments after its command word
// (the agent run: every argument) and returns the process exit code. Only
// this layer prints errors and picks exit codes.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace corvane::app {

using Args = std::vector<std::string>;

// Picks the command from the first argument and runs it.
int Main(const Args& args);

// The agent run: flags, configuration, then the agent until it stops.
int RunCommand(const Args& args);
int ConfigureCommand(const Args& args);
int ServiceCommand(const Args& args);
int UpdateCommand(const Args& args);

void PrintUsage(std::ostream& out);

}  // namespace corvane::app
