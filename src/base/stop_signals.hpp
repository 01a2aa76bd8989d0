// Running a body whose context a stop signal cancels. The first signal
// cancels the context; later ones are absorbed until the body has returned,
// so a second signal cannot cut the orderly stop short. Call from the main
// thread before any other thread starts: the signals are blocked there so
// that every thread the body starts inherits the block and only the capture
// thread ever receives them.
#pragma once

#include <functional>
#include <initializer_list>

#include "base/context.hpp"

namespace corvane {

struct SignalledRun {
  int code = 0;            // what the body returned
  bool signalled = false;  // a stop signal arrived before the body returned
};

SignalledRun RunUntilSignalled(std::initializer_list<int> signals,
                               const std::function<int(Context&)>& body);

#ifdef _WIN32
// On Windows the stop requests are the console's control events, and the
// signal numbers are not used. This is the handler RunUntilSignalled
// installs, reachable for tests, since a process without a console (one that
// Wine started without a terminal) can be sent no console event. It returns
// true when it took the event; for a closed window, a log-off or a shutdown
// only once the body has returned, or the time the system allows has passed.
bool OnConsoleEvent(unsigned long event);
#endif

}  // namespace corvane
