#include "stream/target.hpp"

#include "base/ws_url.hpp"

namespace corvane::stream {

// The configuration's check reads the address with the same reader, so an
// address it accepts is never one the dial cannot read.
Result<Target> ParseTarget(std::string_view url) {
  auto parsed = ParseWebSocketURL(url);
  if (!parsed) return Fail(parsed.error());
  Target t;
  t.tls = parsed->tls;
  t.host = parsed->host;
  t.host_is_ip = parsed->host_is_ip;
  t.port = !parsed->port.empty() ? parsed->port : (t.tls ? "443" : "80");
  const bool ipv6 = t.host_is_ip && t.host.find(':') != std::string::npos;
  t.authority = (ipv6 ? "[" + t.host + "]" : t.host) + ":" + t.port;
  t.host_header = parsed->host_and_port;
  t.resource = parsed->resource;
  return t;
}

}  // namespace corvane::stream
