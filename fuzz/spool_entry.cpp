// A spooled call read back before sending: any envelope text and audio bytes.
#include <cstring>

#include "fuzz_support.hpp"
#include "spool/integrity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [envelope, audio] = corvane::fuzz::SplitAtNul(corvane::fuzz::AsText(data, size));
  corvane::spool::Entry entry{std::string(envelope), std::vector<std::byte>(audio.size())};
  if (!audio.empty()) std::memcpy(entry.audio.data(), audio.data(), audio.size());
  (void)corvane::spool::CheckEntry(entry);
  return 0;
}
