#include "app/agent_entry.hpp"

#include "agent/serve.hpp"

namespace corvane::app {

int ServeAgent(Context& ctx, const config::Config& cfg, Logger& log) {
  return agent::Serve(ctx, cfg, log);
}

}  // namespace corvane::app
