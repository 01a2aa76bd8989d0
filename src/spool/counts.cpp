// What "pending" and "sent" hold, from memory: the count taken once from the
// folders, and how every step of the spool's own that changes them keeps it.
#include "base/files.hpp"
#include "spool/dir.hpp"
#include "spool/spool.hpp"

namespace corvane::spool {

namespace {

Held folderOf(std::string_view state) { return state == kPending ? Held::kPending : Held::kSent; }

}  // namespace

// One listing of each folder and one look at each entry counted: the same
// sums and the same order that a listing in bytes or Pending would find.
Status Spool::countHeld() const {
  checkFolders();
  if (held_.calls_counted()) return {};
  held_.Clear();
  // Taken before the listing: a change made while it runs shows next time.
  noteFolders();
  for (const std::string_view state : {kPending, kSent}) {
    const std::string dir = stateDir(state);
    std::string uid;
    auto listed = EachName(dir, [&](const std::string& name) {
      auto info = StatFile(dir + '/' + name);
      if (!info) return;  // moved or removed since the listing
      held_.AddBytes(info->size);
      if (EnvelopeUID(name, uid)) held_.Insert(folderOf(state), info->modified, uid);
    });
    if (!listed) {
      held_.Clear();
      return Fail(listed.error());
    }
  }
  held_.set_counted();
  return {};
}

namespace {

std::optional<WallTime> folderTime(const std::string& dir) {
  auto info = StatFile(dir);
  if (!info) return std::nullopt;
  return info->modified;
}

}  // namespace

// Anything the site did in either folder (a call removed, moved or copied in
// by hand) changes that folder's time; the spool's own steps record the time
// they leave behind.
void Spool::checkFolders() const {
  if (!held_.calls_counted()) return;
  if (folderTime(stateDir(kPending)) != pending_time_ ||
      folderTime(stateDir(kSent)) != sent_time_) {
    forgetHeld();
  }
}

void Spool::noteFolders() const {
  pending_time_ = folderTime(stateDir(kPending));
  sent_time_ = folderTime(stateDir(kSent));
}

void Spool::forgetHeld() const { held_.Clear(); }

Spool::Seen Spool::look(const Spot& spot) const {
  auto info = StatFile(fmt::format("{}/{}", stateDir(spot.state), spot.name));
  if (!info) return {};
  return {.present = true, .size = info->size, .mod = info->modified};
}

// Each spot is looked at before and after the step, so that whatever the step
// did (a rename over an older file, half a move, a failed write that left a
// staging file) is what the memory records.
Status Spool::tallied(std::vector<Spot> spots, const std::function<Status()>& step) {
  checkFolders();
  if (!held_.calls_counted()) return step();
  std::vector<Seen> before;
  before.reserve(spots.size());
  for (const Spot& spot : spots) before.push_back(look(spot));
  struct Settle {
    Spool* spool;
    const std::vector<Spot>& spots;
    const std::vector<Seen>& before;
    ~Settle() {
      std::string uid;
      for (std::size_t i = 0; i < spots.size(); ++i) {
        const Seen after = spool->look(spots[i]);
        spool->held_.AddBytes(after.size - before[i].size);
        if (!EnvelopeUID(spots[i].name, uid)) continue;
        const Held folder = folderOf(spots[i].state);
        if (before[i].present) spool->held_.Erase(folder, before[i].mod, uid);
        if (after.present) spool->held_.Insert(folder, after.mod, uid);
      }
      spool->noteFolders();
    }
  } settle{this, spots, before};
  return step();
}

std::optional<std::string_view> Spool::heldState(const std::string& dir) const {
  for (const std::string_view state : {kPending, kSent}) {
    if (dir == stateDir(state)) return state;
  }
  return std::nullopt;
}

Result<bool> Spool::NextWaiting(std::optional<Waiting>& at) const {
  if (auto counted = countHeld(); !counted) return Fail(counted.error());
  const Waiting* next = held_.NextPending(at);
  if (next == nullptr) return false;
  at = *next;
  return true;
}

Result<std::int64_t> Spool::HeldBytes() const {
  if (auto counted = countHeld(); !counted) return Fail(counted.error());
  return held_.bytes();
}

Result<std::set<std::string>> Spool::Holding() const {
  if (auto counted = countHeld(); !counted) return Fail(counted.error());
  std::set<std::string> uids;
  for (const auto* order : {&held_.pending(), &held_.sent()}) {
    for (const Waiting& w : *order) uids.insert(w.uid);
  }
  return uids;
}

Result<QueueFigures> Spool::Figures() const {
  if (auto counted = countHeld(); !counted) return Fail(counted.error());
  QueueFigures figures;
  figures.pending = static_cast<std::int64_t>(held_.pending().size());
  figures.sent = static_cast<std::int64_t>(held_.sent().size());
  figures.bytes = held_.bytes();
  for (const auto* order : {&held_.pending(), &held_.sent()}) {
    if (order->empty()) continue;
    const WallTime oldest = order->begin()->mod;
    if (!figures.oldest || oldest < *figures.oldest) figures.oldest = oldest;
  }
  return figures;
}

// From memory once counted; until then it lists the folders, which only
// reads and so is safe beside the agent's thread (a file renamed mid-listing
// is seen once or not). The count itself is the agent thread's to take.
Result<std::int64_t> Spool::Depth() const {
  if (held_.calls_counted()) return held_.depth();
  std::int64_t count = 0;
  for (const std::string_view state : {kPending, kSent}) {
    auto names = ListNames(stateDir(state));
    if (!names) return Fail(names.error());
    for (const std::string& name : *names) {
      if (Extension(name) == ".json") ++count;
    }
  }
  return count;
}

}  // namespace corvane::spool
