/*
 * Runs the console dialogue and the connection test against real files and loopback sockets, then
 * checks the sentences shown for failures. The dialogue tests feed a string as the typed answers
 * and compare the error returned, the text written and the settings file left behind. The
 * connection tests dial either a port where nothing listens or a small in-process server that
 * gives a fixed reply, and look at the error through Friendly, whose own table of error texts
 * follows.
 */
#include "setup/setup.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "config/wizard.hpp"
#include "stream/client.hpp"
#include "support/process.hpp"

namespace corvane::setup {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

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

  // Plays one whole dialogue: each line of `input` answers one question, and the end of the string
  // acts as closed input. Output gathers in out_, so a test that runs more than once has to empty
  // it in between.
  Status run(const std::string& input) {
    std::istringstream in(input);
    return RunCLI(in, out_, (root_ / "agent.json").string(), "v0.1.2");
  }

  fs::path root_;
  std::ostringstream out_;
};

TEST_F(ConsoleTest, ClosedInputOnAFreshMachineListsTheThreeMissingSettings) {
  // Nothing can be read, so each question keeps its current value. The recorder name already has
  // the host name as its default, which leaves three of the four to complain about.
  auto done = run("");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "3 setting(s) need fixing");
  const std::string host = config::DefaultSourceID();
  // With closed input nothing separates a prompt from the next label. In the list of problems
  // labels are padded to 15 characters: "API key:" gets seven blanks and "Audio folder:" two,
  // while "Auvron endpoint:" is 16 long and gets one.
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
  // The colon matters: the question prints the label without one, so this text could come only
  // from the list of problems.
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

// Nothing is asked when the answers could never be saved, and the error
// says how to get past it.
TEST_F(ConsoleTest, ASettingsFileThatCannotBeWrittenStopsBeforeAnyQuestion) {
  ::corvane::testing::WriteTextFile((root_ / "a-file").string(), "");
  // The folder to be made would lie beneath a regular file, which fails for any account, root
  // included.
  const std::string path = (root_ / "a-file" / "agent.json").string();
  // An answer is ready to be read, so the empty output below shows that the dialogue stopped by
  // itself and not for want of input. RunCLI is called directly because run() fixes the path.
  std::istringstream in("0f8e2c34-5b6a-4d7e-8f90-a1b2c3d4e5f6\n");
  auto done = RunCLI(in, out_, path, "v0.1.2");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().text().starts_with("cannot write the settings file " + path + ": "))
      << done.error().text();
  EXPECT_NE(done.error().text().find("--config"), std::string::npos) << done.error().text();
  EXPECT_EQ(out_.str(), "");
}

// What the agent checks at start is checked before the connection test and
// the save: each of these would have been saved and then refused by the
// agent with exit code 2.
TEST_F(ConsoleTest, SettingsTheAgentCouldNotStartWithAreNeitherTestedNorSaved) {
  ::corvane::testing::WriteTextFile((root_ / "a-file").string(), "");
  const std::string path = (root_ / "agent.json").string();
  struct Case {
    std::string file;  // the settings file before configure
    std::string url;   // the endpoint answered
    std::string what;  // the agent's own error
    std::string hint;  // part of what to do
  };
  // Serialized as JSON because a path may hold characters that need escaping, such as the
  // backslashes on Windows.
  const std::string spool_under_a_file =
      boost::json::serialize(boost::json::value((root_ / "a-file" / "spool").string()));
  // Each case passes the dialogue's own checks and fails at the start check: a spool folder
  // beneath a file, a pruneCaptures value that is not accepted, and a url with the right scheme
  // but no host. The first two come from the settings file, since the dialogue does not ask for
  // them.
  const Case cases[] = {
      {"{\"spoolDir\": " + spool_under_a_file + "}\n", "ws://127.0.0.1:1/",
       "[ERROR - 06] cannot create spoolDir ", "\"spoolDir\" in " + path},
      {"{\"pruneCaptures\": \"Age\"}\n", "ws://127.0.0.1:1/", "[ERROR - 08] pruneCaptures must",
       "Set \"pruneCaptures\" in " + path},
      {"{}\n", "ws://", "[ERROR - 04] destinationUrl must be a ws:// or wss:// url",
       "needs a host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::corvane::testing::WriteTextFile(path, c.file);
    // Drops the text of the case before, which would otherwise satisfy or upset the searches
    // below.
    out_.str("");
    auto done = run(std::string("0f8e2c34-5b6a-4d7e-8f90-a1b2c3d4e5f6\n") +
                    (root_ / "calls").string() + "\ndesk-1\n" + c.url + "\n");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(),
              "the agent could not start with these settings; nothing was saved");
    const std::string out = out_.str();
    EXPECT_NE(out.find("\nThe agent could not start with these settings:\n  " + c.what),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(c.hint), std::string::npos) << out;
    EXPECT_EQ(out.find("Checking the connection"), std::string::npos) << out;
    EXPECT_EQ(readAll(path), c.file);
  }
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
  // Blanks, "<" and non-ASCII letters in the path or query have to be accepted, and so has an
  // address with no path. The last two lack a host and have a port out of range: with port 50000
  // the text reads 500000000, far above 65535.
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
    // This sentence belongs to a refused connection, so getting it proves that the url was parsed
    // and the dial reached the network.
    EXPECT_EQ(Friendly(tested.error()),
              "Nothing answered at that endpoint. Check the address, and that a firewall is not "
              "blocking it.")
        << tested.error().text();
  }
}

