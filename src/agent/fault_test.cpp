// A full disk and a failing rename under the agent's own steps, injected by
// the fault library linked into this program (tests/support/fault_shim.cpp):
// each failure is logged with its cause, nothing is lost, and the agent does
// the work once the disk recovers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "agent/connected_test_support.hpp"
#include "agent/status_file.hpp"
#include "agent/sweep.hpp"
#include "base/crypto.hpp"
#include "support/process.hpp"

namespace corvane::agent {
namespace {

// Arms the fault for the lifetime of the value.
class Fault {
 public:
  explicit Fault(const std::string& rule) { ::setenv("CORVANE_FAULT", rule.c_str(), 1); }
  Fault(const Fault&) = delete;
  Fault& operator=(const Fault&) = delete;
  ~Fault() { ::unsetenv("CORVANE_FAULT"); }
};

class FaultTest : public ConnectedLoopTest {
 protected:
  // Runs the connected loop for a few work ticks with acknowledgements
  // `acks`, then ends the connection; returns the client to look at.
  std::unique_ptr<FakeClient> Connect(std::vector<stream::Ack> acks = {}) {
    auto client = std::make_unique<FakeClient>(io_.get_executor());
    auto queue = client->Acks();
    RunLoop(*client, [&, queue]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      co_await asio::steady_timer(executor, 30ms).async_wait(asio::use_awaitable);
      for (const stream::Ack& ack : acks) {
        stream::Ack copy = ack;
        co_await queue->Push(std::move(copy));
      }
      co_await asio::steady_timer(executor, 30ms).async_wait(asio::use_awaitable);
      queue->Close();
    });
    io_.restart();
    return client;
  }
  void Capture(const std::string& stem) {
    const std::string base = cfg_.captures_dir + "/" + stem;
    const auto past = fs::file_time_type::clock::now() - 1min;
    testing::WriteTextFile(base + ".json",
                           R"({"start_time":1700000000,"short_name":"m","talkgroup":7,)"
                           R"("call_length":3})");
    testing::WriteTextFile(base + ".wav", std::string(1044, 'a'));
    fs::last_write_time(base + ".json", past);
    fs::last_write_time(base + ".wav", past);
  }
  bool Whole(const std::string& state, const std::string& uid) const {
    const std::string stem = cfg_.spool_dir + "/" + state + "/" + uid;
    return fs::exists(stem + ".json") && fs::exists(stem + ".wav");
  }
  bool Logged(std::string_view text) const { return log_text_.find(text) != std::string::npos; }
  void LooksBackUnder(const std::string& rule);
  // The spool opened again on `clock`, and a sweeper of the captures on it.
  Sweeper SweeperOn(const FakeClock& clock) {
    spool_.reset();
    spool_ = std::move(*spool::Spool::New(cfg_.spool_dir, cfg_.max_spool_bytes, 2h, log_, clock));
    return Sweeper({.captures_dir = cfg_.captures_dir, .source_id = "site-a"}, *spool_, log_,
                   clock);
  }
};

TEST_F(FaultTest, DiskFullWhileStagingLeavesTheCaptureToTheNextSweep) {
  Capture("call");
  {
    Fault full("write:ENOSPC:/pending/");
    auto client = Connect();
    EXPECT_TRUE(client->frames.empty());
  }
  EXPECT_TRUE(
      Logged("level=ERROR msg=\"could not queue a call\" uid=site-a:m:7:1700000000000 "
             "err=\"staging audio for site-a_m_7_1700000000000: write "))
      << log_text_;
  EXPECT_TRUE(Logged("no space left on device"));
  EXPECT_EQ(*spool_->Depth(), 0);
  auto client = Connect();
  ASSERT_EQ(client->frames.size(), 1u);
  EXPECT_TRUE(Whole("sent", "site-a_m_7_1700000000000"));
}

// Every sweep tries the capture again, but a disk that stays full must not
// flood the log: the capture is named when it first fails, then hourly.
TEST_F(FaultTest, ACaptureThatCannotBeQueuedIsNamedOnceAnHour) {
  FakeClock clock(WallTime::clock::now());
  Sweeper sweeper = SweeperOn(clock);
  Capture("call");
  const auto told = [this] {
    std::size_t n = 0;
    for (std::size_t at = 0;
         (at = log_text_.find("could not queue a call", at)) != std::string::npos; ++at) {
      ++n;
    }
    return n;
  };
  {
    Fault full("write:ENOSPC:/pending/");
    sweeper.Sweep();
    clock.Advance(5s);
    sweeper.Sweep();
    EXPECT_EQ(told(), 1u);
    EXPECT_TRUE(Logged("path=call.json")) << log_text_;
    clock.Advance(1h);
    sweeper.Sweep();
    EXPECT_EQ(told(), 2u);
  }
  sweeper.Sweep();
  EXPECT_EQ(*spool_->Depth(), 1);
}

TEST_F(FaultTest, DiskFullWhileWritingTheLedgerKeepsTheMarksForTheNextWrite) {
  FakeClock clock(WallTime::clock::now());
  Sweeper sweeper = SweeperOn(clock);
  Capture("call");
  clock.Advance(31s);
  {
    Fault full("write:ENOSPC:settled.json");
    sweeper.Sweep();
    clock.Advance(5s);
    sweeper.Sweep();  // tried again at once, and not said again within the hour
  }
  EXPECT_TRUE(
      Logged("level=WARN msg=\"could not persist the settled record\" "
             "err=\"write "))
      << log_text_;
  const std::string warned = "could not persist the settled record";
  EXPECT_EQ(log_text_.find(warned), log_text_.rfind(warned)) << log_text_;
  EXPECT_TRUE(Logged("settled.json.partial: no space left on device"));
  EXPECT_EQ(testing::ReadTextFile(cfg_.spool_dir + "/settled.json").find("call.json"),
            std::string::npos);  // only the first start's watermark
  EXPECT_EQ(*spool_->Depth(), 1);
  sweeper.Sweep();  // a later flush writes what the failed one could not
  const std::string written = testing::ReadTextFile(cfg_.spool_dir + "/settled.json");
  EXPECT_NE(written.find("call.json"), std::string::npos) << written;
}

TEST_F(FaultTest, DiskFullWhileWritingAQuarantineRecordKeepsTheCall) {
  Stage("site-a:m:1:1", 20);
  auto first = Connect();
  ASSERT_TRUE(Whole("sent", "site-a_m_1_1"));
  // A damaged call waiting beside it, also to be set aside.
  Stage("site-a:m:1:2", 10);
  testing::WriteTextFile(cfg_.spool_dir + "/pending/site-a_m_1_2.json", std::string(8, '\0'));
  {
    Fault full("write:ENOSPC:/quarantine/");
    Connect({MakeAck("rejected", "site-a:m:1:1", "duplicate")});
  }
  EXPECT_TRUE(Logged("level=ERROR msg=\"could not quarantine\" uid=site-a:m:1:1 err=\"write "));
  EXPECT_TRUE(Logged("level=ERROR msg=\"could not quarantine\" uid=site-a_m_1_2 err=\"write "));
  EXPECT_TRUE(Whole("sent", "site-a_m_1_1"));
  EXPECT_TRUE(Whole("pending", "site-a_m_1_2"));
  EXPECT_TRUE(fs::is_empty(cfg_.spool_dir + "/quarantine"));
  Connect({MakeAck("rejected", "site-a:m:1:1", "duplicate")});
  EXPECT_TRUE(Whole("quarantine", "site-a_m_1_1"));
  EXPECT_TRUE(Whole("quarantine", "site-a_m_1_2"));
}

// A day folder of the archive that cannot be listed (its rights changed by
// hand) must not stop delivery: new calls are staged and the site is told,
// once, that a call confirmed there may go again. Once it can be read, the
// call confirmed there is known again at the next walk, a minute on.
TEST_F(FaultTest, AnArchiveDayThatCannotBeListedIsNamedAndStopsNothing) {
  const boost::json::value call{{"callUid", "u"},
                                {"audio", {{"byteLength", 10}, {"sha256", "aa11"}}}};
  const std::string day = cfg_.spool_dir + "/archive/1999/01/01";
  fs::create_directories(day);
  testing::WriteTextFile(day + "/u.json", boost::json::serialize(call));
  testing::WriteTextFile(day + "/u.wav", std::string(10, 'a'));
  FakeClock clock(WallTime{} + std::chrono::hours(500'000));
  spool_.reset();
  auto spool = std::move(*spool::Spool::New(cfg_.spool_dir, 1 << 20, 2h, log_, clock));
  const auto audio = std::as_bytes(std::span("0123456789", 10));
  const auto other = [](const char* uid) {
    return boost::json::value{{"callUid", uid}, {"audio", {{"byteLength", 10}, {"sha256", uid}}}};
  };
  {
    Fault unlisted("open:EACCES:1999");
    for (const char* uid : {"v", "w"}) {
      auto added = spool->Add(uid, other(uid), audio);
      ASSERT_TRUE(added) << added.error().text();
      EXPECT_EQ(added->outcome, spool::Outcome::kAdded);
    }
  }
  {
    // Nor do its calls count as never confirmed for the capture pruner.
    Fault unlisted("open:EACCES:1999");
    EXPECT_FALSE(spool->Confirmed());
  }
  const std::string told =
      "level=ERROR msg=\"part of the archive cannot be read -- a call confirmed there may be "
      "sent again; make its folders readable to the agent\"";
  ASSERT_TRUE(Logged(told)) << log_text_;
  EXPECT_TRUE(Logged("archive/1999 folders=1")) << log_text_;
  EXPECT_EQ(log_text_.find(told), log_text_.rfind(told));
  clock.Advance(61s);
  auto again = spool->Add("u", call, audio);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->outcome, spool::Outcome::kConfirmed);
  EXPECT_TRUE(Logged("the archive can be read whole again"));
}

// A start that finds the ledger ahead of the clock looks back as far as the
// archive's oldest file; an archive or a folder of it that it cannot list may
// hold that file, so the look goes back as far as the archive can reach, not
// one backfill window.
TEST_F(FaultTest, AStartLooksBackOverAnArchiveFolderItCannotList) {
  for (const std::string rule : {"open:EACCES:1999", "open:EACCES:spool/archive"}) {
    SCOPED_TRACE(rule);
    fs::remove_all(cfg_.spool_dir);
    LooksBackUnder(rule);
  }
}

void FaultTest::LooksBackUnder(const std::string& rule) {
  const auto real_now = WallTime::clock::now();
  const std::string day = cfg_.spool_dir + "/archive/1999/01/01";
  fs::create_directories(day);
  testing::WriteTextFile(day + "/u.json", "{}");
  fs::last_write_time(day + "/u.json", fs::file_time_type::clock::now() - 30h);
  const auto ahead =
      std::chrono::duration_cast<std::chrono::seconds>((real_now + 10h).time_since_epoch());
  testing::WriteTextFile(cfg_.spool_dir + "/settled.json",
                         fmt::format(R"({{"watermark":{},"recent":{{}}}})", ahead.count()));
  FakeClock clock(real_now);
  spool_.reset();
  auto spool = std::move(*spool::Spool::New(cfg_.spool_dir, 1 << 20, 2h, log_, clock));
  Fault unlisted(rule);
  ASSERT_TRUE(spool->CheckSettledClock());
  EXPECT_LE(spool->SettledWatermark(), real_now - 30h);
}

TEST_F(FaultTest, ARenameThatFailsLeavesTheCallWholeWhereItWas) {
  Stage("site-a:m:1:1", 20);
  Connect();
  ASSERT_TRUE(Whole("sent", "site-a_m_1_1"));
  for (const char* rule : {"rename:EIO:.wav", "rename:EIO:.json"}) {
    SCOPED_TRACE(rule);
    Fault failing(rule);
    Connect({MakeAck("processed", "site-a:m:1:1")});
    EXPECT_TRUE(Whole("sent", "site-a_m_1_1"));
  }
  EXPECT_TRUE(
      Logged("level=ERROR msg=\"could not release a confirmed call\" uid=site-a:m:1:1 "
             "err=\"rename "));
  EXPECT_TRUE(Logged("input/output error"));
  EXPECT_TRUE(spool_->Confirmed()->empty());
  Connect({MakeAck("processed", "site-a:m:1:1")});
  EXPECT_FALSE(fs::exists(cfg_.spool_dir + "/sent/site-a_m_1_1.wav"));
  EXPECT_EQ(*spool_->Confirmed(), std::set<std::string>{"site-a_m_1_1"});
}

// A confirmation or refusal whose move failed is tried again while the
// connection lasts: waiting for the service to answer again would hold the
// call, and its room in the spool, in "sent" until the connection ended and
// it went again. A refusal whose record was written but whose files stayed
// put is not done either.
TEST_F(FaultTest, AnAnswerWhoseMoveFailedIsTriedAgainOnTheConnection) {
  struct Case {
    const char* uid;
    stream::Ack answer;
    const char* failed;
    const char* released;
    bool refused;
  };
  const Case cases[] = {
      {"site-a:m:1:1", MakeAck("processed", "site-a:m:1:1"),
       "level=ERROR msg=\"could not release a confirmed call\" uid=site-a:m:1:1",
       "level=INFO msg=\"confirmed call released after all\" uid=site-a:m:1:1", false},
      {"site-a:m:1:2", MakeAck("rejected", "site-a:m:1:2", "DUP", "seen"),
       "level=ERROR msg=\"could not quarantine\" uid=site-a:m:1:2",
       "level=INFO msg=\"refused call set aside after all\" uid=site-a:m:1:2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    std::string safe = c.uid;
    std::replace(safe.begin(), safe.end(), ':', '_');
    // Recorded as the agent records it, so that the answer names what was sent.
    const std::vector<std::byte> audio(120);
    const boost::json::value envelope{
        {"callUid", c.uid},
        {"audio", {{"byteLength", audio.size()}, {"sha256", *Sha256Hex(audio)}}}};
    ASSERT_TRUE(*spool_->Add(safe, envelope, audio));
    FakeClient client(io_.get_executor());
    auto queue = client.Acks();
    RunLoop(client, [&, queue]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      co_await asio::steady_timer(executor, 30ms).async_wait(asio::use_awaitable);
      EXPECT_TRUE(Whole("sent", safe));
      {
        Fault failing("rename:EIO:.wav");
        stream::Ack answer = c.answer;
        co_await queue->Push(std::move(answer));
        co_await asio::steady_timer(executor, 30ms).async_wait(asio::use_awaitable);
        EXPECT_TRUE(Whole("sent", safe));
        // Nor is it counted set aside meanwhile.
        EXPECT_FALSE(fs::exists(cfg_.spool_dir + "/quarantine/" + safe + ".error.json"));
      }
      co_await asio::steady_timer(executor, 30ms).async_wait(asio::use_awaitable);
      queue->Close();
    });
    io_.restart();
    EXPECT_TRUE(Logged(c.failed)) << log_text_;
    EXPECT_TRUE(Logged(c.released)) << log_text_;
    EXPECT_FALSE(fs::exists(cfg_.spool_dir + "/sent/" + safe + ".json"));
    EXPECT_EQ(Whole("quarantine", safe), c.refused);
  }
  EXPECT_EQ(*spool_->Confirmed(), std::set<std::string>{"site-a_m_1_1"});
}

// A refusal whose move failed is not tried again once the call was sent
// again (the site put it back in "pending"; at a reconnect the agent does):
// the service's next answer decides, here a confirmation.
TEST_F(FaultTest, ARefusalNotYetDoneGivesWayToTheAnswerToASendAgain) {
  const std::vector<std::byte> audio(120);
  const boost::json::value envelope{
      {"callUid", "site-a:m:1:3"},
      {"audio", {{"byteLength", audio.size()}, {"sha256", *Sha256Hex(audio)}}}};
  const std::string safe = "site-a_m_1_3";
  ASSERT_TRUE(*spool_->Add(safe, envelope, audio));
  FakeClient client(io_.get_executor());
  auto queue = client.Acks();
  RunLoop(client, [&, queue]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    const auto settle = [&]() -> asio::awaitable<void> {
      co_await asio::steady_timer(executor, 30ms).async_wait(asio::use_awaitable);
    };
    co_await settle();
    {
      Fault failing("rename:EIO:quarantine/");
      co_await queue->Push(MakeAck("rejected", "site-a:m:1:3", "DUP", "seen"));
      co_await settle();
      for (const char* ext : {".json", ".wav"}) {
        fs::rename(cfg_.spool_dir + "/sent/" + safe + ext,
                   cfg_.spool_dir + "/pending/" + safe + ext);
      }
      co_await settle();
      EXPECT_TRUE(Whole("sent", safe));  // sent again
    }
    co_await settle();
    co_await queue->Push(MakeAck("processed", "site-a:m:1:3"));
    co_await settle();
    queue->Close();
  });
  io_.restart();
  EXPECT_EQ(client.frames.size(), 2u);
  EXPECT_FALSE(Logged("refused call set aside after all")) << log_text_;
  EXPECT_FALSE(fs::exists(cfg_.spool_dir + "/quarantine/" + safe + ".json"));
  EXPECT_EQ(*spool_->Confirmed(), std::set<std::string>{safe});
}

TEST_F(FaultTest, TheStatusReportIsNotFlushedToDisk) {
  StatusModel model("v9.9.9", 42);
  StatusReporter reporter(model, *spool_, cfg_.max_spool_bytes, log_, 5s, 1h);
  {
    // A report that were flushed would fail here at every write.
    Fault flush("fsync:EIO:status.json");
    reporter.Tick();
  }
  EXPECT_FALSE(Logged("cannot write the status file")) << log_text_;
  EXPECT_TRUE(fs::exists(reporter.path()));
  EXPECT_FALSE(fs::exists(reporter.path() + ".partial"));
}

}  // namespace
}  // namespace corvane::agent
