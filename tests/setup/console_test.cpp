// `corvane-agent configure` answered through its standard input, proving the
// settings against the real dispatch-sim before anything is saved.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.hpp"
#include "support/process.hpp"

namespace corvane::testing {
namespace {

// The only key the simulator is started with, so a run that gives it can connect.
constexpr const char* kKey = "5d2c8f0e-3a71-4b9c-8e26-f1a4b7c90d35";
// Shaped like kKey, so it passes the format check and is refused only once the simulator has been
// asked.
constexpr const char* kOtherKey = "9b1e4c7a-62d8-4f05-a3b9-0c5e7d2f8a14";

// A dispatch-sim that knows only kKey.
class Sim {
 public:
  // Port 0 lets the system pick a free port, so runs side by side do not collide. The port
  // actually chosen is read back from the simulator's first line.
  Sim(const std::string& name, int agencies)
      : child_({DispatchSimPath(), "--listen", "127.0.0.1:0", "--keys", kKey, "--name", name,
                "--agencies", std::to_string(agencies)}) {
    EXPECT_TRUE(child_.WaitForStdout("\n", std::chrono::seconds(10))) << child_.Stderr();
    const std::string out = child_.Stdout();
    const std::string prefix = "listening on ";
    url_ = out.substr(prefix.size(), out.find('\n') - prefix.size());
  }
  const std::string& url() const { return url_; }
  std::string Stdout() const { return child_.Stdout(); }

 private:
  // Destroying it kills the simulator, so a Sim has to stay in scope for as long as a configure
  // run is meant to reach it.
  ChildProcess child_;
  std::string url_;
};

class ConfigureTest : public ::testing::Test {
 protected:
  // Only the audio folder is made. The "site" folder that path() points into is left missing, so a
  // successful save has to create it.
  ConfigureTest() { std::filesystem::create_directories(dir_ / "calls"); }

  ProcessResult configure(const std::string& input) {
    return RunProcess({AgentPath(), "configure", "--config", path()}, input);
  }
  std::string path() const { return dir_ / "site/agent.json"; }
  std::string calls() const { return dir_ / "calls"; }
  // One line for each prompt, in the order they are asked: key, audio folder, recorder name,
  // endpoint. A changed order in the agent would put answers into the wrong settings.
  std::string answers(const std::string& key, const std::string& url) const {
    return key + "\n" + calls() + "\n" + "desk-7\n" + url + "\n";
  }

