// The recorder's sidecar: the JSON metadata file beside each captured call,
// and the call's identity derived from it. Pure functions, safe from any
// thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvane::capture {

// One radio heard in the call ("srcList" element).
struct SourceEntry {
  std::int64_t src = 0;    // "src": radio unit id
  double pos = 0;          // "pos": seconds from the call start
  std::string tag;         // "tag": alias of the radio
  bool emergency = false;  // "emergency"
};
using SidecarSource = SourceEntry;

// The fields of a sidecar that the agent uses. Absent or null keys leave a
// field at zero; keys are matched without regard to case.
struct Sidecar {
  std::int64_t start_time = 0;        // "start_time", Unix seconds, never 0 once read
  std::int64_t stop_time = 0;         // "stop_time", Unix seconds; 0 means not given
  double call_length = 0;             // "call_length", seconds
  std::int64_t talkgroup = 0;         // "talkgroup"
  std::string short_name;             // "short_name": the radio system
  double freq = 0;                    // "freq", hertz
  bool encrypted = false;             // "encrypted"
  std::string audio_type;             // "audio_type": "digital", "analog", ...
  std::string tg_alias;               // "talkgroup_tag"
  std::vector<SourceEntry> src_list;  // "srcList", in file order
};

// Reads and decodes the sidecar at `path`.
// Errors: the read failure as it is (IsNotExist works through it);
// "sidecar <file name>: <decoding error>" for bad JSON or a wrong value type;
// "sidecar <file name> has no start_time" when "start_time" is 0 or absent.
[[nodiscard]] Result<Sidecar> ReadSidecar(const std::string& path);

// Decodes a sidecar's JSON text; `name` is the file name used in errors.
[[nodiscard]] Result<Sidecar> DecodeSidecar(std::string_view text, std::string_view name);

// A recorder's boolean: true/false, 0/1 and any other number (true when not
// 0), each possibly in double quotes, and an empty quoted string (false).
// Error: "not a boolean: <token>", the token as JSON text with its quotes.
[[nodiscard]] Result<bool> DecodeFlag(const boost::json::value& token);

// The short name, or "unknown" when the recorder gave none.
std::string ShortName(const Sidecar& sidecar);

// "<source id>:<short name>:<talkgroup>:<start in Unix ms>", the call's
// identity on the wire.
std::string CallUID(std::string_view source_id, const Sidecar& sidecar);

// The call UID with every "/", "\" and ":" replaced by "_": the stem of the
// call's spool files.
std::string SafeUID(std::string_view call_uid);

}  // namespace corvane::capture
