/*
 * Listens on one address and plays the service side of a WebSocket dispatch protocol, plain or
 * over TLS, as the options dictate. Serve sets up the recorder, the TLS context and the listener,
 * then runs acceptLoop, which starts a coroutine for each connection. After the handshakes a
 * Session reads the hello, answers it and then loops over calls, each a JSON text message followed
 * by a binary one. Sessions share the options and the Recorder without locks because a single
 * thread runs the io_context. Network failures come back as error codes and end just the
 * connection concerned.
 */
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/object.hpp>
#include <iostream>

#include "base/flags.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "sim.hpp"

namespace corvane::dispatchsim {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Makes a co_await store its failure in ec instead of throwing, so callers must test ec
// afterwards.
auto awaitWith(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Builds one acknowledgement. Code, reason and message go only into negative answers, and an empty
// option leaves its field out altogether instead of sending an empty string.
std::string ackText(const Options& o, std::string_view type, const std::string& uid) {
  boost::json::object ack;
  ack["type"] = type;
  ack["callUid"] = uid;
  if (type == "rejected" || type == "skipped") {
    if (!o.ack_code.empty()) ack["code"] = o.ack_code;
    if (!o.ack_reason.empty()) ack["reason"] = o.ack_reason;
    if (!o.ack_message.empty()) ack["message"] = o.ack_message;
  }
  return WriteJson(ack, KeyOrder::kSorted);
}

// Lists the acknowledgements for one call in sending order. The views point at string literals, so
// they stay valid across the suspensions in acknowledge().
std::vector<std::string_view> ackTypes(AckMode mode) {
  switch (mode) {
    case AckMode::kProcessed:
      return {"accepted", "processed"};
    case AckMode::kProcessedOnly:
      return {"processed"};
    case AckMode::kAcceptedOnly:
      return {"accepted"};
    case AckMode::kRejected:
      return {"rejected"};
    case AckMode::kSkipped:
      return {"skipped"};
    case AckMode::kNone:
      return {};
  }
  return {};
}

// One connection: the hello, then calls and their acknowledgements.
template <typename WsStream>
class Session {
 public:
  Session(WsStream& ws, const Options& o, Recorder& rec) : ws_(ws), o_(o), rec_(rec) {}

  // Drives the connection in a fixed order: hello, answer, optional ping, calls. Returning at any
  // step ends the session.
  asio::awaitable<void> Run() {
    std::string hello;
    bool binary = false;
    if (!co_await read(hello, binary)) co_return;
    // Messages are still read here, and so recorded, but nothing is ever sent back.
    if (o_.silent) {
      while (co_await read(hello, binary)) {
      }
      co_return;
    }
    // A configured reply replaces answerHello() entirely, including its key check.
    if (o_.has_reply) {
      if (!co_await write(o_.reply, false)) co_return;
    } else if (!co_await answerHello(hello)) {
      co_return;
    }
    if (!o_.ping.empty()) {
      // The callback fires only while a read is in progress, so the pong is printed from within
      // serveCalls(). It is installed before the ping goes out so that no pong is missed.
      ws_.control_callback([](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) PrintLine("pong " + std::string(payload));
      });
      error_code ec;
      co_await ws_.async_ping(websocket::ping_data(o_.ping.c_str()), awaitWith(ec));
    }
    co_await serveCalls();
  }

 private:
  // Reads one whole message and records it before the caller judges it, so ignored messages reach
  // the record too. False means the peer closed or the read failed.
  asio::awaitable<bool> read(std::string& out, bool& binary) {
    beast::flat_buffer& buffer = buffer_;
    // Reads append to the buffer, so without this the previous message would be stuck to the front
    // of the new one.
    buffer.clear();
    error_code ec;
    if (o_.read_rate > 0) {
      co_await readPaced(buffer, ec);
    } else {
      co_await ws_.async_read(buffer, awaitWith(ec));
    }
    if (ec) co_return false;
    out = beast::buffers_to_string(buffer.data());
    binary = ws_.got_binary();
    rec_.Record(binary, out);
    co_return true;
  }

  // Reads one message a little at a time, never ahead of --read-rate bytes
  // a second since the connection opened: a slow link.
  asio::awaitable<void> readPaced(beast::flat_buffer& buffer, error_code& ec) {
    // About a fiftieth of a second's worth per read: a rate of 100000 gives 2000 bytes. The clamp
    // keeps very low rates from asking for 0 bytes and caps high ones at 16 KiB.
    const std::size_t piece = std::clamp<std::size_t>(o_.read_rate / 50, 1, 16 * 1024);
    // The earliest time at which the bytes counted so far are allowed to have arrived. At 100000
    // bytes a second, 2000 bytes are due 20 ms after paced_since_.
    const auto due = [this] {
      return paced_since_ + std::chrono::microseconds(paced_bytes_ * 1'000'000 /
                                                      static_cast<std::uint64_t>(o_.read_rate));
    };
    // Time spent idle earns no credit for later.
    if (due() < std::chrono::steady_clock::now()) {
      paced_since_ = std::chrono::steady_clock::now();
      paced_bytes_ = 0;
    }
    asio::steady_timer pause(ws_.get_executor());
    do {
      const std::size_t n = co_await ws_.async_read_some(buffer, piece, awaitWith(ec));
      if (ec) co_return;
      paced_bytes_ += n;
      // Waiting until an absolute time keeps the average rate steady, as time spent in the read
      // itself counts toward the pause.
      pause.expires_at(due());
      co_await pause.async_wait(awaitWith(ec));
      if (ec) co_return;
    } while (!ws_.is_message_done());
  }

  asio::awaitable<bool> write(const std::string& text, bool binary) {
    error_code ec;
    // The stream keeps this setting between messages, so it is set before every write.
    ws_.binary(binary);
    co_await ws_.async_write(asio::buffer(text), awaitWith(ec));
    co_return !ec;
  }

  // Checks the key in the hello and sends "ready". False means refused or not sent, and Run() then
  // stops. A hello that is not a JSON object leaves the key empty, which passes only if no keys
  // are configured or an empty one is listed.
  asio::awaitable<bool> answerHello(const std::string& hello) {
    std::string key;
    if (auto parsed = ParseJson(hello); parsed && parsed->is_object()) {
      (void)ReadString(parsed->get_object(), "dispatchCenterId", key);
    }
    if (!o_.keys.empty() && std::find(o_.keys.begin(), o_.keys.end(), key) == o_.keys.end()) {
      PrintLine("refused " + key);
      co_await closeWith(
          websocket::close_reason(websocket::close_code::policy_error, "unknown API key"));
      co_return false;
    }
    boost::json::object ready;
    ready["type"] = "ready";
    ready["protocolVersion"] = o_.protocol;
    ready["dispatchCenterName"] = o_.name;
    ready["agencyCount"] = o_.agencies;
    co_return co_await write(WriteJson(ready, KeyOrder::kSorted), false);
  }

  // Pairs each "call" text message with the binary message right after it. Any other text in
  // between cancels the pairing, and binary data without a pending call is skipped.
  asio::awaitable<void> serveCalls() {
    std::string message;
    bool binary = false;
    std::string call_uid;
    bool awaiting_audio = false;
    int calls = 0;
    while (co_await read(message, binary)) {
      if (!binary) {
        awaiting_audio = false;
        auto parsed = ParseJson(message);
        if (!parsed || !parsed->is_object()) continue;
        std::string type;
        // Cleared first so that a message without a callUid cannot inherit the one before it.
        call_uid.clear();
        (void)ReadString(parsed->get_object(), "type", type);
        (void)ReadString(parsed->get_object(), "callUid", call_uid);
        awaiting_audio = type == "call";
        continue;
      }
      if (!awaiting_audio) continue;
      awaiting_audio = false;
      PrintLine("call " + call_uid + " " + std::to_string(message.size()));
      if (!co_await acknowledge(call_uid)) co_return;
      // Calls are counted after their acknowledgement: with close_after at 2, the second call is
      // still answered and then the connection closes.
      if (o_.close_after > 0 && ++calls >= o_.close_after) {
        co_await closeWith(websocket::close_reason(static_cast<std::uint16_t>(o_.close_code)));
        co_return;
      }
    }
  }

  // The closing handshake; with --hold-open only the close frame goes out,
  // written past the WebSocket layer, and the socket stays open until the
  // agent drops it.
  asio::awaitable<void> closeWith(const websocket::close_reason& reason) {
    error_code ec;
    if (!o_.hold_open) {
      co_await ws_.async_close(reason, awaitWith(ec));
      co_return;
    }
    // A final, unmasked close frame: opcode byte, payload length, then the code with its high byte
    // first. Code 1008 with the 15-character reason "unknown API key" gives 88 11 03 F0 in hex,
    // followed by the text.
    std::string frame{'\x88', static_cast<char>(2 + reason.reason.size()),
                      static_cast<char>(reason.code >> 8), static_cast<char>(reason.code & 0xff)};
    frame.append(reason.reason.data(), reason.reason.size());
    // next_layer() is the TLS stream when TLS is on, so the frame is still encrypted there.
    co_await asio::async_write(ws_.next_layer(), asio::buffer(frame), awaitWith(ec));
    char sink[512];
    while (!ec) co_await ws_.next_layer().async_read_some(asio::buffer(sink), awaitWith(ec));
  }

  // Sends what follows a call: the optional delay, the extra message, then the acknowledgements in
  // order. False means a write failed and the session should end.
  asio::awaitable<bool> acknowledge(const std::string& uid) {
    if (o_.ack_delay_ms > 0) {
      asio::steady_timer timer(ws_.get_executor(), std::chrono::milliseconds(o_.ack_delay_ms));
      error_code ec;
      co_await timer.async_wait(awaitWith(ec));
    }
    if (!o_.extra.empty() && !co_await write(o_.extra, false)) co_return false;
    for (std::string_view type : ackTypes(o_.ack)) {
      if (!co_await write(ackText(o_, type, uid), o_.ack_binary)) co_return false;
    }
    co_return true;
  }

  WsStream& ws_;
  const Options& o_;
  Recorder& rec_;
  beast::flat_buffer buffer_;
  // Start of the current pacing window; paced_bytes_ counts what was read since then. Both outlive
  // a single message, so the rate holds across messages.
  std::chrono::steady_clock::time_point paced_since_ = std::chrono::steady_clock::now();
  std::uint64_t paced_bytes_ = 0;
};

template <typename WsStream>
asio::awaitable<void> acceptWebSocket(WsStream& ws, const Options& o, Recorder& rec) {
  // Zero lifts the size limit, so large audio messages are not refused.
  ws.read_message_max(0);
  if (o.read_rate > 0) {
    // A small receive buffer, so that the pace shows at the sender soon.
    error_code ignored;
    // Failure is tolerated, since the pacing itself does not depend on the buffer size.
    beast::get_lowest_layer(ws).socket().set_option(
        asio::socket_base::receive_buffer_size(64 * 1024), ignored);
  }
  ws.auto_fragment(true);
  ws.write_buffer_bytes(64 * 1024);
  error_code ec;
  co_await ws.async_accept(awaitWith(ec));
  if (ec) co_return;
  Session<WsStream> session(ws, o, rec);
  co_await session.Run();
}

// The stream type differs with and without TLS, hence two branches into one template. The stream
// lives in this coroutine's frame, so the socket closes when it returns.
asio::awaitable<void> serveConnection(tcp::socket socket, ssl::context* tls, const Options& o,
                                      Recorder& rec) {
  if (tls == nullptr) {
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    co_await acceptWebSocket(ws, o, rec);
    co_return;
  }
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), *tls);
  error_code ec;
  co_await ws.next_layer().async_handshake(ssl::stream_base::server, awaitWith(ec));
  if (ec) co_return;  // the client refused our certificate, most likely
  co_await acceptWebSocket(ws, o, rec);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, ssl::context* tls, const Options& o,
                                 Recorder& rec) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(awaitWith(ec));
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), serveConnection(std::move(socket), tls, o, rec),
                   asio::detached);
  }
}

