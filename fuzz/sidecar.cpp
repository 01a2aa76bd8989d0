// The recorder's sidecar: decoding, then everything the sweep derives from it.
#include "capture/sidecar.hpp"

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto sidecar = corvane::capture::DecodeSidecar(corvane::fuzz::AsText(data, size), "a.json");
  if (!sidecar) return 0;
  const std::string uid = corvane::capture::CallUID("site", *sidecar);
  (void)corvane::capture::SafeUID(uid);
  return 0;
}
