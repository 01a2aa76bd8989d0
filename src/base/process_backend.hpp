// The one step of process.hpp that each system does its own way, for
// process.cpp. Internal to corvane_base.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/process.hpp"

namespace corvane::detail {

enum class ErrorOutput { kDiscard, kWithOutput };

// Runs argv[0] to its end with standard input on the null device and
// standard error discarded or joined to the output. Errors as RunCombined's.
[[nodiscard]] Result<Finished> RunChild(const std::vector<std::string>& argv, Context& ctx,
                                        std::chrono::steady_clock::time_point deadline,
                                        ErrorOutput errors);

}  // namespace corvane::detail
