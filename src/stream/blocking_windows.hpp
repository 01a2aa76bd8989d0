// Runs one blocking WinHTTP call on a thread of its own and lets a coroutine
// wait for it on its executor. The wait ends when the call returns or when
// the caller gives up on it (an abort, a cancellation of the coroutine);
// a call that outlives the wait finishes by itself and its result is
// dropped with the shared state, so nothing the call touches may belong to
// the coroutine (copy what it needs into the call). Internal to the stream
// client on Windows.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace corvane::stream {

// The waits under way on one connection, so that an abort can end them all.
// Touched on the connection's executor only.
class Waits {
 public:
  void Add(const std::shared_ptr<boost::asio::steady_timer>& wake) {
    std::erase_if(wakes_, [](const auto& w) { return w.expired(); });
    wakes_.push_back(wake);
  }
  // Ends every wait; the callers see `aborted` and stop waiting.
  void Abort() {
    aborted_ = true;
    for (auto& w : wakes_) {
      if (auto t = w.lock()) t->cancel();
    }
    wakes_.clear();
  }
  bool aborted() const { return aborted_; }

 private:
  std::vector<std::weak_ptr<boost::asio::steady_timer>> wakes_;
  bool aborted_ = false;
};

// Waits for `call()` (run on a new thread) on the current executor. Empty
// when `waits` was aborted first, when the awaiting coroutine was cancelled
// through its cancellation slot (`on_cancel` then runs, on the executor), or
// when no thread could be started. The callables are taken by reference and
// `call` copied to its thread: g++ 12 destroys a temporary built inside a
// co_await expression twice, so callers pass named ones.
template <typename T, typename Call, typename OnCancel>
boost::asio::awaitable<std::optional<T>> RunBlocking(Waits& waits, const Call& call,
                                                     const OnCancel& on_cancel) {
  namespace asio = boost::asio;
  struct Shared {
    std::mutex mu;
    bool done = false;
    bool waiting = true;  // false once the coroutine stopped waiting
    T result{};
  };
  // The call's thread posts a wake-up only while somebody waits, so it never
  // touches an executor whose coroutine (and perhaps io_context) is gone.
  struct StopWaiting {
    std::shared_ptr<Shared> shared;
    ~StopWaiting() {
      std::lock_guard lock(shared->mu);
      shared->waiting = false;
    }
  };
  if (waits.aborted()) co_return std::nullopt;
  auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>();
  auto wake = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  std::weak_ptr<asio::steady_timer> weak_wake = wake;
  try {
    std::thread([shared, call, executor, weak_wake]() mutable {
      T result = call();
      std::lock_guard lock(shared->mu);
      shared->result = std::move(result);
      shared->done = true;
      if (shared->waiting) {
        asio::post(executor, [weak_wake] {
          if (auto t = weak_wake.lock()) t->cancel();
        });
      }
    }).detach();
  } catch (const std::system_error&) {
    co_return std::nullopt;
  }
  StopWaiting stop_waiting{shared};
  waits.Add(wake);
  for (;;) {
    {
      std::lock_guard lock(shared->mu);
      if (shared->done) co_return std::move(shared->result);
    }
    if (waits.aborted()) co_return std::nullopt;
    boost::system::error_code ignored;
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      on_cancel();
      co_return std::nullopt;
    }
    wake->expires_at(asio::steady_timer::time_point::max());
  }
}

}  // namespace corvane::stream
