// The settings page's HTTP server. Everything runs on one thread (Serve's),
// and `turn_` lets one request at a time near the shared View, so a save
// that waits for its connection test is never interleaved with another
// request.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <iostream>

#include "base/text.hpp"
#include "setup/page.hpp"
#include "setup/probe.hpp"
#include "setup/status_panel.hpp"
#include "setup/web.hpp"

namespace corvane::setup {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kHeaderLimit = 10s;
// Long enough for the success page to reach the browser before we close.
constexpr auto kLingerAfterSave = 1s;
constexpr std::size_t kBodyLimit = 1 << 20;
// How long, and how much, the rest of a refused request is read after the
// refusal.
constexpr auto kDrainLimit = 5s;
constexpr std::size_t kDrainCap = 64 << 20;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// `nonce`, when given, lets the page's one script run and fetch from here.
Response reply(http::status status, std::string_view type, std::string body,
               std::string_view nonce = {}) {
  Response res{status, 11};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Frame-Options", "DENY");
  std::string policy =
      "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
      "frame-ancestors 'none'; base-uri 'none'";
  if (!nonce.empty()) policy += fmt::format("; script-src 'nonce-{}'; connect-src 'self'", nonce);
  res.set("Content-Security-Policy", policy);
  res.body() = std::move(body);
  return res;
}

bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "type/subtype", each a token; what follows a ";" is not looked at.
bool isMediaType(std::string_view type) {
  const std::size_t slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return false;
  return std::ranges::all_of(type.substr(0, slash), isTokenChar) &&
         std::ranges::all_of(type.substr(slash + 1), isTokenChar);
}

// The answers: a urlencoded body sent with a body-carrying method; a body of
// another type counts as empty. A malformed type, body or address query
// makes the form unreadable, though the query's values are no answers.
corvane::Result<FormValues> postedForm(const Request& req) {
  FormValues form;
  const auto method = req.method();
  if (method == http::verb::post || method == http::verb::put || method == http::verb::patch) {
    std::string_view type = req[http::field::content_type];
    type = TrimSpace(type.substr(0, type.find(';')));
    if (!type.empty() && !isMediaType(type)) return Fail(Error("malformed content type"));
    if (ToLowerAscii(type) == "application/x-www-form-urlencoded") {
      auto body = parseForm(req.body());
      if (!body) return body;
      form = std::move(*body);
    }
  }
  const std::string_view target = req.target();
  const std::size_t mark = target.find('?');
  if (mark != std::string_view::npos) {
    if (auto query = parseForm(target.substr(mark + 1)); !query) return query;
  }
  return form;
}

// Every coroutine of the server holds it alive, so the frames that io_context
// destroys after a stop never point at a server that is gone.
class PageServer : public std::enable_shared_from_this<PageServer> {
 public:
  PageServer(asio::io_context& io, tcp::acceptor acceptor, View view, std::string version)
      : io_(io),
        acceptor_(std::move(acceptor)),
        view_(std::move(view)),
        version_(std::move(version)),
        turn_(io, 1) {}

  bool saved() const { return done_; }

  asio::awaitable<void> acceptLoop(std::shared_ptr<PageServer> /*keep*/) {
    asio::steady_timer pause(io_);
    while (acceptor_.is_open()) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
      if (ec) {  // out of descriptors and the like: let sessions finish first
        pause.expires_after(100ms);
        co_await pause.async_wait(kTuple);
        continue;
      }
      asio::co_spawn(io_, session(std::move(socket), shared_from_this()),
                     [](std::exception_ptr) {});
    }
  }

