// The local settings page: one page on 127.0.0.1 that shows the four setup
// fields and saves them once a real connection has proven them. Serve blocks
// its calling thread and runs the page's server on it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvane::setup {

enum class OpenBrowser { kNo, kYes };

// Makes a fresh access token, listens on 127.0.0.1 on a port the system
// picks, prints "Open this page to configure the agent:" and the page's
// address (which carries the token) to standard output, opens it in the
// browser when asked (a browser that cannot be started is ignored), and
// serves requests one at a time until a post has been tested and saved to
// `path`; it returns one second after that reply. Errors only when it cannot
// start: no random source, or "cannot open a local port for the settings
// page: ...". Without a successful save it serves until the process ends.
[[nodiscard]] Status Serve(const std::string& path, std::string_view version, OpenBrowser open);

// Opens `address` in the default browser without waiting for it; reports only
// a failure to start the opener.
[[nodiscard]] Status browse(const std::string& address);

}  // namespace corvane::setup
