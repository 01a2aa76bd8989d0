// The blocking dial of the setup's connection test, on an io_context of its
// own; the same for every transport.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "stream/client.hpp"

namespace corvane::stream {

namespace asio = boost::asio;

Result<Ready> DialAndClose(DialOptions options, Logger& log) {
  asio::io_context io;
  const std::string url = options.url;
  std::optional<Result<Ready>> result;
  auto run = [&]() -> asio::awaitable<void> {
    auto client = co_await Dial(std::move(options), log);
    if (!client) {
      result = Fail(client.error());
      co_return;
    }
    Ready ready = (*client)->ready();
    (void)co_await (*client)->Close();
    result = std::move(ready);
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  if (!result) return Fail(Error("dial " + url + ": interrupted"));
  return std::move(*result);
}

}  // namespace corvane::stream
