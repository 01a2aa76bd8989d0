/*
 * Checks the envelope from end to end and the time formatting it relies on. The main test writes a
 * sidecar and a WAV file to a temporary directory, runs them through ReadSidecar and Build, and
 * compares the serialized envelope with text written out by hand. A fake clock fixes "sentAt",
 * which would otherwise differ on each run. The remaining tests cover a missing WAV file, the rate
 * and duration arithmetic, and UTC text at the edges of the calendar.
 */
#include "capture/envelope.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstring>
#include <limits>
#include <string>

#include "base/json_write.hpp"
#include "capture/utc_time.hpp"
#include "support/process.hpp"

namespace corvane::capture {
namespace {

using namespace std::chrono_literals;
using corvane::testing::TempDir;
using corvane::testing::WriteTextFile;

// The extra part is added, never subtracted, so a moment before 1970 is written as a lower second
// plus a fraction: At(-1, 500ms) is half a second before the epoch.
WallTime At(std::int64_t unix_seconds, std::chrono::nanoseconds extra = 0ns) {
  return WallTime(std::chrono::seconds(unix_seconds)) + extra;
}

// A sidecar as the recorder writes one, with keys the agent does not read.
constexpr const char* kDigitalSidecar = R"({
  "freq": 851012500.75, "start_time": 1714564800, "stop_time": 1714564812,
  "emergency": 0, "priority": 4, "mode": 0, "duplex": 0, "encrypted": 0,
  "call_length": 12, "talkgroup": 52198, "talkgroup_tag": "Fire Dispatch <Main>",
  "talkgroup_description": "Fire Dispatch", "talkgroup_group": "Fire",
  "audio_type": "digital tdma", "short_name": "metro",
  "freqList": [{"freq": 851012500, "time": 1714564800, "pos": 0.0, "len": 12.5,
                "error_count": 0, "spike_count": 0}],
  "srcList": [
    {"src": 1401234, "time": 1714564800, "pos": 1.2349, "emergency": 0,
     "signal_system": "", "tag": "Engine 7"},
    {"src": 905, "time": 1714564804, "pos": 3.5, "emergency": "1",
     "signal_system": "", "tag": ""}
  ]
})";

constexpr const char* kDigitalEnvelope =
    R"({"audio":{"byteLength":16044,"channels":1,"encoding":"wav/pcm_s16le",)"
    R"("filename":"1714564800-52198_851012500.wav",)"
    R"("sampleRateHz":8000,)"
    R"("sha256":"2bc784c879f99a2a53a09598e643e6d4a2500770e8901f917e701d8bd8cd0dcc"},)"
    R"("call":{"analog":false,"durationMs":1000,"encrypted":false,)"
    R"("endedAt":"2024-05-01T12:00:12Z","frequencyHz":851012500,)"
    R"("startedAt":"2024-05-01T12:00:00Z","systemShortName":"metro","talkgroup":"52198",)"
    R"("talkgroupAlias":"Fire Dispatch \u003cMain\u003e","transmissions":[)"
    R"({"durationMs":0,"emergency":false,"radioAlias":"Engine 7","radioId":"1401234",)"
    R"("startOffsetMs":1234},)"
    R"({"durationMs":0,"emergency":true,"radioAlias":null,"radioId":"905",)"
    R"("startOffsetMs":3500}]},)"
    R"("callUid":"site-a:metro:52198:1714564800000","envelopeVersion":1,)"
    R"("sentAt":"2024-05-01T12:00:13.5Z","sourceId":"site-a","sourceKind":"trunkRecorder"})";

// An analog call without radios, short name, alias or stop time, on a
// negative talkgroup, with a WAV file too short for a header.
constexpr const char* kAnalogSidecar = R"({
  "freq": 154280000, "start_time": 1714564800, "stop_time": 0, "encrypted": false,
  "call_length": 0.4, "talkgroup": -12, "talkgroup_tag": "", "audio_type": "analog",
  "short_name": "", "srcList": null
})";

// Each gap in the sidecar has its visible result here: 30 bytes are less than a header, so the
// duration is 0; stop time 0 repeats the start as "endedAt"; the empty short name becomes
// "unknown" in both the call and the UID; and the null source list becomes an empty array.
constexpr const char* kAnalogEnvelope =
    R"({"audio":{"byteLength":30,"channels":1,"encoding":"wav/pcm_s16le",)"
    R"("filename":"short.wav","sampleRateHz":16000,)"
    R"("sha256":"3ecc6f542d7e1e48ac4b7426eec8b0f30483230d4eccc2d384a5b96fbd01bed3"},)"
    R"("call":{"analog":true,"durationMs":0,"encrypted":false,)"
    R"("endedAt":"2024-05-01T12:00:00Z","frequencyHz":154280000,)"
    R"("startedAt":"2024-05-01T12:00:00Z","systemShortName":"unknown","talkgroup":"-12",)"
    R"("talkgroupAlias":null,"transmissions":[]},)"
    R"("callUid":"site-a:unknown:-12:1714564800000","envelopeVersion":1,)"
    R"("sentAt":"2024-05-01T12:00:13.5Z","sourceId":"site-a","sourceKind":"trunkRecorder"})";

