// The connection test as a coroutine, for callers already inside an event
// loop (the settings page's server). Heavy (Asio): include it only there.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "setup/setup.hpp"

namespace corvane::setup {

// TestConnection on the current executor. `cfg` and `version` are copied
// into the coroutine, so the caller's may go away.
boost::asio::awaitable<corvane::Result<Result>> probe(config::Config cfg, std::string version);

}  // namespace corvane::setup
