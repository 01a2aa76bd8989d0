/*
 * Turns the command line of dispatch-sim into an Options value and provides its two kinds of
 * output, lines on standard output and a JSON record file. ParseOptions declares the flags, parses
 * once and only then reads the values, converting numbers and the acknowledgement mode itself; the
 * first bad value ends it with an error. PrintLine and Recorder flush after each line, so a
 * program watching the output sees it while the simulator still runs.
 */
#include <openssl/sha.h>

#include <boost/json/object.hpp>
#include <charconv>
#include <iostream>

#include "base/flags.hpp"
#include "base/json_write.hpp"
#include "sim.hpp"

namespace corvane::dispatchsim {

namespace {

constexpr const char* kUsage = R"(usage: dispatch-sim [flags]

A local dispatch service speaking the agent's stream protocol.

Standard output: "listening on ws://HOST:PORT" (or wss://) first, then
"call <callUid> <audio bytes>" for every call received, "refused <key>" for
every refused hello. Every line is flushed at once.

)";

// Accepts a whole decimal integer that fits an int, and negative ones pass. A leading space or "+"
// is an error.
Result<int> parseInt(const std::string& name, const std::string& text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: "12x" converts to 12 without an error code but stops before the end,
  // while an empty text or 3000000000 sets the error code.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail(Error("--" + name + ": not an integer: " + text));
  }
  return value;
}

// Keeps empty pieces, so "a,,b" gives "a", "" and "b". The result has at least one element even
// for an empty text, which parseAck depends on when it reads parts[0].
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

Status parseAck(const std::string& text, Options& o) {
  std::vector<std::string> parts = split(text, ':');
  const std::string& mode = parts[0];
  // The size test keeps the plain modes free of arguments: "none:x" falls through to the unknown
  // mode error.
  if (parts.size() == 1 && mode == "processed")
    o.ack = AckMode::kProcessed;
  else if (parts.size() == 1 && mode == "processed-only")
    o.ack = AckMode::kProcessedOnly;
  else if (parts.size() == 1 && mode == "accepted")
    o.ack = AckMode::kAcceptedOnly;
  else if (parts.size() == 1 && mode == "none")
    o.ack = AckMode::kNone;
  else if (mode == "rejected" || mode == "skipped") {
    // Has to come before the resize: `mode` refers to parts[0], and growing the vector may move
    // its elements and leave that reference dangling.
    o.ack = mode == "rejected" ? AckMode::kRejected : AckMode::kSkipped;
    // Brings the list to exactly mode, code, reason and message. "rejected:BAD" gets an empty
    // reason and message, so the three reads below stay in range.
    parts.resize(4);
    o.ack_code = parts[1];
    o.ack_reason = parts[2];
    o.ack_message = parts[3];
  } else {
    return Fail(Error("--ack: unknown mode " + text));
  }
  return {};
}

}  // namespace

