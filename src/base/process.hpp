// Running another program to its end and collecting what it prints. Safe from
// any thread; each call owns its child.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvane {

// Starts argv[0] (a path; no shell and no search of PATH) with the rest of
// `argv` as its arguments, standard input and error on the null device, and
// returns what it wrote to standard output (at most 1 MiB is kept) once it
// has exited with code 0. The child is killed when `deadline` passes or `ctx`
// is cancelled first.
// Errors: "starting <path>: <os message>", "exit status <n>",
// "killed by signal <n>", "signal: killed" (deadline passed, or cancelled).
[[nodiscard]] Result<std::string> RunForOutput(const std::vector<std::string>& argv, Context& ctx,
                                               std::chrono::steady_clock::time_point deadline);

}  // namespace corvane
