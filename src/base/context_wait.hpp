// Waits on the event loop that also watch a Context. Header-only and heavy
// (Asio): include it only where coroutines wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "base/context.hpp"

namespace corvane {

// While alive, a cancellation of `ctx` posts `fn` to `executor`. `fn` runs on
// the executor's thread, so it may touch objects owned by that thread; it
// must hold what it touches alive itself (capture shared pointers).
template <typename Executor>
class CancelHook {
 public:
  CancelHook(Context& ctx, Executor executor, std::function<void()> fn) : ctx_(ctx) {
    id_ = ctx_.OnCancel([executor, fn = std::move(fn)] { boost::asio::post(executor, fn); });
  }
  ~CancelHook() { ctx_.RemoveOnCancel(id_); }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  Context& ctx_;
  std::uint64_t id_ = 0;
};

// Waits `duration` on the current executor; true when it passed, false when
// `ctx` was cancelled first (or already was).
inline boost::asio::awaitable<bool> SleepOrStop(Context& ctx,
                                                std::chrono::steady_clock::duration duration) {
  if (ctx.Cancelled()) co_return false;
  auto executor = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, duration);
  CancelHook hook(ctx, executor, [timer] { timer->cancel(); });
  boost::system::error_code ec;
  co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return !ec && !ctx.Cancelled();
}

}  // namespace corvane
