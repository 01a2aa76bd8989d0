#include "base/version.hpp"

namespace corvane {

std::string_view Version() { return CORVANE_VERSION_TEXT; }

}  // namespace corvane
