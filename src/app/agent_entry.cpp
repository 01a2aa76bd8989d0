#include "app/agent_entry.hpp"

#include "app/commands.hpp"

namespace corvane::app {

int ServeAgent(Context&, const config::Config&, Logger&) { return NotAvailable("the agent"); }

}  // namespace corvane::app
