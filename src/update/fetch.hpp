// HTTP GET of release files. The header names no HTTP library, so another
// backend can stand behind it. Safe from any thread; each call owns its
// transfer.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvane::update {

struct FetchRequest {
  std::string url;
  std::size_t limit = 0;  // the body is cut here without an error
  std::string user_agent;
  std::chrono::steady_clock::time_point deadline;  // also bounded by `overall`
  std::chrono::milliseconds overall{600'000};
};

// Fetches `request.url` (redirects followed; HTTPS checked against the
// system's trusted roots, or SSL_CERT_FILE / SSL_CERT_DIR when set) and
// returns at most `limit` bytes of a 200 answer's body. Cancelling `ctx`
// ends the transfer at once.
// Errors: "fetching <url>: <cause>" (no answer: network, TLS, a malformed
// address, "context deadline exceeded", "context canceled"),
// "fetching <url>: <status line>" ("404 Not Found") and
// "reading <url>: <cause>" (the body broke off).
[[nodiscard]] Result<std::string> HttpGet(Context& ctx, const FetchRequest& request);

}  // namespace corvane::update
