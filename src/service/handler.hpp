// The service's side of its conversation with the service manager: the
// states it reports and the control requests it answers, kept apart from the
// platform's calls so that the sequence can be driven by a test. Execute runs
// on the dispatcher's thread; Requests is filled from the control handler's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "base/context.hpp"

namespace corvane::service {

// The service manager's numbers for the states and requests used here.
enum class ServiceState : std::uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
// Stop and Shutdown; no pause, continue or other notifications.
inline constexpr std::uint32_t kAcceptStopAndShutdown = 1 | 4;

struct StatusReport {
  ServiceState state = ServiceState::kStopped;
  std::uint32_t accepted = 0;
  std::uint32_t exit_code = 0;
  // Every report has check point 0 and wait hint 0.
  friend bool operator==(const StatusReport&, const StatusReport&) = default;
};

using ReportSink = std::function<void(const StatusReport&)>;

// What Execute waits on: the control requests in arrival order, and the one
// slot in which the body leaves its exit code, so that handing it back never
// blocks the body. Safe from any thread.
class Requests {
 public:
  void Push(std::uint32_t control);
  void Finish(int code);

  // The next request, or the body's code once it has returned.
  struct Next {
    std::optional<std::uint32_t> control;
    std::optional<int> finished;
  };
  Next Wait();
  // Waits for the body alone; requests meanwhile stay unanswered.
  int WaitFinished();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::uint32_t> controls_;
  std::optional<int> finished_;
};

struct ExecuteResult {
  bool service_specific = false;
  std::uint32_t exit_code = 0;
};

// Reports StartPending, runs `body` on a thread of its own with a context of
// its own, reports Running and answers `requests` until either the body
// returns by itself (its code is the result) or a Stop or Shutdown arrives
// (the context is cancelled, the body is waited for without a time limit and
// the result is 0). StopPending is reported as soon as either happens;
// Interrogate repeats the last report; anything else is ignored. The caller
// reports Stopped with the result.
ExecuteResult Execute(const std::function<int(Context&)>& body, Requests& requests,
                      const ReportSink& report);

}  // namespace corvane::service