Result<tcp::endpoint> parseListen(const std::string& text) {
  // Splitting at the last colon lets a bare IPv6 address through: "::1:8080" becomes "::1" and
  // port 8080.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return Fail(Error("--listen: expected HOST:PORT"));
  error_code ec;
  auto address = asio::ip::make_address(text.substr(0, colon), ec);
  if (ec) return Fail(Error("--listen: not an IP address: " + text.substr(0, colon)));
  // Stays -1 when the port is not a number or overflows, so the range check below reports those
  // cases as well.
  int port = -1;
  try {
    port = std::stoi(text.substr(colon + 1));
  } catch (const std::exception&) {
  }
  if (port < 0 || port > 65535) return Fail(Error("--listen: bad port in " + text));
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

}  // namespace

Status Serve(const Options& o) {
  auto endpoint = parseListen(o.listen);
  if (!endpoint) return Fail(endpoint.error());
  Recorder rec(o.record_file);
  if (rec.failed()) return Fail(Error("--record: cannot open " + o.record_file));
  asio::io_context io;
  std::unique_ptr<ssl::context> tls;
  error_code ec;
  if (!o.cert_file.empty()) {
    tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    tls->use_certificate_chain_file(o.cert_file, ec);
    if (ec) return Fail(Error("--cert: " + ec.message()));
    tls->use_private_key_file(o.key_file, ssl::context::pem, ec);
    if (ec) return Fail(Error("--key: " + ec.message()));
  }
  tcp::acceptor acceptor(io);
  // Each step runs only if the ones before it succeeded, so ec holds the first failure.
  acceptor.open(endpoint->protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Error("listen " + o.listen + ": " + ec.message()));
  // Read back from the socket because port 0 lets the system choose one, and the printed line is
  // how a caller learns it.
  const auto bound = acceptor.local_endpoint();
  const std::string host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                                   : bound.address().to_string();
  PrintLine(std::string(tls ? "listening on wss://" : "listening on ws://") + host + ":" +
            std::to_string(bound.port()));
  // The loop and its sessions hold references to these locals, which stay alive because run()
  // below blocks in this function.
  asio::co_spawn(io, acceptLoop(acceptor, tls.get(), o, rec), asio::detached);
  io.run();
  return {};
}

}  // namespace corvane::dispatchsim

// Exit status is 0 after help, 2 for bad options and 1 when serving could not start.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = corvane::dispatchsim::ParseOptions(args);
  if (!options) {
    if (corvane::Is(options.error(), corvane::ErrHelp)) return 0;
    std::cerr << "dispatch-sim: " << options.error().text() << "\n";
    return 2;
  }
  if (auto served = corvane::dispatchsim::Serve(*options); !served) {
    std::cerr << "dispatch-sim: " << served.error().text() << "\n";
    return 1;
  }
  return 0;
}
