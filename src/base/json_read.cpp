#include "base/json_read.hpp"

#include <boost/json.hpp>
#include <limits>

#include "base/json_write.hpp"
#include "base/text.hpp"

namespace corvane {

namespace json = boost::json;

namespace {

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [rune, size] = DecodeRune(text, i);
    AppendRune(out, rune ? *rune : U'\uFFFD');
    i += size;
  }
  return out;
}

// Every text of the document, keys included, as valid UTF-8.
void RepairUtf8(json::value& value) {
  if (value.is_string()) {
    if (!IsValidUtf8(value.get_string())) value = ValidUtf8(value.get_string());
  } else if (value.is_array()) {
    for (auto& item : value.get_array()) RepairUtf8(item);
  } else if (value.is_object()) {
    json::object repaired;
    for (auto& member : value.get_object()) {
      RepairUtf8(member.value());
      repaired[ValidUtf8(member.key())] = std::move(member.value());
    }
    value = std::move(repaired);
  }
}

}  // namespace

Result<json::value> ParseJson(std::string_view text) {
  // Recorders and services are not all careful about encodings: a stray
  // Latin-1 byte in a talkgroup alias must not make a whole call unreadable.
  // Such bytes read as U+FFFD, and nesting is not limited beyond reason.
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = 1000;
  boost::system::error_code ec;
  json::value value = json::parse(text, ec, {}, options);
  if (ec) {
    return Fail(Error(ec.message()));
  }
  if (!IsValidUtf8(text)) RepairUtf8(value);
  return value;
}

const json::value* FindKey(const json::object& object, std::string_view key) {
  // Every key that names the field assigns it in turn, so the last one wins;
  // a null assigns nothing.
  const json::value* found = nullptr;
  for (const auto& member : object) {
    if (!member.value().is_null() && EqualFold(member.key(), key)) found = &member.value();
  }
  return found;
}

std::string DescribeJson(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number " + WriteJson(value, KeyOrder::kAsGiven);
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

namespace {

Error TypeError(std::string_view key, const json::value& value, std::string_view type) {
  return Error(fmt::format("{}: expected {}, got {}", key, type, DescribeJson(value)));
}

}  // namespace

Status ReadString(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = FindKey(o, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return Fail(TypeError(key, *v, "a string"));
  out = std::string(v->get_string());
  return {};
}

Status ReadInt(const json::object& o, std::string_view key, std::int64_t& out) {
  const json::value* v = FindKey(o, key);
  if (v == nullptr) return {};
  if (v->is_int64()) {
    out = v->get_int64();
    return {};
  }
  if (v->is_uint64() && v->get_uint64() <= std::numeric_limits<std::int64_t>::max()) {
    out = static_cast<std::int64_t>(v->get_uint64());
    return {};
  }
  return Fail(TypeError(key, *v, "an integer"));
}

Status ReadDouble(const json::object& o, std::string_view key, double& out) {
  const json::value* v = FindKey(o, key);
  if (v == nullptr) return {};
  if (!v->is_number()) return Fail(TypeError(key, *v, "a number"));
  out = v->to_number<double>();
  return {};
}

Status ReadBool(const json::object& o, std::string_view key, bool& out) {
  const json::value* v = FindKey(o, key);
  if (v == nullptr) return {};
  if (!v->is_bool()) return Fail(TypeError(key, *v, "a boolean"));
  out = v->get_bool();
  return {};
}

Status ReadOptionalBool(const json::object& o, std::string_view key, std::optional<bool>& out) {
  const json::value* v = FindKey(o, key);
  if (v == nullptr) return {};
  if (!v->is_bool()) return Fail(TypeError(key, *v, "a boolean"));
  out = v->get_bool();
  return {};
}

}  // namespace corvane
