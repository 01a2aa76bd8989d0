// The service's reply to the hello.
#include "fuzz_support.hpp"
#include "stream/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)corvane::stream::DecodeReady(corvane::fuzz::AsText(data, size));
  return 0;
}