TEST(Build, EnvelopeMatchesHandWrittenText) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* sidecar;
    std::string wav_name;
    std::string wav;
    const char* want;
    std::int64_t want_duration;
  };
  std::string header = "RIFF";
  // Four letters and 40 filler bytes make up the 44 bytes that DurationMs subtracts. The filler is
  // no valid WAV header, which is enough because Build never parses it.
  for (int i = 0; i < 40; ++i) header += static_cast<char>(i);
  // The short file is built with an explicit length of 30, since its text contains zero bytes and
  // a plain C string would end at the first of them.
  const Case cases[] = {
      {"digital", kDigitalSidecar, "1714564800-52198_851012500.wav",
       header + std::string(16000, '\0'), kDigitalEnvelope, 1000},
      {"analog", kAnalogSidecar, "short.wav", std::string("RIFF$\0\0\0WAVEfmt short header!!", 30),
       kAnalogEnvelope, 0},
  };
  // This is 13.5 seconds after the start time in both sidecars, hence "sentAt" 12:00:13.5Z in both
  // expected texts.
  const FakeClock clock(At(1714564813, 500ms));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& wav = c.wav;
    // Both cases use the name call.json, so a sidecar has to be read before the next case writes
    // its own.
    WriteTextFile(dir / "call.json", c.sidecar);
    WriteTextFile(dir / c.wav_name, wav);
    auto sidecar = ReadSidecar(dir / "call.json");
    ASSERT_TRUE(sidecar) << sidecar.error().text();
    auto call = Build("site-a", *sidecar, dir / c.wav_name, clock);
    ASSERT_TRUE(call) << call.error().text();
    EXPECT_EQ(WriteJson(call->envelope, KeyOrder::kSorted), c.want);
    EXPECT_EQ(call->duration_ms, c.want_duration);
    // The sizes must match before memcmp runs, because it reads wav.size() bytes from both
    // buffers.
    ASSERT_EQ(call->audio.size(), wav.size());
    EXPECT_EQ(0, std::memcmp(call->audio.data(), wav.data(), wav.size()));
    EXPECT_EQ(call->uid, call->envelope.at("callUid").as_string());
  }
}

TEST(Build, MissingWavIsReturnedAsItIs) {
  TempDir dir;
  Sidecar sc;
  sc.start_time = 1;
  // The system clock can be left as the default here: the read fails before Build asks for the
  // time.
  auto call = Build("site-a", sc, dir / "gone.wav");
  ASSERT_FALSE(call);
  EXPECT_TRUE(IsNotExist(call.error()));
  EXPECT_EQ(call.error().text(), "open " + (dir / "gone.wav") + ": no such file or directory");
}

TEST(Build, SampleRateAndDuration) {
  struct Case {
    std::string audio_type;
    std::int64_t bytes;
    std::int64_t want_rate;
    std::int64_t want_ms;
  };
  // The same 32000 sample bytes last 1000 ms at 16000 Hz and 2000 ms at 8000 Hz, so a wrongly
  // chosen rate shows in the duration as well. In the last row 31000 / 16000 gives 1, and halving
  // that gives 0.
  const Case cases[] = {
      {"analog", 44 + 32000, 16000, 1000},
      {"analogue fm", 44 + 32000, 16000, 1000},
      {"Analog", 44 + 32000, 8000, 2000},
      {"digital", 44 + 32000, 8000, 2000},
      {"analo", 44 + 32000, 8000, 2000},
      {"", 44, 8000, 0},
      {"digital", 10, 8000, 0},
      {"digital", 44 + 17, 8000, 1},  // floor of 17000/8000 = 2, halved
      {"analog", 44 + 31, 16000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.audio_type + " " + std::to_string(c.bytes));
    const std::int64_t rate = SampleRate(c.audio_type);
    EXPECT_EQ(rate, c.want_rate);
    EXPECT_EQ(DurationMs(c.bytes, rate), c.want_ms);
  }
}

TEST(UtcTime, FormatsRfc3339) {
  struct Case {
    WallTime when;
    std::string want;
  };
  // Fractions keep only the digits they need, so 120us prints as .00012. The row before 1970 needs
  // rounding down to second -1 with a positive fraction of .5.
  const Case cases[] = {
      {At(0), "1970-01-01T00:00:00Z"},
      {At(1714564800), "2024-05-01T12:00:00Z"},
      {At(1714564800, 500ms), "2024-05-01T12:00:00.5Z"},
      {At(1714564800, 123456789ns), "2024-05-01T12:00:00.123456789Z"},
      {At(1714564800, 120us), "2024-05-01T12:00:00.00012Z"},
      {At(-1, 500ms), "1969-12-31T23:59:59.5Z"},
      {At(951782400), "2000-02-29T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatUTC(c.when), c.want);
  }
  // The fraction is cut off, not rounded: 999 ms do not move the time to the next second.
  EXPECT_EQ(FormatUTCSeconds(At(1741356309, 999ms)), "2025-03-07T14:05:09Z");
  // Years past 9999 simply grow to five digits, and the year before 0001 is written 0000.
  EXPECT_EQ(FormatUnixUTC(253402300800), "10000-01-01T00:00:00Z");
  EXPECT_EQ(FormatUnixUTC(-62135596800), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatUnixUTC(-62135596801), "0000-12-31T23:59:59Z");
  // Any 64-bit start time formats without overflow.
  EXPECT_FALSE(FormatUnixUTC(std::numeric_limits<std::int64_t>::min()).empty());
  EXPECT_FALSE(FormatUnixUTC(std::numeric_limits<std::int64_t>::max()).empty());
}

}  // namespace
}  // namespace corvane::capture
