// Tests of the connected loop: a stream client that records what is sent,
// fails or stalls a send on request and hands over acknowledgements pushed
// into its queue, and a fixture that runs the loop over a real spool.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "base/context_wait.hpp"
#include "stream/client.hpp"
#include "support/process.hpp"

namespace corvane::agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline stream::Ack MakeAck(std::string type, std::string call_uid = "", std::string code = "",
                           std::string reason = "") {
  stream::Ack ack;
  ack.type = std::move(type);
  ack.call_uid = std::move(call_uid);
  ack.code = std::move(code);
  ack.reason = std::move(reason);
  return ack;
}

class FakeClient final : public stream::Client {
 public:
  explicit FakeClient(asio::any_io_executor executor)
      : acks_(std::make_shared<stream::AckQueue>(executor)) {}
  const stream::Ready& ready() const override { return ready_; }
  asio::awaitable<Status> Send(std::string_view frame, std::span<const std::byte> audio,
                               Context& stop) override {
    if (fail_on_send_ == static_cast<int>(frames.size()) + 1) {
      co_return Fail(Error("write: broken pipe"));
    }
    if (stall_sends_) {
      // A service that takes nothing: only the stop request ends the send.
      auto executor = co_await asio::this_coro::executor;
      auto stalled =
          std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
      CancelHook hook(stop, executor, [stalled] { stalled->cancel(); });
      boost::system::error_code ignored;
      co_await stalled->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_return Fail(Error("writing the call audio: stopped"));
    }
    frames.emplace_back(frame);
    audio_sizes.push_back(audio.size());
    co_return Status{};
  }
  std::shared_ptr<stream::AckQueue> Acks() override { return acks_; }
  asio::awaitable<Status> Close() override {
    acks_->Close();
    co_return Status{};
  }

  std::vector<std::string> frames;
  std::vector<std::size_t> audio_sizes;
  int fail_on_send_ = 0;  // 1-based; 0 never
  bool stall_sends_ = false;

 private:
  stream::Ready ready_;
  std::shared_ptr<stream::AckQueue> acks_;
};

class ConnectedLoopTest : public ::testing::Test {
 protected:
  ConnectedLoopTest() {
    fs::create_directories(dir_ / "captures");
    cfg_.captures_dir = dir_ / "captures";
    cfg_.spool_dir = dir_ / "spool";
    cfg_.source_id = "site-a";
    cfg_.prune_captures = "never";
    config::ApplyDefaults(cfg_);
    spool_ = std::move(*spool::Spool::New(cfg_.spool_dir, cfg_.max_spool_bytes, 2h, log_));
    timing_.work_tick = 1ms;
  }

  // Stages a call whose envelope names `call_uid`; older calls first. The
  // spool is reopened unless `reopen` is false (an Agent holding the open
  // spool must keep it).
  void Stage(const std::string& call_uid, int age_seconds, bool reopen = true) {
    std::string uid = call_uid;
    std::replace(uid.begin(), uid.end(), ':', '_');
    const std::vector<std::byte> audio(100 + age_seconds);
    ASSERT_TRUE(*spool_->Add(uid, boost::json::object{{"callUid", call_uid}}, audio));
    fs::last_write_time(cfg_.spool_dir + "/pending/" + uid + ".json",
                        fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
    // Dating a file by hand changes no folder's time, so the open spool
    // would keep the order it staged in; a start orders by the files' times.
    if (!reopen) return;
    spool_.reset();
    spool_ = std::move(*spool::Spool::New(cfg_.spool_dir, cfg_.max_spool_bytes, 2h, log_));
  }

  // Runs the connected loop until it returns, with `feed` run beside it.
  void RunLoop(FakeClient& client, std::function<asio::awaitable<void>()> feed) {
    Agent agent(cfg_, *spool_, log_, timing_);
    bool done = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await agent.ServeConnection(ctx_, client);
          done = true;
        },
        asio::detached);
    if (feed) asio::co_spawn(io_, feed(), asio::detached);
    io_.run_for(20s);
    EXPECT_TRUE(done);
  }

  bool In(const std::string& state, const std::string& uid) const {
    return fs::exists(cfg_.spool_dir + "/" + state + "/" + uid + ".json");
  }

  testing::TempDir dir_;
  std::string log_text_;
  Logger log_{[this](std::string_view line) { log_text_ += line; }, Level::kDebug};
  config::Config cfg_;
  std::unique_ptr<spool::Spool> spool_;
  Timing timing_;
  asio::io_context io_;
  Context ctx_;
};

}  // namespace corvane::agent
