// The updater against a real release server on loopback: what it fetches,
// what it refuses, and what an install leaves beside the executable.
#include "update/updater.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/crypto.hpp"
#include "base/file_lock.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "release_fixture.hpp"
#include "update/record.hpp"
#include "update/signature.hpp"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::ReadTextFile;
using corvane::testing::Release;
using corvane::testing::ReleaseServer;
using corvane::testing::TempDir;
using corvane::testing::WriteTextFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Checks an Updater inside the test process, with its collaborators replaced: a queue of fixed
// depth, a log kept in a string and a list of requested restarts. The fixture points the updater
// at a file in a temporary folder, and tests publish a release, call Check, Install, Run or
// OnStart, then compare the error text, the log and the folder. Some tests change `version`
// between calls to play the next process, because the updater acts as the version it is told it
// is. The step hook throws to stop an install partway.
class FixedQueue final : public Queue {
 public:
  explicit FixedQueue(Result<std::int64_t> depth) : depth_(std::move(depth)) {}
  Result<std::int64_t> Depth() const override { return depth_; }

 private:
  Result<std::int64_t> depth_;
};

// An installation folder holding a stand-in for the running executable, and
// an Updater that looks after it.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This text is no program. It suffices where the old executable is merely moved and compared;
    // tests that run whatever is left under the name write a real agent copy first.
    WriteTextFile(exe(), "the running binary");
    // The null pointer stands for no queue, which does not hold an install back. The trailing
    // slash is there to be stripped when addresses are built.
    auto made = Updater::New(
        "v0.1.2", server_.url() + "/", corvane::testing::TestPublicKey(), nullptr,
        [this](const std::string& r) { restarts_.push_back(r); }, log_);
    ASSERT_TRUE(made) << made.error().text();
    updater_ = std::move(*made);
    // Has to be set before an install: the staged file, ".old", ".rejected" and the record are all
    // looked for beside this path, and it keeps them inside the temporary folder.
    updater_->exe_path = exe();
  }
  std::string exe() const { return dir_ / "corvane-agent"; }
  static std::string NewBinary() { return ReadTextFile(corvane::testing::AgentCopyPath("v0.1.3")); }
  // Lists everything but the lock file, so an exact comparison also catches leftover staged files
  // and stray records.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      // The update lock's file stays once made; it holds no state.
      if (entry.path().filename() == "update.lock") continue;
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // A kill leaves the staged file behind, while the exception that stands in
  // for it here unwinds the install, which removes it: the hook keeps a copy
  // at the step and `Killed` puts it back.
  void KeepStaged() {
    // Emptied first, so that a file kept at an earlier step does not come back at a later one.
    // Where the step falls after the staged file was moved into place, nothing is kept.
    fs::remove_all(kept_.path());
    fs::create_directories(kept_.path());
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().starts_with("corvane-agent.new")) {
        fs::copy_file(entry.path(), kept_.path() / entry.path().filename());
      }
    }
  }
  void Killed() {
    for (const auto& entry : fs::directory_iterator(kept_.path())) {
      // The unwinding normally has removed the file already; overwriting covers the case where it
      // is still there.
      fs::copy_file(entry.path(), dir_.path() / entry.path().filename(),
                    fs::copy_options::overwrite_existing);
    }
  }

  ReleaseServer server_;
  TempDir dir_;
  TempDir kept_;
  // Declared before the logger that appends to it, and the logger before the updater that uses it.
  // Members are destroyed in reverse order, so neither is gone while something still refers to it.
  std::string logged_;
  Logger log_{[this](std::string_view line) { logged_ += line; }};
  std::vector<std::string> restarts_;
  std::unique_ptr<Updater> updater_;
  Context ctx_;
};

