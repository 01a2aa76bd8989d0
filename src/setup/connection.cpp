#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <mutex>
#include <optional>

#include "base/log.hpp"
#include "base/text.hpp"
#include "setup/probe.hpp"
#include "stream/client.hpp"

namespace corvane::setup {

namespace asio = boost::asio;

namespace {

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

bool timedOut(std::string_view text) {
  return contains(text, "timeout") || contains(text, "deadline") || contains(text, "timed out");
}

// Something answered at the address, but not as the dispatch service does:
// a timeout there is no missing route, and the person needs to hear which
// step went unanswered. `text` is lower-cased.
std::optional<std::string> answeredButNotAsAuvron(std::string_view text) {
  if (const std::size_t at = text.find("expected status code 101, got "); at != text.npos) {
    std::string_view status = text.substr(at + 30);
    status = status.substr(0, status.find_first_not_of("0123456789"));
    if (status == "404") {
      return std::string(
          "That address is a web server, not Auvron's WebSocket service: it answered with HTTP "
          "status 404. Check the address, its path included.");
    }
    // Another status may come from the service's own front (busy, down for
    // maintenance), so it is not called the wrong address.
    return fmt::format(
        "That address refused the WebSocket connection with HTTP status {}. Check the address, "
        "or ask Auvron whether the service is up.",
        status);
  }
  if (contains(text, "tls handshake") &&
      (contains(text, "stream truncated") || contains(text, "wrong version number") ||
       contains(text, "packet length too long") || contains(text, "record layer failure"))) {
    return std::string(
        "The endpoint does not speak TLS: it looks like a plain ws:// service. Use the address "
        "exactly as Auvron gave it, with ws:// if that is what it says.");
  }
  if (contains(text, "websocket upgrade") && timedOut(text)) {
    return std::string(
        "Something at that address took the connection but never answered the WebSocket "
        "upgrade: it is not Auvron's service, or a proxy holds the connection. Check the "
        "address and port.");
  }
  if (contains(text, "handshake: no reply within")) {
    return std::string(
        "The endpoint took the WebSocket connection but never said it was ready: it may not "
        "be Auvron's dispatch service. Check the address, or ask Auvron whether the service "
        "is up.");
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<corvane::Result<Result>> probe(config::Config cfg, std::string version) {
  Logger quiet([](std::string_view) {});
  // A named value rather than a temporary inside the co_await expression,
  // whose lifetime g++ 12 gets wrong.
  stream::DialOptions options{.url = cfg.destination_url,
                              .dispatch_center_id = cfg.dispatch_center_id,
                              .source_id = cfg.source_id,
                              .version = std::move(version)};
  auto client = co_await stream::Dial(std::move(options), quiet);
  if (!client) co_return Fail(client.error());
  const stream::Ready& ready = (*client)->ready();
  Result result{ready.dispatch_center_name, ready.agency_count, ready.protocol_version};
  // The settings are proven by the ready reply; a failed goodbye changes
  // nothing about them.
  (void)co_await (*client)->Close();
  co_return result;
}

corvane::Result<Result> TestConnection(const config::Config& cfg, std::string_view version) {
  // One context serves every test this process makes, and it is never
  // destroyed. On Windows a context starts a timer thread with its first
  // timer and joins it when destroyed; a context made and destroyed for each
  // test, a few tests in a row, corrupted the heap under Wine.
  static auto* const shared = new asio::io_context;
  static std::mutex one_at_a_time;
  const std::lock_guard lock(one_at_a_time);
  asio::io_context& io = *shared;
  io.restart();
  std::optional<corvane::Result<Result>> outcome;
  asio::co_spawn(io, probe(cfg, std::string(version)),
                 [&](std::exception_ptr thrown, corvane::Result<Result> tested) {
                   if (thrown) {
                     try {
                       std::rethrow_exception(thrown);
                     } catch (const std::exception& e) {
                       tested = Fail(Error(e.what()));
                     }
                   }
                   outcome = std::move(tested);
                 });
  io.run();
  if (!outcome) return Fail(Error("the connection test did not finish"));
  return std::move(*outcome);
}

std::string Friendly(const std::optional<Error>& err) {
  if (!err) return "";
  if (Is(*err, stream::ErrRefused)) {
    return "Auvron did not recognise that API key. Check it for typos, or ask Auvron to "
           "confirm it.";
  }
  // The network layer's wording differs between platforms ("no such host",
  // "Host not found"; "timeout", "timed out"), so match them all, in any case.
  const std::string text = ToLowerAscii(err->text());
  if (contains(text, "no such host") || contains(text, "host not found")) {
    return "That endpoint address could not be found. Check the spelling and this machine's DNS.";
  }
  if (contains(text, "refused")) {
    return "Nothing answered at that endpoint. Check the address, and that a firewall is not "
           "blocking it.";
  }
  if (auto answered = answeredButNotAsAuvron(text)) return *answered;
  if (timedOut(text)) {
    return "The connection timed out. This machine may not have a route out to Auvron.";
  }
  return "Could not connect: " + err->text();
}

std::string_view plural(std::int64_t n) { return n == 1 ? "y" : "ies"; }

}  // namespace corvane::setup
