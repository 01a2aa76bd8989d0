// The Windows backend of the stream client: WinHTTP's WebSocket calls, with
// the system's trusted roots for wss://. WinHTTP is used in its blocking
// form, one call at a time on a thread of its own (blocking_windows.hpp);
// closing the handles is what ends a call that is stuck.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <system_error>
#include <thread>

#include "base/context_wait.hpp"
#include "base/text.hpp"
#include "stream/blocking_windows.hpp"
#include "stream/client.hpp"
#include "stream/messages.hpp"
#include "stream/target.hpp"
#include "stream/watchdog.hpp"
#include "stream/winhttp_windows.hpp"

namespace corvane::stream {

const Sentinel ErrRefused{"connection refused by corvane"};

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr auto kOpeningTimeout = std::chrono::seconds(20);
constexpr auto kCloseTimeout = std::chrono::seconds(1);
// How much of a message one send hands over before the send bound is
// renewed: small enough that a slow link renews it often.
constexpr std::size_t kSendPieceBytes = 64 * 1024;
constexpr DWORD kReadBytes = 16 * 1024;
constexpr USHORT kNormalClosure = 1000;
constexpr USHORT kGoingAway = 1001;
constexpr USHORT kPolicyViolation = 1008;

// The WinHTTP handles of one connection, shared with the threads of its
// calls. A handle is closed only once no call uses it: the system forbids a
// call on a closed handle from any thread, and a closed handle's value may
// come back for a new one. So each call holds a Use across the call, and an
// abort while calls are under way only marks the handles closed and ends a
// stuck call on the WebSocket with WinHttpWebSocketClose; whoever leaves
// last closes them. Before the upgrade nothing can end a call early: its own
// timeouts bound it, and the caller has stopped waiting by then.
struct Handles {
  std::mutex mu;
  winhttp::Handle session, connect, request, socket;
  int in_use = 0;  // calls (and the closing call) using the handles
  bool closed = false;
  bool shut_down = false;  // our close frame has gone out

  // The handle `which` for one call, counted as in use; null once closed.
  HINTERNET acquire(winhttp::Handle Handles::*which) {
    std::lock_guard lock(mu);
    if (closed || !(this->*which)) return nullptr;
    ++in_use;
    return (this->*which).get();
  }
  void release() {
    std::lock_guard lock(mu);
    if (--in_use == 0 && closed) closeNow();
  }
  // Marks our close frame as sent; false when it was sent already or the
  // connection is closed.
  bool StartShutdown() {
    std::lock_guard lock(mu);
    if (closed || shut_down || !socket) return false;
    shut_down = true;
    return true;
  }
  void closeNow() {
    socket.reset();
    request.reset();
    connect.reset();
    session.reset();
  }
};

// One call's hold on a handle of the connection.
class Use {
 public:
  Use(std::shared_ptr<Handles> h, winhttp::Handle Handles::*which)
      : h_(std::move(h)), value_(h_->acquire(which)) {}
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  ~Use() {
    if (value_ != nullptr) h_->release();
  }
  HINTERNET get() const { return value_; }

 private:
  std::shared_ptr<Handles> h_;
  HINTERNET value_;
};

// Drops the connection: every call still to come fails at once; calls under
// way end (a stuck one through the WebSocket's close) before the handles go.
void closeAll(const std::shared_ptr<Handles>& h) {
  HINTERNET stuck = nullptr;
  {
    std::lock_guard lock(h->mu);
    if (h->closed) return;
    h->closed = true;
    if (h->in_use == 0) {
      h->closeNow();
      return;
    }
    if (!h->socket) return;
    ++h->in_use;  // the closing call below uses the socket too
    stuck = h->socket.get();
  }
  // The close waits for the service's answer (within WinHTTP's close
  // timer), so it runs on a thread of its own; the caller goes on.
  try {
    std::thread([h, stuck] {
      WinHttpWebSocketClose(stuck, kNormalClosure, nullptr, 0);
      h->release();
    }).detach();
  } catch (const std::system_error&) {
    h->release();
  }
}

// What one blocking call reports back.
struct Outcome {
  DWORD error = 0;
  int stage = 0;          // how far the opening got: see openSocket
  DWORD status_code = 0;  // of the upgrade answer
  DWORD tls_failure = 0;  // WINHTTP_CALLBACK_STATUS_FLAG_* of a refused certificate
  std::string data;       // one whole message
  bool close = false;     // the service's close frame arrived instead
  USHORT close_status = 0;
  std::string close_reason;
};

Outcome withError(DWORD error) {
  Outcome out;
  out.error = error;
  return out;
}

std::string closeText(USHORT status, std::string_view reason) {
  return fmt::format("received close frame: status {}, reason {}", status, Quote(reason));
}

std::string tlsDetail(DWORD flags) {
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA)
    return ": unable to get local issuer certificate";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return ": hostname mismatch";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return ": certificate has expired";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return ": certificate revoked";
  return "";
}

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD size) {
  if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || context == 0) return;
  if (info != nullptr && size >= sizeof(DWORD)) {
    *reinterpret_cast<DWORD*>(context) = *static_cast<const DWORD*>(info);
  }
}

