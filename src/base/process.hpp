// Running another program to its end and collecting what it prints. Safe from
// any thread; each call owns its child.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvane {

// Starts argv[0] (a path; no shell and no search of PATH) with the rest of
// `argv` as its arguments, standard input and error on the null device, and
// returns what it wrote to standard output (at most 1 MiB is kept) once it
// has exited with code 0. The child is killed when `deadline` passes or `ctx`
// is cancelled first (on Windows with every process it started in turn;
// there, no child ends "killed by signal").
// Errors: "starting <path>: <os message>", "exit status <n>",
// "killed by signal <n>", "signal: killed" (deadline passed, or cancelled).
[[nodiscard]] Result<std::string> RunForOutput(const std::vector<std::string>& argv, Context& ctx,
                                               std::chrono::steady_clock::time_point deadline);

// What a program left behind when it ran to its end.
struct Finished {
  int exit_code = 0;
  std::string output;  // standard output and error, interleaved as written
};

// As RunForOutput, but the child's standard error joins its output, and any
// exit code is a result rather than an error. Errors: "starting <path>: ...",
// "killed by signal <n>", "signal: killed".
[[nodiscard]] Result<Finished> RunCombined(const std::vector<std::string>& argv, Context& ctx,
                                           std::chrono::steady_clock::time_point deadline);

// The program `name` as a shell would find it: through the folders of PATH,
// or as given when it holds a slash. Error: exec: "<name>": executable file
// not found in $PATH. On Windows a backslash or a drive also counts as a
// slash, a name without an extension is tried with each of PATHEXT's, and
// the error ends in %PATH%.
[[nodiscard]] Result<std::string> LookPath(std::string_view name);

// The running program's path, its symbolic links resolved where they can be.
// Error: "readlink /proc/self/exe: <os message>" (on Windows
// "GetModuleFileName: <os message>").
[[nodiscard]] Result<std::string> ExecutablePath();

}  // namespace corvane
