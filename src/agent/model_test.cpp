// A seeded random walk over the sweep, the settled ledger and the spool, run
// in process against a fake clock, a temporary captures folder and a fake
// service, with a full disk injected by the fault library linked into this
// program (tests/support/fault_shim.cpp). The drain takes calls in the
// spool's own order (NextWaiting), as the connected loop does; the byte
// budget is small enough that calls waiting for "processed" in "sent" fill
// it; recordings share call UIDs; the site removes, moves and adds files in
// the spool between steps; the clock is set back and forward in every run.
// After every step the spool's figures must match its folders and every loss
// line must name a call that really left the spool; at the end, once the
// service has acknowledged everything and a day of ticks has passed, every
// capture the recorder wrote must have been delivered or named in an error
// or warning that gives it up, and no recording may reach the service twice
// unless the connection or the agent died before its confirmation.
//
// Each run prints nothing unless it fails; a failure prints its seed.
//   CORVANE_MODEL_SEED=<n>     replays one run
//   CORVANE_MODEL_SECONDS=<s>  runs for that long (default 20, and at most
//                              400 runs unless this is given)
//   CORVANE_MODEL_FROM=<n>     the first seed (default 1); "random" hunts
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/sweep.hpp"
#include "base/json_read.hpp"
#include "spool/integrity.hpp"
#include "support/process.hpp"

namespace corvane::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Messages that account for a capture that is not delivered.
constexpr std::string_view kGivingUp[] = {
    "capture given up",   "were passed over unread", "older than the backfill window",
    "DATA IS BEING LOST", "damaged call set aside",
};
constexpr std::string_view kLoss = "DATA IS BEING LOST";

struct Capture {
  std::string stem;
  int talkgroup = 0;
  std::string audio;           // what the recorder finally writes
  bool sidecar = false;        // written (readable or not)
  bool broken = false;         // the sidecar cannot be read
  std::size_t audio_have = 0;  // bytes of audio written so far
  bool moved_in = false;       // arrived with an old modification time
  bool ahead = false;          // its sidecar is dated an hour ahead
  WallTime modified;           // the sidecar's, when moved in
  bool removed = false;        // the site removed its call from the spool
  std::size_t lines_at_arrival = 0;
  bool complete() const { return sidecar && audio_have == audio.size(); }
};

struct Delivery {
  int count = 0;
  bool confirmed = false;  // the service's acknowledgement was applied
  bool refused = false;
  WallTime confirmed_at;
  bool may_repeat = false;  // the agent or the connection died since it was sent
};

enum class Reply { kProcessed, kRefused, kSilent, kDrop };

class Model {
 public:
  explicit Model(std::uint64_t seed) : rng_(seed) {
    fs::create_directories(captures());
    fs::create_directories(dropDir());
    // Room for two to six calls: calls the service has not yet confirmed
    // fill it.
    budget_ = 1400 + 700 * pick(5);
    back_at_ = pick(60);
    ahead_at_ = pick(60);
    open();
  }
  ~Model() { ::unsetenv("CORVANE_FAULT"); }

  // Runs `steps` random steps, then the quiet end; returns the first
  // violation, or nothing.
  std::optional<std::string> Run(int steps) {
    for (int i = 0; i < steps && !failure_; ++i) {
      step(i);
      checkSpool();
    }
    if (!failure_) finish();
    return failure_;
  }

