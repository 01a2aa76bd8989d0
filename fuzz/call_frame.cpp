// The call frame built from a stored envelope: whatever the envelope holds,
// the frame is one JSON object of type "call".
#include <boost/json/parse.hpp>

#include "fuzz_support.hpp"
#include "stream/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [name, envelope] = corvane::fuzz::SplitAtNul(corvane::fuzz::AsText(data, size));
  const std::string frame = corvane::stream::CallFrame(name, envelope);
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(frame, ec);
  if (ec || !parsed.is_object()) __builtin_trap();
  const auto* type = parsed.get_object().if_contains("type");
  if (type == nullptr || !type->is_string() || type->get_string() != "call") __builtin_trap();
  return 0;
}
