/*
 * Checks the restart by the order of calls it makes on a scripted manager. Status, Stop,
 * QueryState and Start append their names to one string, so a single comparison shows which calls
 * were made and in what order. The queue of states plays a stop that takes several polls.
 */
#include "app/service_restart.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>

namespace corvane::app {
namespace {

using service::State;

// A service manager that answers from a script and records what it was asked.
class ScriptedManager final : public service::Manager {
 public:
  std::string status = service::kStatusRunning;
  std::deque<State> states;  // answers to QueryState, the last one repeated
  // An empty text means the call succeeds.
  Error stop_error, start_error;
  std::string calls;

  corvane::Status Install(const std::string&, const std::string&) override { return {}; }
  corvane::Status Start() override {
    calls += "start ";
    if (!start_error.text().empty()) return Fail(start_error);
    return {};
  }
  Result<std::string> Status() override {
    calls += "status ";
    return status;
  }
  corvane::Status Stop() override {
    calls += "stop ";
    if (!stop_error.text().empty()) return Fail(stop_error);
    return {};
  }
  corvane::Status Uninstall() override { return {}; }
  // `states` must hold at least one entry before a restart gets as far as polling.
  Result<State> QueryState() override {
    calls += "query ";
    const State s = states.front();
    if (states.size() > 1) states.pop_front();
    return s;
  }
};

// One millisecond between polls keeps the tests fast; five seconds leave a slow machine room to
// finish the script.
const RestartTiming kQuick{.poll = std::chrono::milliseconds(1),
                           .give_up = std::chrono::seconds(5)};

TEST(RestartServiceAfterUpdate, StartsAgainOnlyOnceTheServiceHasStopped) {
  ScriptedManager manager;
  manager.states = {State::kRunning, State::kStopPending, State::kStopPending, State::kStopped};
  std::ostringstream out, err;
  EXPECT_EQ(RestartServiceAfterUpdate(manager, "v0.1.3", out, err, kQuick), 0);
  // Four queries, one per scripted state: the running and the two pending answers keep the wait
  // going, and start follows the stopped one.
  EXPECT_EQ(manager.calls, "status stop query query query query start ");
  EXPECT_EQ(out.str(), "corvane-agent restarted on v0.1.3\n");
  EXPECT_EQ(err.str(), "");
}

TEST(RestartServiceAfterUpdate, LeavesAServiceThatIsNotRunningAlone) {
  for (const std::string status : {"stopped", "not installed", "unknown"}) {
    SCOPED_TRACE(status);
    ScriptedManager manager;
    manager.status = status;
    std::ostringstream out, err;
    EXPECT_EQ(RestartServiceAfterUpdate(manager, "v0.1.3", out, err, kQuick), 0);
    // No stop and no query: the function returns right after Status.
    EXPECT_EQ(manager.calls, "status ");
    EXPECT_EQ(out.str() + err.str(), "");
  }
}

TEST(RestartServiceAfterUpdate, SaysWhichStepWasRefused) {
  // Needs no states, since a refused stop returns before the first query.
  ScriptedManager refuses_stop;
  refuses_stop.stop_error = Error("access is denied");
  std::ostringstream out, err;
  EXPECT_EQ(RestartServiceAfterUpdate(refuses_stop, "v0.1.3", out, err, kQuick), 1);
  EXPECT_EQ(err.str(), "installed, but stopping the service failed: access is denied\n");

  ScriptedManager refuses_start;
  refuses_start.states = {State::kStopped};
  refuses_start.start_error = Error("the service is marked for deletion");
  std::ostringstream out2, err2;
  EXPECT_EQ(RestartServiceAfterUpdate(refuses_start, "v0.1.3", out2, err2, kQuick), 1);
  EXPECT_EQ(err2.str(),
            "installed, but starting the service failed: the service is marked for deletion\n");
  // The restart line must not appear when the start was refused.
  EXPECT_EQ(out2.str(), "");
}

}  // namespace
}  // namespace corvane::app
