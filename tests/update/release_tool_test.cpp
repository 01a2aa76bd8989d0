// The release tool run as a program: what it refuses (with nothing written),
// the key pair it makes, what its check reports, and the order of its writes
// (stopped between two of them by the fault library).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <optional>

#include "base/crypto.hpp"
#include "release_fixture.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Every file under `dir` with its content, by relative path.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(entry.path(), dir).string();
    files[rel] = entry.is_regular_file() ? ReadTextFile(entry.path()) : "<dir>";
  }
  return files;
}

// The texts by which a private key could leak: its PEM body, and its seed
// in base64 and in hex.
std::vector<std::string> SecretForms(const std::string& pem_path) {
  const std::string pem = ReadTextFile(pem_path);
  const std::string body = pem.substr(pem.find('\n') + 1, 64);
  const std::string seed = DecodeBase64(body)->substr(16);
  std::string hex;
  for (const unsigned char c : seed) hex += fmt::format("{:02x}", c);
  return {body, EncodeBase64(seed), hex, body.substr(22, 20)};
}

void ExpectNoSecret(const ProcessResult& run, const std::string& pem_path = TestKeyPath()) {
  for (const std::string& secret : SecretForms(pem_path)) {
    EXPECT_THAT(run.out + run.err, ::testing::Not(HasSubstr(secret)));
  }
}

ProcessResult Tool(const std::vector<std::string>& args, const EnvOverrides& env = {}) {
  std::vector<std::string> argv{ReleaseToolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = RunProcess(argv, "", env, std::chrono::seconds(60));
  ExpectNoSecret(run);
  return run;
}

std::string Linux(const std::string& file) { return "linux/amd64=" + file; }
std::string Windows(const std::string& file) { return "windows/amd64=" + file; }

class ReleaseTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveWindowsStandIns()) GTEST_SKIP() << kNoWindowsStandIns;
    WriteTextFile(win_, WindowsStandIn("v0.1.3", TestPublicKey()));
    fs::create_directories(out_);
  }
  // publish with the test key into out_, then `rest`.
  ProcessResult Publish(const std::string& tag, std::vector<std::string> rest,
                        const std::string& out = "") {
    std::vector<std::string> args{"publish", "--key", TestKeyPath(),           "--version",
                                  tag,       "--out", out.empty() ? out_ : out};
    args.insert(args.end(), rest.begin(), rest.end());
    return Tool(args);
  }
  std::string Write(const std::string& name, const std::string& text) {
    WriteTextFile(dir_ / name, text);
    return dir_ / name;
  }

  TempDir dir_;
  std::string out_ = dir_ / "out";
  std::string win_ = dir_ / "win.exe";
  std::string v2_ = AgentCopyPath("v0.1.2");
  std::string v3_ = AgentCopyPath("v0.1.3");
};