TEST_F(UpdaterTest, CheckReadsTheTagAndRefusesWhatIsNotProven) {
  struct Case {
    std::string name;
    Release release;
    std::string version_file;  // replaces VERSION when not empty
    std::string want_error;    // empty: the manifest comes back
  };
  const std::string long_text(100, 'x');
  // In the second row the file is 6 + 1100 + 4 = 1110 bytes long. Reading stops at 1024, so "tail"
  // is never seen and the spaces are trimmed, leaving "v0.1.3". In the fourth, 100 characters are
  // cut to 40 and "..." for the message. In the fifth, "0.1.3" and "v0.1.3" rank the same, but the
  // comparison is of the text, so the release is refused.
  const Case cases[] = {
      {"plain", {}, "", ""},
      {"cut at 1024 bytes", {}, "v0.1.3" + std::string(1100, ' ') + "tail", ""},
      {"not a tag", {}, "latest\n", R"(VERSION names "latest", which is not a release tag)"},
      {"long text clipped",
       {},
       long_text,
       "VERSION names \"" + long_text.substr(0, 40) + "...\", which is not a release tag"},
      {"ranks equal but differs",
       {.manifest_version = "0.1.3"},
       "",
       "VERSION names v0.1.3 but the manifest published there is for 0.1.3"},
      {"tampered manifest",
       {.tamper = true},
       "",
       "refusing the published release: signature does not verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Release release = c.release;
    // Check reads the version, the manifest and its signature but does not fetch or run the
    // program, so any content will do.
    release.binary = "program";
    // Publishing writes VERSION anew, which undoes what the previous case put there. The override
    // therefore has to come after it.
    server_.Publish(release);
    if (!c.version_file.empty()) WriteTextFile(server_.root() + "/VERSION", c.version_file);
    auto manifest = updater_->Check(ctx_);
    if (c.want_error.empty()) {
      ASSERT_TRUE(manifest) << manifest.error().text();
      EXPECT_EQ(manifest->version, "v0.1.3");
    } else {
      ASSERT_FALSE(manifest);
      EXPECT_EQ(manifest.error().text(), c.want_error);
    }
  }
  // Confirms that the signature is fetched from the folder named by the tag, that no doubled slash
  // arises from the base address, and that requests carry the running version.
  EXPECT_THAT(server_.Requests(),
              HasSubstr("GET /v0.1.3/manifest.json.sig corvane-agent/v0.1.2\n"));
}

TEST_F(UpdaterTest, CheckSaysWhichFileIsMissing) {
  auto nothing = updater_->Check(ctx_);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().text(), "fetching " + server_.url() + "/VERSION: 404 Not Found");

  server_.Publish({.binary = "program"});
  // The manifest is still served, so this shows that a manifest without a signature is refused.
  // The message names the missing piece as well as the address.
  fs::remove(server_.root() + "/v0.1.3/manifest.json.sig");
  auto unsigned_release = updater_->Check(ctx_);
  ASSERT_FALSE(unsigned_release);
  EXPECT_EQ(unsigned_release.error().text(), "fetching the signature: fetching " + server_.url() +
                                                 "/v0.1.3/manifest.json.sig: 404 Not Found");
}

TEST_F(UpdaterTest, TwoTrailingSlashesLeaveOneInTheAddresses) {
  // One slash is removed and no more: "//" leaves "/", and adding "/VERSION" gives "//VERSION" in
  // the request. The restart callback can be null because this test does not go beyond Check.
  auto doubled = Updater::New("v0.1.2", server_.url() + "//", corvane::testing::TestPublicKey(),
                              nullptr, nullptr, log_);
  ASSERT_TRUE(doubled);
  EXPECT_EQ((*doubled)->base_url, server_.url() + "/");
  server_.Publish({.binary = "program"});
  EXPECT_TRUE((*doubled)->Check(ctx_));
  EXPECT_THAT(server_.Requests(), HasSubstr("GET //VERSION "));
}

