// Opening the spool, intake of new calls, the byte budget and reading a
// waiting call into reused buffers. The delivery states live in states.cpp.
#include "spool/spool.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/files.hpp"
#include "base/json_write.hpp"
#include "capture/utc_time.hpp"
#include "spool/dir.hpp"

namespace corvane::spool {

namespace {

constexpr std::chrono::seconds kRemeasureFull{5};

// The account's folder for temporary files: $TMPDIR, else /tmp. Taken as it
// is named; a folder that is not there makes the drop fail, which says so.
std::string systemTempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

bool fileExists(const std::string& path) {
  auto info = StatFile(path);
  return info.has_value();
}

// The whole file into `out`, keeping its capacity. Sized by fstat, so that a
// file of the size seen is read straight into place; a file that grows while
// read is still read to its end.
Status readFileInto(const std::string& path, std::vector<std::byte>& out) {
#ifdef _WIN32
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  const auto* p = reinterpret_cast<const std::byte*>(data->data());
  out.assign(p, p + data->size());
  return {};
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, {errno, std::generic_category()}));
  struct stat st {};
  const std::size_t expected =
      ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // One byte past the size seen, so that the end shows as a read of 0
  // without growing the buffer again.
  out.resize(expected + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::error_code code(errno, std::generic_category());
      ::close(fd);
      return Fail(PathError("read", path, code));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(have);
  return {};
#endif
}

}  // namespace

Spool::Spool(std::string root, std::int64_t max_bytes, Logger& log, const Clock& clock,
             Settled settled)
    : root_(std::move(root)),
      max_bytes_(max_bytes),
      log_(&log),
      clock_(&clock),
      settled_(std::move(settled)),
      drop_dir_(systemTempDir()) {}

Result<std::unique_ptr<Spool>> Spool::New(std::string root, std::int64_t max_bytes,
                                          std::chrono::seconds backfill, Logger& log,
                                          const Clock& clock, std::string drop_dir) {
  for (const std::string_view state : {kPending, kSent, kArchive, kQuarantine}) {
    if (auto made = MakeDirs(JoinPath(root, state), kDirMode); !made) {
      return Fail(Wrap(made.error(), "creating {}", state));
    }
  }
  // A negative window (the setting is not checked) looks back nowhere; it
  // must not date the watermark ahead of the clock. One beyond a century
  // means "everything", and must not run past what a time can hold.
  backfill =
      std::clamp<std::chrono::seconds>(backfill, std::chrono::seconds::zero(), kBackfillLimit);
  Settled settled = Settled::Load(root, backfill, clock);
  // After an outage longer than the window, captures older than it are
  // passed over from here on; the site has to hear that it happened.
  if (const auto& problem = settled.load_problem()) {
    log.Warn("the settled record cannot be read, using the backfill window instead",
             {{"path", JoinPath(root, "settled.json")},
              {"backfill", std::chrono::duration_cast<std::chrono::seconds>(backfill)},
              {"err", *problem}});
  }
  // A new ledger's watermark is written at once: a stop before the first
  // flush would otherwise place the window afresh at the next start, and the
  // captures of a longer stop would fall before it unsent. A failure here is
  // retried, and reported, by the sweep's flushes.
  if (settled.dirty()) (void)settled.Write(root, Flush::kForce);
  std::unique_ptr<Spool> spool(
      new Spool(std::move(root), max_bytes, log, clock, std::move(settled)));
  spool->backfill_ = backfill;
  if (!drop_dir.empty()) spool->set_drop_dir(std::move(drop_dir));
  if (auto reclaimed = spool->ReclaimSent(); !reclaimed) return Fail(reclaimed.error());
  if (auto recovered = spool->recover(); !recovered) return Fail(recovered.error());
  return spool;
}

std::string Spool::stateDir(std::string_view state) const { return JoinPath(root_, state); }

// Not JoinPath: cleaning would let a uid such as ".." name another directory.
std::string Spool::callPath(std::string_view state, std::string_view uid,
                            std::string_view ext) const {
  return fmt::format("{}/{}{}", stateDir(state), uid, ext);
}

