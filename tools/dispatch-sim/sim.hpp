// dispatch-sim: a small local dispatch service for the demo and the tests.
// Everything runs on one io_context thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace corvane::dispatchsim {

enum class AckMode { kProcessed, kProcessedOnly, kAcceptedOnly, kRejected, kSkipped, kNone };

struct Options {
  std::string listen = "127.0.0.1:0";
  std::string cert_file;
  std::string key_file;
  std::vector<std::string> keys;  // empty: every key is accepted
  std::string name = "Local Dispatch";
  std::int64_t agencies = 1;
  std::int64_t protocol = 1;
  AckMode ack = AckMode::kProcessed;
  std::string ack_code;
  std::string ack_reason;
  std::string ack_message;
  int ack_delay_ms = 0;
  int read_rate = 0;  // bytes a second each connection reads at most; 0: no limit
  bool ack_binary = false;
  std::string extra;  // sent before the acks of every call, when given
  int close_after = 0;
  int close_code = 1000;
  bool hold_open = false;  // close frames are sent, the socket is never closed
  std::string record_file;
  bool silent = false;
  bool has_reply = false;
  std::string reply;
  std::string ping;  // sent once after ready, when given
};

// Parses the command line; prints the usage on --help (then ErrHelp).
[[nodiscard]] Result<Options> ParseOptions(const std::vector<std::string>& args);

// A line on standard output, flushed at once so that tests see it.
void PrintLine(const std::string& line);

// Appends one JSON line per received message to the record file.
class Recorder {
 public:
  explicit Recorder(const std::string& path);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // True when a record file was asked for and could not be opened.
  bool failed() const { return failed_; }
  void Record(bool binary, std::string_view data);

 private:
  std::FILE* file_ = nullptr;
  bool failed_ = false;
};

// Serves until the process is killed; returns only when listening fails.
[[nodiscard]] Status Serve(const Options& options);

}  // namespace corvane::dispatchsim
