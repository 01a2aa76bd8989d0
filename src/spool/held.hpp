// What the spool holds in "pending" and "sent", kept in memory so that the
// cost of a call does not grow with the calls waiting: the bytes of every
// entry of the two folders, and the envelopes of each folder in the order the
// drain sends them. Counted once from the folders, then kept by the spool's
// own moves (nothing else writes those folders while the agent runs).
//
// Threads: the agent's thread changes and reads it; depth() and counted()
// may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace corvane::spool {

// One waiting envelope: its modification time and its call's file-safe UID.
struct Waiting {
  WallTime mod{};
  std::string uid;
};

// The drain's order: oldest envelope first, equal times in the byte order of
// the envelopes' file names (uid + ".json"), as a stable sort of a folder
// listing by time gives them.
struct Older {
  using is_transparent = void;
  bool operator()(const Waiting& a, const Waiting& b) const;
};

// The two folders whose files count toward the byte budget.
enum class Held { kPending, kSent };

class HeldCalls {
 public:
  using Order = std::set<Waiting, Older>;

  // Counted at the first need and kept from then on, until the owner finds
  // the folders changed behind its back. Safe from any thread.
  bool calls_counted() const { return calls_counted_.load(std::memory_order_acquire); }
  bool bytes_counted() const { return calls_counted(); }
  void set_counted() { calls_counted_.store(true, std::memory_order_release); }
  // Forget everything (before a fresh count or after a failed one); until
  // the next count Depth() lists the folders.
  void Clear();

  std::int64_t bytes() const { return bytes_; }
  void AddBytes(std::int64_t delta) { bytes_ += delta; }
  // Envelopes in both folders; safe from any thread.
  std::int64_t depth() const { return depth_.load(std::memory_order_relaxed); }

  // Records the envelope of `uid`, dated `mod`, in `folder`.
  void Insert(Held folder, WallTime mod, std::string_view uid);
  // Forgets the envelope of `uid` in `folder`, found by the time it was
  // recorded with; a record under another time is searched for by name.
  void Erase(Held folder, WallTime mod, std::string_view uid);

  const Order& pending() const { return pending_; }
  const Order& sent() const { return sent_; }
  // The first pending envelope after `at` (the first of all without one).
  const Waiting* NextPending(const std::optional<Waiting>& at) const;

 private:
  Order& of(Held folder) { return folder == Held::kPending ? pending_ : sent_; }
  void publishDepth();

  Order pending_;
  Order sent_;
  std::int64_t bytes_ = 0;
  std::atomic<std::int64_t> depth_{0};
  std::atomic<bool> calls_counted_{false};
};

}  // namespace corvane::spool