// The opening handshake up to a WebSocket handle, on the call's thread.
// Stages: 0 connecting (name, TCP, TLS, request), 1 waiting for the answer,
// 2 upgraded.
Outcome openSocket(const std::shared_ptr<Handles>& h, const Target& t,
                   std::chrono::milliseconds send_timeout) {
  Outcome out;
  auto failed = [&out] {
    out.error = GetLastError();
    return out;
  };
  winhttp::Handle session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return failed();
  const int ms = static_cast<int>(std::chrono::milliseconds(kOpeningTimeout).count());
  WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
  WinHttpSetStatusCallback(session.get(), &onStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
  const auto port = static_cast<INTERNET_PORT>(std::stoi(t.port));
  winhttp::Handle connect(WinHttpConnect(session.get(), Widen(t.host).c_str(), port, 0));
  if (!connect) return failed();
  winhttp::Handle request(WinHttpOpenRequest(
      connect.get(), L"GET", Widen(t.resource).c_str(), nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES, t.tls ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return failed();
  if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
    return failed();
  }
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&out.tls_failure);
  WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
  {
    std::lock_guard lock(h->mu);
    if (h->closed) return withError(ERROR_WINHTTP_OPERATION_CANCELLED);
    h->session = std::move(session);
    h->connect = std::move(connect);
    h->request = std::move(request);
  }
  const Use use(h, &Handles::request);
  HINTERNET req = use.get();
  if (req == nullptr) return withError(ERROR_WINHTTP_OPERATION_CANCELLED);
  if (!WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                          0)) {
    return failed();
  }
  out.stage = 1;
  if (!WinHttpReceiveResponse(req, nullptr)) return failed();
  DWORD size = sizeof out.status_code;
  WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &out.status_code, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (out.status_code != 101) return out;
  // The connection may stay quiet for hours; the agent's own bounds watch
  // it. A send that stops moving ends by itself, so that it returns and its
  // handle can be closed; the bound given is well past the send's own stall
  // bound, which speaks first.
  DWORD none = INFINITE;
  WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_TIMEOUT, &none, sizeof none);
  DWORD send_ms = static_cast<DWORD>(std::max<std::int64_t>(send_timeout.count(), 1));
  WinHttpSetOption(req, WINHTTP_OPTION_SEND_TIMEOUT, &send_ms, sizeof send_ms);
  winhttp::Handle socket(WinHttpWebSocketCompleteUpgrade(req, 0));
  if (!socket) return failed();
  out.stage = 2;
  // The request handle stays open till the rest go: a call may still use it.
  std::lock_guard lock(h->mu);
  if (h->closed) return withError(ERROR_WINHTTP_OPERATION_CANCELLED);
  h->socket = std::move(socket);
  return out;
}