  // Each test gets its own fixture and so its own directory, which means it starts with no saved
  // settings.
  TempDir dir_;
};

TEST_F(ConfigureTest, ClosedInputOnAFreshMachineFailsWithThreeProblems) {
  // Empty input ends at the first prompt, and there is no saved file to fall back on. Key, folder
  // and endpoint are then reported, while the recorder name is not, hence three problems for four
  // questions.
  auto result = configure("");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "3 setting(s) need fixing\n");
  EXPECT_NE(result.out.find("\nThat did not work:\n  API key:       That does not look like a "
                            "API key. It should be a uuid, like "),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\n  Audio folder:  That folder does not exist"), std::string::npos);
  EXPECT_NE(result.out.find("\n  Auvron endpoint: Must start with ws:// or wss://\n"),
            std::string::npos);
  EXPECT_EQ(result.out.find("Recorder name:"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(ConfigureTest, GoodAnswersConnectAndSaveWithEveryDefault) {
  {
    // The simulator stays up for both runs in this block, since the settings are proved against it
    // before they are saved.
    Sim sim("North County Dispatch", 1);
    auto result = configure(answers(kKey, sim.url()));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(
        result.out.ends_with("\nChecking the connection to Auvron... connected.\n"
                             "  Site: North County Dispatch (1 agency)\n"
                             "\nSaved to " +
                             path() + "\nCalls wait in " + (dir_ / "spool") +
                             " until Auvron confirms them; to keep them elsewhere, set "
                             "\"spoolDir\" in that file.\n"
                             "Next: install the service with `corvane-agent service install "
                             "--config " +
                             path() + "`.\n"))
        << result.out;
    auto stored = config::Load(path());
    // This one must stop the test, because the lines below dereference the config. The error's
    // text after the next check is evaluated only when that check fails, which is when there is an
    // error to read.
    ASSERT_TRUE(stored.config);
    EXPECT_FALSE(stored.error) << stored.error->Text();
    EXPECT_EQ(stored.config->dispatch_center_id, kKey);
    EXPECT_EQ(stored.config->source_id, "desk-7");
    EXPECT_EQ(stored.config->destination_url, sim.url());
    EXPECT_EQ(stored.config->captures_dir, calls());
    // The raw text is searched because Load could fill in a default that the file lacks. None of
    // these settings was asked for, yet each must be written out; 21474836480 is 20 * 1024 * 1024
    // * 1024, or 20 GiB.
    const std::string text = ReadTextFile(path());
    for (const char* spelled :
         {"\"spoolDir\": ", "\"maxSpoolBytes\": 21474836480", "\"minDurationMs\": 700",
          "\"pruneCaptures\": \"never\"", "\"backfillHours\": 2"}) {
      EXPECT_NE(text.find(spelled), std::string::npos) << spelled << " in " << text;
    }

    // Four presses of Enter keep everything, the key shown only as "unchanged".
    const std::string before = ReadTextFile(path());
    auto again = configure("\n\n\n\n");
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.out.find("API key\n  Provided by Auvron when this site was set up. Looks like "
                             "7c9e6679-7425-40de-944b-e07fc1f90ae7\n  [unchanged] > \n"),
              std::string::npos)
        << again.out;
    EXPECT_EQ(again.out.find(kKey), std::string::npos);
    EXPECT_EQ(ReadTextFile(path()), before);
  }
}

TEST_F(ConfigureTest, AKeyTheServiceRefusesLeavesTheFileUntouched) {
  Sim sim("North County Dispatch", 2);
  auto first = configure(answers(kKey, sim.url()));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find("  Site: North County Dispatch (2 agencies)\n"), std::string::npos);
  const std::string before = ReadTextFile(path());

  // Only the key is answered and the input then ends. The other three settings come from the saved
  // file, so the run reaches the connection test instead of listing settings to fix, as it does on
  // a fresh machine.
  auto result = configure(std::string(kOtherKey) + "\n");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "connection test failed\n");
  EXPECT_TRUE(result.out.ends_with(
      "Checking the connection to Auvron... failed.\n"
      "  Auvron did not recognise that API key. Check it for typos, or ask Auvron to confirm "
      "it.\n"))
      << result.out;
  // Comparing the whole text also catches a save that rewrote the old values in another form.
  EXPECT_EQ(ReadTextFile(path()), before);
}

TEST_F(ConfigureTest, AnEndpointWhereNothingListensSaysSo) {
  std::string url;
  {
    Sim gone("Gone", 1);  // its port is free again once it has stopped
    // url() refers to a string inside `gone`, so it is copied out before the block ends. Leaving
    // the block kills the simulator and waits for it, so the port has no listener by the time
    // configure tries it.
    url = gone.url();
  }
  auto result = configure(answers(kKey, url));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "connection test failed\n");
  EXPECT_NE(result.out.find("failed.\n  Nothing answered at that endpoint. Check the address, and "
                            "that a firewall is not blocking it.\n"),
            std::string::npos)
      << result.out;
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(ConfigureTest, BadFlagsExitOne) {
  // The last case is a known flag without its value. All three print the flag listing on standard
  // error, and here even -h counts as a failure.
  for (const char* flag : {"--bogus", "-h", "--config"}) {
    SCOPED_TRACE(flag);
    auto result = RunProcess({AgentPath(), "configure", flag});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("where to save the settings"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("open a settings page in a browser instead of asking here"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::testing
