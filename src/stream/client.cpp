// The POSIX backend of the stream client: Beast WebSockets over Asio, with
// OpenSSL for wss://.
#include "stream/client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <mutex>
#include <thread>

#include "base/context_wait.hpp"
#include "base/text.hpp"
#include "stream/messages.hpp"
#include "stream/target.hpp"
#include "stream/watchdog.hpp"

namespace corvane::stream {

const Sentinel ErrRefused{"connection refused by corvane"};

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kOpeningTimeout = std::chrono::seconds(20);
constexpr auto kCloseTimeout = std::chrono::seconds(1);
constexpr std::size_t kWriteBufferBytes = 64 * 1024;
// How much of a message one write hands over before the send bound is
// renewed: small enough that a slow link renews it often.
constexpr std::size_t kWritePieceBytes = kWriteBufferBytes;

auto awaitWith(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// The network layer's own words, lower-cased at the first letter as OS
// messages read elsewhere in the agent.
std::string netText(const error_code& ec, bool timed_out) {
  if (timed_out) return "i/o timeout";
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
    return "no such host";
  }
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error netError(std::string step, const error_code& ec, bool timed_out) {
  return Error::FromCode(step + ": " + netText(ec, timed_out), std::error_code(ec));
}

std::string closeText(const websocket::close_reason& reason) {
  // A close frame without a status is reported as the standard's 1005.
  const unsigned code = reason.code == websocket::close_code::none
                            ? static_cast<unsigned>(websocket::close_code::no_status)
                            : reason.code;
  return fmt::format("received close frame: status {}, reason {}", code,
                     Quote(std::string_view(reason.reason.data(), reason.reason.size())));
}

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <typename WsStream>
struct Connection : std::enable_shared_from_this<Connection<WsStream>> {
  Connection(asio::any_io_executor executor, Logger& logger, std::shared_ptr<ssl::context> ctx)
      : tls(std::move(ctx)),
        ws(makeStream(executor, tls.get())),
        log(logger),
        write_free(executor, asio::steady_timer::time_point::max()),
        reader_done(executor),
        close_guard(executor) {}

  static WsStream makeStream(asio::any_io_executor executor, ssl::context* ctx) {
    if constexpr (std::is_same_v<WsStream, TlsStream>) {
      return WsStream(executor, *ctx);
    } else {
      (void)ctx;
      return WsStream(executor);
    }
  }

  // Drops the network connection at once; every pending operation fails.
  void abort() { beast::get_lowest_layer(ws).close(); }

  asio::awaitable<void> lockWrites() {
    while (writing) {
      write_free.expires_at(asio::steady_timer::time_point::max());
      error_code ignored;
      co_await write_free.async_wait(awaitWith(ignored));
    }
    writing = true;
  }
  void unlockWrites() {
    writing = false;
    write_free.cancel();
  }

  std::shared_ptr<ssl::context> tls;  // outlives the stream that uses it
  WsStream ws;
  Logger& log;
  Ready ready;
  DialOptions options;
  bool writing = false;
  bool closed = false;          // Close was called (or the Client dropped)
  bool close_received = false;  // the service sent a close frame
  asio::steady_timer write_free;
  std::shared_ptr<AckQueue> queue;
  bool reading = false;  // the reading task has not ended yet
  asio::steady_timer reader_done;
  asio::steady_timer close_guard;

  // Called as the service's close frame arrives. The WebSocket layer answers
  // it and then waits for the service to drop the socket, with no limit of
  // its own: a service that never does must not hold the read for ever.
  void onCloseFrame() {
    close_received = true;
    close_guard.expires_after(kCloseTimeout);
    // The connection may be gone by the time an expiry already queued runs.
    close_guard.async_wait([weak = this->weak_from_this()](error_code ec) {
      if (auto c = weak.lock(); c && !ec) c->abort();
    });
  }
};

// Lets the reading task of a closed connection finish, so that what it logs
// comes before whatever the caller does next. Bounded: the socket is already
// closed, so the pending read ends at once.
template <typename WsStream>
asio::awaitable<void> awaitReaderEnd(const std::shared_ptr<Connection<WsStream>>& c) {
  if (!c->reading) co_return;
  c->reader_done.expires_after(kCloseTimeout);
  error_code ignored;
  co_await c->reader_done.async_wait(awaitWith(ignored));
}

template <typename WsStream>
asio::awaitable<void> readAcks(std::shared_ptr<Connection<WsStream>> c,
                               std::shared_ptr<AckQueue> queue) {
  beast::flat_buffer buffer;
  error_code ec;
  bool queue_closed = false;
  while (!queue_closed) {
    buffer.clear();
    co_await c->ws.async_read(buffer, awaitWith(ec));
    if (ec) break;
    const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    auto ack = DecodeAck(text);
    if (!ack) {
      c->log.Warn("unparseable frame", {{"frame", Truncate(text, 200)}});
      continue;
    }
    queue_closed = !co_await queue->Push(std::move(*ack));
  }
  const auto code = c->ws.reason().code;
  if (ec && c->close_received) {
    if (code != websocket::close_code::normal && code != websocket::close_code::going_away) {
      c->log.Warn("connection ended", {{"err", closeText(c->ws.reason())}});
    }
  } else if (c->closed) {
    c->log.Warn("connection ended", {{"err", "connection closed by the agent"}});
  } else {
    c->log.Warn("connection ended", {{"err", netText(ec, false)}});
  }
  queue->Close();
  c->reading = false;
  c->reader_done.cancel();
}

struct SendStop {
  bool done = false;       // the send is over: a late stop touches nothing
  bool requested = false;  // a stop request ended the send
};

// Writes one message in pieces, renewing `dog` as each piece is taken, so
// that a slow link that keeps moving is never cut off while a stalled one is.
template <typename WsStream>
asio::awaitable<error_code> writeMessage(WsStream& ws, bool binary, asio::const_buffer data,
                                         Watchdog& dog) {
  ws.binary(binary);
  error_code ec;
  std::size_t offset = 0;
  do {
    const std::size_t n = std::min(kWritePieceBytes, data.size() - offset);
    const bool last = offset + n == data.size();
    co_await ws.async_write_some(last, asio::buffer(data + offset, n), awaitWith(ec));
    if (ec) co_return ec;
    offset += n;
    dog.Renew();
  } while (offset < data.size());
  co_return ec;
}

template <typename WsStream>
class BeastClient final : public Client {
 public:
  explicit BeastClient(std::shared_ptr<Connection<WsStream>> c) : c_(std::move(c)) {}
  ~BeastClient() override {
    if (!c_->closed) {
      c_->closed = true;
      c_->abort();
    }
    if (c_->queue) c_->queue->Close();
  }

  const Ready& ready() const override { return c_->ready; }

  asio::awaitable<Status> Send(std::string_view frame, std::span<const std::byte> audio,
                               Context& stop) override {
    auto c = c_;
    co_await c->lockWrites();
    if (c->closed) {
      c->unlockWrites();
      co_return Fail(Error("writing the call frame: connection closed"));
    }
    auto executor = c->ws.get_executor();
    // The hook's post may run after the send is over; it aborts only a send
    // still under way.
    auto stopping = std::make_shared<SendStop>();
    CancelHook hook(stop, executor, [c, stopping] {
      if (stopping->done) return;
      stopping->requested = true;
      c->abort();
    });
    Watchdog dog(executor, c->options.send_stall_timeout, [c] { c->abort(); });
    std::string step = "writing the call frame";
    error_code ec;
    if (stop.Cancelled()) {
      ec = asio::error::operation_aborted;
      stopping->requested = true;
    } else {
      ec = co_await writeMessage(c->ws, false, asio::buffer(frame.data(), frame.size()), dog);
    }
    if (!ec) {
      step = "writing the call audio";
      ec = co_await writeMessage(c->ws, true, asio::buffer(audio.data(), audio.size()), dog);
    }
    stopping->done = true;
    c->unlockWrites();
    if (!ec) co_return Status{};
    if (stopping->requested) co_return Fail(Error(step + ": stopped"));
    if (dog.fired()) {
      co_return Fail(Error(fmt::format("{}: no progress for {}: i/o timeout", step,
                                       FormatDuration(c->options.send_stall_timeout))));
    }
    co_return Fail(netError(step, ec, false));
  }

  std::shared_ptr<AckQueue> Acks() override {
    if (!c_->queue) {
      auto executor = c_->ws.get_executor();
      c_->queue = std::make_shared<AckQueue>(executor);
      if (c_->closed) {
        c_->queue->Close();
      } else {
        c_->reading = true;
        asio::co_spawn(executor, readAcks(c_, c_->queue), asio::detached);
      }
    }
    return c_->queue;
  }

  asio::awaitable<Status> Close() override {
    auto c = c_;
    if (c->closed) co_return Status{};
    c->closed = true;
    if (c->queue) c->queue->Close();  // a reader waiting for room must not outlive us
    if (c->writing) {
      // A message is half written: no close frame can go out now.
      c->abort();
      co_await awaitReaderEnd(c);
      co_return Status{};
    }
    co_await c->lockWrites();
    {
      Watchdog dog(c->ws.get_executor(), kCloseTimeout, [c] { c->abort(); });
      error_code ignored;
      co_await c->ws.async_close(websocket::close_code::normal, awaitWith(ignored));
    }
    c->unlockWrites();
    error_code ec;
    beast::get_lowest_layer(c->ws).socket().close(ec);
    co_await awaitReaderEnd(c);
    if (ec) co_return Fail(netError("closing the connection", ec, false));
    co_return Status{};
  }

 private:
  std::shared_ptr<Connection<WsStream>> c_;
};

// A name lookup cannot be interrupted once the system has it, and a stalled
// name server can hold it well past the opening bound. It runs on a thread of
// its own; the dial stops waiting when the bound passes, and a late answer is
// dropped with the shared state.
asio::awaitable<tcp::resolver::results_type> lookUp(const Target& target, const Watchdog& dog,
                                                    error_code& ec) {
  struct Lookup {
    std::mutex mu;
    bool done = false;
    error_code ec;
    tcp::resolver::results_type results;
  };
  auto state = std::make_shared<Lookup>();
  try {
    std::thread([state, host = target.host, port = target.port] {
      asio::io_context io;
      tcp::resolver resolver(io);
      error_code failed;
      auto results = resolver.resolve(host, port, failed);
      std::lock_guard lock(state->mu);
      state->ec = failed;
      state->results = std::move(results);
      state->done = true;
    }).detach();
  } catch (const std::system_error& e) {
    ec = e.code();
    co_return tcp::resolver::results_type{};
  }
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (state->done) {
        ec = state->ec;
        co_return std::move(state->results);
      }
    }
    if (dog.fired()) {
      ec = asio::error::timed_out;
      co_return tcp::resolver::results_type{};
    }
    poll.expires_after(std::chrono::milliseconds(20));
    error_code ignored;
    co_await poll.async_wait(awaitWith(ignored));
  }
}

