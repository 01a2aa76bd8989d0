// The dispatch stream client: one open, handshaken WebSocket connection to
// the dispatch service. This header names no transport library type; the
// backend lives in the .cpp files. Every operation of one Client runs on the
// executor it was dialled on (a single-threaded io_context), which serialises
// them as the transport requires.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace corvane::stream {

// The service closed the connection with 1008 before it was ready: the API
// key was not accepted.
extern const Sentinel ErrRefused;

// The service's handshake reply.
struct Ready {
  std::string type;
  std::int64_t protocol_version = 0;
  std::string dispatch_center_name;
  std::int64_t agency_count = 0;
};

// One acknowledgement from the service.
struct Ack {
  std::string type;      // "accepted", "processed", "rejected" or "skipped"
  std::string call_uid;  // as sent in the call frame
  std::string code;
  std::string reason;
  std::string message;

  // True when the service will not take the call ("rejected" or "skipped").
  bool Terminal() const { return type == "rejected" || type == "skipped"; }
};

// The acknowledgements of one connection, handed from the reading task to
// the connected loop. Both sides run on the connection's executor, so there
// is no lock. Holds at most kCapacity: the reader waits (without blocking the
// thread) until the loop pops; it is closed when reading ends.
class AckQueue {
 public:
  static constexpr std::size_t kCapacity = 64;

  explicit AckQueue(boost::asio::any_io_executor executor);
  ~AckQueue();
  AckQueue(const AckQueue&) = delete;
  AckQueue& operator=(const AckQueue&) = delete;

  // Loop side. Pop takes the oldest waiting Ack, if any. Closed is true once
  // reading has ended; Acks pushed before that can still be popped.
  std::optional<Ack> Pop();
  bool Closed() const { return closed_; }
  bool Empty() const { return items_.empty(); }
  // Called (on the executor) after every Push and on Close, so the loop can
  // stop waiting. One waker; setting another replaces it.
  void SetWaker(std::function<void()> waker) { waker_ = std::move(waker); }

  // Reader side. Waits while the queue is full; false when the queue was
  // closed meanwhile (the Ack is then dropped). Pass a named Ack: g++ 12
  // destroys a temporary built inside a co_await expression twice.
  boost::asio::awaitable<bool> Push(Ack ack);
  // Ends the queue: wakes the loop and any waiting Push. Idempotent.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::deque<Ack> items_;
  bool closed_ = false;
  std::function<void()> waker_;
};

struct DialOptions {
  std::string url;                 // ws:// or wss://; path and query used as they stand
  std::string dispatch_center_id;  // the API key, sent in the hello
  std::string source_id;
  std::string version;
  // How long the ready reply may take after the hello has been written.
  std::chrono::seconds ready_timeout{30};
  // How long a Send may go without the connection taking any of its bytes
  // before the connection is given up. A slow link that keeps taking bytes
  // is never cut off, however long the call.
  std::chrono::steady_clock::duration send_stall_timeout = std::chrono::seconds(60);
};

class Client {
 public:
  virtual ~Client() = default;

  // The handshake reply, filled in by Dial.
  virtual const Ready& ready() const = 0;

  // Writes `frame` as one text message and `audio` as one binary message,
  // with nothing between them. A failed frame write skips the audio. A
  // cancellation of `stop` ends the send at once and drops the connection,
  // since a half-written message cannot be taken back.
  virtual boost::asio::awaitable<Status> Send(std::string_view frame,
                                              std::span<const std::byte> audio, Context& stop) = 0;

  // Starts the reading task (once per Client) and returns its queue. The
  // queue closes when the connection ends for any reason, including Close.
  virtual std::shared_ptr<AckQueue> Acks() = 0;

  // Ends the connection (a 1000 close where possible) and the reading task.
  virtual boost::asio::awaitable<Status> Close() = 0;
};

// Connects and performs the hello/ready handshake on the current executor.
// The whole opening handshake (resolve, connect, TLS, upgrade) is bounded by
// 20 seconds. Errors: "dial <url>: <cause>", "handshake: <cause>", a wrap of
// ErrRefused ("<ErrRefused>: <close error>"), "unexpected handshake reply:
// <first 200 bytes>...".
// Failures of the opening handshake carry the network layer's words: "no
// such host", "connection refused", "i/o timeout"; a silent service after the
// upgrade gives "handshake: no reply within <ready_timeout>: i/o timeout".
// A caller may cancel the dial through the awaiting coroutine's cancellation
// slot (terminal cancellation); the step under way then fails.
boost::asio::awaitable<Result<std::unique_ptr<Client>>> Dial(DialOptions options, Logger& log);

// For callers outside an event loop (the setup's connection test): dials on
// an io_context of its own, closes at once, and returns the handshake reply
// or Dial's error. Blocks the calling thread for at most the bounds above.
[[nodiscard]] Result<Ready> DialAndClose(DialOptions options, Logger& log);

}  // namespace corvane::stream
