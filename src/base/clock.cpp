/*
 * Backs the real clock with the standard system and steady clocks, through one shared stateless
 * object created on first use.
 */
#include "base/clock.hpp"

namespace corvane {

namespace {
class SystemClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const Clock& Clock::System() {
  static const SystemClock clock;
  return clock;
}

}  // namespace corvane