// Resolves and connects the TCP layer.
asio::awaitable<Status> connectTcp(beast::tcp_stream& stream, const Target& target,
                                   const Watchdog& dog) {
  error_code ec;
  auto endpoints = co_await lookUp(target, dog, ec);
  if (ec) co_return Fail(netError("lookup " + target.host, ec, dog.fired()));
  if (dog.fired()) co_return Fail(netError("lookup " + target.host, ec, true));
  co_await stream.async_connect(endpoints, awaitWith(ec));
  if (ec) co_return Fail(netError("dial tcp " + target.authority, ec, dog.fired()));
  stream.socket().set_option(tcp::no_delay(true), ec);
  co_return Status{};
}

Status setUpTls(SSL* ssl_handle, const Target& target) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int ok = target.host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str())
                                   : X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0);
  if (ok != 1) return Fail(Error("tls: cannot check the host name " + Quote(target.host)));
  // Server name indication carries host names only, never addresses.
  if (!target.host_is_ip && SSL_set_tlsext_host_name(ssl_handle, target.host.c_str()) != 1) {
    return Fail(Error("tls: cannot set the server name " + Quote(target.host)));
  }
  return {};
}

template <typename WsStream>
void configure(WsStream& ws) {
  ws.auto_fragment(true);
  ws.write_buffer_bytes(kWriteBufferBytes);
  ws.read_message_max(0);  // no limit on incoming messages
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  // The upgrade request carries the protocol's own headers and nothing else.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(http::field::user_agent); }));
}