Result<Intake> Spool::Add(std::string_view uid, const boost::json::value& envelope,
                          std::span<const std::byte> audio) {
  if (auto valid = CheckUID(uid); !valid) return Fail(valid.error());
  auto holding = held(uid, envelope);
  if (!holding) return Fail(holding.error());
  if (*holding) return Intake{**holding};
  auto room = makeRoom(static_cast<std::int64_t>(audio.size()));
  if (!room) return Fail(room.error());
  if (*room != Outcome::kAdded) return Intake{*room};
  const std::string name(uid);
  const std::string text = WriteJson(envelope, KeyOrder::kSorted);
  auto staged = tallied({{kPending, name + ".wav.partial"},
                         {kPending, name + ".wav"},
                         {kPending, name + ".json.partial"},
                         {kPending, name + ".json"}},
                        [&] { return stage(uid, text, audio); });
  if (!staged) return Fail(staged.error());
  return Intake{Outcome::kAdded};
}

// The audio is renamed into place before the envelope is written, so a call
// that can be listed always has its audio; both are synced before their
// renames so that a power cut never leaves a partial file under a final name.
Status Spool::stage(std::string_view uid, std::string_view envelope,
                    std::span<const std::byte> audio) {
  const std::string wav = callPath(kPending, uid, ".wav");
  const std::string json = callPath(kPending, uid, ".json");
  const std::string_view audio_text(reinterpret_cast<const char*>(audio.data()), audio.size());
  if (auto written = WriteFileSynced(wav + ".partial", audio_text, kDataFileMode); !written) {
    return Fail(Wrap(written.error(), "staging audio for {}", uid));
  }
  if (auto renamed = RenameDurably(wav + ".partial", wav); !renamed) return renamed;
  if (auto written = WriteFileSynced(json + ".partial", envelope, kDataFileMode); !written) {
    return Fail(Wrap(written.error(), "staging envelope for {}", uid));
  }
  return RenameDurably(json + ".partial", json);
}

// Only waiting calls are dropped; audio that could not fit even in an empty
// spool drops nothing. Memory names the oldest call, but the folder has the
// last word: a call the site removed is not logged as lost, and the count is
// taken afresh.
Result<Outcome> Spool::makeRoom(std::int64_t need) {
  if (need > max_bytes_) return Outcome::kTooLarge;
  if (auto counted = countHeld(); !counted) return Fail(counted.error());
  std::string last_dropped;
  bool recounted = false;
  for (;;) {
    std::int64_t wanted = 0;
    if (!__builtin_add_overflow(held_.bytes(), need, &wanted) && wanted <= max_bytes_) {
      return Outcome::kAdded;
    }
    // Before a call is lost or declined for room, the room is measured on
    // disk: a change by hand within the same tick of the file system's clock
    // as the spool's own last step leaves the folders' times as they were.
    // Once a tick is enough while the spool stays full.
    const MonoTime now = clock_->Monotonic();
    if (!recounted && (!measured_full_ || now - *measured_full_ >= kRemeasureFull)) {
      recounted = true;
      measured_full_ = now;
      forgetHeld();
      if (auto counted = countHeld(); !counted) return Fail(counted.error());
      continue;
    }
    const Waiting* oldest = held_.NextPending(std::nullopt);
    if (oldest == nullptr) return Outcome::kNoRoom;
    const std::string uid = oldest->uid;
    // A drop that leaves the call listed (the drop directory being "pending"
    // itself, say) would otherwise repeat forever.
    if (uid == last_dropped) {
      return Fail(Error(fmt::format("dropping {} did not free any room", uid)));
    }
    if (!fileExists(callPath(kPending, uid, ".json"))) {
      forgetHeld();
      if (auto counted = countHeld(); !counted) return Fail(counted.error());
      continue;
    }
    log_->Error("spool full, dropping oldest -- DATA IS BEING LOST", {{"uid", uid}});
    if (auto moved = drop(uid); !moved) {
      log_->Error("the oldest call could not be dropped after all; it stays in the spool",
                  {{"uid", uid}, {"err", moved.error()}});
      return Fail(moved.error());
    }
    measured_full_.reset();
    last_dropped = uid;
    ++dropped_;
  }
}

