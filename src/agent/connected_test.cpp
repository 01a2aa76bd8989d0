// The connected loop driven with a fake client over a real spool: what is
// sent and in which order, what each acknowledgement does to the spool, and
// that acknowledgements keep flowing while the work tick fires.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <filesystem>

#include "agent/agent.hpp"
#include "agent/connected_test_support.hpp"
#include "base/context_wait.hpp"
#include "base/crypto.hpp"
#include "support/process.hpp"

namespace corvane::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(ConnectedLoopTest, ThousandsOfAcksAreAllAppliedWhileTheWorkTickFires) {
  FakeClient client(io_.get_executor());
  constexpr int kAcks = 5000;
  auto acks = client.Acks();
  RunLoop(client, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kAcks; ++i) {
      EXPECT_TRUE(co_await acks->Push(MakeAck("processed", "x:y:1:" + std::to_string(i))));
      // Let the loop's ticks interleave with the stream of acknowledgements.
      if (i % 97 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    acks->Close();
  });
  std::size_t handled = 0;
  for (std::size_t at = 0; (at = log_text_.find("no longer hold", at)) != std::string::npos; ++at) {
    ++handled;
  }
  EXPECT_EQ(handled, static_cast<std::size_t>(kAcks));
}

TEST_F(ConnectedLoopTest, SendsOldestFirstAndAFailedSendLeavesTheRestWaiting) {
  Stage("site-a:metro:1:3000", 30);
  Stage("site-a:metro:1:1000", 50);
  Stage("site-a:metro:1:2000", 40);
  FakeClient client(io_.get_executor());
  client.fail_on_send_ = 3;
  RunLoop(client, nullptr);
  ASSERT_EQ(client.frames.size(), 2u);
  EXPECT_EQ(
      client.frames[0],
      R"({"callUid":"site-a:metro:1:1000","envelope":{"callUid":"site-a:metro:1:1000"},"type":"call"})");
  EXPECT_EQ(client.audio_sizes[0], 150u);
  EXPECT_TRUE(In("sent", "site-a_metro_1_1000"));
  EXPECT_TRUE(In("sent", "site-a_metro_1_2000"));
  EXPECT_TRUE(In("pending", "site-a_metro_1_3000"));
  EXPECT_NE(log_text_.find("level=WARN msg=\"send failed, will retry on reconnect\" "
                           "uid=site-a_metro_1_3000 err=\"write: broken pipe\""),
            std::string::npos)
      << log_text_;
}

// Damage at rest after staging: a power cut that zero-fills an envelope, a
// truncated audio file, a flipped audio byte. None of them is sent; each is
// set aside with a record of what is wrong, and the intact call still goes.
TEST_F(ConnectedLoopTest, DamagedCallsAreSetAsideAndTheRestAreSent) {
  const std::vector<std::byte> audio(200, std::byte{7});
  auto digest = Sha256Hex(audio);
  ASSERT_TRUE(digest);
  const std::string sha = *digest;
  const boost::json::object good{{"callUid", "x"},
                                 {"audio", {{"byteLength", 200}, {"sha256", sha}}}};
  for (const char* uid : {"good", "zeroed", "short", "flipped", "vanished"}) {
    ASSERT_TRUE(*spool_->Add(uid, good, audio));
  }
  const std::string pending = cfg_.spool_dir + "/pending/";
  testing::WriteTextFile(pending + "zeroed.json", std::string(300, '\0'));
  testing::WriteTextFile(pending + "short.wav", std::string(150, '\x07'));
  std::string flipped(200, '\x07');
  flipped[99] = '\x08';
  testing::WriteTextFile(pending + "flipped.wav", flipped);
  fs::remove(pending + "vanished.wav");  // removed by hand while the call waited

  FakeClient client(io_.get_executor());
  RunLoop(client, [&]() -> asio::awaitable<void> {
    co_await asio::steady_timer(co_await asio::this_coro::executor, 50ms)
        .async_wait(asio::use_awaitable);
    client.Acks()->Close();
  });
  ASSERT_EQ(client.frames.size(), 1u);
  EXPECT_NE(client.frames[0].find(sha), std::string::npos);
  EXPECT_TRUE(In("sent", "good"));
  const struct {
    const char* uid;
    const char* reason;
  } damaged[] = {
      {"zeroed", "damaged: the envelope is not JSON"},
      {"short", "damaged: the audio is 150 bytes, the envelope says 200"},
      {"flipped", "damaged: the audio's SHA-256 does not match the envelope's"},
      {"vanished", "damaged: the audio is missing"},
  };
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.uid);
    EXPECT_TRUE(In("quarantine", d.uid));
    EXPECT_FALSE(fs::exists(pending + d.uid + ".wav"));
    const std::string record =
        testing::ReadTextFile(cfg_.spool_dir + "/quarantine/" + d.uid + ".error.json");
    EXPECT_NE(record.find(std::string("\"reason\":\"") + d.reason + "\""), std::string::npos)
        << record;
    EXPECT_NE(
        log_text_.find(fmt::format("level=ERROR msg=\"damaged call set aside\" uid={}", d.uid)),
        std::string::npos)
        << log_text_;
  }
}