TEST_F(ReleaseTool, RefusesWithTheReasonAndWritesNothing) {
  WriteTextFile(out_ + "/VERSION", "v0.1.2\n");
  const std::string other_key = OtherPublicKey();
  const std::string empty = Write("empty", "");
  // A Linux program that fails; a script is refused before it is run.
  const std::string fails = Write("fails", ReadTextFile("/bin/false"));
  const std::string script = Write("script.sh", "#!/bin/sh\necho v0.1.3\n");
  const std::string old_win = Write("old.exe", WindowsStandIn("v0.1.2", TestPublicKey()));
  // Text holding the two build stamps, as a build of the agent holds them.
  using namespace std::string_literals;
  const std::string stamps =
      Write("stamps.exe", "MZ\0"s + "corvane-agent build version=v0.1.3\0"s +
                              "corvane-agent build release-key=" + TestPublicKey() + "\0"s);
  // A DOS header whose PE header would lie far past the file's end.
  const std::string far_header =
      Write("far.exe", "MZ" + std::string(0x3a, '\0') + "\xff\xff\xff\x7f" + "PE\0\0"s);
  // Copies cut short, as an interrupted transfer leaves them.
  const std::string cut_win = Write("cut.exe", ReadTextFile(win_).substr(0, 30000));
  const std::string cut_linux = Write("cut", ReadTextFile(v3_).substr(0, 30000));
  const std::string pem_line = SecretForms(TestKeyPath())[0];
  const std::string seed_base64 = SecretForms(TestKeyPath())[1];
  const std::string other_key_win = Write("otherkey.exe", WindowsStandIn("v0.1.3", other_key));
  const std::string no_key_win = Write("nokey.exe", WindowsStandIn("v0.1.3", ""));
  const std::string bad_pem = Write("bad.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n");
  struct Case {
    std::string tag;
    std::vector<std::string> rest;
    std::string want;
  };
  const Case cases[] = {
      {"latest", {Linux(v3_), Windows(win_)}, "--version \"latest\" is not a release tag"},
      {"v0.1.3-../../x", {Linux(v3_)}, "--version \"v0.1.3-../../x\" is not a release tag"},
      {"v0.1.2",
       {Linux(v2_)},
       out_ + " publishes v0.1.2; v0.1.2 is not newer, so agents "
              "would never install it"},
      {"v0.1.1",
       {Linux(v2_)},
       out_ + " publishes v0.1.2; v0.1.1 is not newer, so agents "
              "would never install it"},
      {"v0.1.3", {"--minimum", "soon", Linux(v3_)}, "--minimum \"soon\" is not a release tag"},
      {"v0.1.3",
       {"--minimum", "v0.2", Linux(v3_)},
       "--minimum v0.2 is newer than the release v0.1.3: agents would update to it and still be "
       "below the minimum"},
      {"v0.1.3", {}, "no program files given"},
      {"v0.1.3",
       {"linux=" + v3_},
       "bad program argument \"linux=" + v3_ + "\": want OS/ARCH=FILE with lowercase words"},
      {"v0.1.3",
       {Linux(dir_ / "missing")},
       "linux/amd64: open " + (dir_ / "missing") + ": no such file or directory"},
      {"v0.1.3", {Linux(empty)}, "linux/amd64: " + empty + " is empty"},
      {"v0.1.3", {Linux(v3_), Linux(v3_)}, "linux/amd64 is given twice"},
      {"v0.1.3",
       {Linux(v3_)},
       "no windows/amd64 file: the agents in the field could not install it"},
      {"v0.1.3",
       {Linux(v2_), Windows(win_)},
       "linux/amd64: " + v2_ + " --version prints \"v0.1.2\", want \"v0.1.3\""},
      {"v0.1.3",
       {Linux(fails), Windows(win_)},
       "linux/amd64: " + fails + " will not run: exit status 1"},
      {"v0.1.3",
       {Linux(script), Windows(win_)},
       "linux/amd64: " + script + " is not a Linux executable (ELF)"},
      {"v0.1.3",
       {Linux(v3_), Windows(old_win)},
       "windows/amd64: " + old_win + " is version \"v0.1.2\", want \"v0.1.3\""},
      {"v0.1.3",
       {Linux(v3_), Windows(stamps)},
       "windows/amd64: " + stamps + " is not a Windows executable (PE)"},
      {"v0.1.3",
       {Linux(v3_), Windows(far_header)},
       "windows/amd64: " + far_header + " is not a Windows executable (PE)"},
      {"v0.1.3",
       {Linux(v3_), Windows(v3_)},
       "windows/amd64: " + v3_ + " is not a Windows executable (PE)"},
      {"v0.1.3",
       {Linux(v3_), Windows(cut_win)},
       "windows/amd64: " + cut_win +
           " is a Windows executable cut short: its sections run past the end of the file"},
      {"v0.1.3",
       {Linux(cut_linux), Windows(win_)},
       "linux/amd64: " + cut_linux +
           " is a Linux executable cut short: its segments run past the end of the file"},
      {"v0.1.3",
       {Linux(v3_), "linux/arm64=" + v3_, Windows(win_)},
       "linux/arm64: " + v3_ + " is an ELF file for machine 62 (64-bit), not arm64"},
      {"v0.1.3",
       {Linux(win_), Windows(win_)},
       "linux/amd64: " + win_ + " is not a Linux executable (ELF)"},
      {"v0.1.3",
       {Windows(win_)},
       "no linux/amd64 file: Linux agents would refuse this release at every check; give one, or "
       "--no-linux to leave Linux out on purpose"},
      {"v0.1.3",
       {"--no-linux", Linux(v3_), Windows(win_)},
       "--no-linux is given, and so is a linux file"},
      {"v0.1.3",
       {Linux(v3_), Windows(other_key_win)},
       "windows/amd64: " + other_key_win + " was built with the release key \"" + other_key +
           "\", not this key's " + TestPublicKey() +
           ": agents that install it would refuse every later release"},
      {"v0.1.3",
       {Linux(v3_), Windows(no_key_win)},
       "windows/amd64: " + no_key_win +
           " was built without a release key: agents that install it could never update again"},
      {"v0.1.3",
       {"--public-key", other_key, Linux(v3_), Windows(win_)},
       "the key's public half is " + TestPublicKey() +
           ", which is not the value given to --public-key"},
      // A private key given by mistake is never echoed, in either form.
      {"v0.1.3",
       {"--public-key", seed_base64, Linux(v3_), Windows(win_)},
       "the key's public half is " + TestPublicKey() +
           ", which is not the value given to --public-key"},
      {"v0.1.3",
       {"--public-key", pem_line, Linux(v3_), Windows(win_)},
       "--public-key is not the base64 of a 32-byte Ed25519 public key"},
      {"v0.1.3",
       {"--public-key", "abc", Linux(v3_), Windows(win_)},
       "--public-key is not the base64 of a 32-byte Ed25519 public key"},
  };
  const auto before = Snapshot(out_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const auto run = Publish(c.tag, c.rest);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "corvane-release: " + c.want + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Snapshot(out_), before);
  }
  // A key that cannot be read, is not a key, or is open to others, is named
  // without its content.
  const std::string open_key = dir_ / "open.pem";
  fs::copy_file(TestKeyPath(), open_key);
  fs::permissions(open_key, fs::perms(0640));
  fs::permissions(bad_pem, fs::perms(0600));
  for (const auto& [key, want] :
       {std::pair{dir_ / "nokey.pem",
                  "reading the key: open " + (dir_ / "nokey.pem") + ": no such file or directory"},
        {bad_pem, bad_pem + " is not an Ed25519 private key in PEM form"},
        {open_key, open_key +
                       " is open to other users (mode 0640); a signing key must be its "
                       "owner's alone: chmod 600 " +
                       open_key}}) {
    const auto run = Tool(
        {"publish", "--key", key, "--version", "v0.1.3", "--out", out_, Linux(v3_), Windows(win_)});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "corvane-release: " + want + "\n");
    EXPECT_EQ(Snapshot(out_), before);
  }
  // A publish into the folder while another one writes there.
  const int held = ::open(out_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto run = Publish("v0.1.3", {Linux(v3_), Windows(win_)});
  ::close(held);
  EXPECT_EQ(run.err, "corvane-release: another publish is writing to " + out_ + "\n");
  EXPECT_EQ(Snapshot(out_), before);
}

