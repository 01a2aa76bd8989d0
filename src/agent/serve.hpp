// The agent's whole run: from a loaded configuration to an exit code. Runs
// its own event loop on the calling thread; `ctx` may be cancelled from any
// thread (a console signal, a service stop) to stop it.
#pragma once

#include <chrono>

#include "base/context.hpp"
#include "base/log.hpp"
#include "config/config.hpp"

namespace corvane::agent {

// The agent's schedule. The defaults are the product's; tests shorten them.
struct Timing {
  std::chrono::steady_clock::duration work_tick = std::chrono::seconds(5);
  std::chrono::steady_clock::duration prune_tick = std::chrono::hours(1);
  std::chrono::steady_clock::duration backoff_start = std::chrono::seconds(1);
  // A connection shorter than this after its handshake does not reset the
  // back-off, so a service that accepts and drops at once is not redialled
  // in a tight loop.
  std::chrono::steady_clock::duration short_connection = std::chrono::seconds(2);
  // How long a send may go without the service taking any of its bytes.
  std::chrono::steady_clock::duration send_stall = std::chrono::seconds(60);
  // How long a captured ".wav" must have been left alone before it is read.
  std::chrono::steady_clock::duration audio_quiet = std::chrono::seconds(3);
  // How often the status line is logged, and how soon after the start the
  // first one is, so that a start is followed by a summary within minutes.
  std::chrono::steady_clock::duration status_line = std::chrono::hours(1);
  std::chrono::steady_clock::duration first_status_line = std::chrono::minutes(5);
};

class StartCount;

// Takes the spool's lock (exit code 2 when another agent holds it or it
// cannot be had), rolls back when `start` is the start that must (exit code
// 75; `start` is null when the caller counts no start), opens the spool (exit
// code 2 when it cannot), then dials, sends and applies
// acknowledgements until `ctx` is cancelled; writes the settled ledger on the
// way out. Returns 0, 2 or 75 (stopped so that the service manager restarts
// the agent).
int Serve(Context& ctx, const config::Config& cfg, Logger& log, const Timing& timing = {},
          StartCount* start = nullptr);

}  // namespace corvane::agent
