/*
 * Decodes the recorder's JSON metadata into a Sidecar and derives the call's identity from it.
 * ReadSidecar loads the file and passes its text to DecodeSidecar, which parses it, fills the
 * fields one by one and insists on a start time. The first error stops the decoding and is
 * returned with the sidecar's name in front, so callers never receive a half-filled result.
 * CallUID then builds the wire identity from a decoded sidecar, and SafeUID makes a file name stem
 * of that.
 */
#include "capture/sidecar.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <limits>

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"

namespace corvane::capture {

namespace json = boost::json;

namespace {

// The token as it would appear in the file: a string in double quotes with
// only the escapes JSON requires, anything else as the writer prints it.
std::string tokenText(const json::value& token) {
  if (!token.is_string()) return WriteJson(token, KeyOrder::kAsGiven);
  std::string out = "\"";
  for (const char c : token.get_string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The parser has already removed the quotes that delimit a JSON string, so this takes off quotes
// that belong to the value itself. However many there are, they go from both ends, and a text of
// nothing but quotes becomes empty.
std::string_view stripQuotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

Status readFlag(const json::object& o, std::string_view key, bool& out) {
  const json::value* v = FindKey(o, key);
  // An absent key is no error and leaves the caller's default in place.
  if (v == nullptr) return {};
  // The flag's own error names the token; it is passed on as it is.
  auto decoded = DecodeFlag(*v);
  if (!decoded) return Fail(decoded.error());
  out = *decoded;
  return {};
}

// Type errors name the element; a flag's own error stands as it is, the same
// wherever the flag appears.
Status readSource(const json::value& element, std::size_t index, SourceEntry& out) {
  // A null element succeeds without touching the entry, which keeps its zero defaults and its
  // place in the list.
  if (element.is_null()) return {};
  // The recorder's older form lists the radio ids alone ("srcList": [22315]).
  if (element.is_int64()) {
    out.src = element.get_int64();
    return {};
  }
  // An unsigned id is accepted only if it fits the signed field; a larger one falls through to the
  // object check and is reported as an error.
  if (element.is_uint64() && element.get_uint64() <= INT64_MAX) {
    out.src = static_cast<std::int64_t>(element.get_uint64());
    return {};
  }
  if (!element.is_object()) {
    return Fail(Error(
        fmt::format("srcList[{}]: expected an object, got {}", index, DescribeJson(element))));
  }
  const json::object& o = element.get_object();
  Status s = ReadInt(o, "src", out.src);
  // Each read runs only if the one before it succeeded, so the status that reaches the wrap below
  // belongs to the first bad key.
  if (s) s = ReadDouble(o, "pos", out.pos);
  if (s) s = ReadString(o, "tag", out.tag);
  if (!s) return Fail(Wrap(s.error(), "srcList[{}]", index));
  return readFlag(o, "emergency", out.emergency);
}

Status readSources(const json::object& o, std::vector<SourceEntry>& out) {
  const json::value* v = FindKey(o, "srcList");
  if (v == nullptr) return {};
  if (!v->is_array()) return Fail(Error("srcList: expected an array, got " + DescribeJson(*v)));
  const json::array& list = v->get_array();
  // The list gets its full size up front, so that each element is decoded into the entry with its
  // own index and order is kept.
  out.assign(list.size(), SourceEntry{});
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (auto s = readSource(list[i], i, out[i]); !s) return s;
  }
  return {};
}

// The order of the reads decides which error is reported when several fields are wrong. On failure
// the fields read so far stay filled in, and DecodeSidecar drops them.
Status decodeFields(const json::object& o, Sidecar& out) {
  Status s = ReadInt(o, "start_time", out.start_time);
  if (s) s = ReadInt(o, "stop_time", out.stop_time);
  if (s) s = ReadDouble(o, "call_length", out.call_length);
  if (s) s = ReadInt(o, "talkgroup", out.talkgroup);
  if (s) s = ReadString(o, "short_name", out.short_name);
  if (s) s = ReadDouble(o, "freq", out.freq);
  if (s) s = readFlag(o, "encrypted", out.encrypted);
  if (s) s = ReadString(o, "audio_type", out.audio_type);
  if (s) s = ReadString(o, "talkgroup_tag", out.tg_alias);
  if (s) s = readSources(o, out.src_list);
  return s;
}

}  // namespace

Result<bool> DecodeFlag(const json::value& token) {
  switch (token.kind()) {
    case json::kind::null:
      return false;
    case json::kind::bool_:
      return token.get_bool();
    case json::kind::int64:
      return token.get_int64() != 0;
    case json::kind::uint64:
      return token.get_uint64() != 0;
    case json::kind::double_:
      return token.get_double() != 0;
    case json::kind::string: {
      // A quoted token is never a JSON number, so only these spellings pass.
      const std::string_view text = stripQuotes(token.get_string());
      // The comparison is exact and case-sensitive: "true" passes but "True" does not, and a
      // quoted "2" is refused although the bare number 2 counts as true.
      if (text.empty() || text == "0" || text == "false" || text == "null") return false;
      if (text == "1" || text == "true") return true;
      break;
    }
    // Arrays and objects end here and share the error below with unrecognized strings.
    default:
      break;
  }
  return Fail(Error("not a boolean: " + tokenText(token)));
}

Result<Sidecar> DecodeSidecar(std::string_view text, std::string_view name) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(Wrap(parsed.error(), "sidecar {}", name));
  Sidecar out;
  if (parsed->is_object()) {
    if (auto s = decodeFields(parsed->get_object(), out); !s) {
      return Fail(Wrap(s.error(), "sidecar {}", name));
    }
  } else if (!parsed->is_null()) {
    return Fail(
        Error(fmt::format("sidecar {}: expected an object, got {}", name, DescribeJson(*parsed))));
  }
  // A top-level null skips the decoding above and is caught here, since its start time is still 0.
  // A start time of 0 therefore cannot be told from a missing one, and both are refused.
  if (out.start_time == 0) return Fail(Error(fmt::format("sidecar {} has no start_time", name)));
  return out;
}

Result<Sidecar> ReadSidecar(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  // Only the last part of the path is passed on, so decoding errors name the file without its
  // directory.
  return DecodeSidecar(*text, BaseOf(path));
}

std::string ShortName(const Sidecar& sidecar) {
  return sidecar.short_name.empty() ? "unknown" : sidecar.short_name;
}

// The short name goes through ShortName, as it does in the envelope, so the UID and
// "systemShortName" agree on "unknown" when there is none.
std::string CallUID(std::string_view source_id, const Sidecar& sidecar) {
  // Wraps like 64-bit hardware instead of overflowing for absurd start times.
  const auto start_ms = static_cast<std::int64_t>(static_cast<std::uint64_t>(sidecar.start_time) *
                                                  std::uint64_t{1000});
  return fmt::format("{}:{}:{}:{}", source_id, ShortName(sidecar), sidecar.talkgroup, start_ms);
}

std::string SafeUID(std::string_view call_uid) {
  std::string out(call_uid);
  // Working byte by byte leaves UTF-8 text intact, because the bytes of a multi-byte character are
  // all 0x80 or above and cannot equal these ASCII characters.
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == ':') c = '_';
  }
  return out;
}

}  // namespace corvane::capture