TEST_F(ReleaseTool, PublishesWhatTheAgentsCheckAccepts) {
  const auto run = Publish("v0.1.3", {"--released-at", "2026-12-01T10:00:00Z", "--minimum",
                                      "v0.1.1", Linux(v3_), Windows(win_)});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "published v0.1.3 in " + out_ + " (2 program files), signed by " +
                         TestPublicKey() + "\n");
  EXPECT_EQ(ReadTextFile(out_ + "/VERSION"), "v0.1.3\n");
  const std::string manifest = ReadTextFile(out_ + "/v0.1.3/manifest.json");
  EXPECT_THAT(manifest, ::testing::StartsWith(
                            "{\"version\":\"v0.1.3\",\"releasedAt\":\"2026-12-01T10:00:00Z\","
                            "\"artifacts\":[{\"os\":\"linux\",\"arch\":\"amd64\",\"path\":"
                            "\"linux-amd64/corvane-agent\",\"sha256\":\""));
  EXPECT_THAT(manifest, HasSubstr("\"path\":\"windows-amd64/corvane-agent.exe\""));
  EXPECT_THAT(manifest, ::testing::EndsWith(",\"minimumVersion\":\"v0.1.1\"}\n"));
  EXPECT_EQ(ReadTextFile(out_ + "/v0.1.3/linux-amd64/corvane-agent"), ReadTextFile(v3_));
  EXPECT_EQ(ReadTextFile(out_ + "/v0.1.3/windows-amd64/corvane-agent.exe"), ReadTextFile(win_));
  EXPECT_THAT(ReadTextFile(out_ + "/v0.1.3/manifest.json.sig"),
              ::testing::StartsWith("untrusted comment: corvane-agent release v0.1.3\n"));
  EXPECT_EQ(fs::status(out_ + "/v0.1.3/manifest.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  for (const auto& [path, content] : Snapshot(out_)) {
    EXPECT_FALSE(path.ends_with(".partial")) << path;
  }
  const auto verify = Tool({"verify", "--public-key", TestPublicKey(), out_});
  EXPECT_EQ(verify.exit_code, 0) << verify.out;
  EXPECT_EQ(verify.out, "ok: " + out_ + " verifies\n");

  // Linux left out on purpose, and said so to both commands.
  const std::string windows_only = dir_ / "windows-only";
  const auto published = Publish("v0.1.3", {"--no-linux", Windows(win_)}, windows_only);
  ASSERT_EQ(published.exit_code, 0) << published.err;
  EXPECT_EQ(Tool({"verify", "--public-key", TestPublicKey(), "--no-linux", windows_only}).out,
            "ok: " + windows_only + " verifies\n");
  EXPECT_EQ(Tool({"verify", "--public-key", TestPublicKey(), windows_only}).exit_code, 1);
}

