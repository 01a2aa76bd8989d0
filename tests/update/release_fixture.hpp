// Test support for self-update: a release server on loopback, releases
// published on it and signed with the test release key, and the copies of
// the agent built with that key.
#pragma once

#include <memory>
#include <string>

#include "support/process.hpp"
#include "update/manifest.hpp"

namespace corvane::testing {

// The agent built as `version` ("v0.1.2", "v0.1.3") with the test key.
std::string AgentCopyPath(const std::string& version);
// Base64 of the test release key's public half, and the key's PEM file.
std::string TestPublicKey();
std::string TestKeyPath();
// The release tool.
std::string ReleaseToolPath();
// A small real Windows program (PE x86-64) carrying the build stamps of
// `version` and `key`, in place of a Windows build of the agent: v0.1.2 or
// v0.1.3 with TestPublicKey(), or v0.1.3 with OtherPublicKey() or no key.
// Throws when there is no such file.
std::string WindowsStandIn(const std::string& version, const std::string& key);
// Whether the stand-ins were made (the mingw-w64 compiler was found), and
// what a test that needs one says when it skips.
bool HaveWindowsStandIns();
inline constexpr char kNoWindowsStandIns[] =
    "no Windows stand-in programs: the mingw-w64 compiler x86_64-w64-mingw32-gcc was not found "
    "when the build was configured (scripts/bootstrap installs it)";
// A valid public key that is not the test key's.
std::string OtherPublicKey();
std::string TestSignatureFile(const std::string& manifest);

// What a published release looks like; tests spoil one part at a time.
struct Release {
  std::string tag = "v0.1.3";  // the VERSION file's text is tag + "\n"
  std::string manifest_version = "v0.1.3";
  std::string binary;  // the program file's bytes
  std::string path = "linux-amd64/corvane-agent";
  std::int64_t bytes = -1;  // -1: the binary's size
  std::string sha256;       // empty: the binary's digest
  std::string minimum_version;
  bool tamper = false;  // change the manifest after signing it
};

class ReleaseServer {
 public:
  // HTTPS when `cert` and `key` are given.
  explicit ReleaseServer(const std::string& cert = "", const std::string& key = "");
  const std::string& url() const { return url_; }
  std::string root() const { return dir_ / "root"; }
  // Writes VERSION, the manifest, its signature and the program file.
  void Publish(const Release& release);
  // Publishes the agent copy built as `version` (and a Windows stand-in) with
  // the release tool and the test key, released at 2026-12-01T10:00:00Z.
  // Throws with the tool's output when it fails.
  void PublishWithTool(const std::string& version);
  // "GET <path> <user agent>" lines, one per request.
  std::string Requests() const { return server_->Stdout(); }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> server_;
  std::string url_;
};

}  // namespace corvane::testing
