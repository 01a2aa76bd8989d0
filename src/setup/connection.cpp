#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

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
  asio::io_context io;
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
  if (contains(text, "timeout") || contains(text, "deadline") || contains(text, "timed out")) {
    return "The connection timed out. This machine may not have a route out to Auvron.";
  }
  return "Could not connect: " + err->text();
}

std::string_view plural(std::int64_t n) { return n == 1 ? "y" : "ies"; }

}  // namespace corvane::setup
