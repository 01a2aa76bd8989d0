// The release manifest and the version texts compared with it.
#include "update/manifest.hpp"

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = corvane::update::ParseManifest(corvane::fuzz::AsText(data, size));
  if (!manifest) return 0;
  const int order = corvane::update::CompareVersions(manifest->version, "v0.1.2");
  if (order != -corvane::update::CompareVersions("v0.1.2", manifest->version)) __builtin_trap();
  return 0;
}
