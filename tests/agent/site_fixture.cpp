/*
 * Builds the surroundings for end-to-end runs of the agent: synthetic recordings, a configuration
 * file and the two child processes. A test normally adds calls, starts the dispatch service, then
 * hands the address it returns to StartAgent, which writes the configuration before launching.
 * What the processes did is read back from their output and from the spool. The UID, hash and day
 * helpers compute independently what the agent should produce, so they must change together with
 * its formats.
 */
#include "site_fixture.hpp"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

namespace corvane::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The leading "site-a" must equal the sourceId that StartAgent writes. Seconds become
// milliseconds, so a default call gives "site-a:metro:101:1797300000000".
std::string CallUIDOf(const CallSpec& call) {
  return "site-a:" + call.short_name + ":" + std::to_string(call.talkgroup) + ":" +
         std::to_string(call.start * 1000);
}

std::string SafeUIDOf(const CallSpec& call) {
  std::string uid = CallUIDOf(call);
  for (char& c : uid) {
    // The default call becomes "site-a_metro_101_1797300000000"; a minus sign in a negative
    // talkgroup stays.
    if (c == ':' || c == '/' || c == '\\') c = '_';
  }
  return uid;
}

Site::Site() { fs::create_directories(captures()); }

std::string Site::AddCall(const CallSpec& call) {
  const int rate = call.analog ? 16000 : 8000;
  // Two seconds of digital audio are 16,000 samples of two bytes, which with the 44-byte header
  // makes 32,044 bytes.
  const auto samples = static_cast<std::size_t>(call.seconds * rate);
  std::string wav = "RIFF....WAVEfmt ";
  wav.resize(44, '\0');
  for (std::size_t i = 0; i < samples; ++i) {
    // The pattern depends only on the index, so calls of equal length and rate have identical
    // audio and hashes.
    wav += static_cast<char>(i * 7);
    wav += static_cast<char>(i >> 3);
  }
  std::ostringstream json;
  json << "{\"freq\": 851012500, \"start_time\": " << call.start
       << ", \"stop_time\": " << call.start + 2
       << ", \"emergency\": 0, \"encrypted\": " << (call.encrypted ? 1 : 0)
       << ", \"call_length\": " << call.seconds << ", \"talkgroup\": " << call.talkgroup
       << ", \"talkgroup_tag\": \"Fire Dispatch\""
       << ", \"audio_type\": \"" << (call.analog ? "analog" : "digital") << "\""
       << ", \"short_name\": \"" << call.short_name << "\""
       << ", \"srcList\": [{\"src\": 7100001, \"time\": " << call.start
       << ", \"pos\": 0.0, \"emergency\": 0, \"signal_system\": \"\", \"tag\": \"Engine 1\"}]}";
  const std::string stem = captures() + "/" + call.stem;
  WriteTextFile(stem + ".wav", wav);
  WriteTextFile(stem + ".json", json.str());
  // Both files are dated after the writes, because writing would set the time to now again.
  const auto old = fs::file_time_type::clock::now() - 60s;
  fs::last_write_time(stem + ".wav", old);
  fs::last_write_time(stem + ".json", old);
  return wav;
}

std::string Site::StartDispatch(const std::vector<std::string>& flags) {
  // Port 0 lets the system pick a free port, which is then read from the first output line.
  std::vector<std::string> argv = {DispatchSimPath(), "--listen", "127.0.0.1:0", "--record",
                                   record()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  dispatch_ = std::make_unique<ChildProcess>(argv);
  // Waiting for the newline ensures the address is complete; a timeout or an unexpected first line
  // gives an empty string.
  if (!dispatch_->WaitForStdout("\n", 10s)) return "";
  std::string first = dispatch_->Stdout();
  first = first.substr(0, first.find('\n'));
  const std::string prefix = "listening on ";
  return first.rfind(prefix, 0) == 0 ? first.substr(prefix.size()) : "";
}

void Site::StartAgent(const std::string& address, const std::string& extra) {
  WriteTextFile(config(), std::string("{\"dispatchCenterId\": \"") + kSiteKey +
                              "\", \"sourceId\": \"site-a\", \"destinationUrl\": \"" + address +
                              "/stream\", \"capturesDir\": \"" + captures() +
                              "\", \"spoolDir\": \"" + spool() + "\"" +
                              (extra.empty() ? "" : ", " + extra) + "}");
  // On a restart the new process is launched before the old ChildProcess is destroyed, so the
  // earlier agent must already have ended or both would want the same spool.
  agent_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{AgentPath(), "--config", config()}, EnvOverrides{{"TZ", "UTC"}});
}

int Site::DispatchLines(const std::string& prefix) const {
  std::istringstream out(dispatch_->Stdout());
  int count = 0;
  for (std::string line; std::getline(out, line);) {
    if (line.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so it runs at least once even with a zero
  // timeout.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High half first, so byte 0x0f gives "0f" and a digest is 64 characters.
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string UtcDayPath(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[16];
  // Start 1797300000 gives "2026/12/15": ten characters and the terminator, within the 16-byte
  // buffer.
  std::strftime(buf, sizeof buf, "%Y/%m/%d", &utc);
  return buf;
}

}  // namespace corvane::testing
