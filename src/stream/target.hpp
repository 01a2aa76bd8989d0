// Where a ws:// or wss:// URL points. Internal to the stream client.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvane::stream {

struct Target {
  bool tls = false;
  std::string host;         // name or address, without IPv6 brackets
  bool host_is_ip = false;  // no server name indication for addresses
  std::string port;         // "80"/"443" when the URL gives none
  std::string authority;    // host and port as connected to, for messages
  std::string host_header;  // the URL's host[:port] as written
  std::string resource;     // path and query, escaped as ParseWebSocketURL does; "/" when empty
};

// Errors: those of ParseWebSocketURL ("invalid URL: ...", "unsupported scheme
// ...", "missing host", "invalid port ...").
[[nodiscard]] Result<Target> ParseTarget(std::string_view url);

}  // namespace corvane::stream
