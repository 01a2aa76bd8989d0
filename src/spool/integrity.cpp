/*
 * Parses the envelope, then compares the audio with the length and digest recorded there,
 * returning at the first problem found. Length is compared before hashing, so a truncated file is
 * reported by its sizes and costs no digest.
 */
#include "spool/integrity.hpp"

#include <boost/json.hpp>

#include "base/crypto.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"

namespace corvane::spool {

namespace json = boost::json;

namespace {

Status damaged(std::string text) { return Fail(Error(std::move(text))); }

bool present(const json::object& record, std::string_view key) {
  const json::value* v = FindKey(record, key);
  return v != nullptr && !v->is_null();
}

}  // namespace

Status CheckEntry(const Entry& entry) {
  auto doc = ParseJson(entry.envelope);
  if (!doc) return damaged("the envelope is not JSON");
  if (!doc->is_object()) return damaged("the envelope is not a JSON object");
  const json::value* audio = FindKey(doc->get_object(), "audio");
  if (audio == nullptr || audio->is_null()) return {};
  if (!audio->is_object()) return damaged("the envelope's audio record is malformed");
  const json::object& record = audio->get_object();
  std::int64_t length = -1;
  std::string sha;
  if (!ReadInt(record, "byteLength", length) || !ReadString(record, "sha256", sha)) {
    return damaged("the envelope's audio record is malformed");
  }
  const auto size = static_cast<std::int64_t>(entry.audio.size());
  // Presence is tested instead of the -1 default, so a recorded -1 is still compared and fails,
  // while an absent or null length is skipped.
  if (present(record, "byteLength") && length != size) {
    return damaged(fmt::format("the audio is {} bytes, the envelope says {}", size, length));
  }
  if (sha.empty()) return {};
  auto digest = Sha256Hex(entry.audio);
  // A hashing failure is passed on under its own error, not reported as damage.
  if (!digest) return Fail(digest.error());
  // Only the envelope's digits are lowered; the match relies on Sha256Hex returning lower case.
  if (*digest != ToLowerAscii(sha))
    return damaged("the audio's SHA-256 does not match the envelope's");
  return {};
}

}  // namespace corvane::spool