  const std::vector<std::string>& trace() const { return trace_; }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::string captures() const { return tmp_ / "captures"; }
  std::string spoolDir() const { return tmp_ / "spool"; }
  std::string dropDir() const { return tmp_ / "dropped"; }
  std::string path(const Capture& c, std::string_view ext) const {
    return fmt::format("{}/{}{}", captures(), c.stem, ext);
  }
  static std::string uid(int talkgroup) {
    return fmt::format("rec_sys_{}_1700000000000", talkgroup);
  }
  // A recording: its call UID and its audio. Two recordings may share a UID.
  static std::string key(std::string_view u, std::string_view audio) {
    return fmt::format("{}|{}", u, audio);
  }
  static std::string key(const Capture& c) { return key(uid(c.talkgroup), c.audio); }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }
  void note(std::string what) {
    if (std::getenv("CORVANE_MODEL_VERBOSE") != nullptr) {
      const auto secs = [](WallTime t) {
        return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
      };
      std::cerr << what << " (now " << secs(clock_.Now()) << ", watermark "
                << (spool_ ? secs(spool_->SettledWatermark()) : 0) << ")\n";
    }
    trace_.push_back(std::move(what));
  }
  void fail(std::string what) {
    if (!failure_) failure_ = std::move(what);
  }

  void open() {
    auto spool = spool::Spool::New(spoolDir(), budget_, 24h, log_, clock_, dropDir());
    if (!spool) {
      fail("the spool did not open: " + spool.error().text());
      return;
    }
    spool_ = std::move(*spool);
    sweeper_ = std::make_unique<Sweeper>(
        SweepSettings{.captures_dir = captures(), .source_id = "rec", .min_duration_ms = 700},
        *spool_, log_, clock_);
    sweeper_->CheckClock();  // as the agent does first at every start
  }
  // Everything the agent had in memory is gone; the sent calls go back to
  // "pending" when it opens again, so they may reach the service twice.
  void reopen(bool flush) {
    // A flush that fails (a full disk) leaves the ledger as a crash would.
    flush = flush && spool_ && spool_->FlushSettled(spool::Flush::kForce);
    sweeper_.reset();
    spool_.reset();
    // A refused call is set aside, not archived: marks lost in a crash let
    // its capture be staged and refused once more.
    for (auto& [u, d] : delivered_) d.may_repeat = d.may_repeat || !d.confirmed;
    in_flight_.clear();
    open();
  }

  bool recorderBusy() const {
    for (const Capture& c : captures_) {
      if (c.audio_have > 0 && c.audio_have < c.audio.size()) return true;
    }
    return false;
  }
  // A file arrives at the real time; it counts as arriving after the
  // watermark only while both clocks and the watermark agree on that.
  bool clockNearReal() const {
    const WallTime real = std::chrono::system_clock::now();
    return clock_.Now() < real + 1h && spool_ && spool_->SettledWatermark() < real - 1min;
  }

  void step(int index) {
    if (failure_ || !spool_) return;
    // The clock goes back and forward in every run.
    if (index == back_at_ || index == ahead_at_) {
      if (!recorderBusy()) jumpClock(index == back_at_ ? -1 : 1);
    }
    switch (pick(15)) {
      case 0:
      case 1:
        newCapture();
        break;
      case 2:
      case 3:
        continueCapture();
        break;
      case 4:
        if (clockNearReal()) movedIn();
        break;
      case 5:
        mendSidecar();
        break;
      case 6:
      case 7:
      case 8:
        tick(static_cast<Reply>(pick(4)));
        break;
      case 9:
        if (!recorderBusy()) jumpClock(chance(50) ? -1 : 1);
        break;
      case 10:
        diskFull(!full_);
        break;
      case 11:
      case 12:
        lateAck();
        break;
      case 13:
        meddle();
        break;
      default:
        note(chance(50) ? "restart" : "crash");
        reopen(trace_.back() == "restart");
        break;
    }
  }

  Capture& add(bool moved_in) {
    // One in seven shares the call UID of an earlier recording (a recorder
    // restarted within the start second, two recorders on one system).
    const int shared =
        captures_.empty() || !chance(15) ? 0 : captures_[pick(captures_.size())].talkgroup;
    Capture& c = captures_.emplace_back();
    c.talkgroup = shared != 0 ? shared : 1000 + static_cast<int>(captures_.size());
    // Names in no relation to time: a walk meets old and new in any order.
    c.stem = fmt::format("{:04x}-{}", pick(0x10000), captures_.size());
    // Now and then one larger than the whole budget. A recording that shares
    // an earlier one's UID now and then has its very audio too: a copy of
    // the same capture under another name, which must not be sent again.
    const std::size_t size = chance(4) ? budget_ + 100 : 44 + 16 * (1 + pick(8));
    c.audio = std::string(size, static_cast<char>('a' + pick(26)));
    if (shared != 0 && chance(30)) {
      for (const Capture& other : captures_) {
        if (other.talkgroup == shared && &other != &c) {
          c.audio = other.audio;
          break;
        }
      }
    }
    c.moved_in = moved_in;
    c.lines_at_arrival = lines_.size();
    return c;
  }
  std::string sidecarText(const Capture& c) const {
    return fmt::format(
        R"({{"start_time":1700000000,"short_name":"sys","talkgroup":{},"call_length":2}})",
        c.talkgroup);
  }
  void writeSidecar(Capture& c) {
    writeSidecar(c, c.moved_in ? c.modified : c.ahead ? clock_.Now() + 1h : clock_.Now());
  }
  void writeSidecar(Capture& c, WallTime modified) {
    c.sidecar = true;
    testing::WriteTextFile(path(c, ".json"), c.broken ? "{\"talkgroup\":" : sidecarText(c));
    testing::SetModifiedTime(path(c, ".json"), modified);
  }
  // Audio is written at the clock's now, and while it grows the recorder
  // keeps writing, so its time keeps up with the clock (see tick).
  void writeAudio(Capture& c, std::size_t have) {
    c.audio_have = have;
    testing::WriteTextFile(path(c, ".wav"), c.audio.substr(0, have));
    testing::SetModifiedTime(path(c, ".wav"), c.moved_in ? c.modified : clock_.Now());
  }

  // A recorder starts a capture: its sidecar, dated now or ahead (a clock
  // set wrong), or the first part of its audio.
  void newCapture() {
    Capture& c = add(false);
    c.broken = chance(10);
    c.ahead = chance(10);
    note(fmt::format("write {}{}{}", c.stem, c.broken ? " broken" : "", c.ahead ? " ahead" : ""));
    if (chance(50)) {
      writeSidecar(c);
    } else {
      writeAudio(c, c.audio.size() / 2);
    }
  }
  // The recorder goes on with an unfinished capture.
  void continueCapture() {
    for (Capture& c : captures_) {
      if (c.complete() || (!c.sidecar && c.audio_have == 0)) continue;
      note("continue " + c.stem);
      if (c.audio_have < c.audio.size()) {
        writeAudio(c, c.audio_have == 0 ? c.audio.size() / 2 : c.audio.size());
      } else {
        writeSidecar(c);
      }
      return;
    }
  }
  static WallTime fileTime(const std::string& file) {
    auto info = StatPath(file);
    return info ? info->modified : WallTime{};
  }
  // A capture moved or copied in with its times kept, older than the
  // backfill window. Only while the clock is near the real time: the time
  // of its arrival is the real one.
  void movedIn() {
    Capture& c = add(true);
    note("moved in " + c.stem);
    c.modified = clock_.Now() - 40h;
    writeAudio(c, c.audio.size());
    writeSidecar(c, c.modified);
  }
  // An unreadable sidecar is put right, keeping its time or not.
  void mendSidecar() {
    for (Capture& c : captures_) {
      if (!c.broken || !c.sidecar) continue;
      c.broken = false;
      const bool touch = chance(50);
      note(fmt::format("mend {}{}", c.stem, touch ? " touched" : ""));
      writeSidecar(c, touch ? clock_.Now() : fileTime(path(c, ".json")));
      return;
    }
  }
  void jumpClock(int sign) {
    const int hours = sign < 0 ? -(1 + pick(20)) : 1 + pick(40);
    note(fmt::format("clock {:+}h", hours));
    clock_.Set(clock_.Now() + std::chrono::hours(hours));
    // The agent looks at the clock every tick, swept or not, so it meets a
    // move before the recorder's next capture of any note; a clock set back
    // and forward again during an outage is seen all the same.
    sweeper_->CheckClock();
  }
  void diskFull(bool full) {
    full_ = full;
    note(full ? "disk full" : "disk mended");
    if (full) {
      ::setenv("CORVANE_FAULT", fmt::format("write:ENOSPC:{}", spoolDir()).c_str(), 1);
    } else {
      ::unsetenv("CORVANE_FAULT");
    }
  }

  // A work tick: a sweep, then every waiting call to the service, which
  // answers each as `reply` says. A crash can cut any state move short.
  void tick(Reply reply) {
    note(fmt::format("tick {}", static_cast<int>(reply)));
    clock_.Advance(5s);
    for (const Capture& c : captures_) {
      if (c.audio_have > 0 && c.audio_have < c.audio.size()) {
        testing::SetModifiedTime(path(c, ".wav"), clock_.Now());
      }
    }
    const bool crash = chance(10);
    int steps_left = 1 + pick(6);
    if (crash) {
      spool_->set_step_hook([&steps_left] {
        if (--steps_left == 0) throw std::runtime_error("crash");
      });
    }
    try {
      sweeper_->Sweep();
      drain(reply);
    } catch (const std::runtime_error&) {
      note("crash in a move");
      reopen(false);
      return;
    }
    spool_->set_step_hook(nullptr);
  }
  // The connected loop's drain, step for step: the spool's own order.
  void drain(Reply reply) {
    spool::Entry entry;
    std::optional<spool::Waiting> at;
    for (;;) {
      auto more = spool_->NextWaiting(at);
      if (!more || !*more) return;
      const std::string u = at->uid;
      if (!spool_->ReadInto(u, entry)) {
        if (spool_->AudioMissing(u)) (void)spool_->SetAsideDamaged(u, "the audio is missing");
        continue;
      }
      if (auto intact = spool::CheckEntry(entry); !intact) {
        (void)spool_->SetAsideDamaged(u, intact.error().text());
        continue;
      }
      const std::string k = receive(u, entry);
      if (!spool_->MarkSent(u)) continue;
      in_flight_[u] = k;
      switch (reply) {
        case Reply::kProcessed:
          acknowledge(u, false);
          break;
        case Reply::kRefused:
          acknowledge(u, true);
          break;
        case Reply::kSilent:
          break;
        case Reply::kDrop:
          disconnect();
          return;
      }
    }
  }
  // The service answers for a call it was sent: "processed" or a refusal.
  void acknowledge(const std::string& u, bool refused) {
    auto flying = in_flight_.find(u);
    if (flying == in_flight_.end()) return;
    const std::string k = flying->second;
    in_flight_.erase(flying);
    const bool applied =
        refused ? bool(spool_->Quarantine(u, "refused")) : bool(spool_->Confirm(u));
    if (!applied) return;
    delivered_[k].confirmed = true;
    delivered_[k].refused = refused;
  }
  // "processed" for one call that had only been accepted.
  void lateAck() {
    if (in_flight_.empty()) return;
    auto it = in_flight_.begin();
    std::advance(it, pick(static_cast<int>(in_flight_.size())));
    // A copy: acknowledging erases the entry the iterator names.
    const std::string u = it->first;
    note("late ack " + u);
    acknowledge(u, false);
  }
  // The connection ended: what was sent unconfirmed goes back to "pending".
  void disconnect() {
    for (auto& [u, d] : delivered_) d.may_repeat = d.may_repeat || !d.confirmed;
    in_flight_.clear();
    (void)spool_->ReclaimSent();
  }
  std::string receive(const std::string& u, const spool::Entry& entry) {
    const std::string audio(reinterpret_cast<const char*>(entry.audio.data()), entry.audio.size());
    const std::string k = key(u, audio);
    Delivery& d = delivered_[k];
    if (d.count > 0 && !d.may_repeat) {
      fail(fmt::format("{} reached the service twice with no crash or drop between{}", u,
                       d.confirmed ? " (it was confirmed)" : " (it was in flight)"));
    }
    ++d.count;
    d.may_repeat = false;
    d.confirmed = false;
    d.refused = false;
    bool known = false;
    for (const Capture& c : captures_) known = known || key(c) == k;
    if (!known) fail(fmt::format("{} was sent with audio no recording of it has", u));
    return k;
  }

  // The site works in the spool while the agent runs: a call removed by
  // hand, a call moved between "pending" and "sent", a stray file added or
  // cleared, an audio file removed.
  void meddle() {
    // A hand works in a later tick of the file system's clock than the
    // spool's last step.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string_view folder = chance(50) ? spool::kPending : spool::kSent;
    const fs::path dir = fs::path(spoolDir()) / folder;
    std::vector<std::string> uids;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() == ".json") uids.push_back(e.path().stem().string());
    }
    const int what = pick(4);
    if (what == 0) {
      const fs::path stray = fs::path(spoolDir()) / spool::kPending / "notes.txt";
      if (fs::exists(stray)) {
        note("stray file cleared");
        fs::remove(stray);
      } else {
        note("stray file added");
        testing::WriteTextFile(stray.string(), std::string(300, 'x'));
      }
      return;
    }
    if (uids.empty()) return;
    const std::string u = uids[pick(static_cast<int>(uids.size()))];
    const fs::path wav = dir / (u + ".wav");
    const fs::path json = dir / (u + ".json");
    if (what == 1) {
      note(fmt::format("{} removed by hand from {}", u, folder));
      std::string audio;
      if (std::ifstream in(wav, std::ios::binary); in)
        audio.assign(std::istreambuf_iterator<char>(in), {});
      for (Capture& c : captures_) c.removed = c.removed || key(c) == key(u, audio);
      // With the spool's record of it gone, a call in flight may be staged
      // from its capture and sent again: at least once, never lost.
      if (auto sent = delivered_.find(key(u, audio)); sent != delivered_.end()) {
        sent->second.may_repeat = true;
      }
      in_flight_.erase(u);
      fs::remove(wav);
      fs::remove(json);
    } else if (what == 2) {
      // Into the other folder; a call put back in "pending" by hand is sent again.
      const std::string_view to = folder == spool::kPending ? spool::kSent : spool::kPending;
      note(fmt::format("{} moved by hand from {} to {}", u, folder, to));
      const fs::path other = fs::path(spoolDir()) / to;
      if (to == spool::kPending) {
        std::string audio;
        if (std::ifstream in(wav, std::ios::binary); in) {
          audio.assign(std::istreambuf_iterator<char>(in), {});
        }
        if (auto sent = delivered_.find(key(u, audio)); sent != delivered_.end()) {
          sent->second.may_repeat = true;
        }
        in_flight_.erase(u);
      }
      std::error_code ignored;
      fs::rename(wav, other / (u + ".wav"), ignored);
      fs::rename(json, other / (u + ".json"), ignored);
    } else if (folder == spool::kPending) {
      note(fmt::format("audio of {} removed by hand", u));
      fs::remove(wav);
    }
  }

  // The spool's figures are those of its folders, and a loss line names a
  // call that really left for the drop folder.
  void checkSpool() {
    if (failure_ || !spool_) return;
    std::int64_t calls[2] = {0, 0};
    std::int64_t bytes = 0;
    int i = 0;
    for (const std::string_view folder : {spool::kPending, spool::kSent}) {
      for (const auto& e : fs::directory_iterator(fs::path(spoolDir()) / folder)) {
        if (e.path().extension() == ".json") ++calls[i];
        std::error_code ec;
        const auto size = fs::file_size(e.path(), ec);
        if (!ec) bytes += static_cast<std::int64_t>(size);
      }
      ++i;
    }
    auto figures = spool_->Figures();
    if (figures &&
        (figures->pending != calls[0] || figures->sent != calls[1] || figures->bytes != bytes)) {
      fail(fmt::format("the spool counts pending {} sent {} bytes {}; its folders hold {} {} {}",
                       figures->pending, figures->sent, figures->bytes, calls[0], calls[1], bytes));
    }
    for (; loss_lines_seen_ < lines_.size(); ++loss_lines_seen_) {
      const std::string& line = lines_[loss_lines_seen_];
      if (!has(line, kLoss)) continue;
      const auto at = line.find("uid=");
      std::string u = at == std::string::npos ? "" : line.substr(at + 4);
      u = u.substr(0, u.find_first_of(" \n"));
      if (!fs::exists(fs::path(dropDir()) / (u + ".json")) &&
          !fs::exists(fs::path(dropDir()) / (u + ".wav"))) {
        fail(fmt::format("a loss was logged for {}, which was not in the spool", u));
      }
    }
  }
  // The recorder finishes what it started, the disk recovers, the service
  // acknowledges everything, and a day passes.
  void finish() {
    if (!spool_) return;
    diskFull(false);
    for (Capture& c : captures_) {
      // A sidecar without any audio stays so: the recorder lost that call.
      if (c.audio_have > 0 && c.audio_have < c.audio.size()) writeAudio(c, c.audio.size());
      if (!c.sidecar) writeSidecar(c);
    }
    std::error_code ignored;
    fs::remove(fs::path(spoolDir()) / spool::kPending / "notes.txt", ignored);
    disconnect();
    for (int i = 0; i < 60 && !failure_; ++i) {
      clock_.Advance(30min);
      tick(Reply::kProcessed);
      spool_->set_step_hook(nullptr);
      checkSpool();
    }
    if (failure_) return;
    for (const Capture& c : captures_) {
      const std::string u = uid(c.talkgroup);
      if (delivered_.contains(key(c)) || c.removed) continue;
      if (named(c)) continue;
      int sharing = 0;
      for (const Capture& o : captures_) sharing += o.talkgroup == c.talkgroup ? 1 : 0;
      fail(fmt::format("{} ({}{}) was neither delivered nor named: {}", c.stem, u,
                       sharing > 1 ? ", a shared UID" : "", describe(c)));
      return;
    }
  }
  std::string describe(const Capture& c) const {
    const auto secs = [](WallTime t) {
      return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
    };
    return fmt::format("sidecar {} audio {}/{} at {} and {}, watermark {}, now {}", c.sidecar,
                       c.audio_have, c.audio.size(), secs(fileTime(path(c, ".json"))),
                       secs(fileTime(path(c, ".wav"))), secs(spool_->SettledWatermark()),
                       secs(clock_.Now()));
  }
  static bool has(std::string_view line, std::string_view part) {
    return line.find(part) != std::string_view::npos;
  }
  bool named(const Capture& c) const {
    for (std::size_t i = c.lines_at_arrival; i < lines_.size(); ++i) {
      const std::string& line = lines_[i];
      bool giving_up = false;
      for (std::string_view msg : kGivingUp) giving_up = giving_up || has(line, msg);
      if (!giving_up) continue;
      if (has(line, c.stem) || has(line, uid(c.talkgroup))) return true;
      // Counted with others; only the first is named.
      if (c.moved_in &&
          (has(line, "were passed over unread") || has(line, "older than the backfill window")))
        return true;
    }
    return false;
  }

  std::mt19937_64 rng_;
  testing::TempDir tmp_;
  FakeClock clock_{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  std::vector<std::string> lines_;
  Logger log_{[this](std::string_view line) {
    lines_.emplace_back(line);
    if (std::getenv("CORVANE_MODEL_VERBOSE") != nullptr) std::cerr << "    " << line;
  }};
  std::unique_ptr<spool::Spool> spool_;
  std::unique_ptr<Sweeper> sweeper_;
  std::vector<Capture> captures_;
  std::map<std::string, Delivery> delivered_;     // by recording (key)
  std::map<std::string, std::string> in_flight_;  // uid -> recording, sent and unanswered
  std::int64_t budget_ = 0;
  int back_at_ = 0;
  int ahead_at_ = 0;
  std::size_t loss_lines_seen_ = 0;
  std::vector<std::string> trace_;
  std::optional<std::string> failure_;
  bool full_ = false;
};

