// The seam between the command line and the agent's run.
#pragma once

#include "agent/start.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "config/config.hpp"

namespace corvane::app {

// Runs the agent until `ctx` is cancelled or it decides to stop; returns the
// exit code (0, 2 or 75). `start` is this start as counted before the
// configuration was read.
int ServeAgent(Context& ctx, const config::Config& cfg, Logger& log, agent::StartCount& start);

}  // namespace corvane::app
