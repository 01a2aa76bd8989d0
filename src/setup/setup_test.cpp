#include "setup/setup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "config/wizard.hpp"
#include "stream/client.hpp"
#include "support/process.hpp"

namespace corvane::setup {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ConsoleTest : public ::testing::Test {
 protected:
  ::corvane::testing::TempDir tmp_;
  void SetUp() override {
    root_ = tmp_.path();
    fs::create_directories(root_ / "calls");
  }

  Status run(const std::string& input) {
    std::istringstream in(input);
    return RunCLI(in, out_, (root_ / "agent.json").string(), "v0.1.2");
  }

  fs::path root_;
  std::ostringstream out_;
};

TEST_F(ConsoleTest, ClosedInputOnAFreshMachineListsTheThreeMissingSettings) {
  auto done = run("");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "3 setting(s) need fixing");
  const std::string host = config::DefaultSourceID();
  const std::string expected =
      "Configuring the Auvron capture agent.\nSettings are saved to " +
      (root_ / "agent.json").string() +
      "\n\n"
      "API key\n  Provided by Auvron when this site was set up. Looks like " +
      std::string(config::kExampleAPIKey) +
      "\n  > "
      "Audio folder\n  Where the recorder writes its calls. The agent reads this and never "
      "writes to it\n  > "
      "Recorder name\n  How this machine is identified to Auvron. Must be different from any "
      "other recorder at this site, and should not be changed once calls are flowing\n  [" +
      host +
      "] > "
      "Auvron endpoint\n  Where calls are uploaded. Leave as provided unless Auvron tells you "
      "otherwise\n  > "
      "\nThat did not work:\n"
      "  API key:       That does not look like a API key. It should be a uuid, like " +
      std::string(config::kExampleAPIKey) +
      "\n"
      "  Audio folder:  That folder does not exist, or this account cannot read it\n"
      "  Auvron endpoint: Must start with ws:// or wss://\n";
  EXPECT_EQ(out_.str(), expected);
  EXPECT_FALSE(fs::exists(root_ / "agent.json"));
}

TEST_F(ConsoleTest, AnswersAreTrimmedAndEndOfInputKeepsTheRest) {
  // Only the first two answers are given; the recorder name then keeps the
  // host name and the endpoint stays empty.
  auto done = run("  not-a-uuid \r\n" + (root_ / "calls").string() + "\n");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "2 setting(s) need fixing");
  EXPECT_NE(out_.str().find("  API key:       That does not look"), std::string::npos);
  EXPECT_EQ(out_.str().find("Audio folder:"), std::string::npos);
}

TEST_F(ConsoleTest, KeptSettingsAreTestedAndNothingIsSavedWhenNothingAnswers) {
  config::Config cfg;
  cfg.dispatch_center_id = "0f8e2c34-5b6a-4d7e-8f90-a1b2c3d4e5f6";
  cfg.destination_url =
      "ws://127.0.0.1:" + std::to_string(::corvane::testing::FreeLoopbackPort()) + "/";
  cfg.captures_dir = (root_ / "calls").string();
  const std::string path = (root_ / "agent.json").string();
  ASSERT_TRUE(config::Save(cfg, path));
  const std::string before = readAll(path);

  auto done = run("\n\n\n\n");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "connection test failed");
  const std::string out = out_.str();
  EXPECT_NE(out.find("API key\n  Provided by"), std::string::npos);
  EXPECT_NE(out.find("  [unchanged] > \n"), std::string::npos);
  EXPECT_EQ(out.find(cfg.dispatch_center_id), std::string::npos) << "the key is never echoed";
  EXPECT_TRUE(out.ends_with(
      "\nChecking the connection to Auvron... failed.\n"
      "  Nothing answered at that endpoint. Check the address, and that a firewall is not "
      "blocking it.\n"))
      << out;
  EXPECT_EQ(readAll(path), before);
}

TEST(ConnectionTest, EveryAddressThatPassesValidationReachesTheNetwork) {
  // Nothing listens at the port, so an address the dial can read ends in a
  // refused connection; one it cannot read must not pass validation.
  const std::string port = std::to_string(::corvane::testing::FreeLoopbackPort());
  const std::string base = "ws://127.0.0.1:" + port;
  struct Case {
    std::string url;
    bool valid;
  };
  const Case cases[] = {
      {base, true},
      {base + "/feed path", true},
      {base + "/a b?q=<x>", true},
      {base + "/caf\xc3\xa9", true},
      {"ws://:" + port + "/feed", false},
      {"ws://127.0.0.1:" + port + "0000/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(config::IsWebSocketURL(c.url), c.valid);
    if (!c.valid) continue;
    config::Config cfg;
    cfg.dispatch_center_id = "0f8e2c34-5b6a-4d7e-8f90-a1b2c3d4e5f6";
    cfg.source_id = "desk-1";
    cfg.destination_url = c.url;
    auto tested = TestConnection(cfg, "v0.1.2");
    ASSERT_FALSE(tested);
    EXPECT_EQ(Friendly(tested.error()),
              "Nothing answered at that endpoint. Check the address, and that a firewall is not "
              "blocking it.")
        << tested.error().text();
  }
}

TEST(Friendly, PicksTheFirstMatchingSentence) {
  struct Case {
    std::optional<Error> err;
    std::string sentence;
  };
  const Error refused = Wrap(Error(stream::ErrRefused), "dial ws://x");
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {refused,
       "Auvron did not recognise that API key. Check it for typos, or ask Auvron to "
       "confirm it."},
      {Error("dial ws://nowhere.invalid/: lookup nowhere.invalid: no such host"),
       "That endpoint address could not be found. Check the spelling and this machine's DNS."},
      {Error("dial ws://x/: resolve: Host not found (authoritative)"),
       "That endpoint address could not be found. Check the spelling and this machine's DNS."},
      {Error("dial ws://x/: connect: Connection refused"),
       "Nothing answered at that endpoint. Check the address, and that a firewall is not "
       "blocking it."},
      {Error("dial ws://x/: The socket was closed due to a timeout"),
       "The connection timed out. This machine may not have a route out to Auvron."},
      {Error("dial ws://x/: context deadline exceeded"),
       "The connection timed out. This machine may not have a route out to Auvron."},
      {Error("dial ws://x/: connect: Connection timed out"),
       "The connection timed out. This machine may not have a route out to Auvron."},
      {Error("unexpected handshake reply: {}"),
       "Could not connect: unexpected handshake reply: {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err ? c.err->text() : "no error");
    EXPECT_EQ(Friendly(c.err), c.sentence);
  }
}

TEST(Plural, OneAgencyIsSingular) {
  EXPECT_EQ(plural(1), "y");
  EXPECT_EQ(plural(0), "ies");
  EXPECT_EQ(plural(2), "ies");
}

}  // namespace
}  // namespace corvane::setup
