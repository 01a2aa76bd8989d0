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

// The moment `age` before `now`, or the earliest time there is when `age`
// reaches back further than the clock can count: a very long retention must
// keep everything, not wrap round and make everything old.
inline WallTime AgeCutoff(WallTime now, WallTime::duration age) {
  if (age <= WallTime::duration::zero()) return now;
  if (now.time_since_epoch() < WallTime::duration::min() + age) return WallTime::min();
  return now - age;
}

}  // namespace corvane