TEST_F(UpdaterTest, SelfUpdateIsOffWithoutAKeyOrOutsideARelease) {
  updater_->public_key = "";
  EXPECT_EQ(updater_->Enabled().error().text(),
            "self-update is off: this build carries no signing key");
  updater_->public_key = corvane::testing::TestPublicKey();
  updater_->version = "dev";
  auto check = updater_->Check(ctx_);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().text(), R"(self-update is off: "dev" is not a release build)");
  EXPECT_TRUE(Is(check.error(), ErrSelfUpdateOff));
  // Run stays silent when self-update is off: no log line and, as the request log shows, not a
  // single GET, even after the failed Check above.
  updater_->Run(ctx_);
  EXPECT_EQ(logged_, "");
  EXPECT_EQ(server_.Requests().find("GET"), std::string::npos);
}

TEST_F(UpdaterTest, InstallRefusesAFileThatDoesNotMatchAndTouchesNothing) {
  const std::string binary = NewBinary();
  struct Case {
    std::string name;
    Release release;
    std::string want_error;
  };
  // A digest has 64 hexadecimal digits, here 6 + 58. The capitals show that the message repeats
  // the manifest's text unchanged.
  const std::string upper_digest = "ABCDEF" + std::string(58, '0');
  // Each row fails at a different stage: the download's length, its digest, its answer to a
  // version query, starting it at all, and fetching it. The first announces one byte less than is
  // served, so a single extra byte is enough to refuse. The fourth message contains the staged
  // file's name, which ends in this process's id.
  const Case cases[] = {
      {"one byte more than announced",
       {.binary = binary, .bytes = static_cast<std::int64_t>(binary.size()) - 1},
       fmt::format("downloaded {} bytes, the manifest says {}", binary.size(), binary.size() - 1)},
      {"wrong digest",
       {.binary = binary, .sha256 = upper_digest},
       "checksum mismatch: got " + *Sha256Hex(std::as_bytes(std::span(binary))) +
           ", the signed manifest says " + upper_digest},
      {"reports another version",
       {.tag = "v0.1.4", .manifest_version = "v0.1.4", .binary = binary},
       R"(the downloaded binary reports version "v0.1.3", the manifest says "v0.1.4")"},
      {"will not run",
       {.binary = "not a program"},
       fmt::format("the downloaded binary will not run: starting {}.new.{}: exec format error",
                   exe(), OwnProcessId())},
      {"program file missing",
       {.binary = binary, .path = "x"},
       "fetching " + server_.url() + "/v0.1.3/elsewhere: 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Publish(c.release);
    auto manifest = updater_->Check(ctx_);
    // Every case passes Check, since the manifests are properly signed. What is wrong with them
    // shows only when Install compares the program with the manifest.
    ASSERT_TRUE(manifest) << manifest.error().text();
    // Changed after the signature was verified, because the aim is an address that gives 404 and
    // not a refused manifest.
    if (c.name == "program file missing") manifest->artifacts[0].path = "elsewhere";
    auto installed = updater_->Install(ctx_, *manifest);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text(), c.want_error);
    // A failed install must leave neither a staged file nor a ".old" nor a record. A leftover
    // record would put the running version on a probation it is not due.
    EXPECT_EQ(Files(), std::vector<std::string>{"corvane-agent"});
    EXPECT_EQ(ReadTextFile(exe()), "the running binary");
  }
  // A manifest built by hand with a platform the test does not run on. Install gives up before any
  // download, as there is no entry to pick.
  Manifest elsewhere{.version = "v0.1.3", .artifacts = {{.os = "plan9", .arch = "amd64"}}};
  EXPECT_EQ(updater_->Install(ctx_, elsewhere).error().text(),
            fmt::format("release v0.1.3 has no {}/{} binary", ThisOS(), ThisArch()));
}

