// The settings page's form body and the token in a request's address.
#include "fuzz_support.hpp"
#include "setup/page.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [target, body] = corvane::fuzz::SplitAtNul(corvane::fuzz::AsText(data, size));
  (void)corvane::setup::authorised(target, "0123456789abcdef0123456789abcdef");
  auto form = corvane::setup::parseForm(body);
  if (form) (void)corvane::setup::formValue(*form, "destinationUrl");
  return 0;
}
