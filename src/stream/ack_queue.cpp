#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "stream/client.hpp"

namespace corvane::stream {

// A waiting Push sleeps on a timer that never expires by itself; Pop and
// Close cancel it. The queue's state is re-checked after every wake, so a
// cancel that finds no waiter is harmless.
struct AckQueue::Impl {
  explicit Impl(boost::asio::any_io_executor executor)
      : space(executor, boost::asio::steady_timer::time_point::max()) {}
  boost::asio::steady_timer space;
};

AckQueue::AckQueue(boost::asio::any_io_executor executor)
    : impl_(std::make_unique<Impl>(std::move(executor))) {}

AckQueue::~AckQueue() = default;

std::optional<Ack> AckQueue::Pop() {
  if (items_.empty()) return std::nullopt;
  Ack ack = std::move(items_.front());
  items_.pop_front();
  impl_->space.cancel();
  return ack;
}

boost::asio::awaitable<bool> AckQueue::Push(Ack ack) {
  while (!closed_ && items_.size() >= kCapacity) {
    impl_->space.expires_at(boost::asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await impl_->space.async_wait(
        boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  if (closed_) co_return false;
  items_.push_back(std::move(ack));
  if (waker_) waker_();
  co_return true;
}

void AckQueue::Close() {
  if (closed_) return;
  closed_ = true;
  impl_->space.cancel();
  if (waker_) waker_();
}

}  // namespace corvane::stream