constexpr const char* kPlainService =
    "The endpoint does not speak TLS: it looks like a plain ws:// service. Use the address "
    "exactly as Auvron gave it, with ws:// if that is what it says.";

// A plain TCP service on loopback that answers every connection with
// `reply`, whatever it was sent, and closes it.
class PlainReply {
 public:
  // Port 0 lets the system choose a free one. The acceptor is bound and listening once it is
  // constructed, so port() is right and clients can connect even before the thread reaches accept.
  explicit PlainReply(std::string reply)
      : acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
    thread_ = std::thread([this, reply = std::move(reply)] {
      for (;;) {
        // Made anew on each pass; its destructor closes the connection, which tells the client
        // that the reply has ended.
        asio::ip::tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        // The flag is read after accept returns because accept blocks; the destructor's own
        // connection is what wakes it.
        if (ec || stopping_) return;
        // One read of whatever has arrived, up to 4096 bytes, so that the reply follows the
        // request; errors here and in the write are dropped, and the loop goes on to the next
        // client.
        std::array<char, 4096> request{};
        (void)socket.read_some(asio::buffer(request), ec);
        asio::write(socket, asio::buffer(reply), ec);
      }
    });
  }
  ~PlainReply() {
    // Set before the connection is made: otherwise the thread could take it for a client and go on
    // waiting, and join would never return.
    stopping_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    // Has to finish before the members go, since the thread uses them and destroying a joinable
    // std::thread ends the program.
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Declared before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

// The true cause when the address answers, but not as the service: a web
// server's 404 and TLS spoken to a plain service.
TEST(ConnectionTest, AnAddressThatAnswersOtherwiseIsNamedForWhatItIs) {
  // Over ws this is a proper HTTP answer with the wrong status; over wss the same bytes arrive
  // where a TLS record is expected, and the handshake fails.
  PlainReply web("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  config::Config cfg;
  cfg.dispatch_center_id = "0f8e2c34-5b6a-4d7e-8f90-a1b2c3d4e5f6";
  cfg.source_id = "desk-1";
  for (const std::string scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
#ifdef _WIN32
    // WinHTTP reports TLS to a plain service as a "secure channel error",
    // which it also gives for other TLS failures: no cause can be named, and
    // the error is shown as it stands.
    if (scheme == "wss") continue;
#endif
    cfg.destination_url = fmt::format("{}://127.0.0.1:{}/feed", scheme, web.port());
    auto tested = TestConnection(cfg, "v0.1.2");
    ASSERT_FALSE(tested);
    EXPECT_EQ(Friendly(tested.error()),
              scheme == "ws"
                  ? "That address is a web server, not Auvron's WebSocket service: it answered "
                    "with HTTP status 404. Check the address, its path included."
                  : kPlainService)
        << tested.error().text();
  }
}

TEST(Friendly, PicksTheFirstMatchingSentence) {
  struct Case {
    std::optional<Error> err;
    std::string sentence;
  };
  const Error refused = Wrap(Error(stream::ErrRefused), "dial ws://x");
  // Order counts where texts overlap: "websocket upgrade: i/o timeout" holds the word timeout as
  // well, yet must give the sentence about the upgrade and not the one about a missing route. A
  // text that matches nothing is shown whole after "Could not connect: ".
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
      // Something answered: a timeout there is not a missing route.
      {Error("dial ws://x/: websocket upgrade: i/o timeout"),
       "Something at that address took the connection but never answered the WebSocket "
       "upgrade: it is not Auvron's service, or a proxy holds the connection. Check the "
       "address and port."},
      {Error("handshake: no reply within 30s: i/o timeout"),
       "The endpoint took the WebSocket connection but never said it was ready: it may not be "
       "Auvron's dispatch service. Check the address, or ask Auvron whether the service is "
       "up."},
      {Error("dial ws://x/feed: websocket upgrade: expected status code 101, got 404"),
       "That address is a web server, not Auvron's WebSocket service: it answered with HTTP "
       "status 404. Check the address, its path included."},
      {Error("dial ws://x/: websocket upgrade: expected status code 101, got 503"),
       "That address refused the WebSocket connection with HTTP status 503. Check the address, "
       "or ask Auvron whether the service is up."},
      {Error("dial wss://x/: tls handshake: stream truncated"), kPlainService},
      {Error("dial wss://x/: tls handshake: wrong version number"), kPlainService},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err ? c.err->text() : "no error");
    EXPECT_EQ(Friendly(c.err), c.sentence);
  }
}

TEST(Plural, OneAgencyIsSingular) {
  EXPECT_EQ(plural(1), "y");
  // Zero takes the plural: "0 agencies".
  EXPECT_EQ(plural(0), "ies");
  EXPECT_EQ(plural(2), "ies");
}

}  // namespace
}  // namespace corvane::setup
