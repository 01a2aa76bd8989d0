// A seeded random run of everything that moves calls in and out of "pending"
// and "sent" (adds, sends, confirmations, refusals, damaged calls, drops for
// room, reclaims, renames and writes that fail, crashes mid-move and
// restarts), with what the spool keeps in memory compared after every step
// against a fresh look at the folders. A failing run prints its seed:
//   CORVANE_MODEL_SEED=<seed> replays it; CORVANE_MODEL_STEPS=<n> runs longer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "spool/spool.hpp"
#include "spool/spool_test_support.hpp"

namespace corvane::spool {
namespace {

namespace fs = std::filesystem;

struct Crash {};

// Arms a file-system fault (see tests/support/fault_shim.cpp) for one step.
class Fault {
 public:
  explicit Fault(const std::string& rule) {
    if (!rule.empty()) ::setenv("CORVANE_FAULT", rule.c_str(), 1);
  }
  Fault(const Fault&) = delete;
  Fault& operator=(const Fault&) = delete;
  ~Fault() { ::unsetenv("CORVANE_FAULT"); }
};

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// What a listing of "pending" and "sent" finds: the figures bytes, Depth and
// Holding were defined by before the spool kept them in memory.
struct Fresh {
  std::int64_t bytes = 0;
  std::int64_t depth = 0;
  std::set<std::string> holding;
};

Fresh Count(const std::string& root) {
  Fresh fresh;
  for (const char* state : {"pending", "sent"}) {
    for (const auto& entry : fs::directory_iterator(root + "/" + state)) {
      const std::string name = entry.path().filename().string();
      fresh.bytes += static_cast<std::int64_t>(entry.file_size());
      if (name.ends_with(".json")) {
        ++fresh.depth;
        fresh.holding.insert(name.substr(0, name.size() - 5));
      }
    }
  }
  return fresh;
}

class HeldModel : public SpoolFixture {
 protected:
  void Reopen() {
    spool_.reset();
    spool_ = Open(kBudget);
    ASSERT_TRUE(spool_);
  }

  std::string AnyUid() { return "c" + std::to_string(Pick(kUids)); }
  std::size_t Pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  // One random event; returns what it was, for the trace.
  std::string Step() {
    const std::string uid = AnyUid();
    const std::string rules[] = {"",
                                 "",
                                 "",
                                 "rename:EIO:" + uid + ".wav",
                                 "rename:EIO:" + uid + ".json",
                                 "write:ENOSPC:/pending/",
                                 "rename:EIO:/sent/",
                                 "rename:EIO:" + dropped() + "/c"};
    const std::string& rule = rules[Pick(std::size(rules))];
    const Fault fault(rule);
    const int crash_after = Pick(8) == 0 ? static_cast<int>(Pick(3)) + 1 : 0;
    int steps = 0;
    spool_->set_step_hook([&] {
      if (++steps == crash_after) throw Crash{};
    });
    std::string what;
    try {
      what = Apply(uid);
    } catch (const Crash&) {
      // What was done up to the crash is what the memory holds.
      ExpectMemoryMatchesFolders();
      what += " crashed";
      ::unsetenv("CORVANE_FAULT");
      Reopen();
    }
    if (spool_) spool_->set_step_hook(nullptr);
    return what + " [" + rule + "]";
  }

  std::string Apply(const std::string& uid) {
    switch (Pick(9)) {
      case 0:
      case 1:
      case 2: {
        // Sizes such that the budget is often exceeded: drops for room.
        (void)spool_->Add(uid, Envelope(uid), Audio(Pick(900) + 1));
        return "add " + uid;
      }
      case 3: {
        std::optional<Waiting> at;
        if (auto more = spool_->NextWaiting(at); more && *more) (void)spool_->MarkSent(at->uid);
        return "send oldest";
      }
      case 4:
        (void)spool_->MarkSent(uid);
        return "send " + uid;
      case 5:
        (void)spool_->Confirm(uid);
        return "confirm " + uid;
      case 6:
        (void)(Pick(2) == 0 ? spool_->Quarantine(uid, "rejected")
                            : spool_->SetAsideDamaged(uid, "the envelope is not JSON"));
        return "refuse " + uid;
      case 7:
        (void)spool_->ReclaimSent();
        return "reclaim";
      default: {
        // While the agent is stopped anything may be put in place, at any
        // time: the count at the next open finds it.
        ::unsetenv("CORVANE_FAULT");
        spool_.reset();
        const char* state = Pick(2) == 0 ? "pending" : "sent";
        const WallTime mod = kNoon - std::chrono::minutes(Pick(240));
        Put(state, uid + ".wav", Pick(500), mod);
        Put(state, uid + ".json", 40, mod);
        Reopen();
        return "restart with " + uid + " put in " + state;
      }
    }
  }

  void ExpectMemoryMatchesFolders() {
    ASSERT_TRUE(spool_);
    auto bytes = spool_->HeldBytes();
    ASSERT_TRUE(bytes) << bytes.error().text();
    const Fresh fresh = Count(root());
    EXPECT_EQ(*bytes, fresh.bytes);
    EXPECT_EQ(*spool_->Depth(), fresh.depth);
    EXPECT_EQ(*spool_->Holding(), fresh.holding);
    std::vector<std::string> order;
    std::optional<Waiting> at;
    while (*spool_->NextWaiting(at)) order.push_back(at->uid);
    EXPECT_EQ(order, *spool_->Pending(0));
  }

  static constexpr std::int64_t kBudget = 4000;
  static constexpr std::size_t kUids = 12;
  std::mt19937_64 rng_;
  std::unique_ptr<Spool> spool_;
};

TEST_F(HeldModel, MemoryEqualsAFreshCountAfterEveryStep) {
  const std::uint64_t first = EnvNumber("CORVANE_MODEL_SEED", 1);
  const std::uint64_t seeds = std::getenv("CORVANE_MODEL_SEED") != nullptr ? 1 : 10;
  const std::uint64_t steps = EnvNumber("CORVANE_MODEL_STEPS", 150);
  for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
    SCOPED_TRACE("CORVANE_MODEL_SEED=" + std::to_string(seed));
    fs::remove_all(root());
    rng_.seed(seed);
    Reopen();
    std::vector<std::string> trace;
    for (std::uint64_t i = 0; i < steps; ++i) {
      trace.push_back(Step());
      ExpectMemoryMatchesFolders();
      if (HasFailure()) {
        for (const std::string& line : trace) ADD_FAILURE() << "step: " << line;
        return;
      }
    }
    spool_.reset();
  }
}

}  // namespace
}  // namespace corvane::spool
