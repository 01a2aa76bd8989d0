// Times the agent's drain (spool read, call frame, WebSocket send, the move
// to "sent") of a backlog against a loopback sink that only counts bytes,
// and a plain socket writer sending as many bytes from memory to the same
// kind of sink: the physical reference. Both in the same run, alternated.
//
//   corvane_drain_bench [--calls N] [--kib K] [--rounds R]
//
// Loopback only; the spool lives in a temporary directory removed at the end.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "spool/spool.hpp"
#include "stream/client.hpp"
#include "stream/messages.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

struct Options {
  int calls = 200;
  int kib = 256;
  int rounds = 5;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const int value = i + 1 < argc ? std::atoi(argv[i + 1]) : 0;
    if (arg == "--calls") o.calls = std::max(value, 1);
    if (arg == "--kib") o.kib = std::max(value, 1);
    if (arg == "--rounds") o.rounds = std::max(value, 1);
  }
  return o;
}

std::string acceptKey(const std::string& request) {
  const std::string field = "Sec-WebSocket-Key: ";
  const auto at = request.find(field);
  const auto end = request.find("\r\n", at);
  std::string key = request.substr(at + field.size(), end - at - field.size());
  key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  unsigned char out[64] = {};
  ::EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return reinterpret_cast<char*>(out);
}

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Accepts one connection and counts what arrives until the peer closes.
// As a WebSocket sink it answers the upgrade and sends the ready message
// first; what it counts then includes the hello.
class Sink {
 public:
  explicit Sink(bool websocket) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, websocket] { run(websocket); });
  }
  ~Sink() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  // Waits for the peer's close; the bytes counted and when the last came.
  std::int64_t Finish() {
    thread_.join();
    return bytes_;
  }
  Steady::time_point last() const { return last_; }

 private:
  void run(bool websocket) {
    const int fd = ::accept(listener_, nullptr, nullptr);
    std::vector<char> buf(1 << 20);
    if (websocket) {
      std::string request;
      while (!request.contains("\r\n\r\n")) {
        const ssize_t n = ::read(fd, buf.data(), 4096);
        if (n <= 0) break;
        request.append(buf.data(), static_cast<std::size_t>(n));
      }
      const std::string reply =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          acceptKey(request) + "\r\n\r\n";
      const std::string ready = R"({"type":"ready"})";
      std::string frame = {'\x81', static_cast<char>(ready.size())};
      frame += ready;
      writeAll(fd, reply.data(), reply.size());
      writeAll(fd, frame.data(), frame.size());
    }
    while (true) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      bytes_ += n;
      last_ = Steady::now();
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::int64_t bytes_ = 0;
  Steady::time_point last_;
};

struct Run {
  double seconds = 0;
  std::int64_t bytes = 0;
};

// The agent's own drain loop over the spool, against a counting sink.
Run agentDrain(corvane::spool::Spool& spool, corvane::Logger& log) {
  Sink sink(true);
  asio::io_context io;
  Steady::time_point start;
  auto drain = [&]() -> asio::awaitable<void> {
    corvane::stream::DialOptions options{.url = fmt::format("ws://127.0.0.1:{}/", sink.port()),
                                         .dispatch_center_id = "bench",
                                         .source_id = "bench",
                                         .version = "v0.0.0"};
    auto client = co_await corvane::stream::Dial(options, log);
    if (!client) {
      fmt::print(stderr, "dial failed: {}\n", client.error().text());
      co_return;
    }
    corvane::Context ctx;
    start = Steady::now();
    auto pending = spool.Pending(0);
    for (const std::string& uid : pending.value_or(std::vector<std::string>{})) {
      auto entry = spool.Read(uid);
      if (!entry) continue;
      const std::string frame = corvane::stream::CallFrame(uid, entry->envelope);
      if (auto sent = co_await (*client)->Send(frame, entry->audio, ctx); !sent) {
        fmt::print(stderr, "send failed: {}\n", sent.error().text());
        break;
      }
      (void)spool.MarkSent(uid);
    }
    (void)co_await (*client)->Close();
  };
  asio::co_spawn(io, drain(), asio::detached);
  io.run();
  const std::int64_t bytes = sink.Finish();
  (void)spool.ReclaimSent();
  return {std::chrono::duration<double>(sink.last() - start).count(), bytes};
}

// The same number of bytes from memory over a plain socket, in writes of
// one call's size.
Run plainWriter(std::int64_t bytes, std::size_t piece) {
  Sink sink(false);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(sink.port()));
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const std::vector<char> data(piece, 'a');
  const auto start = Steady::now();
  for (std::int64_t left = bytes; left > 0;) {
    const std::size_t n = std::min<std::int64_t>(left, static_cast<std::int64_t>(piece));
    writeAll(fd, data.data(), n);
    left -= static_cast<std::int64_t>(n);
  }
  ::close(fd);
  sink.Finish();
  return {std::chrono::duration<double>(sink.last() - start).count(), bytes};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::string base = (fs::temp_directory_path() / "corvane-drain-bench-XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) return 1;
  corvane::Logger log{[](std::string_view) {}};
  auto spool = corvane::spool::Spool::New(base + "/spool", std::int64_t{1} << 40,
                                          std::chrono::hours(24), log);
  if (!spool) return 1;
  const std::vector<std::byte> audio(static_cast<std::size_t>(o.kib) * 1024, std::byte{'a'});
  for (int i = 0; i < o.calls; ++i) {
    const std::string uid = fmt::format("bench:sys:{}:{}", 1000 + i, 1700000000000 + i);
    boost::json::object envelope{{"callUid", uid}, {"talkgroup", 1000 + i}, {"system", "sys"}};
    (void)(*spool)->Add(fmt::format("bench_sys_{}_{}", 1000 + i, 1700000000000 + i), envelope,
                        audio);
  }
  std::vector<double> agent_mbs, plain_mbs, ratios;
  for (int r = 0; r < o.rounds; ++r) {
    const Run agent = agentDrain(**spool, log);
    const Run plain = plainWriter(agent.bytes, audio.size());
    agent_mbs.push_back(static_cast<double>(agent.bytes) / agent.seconds / 1e6);
    plain_mbs.push_back(static_cast<double>(plain.bytes) / plain.seconds / 1e6);
    ratios.push_back(agent_mbs.back() / plain_mbs.back());
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  fmt::print("drain of {} calls of {} KiB over loopback: {:.0f} MB/s (median of {})\n", o.calls,
             o.kib, median(agent_mbs), o.rounds);
  fmt::print("plain socket writer, same bytes: {:.0f} MB/s (median of {})\n", median(plain_mbs),
             o.rounds);
  fmt::print("ratio drain/plain: {:.2f} (median of per-round ratios)\n", median(ratios));
  fmt::print("peak RSS of the benchmark process: {:.1f} MiB\n",
             static_cast<double>(usage.ru_maxrss) / 1024);
  fs::remove_all(base);
  return 0;
}