TEST_F(UpdaterTest, RunInstallsANewerReleaseAndAsksForARestart) {
  const std::string binary = NewBinary();
  server_.Publish({.binary = binary});
  updater_->Run(ctx_);
  EXPECT_EQ(restarts_, std::vector<std::string>{"updated to v0.1.3"});
  EXPECT_EQ(Files(),
            (std::vector<std::string>{"corvane-agent", "corvane-agent.old", "update-state.json"}));
  EXPECT_EQ(ReadTextFile(exe()), binary);
  // The installed file must be executable whatever mode the download was created with; the mask
  // drops type bits and compares permissions alone.
  EXPECT_EQ(fs::status(exe()).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(ReadTextFile(exe() + ".old"), "the running binary");
  auto state = ReadStateFile(dir_ / "update-state.json");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->installed, "v0.1.3");
  EXPECT_EQ(state->previous, "v0.1.2");
  EXPECT_EQ(state->previous_exe, exe() + ".old");
  // Zero means installed but not started yet; the first start of the new version raises it.
  EXPECT_EQ(state->boots, 0);
  // A UTC time in the form "2026-12-15T08:00:00Z" has 20 characters. The length is checked because
  // the time itself varies.
  EXPECT_EQ(state->installed_at.size(), 20u) << state->installed_at;
  EXPECT_THAT(logged_, HasSubstr("msg=\"checked for updates\" running=v0.1.2 published=v0.1.3\n"));
  EXPECT_THAT(logged_, HasSubstr("msg=\"update installed, restarting\" from=v0.1.2 to=v0.1.3\n"));
}

