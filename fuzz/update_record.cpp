// "update-state.json": a record that reads is written back unchanged.
#include "fuzz_support.hpp"
#include "update/record.hpp"

// Reads a state from arbitrary bytes in a scratch file and traps unless its encoding reads back
// equal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path =
      corvane::fuzz::WriteScratch("update-state.json", corvane::fuzz::AsText(data, size));
  auto state = corvane::update::ReadStateFile(path);
  if (!state) return 0;
  // Truncates the input file, so the second read sees the encoded state alone.
  corvane::fuzz::WriteScratch("update-state.json", corvane::update::EncodeState(*state));
  auto again = corvane::update::ReadStateFile(path);
  if (!again || !(*again == *state)) __builtin_trap();
  return 0;
}
