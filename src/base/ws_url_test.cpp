/*
 * Checks ParseWebSocketURL with two tables, one of addresses it must read and one it must refuse.
 * Each row goes through the parser on its own, and the trace names the address when a check fails.
 */
#include "base/ws_url.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(WebSocketURL, ReadsWhatPeopleWriteIntoWhatTheDialSends) {
  struct Case {
    std::string text;
    bool tls;
    std::string host, port, host_and_port, resource;
  };
  // The rows cover letter case, IPv6 brackets, escaping, a dropped fragment, a query without a
  // path and the highest port. The scheme matches in any case, while the host keeps the case it
  // was written in.
  const Case cases[] = {
      {"ws://127.0.0.1:8080/stream?x=1", false, "127.0.0.1", "8080", "127.0.0.1:8080",
       "/stream?x=1"},
      {"WSS://Dispatch.example", true, "Dispatch.example", "", "Dispatch.example", "/"},
      {"ws://[::1]:9", false, "::1", "9", "[::1]:9", "/"},
      {"ws://host:9/feed path", false, "host", "9", "host:9", "/feed%20path"},
      {"ws://host/a b?q=<x>#top", false, "host", "", "host", "/a%20b?q=%3Cx%3E"},
      {"ws://host/caf\xc3\xa9", false, "host", "", "host", "/caf%C3%A9"},
      {"ws://host?only=query", false, "host", "", "host", "/?only=query"},
      {"ws://host:65535/", false, "host", "65535", "host:65535", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseWebSocketURL(c.text);
    // Must hold before the fields are read through `url`; a failure here ends the test, later rows
    // included.
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(url->tls, c.tls);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->host_and_port, c.host_and_port);
    EXPECT_EQ(url->resource, c.resource);
  }
}

TEST(WebSocketURL, RefusesWhatCannotBeDialled) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Port 65536 is one past the limit, while 123456 already fails by its length. The explicit 13
  // keeps the text whole past its NUL, which would otherwise end the string after "a".
  const Case cases[] = {
      {"https://dispatch.example", R"(unsupported scheme "https": expected ws or wss)"},
      {"wss://", "missing host"},
      {"ws://:8080/feed", "missing host"},
      {"ws://host:65536/", R"(invalid port "65536")"},
      {"ws://host:123456/", R"(invalid port "123456")"},
      {"ws://host/\x01", "invalid URL: control character"},
      {std::string("ws://host/a\0b", 13), "invalid URL: control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseWebSocketURL(c.text);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().text(), c.error);
  }
  // Only the refusal is checked here, not the wording, which for some of these comes from the URI
  // parser. The blank in "exa mple" stands in the host, where nothing is escaped, and
  // "ws:/dispatch" has no host at all.
  for (const char* text : {"ws://exa mple", "dispatch.example", "ws:/dispatch", ""}) {
    SCOPED_TRACE(text);
    auto url = ParseWebSocketURL(text);
    ASSERT_FALSE(url);
  }
}

}  // namespace
}  // namespace corvane
