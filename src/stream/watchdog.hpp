// A one-shot bound on an operation: when the time runs out before the
// Watchdog is destroyed, `on_expiry` runs (on the executor) to abort it.
// Internal to the stream client; single-threaded like the connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace corvane::stream {

class Watchdog {
 public:
  Watchdog(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration limit,
           std::function<void()> on_expiry)
      : timer_(executor, limit), state_(std::make_shared<State>()) {
    timer_.async_wait([state = state_, fn = std::move(on_expiry)](boost::system::error_code ec) {
      // The timer may have expired just before the operation ended: a
      // disarmed watchdog never aborts.
      if (ec || state->disarmed) return;
      state->fired = true;
      fn();
    });
  }
  ~Watchdog() {
    state_->disarmed = true;
    timer_.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // True once the limit passed and the operation was aborted.
  bool fired() const { return state_->fired; }

 private:
  struct State {
    bool fired = false;
    bool disarmed = false;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace corvane::stream