// Opens the WebSocket connection: TCP, TLS when asked, the HTTP upgrade.
template <typename WsStream>
asio::awaitable<Status> openConnection(Connection<WsStream>& c, const Target& target) {
  auto executor = c.ws.get_executor();
  Watchdog dog(executor, kOpeningTimeout, [&c] { c.abort(); });
  auto& tcp_layer = beast::get_lowest_layer(c.ws);
  if (auto connected = co_await connectTcp(tcp_layer, target, dog); !connected) {
    co_return Fail(connected.error());
  }
  error_code ec;
  if constexpr (std::is_same_v<WsStream, TlsStream>) {
    SSL* handle = c.ws.next_layer().native_handle();
    if (auto tls = setUpTls(handle, target); !tls) co_return Fail(tls.error());
    co_await c.ws.next_layer().async_handshake(ssl::stream_base::client, awaitWith(ec));
    if (ec) {
      std::string text = "tls handshake: " + netText(ec, dog.fired());
      if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
          ec.category() == asio::error::get_ssl_category() && reason != nullptr) {
        text = std::string("tls handshake: ") + reason;
      }
      if (long verify = SSL_get_verify_result(handle); verify != X509_V_OK) {
        text += std::string(": ") + X509_verify_cert_error_string(verify);
      }
      co_return Fail(Error::FromCode(text, std::error_code(ec)));
    }
  }
  configure(c.ws);
  websocket::response_type response;
  co_await c.ws.async_handshake(response, target.host_header, target.resource, awaitWith(ec));
  if (ec == websocket::error::upgrade_declined && !dog.fired()) {
    co_return Fail(Error(
        fmt::format("websocket upgrade: expected status code 101, got {}", response.result_int())));
  }
  if (ec) co_return Fail(netError("websocket upgrade", ec, dog.fired()));
  // From here on the timeout bounds only the closing handshake the agent
  // starts; the service's is bounded by onCloseFrame.
  c.ws.set_option(
      websocket::stream_base::timeout{kCloseTimeout, websocket::stream_base::none(), false});
  c.ws.control_callback([&c](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) c.onCloseFrame();
  });
  co_return Status{};
}

