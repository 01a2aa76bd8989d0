// The agent executable end to end against the local dispatch service: when
// calls are sent, what arrives on the wire, where acknowledged calls end up,
// the reconnect schedule, and how the agent stops.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "site_fixture.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

std::vector<json::object> RecordedMessages(const Site& site) {
  std::vector<json::object> messages;
  std::istringstream lines(ReadTextFile(site.record()));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) messages.push_back(json::parse(line).as_object());
  }
  return messages;
}

std::string Text(const json::value& value) {
  return value.is_string() ? std::string(value.get_string()) : json::serialize(value);
}

// Lines of the agent's log that carry `text`.
int LogLines(ChildProcess& agent, const std::string& text) {
  std::istringstream lines(agent.Stderr());
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

TEST(AgentRun, SendsWaitingCallsAtTheFirstWorkTickAndArchivesProcessedOnes) {
  Site site;
  const CallSpec first{.stem = "first", .start = 1797300000, .talkgroup = 101};
  const CallSpec nested{
      .stem = "2026/12/nested", .start = 1797300060, .talkgroup = -7, .analog = true};
  const std::string first_audio = site.AddCall(first);
  const std::string nested_audio = site.AddCall(nested);
  const std::string address = site.StartDispatch({"--ack", "processed"});
  ASSERT_FALSE(address.empty());
  site.StartAgent(address);

  ASSERT_TRUE(site.agent().WaitForStderr("msg=connected", 25s)) << site.agent().Stderr();
  const auto connected = Steady::now();
  EXPECT_NE(
      site.agent().Stderr().find("msg=connected site=\"Local Dispatch\" agencies=1 protocol=1"),
      std::string::npos)
      << site.agent().Stderr();
  ASSERT_TRUE(Eventually([&] { return site.DispatchLines("call ") == 2; }, 15s))
      << site.dispatch().Stdout() << site.agent().Stderr();
  EXPECT_GE(Steady::now() - connected, 4s) << "nothing is sent before the first work tick";

  // Each call is a text frame followed at once by its audio, byte for byte.
  // Both were staged by one sweep, so their order is the walk's.
  const auto messages = RecordedMessages(site);
  ASSERT_EQ(messages.size(), 5u);  // the hello, then two frames with their audio
  EXPECT_EQ(Text(messages[0].at("kind")), "text");
  const std::map<std::string, const std::string*> audio_of = {{CallUIDOf(first), &first_audio},
                                                              {CallUIDOf(nested), &nested_audio}};
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& frame = messages[1 + 2 * i];
    const auto& audio = messages[2 + 2 * i];
    ASSERT_EQ(Text(frame.at("kind")), "text");
    EXPECT_TRUE(frame.at("text").as_string().starts_with("{\"callUid\":"));
    const auto text = json::parse(frame.at("text").as_string()).as_object();
    EXPECT_EQ(Text(text.at("type")), "call");
    const std::string uid = Text(text.at("callUid"));
    EXPECT_EQ(Text(text.at("envelope").at("callUid")), uid);
    ASSERT_TRUE(audio_of.contains(uid)) << uid;
    seen.insert(uid);
    ASSERT_EQ(Text(audio.at("kind")), "binary");
    EXPECT_EQ(audio.at("size").to_number<std::size_t>(), audio_of.at(uid)->size());
    EXPECT_EQ(Text(audio.at("sha256")), Sha256Hex(*audio_of.at(uid)));
  }
  EXPECT_EQ(seen.size(), 2u);

  const std::string day = site.spool() + "/archive/" + UtcDayPath(std::chrono::system_clock::now());
  // The two acknowledgements are handled one after the other, in either order.
  const auto archived = [&] {
    for (const auto& call : {first, nested}) {
      for (const char* ext : {".json", ".wav"}) {
        if (!fs::exists(day + "/" + SafeUIDOf(call) + ext)) return false;
      }
    }
    return fs::is_empty(site.spool() + "/pending") && fs::is_empty(site.spool() + "/sent");
  };
  EXPECT_TRUE(Eventually(archived, 10s)) << site.agent().Stderr();

  site.agent().Signal(SIGINT);
  EXPECT_EQ(site.agent().Wait(15s), 0);
  EXPECT_EQ(LogLines(site.agent(), "level=INFO msg=\"shutting down\""), 1);
  EXPECT_TRUE(fs::exists(site.spool() + "/settled.json"));
}

