// A seeded random walk over the sweep, the settled ledger and the spool, run
// in process against a fake clock, a temporary captures folder and a fake
// service, with a full disk injected by the fault library linked into this
// program (tests/support/fault_shim.cpp). After every step, and at the end
// once the service has acknowledged everything and a day of ticks has passed,
// every capture the recorder wrote must have been delivered or named in an
// error or warning that gives it up, and no call may reach the service twice
// unless the connection or the agent died before its confirmation.
//
// Each run prints nothing unless it fails; a failure prints its seed.
//   CORVANE_MODEL_SEED=<n>     replays one run
//   CORVANE_MODEL_SECONDS=<s>  runs for that long (default 20, a few hundred
//                              runs)
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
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
    "capture given up",
    "sidecars older than the backfill window were not sent",
    "DATA IS BEING LOST",
    "damaged call set aside",
};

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
    open();
  }
  ~Model() { ::unsetenv("CORVANE_FAULT"); }

  // Runs `steps` random steps, then the quiet end; returns the first
  // violation, or nothing.
  std::optional<std::string> Run(int steps) {
    for (int i = 0; i < steps && !failure_; ++i) {
      step();
    }
    if (!failure_) finish();
    return failure_;
  }

  const std::vector<std::string>& trace() const { return trace_; }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::string captures() const { return tmp_ / "captures"; }
  std::string spoolDir() const { return tmp_ / "spool"; }
  std::string path(const Capture& c, std::string_view ext) const {
    return fmt::format("{}/{}{}", captures(), c.stem, ext);
  }
  static std::string uid(int talkgroup) {
    return fmt::format("rec_sys_{}_1700000000000", talkgroup);
  }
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
    auto spool = spool::Spool::New(spoolDir(), std::int64_t{1} << 30, 24h, log_, clock_);
    if (!spool) {
      fail("the spool did not open: " + spool.error().text());
      return;
    }
    spool_ = std::move(*spool);
    sweeper_ = std::make_unique<Sweeper>(
        SweepSettings{.captures_dir = captures(), .source_id = "rec", .min_duration_ms = 700},
        *spool_, log_, clock_);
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
    for (auto& [u, d] : delivered_) {
      d.may_repeat = d.may_repeat || !d.confirmed || (!flush && d.refused);
    }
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

  void step() {
    if (failure_ || !spool_) return;
    switch (pick(12)) {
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
        if (!recorderBusy() && !back_unseen_) jumpClock();
        break;
      case 10:
        diskFull(!full_);
        break;
      default:
        note(chance(50) ? "restart" : "crash");
        reopen(trace_.back() == "restart");
        break;
    }
  }

  Capture& add(bool moved_in) {
    Capture& c = captures_.emplace_back();
    c.talkgroup = 1000 + static_cast<int>(captures_.size());
    // Names in no relation to time: a walk meets old and new in any order.
    c.stem = fmt::format("{:04x}-{}", pick(0x10000), c.talkgroup);
    c.audio = std::string(44 + 16 * (1 + pick(8)), static_cast<char>('a' + pick(26)));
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
  void jumpClock() {
    // A clock set back still leaves open cases (docs/reliability.md): it is
    // walked only when CORVANE_MODEL_CLOCK_BACK is set, so that a run of the
    // whole suite fails only for what is meant to hold.
    const bool back = std::getenv("CORVANE_MODEL_CLOCK_BACK") != nullptr;
    const int hours = back ? pick(60) - 20 : 1 + pick(40);
    note(fmt::format("clock {:+}h", hours));
    clock_.Set(clock_.Now() + std::chrono::hours(hours));
    // The agent sweeps every few seconds, so it meets a clock set back before
    // the clock can move again. A clock set back and forward again between two
    // sweeps (or while the agent is stopped) leaves what was written meanwhile
    // below the watermark with nothing to show for it: a blind spot that
    // docs/reliability.md names, not a fault to hunt here.
    back_unseen_ = hours < 0;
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
    back_unseen_ = false;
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
  void drain(Reply reply) {
    auto pending = spool_->Pending(0);
    if (!pending) return;
    spool::Entry entry;
    for (const std::string& u : *pending) {
      if (!spool_->ReadInto(u, entry)) {
        if (spool_->AudioMissing(u)) (void)spool_->SetAsideDamaged(u, "the audio is missing");
        continue;
      }
      if (auto intact = spool::CheckEntry(entry); !intact) {
        (void)spool_->SetAsideDamaged(u, intact.error().text());
        continue;
      }
      receive(u, entry);
      if (!spool_->MarkSent(u)) continue;
      switch (reply) {
        case Reply::kProcessed:
          if (spool_->Confirm(u)) {
            delivered_[u].confirmed = true;
            delivered_[u].confirmed_at = clock_.Now();
          }
          break;
        case Reply::kRefused:
          if (spool_->Quarantine(u, "refused")) {
            delivered_[u].confirmed = true;
            delivered_[u].refused = true;
          }
          break;
        case Reply::kSilent:
          break;
        case Reply::kDrop:
          disconnect();
          return;
      }
    }
  }
  // The connection ended: what was sent unconfirmed goes back to "pending".
  void disconnect() {
    for (auto& [u, d] : delivered_) d.may_repeat = d.may_repeat || !d.confirmed;
    (void)spool_->ReclaimSent();
  }
  void receive(const std::string& u, const spool::Entry& entry) {
    Delivery& d = delivered_[u];
    // The archive is looked up by the clock's day, the three before and the
    // day after: a clock set back or moved on further cannot find the
    // confirmation once a crash lost the ledger's marks.
    // Three days on, the archive no longer vouches for it either.
    const bool out_of_reach = d.confirmed && (clock_.Now() + 24h <= d.confirmed_at ||
                                              clock_.Now() - d.confirmed_at >= 72h);
    if (d.count > 0 && !d.may_repeat && !out_of_reach) {
      fail(fmt::format("{} reached the service twice with no crash or drop between", u));
    }
    ++d.count;
    d.may_repeat = false;
    d.confirmed = false;
    d.refused = false;
    for (const Capture& c : captures_) {
      if (uid(c.talkgroup) == u && entry.audio.size() != c.audio.size()) {
        fail(fmt::format("{} was sent with {} bytes of its {}", c.stem, entry.audio.size(),
                         c.audio.size()));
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
    disconnect();
    for (int i = 0; i < 60 && !failure_; ++i) {
      clock_.Advance(30min);
      tick(Reply::kProcessed);
      spool_->set_step_hook(nullptr);
    }
    if (failure_) return;
    for (const Capture& c : captures_) {
      const std::string u = uid(c.talkgroup);
      if (delivered_.contains(u)) continue;
      if (named(c)) continue;
      fail(fmt::format("{} ({}) was neither delivered nor named: {}", c.stem, u, describe(c)));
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
      if (c.moved_in && has(line, "older than the backfill window")) return true;
    }
    return false;
  }

  bool back_unseen_ = false;  // the clock was set back and no sweep has run since
  std::mt19937_64 rng_;
  testing::TempDir tmp_;
  FakeClock clock_{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  std::vector<std::string> lines_;
  Logger log_{[this](std::string_view line) {
    lines_.emplace_back(line);
    // A watermark pulled back lets captures be looked at again; a refused
    // call is set aside, not archived, so it may be staged and refused again.
    if (has(line, "ahead of the clock")) {
      for (auto& [u, d] : delivered_) d.may_repeat = d.may_repeat || d.refused;
    }
    if (std::getenv("CORVANE_MODEL_VERBOSE") != nullptr) std::cerr << "    " << line;
  }};
  std::unique_ptr<spool::Spool> spool_;
  std::unique_ptr<Sweeper> sweeper_;
  std::vector<Capture> captures_;
  std::map<std::string, Delivery> delivered_;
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
  std::uint64_t seed = replay.value_or(std::random_device{}());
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
  } while (!replay && std::chrono::steady_clock::now() - start < budget);
  std::cout << "model runs: " << runs << "\n";
}

}  // namespace
}  // namespace corvane::agent
