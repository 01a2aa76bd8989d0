// Running a body in the console with the stop signals captured: the first
// SIGINT, SIGTERM or SIGHUP cancels the context, later ones are absorbed
// until the body has returned, so a second Ctrl+C cannot cut the orderly stop
// short. Call from the main thread before any other thread starts.
#pragma once

#include <functional>

#include "base/context.hpp"

namespace corvane::app {

int RunInConsole(const std::function<int(Context&)>& body);

}  // namespace corvane::app
