/*
 * Serializes a JSON value to text, either compact or indented. Both entry points start with an
 * empty string and hand it to Write, which appends scalars itself and calls WriteObject or
 * WriteArray for containers; these call Write again for each child, one level deeper. Key order
 * and indent width pass unchanged through the recursion, so one choice holds for the whole
 * document.
 */
#include "base/json_write.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/text.hpp"

namespace corvane {

namespace json = boost::json;

std::string FormatJsonNumber(double value) {
  // JSON has no form for NaN or infinity, so these become null.
  if (!std::isfinite(value)) return "null";
  char buf[64];
  const double abs = std::fabs(value);
  // Zero needs its own test: it is below 1e-6 and would otherwise print as "0e+00". The bounds
  // also keep the fixed form short enough for buf.
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, value,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, end);
  if (exponent) {
    // "1e-07" -> "1e-7", as other JSON writers print exponents.
    const std::size_t n = out.size();
    // to_chars writes at least two exponent digits. For "1e-07", n is 5 and index 3 holds the zero
    // to drop; "1e-10" has a 1 there and stays. Positive exponents start at 21, so they have no
    // leading zero.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
  }
  return out;
}

std::string JsonQuote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    auto [rune, size] = DecodeRune(text, i);
    i += size;
    if (!rune) {
      out += "\\ufffd";
      continue;
    }
    const char32_t r = *rune;
    // Inside the switch, continue moves on to the next character, past the generic escape below.
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (r < 0x20 || r == '<' || r == '>' || r == '&' || r == 0x2028 || r == 0x2029) {
      out += "\\u";
      out += kHex[(r >> 12) & 0xF];
      out += kHex[(r >> 8) & 0xF];
      out += kHex[(r >> 4) & 0xF];
      out += kHex[r & 0xF];
    } else {
      AppendRune(out, r);
    }
  }
  out += '"';
  return out;
}

namespace {

void Write(const json::value& value, KeyOrder order, int indent, int depth, std::string& out);

void NewLine(int indent, int depth, std::string& out) {
  if (indent == 0) return;
  out += '\n';
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

void WriteObject(const json::object& object, KeyOrder order, int indent, int depth,
                 std::string& out) {
  if (object.empty()) {
    out += "{}";
    return;
  }
  // Sorting pointers leaves the const object untouched and copies no values.
  std::vector<const json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  if (order == KeyOrder::kSorted) {
    std::stable_sort(members.begin(), members.end(),
                     [](auto* a, auto* b) { return a->key() < b->key(); });
  }
  out += '{';
  bool first = true;
  for (const auto* member : members) {
    if (!first) out += ',';
    first = false;
    NewLine(indent, depth + 1, out);
    out += JsonQuote(member->key());
    out += indent ? ": " : ":";
    Write(member->value(), order, indent, depth + 1, out);
  }
  // The closing brace lines up with the line that opened the object, hence depth rather than depth
  // + 1.
  NewLine(indent, depth, out);
  out += '}';
}

void WriteArray(const json::array& array, KeyOrder order, int indent, int depth, std::string& out) {
  if (array.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& element : array) {
    if (!first) out += ',';
    first = false;
    NewLine(indent, depth + 1, out);
    Write(element, order, indent, depth + 1, out);
  }
  NewLine(indent, depth, out);
  out += ']';
}

void Write(const json::value& value, KeyOrder order, int indent, int depth, std::string& out) {
  switch (value.kind()) {
    case json::kind::null:
      out += "null";
      break;
    case json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      break;
    case json::kind::int64:
      out += std::to_string(value.get_int64());
      break;
    case json::kind::uint64:
      out += std::to_string(value.get_uint64());
      break;
    // Whole doubles print without a fraction, so 3.0 becomes "3" and would parse back as an
    // integer.
    case json::kind::double_:
      out += FormatJsonNumber(value.get_double());
      break;
    case json::kind::string:
      out += JsonQuote(value.get_string());
      break;
    case json::kind::array:
      WriteArray(value.get_array(), order, indent, depth, out);
      break;
    case json::kind::object:
      WriteObject(value.get_object(), order, indent, depth, out);
      break;
  }
}

}  // namespace

std::string WriteJson(const json::value& value, KeyOrder order) {
  std::string out;
  Write(value, order, 0, 0, out);
  return out;
}

std::string WriteJsonIndented(const json::value& value) {
  std::string out;
  Write(value, KeyOrder::kAsGiven, 2, 0, out);
  return out;
}

}  // namespace corvane
