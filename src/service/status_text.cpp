/*
 * Maps each service state to a status text; a stop still pending already reads as stopped, a
 * pending start as running.
 */
#include "service/manager.hpp"

namespace corvane::service {

std::string StatusText(State state) {
  switch (state) {
    case State::kNotInstalled:
      return kStatusNotInstalled;
    case State::kStopped:
    case State::kStopPending:
      return kStatusStopped;
    case State::kStartPending:
    case State::kRunning:
      return kStatusRunning;
    case State::kOther:
      break;
  }
  return kStatusUnknown;
}

}  // namespace corvane::service
