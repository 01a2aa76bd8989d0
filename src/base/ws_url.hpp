// The one reader of ws:// and wss:// addresses: configuration checks an
// address with it and the stream client dials what it reads, so an address
// that passes the check is one the dial understands the same way. Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvane {

struct WebSocketURL {
  bool tls = false;           // wss
  std::string host;           // name or address, without IPv6 brackets; never empty
  bool host_is_ip = false;    // an IPv4 or IPv6 address rather than a name
  std::string port;           // as written; empty when the address gives none
  std::string host_and_port;  // the address's host[:port] as written
  std::string resource;       // path and query, percent-escaped where needed; "/" when empty
};

// Reads `text` as written by a person: a blank, "<" or a non-ASCII character
// in the path or query is taken as if percent-escaped (and is escaped in
// `resource`); the scheme (ws or wss, any case) and the host stay strict, the
// port must be at most 65535, and a control character anywhere refuses the
// address. Errors: "invalid URL: <reason>", "unsupported scheme <quoted>:
// expected ws or wss", "missing host", "invalid port <quoted>".
[[nodiscard]] Result<WebSocketURL> ParseWebSocketURL(std::string_view text);

}  // namespace corvane
