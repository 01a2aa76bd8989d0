/*
 * Turns the stream's text messages into structs and back, along two separate paths. Replies are
 * parsed into a Boost.JSON value and read field by field, where a JSON null gives a struct with
 * its defaults and the first failed read becomes the error. The call frame avoids that value type:
 * parser events build a tree that keeps number text, and the tree is then written out again with
 * sorted keys. The functions share no state between calls.
 */
#include "stream/messages.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>
#include <numeric>
#include <vector>

#include "base/json_read.hpp"
#include "base/json_write.hpp"

namespace corvane::stream {

namespace json = boost::json;

std::string HelloMessage(std::string_view agent_version, std::string_view dispatch_center_id,
                         std::string_view source_id) {
  json::object hello;
  hello["agentVersion"] = agent_version;
  hello["dispatchCenterId"] = dispatch_center_id;
  hello["sourceId"] = source_id;
  hello["type"] = "hello";
  // KeyOrder::kSorted settles the order of the keys, so the order of the assignments above has no
  // effect on the output.
  return WriteJson(hello, KeyOrder::kSorted) + "\n";
}

namespace {

// A JSON null gives nullptr, an object gives the object, anything else is an
// error.
Result<const json::object*> decodeObject(const json::value& value) {
  if (value.is_null()) return nullptr;
  if (!value.is_object()) return Fail(Error("expected an object, got " + DescribeJson(value)));
  // The pointer refers into `value`, so the caller must keep the parsed document alive while it
  // reads the fields.
  return &value.get_object();
}

}  // namespace

Result<Ready> DecodeReady(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  auto object = decodeObject(*parsed);
  if (!object) return Fail(object.error());
  Ready ready;
  // Success with a null pointer means the text was a JSON null, which must be handled before the
  // pointer is dereferenced.
  if (*object == nullptr) return ready;
  const json::object& o = **object;
  // The braced list runs all four reads in order before the loop starts, so the error returned is
  // the first in list order. A partly filled `ready` is dropped in that case.
  for (Status s :
       {ReadString(o, "type", ready.type), ReadInt(o, "protocolVersion", ready.protocol_version),
        ReadString(o, "dispatchCenterName", ready.dispatch_center_name),
        ReadInt(o, "agencyCount", ready.agency_count)}) {
    if (!s) return Fail(s.error());
  }
  return ready;
}

Result<Ack> DecodeAck(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  auto object = decodeObject(*parsed);
  if (!object) return Fail(object.error());
  Ack ack;
  if (*object == nullptr) return ack;
  const json::object& o = **object;
  // All five fields are read as strings, so a numeric callUid is an error and is not converted.
  for (Status s : {ReadString(o, "type", ack.type), ReadString(o, "callUid", ack.call_uid),
                   ReadString(o, "code", ack.code), ReadString(o, "reason", ack.reason),
                   ReadString(o, "message", ack.message)}) {
    if (!s) return Fail(s.error());
  }
  return ack;
}

// The limit leaves out the three dots, so the result can hold limit + 3 bytes: "abcd" with limit 3
// gives "abc...".
std::string Truncate(std::string_view data, std::size_t limit) {
  if (data.size() <= limit) return std::string(data);
  return std::string(data.substr(0, limit)) + "...";
}

namespace {

// A JSON document kept as text where it matters: numbers hold the digits as
// written, so re-writing never rounds them.
struct Node {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  std::string text;               // number digits, string value, or "true"/"false"
  // In an object keys[i] names values[i], so both vectors must grow together; in an array this one
  // stays empty.
  std::vector<std::string> keys;  // object member names, in document order
  std::vector<Node> values;       // array items or object member values
};

// Builds a Node tree from the parser's events.
class TreeBuilder {
 public:
  // The parser requires these four limits of its handler. The largest size_t leaves sizes
  // unbounded here; only the nesting depth is limited, in parseTree.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Stays empty until the outermost value is complete.
  std::optional<Node> root;

