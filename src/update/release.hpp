// What a published release must be for an agent to take it: the checks that
// follow each download, shared by the Updater and the release tool, so that
// a release proved by the tool is proved by the same code the agent runs.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "update/manifest.hpp"

namespace corvane::update {

// The most of each release file an agent reads; a longer file is cut there
// and then fails a later check.
inline constexpr std::size_t kVersionLimit = 1024;
inline constexpr std::size_t kManifestLimit = 1 << 20;
inline constexpr std::size_t kSignatureLimit = 4096;

// The tag that a VERSION file's text names, trimmed of white space.
// Error: "VERSION names <quoted, clipped text>, which is not a release tag".
[[nodiscard]] Result<std::string> PublishedTag(std::string_view version_file);

// The manifest published under `tag`, once its signature verifies with
// `public_key` and it parses and names exactly that tag. Errors: "refusing
// the published release: <Verify's error>", ParseManifest's errors, "VERSION
// names <tag> but the manifest published there is for <clipped version>".
[[nodiscard]] Result<Manifest> ProveManifest(std::string_view tag, std::string_view manifest,
                                             std::string_view signature_file,
                                             std::string_view public_key);

// Checks a program file against its artifact. Errors: "downloaded <n> bytes,
// the manifest says <n>", "checksum mismatch: got <hex>, the signed manifest
// says <text>".
[[nodiscard]] Status ProveArtifact(std::string_view bytes, const Artifact& artifact);

// The first 40 bytes of `text` and "..." when it is longer.
std::string clip(std::string_view text);

}  // namespace corvane::update
