/*
 * Exercises loading, saving and the two text predicates of the configuration code against real
 * files in a temporary folder. The fixture builds a recorder folder and a valid settings file, and
 * a test spoils or extends that file through extra JSON members before calling Load. Error texts
 * are compared whole where the wording is fixed and by prefix where the JSON reader supplies the
 * rest. The save tests compare the bytes on disk and then load them again.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "support/process.hpp"

namespace corvane::config {
namespace {

namespace fs = std::filesystem;

constexpr char kKey[] = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

class ConfigTest : public ::testing::Test {
 protected:
  ::corvane::testing::TempDir tmp_;
  // Only the audio folder is made. Its sibling "spool" is left out on purpose of the checks below:
  // if it exists after Load, Validate created it.
  void SetUp() override {
    dir_ = tmp_.path();
    fs::create_directories(dir_ + "/recorder/audio");
  }

  // Each call replaces the same config.json. The stream is a temporary, closed at the end of its
  // statement, so the text is on disk before the path is returned.
  std::string Write(const std::string& text) {
    const std::string path = dir_ + "/config.json";
    std::ofstream(path, std::ios::trunc) << text;
    return path;
  }
  // A valid file with `extra` members added (a leading comma included).
  std::string Valid(const std::string& extra = "") {
    // The extra members come last, so they can repeat a key given here: the later value replaces
    // the earlier one, which is how the error cases spoil a single setting.
    return Write(std::string(R"({"dispatchCenterId": ")") + kKey +
                 R"(", "destinationUrl": "wss://dispatch.example/stream", "capturesDir": ")" +
                 dir_ + "/recorder/audio\"" + extra + "}");
  }
  std::string Captures() const { return dir_ + "/recorder/audio"; }

  std::string dir_;
};

TEST_F(ConfigTest, ValidFileLoadsWithEveryDefaultFilled) {
  auto loaded = Load(Valid());
  // An assertion rather than an expectation, because the record is dereferenced next.
  ASSERT_FALSE(loaded.error) << loaded.error->Text();
  const Config& cfg = *loaded.config;
  EXPECT_EQ(cfg.dispatch_center_id, kKey);
  EXPECT_EQ(cfg.max_spool_bytes, 21474836480);
  EXPECT_EQ(cfg.min_duration_ms, 700);
  EXPECT_EQ(cfg.backfill_hours, 2);
  EXPECT_EQ(cfg.prune_captures, "never");
  EXPECT_EQ(cfg.reconnect_max, std::chrono::minutes(5));
  EXPECT_EQ(cfg.source_id, DefaultSourceID());
  EXPECT_EQ(cfg.spool_dir, dir_ + "/recorder/spool");
  // The folder did not exist before Load, so this shows the side effect of Validate.
  EXPECT_TRUE(fs::is_directory(cfg.spool_dir));
  EXPECT_TRUE(cfg.UpdatesEnabled());
}

TEST_F(ConfigTest, ReadingRulesForKeysAndValues) {
  // Keys in another case, the second name of the key, unknown keys, nulls,
  // zero versus negative numbers.
  auto loaded = Load(Write(std::string(R"({"APIKEY": ")") + kKey +
                           R"(", "DestinationURL": "WS://host:8080/x", "capturesdir": ")" +
                           Captures() + R"(/", "minDurationMs": 0, "backfillHours": -1,)" +
                           R"( "autoUpdate": null, "unknown": [1, {"x": 2}], "sourceId": null})"));
  ASSERT_FALSE(loaded.error) << loaded.error->Text();
  EXPECT_EQ(loaded.config->dispatch_center_id, kKey);
  // The 0 in the file counts as unset and becomes 700, while the -1 below is kept as a value.
  EXPECT_EQ(loaded.config->min_duration_ms, 700);
  EXPECT_EQ(loaded.config->backfill_hours, -1);
  // A null leaves the option unset, which reads as true.
  EXPECT_TRUE(loaded.config->UpdatesEnabled());
  // The folder was given with a trailing slash, yet the spool lands beside "audio" and not inside
  // it.
  EXPECT_EQ(loaded.config->spool_dir, dir_ + "/recorder/spool");

  auto both =
      Load(Valid(R"(, "apiKey": "ffffffff-ffff-ffff-ffff-ffffffffffff", "autoUpdate": false)"));
  ASSERT_FALSE(both.error);
  // The first key wins although "apiKey" stands later in the file and is a well-formed uuid too.
  EXPECT_EQ(both.config->dispatch_center_id, kKey);
  EXPECT_FALSE(both.config->UpdatesEnabled());
}

TEST_F(ConfigTest, EveryCodedErrorHasItsExactText) {
  // A plain file that stands in the way twice: as the captures folder for code 5, and as the
  // parent of the spool folder for code 6.
  std::ofstream(dir_ + "/a-file") << "x";
  struct Case {
    std::string extra;
    std::string text;
  };
  // The first case breaks two settings, the key and the folder, and expects code 03, which pins
  // the order of the checks. Quoted values appear escaped in the messages, so a NUL shows as \x00
  // and a backslash is doubled.
  const Case cases[] = {
      {R"(, "dispatchCenterId": "nope", "capturesDir": "/missing")",
       "[ERROR - 03] API key is not valid; it should look like a uuid"},
      {R"(, "sourceId": "  ")",
       R"([ERROR - 09] sourceId "  " must be a single word with no spaces or slashes)"},
      {R"(, "sourceId": "site a")",
       R"([ERROR - 09] sourceId "site a" must be a single word with no spaces or slashes)"},
      {R"(, "sourceId": "a\\b")",
       R"([ERROR - 09] sourceId "a\\b" must be a single word with no spaces or slashes)"},
      {R"(, "sourceId": " a")",
       R"([ERROR - 09] sourceId " a" must be a single word with no spaces or slashes)"},
      {R"(, "destinationUrl": "wss://")",
       R"([ERROR - 04] destinationUrl must be a ws:// or wss:// url, got "wss://")"},
      {R"(, "destinationUrl": "https://dispatch.example")",
       R"([ERROR - 04] destinationUrl must be a ws:// or wss:// url, got "https://dispatch.example")"},
      {R"(, "capturesDir": "D:\\calls")",
       R"([ERROR - 05] capturesDir "D:\\calls" is not a readable directory)"},
      {R"(, "capturesDir": ")" + dir_ + R"(/a-file")",
       "[ERROR - 05] capturesDir \"" + dir_ + "/a-file\" is not a readable directory"},
      {R"(, "spoolDir": ")" + dir_ + R"(/a-file/spool")", "[ERROR - 06] cannot create spoolDir \"" +
                                                              dir_ + "/a-file/spool\": mkdir " +
                                                              dir_ + "/a-file: not a directory"},
      // Read only up to the NUL, the folder would pass while the spool folder
      // is derived from the whole text (here dir_/spool, outside the recorder).
      {R"(, "capturesDir": ")" + Captures() + R"(\u0000/../../x")",
       "[ERROR - 05] capturesDir \"" + Captures() + "\\x00/../../x\" is not a readable directory"},
      {R"(, "spoolDir": ")" + dir_ + R"(/spool\u0000x")",
       "[ERROR - 06] cannot create spoolDir \"" + dir_ + "/spool\\x00x\": invalid argument"},
      {R"(, "pruneCaptures": "age")",
       R"([ERROR - 08] pruneCaptures "age" needs a positive pruneAfterDays)"},
      {R"(, "pruneCaptures": "Age", "pruneAfterDays": 3)",
       R"([ERROR - 08] pruneCaptures must be one of "never", "processed" or "age", got "Age")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto loaded = Load(Valid(c.extra));
    ASSERT_TRUE(loaded.error);
    EXPECT_EQ(loaded.error->Text(), c.text);
    EXPECT_TRUE(loaded.config.has_value()) << "an invalid record still comes back";
  }
  // Two NUL cases could have made this folder. "recorder/audio\0/../../x" cleans to dir_/x, whose
  // sibling is dir_/spool, and "spool\0x" cut at the NUL names the same place.
  EXPECT_FALSE(fs::exists(dir_ + "/spool"));
}

TEST_F(ConfigTest, UnreadableOrUndecodableFilesHaveNoRecord) {
  struct Case {
    std::string text;
    std::string prefix;
  };
  // Number forms are strict: 1e3 is refused although it equals 1000. In the two cases with a key
  // in two spellings, the bad first value fails the file even though the later one has the right
  // type. A byte order mark, an array and an empty file are refused as well.
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", "[ERROR - 02] config "},
      {R"({"maxSpoolBytes": 1.5})", "[ERROR - 02] config "},
      {R"({"maxSpoolBytes": 1e3})", "[ERROR - 02] config "},
      {R"({"capturesDir": 5})", "[ERROR - 02] config "},
      {R"({"autoUpdate": "yes"})", "[ERROR - 02] config "},
      {R"({"minDurationMs": 1.5, "MINDURATIONMS": 5})", "[ERROR - 02] config "},
      {R"({"capturesDir": 5, "CapturesDir": "/x"})", "[ERROR - 02] config "},
      {"[]", "[ERROR - 02] config "},
      {"", "[ERROR - 02] config "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto loaded = Load(Write(c.text));
    ASSERT_TRUE(loaded.error);
    EXPECT_EQ(loaded.error->code, 2);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // What follows the prefix is the JSON reader's own text and is not fixed here.
    EXPECT_EQ(loaded.error->Text().rfind(c.prefix + dir_ + "/config.json is not valid JSON: ", 0),
              0u)
        << loaded.error->Text();
    // Unlike a failed validation, a failed decode leaves nothing for setup to show.
    EXPECT_FALSE(loaded.config);
  }
  auto missing = Load(dir_ + "/none.json");
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->Text(), "[ERROR - 01] cannot read config " + dir_ + "/none.json: open " +
                                       dir_ + "/none.json: no such file or directory");
}

TEST_F(ConfigTest, SaveWritesIndentedFieldOrderWithDefaultsSpelledOut) {
  Config cfg;
  cfg.dispatch_center_id = kKey;
  cfg.destination_url = "ws://127.0.0.1:9/<path>&";
  cfg.captures_dir = Captures();
  cfg.source_id = "site-a";
  // Save writes the record as it stands. Without this call the spool folder, the limits and the
  // prune mode would be missing from the expected text.
  ApplyDefaults(cfg);
  const std::string path = dir_ + "/etc/auvron/corvane-agent.json";
  // The folders etc/auvron do not exist yet, so Save has to create both.
  ASSERT_TRUE(Save(cfg, path));
  EXPECT_EQ(*ReadFile(path),
            std::string("{\n  \"dispatchCenterId\": \"") + kKey +
                "\",\n  \"sourceId\": \"site-a\",\n"
                "  \"destinationUrl\": \"ws://127.0.0.1:9/\\u003cpath\\u003e\\u0026\",\n"
                "  \"capturesDir\": \"" +
                Captures() +
                "\",\n"
                "  \"spoolDir\": \"" +
                dir_ +
                "/recorder/spool\",\n"
                "  \"maxSpoolBytes\": 21474836480,\n"
                "  \"minDurationMs\": 700,\n"
                "  \"pruneCaptures\": \"never\",\n"
                "  \"backfillHours\": 2\n}\n");
#ifndef _WIN32  // access lists stand for modes there, tested in base
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  EXPECT_FALSE(fs::exists(path + ".partial"));

  // False is the telling value: a writer that dropped it like an empty field would load back as
  // unset, and updates would be on.
  cfg.auto_update = false;
  cfg.update_base_url = "https://releases.example";
  cfg.prune_captures = "age";
  cfg.prune_after_days = 4;
  ASSERT_TRUE(Save(cfg, path));
  auto loaded = Load(path);
  ASSERT_FALSE(loaded.error) << loaded.error->Text();
  // Compares every field, including reconnect_max, which is not in the file: ApplyDefaults gives
  // both records the same five minutes.
  EXPECT_EQ(*loaded.config, cfg);
}

#ifndef _WIN32  // links need privileges there; base tests the Windows create
TEST_F(ConfigTest, SaveNeverWritesTheKeyThroughALinkAtThePartialName) {
  const std::string path = dir_ + "/corvane-agent.json";
  const std::string victim = dir_ + "/someone-elses-file";
  std::ofstream(victim) << "untouched";
  // Save writes to this name before the file gets its final one. Opening it through the link would
  // overwrite the other file.
  fs::create_symlink(victim, path + ".partial");
  Config cfg;
  cfg.dispatch_center_id = kKey;
  cfg.destination_url = "wss://dispatch.example/stream";
  cfg.captures_dir = Captures();

  ASSERT_TRUE(Save(cfg, path));

  EXPECT_EQ(*ReadFile(victim), "untouched");
  // symlink_status does not follow links, so a link left at the final name would be seen as a link
  // and fail here. The same call below would also notice a link whose target is gone.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".partial")));
#ifndef _WIN32  // access lists stand for modes there, tested in base
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(*ReadFile(path), Encode(cfg));
}

#endif

TEST_F(ConfigTest, SaveAlwaysWritesTheThreeRequiredKeys) {
  // A zeroed record is enough, since Encode does not validate. The three required keys appear with
  // empty text and the others are dropped.
  EXPECT_EQ(Encode(Config{}),
            "{\n  \"dispatchCenterId\": \"\",\n  \"destinationUrl\": \"\",\n"
            "  \"capturesDir\": \"\"\n}\n");
}

TEST(UUID, AcceptsTheFourFormsOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The refused texts fail for different reasons: one is 35 characters long, one has a letter
  // where a hyphen belongs, one ends in a non-hex digit, and "urn:uid:" makes 44 characters, a
  // length no form has.
  const Case cases[] = {
      {"7d444840-9dc0-11d1-b245-5ffdce74fad2", true},
      {"7D444840-9DC0-11D1-B245-5FFDCE74FAD2", true},
      {"urn:uuid:7d444840-9dc0-11d1-b245-5ffdce74fad2", true},
      {"URN:UUID:7d444840-9dc0-11d1-b245-5ffdce74fad2", true},
      {"{7d444840-9dc0-11d1-b245-5ffdce74fad2}", true},
      {"x7d444840-9dc0-11d1-b245-5ffdce74fad2y", true},
      {"7d4448409dc011d1b2455ffdce74fad2", true},
      {"7d444840-9dc0-11d1-b245-5ffdce74fad", false},
      {"7d444840x9dc0-11d1-b245-5ffdce74fad2", false},
      {"7d444840-9dc0-11d1-b245-5ffdce74fadg", false},
      {"urn:uid:7d444840-9dc0-11d1-b245-5ffdce74fad2", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsUUID(c.text), c.ok);
  }
}

TEST(WebSocketURL, NeedsAWebSocketSchemeAndAHost) {
  struct Case {
    std::string text;
    bool ok;
  };
  // A space is refused in the host but accepted in the path and query, while a control character
  // is refused in the path. The bracketed case is an IPv6 host, whose own colons must not be read
  // as the start of a port.
  const Case cases[] = {
      {"ws://127.0.0.1:8080/stream?x=1", true},
      {"wss://dispatch.example", true},
      {"WSS://dispatch.example", true},
      {"ws://[::1]:9/", true},
      {"wss://", false},
      {"https://dispatch.example", false},
      {"ws:/dispatch", false},
      {"dispatch.example", false},
      {"ws://exa mple", false},
      {"", false},
      {"ws://host/a b?q=<x>", true},
      {"ws://host/\x01", false},
      // What the dial cannot use is refused here too.
      {"ws://:8080/x", false},
      {"ws://host:70000/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsWebSocketURL(c.text), c.ok);
  }
}

#ifdef _WIN32
// The narrow environment holds only what the ANSI code page can say.
TEST(DefaultConfigPath, ProgramDataOutsideTheAnsiCodePageIsKeptWhole) {
  wchar_t before[1024] = {};
  // Returns the length of the old value, or 0 when the variable is not set, which decides how it
  // is restored at the end.
  const DWORD had = GetEnvironmentVariableW(L"ProgramData", before, 1024);
  ASSERT_TRUE(SetEnvironmentVariableW(L"ProgramData", L"D:\\\u0414\u0430\u043d\u043d\u044b\u0435"));
  // The same folder name as UTF-8 bytes: U+0414, for instance, becomes D0 94.
  EXPECT_EQ(DefaultConfigPath(),
            "D:\\\xD0\x94\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5\\Auvron\\corvane-agent.json");
  // A null value removes the variable, so a machine without it ends as it began.
  SetEnvironmentVariableW(L"ProgramData", had > 0 ? before : nullptr);
}
#endif

}  // namespace
}  // namespace corvane::config
