/*
 * Reads a WebSocket address into the parts needed to connect. The text is first checked for
 * control characters, then escaped after the host, then parsed strictly as a URI; scheme, host and
 * port are checked in that order, and the first failure is the one returned.
 */
#include "base/ws_url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>

#include "base/text.hpp"

namespace corvane {

namespace {

// Addresses as people write them may carry characters that a strict URI
// reader refuses in the path or query ("<", a blank, non-ASCII); those are
// taken as if percent-encoded. The scheme and host stay strict.
std::string escapeAfterAuthority(std::string_view text) {
  const std::size_t scheme_end = text.find("://");
  const std::size_t start =
      scheme_end == std::string_view::npos ? 0 : text.find_first_of("/?#", scheme_end + 3);
  if (start == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  // '%' is in the set, so an escape already written stays as it is instead of becoming "%25".
  static constexpr std::string_view kAllowed =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~:/?#[]@!$&'()*+,;=%";
  for (char c : text.substr(start)) {
    if (kAllowed.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// The cast keeps UTF-8 bytes from 0x80 up from counting as negative, and so as control characters,
// where char is signed.
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

bool isPortNumber(std::string_view port) {
  // Five digits reach at most 99999, so the sum cannot overflow. The caller passes digits only, as
  // the URI parser has accepted them; an empty port gives 0 and passes.
  if (port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
  return value <= 65535;
}

}  // namespace

Result<WebSocketURL> ParseWebSocketURL(std::string_view text) {
  // Has to precede the escaping, which would turn a control character into a harmless-looking
  // "%01".
  if (std::ranges::any_of(text, isControl)) return Fail(Error("invalid URL: control character"));
  const std::string escaped = escapeAfterAuthority(text);
  // The parsed view points into `escaped`, which must outlive it; the fields of `out` are copies.
  auto parsed = boost::urls::parse_uri(escaped);
  if (!parsed) return Fail(Error("invalid URL: " + parsed.error().message()));
  const boost::urls::url_view& u = *parsed;
  WebSocketURL out;
  const std::string scheme = ToLowerAscii(std::string(u.scheme()));
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return Fail(Error("unsupported scheme " + Quote(scheme) + ": expected ws or wss"));
  }
  out.host = std::string(u.host_address());
  if (out.host.empty()) return Fail(Error("missing host"));
  out.host_is_ip = u.host_type() == boost::urls::host_type::ipv4 ||
                   u.host_type() == boost::urls::host_type::ipv6;
  out.port = std::string(u.port());
  if (!isPortNumber(out.port)) return Fail(Error("invalid port " + Quote(out.port)));
  out.host_and_port = std::string(u.encoded_host_and_port());
  // The target is path and query without the fragment, so "#top" is dropped. "?only=query" gains a
  // leading slash below.
  out.resource = std::string(u.encoded_target());
  if (out.resource.empty() || out.resource[0] != '/') out.resource.insert(0, "/");
  return out;
}

}  // namespace corvane
