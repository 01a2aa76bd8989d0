#include "release_fixture.hpp"

#include <boost/json.hpp>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/crypto.hpp"
#include "base/version.hpp"
#include "update/test_signing.hpp"

namespace corvane::testing {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

const update::testing::SigningKey& Key() {
  static const update::testing::SigningKey key(CORVANE_TEST_RELEASE_KEY);
  return key;
}

std::string BinDirOf() {
  const char* dir = std::getenv("CORVANE_BIN_DIR");
  if (dir == nullptr) throw std::runtime_error("CORVANE_BIN_DIR is not set; run through ctest");
  return dir;
}

}  // namespace

std::string AgentCopyPath(const std::string& version) {
  return BinDirOf() + "/tests/update/" + version + "/corvane-agent";
}

std::string TestPublicKey() { return Key().PublicBase64(); }

std::string TestKeyPath() { return CORVANE_TEST_RELEASE_KEY; }

std::string ReleaseToolPath() { return BinDirOf() + "/tools/corvane-release/corvane-release"; }

std::string OtherPublicKey() { return CORVANE_OTHER_PUBLIC_KEY; }

std::string WindowsStandIn(const std::string& version, const std::string& key) {
  const std::string name = key == TestPublicKey()    ? "test"
                           : key == OtherPublicKey() ? "other"
                           : key.empty()             ? "none"
                                                     : "";
  const std::string path =
      std::string(CORVANE_WINDOWS_STAND_INS) + "/" + version + "-" + name + ".exe";
  if (name.empty() || !std::filesystem::exists(path)) {
    throw std::runtime_error("no Windows stand-in at " + path);
  }
  return ReadTextFile(path);
}

bool HaveWindowsStandIns() {
  return std::filesystem::exists(std::string(CORVANE_WINDOWS_STAND_INS) + "/v0.1.3-test.exe");
}

std::string TestSignatureFile(const std::string& manifest) { return Key().SignatureFile(manifest); }

ReleaseServer::ReleaseServer(const std::string& cert, const std::string& key) {
  std::vector<std::string> argv{"/usr/bin/python3", CORVANE_TEST_RELEASE_SERVER, "--root", root()};
  if (!cert.empty()) argv.insert(argv.end(), {"--cert", cert, "--key", key});
  std::filesystem::create_directories(root());
  server_ = std::make_unique<ChildProcess>(argv);
  if (!server_->WaitForStdout("\n", 10s))
    throw std::runtime_error("the release server did not start");
  const std::string first = server_->Stdout();
  const std::string port =
      first.substr(first.rfind(' ') + 1, first.find('\n') - first.rfind(' ') - 1);
  url_ = (cert.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + port;
}

void ReleaseServer::Publish(const Release& r) {
  const std::string sha =
      r.sha256.empty() ? *Sha256Hex(std::as_bytes(std::span(r.binary))) : r.sha256;
  json::object artifact{
      {"os", std::string(update::ThisOS())},
      {"arch", std::string(update::ThisArch())},
      {"path", r.path},
      {"sha256", sha},
      {"bytes", r.bytes < 0 ? static_cast<std::int64_t>(r.binary.size()) : r.bytes}};
  json::object manifest{{"version", r.manifest_version},
                        {"releasedAt", "2026-12-01T10:00:00Z"},
                        {"artifacts", json::array{artifact}}};
  if (!r.minimum_version.empty()) manifest["minimumVersion"] = r.minimum_version;
  std::string text = json::serialize(manifest) + "\n";
  const std::string signature = TestSignatureFile(text);
  if (r.tamper) text.insert(text.size() - 1, " ");
  const std::string folder = root() + "/" + r.tag;
  WriteTextFile(root() + "/VERSION", r.tag + "\n");
  WriteTextFile(folder + "/manifest.json", text);
  WriteTextFile(folder + "/manifest.json.sig", signature);
  WriteTextFile(root() + "/" + r.manifest_version + "/" + r.path, r.binary);
}

void ReleaseServer::PublishWithTool(const std::string& version) {
  const std::string windows = dir_ / ("windows-" + version + ".exe");
  WriteTextFile(windows, WindowsStandIn(version, TestPublicKey()));
  const auto run = RunProcess(
      {ReleaseToolPath(), "publish", "--key", TestKeyPath(), "--version", version, "--out", root(),
       "--released-at", "2026-12-01T10:00:00Z", "--public-key", TestPublicKey(),
       "linux/" + std::string(update::ThisArch()) + "=" + AgentCopyPath(version),
       "windows/amd64=" + windows});
  if (run.exit_code != 0) throw std::runtime_error("publishing failed: " + run.err + run.out);
}

}  // namespace corvane::testing
