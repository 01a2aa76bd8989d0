// The Windows stream client (WinHTTP) under Wine against the Linux dispatch
// service, through the stream-probe program of the Windows build.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "wine_support.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct Sim {
  explicit Sim(const std::vector<std::string>& args) : child(argv(args)) {
    EXPECT_TRUE(child.WaitForStdout("listening on ", 10s) && child.WaitForStdout("\n", 10s))
        << child.Stderr();
    const std::string out = child.Stdout();
    const std::size_t start = out.find("listening on ") + 13;
    url = out.substr(start, out.find('\n', start) - start);
  }
  static std::vector<std::string> argv(const std::vector<std::string>& args) {
    std::vector<std::string> out{DispatchSimPath()};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  ChildProcess child;
  std::string url;
};

class WineStream : public ::testing::Test {
 protected:
  void SetUp() override {
    probe_ = WindowsBuildFile("tests/wine/probes/stream-probe.exe");
    ASSERT_TRUE(!probe_.empty() && std::filesystem::exists(probe_))
        << "set CORVANE_WINDOWS_EXE to the Windows build's corvane-agent.exe; no probe at "
        << probe_;
  }
  std::string Probe(const std::vector<std::string>& args) {
    auto r = RunUnderWine(probe_, args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return r.out;
  }
  std::string probe_;
};

TEST_F(WineStream, DialOutcomesReadAsOnPosix) {
  struct Case {
    std::string name;
    std::vector<std::string> sim_args;
    std::string want;  // a line of the probe's output
  };
  const Case cases[] = {
      {"ready", {"--name", "Sim One", "--agencies", "3"}, "ready Sim One 3\n"},
      {"unknown key",
       {"--keys", "K1"},
       "error connection refused by corvane: received close frame: status 1008, reason "
       "\"unknown API key\"\nrefused yes\n"},
      {"unknown key, the socket left open",
       {"--keys", "K1", "--hold-open"},
       "error connection refused by corvane: received close frame: status 1008, reason "
       "\"unknown API key\"\nrefused yes\n"},
      {"a reply that is not ready",
       {"--reply", R"({"type":"Ready"})"},
       "error unexpected handshake reply: {\"type\":\"Ready\"}\nrefused no\n"},
      {"no answer at all", {"--silent"}, "error handshake: no reply within 1s: i/o timeout\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim(c.sim_args);
    EXPECT_THAT(Probe({"dial", sim.url, "1"}), HasSubstr(c.want));
  }
}

TEST_F(WineStream, UnreachableServicesGiveTheNetworkLayersWords) {
  const int port = FreeLoopbackPort();
  const std::string url = fmt::format("ws://127.0.0.1:{}", port);
  EXPECT_THAT(Probe({"dial", url}),
              HasSubstr(fmt::format("error dial {0}: dial tcp 127.0.0.1:{1}: connection refused\n"
                                    "refused no\n",
                                    url, port)));
  EXPECT_THAT(Probe({"dial", "ws://host.invalid/"}),
              HasSubstr("error dial ws://host.invalid/: lookup host.invalid: no such host\n"));
}

TEST_F(WineStream, CallsWithLargeAudioArriveWholeAndAreAcknowledged) {
  Sim sim({});
  const std::string out = Probe({"send", sim.url, "3", "300000"});
  EXPECT_THAT(out, HasSubstr("sent u0\nsent u1\nsent u2\n"));
  for (const char* uid : {"u0", "u1", "u2"}) {
    EXPECT_THAT(out, HasSubstr(fmt::format("ack accepted {0}\nack processed {0}\n", uid)));
    EXPECT_THAT(sim.child.Stdout(), HasSubstr(fmt::format("call {} 300000\n", uid)));
  }
  EXPECT_THAT(out, HasSubstr("close ok\n"));
  EXPECT_THAT(out, Not(HasSubstr("log ")));  // a clean close says nothing
}

TEST_F(WineStream, TheServicesCloseEndsTheQueueAndAnUnusualCodeIsLogged) {
  struct Case {
    std::string code;
    std::string warned;  // empty: no warning
  };
  for (const Case& c : {Case{"1000", ""}, Case{"4000", "4000"}}) {
    SCOPED_TRACE(c.code);
    Sim sim({"--close-after", "1", "--close-code", c.code, "--hold-open"});
    // More acks than will come: the probe waits for the end of the connection.
    const std::string out = Probe({"send", sim.url, "1", "10", "60", "0", "99"});
    EXPECT_THAT(out, HasSubstr("ack processed u0\nqueue closed yes\n"));
    if (c.warned.empty()) {
      EXPECT_THAT(out, Not(HasSubstr("connection ended")));
    } else {
      EXPECT_THAT(out, HasSubstr("msg=\"connection ended\" err=\"received close frame: status " +
                                 c.warned + ", reason \\\"\\\"\""));
    }
  }
}

TEST_F(WineStream, AStalledSendIsGivenUpAndAStopEndsASendAtOnce) {
  // The service reads nothing while it waits to acknowledge, so a large
  // audio fills every buffer on the way and stops moving.
  {
    Sim sim({"--ack-delay", "60000"});
    EXPECT_THAT(Probe({"send", sim.url, "2", "20000000", "1"}),
                HasSubstr("send error writing the call audio: no progress for 1s: i/o timeout\n"));
  }
  {
    Sim sim({"--ack-delay", "60000"});
    EXPECT_THAT(Probe({"send", sim.url, "2", "20000000", "60", "1500"}),
                HasSubstr("send error writing the call audio: stopped\n"));
  }
}

// A call on a WinHTTP handle that another thread has just closed (and whose
// value the system may already have given to a new handle) is a race of a
// few instructions: no run under Wine can make it happen on demand. The
// stalled and stopped sends above take the path where a connection is
// dropped with calls under way, which now waits for them before closing.
TEST_F(WineStream, NoCallRunsOnAClosedHandleNotShownUnderWine) {
  GTEST_SKIP() << "a race between a call and a close from another thread cannot be forced";
}

// A throw-away authority and a certificate it signed for "localhost" and
// 127.0.0.1, made with the openssl tool.
class TestAuthority {
 public:
  TestAuthority() {
    Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", dir_ / "ca.key", "-out", dir_ / "ca.pem", "-days", "2", "-subj",
         "/CN=corvane wine test authority", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    WriteTextFile(dir_ / "ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    Run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         dir_ / "server.key", "-out", dir_ / "server.csr", "-subj", "/CN=localhost"});
    Run({"x509", "-req", "-in", dir_ / "server.csr", "-CA", dir_ / "ca.pem", "-CAkey",
         dir_ / "ca.key", "-CAcreateserial", "-days", "2", "-extfile", dir_ / "ext.cnf", "-out",
         dir_ / "server.pem"});
  }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  static void Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ProgramOnPath("openssl")};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = RunProcess(argv);
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }
  TempDir dir_;
};

// wss:// takes the system's trusted roots. Wine's are its prefix's "Root"
// store (which it fills from the host's certificates): a test authority
// added there is trusted like any other, and removed again afterwards so
// that the prefix stays as it was.
TEST_F(WineStream, SecureDialsTrustTheSystemsRootsWhichATestAuthorityCanJoin) {
  TestAuthority ca;
  Sim sim({"--cert", ca / "server.pem", "--key", ca / "server.key", "--name", "Secure"});
  const std::string port = sim.url.substr(sim.url.rfind(':') + 1);
  const std::string by_name = "wss://localhost:" + port;
  const std::string by_address = "wss://127.0.0.1:" + port;
  const std::string pem = WinePath(ca / "ca.pem");
  // Wine gives no detail for a certificate it does not accept.
  const std::string rejected = ": tls handshake: secure channel error\nrefused no\n";

  EXPECT_THAT(Probe({"dial", by_name}), HasSubstr("error dial " + by_name + rejected));
  ASSERT_THAT(Probe({"trust", pem}), HasSubstr("trusted\n"));
  struct Untrust {
    std::function<std::string()> run;
    ~Untrust() { EXPECT_THAT(run(), HasSubstr("untrusted\n")); }
  } untrust{[&] { return Probe({"untrust", pem}); }};
  EXPECT_THAT(Probe({"dial", by_name}), HasSubstr("ready Secure 1\n"));
  const std::string sent = Probe({"send", by_name, "1", "100000"});
  EXPECT_THAT(sent, HasSubstr("sent u0\nack accepted u0\nack processed u0\n")) << sent;
  // Windows matches an IP address of the certificate's names; Wine 8 matches
  // host names only and refuses the same certificate by address.
  EXPECT_THAT(Probe({"dial", by_address}), HasSubstr("error dial " + by_address + rejected))
      << "Wine now accepts a certificate by its IP address: expect \"ready\" as on Windows";
}

}  // namespace
}  // namespace corvane::testing
