// The version text fixed when the executable is built ("v0.1.2"): printed by
// "version", logged at start, sent in the hello and compared by the updater.
#pragma once

#include <string_view>

namespace corvane {

std::string_view Version();

}  // namespace corvane
