/*
 * Ignores the arguments and returns whatever NotAvailable gives as exit code.
 */
#include "app/commands.hpp"

namespace corvane::app {

int ServiceCommand(const Args&) { return NotAvailable("the service command"); }

}  // namespace corvane::app
