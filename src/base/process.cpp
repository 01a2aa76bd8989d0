/*
 * Offers two views of one child run by RunChild: RunForOutput accepts only exit code 0 and
 * discards standard error, while RunCombined passes the result through unchanged.
 */
#include "base/process.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/process_backend.hpp"

namespace corvane {

using detail::ErrorOutput;
using detail::RunChild;
using Steady = std::chrono::steady_clock;

Result<std::string> RunForOutput(const std::vector<std::string>& argv, Context& ctx,
                                 Steady::time_point deadline) {
  auto finished = RunChild(argv, ctx, deadline, ErrorOutput::kDiscard);
  if (!finished) return Fail(finished.error());
  // The output collected so far is dropped here; code 3 leaves only "exit status 3".
  if (finished->exit_code != 0) {
    return Fail(Error(fmt::format("exit status {}", finished->exit_code)));
  }
  return std::move(finished->output);
}

Result<Finished> RunCombined(const std::vector<std::string>& argv, Context& ctx,
                             Steady::time_point deadline) {
  return RunChild(argv, ctx, deadline, ErrorOutput::kWithOutput);
}

}  // namespace corvane
