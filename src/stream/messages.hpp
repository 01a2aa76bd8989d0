// The messages of the dispatch stream: the hello the agent opens with, the
// ready reply, acknowledgements and the call frame. Pure functions, safe
// from any thread; no transport involved.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "stream/client.hpp"

namespace corvane::stream {

// The hello text message: keys in ascending order, followed by one newline.
[[nodiscard]] std::string HelloMessage(std::string_view agent_version,
                                       std::string_view dispatch_center_id,
                                       std::string_view source_id);

// Decodes a handshake reply strictly: keys matched without regard to case,
// unknown keys ignored, a field of the wrong type (a string "agencyCount", a
// fractional count) is an error. Does not check that the type is "ready".
[[nodiscard]] Result<Ready> DecodeReady(std::string_view text);

// Decodes one acknowledgement the same way. Absent fields stay empty; a JSON
// null decodes to an empty Ack.
[[nodiscard]] Result<Ack> DecodeAck(std::string_view text);

// The call frame for one spooled call: {"callUid":...,"envelope":...,
// "type":"call"}. `envelope_json` is the stored envelope; it is decoded and
// written again with its keys sorted, and its numbers keep their exact text
// (no pass through floating point, so 19-digit integers and decimals such as
// 851.0125 arrive as stored). "callUid" is the envelope's own value, or
// `safe_uid` when the envelope lacks one or holds null; an envelope that is
// not a JSON object is sent as null with `safe_uid`.
[[nodiscard]] std::string CallFrame(std::string_view safe_uid, std::string_view envelope_json);

// `data` as text, cut to `limit` bytes with "..." appended when longer (a
// multi-byte character may be cut).
[[nodiscard]] std::string Truncate(std::string_view data, std::size_t limit);

}  // namespace corvane::stream
