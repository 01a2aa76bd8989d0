#include "app/commands.hpp"

namespace corvane::app {

int ConfigureCommand(const Args&) { return NotAvailable("the configure command"); }
int ServiceCommand(const Args&) { return NotAvailable("the service command"); }
int UpdateCommand(const Args&) { return NotAvailable("the update command"); }

}  // namespace corvane::app
