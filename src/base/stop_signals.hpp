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

}  // namespace corvane
