#include "base/version.hpp"

namespace corvane {

std::string_view Version() { return CORVANE_VERSION_TEXT; }

std::string_view ReleasePublicKey() { return CORVANE_RELEASE_PUBLIC_KEY_TEXT; }

std::string_view ReleaseBaseURL() { return CORVANE_RELEASE_BASE_URL_TEXT; }

std::optional<std::chrono::milliseconds> FixedUpdateDelay() {
#ifdef CORVANE_FIXED_UPDATE_DELAY_MS
  return std::chrono::milliseconds(CORVANE_FIXED_UPDATE_DELAY_MS);
#else
  return std::nullopt;
#endif
}

}  // namespace corvane
