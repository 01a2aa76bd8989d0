// The agent's status file end to end: what "status.json" in the spool says
// as the real executable connects, sends, is confirmed or refused, drops a
// call for room, meets an unreadable sidecar and stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "site_fixture.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Reads the status file over and over on a thread of its own, keeping every
// distinct report; a read that does not parse is a torn write.
class StatusWatch {
 public:
  // The thread starts in the body, once all members exist, since look() uses them at once. The
  // file may still be missing, so a watch can begin before the agent does.
  explicit StatusWatch(std::string path) : path_(std::move(path)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        look();
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  // The flag must be set before the join, or the loop would never end. Tests declare the watch
  // after its Site, so the thread is gone before the Site is destroyed.
  ~StatusWatch() {
    stop_ = true;
    thread_.join();
  }

  // True once some report satisfies `want`.
  bool Saw(const std::function<bool(const json::object&)>& want, std::chrono::seconds timeout) {
    // Searches the whole history rather than the newest report, so a state that lasted only
    // briefly still counts when the test asks later.
    return Eventually(
        [&] {
          // Held for one scan only, so the thread can add reports between polls. `want` runs under
          // this lock and must not call back into the watch.
          std::lock_guard lock(mu_);
          for (const auto& report : seen_) {
            if (want(report)) return true;
          }
          return false;
        },
        timeout);
  }
  std::vector<std::string> torn() {
    std::lock_guard lock(mu_);
    return torn_;
  }
  json::object Last() {
    // Reads once more on the caller's thread, so after the agent has exited its final report is
    // included without waiting for the next poll. look() takes the mutex itself, so this has to
    // come before the lock.
    look();
    std::lock_guard lock(mu_);
    return seen_.empty() ? json::object() : seen_.back();
  }

 private:
  void look() {
    std::error_code ec;
    if (!fs::exists(path_, ec)) return;
    const std::string text = ReadTextFile(path_);
    std::lock_guard lock(mu_);
    // Compares with the previous text only: a report that returns after a different one is stored
    // again, while an unchanged file adds nothing.
    if (text == last_text_) return;
    last_text_ = text;
    boost::system::error_code parse_error;
    // The error-code overload keeps a bad parse from throwing, which on the watching thread would
    // end the whole test program.
    json::value value = json::parse(text, parse_error);
    if (parse_error || !value.is_object()) {
      torn_.push_back(text);
      return;
    }
    seen_.push_back(value.as_object());
  }

  std::string path_;
  std::atomic<bool> stop_ = false;
  // Guards the last text and both lists, which the watching thread and the test's thread share.
  std::mutex mu_;
  std::string last_text_;
  std::vector<json::object> seen_;
  std::vector<std::string> torn_;
  std::thread thread_;
};

// Throws when the section is absent or is not an object, so a missing section ends the test with
// an exception instead of counting as no match.
const json::object& Obj(const json::object& o, const char* key) { return o.at(key).as_object(); }
std::int64_t Int(const json::object& o, const char* a, const char* b) {
  return Obj(o, a).at(b).as_int64();
}
// The text at o[a][b]; empty when absent or not text.
std::string Str(const json::object& o, const char* a, const char* b) {
  const json::value* v = Obj(o, a).if_contains(b);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

// Boost.JSON keeps members in the order they were parsed, so comparing this list checks the order
// of the keys as well as their names.
std::vector<std::string> Keys(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& member : o) keys.emplace_back(member.key());
  return keys;
}

// Follows one agent through connecting, a call sent but unconfirmed, its confirmation and a clean
// stop. Each stage is awaited as a single report that meets all its conditions together, so fields
// that are right only at different moments do not pass.
TEST(AgentStatus, EachFieldFollowsTheAgentFromConnectToStop) {
  Site site;
  // Each call's audio is 32,044 bytes: the second fits only once the first
  // was dropped.
  site.AddCall({.stem = "a", .start = 1797300000});
  site.AddCall({.stem = "b", .start = 1797300060});
  WriteTextFile(site.captures() + "/broken.json", "{not json");
  WriteTextFile(site.captures() + "/broken.wav", "RIFF");
  // Backdated like the files of AddCall, so the broken sidecar is not passed over as still being
  // written.
  const auto old = fs::file_time_type::clock::now() - 60s;
  fs::last_write_time(site.captures() + "/broken.json", old);
  fs::last_write_time(site.captures() + "/broken.wav", old);
  // The acknowledgement waits, so that a report shows the call sent and
  // not yet confirmed.
  const std::string address = site.StartDispatch({"--ack", "processed", "--ack-delay", "7000"});
  ASSERT_FALSE(address.empty());
  StatusWatch watch(site.spool() + "/status.json");
  // Two calls need at least 64,088 bytes for audio alone, above the limit of 40,000, while one
  // call fits with room for its sidecar.
  site.StartAgent(address, "\"maxSpoolBytes\": 40000");

  const auto state_is = [](const char* state) {
    return [state](const json::object& r) { return Str(r, "connection", "state") == state; };
  };
  ASSERT_TRUE(watch.Saw(state_is("connected"), 25s)) << site.agent().Stderr();
  EXPECT_TRUE(watch.Saw(
      [](const json::object& r) {
        return Str(r, "connection", "site") == "Local Dispatch" &&
               !Str(r, "connection", "since").empty();
      },
      1s));
  ASSERT_TRUE(watch.Saw(
      [](const json::object& r) {
        // More than 32,044 bytes means that the queue's size covers more than the audio.
        return Int(r, "queue", "sent") == 1 && Int(r, "queue", "pending") == 0 &&
               Int(r, "queue", "bytes") > 32044 && !Str(r, "delivery", "lastSentAt").empty() &&
               !Str(r, "queue", "oldestWaitingSince").empty() &&
               Str(r, "delivery", "lastConfirmedAt").empty() &&
               Int(r, "delivery", "droppedForRoom") == 1;
      },
      25s))
      << site.agent().Stderr();
  ASSERT_TRUE(watch.Saw(
      [](const json::object& r) {
        return Int(r, "delivery", "confirmedToday") == 1 &&
               !Str(r, "delivery", "lastConfirmedAt").empty() && Int(r, "queue", "sent") == 0 &&
               Int(r, "queue", "bytes") == 0 && Str(r, "queue", "oldestWaitingSince").empty();
      },
      25s))
      << site.agent().Stderr();
  const json::object running = watch.Last();
  EXPECT_EQ(Int(running, "captures", "unreadable"), 1);
  // The example starts with the path relative to the captures folder, followed by the cause.
  EXPECT_EQ(Str(running, "captures", "example").rfind("broken.json: ", 0), 0u)
      << Str(running, "captures", "example");
  EXPECT_FALSE(Str(running, "captures", "lastSweepAt").empty());
  EXPECT_EQ(Int(running, "queue", "maxBytes"), 40000);

  site.agent().Signal(SIGTERM);
  EXPECT_EQ(site.agent().Wait(15s), 0);
  // The process has exited, so this read gets the last report it wrote.
  const json::object stopped = watch.Last();
  EXPECT_EQ(Str(stopped, "connection", "state"), "stopped");
  EXPECT_EQ(Keys(stopped),
            (std::vector<std::string>{"version", "pid", "startedAt", "updatedAt", "connection",
                                      "queue", "delivery", "setAside", "captures", "update"}));
  EXPECT_EQ(
      Keys(Obj(stopped, "queue")),
      (std::vector<std::string>{"pending", "sent", "bytes", "maxBytes", "oldestWaitingSince"}));
  EXPECT_EQ(stopped.at("pid").as_int64(), site.agent().pid());
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(watch.torn().empty()) << watch.torn().front();
  struct stat st {};
  ASSERT_EQ(::stat((site.spool() + "/status.json").c_str(), &st), 0);
  // The mask drops the file-type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(fs::exists(site.spool() + "/status.json.partial"));
}

// Each half has its own Site, so counts and connection state from one cannot reach the other.
TEST(AgentStatus, ARefusedCallAndARefusedKeyShowInTheReport) {
  {
    Site site;
    const CallSpec call{.stem = "refused"};
    site.AddCall(call);
    StatusWatch watch(site.spool() + "/status.json");
    site.StartAgent(site.StartDispatch({"--ack", "rejected:BAD_AUDIO:bad audio:unusable"}));
    ASSERT_TRUE(
        watch.Saw([](const json::object& r) { return Int(r, "setAside", "count") == 1; }, 25s))
        << site.agent().Stderr();
    const json::object report = watch.Last();
    // Refers into `report`, which must therefore stay a named copy; a reference into the temporary
    // from Last() would dangle.
    const auto& last = Obj(report, "setAside").at("last").as_array();
    ASSERT_EQ(last.size(), 1u);
    // The report carries the UID with its colons, not the file-safe form used in the spool's file
    // names.
    EXPECT_EQ(last[0].at("callUid").as_string(), CallUIDOf(call));
    // Of the acknowledgement's parts, only the type and the code appear here.
    EXPECT_EQ(last[0].at("reason").as_string(), "rejected (BAD_AUDIO)");
    site.agent().Signal(SIGTERM);
    EXPECT_EQ(site.agent().Wait(15s), 0);
  }
  {
    Site site;
    StatusWatch watch(site.spool() + "/status.json");
    // The service is given a key other than the one in the agent's configuration, so it refuses
    // the connection.
    site.StartAgent(site.StartDispatch({"--keys", "another-key"}));
    ASSERT_TRUE(watch.Saw(
        [](const json::object& r) {
          // A refusal is not final: the same report must carry both the error and the time of the
          // next attempt.
          return Str(r, "connection", "state") == "refused" &&
                 !Str(r, "connection", "lastError").empty() &&
                 !Str(r, "connection", "nextAttemptAt").empty();
        },
        25s))
        << site.agent().Stderr();
    // The agent is stopped while unconnected and must still exit with code 0.
    site.agent().Signal(SIGTERM);
    EXPECT_EQ(site.agent().Wait(15s), 0);
  }
}

}  // namespace
}  // namespace corvane::testing
