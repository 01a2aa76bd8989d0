// A bound on an operation: when the time runs out before the Watchdog is
// destroyed, `on_expiry` runs (on the executor) to abort it. Renew moves the
// deadline on, so that the bound can measure a stall rather than a whole
// operation. Internal to the stream client; single-threaded like the
// connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace corvane::stream {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  Watchdog(boost::asio::any_io_executor executor, Clock::duration limit,
           std::function<void()> on_expiry)
      : timer_(executor), limit_(limit), state_(std::make_shared<State>()) {
    state_->on_expiry = std::move(on_expiry);
    state_->deadline = Clock::now() + limit;
    arm();
  }
  ~Watchdog() {
    state_->disarmed = true;
    timer_.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The operation moved: the whole limit starts again from now.
  void Renew() { state_->deadline = Clock::now() + limit_; }

  // True once the limit passed and the operation was aborted.
  bool fired() const { return state_->fired; }

 private:
  struct State {
    bool fired = false;
    bool disarmed = false;
    Clock::time_point deadline;
    std::function<void()> on_expiry;
  };

  void arm() {
    timer_.expires_at(state_->deadline);
    // `this` is touched only while armed: the destructor disarms first.
    timer_.async_wait([this, state = state_](boost::system::error_code ec) {
      // The timer may have expired just before the operation ended: a
      // disarmed watchdog never aborts.
      if (ec || state->disarmed) return;
      if (Clock::now() < state->deadline) {
        arm();
        return;
      }
      state->fired = true;
      state->on_expiry();
    });
  }

  boost::asio::steady_timer timer_;
  Clock::duration limit_;
  std::shared_ptr<State> state_;
};

}  // namespace corvane::stream
