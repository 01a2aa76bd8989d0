// The commands of corvane-release: publishing a release folder that agents
// will take, and checking one the way agents do. Single-threaded.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvane::release {

// Whether a release must carry a linux/amd64 file. Linux agents refuse a
// release without one at every check, so leaving it out is said plainly.
enum class Linux { kRequired, kLeftOut };

struct PublishOptions {
  std::string key_file;
  std::string tag;
  std::string out;
  std::string minimum;                // empty: no minimum
  std::string released_at;            // empty: now, in UTC
  std::string public_key;             // empty: not checked against a given value
  std::vector<std::string> programs;  // "OS/ARCH=FILE"
  Linux linux_rule = Linux::kRequired;
};

// Refuses a release agents must not be offered, with nothing written; else
// writes the program files, the signature and the manifest under
// `out`/<tag>, proves them, then replaces `out`/VERSION (every file through a
// ".partial" name, VERSION last) and proves the whole folder again. Prints
// one line to `log` when done.
[[nodiscard]] Status Publish(Context& ctx, const PublishOptions& options, std::ostream& log);

// Every problem an agent holding `public_key` would have with the release
// that `dir`/VERSION names, one text each; empty when there is none: the
// signature, and each program file's size, digest, executable format,
// version and built-in release key (a file for this machine is run with
// --version, as an agent runs it).
std::vector<std::string> VerifyFolder(const std::string& dir, const std::string& public_key,
                                      Linux linux_rule = Linux::kRequired);

// As VerifyFolder, for the release folder of `tag`, whatever VERSION says.
std::vector<std::string> VerifyRelease(const std::string& dir, const std::string& tag,
                                       const std::string& public_key,
                                       Linux linux_rule = Linux::kRequired);

// Nothing when `key` is the base64 of 32 bytes. Error: "<flag> is not the
// base64 of a 32-byte Ed25519 public key"; the value is never echoed, as it
// may be a private key given by mistake.
[[nodiscard]] Status CheckPublicKeyText(std::string_view flag, std::string_view key);

}  // namespace corvane::release
