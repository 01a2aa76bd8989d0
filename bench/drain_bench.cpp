// Times the agent's drain (spool read, call frame, WebSocket send, the move
// to "sent") of a backlog against a loopback WebSocket peer that parses,
// unmasks and reassembles every frame. In the same run, alternated round by
// round, two references send to the same kind of peer from memory:
//   - an independent WebSocket client (bench/ws_client.mjs, given with
//     --ws-client) sending the same messages;
//   - a plain socket writer sending the agent's wire bytes to a peer that
//     only counts them: the physical limit.
//
//   corvane_drain_bench [--calls N] [--kib K] [--rounds R] [--ws-client SCRIPT]
//                       [--agent-only]
//
// --agent-only runs the drain alone (for profiling). Loopback only; the
// spool lives in a temporary directory removed at the end.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "loopback_sink.hpp"
#include "spool/spool.hpp"
#include "stream/client.hpp"
#include "stream/messages.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using bench::Received;
using bench::Sink;

struct Options {
  int calls = 200;
  int kib = 256;
  int rounds = 5;
  std::string ws_client;
  bool agent_only = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const int value = i + 1 < argc ? std::atoi(argv[i + 1]) : 0;
    if (arg == "--calls") o.calls = std::max(value, 1);
    if (arg == "--kib") o.kib = std::max(value, 1);
    if (arg == "--rounds") o.rounds = std::max(value, 1);
    if (arg == "--ws-client" && i + 1 < argc) o.ws_client = argv[i + 1];
    if (arg == "--agent-only") o.agent_only = true;
  }
  return o;
}

// The agent's own drain loop over the spool (as the connected loop runs it).
Received agentDrain(corvane::spool::Spool& spool, corvane::Logger& log) {
  Sink sink(Sink::Kind::kWebSocket);
  asio::io_context io;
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
    auto pending = spool.Pending(0);
    corvane::spool::Entry entry;
    for (const std::string& uid : pending.value_or(std::vector<std::string>{})) {
      if (!spool.ReadInto(uid, entry)) continue;
      const std::string frame = corvane::stream::CallFrame(uid, entry.envelope);
      if (auto sent = co_await (*client)->Send(frame, entry.audio, ctx); !sent) {
        fmt::print(stderr, "send failed: {}\n", sent.error().text());
        break;
      }
      (void)spool.MarkSent(uid);
    }
    (void)co_await (*client)->Close();
  };
  asio::co_spawn(io, drain(), asio::detached);
  io.run();
  Received got = sink.Finish();
  (void)spool.ReclaimSent();
  return got;
}

// The independent client, as its own process.
Received wsClient(const Options& o) {
  Sink sink(Sink::Kind::kWebSocket);
  const std::string port = std::to_string(sink.port());
  const std::string calls = std::to_string(o.calls);
  const std::string kib = std::to_string(o.kib);
  std::vector<char*> args = {
      const_cast<char*>("node"),       const_cast<char*>(o.ws_client.c_str()),
      const_cast<char*>(port.c_str()), const_cast<char*>(calls.c_str()),
      const_cast<char*>(kib.c_str()),  nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "node", nullptr, nullptr, args.data(), environ) != 0) {
    fmt::print(stderr, "cannot start node\n");
    std::exit(1);
  }
  Received got = sink.Finish();
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got;
}

// The agent's wire bytes from memory over a plain socket, in writes of one
// call's size.
Received plainWriter(std::int64_t bytes, std::size_t piece) {
  Sink sink(Sink::Kind::kPlain);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(sink.port()));
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const std::vector<char> data(piece, 'a');
  for (std::int64_t left = bytes; left > 0;) {
    const std::size_t n = std::min<std::int64_t>(left, static_cast<std::int64_t>(piece));
    bench::WriteAll(fd, data.data(), n);
    left -= static_cast<std::int64_t>(n);
  }
  ::close(fd);
  return sink.Finish();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double megabytesPerSecond(const Received& r, std::int64_t bytes) {
  return static_cast<double>(bytes) / r.seconds() / 1e6;
}

