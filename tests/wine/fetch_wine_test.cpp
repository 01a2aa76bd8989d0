// The Windows release download (WinHTTP) under Wine against local HTTP
// servers, through the fetch-probe program of the Windows build: answers,
// the limit, the network's failures, and a stalled server that only the
// deadline or a cancellation ends.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "wine_support.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A loopback port whose connections the kernel completes but nobody ever
// reads or answers: a service that has hung.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("no silent listener");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/manifest"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class WineFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    probe_ = WindowsBuildFile("tests/wine/probes/fetch-probe.exe");
    ASSERT_TRUE(!probe_.empty() && std::filesystem::exists(probe_))
        << "set CORVANE_WINDOWS_EXE to the Windows build's corvane-agent.exe; no probe at "
        << probe_;
    WriteTextFile(root_ / "release.bin", "0123456789abcdef");
  }
  // The probe's output: "body N\n<body>" or "error <text>\n". The probe must
  // end by itself well before the test's own limit kills it.
  std::string Fetch(const std::vector<std::string>& args) {
    auto r = RunUnderWine(probe_, args, "", 25s);
    EXPECT_EQ(r.exit_code, 0) << "the probe did not end by itself: " << r.out << r.err;
    return r.out;
  }
  std::string probe_;
  TempDir root_;
};

TEST_F(WineFetch, AnswersAndNetworkFailuresReadAsOnPosix) {
  ReleaseServer server(root_.path());
  const std::string refused = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/m";
  struct Case {
    std::string name;
    std::string url;
    std::string limit;
    std::string want;
  };
  const Case cases[] = {
      {"a whole body", server.url + "/release.bin", "1000", "body 16\n0123456789abcdef"},
      {"a body cut at the limit", server.url + "/release.bin", "5", "body 5\n01234"},
      {"no such file", server.url + "/missing.json", "1000",
       "error fetching " + server.url + "/missing.json: 404 Not Found\n"},
      {"nothing listening", refused, "1000",
       "error fetching " + refused + ": connection refused\n"},
      {"no such host", "http://no-such-host.invalid/m", "1000",
       "error fetching http://no-such-host.invalid/m: no such host\n"},
      {"not http", "ftp://127.0.0.1/m", "1000",
       "error fetching ftp://127.0.0.1/m: unsupported protocol\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Fetch({c.url, c.limit}), c.want);
  }
  // Every request carried the caller's User-Agent.
  EXPECT_THAT(server.child.Stdout(), HasSubstr("GET /release.bin corvane-agent/probe\n"));
  EXPECT_THAT(server.child.Stdout(), Not(HasSubstr("GET /release.bin \n")));
}

// Neither closing the handles nor WinHTTP's own timeouts end a blocked
// receive under Wine; the caller stops waiting all the same.
TEST_F(WineFetch, AStalledServerIsLeftAtTheDeadlineOrACancellation) {
  SilentListener silent;
  ReleaseServer server(root_.path());
  const std::string hung_body = server.url + "/hang/release.bin";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"no answer, deadline",
       {silent.url(), "1000", "1500"},
       "error fetching " + silent.url() + ": context deadline exceeded\n"},
      {"no answer, cancelled",
       {silent.url(), "1000", "60000", "1000"},
       "error fetching " + silent.url() + ": context canceled\n"},
      {"headers without the body, deadline",
       {hung_body, "1000", "1500"},
       "error fetching " + hung_body + ": context deadline exceeded\n"},
      {"headers without the body, cancelled",
       {hung_body, "1000", "60000", "1000"},
       "error fetching " + hung_body + ": context canceled\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Fetch(c.args), c.want);
  }
}

}  // namespace
}  // namespace corvane::testing