  // Returning true lets the parser go on. Every handler here does so, which means a failed parse
  // comes from the parser itself.
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return open(Node::Kind::kObject); }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }
  bool on_array_begin(json::error_code&) { return open(Node::Kind::kArray); }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }
  // The parser may deliver one key in several pieces; they gather in part_ until on_key brings the
  // last one.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    keys_.push_back(std::move(part_));
    part_.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    return scalar(Node::Kind::kString, s);
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  // The converted value is ignored and the digits kept. An integer too large for 64 bits arrives
  // through on_double, yet its text is still complete.
  bool on_int64(std::int64_t, json::string_view s, json::error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code&) { return number(s); }
  bool on_double(double, json::string_view s, json::error_code&) { return number(s); }
  bool on_bool(bool b, json::error_code&) {
    return scalar(Node::Kind::kBool, b ? "true" : "false");
  }
  bool on_null(json::error_code&) { return scalar(Node::Kind::kNull, ""); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool open(Node::Kind kind) {
    stack_.push_back(Node{kind, {}, {}, {}});
    return true;
  }
  // The finished container leaves the stack before it is added, so that add finds its parent, not
  // the container itself, on top.
  bool close() {
    Node done = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(done));
  }
  bool number(json::string_view s) { return scalar(Node::Kind::kNumber, s); }
  bool scalar(Node::Kind kind, json::string_view s) {
    part_.append(s.data(), s.size());
    Node node{kind, std::move(part_), {}, {}};
    // A moved-from string has no guaranteed content, and the next key or scalar appends to part_,
    // so it must be emptied.
    part_.clear();
    return add(std::move(node));
  }
  bool add(Node node) {
    if (stack_.empty()) {
      root = std::move(node);
      return true;
    }
    Node& parent = stack_.back();
    if (parent.kind == Node::Kind::kObject) {
      // The newest pending key belongs to this value. For {"a":{"b":1}} the keys pile up as a, b;
      // the 1 takes b, and the closing inner object takes a.
      parent.keys.push_back(std::move(keys_.back()));
      keys_.pop_back();
    }
    parent.values.push_back(std::move(node));
    return true;
  }

  std::vector<Node> stack_;
  std::vector<std::string> keys_;
  std::string part_;
};

std::optional<Node> parseTree(std::string_view text) {
  json::parse_options options;
  // Deeper nesting fails the parse, which also bounds the recursion in writeNode.
  options.max_depth = 1000;
  options.allow_invalid_utf8 = true;  // written back with U+FFFD in their place
  json::basic_parser<TreeBuilder> parser(options);
  json::error_code ec;
  // Passing false says that no more input follows, so a document cut short or an empty text is an
  // error.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || !parser.done()) return std::nullopt;
  const std::string_view rest = text.substr(used);
  // Only whitespace may follow the document.
  if (rest.find_first_not_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  return std::move(parser.handler().root);
}

// The member indexes of an object in ascending key order; of keys given more
// than once the last one wins, as when decoding into a map.
std::vector<std::size_t> sortedMembers(const Node& object) {
  std::vector<std::size_t> order(object.keys.size());
  std::iota(order.begin(), order.end(), 0);
  // Stability keeps equal keys in document order, so the last of each run is the last one given.
  // Keys b, a, b sort to indexes 1, 0, 2, and the loop below keeps 1 and 2.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return object.keys[a] < object.keys[b]; });
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && object.keys[order[i]] == object.keys[order[i + 1]]) continue;
    out.push_back(order[i]);
  }
  return out;
}

void writeNode(const Node& node, std::string& out) {
  switch (node.kind) {
    case Node::Kind::kNull:
      out += "null";
      return;
    case Node::Kind::kBool:
    case Node::Kind::kNumber:
      out += node.text;
      return;
    case Node::Kind::kString:
      // The parser has already resolved the escapes, so the text must be escaped again.
      out += JsonQuote(node.text);
      return;
    case Node::Kind::kArray: {
      out += '[';
      for (std::size_t i = 0; i < node.values.size(); ++i) {
        if (i > 0) out += ',';
        writeNode(node.values[i], out);
      }
      out += ']';
      return;
    }
    case Node::Kind::kObject: {
      out += '{';
      // `i` is a position in the document, not in the output, so it cannot tell whether a comma is
      // due.
      bool first = true;
      for (std::size_t i : sortedMembers(node)) {
        if (!first) out += ',';
        first = false;
        out += JsonQuote(node.keys[i]);
        out += ':';
        writeNode(node.values[i], out);
      }
      out += '}';
      return;
    }
  }
}

// The last member named exactly `key`, or nullptr.
const Node* member(const Node& object, std::string_view key) {
  // Searching from the end picks the same duplicate as sortedMembers, so the frame's callUid
  // agrees with the one inside the envelope.
  for (std::size_t i = object.keys.size(); i-- > 0;) {
    if (object.keys[i] == key) return &object.values[i];
  }
  return nullptr;
}

}  // namespace

std::string CallFrame(std::string_view safe_uid, std::string_view envelope_json) {
  std::optional<Node> envelope = parseTree(envelope_json);
  // Valid JSON of another kind, such as an array, is treated just like text that failed to parse.
  if (envelope && envelope->kind != Node::Kind::kObject) envelope.reset();
  std::string out = "{\"callUid\":";
  const Node* uid = envelope ? member(*envelope, "callUid") : nullptr;
  // A null callUid falls back to `safe_uid` in the frame, while the envelope still carries its own
  // null.
  if (uid != nullptr && uid->kind != Node::Kind::kNull) {
    writeNode(*uid, out);
  } else {
    out += JsonQuote(safe_uid);
  }
  out += ",\"envelope\":";
  if (envelope) {
    writeNode(*envelope, out);
  } else {
    out += "null";
  }
  // The frame is assembled by hand, so its keys are in ascending order only because the pieces are
  // appended that way.
  out += ",\"type\":\"call\"}";
  return out;
}

}  // namespace corvane::stream