TEST_F(ConnectedLoopTest, EachAcknowledgementMovesTheCallAsItsTypeSays) {
  struct Case {
    stream::Ack ack;
    std::string state;
    std::string log;
  };
  const Case cases[] = {
      {MakeAck("processed"), "", ""},
      {MakeAck("accepted"), "sent", ""},
      {MakeAck("rejected", "", "E1", "why"), "quarantine",
       "level=WARN msg=\"call set aside\" uid=site-a:m:5:1000 type=rejected reason=E1"},
      {MakeAck("skipped", "", "", "dup call"), "quarantine",
       "msg=\"call set aside\" uid=site-a:m:5:1000 type=skipped reason=\"dup call\""},
      {MakeAck("PROCESSED"), "sent",
       "level=WARN msg=\"unknown ack\" type=PROCESSED uid=site-a:m:5:1000"},
      {MakeAck(""), "sent", "level=WARN msg=\"unknown ack\" type=\"\" uid=site-a:m:5:1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ack.type);
    log_text_.clear();
    fs::remove_all(cfg_.spool_dir);
    spool_ = std::move(*spool::Spool::New(cfg_.spool_dir, cfg_.max_spool_bytes, 2h, log_));
    Stage("site-a:m:5:1000", 1);
    ASSERT_TRUE(spool_->MarkSent("site-a_m_5_1000"));
    FakeClient client(io_.get_executor());
    auto acks = client.Acks();
    stream::Ack ack = c.ack;
    ack.call_uid = "site-a:m:5:1000";
    timing_.work_tick = 1h;
    RunLoop(client, [&]() -> asio::awaitable<void> {
      co_await acks->Push(ack);
      acks->Close();
    });
    io_.restart();
    if (c.state.empty()) {
      EXPECT_FALSE(In("sent", "site-a_m_5_1000"));
      EXPECT_FALSE(In("quarantine", "site-a_m_5_1000"));
    } else {
      EXPECT_TRUE(In(c.state, "site-a_m_5_1000"));
    }
    if (!c.log.empty()) {
      EXPECT_NE(log_text_.find(c.log), std::string::npos) << log_text_;
    }
  }
}

// The log says calls flow: one line at the first confirmation of each
// connection, none for the ones after it or for a call no longer held.
TEST_F(ConnectedLoopTest, TheFirstConfirmationOfEachConnectionIsLogged) {
  timing_.work_tick = 1h;
  Agent agent(cfg_, *spool_, log_, timing_);
  const auto serve = [&](std::vector<std::string> uids) {
    for (const std::string& uid : uids) {
      Stage(uid, 1, /*reopen=*/false);
      std::string safe = uid;
      std::replace(safe.begin(), safe.end(), ':', '_');
      ASSERT_TRUE(spool_->MarkSent(safe));
    }
    FakeClient client(io_.get_executor());
    auto acks = client.Acks();
    asio::co_spawn(io_, agent.ServeConnection(ctx_, client), asio::detached);
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await acks->Push(MakeAck("processed", "gone:m:1:1"));
          for (const std::string& uid : uids) co_await acks->Push(MakeAck("processed", uid));
          acks->Close();
        },
        asio::detached);
    io_.run_for(20s);
    io_.restart();
  };
  const std::string line = "level=INFO msg=\"first call of this connection confirmed\" uid=";
  serve({"site-a:m:1:1000", "site-a:m:1:2000"});
  EXPECT_NE(log_text_.find(line + "site-a:m:1:1000\n"), std::string::npos) << log_text_;
  EXPECT_EQ(log_text_.find(line + "site-a:m:1:2000"), std::string::npos) << log_text_;
  serve({"site-a:m:1:3000"});
  EXPECT_NE(log_text_.find(line + "site-a:m:1:3000\n"), std::string::npos) << log_text_;
  EXPECT_EQ(log_text_.find(line + "gone"), std::string::npos) << log_text_;
}

// A rejection that names no call has nothing to set aside: the warning says
// what came, and nothing is an error.
TEST_F(ConnectedLoopTest, ARefusalWithoutACallUidIsOnlyWarned) {
  for (const std::string type : {"rejected", "skipped"}) {
    SCOPED_TRACE(type);
    log_text_.clear();
    FakeClient client(io_.get_executor());
    auto acks = client.Acks();
    timing_.work_tick = 1h;
    RunLoop(client, [&]() -> asio::awaitable<void> {
      co_await acks->Push(MakeAck(type, "", "E1"));
      acks->Close();
    });
    io_.restart();
    EXPECT_NE(log_text_.find("level=WARN msg=\"call set aside\" uid=\"\" type=" + type),
              std::string::npos)
        << log_text_;
    EXPECT_EQ(log_text_.find("ERROR"), std::string::npos) << log_text_;
  }
}

// A stop request during a send that is going nowhere ends the loop at once,
// and a send ended that way is not reported as a failure.
TEST_F(ConnectedLoopTest, AStopRequestEndsAStalledSend) {
  Stage("site-a:metro:1:1000", 50);
  FakeClient client(io_.get_executor());
  client.stall_sends_ = true;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    ctx_.Cancel();
  });
  RunLoop(client, nullptr);
  stopper.join();
  EXPECT_TRUE(In("pending", "site-a_metro_1_1000"));
  EXPECT_EQ(log_text_.find("send failed"), std::string::npos) << log_text_;
}

TEST_F(ConnectedLoopTest, ACancelledContextEndsTheLoop) {
  FakeClient client(io_.get_executor());
  timing_.work_tick = 1h;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    ctx_.Cancel();
  });
  RunLoop(client, nullptr);
  stopper.join();
}

}  // namespace
}  // namespace corvane::agent
