/*
 * Runs the service body on a worker thread while the calling thread turns queued control requests
 * into status reports. Push and Finish fill the mutex-guarded queue and exit-code slot and wake
 * the waiters; Execute's loop takes one item per Wait until the body's code or a stop request ends
 * it. Both endings report StopPending before cancelling the context.
 */
#include "service/handler.hpp"

#include <thread>

namespace corvane::service {

void Requests::Push(std::uint32_t control) {
  {
    std::lock_guard lock(mu_);
    controls_.push_back(control);
  }
  cv_.notify_all();
}

void Requests::Finish(int code) {
  {
    std::lock_guard lock(mu_);
    finished_ = code;
  }
  cv_.notify_all();
}

Requests::Next Requests::Wait() {
  std::unique_lock lock(mu_);
  // The slot is tested for holding a value, so an exit code of 0 ends the wait too.
  cv_.wait(lock, [&] { return finished_ || !controls_.empty(); });
  // A body that has returned wins over requests still queued: the service
  // is ending either way, and with the body's own code.
  if (finished_) return {.control = std::nullopt, .finished = finished_};
  const std::uint32_t control = controls_.front();
  controls_.pop_front();
  return {.control = control, .finished = std::nullopt};
}

int Requests::WaitFinished() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return finished_.has_value(); });
  return *finished_;
}

ExecuteResult Execute(const std::function<int(Context&)>& body, Requests& requests,
                      const ReportSink& report) {
  report({.state = ServiceState::kStartPending});
  Context ctx;
  // Declared after ctx, so its joining destructor runs first and the body never outlives the
  // context it uses.
  std::jthread worker([&] { requests.Finish(body(ctx)); });
  StatusReport current{.state = ServiceState::kRunning, .accepted = kAcceptStopAndShutdown};
  report(current);
  const auto stop_pending = [&] {
    current = {.state = ServiceState::kStopPending};
    report(current);
    ctx.Cancel();
  };
  for (;;) {
    const auto next = requests.Wait();
    if (next.finished) {
      stop_pending();
      return {.exit_code = static_cast<std::uint32_t>(*next.finished)};
    }
    if (*next.control == kControlInterrogate) {
      report(current);
    } else if (*next.control == kControlStop || *next.control == kControlShutdown) {
      stop_pending();
      (void)requests.WaitFinished();
      return {.exit_code = 0};
    }
  }
}

}  // namespace corvane::service
