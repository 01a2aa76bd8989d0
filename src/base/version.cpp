#include "base/version.hpp"

#define CORVANE_VERSION_STAMP "corvane-agent build version="
#define CORVANE_RELEASE_KEY_STAMP "corvane-agent build release-key="

namespace corvane {

namespace {

// The settings are returned from inside their stamps, so the stamps stay in
// the executable whatever the linker drops.
constexpr char kVersionStampText[] = CORVANE_VERSION_STAMP CORVANE_VERSION_TEXT;
constexpr char kReleaseKeyStampText[] = CORVANE_RELEASE_KEY_STAMP CORVANE_RELEASE_PUBLIC_KEY_TEXT;
static_assert(kVersionStamp == CORVANE_VERSION_STAMP);
static_assert(kReleaseKeyStamp == CORVANE_RELEASE_KEY_STAMP);

}  // namespace

std::string_view Version() {
  return std::string_view(kVersionStampText).substr(kVersionStamp.size());
}

std::string_view ReleasePublicKey() {
  return std::string_view(kReleaseKeyStampText).substr(kReleaseKeyStamp.size());
}

std::string_view ReleaseBaseURL() { return CORVANE_RELEASE_BASE_URL_TEXT; }

std::optional<std::chrono::milliseconds> FixedUpdateDelay() {
#ifdef CORVANE_FIXED_UPDATE_DELAY_MS
  return std::chrono::milliseconds(CORVANE_FIXED_UPDATE_DELAY_MS);
#else
  return std::nullopt;
#endif
}

}  // namespace corvane
