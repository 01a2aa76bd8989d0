// Reading the build stamps out of an executable's bytes, without running it.
#include <algorithm>

#include "base/version.hpp"

namespace corvane {

// The first `stamp` followed by a value wins. A build without optimisation
// also keeps the bare stamp (the header's constant) as a text of its own, so
// the first one found is not always the one that carries the setting.
std::optional<std::string> ReadStamp(std::string_view bytes, std::string_view stamp) {
  std::optional<std::string> found;
  for (auto at = bytes.find(stamp); at != std::string_view::npos;
       at = bytes.find(stamp, at + stamp.size())) {
    const std::string_view rest = bytes.substr(at + stamp.size());
    std::string value(rest.substr(0, std::min<std::size_t>(rest.find('\0'), 200)));
    if (!value.empty()) return value;
    found = std::move(value);
  }
  return found;
}

}  // namespace corvane
