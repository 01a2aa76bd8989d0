// The commands of corvane-release: publishing a release folder that agents
// will take, and checking one the way agents do. Single-threaded.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvane::release {

struct PublishOptions {
  std::string key_file;
  std::string tag;
  std::string out;
  std::string minimum;                // empty: no minimum
  std::string released_at;            // empty: now, in UTC
  std::string public_key;             // empty: not checked against a given value
  std::vector<std::string> programs;  // "OS/ARCH=FILE"
};

// Refuses a release agents must not be offered, with nothing written; else
// writes the program files, the signature and the manifest under
// `out`/<tag>, proves them, then replaces `out`/VERSION (every file through a
// ".partial" name, VERSION last) and proves the whole folder again. Prints
// one line to `log` when done.
[[nodiscard]] Status Publish(Context& ctx, const PublishOptions& options, std::ostream& log);

// Every problem an agent holding `public_key` would have with the release
// that `dir`/VERSION names, one text each; empty when there is none.
std::vector<std::string> VerifyFolder(const std::string& dir, const std::string& public_key);

// As VerifyFolder, for the release folder of `tag`, whatever VERSION says.
std::vector<std::string> VerifyRelease(const std::string& dir, const std::string& tag,
                                       const std::string& public_key);

// Nothing when `key` is the base64 of 32 bytes. Error: "<flag> <q> is not the
// base64 of a 32-byte Ed25519 public key".
[[nodiscard]] Status CheckPublicKeyText(std::string_view flag, std::string_view key);

}  // namespace corvane::release
