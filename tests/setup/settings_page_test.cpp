// `corvane-agent configure --ui` spoken to over a plain socket: answers to
// requests the settings page will not read.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "support/process.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// Sends `request` whole (as far as the server takes it) and returns what
// came back before the server closed, or before ten quiet seconds.
std::string roundTrip(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // With these limits a silent server makes recv or send fail after ten seconds, so a test ends
  // with whatever had arrived instead of hanging.
  timeval quiet{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &quiet, sizeof quiet);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // When the connection fails the reply stays empty, and the caller's check of the status line
  // then fails.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    for (std::size_t sent = 0; sent < request.size();) {
      // The server may close while an oversized request is still on its way. Without MSG_NOSIGNAL
      // that would raise SIGPIPE and end the whole test program.
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      // A failed send only stops the sending. The reply is still read, because the server may have
      // answered before it took the whole request.
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
  }
  ::close(fd);
  return reply;
}

class SettingsPageTest : public ::testing::Test {
 protected:
  // An empty PATH: no browser opener is found, and the page is reached only
  // through the printed address.
  SettingsPageTest()
      : agent_({AgentPath(), "configure", "--ui", "--config", dir_ / "agent.json"},
               {{"PATH", dir_.path()}}) {
    // Group 1 is the port and group 2 the token that later requests must carry. The closing
    // newline means the line has been written to its end.
    const std::regex address(R"(http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]{32})\n)");
    std::string out;
    std::smatch m;
    // 200 tries of 50 ms give the agent about ten seconds to print its address. A port of 0 means
    // it has not been found yet.
    for (int tries = 0; tries < 200 && port_ == 0; ++tries) {
      out = agent_.Stdout();
      if (std::regex_search(out, m, address)) {
        // The matches point into `out`, so both are copied here before `out` can be assigned
        // again.
        port_ = std::stoi(m[1]);
        token_ = m[2];
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    EXPECT_NE(port_, 0) << out << agent_.Stderr();
  }

  // Each header in `headers` must bring its own \r\n; the one added after them makes the blank
  // line that ends the header block.
  std::string post(const std::string& headers, const std::string& body) const {
    return roundTrip(port_, "POST /save?t=" + token_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                headers + "\r\n" + body);
  }

  // Declared before agent_ because the agent's arguments use it. Members are destroyed in reverse,
  // so the agent is also stopped before its directory is removed.
  TempDir dir_;
  ChildProcess agent_;
  int port_ = 0;
  std::string token_;
};

TEST_F(SettingsPageTest, OversizedRequestsAreAnsweredBeforeTheConnectionCloses) {
  // 2 << 20 is 2097152 bytes, or 2 MiB.
  const std::string big_body(2 << 20, 'a');
  std::string chunked;
  // A chunk states its size in hex, and 10000 is 65536. The body divides evenly into 32 such
  // chunks, so the fixed size is right for the last one too; another body length could break that.
  for (std::size_t at = 0; at < big_body.size(); at += 65536) {
    chunked += "10000\r\n" + big_body.substr(at, 65536) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    std::string status_line;
    std::string text;
  };
  const Case cases[] = {
      {"a body whose length is over the limit",
       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(big_body.size()) + "\r\n",
       big_body, "HTTP/1.1 413 Payload Too Large\r\n", "request too large\n"},
      {"a chunked body that grows over the limit", "Transfer-Encoding: chunked\r\n", chunked,
       "HTTP/1.1 413 Payload Too Large\r\n", "request too large\n"},
      {"a header over its limit", "X-Filler: " + std::string(9000, 'h') + "\r\n", "",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", "request header too large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = post(c.headers, c.body);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply.substr(0, 200);
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
    // The reply was read until the connection closed, so this shows that the body is exactly the
    // text with nothing after it.
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.text)) << reply.substr(0, 400);
  }

  // The page still serves, and nothing was saved.
  const std::string page =
      roundTrip(port_, "GET /?t=" + token_ + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The request asks for the connection to be closed, which lets roundTrip return at once and not
  // after its ten quiet seconds.
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page.substr(0, 200);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "agent.json"));
}

}  // namespace
}  // namespace corvane::testing
