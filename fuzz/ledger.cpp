// "settled.json": loading, the questions the sweep asks, and writing back.
#include "base/clock.hpp"
#include "fuzz_support.hpp"
#include "spool/settled.hpp"

// Arbitrary bytes go through a scratch file because Load takes a directory. The ledger is then
// queried, marked and advanced to the largest time before the round trip compares its watermark,
// recent entries and holds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono_literals;
  // A fixed time makes an input replay the same way on every run.
  const corvane::FakeClock clock(corvane::WallTime(std::chrono::seconds(1714564800)));
  corvane::fuzz::WriteScratch("settled.json", corvane::fuzz::AsText(data, size));
  auto ledger = corvane::spool::Settled::Load(corvane::fuzz::ScratchDir(), 2h, clock);
  (void)ledger.PullBackIfAhead(2h);
  (void)ledger.Has("/c/a.json", clock.Now());
  (void)ledger.HoldSince("/c/b%\xff.json");
  ledger.Mark("/c/a.json", clock.Now());
  ledger.Advance(corvane::WallTime::max());
  // A failed write skips the comparison.
  if (ledger.Write(corvane::fuzz::ScratchDir(), corvane::spool::Flush::kForce)) {
    // What was written must load again as the same ledger.
    auto again = corvane::spool::Settled::Load(corvane::fuzz::ScratchDir(), 2h, clock);
    if (again.watermark() != ledger.watermark() || again.recent() != ledger.recent() ||
        again.holds() != ledger.holds()) {
      __builtin_trap();
    }
  }
  return 0;
}
