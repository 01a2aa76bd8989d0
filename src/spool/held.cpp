/*
 * Keeps the envelopes of both folders in ordered sets beside a byte total. Each change to a set
 * republishes the combined count, so other threads can read the depth without touching the sets,
 * which have no lock.
 */
#include "spool/held.hpp"

#include <algorithm>

namespace corvane::spool {

namespace {

constexpr std::string_view kEnvelopeExt = ".json";

// Byte order of `a` + ".json" against `b` + ".json", without building them.
bool envelopeNameLess(std::string_view a, std::string_view b) {
  const std::size_t a_size = a.size() + kEnvelopeExt.size();
  const std::size_t b_size = b.size() + kEnvelopeExt.size();
  // Past the end of the uid this reads on into the extension. So "a-b" sorts before "a": '-' (45)
  // is below the '.' (46) of "a.json".
  const auto at = [](std::string_view uid, std::size_t i) {
    return static_cast<unsigned char>(i < uid.size() ? uid[i] : kEnvelopeExt[i - uid.size()]);
  };
  for (std::size_t i = 0; i < std::min(a_size, b_size); ++i) {
    const unsigned char x = at(a, i);
    const unsigned char y = at(b, i);
    if (x != y) return x < y;
  }
  return a_size < b_size;
}

}  // namespace

bool Older::operator()(const Waiting& a, const Waiting& b) const {
  if (a.mod != b.mod) return a.mod < b.mod;
  return envelopeNameLess(a.uid, b.uid);
}

void HeldCalls::Clear() {
  calls_counted_.store(false, std::memory_order_release);
  pending_.clear();
  sent_.clear();
  bytes_ = 0;
  publishDepth();
}

void HeldCalls::Insert(Held folder, WallTime mod, std::string_view uid) {
  of(folder).insert(Waiting{mod, std::string(uid)});
  publishDepth();
}

void HeldCalls::Erase(Held folder, WallTime mod, std::string_view uid) {
  Order& order = of(folder);
  // Only the time is needed to find it; the name is copied for the lookup.
  if (order.erase(Waiting{mod, std::string(uid)}) == 0) {
    // The set is ordered by time first, so a wrong `mod` misses; this scan drops the uid under any
    // time.
    std::erase_if(order, [uid](const Waiting& w) { return w.uid == uid; });
  }
  publishDepth();
}

const Waiting* HeldCalls::NextPending(const std::optional<Waiting>& at) const {
  // Searches by order, not identity, so `at` may have been erased meanwhile and the walk still
  // goes on from its place.
  const auto next = at ? pending_.upper_bound(*at) : pending_.begin();
  return next == pending_.end() ? nullptr : &*next;
}

void HeldCalls::publishDepth() {
  depth_.store(static_cast<std::int64_t>(pending_.size() + sent_.size()),
               std::memory_order_relaxed);
}

}  // namespace corvane::spool
