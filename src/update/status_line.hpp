// The status line an HTTP failure is reported with, shared by the download
// backends.
#pragma once

#include <string>
#include <string_view>

namespace corvane::update {

// "<code> <reason>". Answers whose reason phrase did not come through (HTTP/2
// carries none) get the common ones; an unknown code stands alone.
std::string StatusLine(long code, std::string_view reason);

}  // namespace corvane::update
