// Wall-clock time behind an interface, so that time-dependent logic can be
// tested with a clock the test sets. Both clocks are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>

namespace corvane {

using WallTime = std::chrono::system_clock::time_point;
// A point on a clock that never jumps: for intervals that must hold when the
// wall clock is set back or forward.
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual MonoTime Monotonic() const = 0;
  // The process's real clock.
  static const Clock& System();
};

// Set() moves the wall clock alone, as a clock adjustment does; Advance()
// moves both clocks, as time passing does.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime{}) : now_(start.time_since_epoch().count()) {}
  WallTime Now() const override { return WallTime(WallTime::duration(now_.load())); }
  MonoTime Monotonic() const override {
    return MonoTime(
        std::chrono::duration_cast<MonoTime::duration>(WallTime::duration(elapsed_.load())));
  }
  void Set(WallTime when) { now_.store(when.time_since_epoch().count()); }
  void Advance(WallTime::duration by) {
    now_.fetch_add(by.count());
    elapsed_.fetch_add(by.count());
  }

 private:
  std::atomic<WallTime::rep> now_;
  std::atomic<WallTime::rep> elapsed_{0};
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
