// The cancellation object shared by every wait of a run. Cancel() is safe
// from any thread and idempotent; callbacks run once, on the cancelling
// thread, and must be quick (post work elsewhere rather than do it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace corvane {

class Context {
 public:
  Context() = default;
  // A child is cancelled with its parent, and may be cancelled on its own.
  // The parent must outlive the child.
  explicit Context(Context& parent);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel();
  bool Cancelled() const;

  // Runs `fn` once when the context is cancelled (at once, on this thread,
  // when it already is). The id removes it again; after RemoveOnCancel
  // returns, the callback is not running and will not run.
  std::uint64_t OnCancel(std::function<void()> fn);
  void RemoveOnCancel(std::uint64_t id);

  // Blocks the calling thread for `duration` or until cancelled; true when the
  // whole duration passed. For threads outside the event loop.
  bool SleepFor(std::chrono::steady_clock::duration duration);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  Context* parent_ = nullptr;
  std::uint64_t parent_id_ = 0;
};

}  // namespace corvane