Result<Options> ParseOptions(const std::vector<std::string>& args) {
  FlagSet flags("dispatch-sim", &std::cerr);
  // The flag calls return pointers whose targets hold the given values only after Parse, so
  // nothing below may read them earlier.
  auto* listen =
      flags.String("listen", "127.0.0.1:0", "address to listen on; port 0 picks a free one");
  auto* cert = flags.String("cert", "", "PEM certificate chain: serve wss:// (needs --key)");
  auto* key = flags.String("key", "", "PEM private key of --cert");
  auto* keys = flags.String("keys", "", "accepted API keys, comma-separated; empty accepts all");
  auto* name = flags.String("name", "Local Dispatch", "dispatchCenterName of the ready reply");
  auto* agencies = flags.String("agencies", "1", "agencyCount of the ready reply");
  auto* protocol = flags.String("protocol", "1", "protocolVersion of the ready reply");
  auto* ack =
      flags.String("ack", "processed",
                   "per call: processed (accepted, then processed), processed-only, accepted, "
                   "rejected:CODE:REASON:MESSAGE, skipped:CODE:REASON:MESSAGE, none");
  auto* delay = flags.String("ack-delay", "0", "milliseconds to wait before acknowledging a call");
  auto* read_rate =
      flags.String("read-rate", "0", "bytes a second each connection reads at most (0: no limit)");
  auto* binary = flags.Bool("ack-binary", false, "send acknowledgements as binary messages");
  auto* extra = flags.String("extra", "", "a text message sent before the acks of every call");
  auto* close_after = flags.String("close-after", "0", "close after this many calls (0: never)");
  auto* close_code = flags.String("close-code", "1000", "status of the --close-after close");
  auto* hold_open = flags.Bool("hold-open", false, "send close frames but leave the socket open");
  auto* record = flags.String("record", "", "append one JSON line per received message here");
  auto* silent = flags.Bool("silent", false, "never answer the hello");
  auto* reply = flags.String("reply", "", "answer the hello with this text instead of ready");
  auto* ping = flags.String("ping", "", "send one ping with this payload after ready");
  auto* help = flags.Bool("help", false, "print this help");
  if (auto parsed = flags.Parse(args); !parsed) return Fail(parsed.error());
  // Help is returned as an error so that the caller does not go on to start the service; it can
  // tell this case from a bad argument by ErrHelp.
  if (*help) {
    std::cout << kUsage;
    flags.PrintUsage();
    return Fail(ErrHelp);
  }
  Options o;
  o.listen = *listen;
  o.cert_file = *cert;
  o.key_file = *key;
  // The two differ only when exactly one of them was given.
  if (o.cert_file.empty() != o.key_file.empty()) return Fail(Error("--cert and --key go together"));
  // Splitting an empty text would give one empty key, and the list would no longer be empty, which
  // is the state that stands for accepting all keys.
  if (!keys->empty()) o.keys = split(*keys, ',');
  o.name = *name;
  // Each tuple holds the flag's name for the error text, the pointer to its parsed text and the
  // address of the field to fill. The tuple is copied, but its pointers still lead to `o`.
  for (auto [flag, text, out] : {std::tuple{"agencies", agencies, &o.agencies},
                                 std::tuple{"protocol", protocol, &o.protocol}}) {
    auto value = parseInt(flag, *text);
    if (!value) return Fail(value.error());
    *out = *value;
  }
  for (auto [flag, text, out] : {std::tuple{"ack-delay", delay, &o.ack_delay_ms},
                                 std::tuple{"read-rate", read_rate, &o.read_rate},
                                 std::tuple{"close-after", close_after, &o.close_after},
                                 std::tuple{"close-code", close_code, &o.close_code}}) {
    auto value = parseInt(flag, *text);
    if (!value) return Fail(value.error());
    *out = *value;
  }
  if (auto parsed = parseAck(*ack, o); !parsed) return Fail(parsed.error());
  o.ack_binary = *binary;
  o.extra = *extra;
  o.hold_open = *hold_open;
  o.record_file = *record;
  o.silent = *silent;
  // The text alone cannot tell a reply given as empty from no reply at all, so whether the flag
  // was present is kept separately.
  o.has_reply = flags.Given("reply");
  o.reply = *reply;
  o.ping = *ping;
  return o;
}

// Flushing matters when standard output is a pipe or a file, where lines would otherwise wait in
// the buffer. Writing by length lets a zero byte in the line through.
void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// An empty path means that nothing is recorded and is not a failure. When the file cannot be
// opened, failed_ is set and Record does nothing.
Recorder::Recorder(const std::string& path) {
  if (path.empty()) return;
  // Append mode creates the file when needed and keeps the lines of earlier runs.
  file_ = std::fopen(path.c_str(), "a");
  failed_ = file_ == nullptr;
}

Recorder::~Recorder() {
  if (file_ != nullptr) std::fclose(file_);
}

// Writes one JSON object for each message. Text is stored as it came, while binary data, which
// need not be valid in a JSON string, is represented by its size and SHA-256 digest.
void Recorder::Record(bool binary, std::string_view data) {
  if (file_ == nullptr) return;
  boost::json::object line;
  line["kind"] = binary ? "binary" : "text";
  line["size"] = data.size();
  if (binary) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : digest) {
      // The high four bits come first: the byte 0xAF gives index 10, "a", then 15, "f". The bytes
      // are unsigned, so the shift cannot produce a negative index.
      hex += kHex[b >> 4];
      hex += kHex[b & 15];
    }
    line["sha256"] = hex;
  } else {
    line["text"] = data;
  }
  // JSON escapes line breaks inside strings, so a message of several lines does not split its
  // record.
  const std::string text = WriteJson(line, KeyOrder::kAsGiven) + "\n";
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
}

}  // namespace corvane::dispatchsim
