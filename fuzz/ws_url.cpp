// The ws:// and wss:// address reader shared by the configuration check and
// the dial: the two must agree.
#include "base/ws_url.hpp"

#include "config/config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = corvane::fuzz::AsText(data, size);
  auto url = corvane::ParseWebSocketURL(text);
  if (url.has_value() != corvane::config::IsWebSocketURL(text)) __builtin_trap();
  if (url && url->host.empty()) __builtin_trap();
  return 0;
}
