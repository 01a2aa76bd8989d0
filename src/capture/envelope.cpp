/*
 * Turns a decoded sidecar and its WAV file into a Call. Build reads the file first, takes the
 * sample rate from the audio type, the play time from that rate and the byte count, and the hash
 * from the same bytes, then places them all in one JSON object. A failed read or hash returns
 * before any envelope exists. The other functions are stateless helpers that Build calls directly
 * or through callObject.
 */
#include "capture/envelope.hpp"

#include <boost/json.hpp>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "capture/utc_time.hpp"

namespace corvane::capture {

namespace json = boost::json;

namespace {

constexpr std::int64_t kWavHeaderBytes = 44;

json::value nilIfEmpty(const std::string& text) {
  if (text.empty()) return nullptr;
  return json::string(text);
}

// Truncation toward zero; values beyond the 64-bit range saturate instead of
// being undefined.
std::int64_t truncateToInt64(double value) {
  // NaN compares false with both limits below and would otherwise reach the cast, which is
  // undefined for it.
  if (std::isnan(value)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // 2^63 is exact as a double but one more than the largest int64, so it must saturate too; -2^63
  // is itself a valid int64, hence the strict comparison on the next line.
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

json::array transmissions(const std::vector<SourceEntry>& sources) {
  json::array out;
  out.reserve(sources.size());
  for (const SourceEntry& s : sources) {
    // Offsets lose their fraction instead of being rounded: a pos of 1.2349 s gives 1234 ms.
    out.push_back(json::object{
        {"radioId", std::to_string(s.src)},
        {"radioAlias", nilIfEmpty(s.tag)},
        {"startOffsetMs", truncateToInt64(s.pos * 1000.0)},
        {"durationMs", 0},
        {"emergency", s.emergency},
    });
  }
  return out;
}

json::object callObject(const Sidecar& sc, std::int64_t sample_rate, std::int64_t duration_ms) {
  const std::string started = FormatUnixUTC(sc.start_time);
  // Without a stop time the call ends when it started, so "endedAt" is always a time and never
  // null.
  return json::object{
      {"systemShortName", ShortName(sc)},
      {"talkgroup", std::to_string(sc.talkgroup)},
      {"talkgroupAlias", nilIfEmpty(sc.tg_alias)},
      {"frequencyHz", truncateToInt64(sc.freq)},
      {"startedAt", started},
      {"endedAt", sc.stop_time == 0 ? started : FormatUnixUTC(sc.stop_time)},
      {"durationMs", duration_ms},
      {"encrypted", sc.encrypted},
      {"analog", sample_rate == 16000},
      {"transmissions", transmissions(sc.src_list)},
  };
}

std::vector<std::byte> toBytes(const std::string& data) {
  std::vector<std::byte> out(data.size());
  if (!data.empty()) std::memcpy(out.data(), data.data(), data.size());
  return out;
}

}  // namespace

std::int64_t SampleRate(std::string_view audio_type) {
  return audio_type.starts_with("analog") ? 16000 : 8000;
}

std::int64_t DurationMs(std::int64_t byte_length, std::int64_t sample_rate) {
  const std::int64_t samples_bytes = std::max<std::int64_t>(byte_length - kWavHeaderBytes, 0);
  // Multiplying first keeps the milliseconds: 16000 sample bytes at 8000 Hz give 16000000 / 8000 =
  // 2000, halved for two-byte samples to 1000. The rate must not be 0.
  return samples_bytes * 1000 / sample_rate / 2;
}

Result<Call> Build(std::string_view source_id, const Sidecar& sidecar, const std::string& wav_path,
                   const Clock& clock) {
  auto data = ReadFile(wav_path);
  if (!data) return Fail(data.error());
  Call call;
  call.audio = toBytes(*data);
  data->clear();
  // Length and hash both come from call.audio, so the envelope describes exactly the bytes
  // returned with it.
  const auto byte_length = static_cast<std::int64_t>(call.audio.size());
  const std::int64_t sample_rate = SampleRate(sidecar.audio_type);
  call.duration_ms = DurationMs(byte_length, sample_rate);
  auto sha = Sha256Hex(call.audio);
  if (!sha) return Fail(sha.error());
  call.uid = CallUID(source_id, sidecar);
  call.envelope = json::object{
      {"envelopeVersion", kEnvelopeVersion},
      {"sourceId", source_id},
      {"sourceKind", "trunkRecorder"},
      {"callUid", call.uid},
      {"sentAt", FormatUTC(clock.Now())},
      {"call", callObject(sidecar, sample_rate, call.duration_ms)},
      {"audio",
       json::object{
           {"encoding", "wav/pcm_s16le"},
           {"sampleRateHz", sample_rate},
           {"channels", 1},
           {"byteLength", byte_length},
           {"sha256", *sha},
           {"filename", BaseOf(wav_path)},
       }},
  };
  return call;
}

}  // namespace corvane::capture
