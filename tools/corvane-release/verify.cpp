/*
 * Reads a release back from disk and lists what is wrong with it. VerifyFolder gets the tag from
 * VERSION and hands it to VerifyRelease, which proves the manifest against its signature and then
 * checks each listed file. Problems collect in a vector passed down by reference, so one run can
 * report several; it ends early only when something later steps need cannot be read. An empty list
 * is the sign of success, which Publish relies on.
 */
#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "programs.hpp"
#include "release_tool.hpp"
#include "update/release.hpp"

namespace corvane::release {

namespace {

// A release file as an agent gets it: cut at the agent's limit, with a
// problem recorded when that cut anything off.
std::optional<std::string> readLimited(const std::string& dir, const std::string& name,
                                       std::size_t limit, std::vector<std::string>& problems) {
  // Only a failed read gives nullopt. A file over the limit yields both a problem and its
  // shortened text, so the later steps judge what an agent would see; one exactly at the limit
  // passes uncut.
  auto bytes = ReadFile(JoinPath(dir, name));
  if (!bytes) {
    problems.push_back(bytes.error().text());
    return std::nullopt;
  }
  if (bytes->size() > limit) {
    problems.push_back(
        fmt::format("{} is {} bytes; agents read only the first {}", name, bytes->size(), limit));
    bytes->resize(limit);
  }
  return std::move(*bytes);
}

// A path that stays inside the release's folder.
bool isInsideRelease(std::string_view path) {
  // The backslash is refused because it separates folders on Windows.
  if (path.empty() || path.starts_with('/') || path.find('\\') != std::string_view::npos) {
    return false;
  }
  // Checks the path piece by piece. "windows-amd64/corvane-agent.exe" passes with two good parts,
  // "a/../b" fails on its second, and "a//b" and "a/" fail on an empty part. Without a further
  // slash, substr takes the rest and that part is the last.
  for (std::string_view rest = path;;) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

void checkArtifacts(const std::string& dir, const update::Manifest& manifest,
                    const std::string& public_key, Linux linux_rule,
                    std::vector<std::string>& problems) {
  Context ctx;
  for (const update::Artifact& artifact : manifest.artifacts) {
    const std::string what = fmt::format("{}/{} {}", artifact.os, artifact.arch, artifact.path);
    // Must come before the path is joined and read, since the manifest's text decides which file
    // is opened.
    if (!isInsideRelease(artifact.path)) {
      problems.push_back(what + ": the path leaves the release's folder");
      continue;
    }
    auto bytes = ReadFile(JoinPath(JoinPath(dir, manifest.version), artifact.path));
    if (!bytes) {
      problems.push_back(fmt::format("{}: {}", what, bytes.error().text()));
      continue;
    }
    // Size and digest come before CheckProgram, which may run the bytes: a file that does not
    // match its manifest entry is reported and not run.
    if (auto proved = update::ProveArtifact(*bytes, artifact); !proved) {
      problems.push_back(fmt::format("{}: {}", what, proved.error().text()));
      continue;
    }
    // What an agent's test run would find: the file's kind, its version
    // and the key it would check the next release with.
    const Program program{.os = artifact.os,
                          .arch = artifact.arch,
                          .file = JoinPath(JoinPath(dir, manifest.version), artifact.path),
                          .bytes = std::move(*bytes)};
    // CheckProgram stops at its first failure, so a file adds at most one problem here, and the
    // loop goes on to the next file.
    if (auto checked = CheckProgram(ctx, program, manifest.version, public_key); !checked) {
      problems.push_back(checked.error().text());
    }
  }
  // The agents in the field run on Windows; a release without their file is
  // one they can never install.
  if (!manifest.For("windows", "amd64")) {
    problems.push_back(fmt::format("release {} has no windows/amd64 binary", manifest.version));
  }
  // The test is for amd64 alone, so another Linux architecture does not satisfy it. With kLeftOut
  // the absence is accepted.
  if (linux_rule == Linux::kRequired && !manifest.For("linux", "amd64")) {
    problems.push_back(
        fmt::format("release {} has no linux/amd64 binary: Linux agents refuse it at every check",
                    manifest.version));
  }
}

}  // namespace

Status CheckPublicKeyText(std::string_view flag, std::string_view key) {
  // Surrounding white space is allowed, such as the line break of a pasted key; Publish trims the
  // value the same way before comparing it.
  const auto raw = DecodeBase64(TrimSpace(key));
  if (!raw || raw->size() != kEd25519KeyBytes) {
    return Fail(Error(fmt::format("{} is not the base64 of a 32-byte Ed25519 public key", flag)));
  }
  return {};
}

std::vector<std::string> VerifyRelease(const std::string& dir, const std::string& tag,
                                       const std::string& public_key, Linux linux_rule) {
  std::vector<std::string> problems;
  const std::string folder = JoinPath(dir, tag);
  const auto manifest = readLimited(folder, "manifest.json", update::kManifestLimit, problems);
  const auto signature =
      readLimited(folder, "manifest.json.sig", update::kSignatureLimit, problems);
  // Tested only after both reads, so that a missing manifest and a missing signature are reported
  // together.
  if (!manifest || !signature) return problems;
  auto proved = update::ProveManifest(tag, *manifest, *signature, public_key);
  if (!proved) {
    problems.push_back(proved.error().text());
    // The files are still worth checking against what the manifest says.
    proved = update::ParseManifest(*manifest);
    // When the text cannot be parsed either, the list already holds the reason from the failed
    // proof, and there are no entries to check.
    if (!proved) return problems;
  }
  checkArtifacts(dir, *proved, public_key, linux_rule, problems);
  return problems;
}

std::vector<std::string> VerifyFolder(const std::string& dir, const std::string& public_key,
                                      Linux linux_rule) {
  std::vector<std::string> problems;
  const auto version = readLimited(dir, "VERSION", update::kVersionLimit, problems);
  if (!version) return problems;
  auto tag = update::PublishedTag(*version);
  if (!tag) {
    problems.push_back(tag.error().text());
    return problems;
  }
  // The returned vector lives until the loop ends, so its strings can be moved out rather than
  // copied.
  for (std::string& problem : VerifyRelease(dir, *tag, public_key, linux_rule)) {
    problems.push_back(std::move(problem));
  }
  return problems;
}

}  // namespace corvane::release
