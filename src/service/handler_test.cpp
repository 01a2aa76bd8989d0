/*
 * Drives Execute with small bodies, some of which push control requests themselves, and compares
 * the whole report sequence and the result. A body may push before Running has been reported; the
 * request then waits in the queue until Execute's loop starts, so the expected order stays fixed.
 * Execute reports on the calling thread, so the recorder's vectors need no lock and its flag alone
 * is atomic.
 */
#include "service/handler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace corvane::service {
namespace {

using namespace std::chrono_literals;

constexpr StatusReport kStartPending{.state = ServiceState::kStartPending};
constexpr StatusReport kRunning{.state = ServiceState::kRunning,
                                .accepted = kAcceptStopAndShutdown};
constexpr StatusReport kStopPending{.state = ServiceState::kStopPending};
constexpr std::uint32_t kControlPause = 2;
constexpr std::uint32_t kControlParamChange = 6;

// Records every report with whether the body had returned when it was sent.
struct Recorder {
  std::atomic<bool> body_returned{false};
  std::vector<StatusReport> reports;
  std::vector<bool> returned_at;

  // The sink keeps a pointer to this recorder, which must outlive it.
  ReportSink sink() {
    return [this](const StatusReport& r) {
      reports.push_back(r);
      returned_at.push_back(body_returned.load());
    };
  }
};

TEST(Execute, AStopOrShutdownEndsWithZeroAfterTheBodyReturned) {
  for (std::uint32_t control : {kControlStop, kControlShutdown}) {
    SCOPED_TRACE(control);
    Recorder rec;
    Requests requests;
    const auto result = Execute(
        [&](Context& ctx) {
          requests.Push(control);
          // Execute cancels after reporting StopPending, so the body is still held here when that
          // report samples the flag. The 30 s run out only if no cancel arrives.
          const bool slept = ctx.SleepFor(30s);
          // The orderly stop takes a while; Stopped must wait for it.
          std::this_thread::sleep_for(50ms);
          rec.body_returned = true;
          // Neither value may reach the result, which is 0 after a stop request.
          return slept ? -1 : 75;
        },
        requests, rec.sink());
    EXPECT_TRUE(rec.body_returned);
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_FALSE(result.service_specific);
    EXPECT_EQ(rec.reports, (std::vector<StatusReport>{kStartPending, kRunning, kStopPending}));
    // StopPending went out at once, before the body had finished.
    EXPECT_EQ(rec.returned_at, (std::vector<bool>{false, false, false}));
  }
}

TEST(Execute, ABodyEndingByItselfEndsWithItsOwnCode) {
  // Code 0 must end the wait like the others, though it equals the result of a requested stop.
  for (int code : {0, 2, 75}) {
    SCOPED_TRACE(code);
    Recorder rec;
    Requests requests;
    const auto result = Execute([&](Context&) { return code; }, requests, rec.sink());
    EXPECT_EQ(result.exit_code, static_cast<std::uint32_t>(code));
    EXPECT_EQ(rec.reports, (std::vector<StatusReport>{kStartPending, kRunning, kStopPending}));
  }
}

TEST(Execute, InterrogateRepeatsTheReportAndOtherRequestsAreIgnored) {
  Recorder rec;
  Requests requests;
  std::atomic<bool> cancelled_early{false};
  const auto result = Execute(
      [&](Context& ctx) {
        for (std::uint32_t c : {kControlInterrogate, kControlPause, kControlParamChange}) {
          requests.Push(c);
        }
        // The ignored requests must not have stopped the body.
        cancelled_early = !ctx.SleepFor(200ms);
        // Queued behind the other three, so Interrogate is answered with Running before
        // StopPending replaces it.
        requests.Push(kControlStop);
        ctx.SleepFor(30s);
        return 9;
      },
      requests, rec.sink());
  EXPECT_FALSE(cancelled_early);
  EXPECT_EQ(result.exit_code, 0u);
  EXPECT_EQ(rec.reports,
            (std::vector<StatusReport>{kStartPending, kRunning, kRunning, kStopPending}));
}

}  // namespace
}  // namespace corvane::service
