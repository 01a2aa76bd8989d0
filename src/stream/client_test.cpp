/*
 * Runs the stream client against dispatch-sim child processes, and the ack queue alone on a bare
 * io_context. A typical client test starts a Sim, dials its url inside a coroutine driven by
 * RunToEnd, and then checks the outcome from outside: the returned values, the captured log, and
 * the sim's standard output or record file. In that record the hello comes first and a call adds
 * two lines, its frame and then its audio. Unless told otherwise the sim answers a call with
 * "accepted" and then "processed", so the tests expect two acks per call. Coroutine bodies check
 * with EXPECT, because the ASSERT macros contain a plain return, which a coroutine may not have.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/json_read.hpp"
#include "stream/messages.hpp"
#include "stream/test_fixture.hpp"

namespace corvane::stream {
namespace {

using namespace testfix;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Test audio that is the same on every run. The values run through 0 to 250 and repeat every 251
// bytes (i = 36 gives 252 % 251 = 1). Since 251 is prime, the pattern does not line up with
// power-of-two buffer sizes, so a lost or swapped block changes the hash.
std::vector<std::byte> Bytes(std::size_t n) {
  std::vector<std::byte> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>(i * 7 % 251);
  return out;
}

// Two lower-case digits per byte, zero-padded (10 becomes "0a"), giving 64 characters that are
// compared as text with the record's sha256. An empty span gives the hash of zero bytes, which the
// call without audio needs.
std::string Sha256Hex(std::span<const std::byte> data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// One line of dispatch-sim's record file.
struct Recorded {
  // "text" for the hello and the call frames, "binary" for audio.
  std::string kind;
  std::int64_t size = 0;
  std::string text;
  std::string sha256;
};

// Cuts the file at newlines and parses each piece as a JSON object, in file order. A field that
// cannot be read fails the test, but the line is still added, so the positions of later lines do
// not shift.
std::vector<Recorded> RecordLines(const std::string& path) {
  std::vector<Recorded> out;
  std::string text = corvane::testing::ReadTextFile(path);
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    auto value = ParseJson(text.substr(start, end - start));
    EXPECT_TRUE(value && value->is_object());
    // EXPECT only records the failure and carries on, so this break is what keeps get_object away
    // from a missing or non-object value. The caller gets the lines read so far.
    if (!value || !value->is_object()) break;
    const auto& o = value->get_object();
    Recorded r;
    EXPECT_TRUE(ReadString(o, "kind", r.kind) && ReadInt(o, "size", r.size) &&
                ReadString(o, "text", r.text) && ReadString(o, "sha256", r.sha256));
    out.push_back(std::move(r));
    start = end + 1;
  }
  return out;
}

// The key sits second in the sim's list, so the whole list has to be searched, and the name holds
// angle brackets to show that they come back unescaped.
TEST(Dial, HandshakeSendsTheHelloAndFillsReady) {
  corvane::testing::TempDir dir;
  Sim sim({"--name", "North <Dispatch>", "--agencies", "3", "--protocol", "2", "--keys",
           "other,key-1", "--record", dir / "rec.jsonl"});
  CapturedLog log;
  auto ready = RunToEnd([&]() -> asio::awaitable<Result<Ready>> {
    auto client = co_await Dial(Options(sim.url), log.log);
    if (!client) co_return Fail(client.error());
    // Copied, because ready() returns a reference into the client, which is destroyed when this
    // coroutine ends.
    Ready r = (*client)->ready();
    EXPECT_TRUE(co_await (*client)->Close());
    co_return r;
  });
  ASSERT_TRUE(ready) << ready.error().text();
  EXPECT_EQ(ready->type, "ready");
  EXPECT_EQ(ready->dispatch_center_name, "North <Dispatch>");
  EXPECT_EQ(ready->agency_count, 3);
  EXPECT_EQ(ready->protocol_version, 2);
  auto lines = RecordLines(dir / "rec.jsonl");
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0].kind, "text");
  // Compared as raw text, which also fixes the alphabetical key order and the closing newline. The
  // version, key and source id come from the fixture's Options, so "key-1" has to stay in the
  // sim's --keys above.
  EXPECT_EQ(lines[0].text,
            "{\"agentVersion\":\"v9.9.9\",\"dispatchCenterId\":\"key-1\",\"sourceId\":\"site-1\","
            "\"type\":\"hello\"}\n");
}

// Runs a table of service replies, each against a fresh sim. DialAndClose brings its own
// io_context, so no RunToEnd is needed. Error texts are compared whole.
TEST(Dial, HandshakeRepliesAndRefusals) {
  // Longer than the 200 bytes an error quotes, so 200 of the 500 characters and "..." are
  // expected. The shorter bad replies below appear uncut and without the dots.
  const std::string long_reply(500, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want_error;  // empty: the dial succeeds
    // Whether the error must wrap ErrRefused. This holds for the two unknown-key cases alone.
    bool refused = false;
  };
  // With --hold-open the refusal has to come from the close frame itself, not from the socket
  // ending. The agencyCount case shows that a field of the wrong type spoils the reply, and
  // "Ready" that the type is matched by case.
  const Case cases[] = {
      {"a bare ready", {"--reply", R"({"type":"ready"})"}, ""},
      {"unknown key",
       {"--keys", "K1,K2"},
       R"(connection refused by corvane: received close frame: status 1008, reason "unknown API key")",
       true},
      {"unknown key, the socket left open",
       {"--keys", "K1,K2", "--hold-open"},
       R"(connection refused by corvane: received close frame: status 1008, reason "unknown API key")",
       true},
      {"not JSON",
       {"--reply", long_reply},
       "unexpected handshake reply: " + std::string(200, 'x') + "..."},
      {"a string agencyCount",
       {"--reply", R"({"type":"ready","agencyCount":"3"})"},
       R"(unexpected handshake reply: {"type":"ready","agencyCount":"3"})"},
      {"another type",
       {"--reply", R"({"type":"Ready"})"},
       R"(unexpected handshake reply: {"type":"Ready"})"},
      {"no answer at all", {"--silent"}, "handshake: no reply within 1s: i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim(c.args);
    CapturedLog log;
    DialOptions options = Options(sim.url);
    // Keeps the silent case short, and is the source of "within 1s" in its expected text.
    options.ready_timeout = std::chrono::seconds(1);
    auto ready = DialAndClose(options, log.log);
    if (c.want_error.empty()) {
      ASSERT_TRUE(ready) << ready.error().text();
      EXPECT_EQ(ready->type, "ready");
      // Fields absent from the reply keep the defaults of Ready.
      EXPECT_EQ(ready->dispatch_center_name, "");
      EXPECT_EQ(ready->agency_count, 0);
      continue;
    }
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().text(), c.want_error);
    // Checked in both directions: a timeout or a malformed reply must not pass for a rejected key.
    EXPECT_EQ(Is(ready.error(), ErrRefused), c.refused);
  }
}

TEST(Dial, NetworkFailuresKeepTheNetworkWords) {
  const int port = corvane::testing::FreeLoopbackPort();  // nothing listens there

  CapturedLog log;
  // The path and query must show up in the url part of the error, but not in the "dial tcp"
  // address.
  const std::string url = fmt::format("ws://127.0.0.1:{}/feed?x=1", port);
  auto refused = DialAndClose(Options(url), log.log);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            fmt::format("dial {}: dial tcp 127.0.0.1:{}: connection refused", url, port));
  // A refused TCP connection and a refused API key both say "connection refused", so callers have
  // to tell them apart by the sentinel, not by the text.
  EXPECT_FALSE(Is(refused.error(), ErrRefused));

  // The .invalid domain is reserved and never resolves, so the lookup fails on any network.
  auto unknown = DialAndClose(Options("ws://host.invalid/"), log.log);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "dial ws://host.invalid/: lookup host.invalid: no such host");

  auto scheme = DialAndClose(Options("http://127.0.0.1/"), log.log);
  ASSERT_FALSE(scheme);
  EXPECT_THAT(scheme.error().text(), StartsWith("dial http://127.0.0.1/: unsupported scheme"));
}

// The stop request of the sends that no test stops.
Context never;

// One call to send and to look for afterwards. The uid is the one expected in the acks and in the
// sim's output; empty audio still goes out as a binary message of size 0.
struct Call {
  std::string uid;
  std::string frame;
  std::vector<std::byte> audio;
};

TEST(Client, SendsFramesAndAudioAndReceivesAcks) {
  corvane::testing::TempDir dir;
  Sim sim({"--record", dir / "rec.jsonl"});
  const std::string big_note(100 * 1024, 'n');  // frame well past the 64 KiB write buffer
  // The uids with colons come from callUid in the JSON, not from the first argument with
  // underscores. Tests that pass "{}" see the first argument as the uid instead. The three calls
  // cover no audio, 1 MiB of audio, and a large frame followed by little audio.
  const std::vector<Call> calls = {
      {"a:s:1:1", CallFrame("a_s_1_1", R"({"callUid":"a:s:1:1"})"), {}},
      {"b:s:1:2", CallFrame("b_s_1_2", R"({"callUid":"b:s:1:2"})"), Bytes(1 << 20)},
      {"c:s:1:3", CallFrame("c_s_1_3", R"({"callUid":"c:s:1:3","note":")" + big_note + "\"}"),
       Bytes(10)},
  };
  CapturedLog log;
  auto acks = RunToEnd([&]() -> asio::awaitable<std::vector<Ack>> {
    auto client = co_await Dial(Options(sim.url), log.log);
    // After a failed dial the empty result makes the size check after the run fail. Other tests
    // here use the same pattern.
    if (!client) co_return std::vector<Ack>{};
    auto queue = (*client)->Acks();
    for (const Call& call : calls) {
      auto sent = co_await (*client)->Send(call.frame, call.audio, never);
      EXPECT_TRUE(sent) << sent.error().text();
    }
    // Nothing is popped until all sends are done. That works because the 6 acks fit well within
    // the queue's 64.
    auto got = co_await Collect(*queue, 2 * calls.size());
    EXPECT_TRUE(co_await (*client)->Close());
    co_return got;
  });
  ASSERT_EQ(acks.size(), 6u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(acks[2 * i].type, "accepted");
    EXPECT_EQ(acks[2 * i].call_uid, calls[i].uid);
    EXPECT_EQ(acks[2 * i + 1].type, "processed");
    EXPECT_EQ(acks[2 * i + 1].call_uid, calls[i].uid);
  }
  auto lines = RecordLines(dir / "rec.jsonl");
  // The hello plus two lines for each of 3 calls makes 7. Call i has its frame at 1 + 2i and its
  // audio at 2 + 2i, so call 1 is at 3 and 4.
  ASSERT_EQ(lines.size(), 1 + 2 * calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].uid);
    EXPECT_EQ(lines[1 + 2 * i].kind, "text");
    EXPECT_EQ(lines[1 + 2 * i].text, calls[i].frame);
    EXPECT_EQ(lines[2 + 2 * i].kind, "binary");
    EXPECT_EQ(lines[2 + 2 * i].size, static_cast<std::int64_t>(calls[i].audio.size()));
    EXPECT_EQ(lines[2 + 2 * i].sha256, Sha256Hex(calls[i].audio));
    EXPECT_THAT(sim.child.Stdout(),
                HasSubstr(fmt::format("call {} {}\n", calls[i].uid, calls[i].audio.size())));
  }
}

// The --ack value is split at its colons into type, code, reason and message. It replaces the
// usual pair, so one ack is expected. The extra frame must cost a warning, but neither the
// connection nor a place in the queue.
TEST(Client, BinaryAcksAreDecodedAndUnparseableFramesSkipped) {
  Sim sim({"--ack", "rejected:C1:too short:say more", "--ack-binary", "--extra", "not json"});
  CapturedLog log;
  auto acks = RunToEnd([&]() -> asio::awaitable<std::vector<Ack>> {
    auto client = co_await Dial(Options(sim.url), log.log);
    if (!client) co_return std::vector<Ack>{};
    auto queue = (*client)->Acks();
    EXPECT_TRUE(co_await (*client)->Send(CallFrame("u", R"({"callUid":"u:1"})"), Bytes(3), never));
    auto got = co_await Collect(*queue, 1);
    EXPECT_TRUE(co_await (*client)->Close());
    co_return got;
  });
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].type, "rejected");
  EXPECT_EQ(acks[0].call_uid, "u:1");
  EXPECT_EQ(acks[0].code, "C1");
  EXPECT_EQ(acks[0].reason, "too short");
  EXPECT_EQ(acks[0].message, "say more");
  EXPECT_THAT(log.Text(), HasSubstr("level=WARN msg=\"unparseable frame\" frame=\"not json\""));
}

// Closes with 1000 and 1001 are normal and log nothing; other statuses log one warning. The
// held-open cases show that the close frame alone ends the queue.
TEST(Client, ServiceCloseEndsTheQueue) {
  struct Case {
    std::string code;
    std::string warned;      // the status the warning shows; empty: no warning
    bool hold_open = false;  // the service never closes its socket
  };
  // Status 0 makes an empty close frame, which the standard calls 1005.
  for (const Case& c : {Case{"1000", ""}, Case{"1001", ""}, Case{"4000", "4000"}, Case{"0", "1005"},
                        Case{"1000", "", true}, Case{"4000", "4000", true}}) {
    SCOPED_TRACE(c.code + (c.hold_open ? " held open" : ""));
    std::vector<std::string> args{"--close-after", "1", "--close-code", c.code};
    if (c.hold_open) args.push_back("--hold-open");
    Sim sim(args);
    CapturedLog log;
    auto acks = RunToEnd([&]() -> asio::awaitable<std::vector<Ack>> {
      auto client = co_await Dial(Options(sim.url), log.log);
      if (!client) co_return std::vector<Ack>{};
      auto queue = (*client)->Acks();
      EXPECT_TRUE(co_await (*client)->Send(CallFrame("u", "{}"), Bytes(1), never));
      // One call brings 2 acks, so 99 is never reached and collecting can end well only through
      // the queue closing.
      auto got = co_await Collect(*queue, 99);
      EXPECT_TRUE(queue->Closed());
      co_return got;
    });
    EXPECT_EQ(acks.size(), 2u);
    if (!c.warned.empty()) {
      // The logger quotes the error text, so the quotes around the empty reason appear with
      // backslashes.
      EXPECT_THAT(log.Text(), HasSubstr("msg=\"connection ended\" err=\"received close frame: "
                                        "status " +
                                        c.warned + ", reason \\\"\\\"\""));
    } else {
      EXPECT_EQ(log.Text(), "");
    }
  }
}

TEST(Client, CloseReleasesAReaderWaitingOnAFullQueue) {
  Sim sim({});
  CapturedLog log;
  constexpr int kCalls = 100;  // 200 acks: far more than the queue holds
  auto popped = RunToEnd([&]() -> asio::awaitable<std::size_t> {
    auto client = co_await Dial(Options(sim.url), log.log);
    if (!client) co_return 0;
    auto queue = (*client)->Acks();
    // Nobody pops during these sends, so they must complete although the reader is stuck. The 64
    // places are taken after 32 calls.
    for (int i = 0; i < kCalls; ++i) {
      EXPECT_TRUE(
          co_await (*client)->Send(CallFrame(fmt::format("u{}", i), "{}"), Bytes(1), never));
    }
    while (!sim.child.Stdout().contains(fmt::format("call u{} ", kCalls - 1))) co_await Sleep(10ms);
    co_await Sleep(200ms);  // the reader fills the queue and waits for room
    EXPECT_TRUE(co_await (*client)->Close());
    // The reader has ended by the time Close returns, so its line comes first.
    EXPECT_THAT(log.Text(),
                HasSubstr("msg=\"connection ended\" err=\"connection closed by the agent\""));
    EXPECT_TRUE(queue->Closed());
    // Acks queued before the close can still be popped. The one whose Push was waiting is dropped,
    // which leaves exactly the capacity.
    std::size_t n = 0;
    while (queue->Pop()) ++n;
    co_return n;
  });
  // RunToEnd has checked that the reading task ended.
  EXPECT_EQ(popped, AckQueue::kCapacity);
}

// Sending outruns a consumer that takes at most 5 acks per tick of 1 ms or more, at least 600
// ticks for 3000 acks. The reader therefore has to wait for room again and again without losing or
// reordering anything.
TEST(Client, ThousandsOfAcksReachASlowConsumerInOrder) {
  Sim sim({});
  CapturedLog log;
  constexpr int kCalls = 1500;
  auto acks = RunToEnd([&]() -> asio::awaitable<std::vector<Ack>> {
    auto client = co_await Dial(Options(sim.url), log.log);
    if (!client) co_return std::vector<Ack>{};
    auto queue = (*client)->Acks();
    auto executor = co_await asio::this_coro::executor;
    // The sender runs beside a consumer that takes a few acks per tick.
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kCalls; ++i) {
            auto sent =
                co_await (*client)->Send(CallFrame(fmt::format("u{}", i), "{}"), Bytes(64), never);
            EXPECT_TRUE(sent);
            // Stops at the first failure instead of reporting one for each remaining call.
            if (!sent) co_return;
          }
        },
        asio::detached);
    std::vector<Ack> got;
    while (got.size() < 2u * kCalls) {
      co_await Sleep(1ms);
      for (int i = 0; i < 5; ++i) {
        auto ack = queue->Pop();
        if (!ack) break;
        got.push_back(std::move(*ack));
      }
      // Leaves the loop when the connection is lost, so the size check fails rather than the test
      // hanging.
      if (queue->Closed() && queue->Empty()) break;
    }
    EXPECT_TRUE(co_await (*client)->Close());
    co_return got;
  });
  ASSERT_EQ(acks.size(), 2u * kCalls);
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(acks[2 * i].call_uid, fmt::format("u{}", i));
    EXPECT_EQ(acks[2 * i].type, "accepted");
    EXPECT_EQ(acks[2 * i + 1].type, "processed");
  }
}

// Acks is called just to start the reading task; its queue is not used.
TEST(Client, AnswersPingsWithTheSamePayload) {
  Sim sim({"--ping", "are you there"});
  CapturedLog log;
  RunToEnd([&]() -> asio::awaitable<bool> {
    auto client = co_await Dial(Options(sim.url), log.log);
    if (!client) co_return false;
    (void)(*client)->Acks();
    // Gives up after 500 waits of 10 ms, about 5 s, and leaves the verdict to the check after the
    // run.
    for (int i = 0; i < 500 && !sim.child.Stdout().contains("pong are you there\n"); ++i) {
      co_await Sleep(10ms);
    }
    EXPECT_TRUE(co_await (*client)->Close());
    co_return true;
  });
  EXPECT_THAT(sim.child.Stdout(), HasSubstr("pong are you there\n"));
}

TEST(Client, ASendToAServiceThatStoppedReadingIsBounded) {
  Sim sim({});
  CapturedLog log;
  DialOptions options = Options(sim.url);
  options.send_stall_timeout = 1s;
  const auto audio = Bytes(64 << 20);  // more than the socket buffers of both ends
  Context stop;
  auto sent = RunToEnd([&]() -> asio::awaitable<Status> {
    auto client = co_await Dial(options, log.log);
    if (!client) co_return Fail(client.error());
    // A stopped process keeps its socket open but reads nothing. The buffers fill, and then the
    // connection takes no more bytes.
    sim.child.Signal(SIGSTOP);
    auto result = co_await (*client)->Send(CallFrame("u", "{}"), audio, stop);
    // Resumes the child whatever the result, so that it is running again for the close.
    sim.child.Signal(SIGCONT);
    EXPECT_TRUE(co_await (*client)->Close());
    co_return result;
  });
  ASSERT_FALSE(sent);
  // The error names the audio, since the small frame still fits into the buffers.
  EXPECT_EQ(sent.error().text(), "writing the call audio: no progress for 1s: i/o timeout");
}

// The bound is on a stall, not on the whole call: a link that keeps taking
// bytes gets a call that takes several times the bound to go through.
TEST(Client, ASlowLinkThatKeepsTakingBytesGetsTheWholeCall) {
  corvane::testing::TempDir dir;
  constexpr int kRate = 4 << 20;  // bytes a second
  // 16 MiB at 4 MiB a second takes about 4 s, several times the 1 s bound. The socket buffers
  // swallow part of it, hence the looser 2 s check below.
  Sim sim({"--read-rate", std::to_string(kRate), "--record", dir / "rec.jsonl"});
  CapturedLog log;
  DialOptions options = Options(sim.url);
  options.send_stall_timeout = 1s;
  const auto audio = Bytes(16 << 20);
  Context stop;
  const auto started = std::chrono::steady_clock::now();
  auto sent = RunToEnd([&]() -> asio::awaitable<Status> {
    auto client = co_await Dial(options, log.log);
    if (!client) co_return Fail(client.error());
    auto result = co_await (*client)->Send(CallFrame("u", "{}"), audio, stop);
    while (result && !sim.child.Stdout().contains("call u ")) co_await Sleep(10ms);
    EXPECT_TRUE(co_await (*client)->Close());
    co_return result;
  });
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(sent) << sent.error().text();
  // Not a speed check: it shows the link was slow enough to matter.
  EXPECT_GT(took, 2s) << "the link was not slow; the test shows nothing";
  auto lines = RecordLines(dir / "rec.jsonl");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].size, static_cast<std::int64_t>(audio.size()));
  EXPECT_EQ(lines[2].sha256, Sha256Hex(audio));
}

// The stall bound stays at its default of 60 s while RunToEnd is given 10 s, so a send that
// ignored the stop request would overrun the test's limit.
TEST(Client, AStopRequestEndsAStalledSendAtOnce) {
  Sim sim({});
  CapturedLog log;
  const auto audio = Bytes(64 << 20);  // more than the socket buffers of both ends
  Context stop;
  std::thread stopper;
  auto sent = RunToEnd(
      [&]() -> asio::awaitable<Status> {
        auto client = co_await Dial(Options(sim.url), log.log);  // the 60 s bound
        if (!client) co_return Fail(client.error());
        sim.child.Signal(SIGSTOP);
        // Cancels from a thread outside the executor, after 300 ms in which the send can fill the
        // buffers and stall.
        stopper = std::thread([&] {
          std::this_thread::sleep_for(300ms);
          stop.Cancel();
        });
        auto result = co_await (*client)->Send(CallFrame("u", "{}"), audio, stop);
        sim.child.Signal(SIGCONT);
        EXPECT_TRUE(co_await (*client)->Close());
        co_return result;
      },
      10s);
  // Joined here because destroying a thread that is still joinable terminates the program.
  stopper.join();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "writing the call audio: stopped");
  // Already stopped: nothing is written and the connection stays usable.
  auto again = RunToEnd([&]() -> asio::awaitable<Status> {
    auto client = co_await Dial(Options(sim.url), log.log);
    if (!client) co_return Fail(client.error());
    // The context is still cancelled from the first half, so this send fails at its first step,
    // the frame.
    auto result = co_await (*client)->Send(CallFrame("v", "{}"), Bytes(1), stop);
    // A send with a context of its own on the same connection shows that no part of the stopped
    // call went out before it.
    Context fresh;
    EXPECT_TRUE(co_await (*client)->Send(CallFrame("w", "{}"), Bytes(1), fresh));
    EXPECT_TRUE(co_await (*client)->Close());
    co_return result;
  });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "writing the call frame: stopped");
}

// A producer and a slower consumer share one io_context run by one thread, so the plain counters
// need no lock.
TEST(AckQueue, HandsThousandsOverWhileTheConsumerTicks) {
  asio::io_context io;
  AckQueue queue(io.get_executor());
  constexpr int kAcks = 5000;
  int pushed = 0;
  int popped = 0;
  int most_waiting = 0;
  std::vector<std::string> order;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kAcks; ++i) {
          Ack ack{"processed", std::to_string(i), "", "", ""};
          EXPECT_TRUE(co_await queue.Push(std::move(ack)));
          ++pushed;
          // Taken after Push has returned, so it counts acks that really got a place. A Push that
          // failed to wait would take it past 64.
          most_waiting = std::max(most_waiting, pushed - popped);
        }
        queue.Close();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer tick(co_await asio::this_coro::executor);
        // Cancelling the timer ends the wait below early. A push that comes while no wait is
        // pending cancels nothing, but the next tick of at most 1 ms picks its ack up.
        queue.SetWaker([&tick] { tick.cancel(); });
        // Closed alone is not enough to stop, as acks pushed before the close may still be
        // waiting.
        for (int round = 0; !(queue.Closed() && queue.Empty()); ++round) {
          tick.expires_after(round % 3 == 0 ? 0ms : 1ms);  // woken early by pushes
          // A cancelled wait reports an error. Taking it here keeps it from being thrown out of
          // the coroutine on each wake.
          boost::system::error_code ec;
          co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          for (int i = 0; i < 7; ++i) {
            auto ack = queue.Pop();
            if (!ack) break;
            ++popped;
            order.push_back(ack->call_uid);
          }
        }
        // The waker refers to tick, which dies with this coroutine while the queue lives on.
        queue.SetWaker(nullptr);
      },
      asio::detached);
  io.run_for(60s);
  // The context stops by itself once both coroutines have ended; if it is still going after 60 s,
  // one of them hangs.
  ASSERT_TRUE(io.stopped());
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kAcks));
  for (int i = 0; i < kAcks; ++i) EXPECT_EQ(order[i], std::to_string(i));
  EXPECT_LE(most_waiting, static_cast<int>(AckQueue::kCapacity));
}

TEST(AckQueue, CloseReleasesAWaitingPushAndKeepsWhatWasQueued) {
  asio::io_context io;
  AckQueue queue(io.get_executor());
  int wakes = 0;
  queue.SetWaker([&] { ++wakes; });
  // Empty until the first Push returns, then the latest result.
  std::optional<bool> last;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The <= makes 65 pushes, one more than fits.
        for (std::size_t i = 0; i <= AckQueue::kCapacity; ++i) {
          Ack ack;
          last = co_await queue.Push(std::move(ack));
        }
      },
      asio::detached);
  io.run_for(100ms);
  EXPECT_FALSE(io.stopped());  // the 65th push waits
  EXPECT_FALSE(last.has_value() && !*last);
  queue.Close();
  // Close is called while the loop is not running, so the waiting Push gets to resume and return
  // false in this run. The context never stopped, so it needs no restart.
  io.run_for(1s);
  EXPECT_TRUE(io.stopped());
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(*last);
  // 64 successful pushes and the close make 65 wakes. The released Push adds none, because its ack
  // was dropped.
  EXPECT_EQ(wakes, static_cast<int>(AckQueue::kCapacity) + 1);
  std::size_t n = 0;
  while (queue.Pop()) ++n;
  EXPECT_EQ(n, AckQueue::kCapacity);
}

}  // namespace
}  // namespace corvane::stream
