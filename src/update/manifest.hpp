// Release manifests and the order of versions. A manifest is parsed only after
// its signature has been checked. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvane::update {

// One program file of a release, for one platform.
struct Artifact {
  std::string os;
  std::string arch;
  std::string path;    // relative to the release's folder, inserted as it is
  std::string sha256;  // 64 lowercase hexadecimal digits
  std::int64_t bytes = 0;
};

struct Manifest {
  std::string version;
  std::string released_at;  // shown to people, never parsed
  std::vector<Artifact> artifacts;
  std::string minimum_version;  // empty: no minimum

  // The first artifact for exactly that os and arch, in document order.
  std::optional<Artifact> For(std::string_view os, std::string_view arch) const;
  // For() with the platform this build is for (ThisOS(), ThisArch()).
  std::optional<Artifact> ForThisPlatform() const;
};

// The platform this build is for, in the manifest's words: "linux" or
// "windows"; "amd64" or "arm64".
std::string_view ThisOS();
std::string_view ThisArch();

// Decodes a manifest. Errors: "the manifest is not valid JSON: <reason>"
// (also for a value of the wrong type) and "the manifest names no version".
[[nodiscard]] Result<Manifest> ParseManifest(std::string_view bytes);

// The numbers of a version text ("v1.2.3-rc.1" -> 1, 2, 3); nullopt when the
// text is not a release version.
std::optional<std::vector<std::int64_t>> parseVersion(std::string_view text);

bool IsRelease(std::string_view text);

// -1 when a is older than b, 0 when they rank equal, +1 when a is newer. A
// text that is not a release ranks below every release and equal to any
// other such text; missing trailing parts count as 0 (v1.2 equals 1.2.0).
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace corvane::update
