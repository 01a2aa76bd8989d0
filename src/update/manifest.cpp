/*
 * Turns manifest JSON into a Manifest, picks the artifact for a platform and orders version texts.
 * ParseManifest decodes the JSON, then ReadManifest checks its shape and passes array items to
 * ReadArtifact; the first error ends the parse. Version texts take a separate path through
 * parseVersion, which both IsRelease and CompareVersions use, so the two agree on what counts as a
 * release.
 */
#include "update/manifest.hpp"

#include <boost/json.hpp>
#include <charconv>

#include "base/json_read.hpp"
#include "base/text.hpp"

namespace corvane::update {

namespace json = boost::json;

namespace {

Status ReadArtifact(const json::value& value, Artifact& out) {
  if (!value.is_object())
    return Fail(Error("artifacts: expected an object, got " + DescribeJson(value)));
  const json::object& o = value.get_object();
  // The braced list runs all five reads before the loop looks at a result, so `out` may be partly
  // filled on failure. The first failure in list order is the one returned.
  for (const auto& status : {ReadString(o, "os", out.os), ReadString(o, "arch", out.arch),
                             ReadString(o, "path", out.path), ReadString(o, "sha256", out.sha256),
                             ReadInt(o, "bytes", out.bytes)}) {
    if (!status) return status;
  }
  return {};
}

Status ReadManifest(const json::value& value, Manifest& out) {
  if (!value.is_object()) return Fail(Error("expected an object, got " + DescribeJson(value)));
  const json::object& o = value.get_object();
  for (const auto& status :
       {ReadString(o, "version", out.version), ReadString(o, "releasedAt", out.released_at),
        ReadString(o, "minimumVersion", out.minimum_version)}) {
    if (!status) return status;
  }
  const json::value* artifacts = FindKey(o, "artifacts");
  if (artifacts == nullptr) return {};
  if (!artifacts->is_array()) {
    return Fail(Error("artifacts: expected an array, got " + DescribeJson(*artifacts)));
  }
  for (const json::value& item : artifacts->get_array()) {
    Artifact artifact;
    if (auto read = ReadArtifact(item, artifact); !read) return read;
    out.artifacts.push_back(std::move(artifact));
  }
  return {};
}

}  // namespace

std::optional<Artifact> Manifest::For(std::string_view os, std::string_view arch) const {
  for (const Artifact& artifact : artifacts) {
    if (artifact.os == os && artifact.arch == arch) return artifact;
  }
  return std::nullopt;
}

std::optional<Artifact> Manifest::ForThisPlatform() const { return For(ThisOS(), ThisArch()); }

std::string_view ThisOS() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

std::string_view ThisArch() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "amd64";
#endif
}

Result<Manifest> ParseManifest(std::string_view bytes) {
  auto value = ParseJson(bytes);
  if (!value) return Fail(Wrap(value.error(), "the manifest is not valid JSON"));
  Manifest manifest;
  if (auto read = ReadManifest(*value, manifest); !read) {
    return Fail(Wrap(read.error(), "the manifest is not valid JSON"));
  }
  // A null version passes the reads above without an error and leaves the text empty, so it is
  // refused here.
  if (manifest.version.empty()) return Fail(Error("the manifest names no version"));
  return manifest;
}

std::optional<std::vector<std::int64_t>> parseVersion(std::string_view text) {
  text = TrimSpace(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  // Cuts the suffix before the split, so the dot in "1.2.3+build.7" adds no part and suffixes
  // never affect the order. "-1" becomes empty here and is refused.
  text = text.substr(0, text.find_first_of("-+"));
  if (text.empty()) return std::nullopt;
  std::vector<std::int64_t> parts;
  for (;;) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    std::int64_t number = 0;
    // A number beyond the int64 range is reported in `ec`; a part such as "2x" leaves `end` short
    // of the part's end. Both refuse the whole text.
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), number);
    // from_chars takes a leading "-"; a part is digits only.
    if (part.empty() || part[0] == '-' || ec != std::errc() || end != part.data() + part.size()) {
      return std::nullopt;
    }
    parts.push_back(number);
    if (dot == std::string_view::npos) return parts;
    // A trailing dot leaves nothing here, so "1.2." takes one more turn and fails on the empty
    // part.
    text.remove_prefix(dot + 1);
  }
}

bool IsRelease(std::string_view text) { return parseVersion(text).has_value(); }

int CompareVersions(std::string_view a, std::string_view b) {
  const auto pa = parseVersion(a);
  const auto pb = parseVersion(b);
  // "dev" against "0.0.1" gives 0 - 1 = -1; two texts that are not releases give 0.
  if (!pa || !pb) return (pa ? 1 : 0) - (pb ? 1 : 0);
  const std::size_t n = std::max(pa->size(), pb->size());
  for (std::size_t i = 0; i < n; ++i) {
    // Pads the shorter list with zeros: 1.2 against 1.2.1 ties on 1 and 2, then 0 < 1 gives -1.
    const std::int64_t x = i < pa->size() ? (*pa)[i] : 0;
    const std::int64_t y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace corvane::update
