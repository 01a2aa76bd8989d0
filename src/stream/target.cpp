#include "stream/target.hpp"

#include <boost/url/parse.hpp>

#include "base/text.hpp"

namespace corvane::stream {

Result<Target> ParseTarget(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail(Error("invalid URL: " + parsed.error().message()));
  const boost::urls::url_view& u = *parsed;
  Target t;
  const std::string scheme = ToLowerAscii(std::string(u.scheme()));
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return Fail(Error("unsupported scheme " + Quote(scheme) + ": expected ws or wss"));
  }
  t.host = std::string(u.host_address());
  if (t.host.empty()) return Fail(Error("missing host"));
  t.host_is_ip = u.host_type() == boost::urls::host_type::ipv4 ||
                 u.host_type() == boost::urls::host_type::ipv6;
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
  const std::string shown_host =
      u.host_type() == boost::urls::host_type::ipv6 ? "[" + t.host + "]" : t.host;
  t.authority = shown_host + ":" + t.port;
  t.host_header = std::string(u.encoded_host_and_port());
  t.resource = std::string(u.encoded_target());
  if (t.resource.empty() || t.resource[0] != '/') t.resource.insert(0, "/");
  return t;
}

}  // namespace corvane::stream