// Reads one whole message, or the service's close frame, on the call's thread.
Outcome readMessage(const std::shared_ptr<Handles>& h) {
  Outcome out;
  const Use use(h, &Handles::socket);
  HINTERNET socket = use.get();
  if (socket == nullptr) return withError(ERROR_WINHTTP_OPERATION_CANCELLED);
  std::string buffer(kReadBytes, '\0');
  for (;;) {
    DWORD n = 0;
    WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
    out.error = WinHttpWebSocketReceive(socket, buffer.data(), kReadBytes, &n, &type);
    if (out.error != 0) return out;
    if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) break;
    out.data.append(buffer.data(), n);
    if (type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE ||
        type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE) {
      return out;
    }
  }
  out.close = true;
  char reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH] = {};
  DWORD length = 0;
  if (WinHttpWebSocketQueryCloseStatus(socket, &out.close_status, reason, sizeof reason, &length) ==
      0) {
    out.close_reason.assign(reason, length);
  } else {
    out.close_status = WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS;
  }
  // Answer the service's close, unless ours went out first.
  if (h->StartShutdown()) WinHttpWebSocketShutdown(socket, kNormalClosure, nullptr, 0);
  return out;
}

// Sends one piece of a message; `last` ends the message.
Outcome sendPiece(const std::shared_ptr<Handles>& h, bool binary, bool last,
                  const std::string& piece) {
  const Use use(h, &Handles::socket);
  HINTERNET socket = use.get();
  if (socket == nullptr) return withError(ERROR_WINHTTP_OPERATION_CANCELLED);
  WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
  if (binary) {
    type = last ? WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE
                : WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE;
  } else {
    type = last ? WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE
                : WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE;
  }
  static char empty = 0;
  void* data = piece.empty() ? &empty : const_cast<char*>(piece.data());
  return withError(WinHttpWebSocketSend(socket, type, data, static_cast<DWORD>(piece.size())));
}

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(asio::any_io_executor ex, Logger& logger)
      : executor(ex),
        log(logger),
        write_free(ex, asio::steady_timer::time_point::max()),
        reader_done(ex) {}

  // Drops the connection at once; every call under way fails or is left.
  void abort() {
    closeAll(handles);
    waits.Abort();
  }

  // Runs a blocking call; pass a named callable (see RunBlocking).
  template <typename Call>
  asio::awaitable<std::optional<Outcome>> run(const Call& call) {
    const auto on_cancel = [this] { abort(); };
    co_return co_await RunBlocking<Outcome>(waits, call, on_cancel);
  }

  asio::awaitable<void> lockWrites() {
    while (writing) {
      write_free.expires_at(asio::steady_timer::time_point::max());
      error_code ignored;
      co_await write_free.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    writing = true;
  }
  void unlockWrites() {
    writing = false;
    write_free.cancel();
  }

  asio::any_io_executor executor;
  std::shared_ptr<Handles> handles = std::make_shared<Handles>();
  Waits waits;
  Logger& log;
  Ready ready;
  DialOptions options;
  Target target;
  bool writing = false;
  bool closed = false;          // Close was called (or the Client dropped)
  bool close_received = false;  // the service sent a close frame
  USHORT close_status = 0;
  std::string close_reason;
  asio::steady_timer write_free;
  std::shared_ptr<AckQueue> queue;
  bool reading = false;  // the reading task has not ended yet
  asio::steady_timer reader_done;
};

std::string callText(const std::optional<Outcome>& got) {
  return winhttp::ErrorText(got ? got->error : ERROR_WINHTTP_OPERATION_CANCELLED);
}

