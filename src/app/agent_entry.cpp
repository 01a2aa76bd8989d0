/*
 * Forwards the run to agent::Serve, handing the start count on by pointer.
 */
#include "app/agent_entry.hpp"

#include "agent/serve.hpp"

namespace corvane::app {

int ServeAgent(Context& ctx, const config::Config& cfg, Logger& log, agent::StartCount& start) {
  return agent::Serve(ctx, cfg, log, {}, &start);
}

}  // namespace corvane::app