// Puts `bytes` in place of the release's `os`/amd64 file (none: takes it out)
// and signs the manifest to match, as a publisher's mistake signed in good
// faith would be.
void ReplaceSigned(const std::string& dir, const std::string& os,
                   const std::optional<std::string>& bytes) {
  const std::string folder = dir + "/v0.1.3";
  auto manifest = boost::json::parse(ReadTextFile(folder + "/manifest.json")).as_object();
  boost::json::array kept;
  for (auto& entry : manifest["artifacts"].as_array()) {
    auto& artifact = entry.as_object();
    if (artifact["os"].as_string() == os) {
      if (!bytes) continue;
      WriteTextFile(folder + "/" + std::string(artifact["path"].as_string()), *bytes);
      artifact["sha256"] = *Sha256Hex(std::as_bytes(std::span(*bytes)));
      artifact["bytes"] = static_cast<std::int64_t>(bytes->size());
    }
    kept.push_back(entry);
  }
  manifest["artifacts"] = kept;
  const std::string text = boost::json::serialize(manifest) + "\n";
  WriteTextFile(folder + "/manifest.json", text);
  WriteTextFile(folder + "/manifest.json.sig", TestSignatureFile(text));
}

TEST_F(ReleaseTool, VerifyReportsEachProblemOnALine) {
  ASSERT_EQ(Publish("v0.1.3", {Linux(v3_), Windows(win_)}).exit_code, 0);
  const std::string other_key = OtherPublicKey();
  const std::string win_size = std::to_string(fs::file_size(win_));
  const std::string spoilt_linux = dir_ / "spoilt/v0.1.3/linux-amd64/corvane-agent";
  const std::string spoilt_win = dir_ / "spoilt/v0.1.3/windows-amd64/corvane-agent.exe";
  const std::string other_key_said = " was built with the release key \"" + TestPublicKey() +
                                     "\", not this key's " + other_key +
                                     ": agents that install it would refuse every later release\n";
  struct Case {
    std::string what;
    std::function<void(const std::string& dir)> spoil;
    std::string key;
    std::string want;
  };
  const Case cases[] = {
      {"wrong key", [](const std::string&) {}, other_key,
       "refusing the published release: signature does not verify\nlinux/amd64: " + spoilt_linux +
           other_key_said + "windows/amd64: " + spoilt_win + other_key_said},
      // Signed, so only a check of the files themselves finds these.
      {"linux file of another version",
       [this](const std::string& dir) { ReplaceSigned(dir, "linux", ReadTextFile(v2_)); },
       TestPublicKey(),
       "linux/amd64: " + spoilt_linux + " --version prints \"v0.1.2\", want \"v0.1.3\"\n"},
      {"windows file that is the linux one",
       [this](const std::string& dir) { ReplaceSigned(dir, "windows", ReadTextFile(v3_)); },
       TestPublicKey(), "windows/amd64: " + spoilt_win + " is not a Windows executable (PE)\n"},
      {"windows file of another version",
       [](const std::string& dir) {
         ReplaceSigned(dir, "windows", WindowsStandIn("v0.1.2", TestPublicKey()));
       },
       TestPublicKey(),
       "windows/amd64: " + spoilt_win + " is version \"v0.1.2\", want \"v0.1.3\"\n"},
      {"no linux file", [](const std::string& dir) { ReplaceSigned(dir, "linux", std::nullopt); },
       TestPublicKey(),
       "release v0.1.3 has no linux/amd64 binary: Linux agents refuse it at every check\n"},
      {"file cut short",
       [](const std::string& dir) {
         WriteTextFile(dir + "/v0.1.3/windows-amd64/corvane-agent.exe", "MZ");
       },
       TestPublicKey(),
       "windows/amd64 windows-amd64/corvane-agent.exe: downloaded 2 bytes, the manifest says " +
           win_size + "\n"},
      {"manifest changed and a file gone",
       [](const std::string& dir) {
         WriteTextFile(dir + "/v0.1.3/manifest.json",
                       ReadTextFile(dir + "/v0.1.3/manifest.json") + " ");
         fs::remove(dir + "/v0.1.3/linux-amd64/corvane-agent");
       },
       TestPublicKey(),
       "refusing the published release: signature does not verify\nlinux/amd64 "
       "linux-amd64/corvane-agent: open " +
           (dir_ / "spoilt/v0.1.3/linux-amd64/corvane-agent") + ": no such file or directory\n"},
      {"VERSION not a tag",
       [](const std::string& dir) { WriteTextFile(dir + "/VERSION", "latest\n"); }, TestPublicKey(),
       "VERSION names \"latest\", which is not a release tag\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string spoilt = dir_ / "spoilt";
    fs::remove_all(spoilt);
    fs::copy(out_, spoilt, fs::copy_options::recursive);
    c.spoil(spoilt);
    const auto run = Tool({"verify", "--public-key", c.key, spoilt});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, c.want);
  }
}