TEST_F(UpdaterTest, RunWaitsForAShallowQueueUnlessBelowTheMinimum) {
  struct Case {
    std::string name;
    Result<std::int64_t> depth;
    std::string minimum;
    bool installs;
    std::string logs;
  };
  // The limit is inclusive: 50 waiting entries still allow an install, 51 do not. A depth that
  // cannot be read defers the update like a deep queue. In the third row the running v0.1.2 is
  // below the minimum v0.1.3, which overrides the queue.
  const Case cases[] = {
      {"deep", 51, "", false,
       "msg=\"skipping an available update while the queue is deep\" available=v0.1.3 "
       "running=v0.1.2"},
      {"unmeasurable", Fail(Error("spool gone")), "", false,
       "msg=\"cannot measure the queue; deferring the update\" err=\"spool gone\""},
      {"deep but below the minimum", 51, "v0.1.3", true,
       "msg=\"the running version is below the published minimum; updating now\" "
       "running=v0.1.2 minimum=v0.1.3"},
      {"exactly 50", 50, "", true, "msg=\"update installed, restarting\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The third case really installs, so the executable, ".old", the restarts and the log are
    // reset before each one. Otherwise a case could pass on what the case before it left.
    WriteTextFile(exe(), "the running binary");
    fs::remove(exe() + ".old");
    restarts_.clear();
    logged_.clear();
    FixedQueue queue(c.depth);
    // The updater keeps a bare pointer and does not own the queue, so the object has to live
    // through the Run below; each round sets a new one.
    updater_->queue = &queue;
    server_.Publish({.binary = NewBinary(), .minimum_version = c.minimum});
    updater_->Run(ctx_);
    EXPECT_EQ(restarts_.size(), c.installs ? 1u : 0u);
    EXPECT_THAT(logged_, HasSubstr(c.logs));
  }
}

TEST_F(UpdaterTest, NothingNewerOnlyLogsTheCheck) {
  updater_->version = "v0.1.3";
  // The minimum is above both the running and the published version. It must not force anything
  // here, since reinstalling v0.1.3 would not meet it and would repeat at every check.
  server_.Publish({.binary = NewBinary(), .minimum_version = "v0.2.0"});
  updater_->Run(ctx_);
  EXPECT_TRUE(restarts_.empty());
  EXPECT_EQ(std::count(logged_.begin(), logged_.end(), '\n'), 1) << logged_;
  EXPECT_THAT(logged_, HasSubstr("msg=\"checked for updates\" running=v0.1.3 published=v0.1.3"));
}

// A release this site rolled back would fail again: installed at every
// check, its probation would hold the site dark for ever. It stays out until
// the kept ".rejected" file is removed; a later release goes in.
TEST_F(UpdaterTest, AReleaseRolledBackHereIsNotInstalledAgain) {
  // Recreates what a rollback leaves behind: the failed release kept beside the restored
  // executable.
  WriteTextFile(exe() + ".rejected", NewBinary());
  server_.Publish({.binary = NewBinary()});
  updater_->Run(ctx_);
  EXPECT_TRUE(restarts_.empty());
  EXPECT_EQ(ReadTextFile(exe()), "the running binary");
  EXPECT_THAT(logged_,
              HasSubstr("level=WARN msg=\"not installing a release that was rolled back on "
                        "this site\" available=v0.1.3 err=\"v0.1.3 was rolled back on "
                        "this site; remove " +
                        exe() + ".rejected to let it be installed once more\"\n"));
  // An older version kept as rejected does not hold back a newer release.
  WriteTextFile(exe() + ".rejected", ReadTextFile(corvane::testing::AgentCopyPath("v0.1.2")));
  // The server still offers the same v0.1.3. What changed is the version kept in ".rejected", so
  // that version decides and not the mere presence of the file.
  updater_->Run(ctx_);
  EXPECT_EQ(restarts_, std::vector<std::string>{"updated to v0.1.3"});
}

TEST_F(UpdaterTest, ADeadlineOrAStopEndsADownloadAtOnce) {
  updater_->base_url = server_.url() + "/hang";
  // Short enough for the test to hit it. The deadline shows up in the error text, which tells it
  // apart from the cancellation below.
  updater_->check_timeout = 300ms;
  auto late = updater_->Check(ctx_);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(),
            "fetching " + server_.url() + "/hang/VERSION: context deadline exceeded");

  // Raised well above the 5 s allowed at the end, so that a prompt return can come only from the
  // cancellation and not from this timeout.
  updater_->check_timeout = 30s;
  std::thread stopper([this] {
    std::this_thread::sleep_for(200ms);
    ctx_.Cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto stopped = updater_->Check(ctx_);
  // Joined before the assertion that follows: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole program.
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(),
            "fetching " + server_.url() + "/hang/VERSION: context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// Runs the openssl command-line tool; fails the test when it fails.
void OpenSsl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = corvane::testing::RunProcess(argv);
  // A failure returns from this helper and marks the test as failed, but the caller continues with
  // its next step.
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

TEST(UpdaterTls, TrustsTheAuthorityNamedBySslCertFileOnly) {
  TempDir pki;
  // A throwaway authority, valid for two days. `-nodes` leaves the key unencrypted, so openssl
  // does not stop to ask for a passphrase.
  OpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", pki / "ca.key", "-out", pki / "ca.pem", "-days", "2", "-subj", "/CN=test ca",
           "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
  // The server is addressed by IP number, so the certificate needs that number as an alternative
  // name; the common name given below would not match it.
  WriteTextFile(pki / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
  OpenSsl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           pki / "server.key", "-out", pki / "server.csr", "-subj", "/CN=release server"});
  OpenSsl({"x509", "-req", "-in", pki / "server.csr", "-CA", pki / "ca.pem", "-CAkey",
           pki / "ca.key", "-CAcreateserial", "-days", "2", "-extfile", pki / "ext.cnf", "-out",
           pki / "server.pem"});
  ReleaseServer server(pki / "server.pem", pki / "server.key");
  server.Publish({.binary = "program"});
  Logger log([](std::string_view) {});
  auto updater = Updater::New("v0.1.2", server.url(), corvane::testing::TestPublicKey(), nullptr,
                              nullptr, log);
  ASSERT_TRUE(updater);
  Context ctx;

  // Set after the updater was made, so the variable has to be read when a check runs. It is
  // removed again before the first assertion, so that a failure does not leave it set for other
  // tests in this process.
  ASSERT_EQ(::setenv("SSL_CERT_FILE", (pki / "ca.pem").c_str(), 1), 0);
  auto trusted = (*updater)->Check(ctx);
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(trusted) << trusted.error().text();
  EXPECT_EQ(trusted->version, "v0.1.3");

  // The same updater and server as before, with only the variable gone. A failure here shows that
  // trust from the earlier check is not carried over. The error is searched for one word because
  // the rest comes from the TLS library.
  auto untrusted = (*updater)->Check(ctx);
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().text(), HasSubstr("fetching " + server.url() + "/VERSION: "));
  EXPECT_THAT(untrusted.error().text(), HasSubstr("certificate"));
}

// Thrown by the step hook to stop an install. It does not derive from std::exception, so a handler
// for that type would not swallow it on the way out.
struct Crash {};

// An install stopped after each of its file-system steps, as a kill would
// stop it: the file under the executable's name runs, and at its next start
// the record agrees with the files (the new version on probation with the
// previous one beside it, or the previous version with no record).
TEST_F(UpdaterTest, AnInstallStoppedAfterAnyStepLeavesARunnableExecutable) {
  const std::string running = ReadTextFile(corvane::testing::AgentCopyPath("v0.1.2"));
  server_.Publish({.binary = NewBinary()});
  auto manifest = updater_->Check(ctx_);
  ASSERT_TRUE(manifest) << manifest.error().text();
  // Has no end condition because the number of steps is not fixed here. With N steps, rounds 1 to
  // N crash, and round N + 1 runs the install to its end and leaves the loop at the bottom.
  for (int stop_after = 1;; ++stop_after) {
    SCOPED_TRACE(fmt::format("stopped after step {}", stop_after));
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    // A real agent copy, as the file under the name is started below whichever version it turns
    // out to be.
    WriteTextFile(exe(), running);
    fs::permissions(exe(), fs::perms(0755));
    int steps = 0;
    // Set anew in each round, because the round before left here whatever version it found on
    // disk.
    updater_->version = "v0.1.2";
    updater_->step_hook = [&](std::string_view) {
      if (++steps != stop_after) return;
      // Must come before the throw: unwinding out of Install removes the staged file, and a real
      // kill would not.
      KeepStaged();
      throw Crash{};
    };
    bool crashed = false;
    try {
      EXPECT_TRUE(updater_->Install(ctx_, *manifest));
    } catch (const Crash&) {
      crashed = true;
      Killed();
    }
    // The hook refers to variables of this round and would count the second install below as
    // further steps, so it is taken off as soon as the first one has ended.
    updater_->step_hook = nullptr;

    Context ctx;
    // Asks the file under the name what it is, as a service manager would start it without knowing
    // how far the install got. The answer decides which half of the checks below applies.
    auto version = RunForOutput({exe(), "--version"}, ctx, std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(version) << "nothing runnable under the executable's name";
    updater_->version = std::string(TrimSpace(*version));
    logged_.clear();
    // OnStart returns true when it rolls back. A single interrupted install must not lead to that,
    // whichever version is in place.
    EXPECT_FALSE(updater_->OnStart());
    // Nothing was rolled back, and the start clears what the installer left.
    EXPECT_THAT(logged_, Not(HasSubstr("rolled back")));
    for (const std::string& name : Files()) EXPECT_FALSE(name.starts_with("corvane-agent.new"));
    auto state = ReadStateFile(dir_ / "update-state.json");
    // A stop after the swap leaves the new version, which needs a record with its first start
    // counted and a runnable way back. A stop before it leaves the old one, where a surviving
    // record would describe an install that did not happen.
    if (updater_->version == "v0.1.3") {
      ASSERT_TRUE(state) << "the new version runs without probation";
      EXPECT_EQ(state->boots, 1);
      EXPECT_EQ(state->previous, "v0.1.2");
      EXPECT_EQ(ReadTextFile(state->previous_exe), running);
    } else {
      EXPECT_EQ(updater_->version, "v0.1.2");
      EXPECT_FALSE(state) << "a record that no start clears";
      // And the next install goes through, leaving nothing of the first.
      ASSERT_TRUE(updater_->Install(ctx_, *manifest));
      // The retried install must save the true old executable, not a remnant of the interrupted
      // attempt.
      EXPECT_EQ(ReadTextFile(exe() + ".old"), running);
      EXPECT_EQ(Files(), (std::vector<std::string>{"corvane-agent", "corvane-agent.old",
                                                   "update-state.json"}));
    }
    if (!crashed) break;
  }
}

// A stand-in release that answers "--version" as a build of `version` would.
std::string ScriptReporting(const std::string& version) {
  // The script ignores its arguments, so the version query of an install gets the expected answer
  // without a build of that version.
  return "#!/bin/sh\necho " + version + "\n";
}

// While an installed version is unconfirmed, ".old" is the only copy of the
// last confirmed version: a newer release goes in over the unconfirmed one
// and is on probation against that same ".old"; a second install of the
// release already in place changes nothing.
TEST_F(UpdaterTest, ASecondInstallNeverReplacesThePreviousVersion) {
  const std::string running = ReadTextFile(corvane::testing::AgentCopyPath("v0.1.2"));
  WriteTextFile(exe(), running);
  fs::permissions(exe(), fs::perms(0755));
  server_.Publish({.binary = NewBinary()});
  auto manifest = updater_->Check(ctx_);
  ASSERT_TRUE(manifest) << manifest.error().text();
  ASSERT_TRUE(updater_->Install(ctx_, *manifest));
  const auto record = ReadStateFile(dir_ / "update-state.json");

  // The same release again, from a process still running v0.1.2.
  logged_.clear();
  // The updater still believes it is v0.1.2, so to it the release looks newer. It has to notice
  // that the file on disk is already v0.1.3; otherwise it would move that file over the only copy
  // of v0.1.2.
  EXPECT_TRUE(updater_->Install(ctx_, *manifest));
  EXPECT_THAT(logged_, HasSubstr("msg=\"the release is already in place\" version=v0.1.3\n"));
  EXPECT_EQ(ReadTextFile(exe() + ".old"), running);
  // Compares the whole record, so a changed time or a reset count would show as well.
  EXPECT_EQ(ReadStateFile(dir_ / "update-state.json"), record);

  // A newer one (a forced fix, say) while v0.1.3 is on probation, from the
  // unconfirmed v0.1.3 itself.
  updater_->version = "v0.1.3";
  // Counts one start of v0.1.3, so the record holds 1. The 0 expected after the next install then
  // proves that the new version gets a probation of its own.
  ASSERT_EQ(updater_->CountStart(), Updater::Start::kCounted);
  const std::string fix = ScriptReporting("v0.1.4");
  server_.Publish({.tag = "v0.1.4", .manifest_version = "v0.1.4", .binary = fix});
  auto newer = updater_->Check(ctx_);
  ASSERT_TRUE(newer) << newer.error().text();
  auto installed = updater_->Install(ctx_, *newer);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(ReadTextFile(exe()), fix);
  EXPECT_EQ(ReadTextFile(exe() + ".old"), running);
  auto state = ReadStateFile(dir_ / "update-state.json");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->installed, "v0.1.4");
  // The record names v0.1.2 although the install was run by v0.1.3, because a version that has not
  // been confirmed is no place to return to.
  EXPECT_EQ(state->previous, "v0.1.2");
  EXPECT_EQ(state->previous_exe, exe() + ".old");
  EXPECT_EQ(state->boots, 0);
  EXPECT_EQ(Files(),
            (std::vector<std::string>{"corvane-agent", "corvane-agent.old", "update-state.json"}));

  // Should the fix fail too, its rollback returns to the confirmed v0.1.2.
  updater_->version = "v0.1.4";
  // Three starts are allowed and the fourth rolls back, the same bound as for an ordinary update.
  // It lands on v0.1.2 and skips v0.1.3.
  for (int start = 1; start <= 3; ++start) EXPECT_FALSE(updater_->OnStart());
  EXPECT_TRUE(updater_->OnStart());
  EXPECT_EQ(ReadTextFile(exe()), running);
  EXPECT_THAT(restarts_, ::testing::Contains("rolled back to v0.1.2"));
}

// An install over an unconfirmed version, stopped after each step: the file
// under the name runs and stays on probation against the confirmed ".old",
// whichever of the two it is.
TEST_F(UpdaterTest, AnInstallOverAnUnconfirmedVersionStoppedAnywhereKeepsTheConfirmedOne) {
  const std::string confirmed = ReadTextFile(corvane::testing::AgentCopyPath("v0.1.2"));
  server_.Publish(
      {.tag = "v0.1.4", .manifest_version = "v0.1.4", .binary = ScriptReporting("v0.1.4")});
  auto manifest = updater_->Check(ctx_);
  ASSERT_TRUE(manifest) << manifest.error().text();
  for (int stop_after = 1;; ++stop_after) {
    SCOPED_TRACE(fmt::format("stopped after step {}", stop_after));
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    // Sets up by hand the state after an install and one start: v0.1.3 in place, v0.1.2 as ".old"
    // and a record that joins them. Writing it directly gives each round the same beginning
    // without running an install first.
    WriteTextFile(exe(), NewBinary());
    fs::permissions(exe(), fs::perms(0755));
    WriteTextFile(exe() + ".old", confirmed);
    fs::permissions(exe() + ".old", fs::perms(0755));
    // One start is already counted. If v0.1.3 is still in place after the stop, the OnStart below
    // makes it 2, which stays under the limit, so a rollback would point to a real fault and not
    // to the count.
    ASSERT_TRUE(
        WriteStateFile(dir_ / "update-state.json", {.installed = "v0.1.3",
                                                    .previous = "v0.1.2",
                                                    .previous_exe = exe() + ".old",
                                                    .boots = 1,
                                                    .installed_at = "2026-12-15T08:00:00Z"}));
    int steps = 0;
    updater_->version = "v0.1.3";
    updater_->step_hook = [&](std::string_view) {
      if (++steps != stop_after) return;
      KeepStaged();
      throw Crash{};
    };
    bool crashed = false;
    try {
      EXPECT_TRUE(updater_->Install(ctx_, *manifest));
    } catch (const Crash&) {
      crashed = true;
      Killed();
    }
    updater_->step_hook = nullptr;

    Context ctx;
    auto version = RunForOutput({exe(), "--version"}, ctx, std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(version) << "nothing runnable under the executable's name";
    updater_->version = std::string(TrimSpace(*version));
    // Besides counting, this start has to bring the record in line with the file actually in
    // place, as the stop may have come between changing one and changing the other.
    EXPECT_FALSE(updater_->OnStart());
    auto state = ReadStateFile(dir_ / "update-state.json");
    ASSERT_TRUE(state) << updater_->version << " runs without probation";
    // Holds for either outcome: v0.1.3 if the stop came before the swap, v0.1.4 after it. In both,
    // the version to return to stays v0.1.2.
    EXPECT_EQ(state->installed, updater_->version);
    EXPECT_EQ(state->previous, "v0.1.2");
    EXPECT_EQ(ReadTextFile(state->previous_exe), confirmed);
    // The staged file put back by `Killed` must be gone, and no second saved executable may have
    // appeared beside the confirmed one.
    EXPECT_EQ(Files(), (std::vector<std::string>{"corvane-agent", "corvane-agent.old",
                                                 "update-state.json"}));
    if (!crashed) break;
  }
}

}  // namespace
}  // namespace corvane::update
