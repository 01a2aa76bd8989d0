/*
 * Spreads a cancellation from a context to its sleepers, callbacks and children; a child is simply
 * a callback registered with its parent. One mutex per context guards the flag and the callback
 * map.
 */
#include "base/context.hpp"

namespace corvane {

Context::Context(Context& parent) : parent_(&parent) {
  parent_id_ = parent.OnCancel([this] { Cancel(); });
}

// Once this returns, the parent can no longer call into this object.
Context::~Context() {
  if (parent_ != nullptr) parent_->RemoveOnCancel(parent_id_);
}

void Context::Cancel() {
  // Callbacks run under the lock so that RemoveOnCancel can promise that none
  // is running once it returns.
  std::lock_guard lock(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  cv_.notify_all();
  for (auto& [id, fn] : callbacks_) fn();
  callbacks_.clear();
}

bool Context::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

std::uint64_t Context::OnCancel(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  const std::uint64_t id = next_id_++;
  if (cancelled_) {
    // Unlocked first, so that `fn` may itself use this context without deadlocking.
    lock.unlock();
    fn();
    return id;
  }
  callbacks_.emplace(id, std::move(fn));
  return id;
}

void Context::RemoveOnCancel(std::uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

bool Context::SleepFor(std::chrono::steady_clock::duration duration) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, duration, [this] { return cancelled_; });
}

}  // namespace corvane
