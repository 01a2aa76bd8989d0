/*
 * Decides whether a downloaded release may be taken, one step per download. PublishedTag yields
 * the tag, ProveManifest ties a signed manifest to that tag, and ProveArtifact checks a program
 * file against an entry of that manifest. The order matters: the artifact's size and digest are
 * worth only as much as the signature checked before them.
 */
#include "update/release.hpp"

#include <fmt/format.h>

#include <span>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "update/signature.hpp"

namespace corvane::update {

std::string clip(std::string_view text) {
  // A text of 40 bytes passes whole; one of 41 comes out as 43, the dots included.
  if (text.size() <= 40) return std::string(text);
  return std::string(text.substr(0, 40)) + "...";
}

Result<std::string> PublishedTag(std::string_view version_file) {
  std::string tag(TrimSpace(version_file));
  if (!IsRelease(tag)) {
    return Fail(
        Error(fmt::format("VERSION names {}, which is not a release tag", Quote(clip(tag)))));
  }
  return tag;
}

Result<Manifest> ProveManifest(std::string_view tag, std::string_view manifest,
                               std::string_view signature_file, std::string_view public_key) {
  // Must come before the parse, so that no unsigned bytes reach the JSON parser.
  if (auto verified = Verify(manifest, signature_file, public_key); !verified) {
    return Fail(Wrap(verified.error(), "refusing the published release"));
  }
  auto parsed = ParseManifest(manifest);
  if (!parsed) return Fail(parsed.error());
  // Byte for byte: v0.1.3 and 0.1.3 rank equal but are not the same release.
  if (parsed->version != tag) {
    return Fail(Error(fmt::format("VERSION names {} but the manifest published there is for {}",
                                  tag, clip(parsed->version))));
  }
  return parsed;
}

Status ProveArtifact(std::string_view bytes, const Artifact& artifact) {
  // The length check is cheap and spares hashing a download that was cut short.
  if (static_cast<std::int64_t>(bytes.size()) != artifact.bytes) {
    return Fail(Error(
        fmt::format("downloaded {} bytes, the manifest says {}", bytes.size(), artifact.bytes)));
  }
  auto digest = Sha256Hex(std::as_bytes(std::span(bytes)));
  if (!digest) return Fail(digest.error());
  if (*digest != artifact.sha256) {
    return Fail(Error(fmt::format("checksum mismatch: got {}, the signed manifest says {}", *digest,
                                  artifact.sha256)));
  }
  return {};
}

}  // namespace corvane::update