 private:
  asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<PageServer> /*keep*/) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      stream.expires_after(kHeaderLimit);
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
      if (!ec) {
        stream.expires_never();
        std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, kTuple);
      }
      if (ec == http::error::header_limit) {
        co_await refuse(stream, http::status::request_header_fields_too_large,
                        "request header too large\n");
        co_return;
      }
      if (ec == http::error::body_limit) {
        co_await refuse(stream, http::status::payload_too_large, "request too large\n");
        co_return;
      }
      if (ec) break;
      Request req = parser.release();
      Response res = co_await respond(req);
      res.keep_alive(req.keep_alive() && !done_);
      res.prepare_payload();
      std::tie(ec, n) = co_await http::async_write(stream, res, kTuple);
      if (ec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Answers a request that will not be read (over the header or body limit)
  // and ends the connection. What the browser is still sending is read and
  // dropped for a while: a close with unread bytes would reset the
  // connection, and the browser would lose the answer.
  asio::awaitable<void> refuse(beast::tcp_stream& stream, http::status status,
                               std::string_view text) {
    Response res = reply(status, "text/plain; charset=utf-8", std::string(text));
    res.keep_alive(false);
    res.prepare_payload();
    stream.expires_after(kDrainLimit);
    auto [ec, n] = co_await http::async_write(stream, res, kTuple);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 16384> scrap;
    for (std::size_t drained = 0; !ec && drained < kDrainCap; drained += n) {
      std::tie(ec, n) = co_await stream.async_read_some(asio::buffer(scrap), kTuple);
    }
  }

  asio::awaitable<Response> respond(const Request& req) {
    co_await turn_.async_send(boost::system::error_code{}, asio::use_awaitable);
    struct Release {
      decltype(turn_)& turn;
      ~Release() {
        turn.try_receive([](boost::system::error_code) {});
      }
    } release{turn_};

    const std::string_view target = req.target();
    if (!authorised(target, view_.token)) {
      co_return reply(http::status::forbidden, "text/plain; charset=utf-8", "not authorised\n");
    }
    const std::string_view path = target.substr(0, target.find('?'));
    // The status is only read, and answered to any method, as the page is.
    if (path == "/status") {
      co_return reply(http::status::ok, "text/html; charset=utf-8", renderStatusOf(view_.path));
    }
    if (path == "/save") co_await save(req);
    view_.status = renderStatusOf(view_.path);
    if (auto nonce = makeToken()) view_.nonce = *nonce;
    co_return reply(http::status::ok, "text/html; charset=utf-8", renderPage(view_), view_.nonce);
  }

  asio::awaitable<void> save(const Request& req) {
    std::optional<config::Config> cfg = prepareSave(view_, postedForm(req));
    if (!cfg) co_return;
    corvane::Result<Result> tested = co_await probe(*cfg, version_);
    finishSave(view_, *cfg, tested);
    if (view_.saved && !done_) {
      done_ = true;
      asio::co_spawn(io_, stopSoon(shared_from_this()), [](std::exception_ptr) {});
    }
  }

  asio::awaitable<void> stopSoon(std::shared_ptr<PageServer> /*keep*/) {
    asio::steady_timer linger(io_, kLingerAfterSave);
    co_await linger.async_wait(kTuple);
    beast::error_code ignored;
    acceptor_.close(ignored);
    io_.stop();
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  View view_;
  std::string version_;
  // Holds one value while a request is being answered.
  asio::experimental::channel<void(boost::system::error_code)> turn_;
  bool done_ = false;
};

corvane::Result<tcp::acceptor> listenOnLoopback(asio::io_context& io) {
  tcp::acceptor acceptor(io);
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  boost::system::error_code ec;
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) return acceptor;
  return Fail(
      Wrap(Error::FromCode(OsMessage(ec), ec), "cannot open a local port for the settings page"));
}

}  // namespace

Status Serve(const std::string& path, std::string_view version, OpenBrowser open) {
  auto token = makeToken();
  if (!token) return Fail(token.error());
  asio::io_context io;
  auto acceptor = listenOnLoopback(io);
  if (!acceptor) return Fail(acceptor.error());
  const std::string address =
      fmt::format("http://127.0.0.1:{}/?t={}", acceptor->local_endpoint().port(), *token);

  View view;
  view.path = path;
  view.token = *token;
  rebuild(view);
  // Every save would fail: the page says so from the start (a double-click's
  // console closes before anyone could read it there).
  if (auto writable = CheckSettingsWritable(path); !writable) view.failed = writable.error().text();
  auto server =
      std::make_shared<PageServer>(io, std::move(*acceptor), std::move(view), std::string(version));
  asio::co_spawn(io, server->acceptLoop(server), asio::detached);

  std::cout << fmt::format("Open this page to configure the agent:\n\n    {}\n\n", address)
            << std::flush;
  if (open == OpenBrowser::kYes) (void)browse(address);

  io.run();
  const bool saved = server->saved();
  // Requests still open hold the server; they are dropped with `io`.
  server.reset();
  if (!saved) return Fail(Error("the settings page stopped before a save"));
  return {};
}

}  // namespace corvane::setup
