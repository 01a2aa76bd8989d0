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

namespace {

bool isInt64(const json::value& v) {
  return v.is_int64() ||
         (v.is_uint64() && v.get_uint64() <= std::numeric_limits<std::int64_t>::max());
}

// Like FindKey, but every key that names the field must hold `type`: a
// wrong-typed value is an error even when a later spelling of the key would
// have replaced it.
template <typename IsType>
Result<const json::value*> findTyped(const json::object& o, std::string_view key,
                                     std::string_view type, IsType is_type) {
  const json::value* found = nullptr;
  for (const auto& member : o) {
    const json::value& v = member.value();
    if (v.is_null() || !EqualFold(member.key(), key)) continue;
    if (!is_type(v)) return Fail(TypeError(key, v, type));
    found = &v;
  }
  return found;
}

}  // namespace

Status ReadString(const json::object& o, std::string_view key, std::string& out) {
  auto v = findTyped(o, key, "a string", [](const json::value& x) { return x.is_string(); });
  if (!v) return Fail(v.error());
  if (*v != nullptr) out = std::string((*v)->get_string());
  return {};
}

Status ReadInt(const json::object& o, std::string_view key, std::int64_t& out) {
  auto v = findTyped(o, key, "an integer", isInt64);
  if (!v) return Fail(v.error());
  if (*v == nullptr) return {};
  out = (*v)->is_int64() ? (*v)->get_int64() : static_cast<std::int64_t>((*v)->get_uint64());
  return {};
}

Status ReadDouble(const json::object& o, std::string_view key, double& out) {
  auto v = findTyped(o, key, "a number", [](const json::value& x) { return x.is_number(); });
  if (!v) return Fail(v.error());
  if (*v != nullptr) out = (*v)->to_number<double>();
  return {};
}

Status ReadBool(const json::object& o, std::string_view key, bool& out) {
  auto v = findTyped(o, key, "a boolean", [](const json::value& x) { return x.is_bool(); });
  if (!v) return Fail(v.error());
  if (*v != nullptr) out = (*v)->get_bool();
  return {};
}

Status ReadOptionalBool(const json::object& o, std::string_view key, std::optional<bool>& out) {
  auto v = findTyped(o, key, "a boolean", [](const json::value& x) { return x.is_bool(); });
  if (!v) return Fail(v.error());
  if (*v != nullptr) out = (*v)->get_bool();
  return {};
}

}  // namespace corvane
