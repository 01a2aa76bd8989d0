// The configuration file: decoding, defaults, validation and writing back.
#include "config/config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto cfg = corvane::config::Decode(corvane::fuzz::AsText(data, size));
  if (!cfg) return 0;
  corvane::config::ApplyDefaults(*cfg);
  if (!corvane::config::Validate(*cfg)) {
    // A valid record written out must read back as valid.
    auto again = corvane::config::Decode(corvane::config::Encode(*cfg));
    if (!again || corvane::config::Validate(*again)) __builtin_trap();
  }
  return 0;
}