// The drop folder may lie on another file system than the spool (a
// temporary folder kept in memory), where no rename reaches: the call is then
// copied there whole and removed from "pending", its envelope first, as a
// call is where its envelope is.
Status Spool::drop(const std::string& uid) {
  auto moved = moveTo(kPending, drop_dir_, uid);
  if (moved || FindCode(moved.error()) != std::errc::cross_device_link) return moved;
  return tallied({{kPending, uid + ".wav"}, {kPending, uid + ".json"}}, [&]() -> Status {
    for (const std::string_view ext : {".wav", ".json"}) {
      auto bytes = ReadFile(callPath(kPending, uid, ext));
      if (!bytes) return Fail(bytes.error());
      if (auto copied = WriteFileDurably(fmt::format("{}/{}{}", drop_dir_, uid, ext), *bytes);
          !copied) {
        return copied;
      }
    }
    for (const std::string_view ext : {".json", ".wav"}) {
      if (auto removed = RemoveFile(callPath(kPending, uid, ext)); !removed) return removed;
      step();
    }
    return {};
  });
}

Status Spool::ReadInto(std::string_view uid, Entry& into) const {
  if (auto valid = CheckUID(uid); !valid) return Fail(valid.error());
  auto envelope = ReadFile(callPath(kPending, uid, ".json"));
  // A call that is not where memory put it was moved or removed by hand.
  if (!envelope) {
    if (IsNotExist(envelope.error())) forgetHeld();
    return Fail(envelope.error());
  }
  into.envelope = std::move(*envelope);
  auto audio = readFileInto(callPath(kPending, uid, ".wav"), into.audio);
  if (!audio && IsNotExist(audio.error())) forgetHeld();
  return audio;
}

bool Spool::Has(std::string_view key, WallTime modified) const {
  return settled_.Has(key, modified);
}

void Spool::MarkSettled(std::string_view key, WallTime modified) { settled_.Mark(key, modified); }

void Spool::AdvanceSettled(WallTime hold) { settled_.Advance(hold); }

std::optional<ClockBand> Spool::CheckSettledClock() {
  const MonoTime now = clock_->Monotonic();
  // Files written since the clock went wrong are dated from where it went
  // to; that happened after the last check that found it right.
  const std::optional<MonoTime> checked = clock_checked_;
  clock_checked_ = now;
  if (settled_.watermark() <= clock_->Now()) return std::nullopt;
  const std::chrono::seconds back =
      checked ? std::chrono::ceil<std::chrono::seconds>(now - *checked) + kFutureAllowance
              : startLookBack();
  const auto band = settled_.PullBackIfAhead(back);
  if (!band) return std::nullopt;
  log_->Warn(
      "the settled record is ahead of the clock -- the clock was wrong; captures since then "
      "are looked at again",
      {{"watermark", capture::FormatUTCSeconds(band->high)},
       {"now", capture::FormatUTCSeconds(clock_->Now())}});
  return band;
}

// At the first check of a run nothing says how long the clock was wrong:
// it may have been put right while the agent was stopped, and what the
// recorder wrote since is dated from the stop on, after every call the
// archive holds. The look goes back to the archive's oldest file (pruning
// keeps nothing older, so a call confirmed before it may have no record left
// and must not be reached), at least two hours and at most 72. Files dated
// after now tell nothing of the stop: they were written under a clock
// ahead. With none other, the backfill window (up to 72 hours) is all there
// is. An archive, or a folder of it, that cannot be listed may hold the
// oldest: the look then goes back the whole 72 hours, as far as the archive
// can reach.
std::chrono::seconds Spool::startLookBack() const {
  const WallTime now = clock_->Now();
  std::optional<WallTime> oldest;
  WalkReport report;
  auto walked = WalkFiles(
      stateDir(kArchive),
      [&](const std::string&, const std::string&, const FileInfo& info) {
        if (info.modified > now) return;
        if (!oldest || info.modified < *oldest) oldest = info.modified;
      },
      &report);
  if (!walked || report.unlisted_dirs > 0) oldest = now - kArchiveKeep;
  const WallTime from =
      oldest ? std::clamp(*oldest, now - kArchiveKeep, now - kRecentWindow)
             : now - std::clamp<std::chrono::seconds>(backfill_, kRecentWindow, kArchiveKeep);
  return std::chrono::ceil<std::chrono::seconds>(now - from);
}

WallTime Spool::HoldSettled(std::string_view key) { return settled_.HoldSince(key); }

void Spool::ForgetStaleHolds() { settled_.ForgetUntouchedHolds(); }

Status Spool::FlushSettled(Flush mode) { return settled_.Write(root_, mode); }

}  // namespace corvane::spool
