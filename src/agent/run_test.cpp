// The connection loop against a local dispatch service: how it paces dials
// and connections, on a shortened schedule.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "agent/agent.hpp"
#include "stream/test_fixture.hpp"

namespace corvane::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The retryIn values of the log lines with message `msg`, in order.
std::vector<std::string> RetriesOf(const std::string& log, const std::string& msg) {
  std::vector<std::string> out;
  const std::regex line("msg=\"?" + msg + "\"? .*retryIn=([0-9a-z.]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// Dials fail until the back-off has grown; then the service takes every
// handshake and ends each connection after one call. The short connections
// are paced from the first delay, not from what the failed dials built up,
// and a dial that fails after them waits the first delay again.
TEST(ConnectionLoop, ShortConnectionsArePacedFromTheFirstDelay) {
  testing::TempDir dir;
  const int port = testing::FreeLoopbackPort();
  config::Config cfg;
  cfg.captures_dir = dir / "captures";
  cfg.spool_dir = dir / "spool";
  cfg.source_id = "site-a";
  cfg.prune_captures = "never";
  cfg.dispatch_center_id = "key-1";
  cfg.destination_url = fmt::format("ws://127.0.0.1:{}/", port);
  config::ApplyDefaults(cfg);
  std::string log_text;
  Logger log([&](std::string_view line) { log_text += line; }, Level::kInfo);
  auto spool = std::move(*spool::Spool::New(cfg.spool_dir, cfg.max_spool_bytes, 2h, log));
  // Only "accepted" comes back, so the call is sent again on every connection.
  ASSERT_TRUE(spool->Add("site-a_m_1_1", boost::json::object{{"callUid", "site-a:m:1:1"}},
                         std::vector<std::byte>(10)));
  Timing timing;
  timing.work_tick = 1ms;
  timing.backoff_start = 20ms;
  timing.short_connection = 1h;  // every connection counts as short

  Context ctx;
  Agent agent(cfg, *spool, log, timing);
  std::optional<stream::testfix::Sim> sim;
  // Declared last, so that coroutines still suspended when a check below
  // fails are destroyed while what they refer to is alive.
  asio::io_context io;
  asio::co_spawn(io, agent.Run(ctx), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Five failed dials: 20, 40, 80, 160 and 320 ms.
        while (!log_text.contains("retryIn=320ms")) co_await stream::testfix::Sleep(2ms);
        sim.emplace(std::vector<std::string>{"--listen", fmt::format("127.0.0.1:{}", port), "--ack",
                                             "accepted", "--close-after", "1"});
        while (Count(log_text, "right after the handshake") < 3) {
          co_await stream::testfix::Sleep(2ms);
        }
        sim->child.Signal(SIGKILL);
        const std::size_t killed_at = log_text.size();
        while (!log_text.substr(killed_at).contains("msg=reconnecting")) {
          co_await stream::testfix::Sleep(2ms);
        }
        ctx.Cancel();
      },
      asio::detached);
  io.run_for(60s);
  ASSERT_TRUE(io.stopped()) << log_text;

  const auto shorts = RetriesOf(log_text, "connection ended right after the handshake");
  ASSERT_GE(shorts.size(), 3u) << log_text;
  EXPECT_EQ(std::vector<std::string>(shorts.begin(), shorts.begin() + 3),
            (std::vector<std::string>{"20ms", "40ms", "80ms"}))
      << log_text;
  const std::string after = log_text.substr(log_text.rfind("msg=connected"));
  const auto redials = RetriesOf(after, "reconnecting");
  ASSERT_FALSE(redials.empty()) << log_text;
  EXPECT_EQ(redials[0], "20ms") << log_text;
}

// A start is summed up soon after, not only an hour later: the one status
// line comes on the first schedule, the hourly one not yet.
TEST(Serve, TheFirstStatusLineFollowsTheStartSoon) {
  testing::TempDir dir;
  config::Config cfg;
  cfg.captures_dir = dir / "captures";
  cfg.spool_dir = dir / "spool";
  cfg.source_id = "site-a";
  cfg.prune_captures = "never";
  cfg.dispatch_center_id = "key-1";
  cfg.destination_url = fmt::format("ws://127.0.0.1:{}/", testing::FreeLoopbackPort());
  cfg.auto_update = false;
  config::ApplyDefaults(cfg);
  std::mutex mu;
  std::string log_text;
  Logger log([&](std::string_view line) {
    std::lock_guard lock(mu);
    log_text += line;
  });
  Timing timing;
  timing.work_tick = 10ms;
  timing.first_status_line = 200ms;
  const auto status_lines = [&] {
    std::lock_guard lock(mu);
    return Count(log_text, "msg=status ");
  };

  Context ctx;
  std::thread agent([&] { Serve(ctx, cfg, log, timing); });
  const auto started = std::chrono::steady_clock::now();
  while (status_lines() == 0 && std::chrono::steady_clock::now() - started < 10s) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(300ms);
  ctx.Cancel();
  agent.join();
  EXPECT_EQ(status_lines(), 1) << log_text;
  EXPECT_NE(log_text.find("msg=status state=dialling"), std::string::npos) << log_text;
}

}  // namespace
}  // namespace corvane::agent
