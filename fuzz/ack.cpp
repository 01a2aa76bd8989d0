// An acknowledgement from the service, and the spool name made of its call UID.
#include "capture/sidecar.hpp"
#include "fuzz_support.hpp"
#include "stream/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto ack = corvane::stream::DecodeAck(corvane::fuzz::AsText(data, size));
  if (!ack) return 0;
  (void)ack->Terminal();
  (void)corvane::capture::SafeUID(ack->call_uid);
  return 0;
}