TEST_F(ReleaseTool, KeygenMakesAnOwnerOnlyKeyOnceThatOpensslReads) {
  const std::string keys = dir_ / "keys";
  const auto made = Tool({"keygen", "--out", keys});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string key_file = keys + "/corvane-release.key";
  ExpectNoSecret(made, key_file);
  ASSERT_EQ(made.out.size(), 45u) << made.out;
  const std::string public_key = made.out.substr(0, 44);
  EXPECT_EQ(DecodeBase64(public_key)->size(), 32u);
  EXPECT_EQ(ReadTextFile(keys + "/corvane-release.pub"), made.out);
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(keys.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The file is the usual PKCS#8 form: openssl finds the same public key in it.
  const auto openssl =
      RunProcess({"/bin/sh", "-c",
                  "openssl pkey -in \"$0\" -pubout -outform DER | tail -c 32 | base64", key_file});
  EXPECT_EQ(openssl.out, public_key + "\n");

  // A second run, or a link planted at the key's name, replaces nothing.
  const std::string pem = ReadTextFile(key_file);
  const auto again = Tool({"keygen", "--out", keys});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err,
            "corvane-release: " + key_file + " already exists; a private key is never replaced\n");
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(ReadTextFile(key_file), pem);
  const std::string planted = dir_ / "planted";
  fs::create_directories(planted);
  fs::create_symlink(dir_ / "elsewhere", planted + "/corvane-release.key");
  EXPECT_EQ(Tool({"keygen", "--out", planted}).exit_code, 1);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

// Each write of a publish is stopped in turn by a failing rename: VERSION
// still names the previous release, which verifies whole, so an agent polling
// then sees the previous release; the new one appears only with VERSION.
TEST_F(ReleaseTool, VersionIsWrittenLastSoAStoppedPublishLeavesThePreviousRelease) {
  WriteTextFile(dir_ / "old.exe", WindowsStandIn("v0.1.2", TestPublicKey()));
  ASSERT_EQ(Publish("v0.1.2", {Linux(v2_), Windows(dir_ / "old.exe")}).exit_code, 0);
  const std::vector<std::string> steps{
      "v0.1.3/linux-amd64/corvane-agent", "v0.1.3/windows-amd64/corvane-agent.exe",
      "v0.1.3/manifest.json.sig", "v0.1.3/manifest.json", "VERSION"};
  const std::string shim =
      std::string(std::getenv("CORVANE_BIN_DIR")) + "/tests/libcorvane_fault_shim.so";
  for (std::size_t stop = 0; stop < steps.size(); ++stop) {
    SCOPED_TRACE(steps[stop]);
    const std::string copy = dir_ / ("stopped-" + std::to_string(stop));
    fs::copy(out_, copy, fs::copy_options::recursive);
    const auto run = Tool({"publish", "--key", TestKeyPath(), "--version", "v0.1.3", "--out", copy,
                           Linux(v3_), Windows(win_)},
                          // A sanitizer build's runtime must come first unless told otherwise;
                          // the shim is preloaded ahead of it.
                          {{"LD_PRELOAD", shim},
                           {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                           {"CORVANE_FAULT", "rename:EIO:/" + steps[stop] + ".partial"}});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err, HasSubstr("rename " + copy + "/" + steps[stop] + ".partial"));
    // The release's own files up to the stopped one; VERSION is the old one.
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
      EXPECT_EQ(fs::exists(copy + "/" + steps[i]), i < stop) << steps[i];
    }
    EXPECT_EQ(ReadTextFile(copy + "/VERSION"), "v0.1.2\n");
    const auto verify = Tool({"verify", "--public-key", TestPublicKey(), copy});
    EXPECT_EQ(verify.exit_code, 0) << verify.out;
  }
  // Unhindered, the same publish completes over what a stopped one left.
  const std::string copy = dir_ / "stopped-4";
  const auto run = Tool({"publish", "--key", TestKeyPath(), "--version", "v0.1.3", "--out", copy,
                         Linux(v3_), Windows(win_)});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ReadTextFile(copy + "/VERSION"), "v0.1.3\n");
  EXPECT_EQ(Tool({"verify", "--public-key", TestPublicKey(), copy}).exit_code, 0);
}

}  // namespace
}  // namespace corvane::testing
