// The call envelope: the JSON description of one captured call that the
// spool stores and every call frame carries. Pure functions of their
// arguments, the WAV file and the clock; safe from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "capture/sidecar.hpp"

namespace corvane::capture {

inline constexpr std::int64_t kEnvelopeVersion = 1;

struct Call {
  std::string uid;               // the call UID (not yet file-safe)
  boost::json::value envelope;   // the envelope object
  std::vector<std::byte> audio;  // the whole WAV file, header included
  std::int64_t duration_ms = 0;  // the play time computed for the envelope
};

// 16000 when the audio type begins with "analog" (case-sensitive), else 8000.
std::int64_t SampleRate(std::string_view audio_type);

// Play time of 16-bit mono PCM behind a canonical 44-byte header; 0 for a
// file of 44 bytes or fewer.
std::int64_t DurationMs(std::int64_t byte_length, std::int64_t sample_rate);

// Reads the WAV file once and builds the call: its UID, the envelope (with
// "sentAt" taken from `clock`) and the audio bytes. The WAV header is not
// parsed. Error: the read failure as it is; no call is produced.
[[nodiscard]] Result<Call> Build(std::string_view source_id, const Sidecar& sidecar,
                                 const std::string& wav_path, const Clock& clock = Clock::System());

}  // namespace corvane::capture