// Every call must have arrived whole, or the figure means nothing.
bool complete(const Received& r, const Options& o, const char* who) {
  if (r.text == o.calls && r.binary == o.calls) return true;
  fmt::print(stderr, "{}: {} call frames and {} audio messages arrived, {} expected\n", who, r.text,
             r.binary, o.calls);
  return false;
}

std::unique_ptr<corvane::spool::Spool> makeSpool(const std::string& base, const Options& o,
                                                 corvane::Logger& log) {
  auto spool = corvane::spool::Spool::New(base + "/spool", std::int64_t{1} << 40,
                                          std::chrono::hours(24), log);
  if (!spool) return nullptr;
  const std::vector<std::byte> audio(static_cast<std::size_t>(o.kib) * 1024, std::byte{'a'});
  for (int i = 0; i < o.calls; ++i) {
    const std::string uid = fmt::format("bench:sys:{}:{}", 1000 + i, 1700000000000 + i);
    boost::json::object envelope{{"callUid", uid}, {"talkgroup", 1000 + i}, {"system", "sys"}};
    (void)(*spool)->Add(fmt::format("bench_sys_{}_{}", 1000 + i, 1700000000000 + i), envelope,
                        audio);
  }
  return std::move(*spool);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::string base = (fs::temp_directory_path() / "corvane-drain-bench-XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) return 1;
  corvane::Logger log{[](std::string_view) {}};
  auto spool = makeSpool(base, o, log);
  if (!spool) return 1;
  std::vector<double> agent_mbs, ws_mbs, plain_mbs, ws_ratios, plain_ratios;
  std::int64_t frames = 0, ws_frames = 0;
  for (int r = 0; r < o.rounds; ++r) {
    const Received agent = agentDrain(*spool, log);
    if (!complete(agent, o, "agent")) return 1;
    agent_mbs.push_back(megabytesPerSecond(agent, agent.payload_bytes));
    frames = agent.frames;
    if (o.agent_only) continue;
    if (!o.ws_client.empty()) {
      const Received ws = wsClient(o);
      if (!complete(ws, o, "ws client")) return 1;
      ws_mbs.push_back(megabytesPerSecond(ws, ws.payload_bytes));
      ws_ratios.push_back(agent_mbs.back() / ws_mbs.back());
      ws_frames = ws.frames;
    }
    const Received plain = plainWriter(agent.wire_bytes, static_cast<std::size_t>(o.kib) * 1024);
    plain_mbs.push_back(megabytesPerSecond(plain, agent.payload_bytes));
    plain_ratios.push_back(agent_mbs.back() / plain_mbs.back());
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  fmt::print("drain of {} calls of {} KiB over loopback: {:.0f} MB/s, {} frames (median of {})\n",
             o.calls, o.kib, median(agent_mbs), frames, o.rounds);
  fmt::print("per round, drain: {:.0f} MB/s\n", fmt::join(agent_mbs, ", "));
  if (!ws_mbs.empty()) {
    fmt::print("per round, ws client: {:.0f} MB/s\n", fmt::join(ws_mbs, ", "));
    fmt::print("independent WebSocket client, same messages: {:.0f} MB/s, {} frames\n",
               median(ws_mbs), ws_frames);
    fmt::print("ratio drain/ws client: {:.2f} (median of per-round ratios: {:.2f})\n",
               median(ws_ratios), fmt::join(ws_ratios, ", "));
  }
  if (!plain_mbs.empty()) {
    fmt::print("plain socket writer, same wire bytes: {:.0f} MB/s\n", median(plain_mbs));
    fmt::print("ratio drain/plain: {:.2f} (median of per-round ratios)\n", median(plain_ratios));
  }
  fmt::print("peak RSS of the benchmark process: {:.1f} MiB\n",
             static_cast<double>(usage.ru_maxrss) / 1024);
  fs::remove_all(base);
  return 0;
}
