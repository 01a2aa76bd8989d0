// Test helpers for the stream client: a dispatch-sim child process, a
// captured log, and running a coroutine to its end on a fresh io_context.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "stream/client.hpp"
#include "support/process.hpp"

namespace corvane::stream::testfix {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A running dispatch-sim and the address it listens on.
struct Sim {
  explicit Sim(const std::vector<std::string>& args) : child(argv(args)) {
    const bool up = child.WaitForStdout("listening on ", 10s) && waitForLineEnd();
    EXPECT_TRUE(up) << child.Stderr();
    const std::string out = child.Stdout();
    const std::size_t start = out.find("listening on ") + 13;
    url = out.substr(start, out.find('\n', start) - start);
    port = url.substr(url.rfind(':') + 1);
  }
  static std::vector<std::string> argv(const std::vector<std::string>& args) {
    std::vector<std::string> out{testing::DispatchSimPath()};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  bool waitForLineEnd() { return child.WaitForStdout("\n", 10s); }

  testing::ChildProcess child;
  std::string url;  // ws://127.0.0.1:PORT
  std::string port;
};

// A logger whose lines the test can read.
struct CapturedLog {
  CapturedLog()
      : lines(std::make_shared<Lines>()), log([l = lines](std::string_view line) {
          std::lock_guard lock(l->mu);
          l->text += line;
        }) {}
  std::string Text() const {
    std::lock_guard lock(lines->mu);
    return lines->text;
  }
  struct Lines {
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Lines> lines;
  Logger log;
};

inline DialOptions Options(const std::string& url) {
  DialOptions o;
  o.url = url;
  o.dispatch_center_id = "key-1";
  o.source_id = "site-1";
  o.version = "v9.9.9";
  return o;
}

// Runs `make()` on a fresh io_context until every task on it has ended (the
// reading task included) or `limit` passes; fails the test on the latter.
template <typename Make>
auto RunToEnd(Make make, std::chrono::seconds limit = 60s) {
  asio::io_context io;
  using T = typename decltype(make())::value_type;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await make()); }, asio::detached);
  io.run_for(limit);
  EXPECT_TRUE(io.stopped()) << "tasks still running after " << limit.count() << "s";
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

inline asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Pops acknowledgements until `want` arrived, the queue closed, or nothing
// came for `idle`.
inline asio::awaitable<std::vector<Ack>> Collect(AckQueue& queue, std::size_t want,
                                                 std::chrono::milliseconds idle = 10s) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  queue.SetWaker([&timer] { timer.cancel(); });
  std::vector<Ack> got;
  for (;;) {
    while (auto ack = queue.Pop()) got.push_back(std::move(*ack));
    if (got.size() >= want || queue.Closed()) break;
    timer.expires_after(idle);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && queue.Empty()) break;
  }
  queue.SetWaker(nullptr);
  co_return got;
}

}  // namespace corvane::stream::testfix
