// Wall-clock time behind an interface, so that time-dependent logic can be
// tested with a clock the test sets. Both clocks are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>

namespace corvane {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  // The process's real clock.
  static const Clock& System();
};

class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime{}) : now_(start.time_since_epoch().count()) {}
  WallTime Now() const override { return WallTime(WallTime::duration(now_.load())); }
  void Set(WallTime when) { now_.store(when.time_since_epoch().count()); }
  void Advance(WallTime::duration by) { now_.fetch_add(by.count()); }

 private:
  std::atomic<WallTime::rep> now_;
};

}  // namespace corvane