// Writes the hello and reads the reply, within the ready bound.
template <typename WsStream>
asio::awaitable<Status> handshake(Connection<WsStream>& c) {
  const DialOptions& o = c.options;
  Watchdog dog(c.ws.get_executor(), o.ready_timeout, [&c] { c.abort(); });
  error_code ec;
  const std::string hello = HelloMessage(o.version, o.dispatch_center_id, o.source_id);
  c.ws.text(true);
  co_await c.ws.async_write(asio::buffer(hello), awaitWith(ec));
  if (ec) co_return Fail(netError("writing the hello", ec, dog.fired()));
  beast::flat_buffer buffer;
  co_await c.ws.async_read(buffer, awaitWith(ec));
  if (ec && c.close_received && c.ws.reason().code == websocket::close_code::policy_error) {
    Error closed(closeText(c.ws.reason()));
    co_return Fail(Error::Joined(fmt::format("{}: {}", ErrRefused.text, closed.text()),
                                 {Error(ErrRefused), closed}));
  }
  if (ec && c.close_received) co_return Fail(Error("handshake: " + closeText(c.ws.reason())));
  if (ec && dog.fired()) {
    co_return Fail(Error(fmt::format("handshake: no reply within {}: i/o timeout",
                                     FormatDuration(o.ready_timeout))));
  }
  if (ec) co_return Fail(netError("handshake", ec, false));
  const std::string_view reply(static_cast<const char*>(buffer.data().data()), buffer.size());
  auto ready = DecodeReady(reply);
  if (!ready || ready->type != "ready") {
    co_return Fail(Error("unexpected handshake reply: " + Truncate(reply, 200)));
  }
  c.ready = std::move(*ready);
  co_return Status{};
}

template <typename WsStream>
asio::awaitable<Result<std::unique_ptr<Client>>> dialWith(DialOptions options, Target target,
                                                          Logger& log) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<ssl::context> tls;
  if constexpr (std::is_same_v<WsStream, TlsStream>) {
    tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    // Read at every dial, so SSL_CERT_FILE and SSL_CERT_DIR are honoured.
    tls->set_default_verify_paths(ec);
    if (ec) co_return Fail(Wrap(netError("tls", ec, false), "dial {}", options.url));
    tls->set_verify_mode(ssl::verify_peer);
  }
  auto c = std::make_shared<Connection<WsStream>>(executor, log, tls);
  c->options = std::move(options);
  if (auto opened = co_await openConnection(*c, target); !opened) {
    c->abort();
    co_return Fail(Wrap(opened.error(), "dial {}", c->options.url));
  }
  if (auto shaken = co_await handshake(*c); !shaken) {
    c->abort();
    co_return Fail(shaken.error());
  }
  co_return std::make_unique<BeastClient<WsStream>>(std::move(c));
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Client>>> Dial(DialOptions options, Logger& log) {
  auto target = ParseTarget(options.url);
  if (!target) co_return Fail(Wrap(target.error(), "dial {}", options.url));
  if (target->tls) co_return co_await dialWith<TlsStream>(std::move(options), *target, log);
  co_return co_await dialWith<PlainStream>(std::move(options), *target, log);
}

}  // namespace corvane::stream