std::optional<std::uint64_t> envNumber(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::strtoull(text, nullptr, 10);
}

TEST(ModelTest, EveryCaptureIsDeliveredOrNamedAndNoneTwiceWithoutACrash) {
  const auto budget = std::chrono::seconds(envNumber("CORVANE_MODEL_SECONDS").value_or(20));
  const auto replay = envNumber("CORVANE_MODEL_SEED");
  // A plain run walks the same seeds every time, so that a build passes or
  // fails on its own merits; CORVANE_MODEL_FROM=random (or a number) hunts
  // elsewhere.
  const char* from = std::getenv("CORVANE_MODEL_FROM");
  const bool hunt = from != nullptr && std::string_view(from) == "random";
  std::uint64_t seed =
      replay.value_or(hunt ? std::random_device{}() : envNumber("CORVANE_MODEL_FROM").value_or(1));
  const int max_runs = hunt || std::getenv("CORVANE_MODEL_SECONDS") != nullptr ? INT_MAX : 400;
  const auto start = std::chrono::steady_clock::now();
  int runs = 0;
  do {
    Model model(seed);
    const auto failure = model.Run(60);
    ++runs;
    if (failure) {
      std::string trace;
      for (const std::string& s : model.trace()) trace += s + "; ";
      std::string lines;
      for (const std::string& s : model.lines()) lines += s;
      FAIL() << *failure << "\nreplay with CORVANE_MODEL_SEED=" << seed << "\nsteps: " << trace
             << "\nlog:\n"
             << lines;
    }
    ++seed;
  } while (!replay && runs < max_runs && std::chrono::steady_clock::now() - start < budget);
  std::cout << "model runs: " << runs << "\n";
}

}  // namespace
}  // namespace corvane::agent
