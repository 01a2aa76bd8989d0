// A recording site for end-to-end runs of the agent: a captures folder that
// a test fills with calls, a configuration file, the local dispatch service
// and the agent executable, each in its own child process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace corvane::testing {

inline constexpr char kSiteKey[] = "0d2f6a4e-8b1c-4f3a-9e7d-5c6b4a3f2e1d";

struct CallSpec {
  std::string stem;  // relative to the captures folder, without extension
  std::int64_t start = 1797300000;
  std::int64_t talkgroup = 101;
  std::string short_name = "metro";
  bool analog = false;
  bool encrypted = false;
  double seconds = 2.0;
};

// The call UID and file-safe UID the agent gives `call` at a site named "site-a".
std::string CallUIDOf(const CallSpec& call);
std::string SafeUIDOf(const CallSpec& call);

class Site {
 public:
  Site();

  // Writes the call's ".wav" and ".json", both dated a minute ago so that the
  // agent takes the audio as finished. Returns the audio bytes.
  std::string AddCall(const CallSpec& call);

  // Starts the local dispatch service with `flags`; returns its address.
  std::string StartDispatch(const std::vector<std::string>& flags);
  // Writes the configuration (pointing at `address`, with `extra` members
  // such as `"maxSpoolBytes": 1` appended) and starts the agent.
  void StartAgent(const std::string& address, const std::string& extra = "");

  ChildProcess& agent() { return *agent_; }
  ChildProcess& dispatch() { return *dispatch_; }
  std::string captures() const { return dir_ / "captures"; }
  std::string spool() const { return dir_ / "spool"; }
  std::string record() const { return dir_ / "record.jsonl"; }
  std::string config() const { return dir_ / "config.json"; }

  // Number of lines of the dispatch service's output that start with `prefix`.
  int DispatchLines(const std::string& prefix) const;

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> dispatch_;
  std::unique_ptr<ChildProcess> agent_;
};

// Polls `condition` every 20 ms until it holds; false on timeout.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

std::string Sha256Hex(const std::string& data);
std::string UtcDayPath(std::chrono::system_clock::time_point when);

}  // namespace corvane::testing
