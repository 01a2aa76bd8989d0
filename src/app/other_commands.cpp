#include "app/commands.hpp"

namespace corvane::app {

int ServiceCommand(const Args&) { return NotAvailable("the service command"); }
int UpdateCommand(const Args&) { return NotAvailable("the update command"); }

}  // namespace corvane::app