TEST(AgentRun, RefusedCallsAreSetAsideWithTheirReason) {
  struct Case {
    std::string ack;
    std::string reason;
    std::string log;
  };
  const Case cases[] = {
      {"rejected:BAD_TALKGROUP:unknown talkgroup:not on this system", "BAD_TALKGROUP",
       "type=rejected reason=BAD_TALKGROUP"},
      {"skipped::duplicate call:", "duplicate call", "type=skipped reason=\"duplicate call\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ack);
    Site site;
    const CallSpec call{.stem = "refused"};
    site.AddCall(call);
    site.StartAgent(site.StartDispatch({"--ack", c.ack}));
    const std::string record = site.spool() + "/quarantine/" + SafeUIDOf(call) + ".error.json";
    const std::string audio = site.spool() + "/quarantine/" + SafeUIDOf(call) + ".wav";
    const std::string logged =
        "level=WARN msg=\"call set aside\" uid=" + CallUIDOf(call) + " " + c.log;
    // The record is written before the call is moved and the line logged.
    ASSERT_TRUE(Eventually(
        [&] {
          return fs::exists(audio) && site.agent().Stderr().find(logged) != std::string::npos;
        },
        25s))
        << site.agent().Stderr();
    const auto doc = json::parse(ReadTextFile(record)).as_object();
    EXPECT_EQ(Text(doc.at("reason")), c.reason);
    EXPECT_EQ(Text(doc.at("uid")), SafeUIDOf(call));
    site.agent().Signal(SIGTERM);
    EXPECT_EQ(site.agent().Wait(15s), 0);
  }
}

TEST(AgentRun, AnAcceptedCallWhoseConnectionEndsIsSentAgain) {
  Site site;
  const CallSpec call{.stem = "again"};
  site.AddCall(call);
  site.StartAgent(site.StartDispatch({"--ack", "accepted", "--close-after", "1"}));
  ASSERT_TRUE(Eventually([&] { return site.DispatchLines("call ") >= 2; }, 30s))
      << site.dispatch().Stdout() << site.agent().Stderr();
  EXPECT_GE(LogLines(site.agent(), "msg=connected"), 2) << site.agent().Stderr();
  site.agent().Signal(SIGINT);
  EXPECT_EQ(site.agent().Wait(15s), 0);
  // Unconfirmed, so it waits in "pending" for the next start.
  EXPECT_TRUE(fs::exists(site.spool() + "/pending/" + SafeUIDOf(call) + ".json"));
}

TEST(AgentRun, ReconnectsWithADoublingDelayAndStopsQuietlyDuringTheWait) {
  Site site;
  // A port where nothing listens: take a free one from the dispatch service,
  // then stop it.
  const std::string address = site.StartDispatch({});
  site.dispatch().Signal(SIGKILL);
  site.dispatch().Wait(5s);
  site.StartAgent(address);
  ASSERT_TRUE(site.agent().WaitForStderr("retryIn=4s", 20s)) << site.agent().Stderr();
  const std::string log = site.agent().Stderr();
  const auto at = [&](const std::string& text) { return log.find(text); };
  EXPECT_LT(at("level=WARN msg=reconnecting err=\"dial " + address + "/stream: "),
            at("retryIn=1s"));
  EXPECT_LT(at("retryIn=1s"), at("retryIn=2s"));
  EXPECT_LT(at("retryIn=2s"), at("retryIn=4s"));
  site.agent().Signal(SIGINT);
  EXPECT_EQ(site.agent().Wait(10s), 0);
  EXPECT_EQ(LogLines(site.agent(), "shutting down"), 0);
}

TEST(AgentRun, AnUnknownKeyIsRetriedWithTheSameSchedule) {
  Site site;
  site.StartAgent(site.StartDispatch({"--keys", "11111111-2222-3333-4444-555555555555"}));
  ASSERT_TRUE(site.agent().WaitForStderr("retryIn=2s", 15s)) << site.agent().Stderr();
  const std::string log = site.agent().Stderr();
  EXPECT_NE(log.find("level=WARN msg=\"refused -- check the API key\""), std::string::npos) << log;
  EXPECT_LT(log.find("retryIn=1s"), log.find("retryIn=2s"));
  EXPECT_EQ(LogLines(site.agent(), "msg=connected"), 0);
  site.agent().Signal(SIGTERM);
  EXPECT_EQ(site.agent().Wait(10s), 0);
}

TEST(AgentRun, AnUnusableSpoolStopsTheAgentWithCodeTwo) {
  Site site;
  fs::create_directories(site.spool());
  WriteTextFile(site.spool() + "/pending", "a file where a folder belongs");
  site.StartAgent("ws://127.0.0.1:9");
  EXPECT_EQ(site.agent().Wait(10s), 2);
  EXPECT_NE(site.agent().Stderr().find("level=ERROR msg=\"cannot open the spool\" err="),
            std::string::npos)
      << site.agent().Stderr();
  EXPECT_EQ(LogLines(site.agent(), "msg=starting"), 0);
}

// Calls delivered and archived, then a kill before the settled ledger's
// first write: the restarted agent sweeps the captures again and finds each
// call confirmed in the archive, so none of them reaches the service twice.
TEST(AgentRun, CallsArchivedBeforeAKillAreNotSentAgain) {
  Site site;
  for (int i = 0; i < 6; ++i) {
    site.AddCall({.stem = fmt::format("call{}", i), .talkgroup = 200 + i});
  }
  const std::string address = site.StartDispatch({"--ack", "processed"});
  ASSERT_FALSE(address.empty());
  site.StartAgent(address);
  const auto archived = [&] {
    int count = 0;
    if (fs::exists(site.spool() + "/archive")) {
      for (const auto& e : fs::recursive_directory_iterator(site.spool() + "/archive")) {
        count += e.path().extension() == ".json" ? 1 : 0;
      }
    }
    return count;
  };
  ASSERT_TRUE(Eventually([&] { return archived() == 6; }, 30s)) << site.agent().Stderr();
  site.agent().Signal(SIGKILL);
  ASSERT_NE(site.agent().Wait(10s), -1);
  // On a slow machine the throttled write may have come first; the marks are
  // then taken away as the kill would have.
  fs::remove(site.spool() + "/settled.json");

  site.StartAgent(address);
  ASSERT_TRUE(site.agent().WaitForStderr("msg=connected", 25s)) << site.agent().Stderr();
  // Past the first work tick, whose sweep meets all six captures again.
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(site.DispatchLines("call "), 6) << site.dispatch().Stdout();
  EXPECT_EQ(archived(), 6);
  site.agent().Signal(SIGTERM);
  EXPECT_EQ(site.agent().Wait(10s), 0) << site.agent().Stderr();
  EXPECT_NE(ReadTextFile(site.spool() + "/settled.json").find("call5.json"), std::string::npos);
}

// The spool's lock file removed by hand while the agent runs: either the
// agent makes and locks it again before a second one starts, which is then
// refused, or the second one got there first and the first stops. Never do
// two agents send from one spool.
TEST(AgentRun, ARemovedLockFileNeverLetsTwoAgentsSendFromOneSpool) {
  Site site;
  const std::string address = site.StartDispatch({"--ack", "accepted"});
  ASSERT_FALSE(address.empty());
  site.StartAgent(address);
  ASSERT_TRUE(site.agent().WaitForStderr("msg=connected", 25s)) << site.agent().Stderr();
  const std::string lock = site.spool() + "/agent.lock";
  const std::vector<std::string> second_argv{AgentPath(), "--config", site.config()};

  // Made again at the next tick; a second agent after that is refused.
  fs::remove(lock);
  ASSERT_TRUE(
      site.agent().WaitForStderr("the spool's lock file was removed while the agent ran", 15s))
      << site.agent().Stderr();
  ChildProcess refused(second_argv, EnvOverrides{{"TZ", "UTC"}});
  EXPECT_EQ(refused.Wait(20s), 2) << refused.Stderr();

  // Removed again and a second agent started at once: whichever locks the
  // new file first runs on, the other stops with code 2 (the first, saying
  // why, when the second got there first, as it almost always does).
  fs::remove(lock);
  ChildProcess second(second_argv, EnvOverrides{{"TZ", "UTC"}});
  const int first_code = site.agent().Wait(15s);
  const int second_code = second.Wait(1s);
  ASSERT_NE(first_code == -1, second_code == -1)
      << "first " << first_code << ", second " << second_code << "\n"
      << site.agent().Stderr() << second.Stderr();
  ChildProcess& running = first_code == -1 ? site.agent() : second;
  if (first_code != -1) {
    EXPECT_EQ(first_code, 2);
    EXPECT_EQ(LogLines(site.agent(),
                       "level=ERROR msg=\"the spool's lock file was removed and "
                       "another process now holds the spool"),
              1)
        << site.agent().Stderr();
  } else {
    EXPECT_EQ(second_code, 2) << second.Stderr();
  }
  running.Signal(SIGTERM);
  EXPECT_EQ(running.Wait(20s), 0) << running.Stderr();
}

}  // namespace
}  // namespace corvane::testing
