// The signature file served beside the manifest.
#include "update/signature.hpp"

#include "fuzz_support.hpp"

namespace {
// A well-formed key that signed nothing here: every signature must fail.
constexpr std::string_view kKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [manifest, signature] = corvane::fuzz::SplitAtNul(corvane::fuzz::AsText(data, size));
  (void)corvane::update::parseSignature(signature);
  if (corvane::update::Verify(manifest, signature, kKey)) __builtin_trap();
  return 0;
}