// Lets the reading task of a closed connection finish, so that what it logs
// comes before whatever the caller does next.
asio::awaitable<void> awaitReaderEnd(const std::shared_ptr<Connection>& c) {
  if (!c->reading) co_return;
  c->reader_done.expires_after(kCloseTimeout);
  error_code ignored;
  co_await c->reader_done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> readAcks(std::shared_ptr<Connection> c, std::shared_ptr<AckQueue> queue) {
  std::optional<Outcome> got;
  bool queue_closed = false;
  while (!queue_closed) {
    const auto read = [h = c->handles] { return readMessage(h); };
    got = co_await c->run(read);
    if (!got || got->error != 0) break;
    if (got->close) {
      c->close_received = true;
      c->close_status = got->close_status;
      c->close_reason = got->close_reason;
      break;
    }
    auto ack = DecodeAck(got->data);
    if (!ack) {
      c->log.Warn("unparseable frame", {{"frame", Truncate(got->data, 200)}});
      continue;
    }
    queue_closed = !co_await queue->Push(std::move(*ack));
  }
  if (c->close_received) {
    if (c->close_status != kNormalClosure && c->close_status != kGoingAway) {
      c->log.Warn("connection ended", {{"err", closeText(c->close_status, c->close_reason)}});
    }
  } else if (c->closed) {
    c->log.Warn("connection ended", {{"err", "connection closed by the agent"}});
  } else {
    c->log.Warn("connection ended", {{"err", callText(got)}});
  }
  // Nothing more can come; a Send after this fails at once.
  if (!c->closed) c->abort();
  queue->Close();
  c->reading = false;
  c->reader_done.cancel();
}

struct SendStop {
  bool done = false;       // the send is over: a late stop touches nothing
  bool requested = false;  // a stop request ended the send
};

// Sends one message in pieces, renewing `dog` as each piece is taken, so
// that a slow link that keeps moving is never cut off while a stalled one is.
asio::awaitable<std::optional<Outcome>> sendMessage(Connection& c, bool binary,
                                                    std::string_view data, Watchdog& dog) {
  std::size_t offset = 0;
  std::optional<Outcome> got;
  do {
    const std::size_t n = std::min(kSendPieceBytes, data.size() - offset);
    const bool last = offset + n == data.size();
    // The call gets its own copy: it may outlive this coroutine's buffers.
    const auto send = [h = c.handles, binary, last, piece = std::string(data.substr(offset, n))] {
      return sendPiece(h, binary, last, piece);
    };
    got = co_await c.run(send);
    if (!got || got->error != 0) co_return got;
    offset += n;
    dog.Renew();
  } while (offset < data.size());
  co_return got;
}

class WinHttpClient final : public Client {
 public:
  explicit WinHttpClient(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
  ~WinHttpClient() override {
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
    auto stopping = std::make_shared<SendStop>();
    CancelHook hook(stop, c->executor, [c, stopping] {
      if (stopping->done) return;
      stopping->requested = true;
      c->abort();
    });
    Watchdog dog(c->executor, c->options.send_stall_timeout, [c] { c->abort(); });
    std::string step = "writing the call frame";
    std::optional<Outcome> got;
    if (stop.Cancelled()) {
      stopping->requested = true;
    } else {
      got = co_await sendMessage(*c, false, frame, dog);
    }
    if (got && got->error == 0) {
      step = "writing the call audio";
      const std::string_view bytes(reinterpret_cast<const char*>(audio.data()), audio.size());
      got = co_await sendMessage(*c, true, bytes, dog);
    }
    stopping->done = true;
    c->unlockWrites();
    if (got && got->error == 0) co_return Status{};
    if (stopping->requested) co_return Fail(Error(step + ": stopped"));
    if (dog.fired()) {
      co_return Fail(Error(fmt::format("{}: no progress for {}: i/o timeout", step,
                                       FormatDuration(c->options.send_stall_timeout))));
    }
    co_return Fail(Error(step + ": " + callText(got)));
  }

  std::shared_ptr<AckQueue> Acks() override {
    if (!c_->queue) {
      c_->queue = std::make_shared<AckQueue>(c_->executor);
      if (c_->closed) {
        c_->queue->Close();
      } else {
        c_->reading = true;
        asio::co_spawn(c_->executor, readAcks(c_, c_->queue), asio::detached);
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
      Watchdog dog(c->executor, kCloseTimeout, [c] { c->abort(); });
      if (c->reading) {
        // The reader takes the service's answering close frame.
        const auto shut_down = [h = c->handles] {
          const Use use(h, &Handles::socket);
          if (use.get() == nullptr || !h->StartShutdown()) return Outcome{};
          return withError(WinHttpWebSocketShutdown(use.get(), kNormalClosure, nullptr, 0));
        };
        co_await c->run(shut_down);
        co_await awaitReaderEnd(c);
      } else {
        const auto close = [h = c->handles] {
          const Use use(h, &Handles::socket);
          if (use.get() == nullptr || !h->StartShutdown()) return Outcome{};
          return withError(WinHttpWebSocketClose(use.get(), kNormalClosure, nullptr, 0));
        };
        co_await c->run(close);
      }
    }
    c->unlockWrites();
    c->abort();
    co_await awaitReaderEnd(c);
    co_return Status{};
  }

 private:
  std::shared_ptr<Connection> c_;
};

Error openingError(const Connection& c, const std::optional<Outcome>& got, bool timed_out) {
  const Target& t = c.target;
  const int stage = got ? got->stage : 0;
  if (got && got->error == 0 && got->status_code != 101) {
    return Error(
        fmt::format("websocket upgrade: expected status code 101, got {}", got->status_code));
  }
  if (timed_out || !got) {
    // The call was left behind; how far it got is not known here.
    return Error(stage == 0 ? "dial tcp " + t.authority + ": i/o timeout"
                            : "websocket upgrade: i/o timeout");
  }
  const DWORD e = got->error;
  const std::string text = winhttp::ErrorText(e);
  if (e == ERROR_WINHTTP_NAME_NOT_RESOLVED) return Error("lookup " + t.host + ": " + text);
  if (e == ERROR_WINHTTP_SECURE_FAILURE) {
    return Error("tls handshake: " + text + tlsDetail(got->tls_failure));
  }
  // Wine reports a certificate it does not trust this way, without detail.
  if (e == ERROR_WINHTTP_SECURE_CHANNEL_ERROR) return Error("tls handshake: " + text);
  if (stage == 0 && (e == ERROR_WINHTTP_CANNOT_CONNECT || e == ERROR_WINHTTP_TIMEOUT)) {
    return Error("dial tcp " + t.authority + ": " + text);
  }
  return Error("websocket upgrade: " + text);
}

// Writes the hello and reads the reply, within the ready bound.
asio::awaitable<Status> handshake(Connection& c) {
  const DialOptions& o = c.options;
  Watchdog dog(c.executor, o.ready_timeout, [&c] { c.abort(); });
  const std::string hello = HelloMessage(o.version, o.dispatch_center_id, o.source_id);
  const auto send_hello = [h = c.handles, hello] { return sendPiece(h, false, true, hello); };
  auto got = co_await c.run(send_hello);
  if (!got || got->error != 0) {
    if (dog.fired()) co_return Fail(Error("writing the hello: i/o timeout"));
    co_return Fail(Error("writing the hello: " + callText(got)));
  }
  const auto read_reply = [h = c.handles] { return readMessage(h); };
  got = co_await c.run(read_reply);
  if (got && got->close && got->close_status == kPolicyViolation) {
    Error closed(closeText(got->close_status, got->close_reason));
    co_return Fail(Error::Joined(fmt::format("{}: {}", ErrRefused.text, closed.text()),
                                 {Error(ErrRefused), closed}));
  }
  if (got && got->close) {
    co_return Fail(Error("handshake: " + closeText(got->close_status, got->close_reason)));
  }
  if (dog.fired()) {
    co_return Fail(Error(fmt::format("handshake: no reply within {}: i/o timeout",
                                     FormatDuration(o.ready_timeout))));
  }
  if (!got || got->error != 0) co_return Fail(Error("handshake: " + callText(got)));
  auto ready = DecodeReady(got->data);
  if (!ready || ready->type != "ready") {
    co_return Fail(Error("unexpected handshake reply: " + Truncate(got->data, 200)));
  }
  c.ready = std::move(*ready);
  co_return Status{};
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Client>>> Dial(DialOptions options, Logger& log) {
  auto target = ParseTarget(options.url);
  if (!target) co_return Fail(Wrap(target.error(), "dial {}", options.url));
  auto c = std::make_shared<Connection>(co_await asio::this_coro::executor, log);
  c->options = std::move(options);
  c->target = std::move(*target);
  {
    Watchdog dog(c->executor, kOpeningTimeout, [c] { c->abort(); });
    const auto open = [h = c->handles, t = c->target,
                       send_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
                           2 * c->options.send_stall_timeout + std::chrono::seconds(5))] {
      return openSocket(h, t, send_timeout);
    };
    auto got = co_await c->run(open);
    if (!got || got->error != 0 || got->status_code != 101) {
      c->abort();
      co_return Fail(Wrap(openingError(*c, got, dog.fired()), "dial {}", c->options.url));
    }
  }
  if (auto shaken = co_await handshake(*c); !shaken) {
    c->abort();
    co_return Fail(shaken.error());
  }
  co_return std::make_unique<WinHttpClient>(std::move(c));
}

}  // namespace corvane::stream
