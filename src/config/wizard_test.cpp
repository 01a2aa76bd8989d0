/*
 * Checks how setup's fields are filled from a Config and how a person's answers change one. The
 * fixture creates real folders, because Apply looks at the captures folder on disk, and offers a
 * Config that has no problems. Most tests start from that Config and change one answer, so a
 * problem that turns up belongs to that answer. Others start with no Config to see what is
 * reported when nothing has been set.
 */
#include "config/wizard.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "support/process.hpp"

namespace corvane::config {
namespace {

constexpr const char* kGoodKey = "0f8e2c34-5b6a-4d7e-8f90-a1b2c3d4e5f6";

class WizardTest : public ::testing::Test {
 protected:
  ::corvane::testing::TempDir tmp_;
  // One name holds a two-byte UTF-8 character and is acceptable; the other ends in a lone byte
  // that is not UTF-8. A failed assertion here keeps the test body from running.
  void SetUp() override {
    // Folders that exist, so only their names can be at fault. Names are
    // made from the UTF-8 bytes as written: a path type would pass them
    // through the system's narrow code page on Windows.
    for (const char* name : {"calls", "caf\xc3\xa9"}) ASSERT_TRUE(MakeDirs(path(name)));
#ifndef _WIN32
    // Windows names are UTF-16: no folder there has a name that is not UTF-8.
    ASSERT_TRUE(MakeDirs(path("latin-\xe9")));
#endif
    ::corvane::testing::WriteTextFile(path("file.txt"), "x");
  }
  std::string path(const char* name) const { return tmp_ / name; }

  // Passes the four checks of Apply as it stands. The defaults are filled already, with the spool
  // at "spool" beside "calls", so a second ApplyDefaults changes nothing.
  Config existing() const {
    Config c;
    c.dispatch_center_id = kGoodKey;
    c.source_id = "rec-1";
    c.destination_url = "wss://dispatch.example/ingest";
    c.captures_dir = path("calls");
    ApplyDefaults(c);
    return c;
  }
};

TEST_F(WizardTest, FieldsWithoutConfigAreEmptyExceptTheRecorderName) {
  const auto fields = Fields(std::nullopt);
  // Has to stop the test on failure, since the fields are indexed from here on.
  ASSERT_EQ(fields.size(), 4u);
  const std::vector<std::string> keys = {fields[0].key, fields[1].key, fields[2].key,
                                         fields[3].key};
  EXPECT_EQ(keys,
            (std::vector<std::string>{"apiKey", "capturesDir", "recorderName", "destinationUrl"}));
  EXPECT_EQ(fields[0].label, "API key");
  EXPECT_TRUE(fields[0].secret);
  EXPECT_TRUE(fields[0].help.ends_with(std::string("Looks like ") + std::string(kExampleAPIKey)));
  // The help text and the error sentence both offer this key as a model, so it must pass the check
  // itself.
  EXPECT_TRUE(IsUUID(kExampleAPIKey));
  EXPECT_EQ(fields[0].value, "");
  EXPECT_EQ(fields[1].value, "");
  EXPECT_EQ(fields[2].value, DefaultSourceID());
  EXPECT_EQ(fields[3].value, "");
  for (const auto& f : fields) EXPECT_TRUE(f.required) << f.key;
}

TEST_F(WizardTest, FieldsShowTheConfiguredValues) {
  const auto fields = Fields(existing());
  EXPECT_EQ(fields[0].value, kGoodKey);
  EXPECT_EQ(fields[1].value, path("calls"));
  EXPECT_EQ(fields[2].value, "rec-1");
  EXPECT_EQ(fields[3].value, "wss://dispatch.example/ingest");
}

TEST_F(WizardTest, GoodAnswersAreTrimmedAndFillTheDefaults) {
  const Config before;
  // Four answers carry blanks at their ends, and "spoolDir" is not a setup key, so it must change
  // nothing.
  const auto applied = Apply(before, {{"apiKey", std::string(" ") + kGoodKey + "\t"},
                                      {"capturesDir", "  " + path("calls") + "/ "},
                                      {"recorderName", " desk-2 "},
                                      {"destinationUrl", " ws://127.0.0.1:9/x "},
                                      {"spoolDir", "/ignored"}});
  EXPECT_TRUE(applied.problems.empty());
  const Config& c = applied.config;
  EXPECT_EQ(c.dispatch_center_id, kGoodKey);
  // Only the blanks are trimmed. The trailing slash survives because the path is already absolute:
  // its absolute and cleaned forms are equal, and Apply then keeps the text as given.
  EXPECT_EQ(c.captures_dir, path("calls") + "/");
  EXPECT_EQ(c.source_id, "desk-2");
  EXPECT_EQ(c.destination_url, "ws://127.0.0.1:9/x");
  EXPECT_EQ(c.spool_dir, path("spool"));
  EXPECT_EQ(c.min_duration_ms, 700);
  // Apply works on a copy, so the Config passed in is still empty.
  EXPECT_EQ(before, Config{});
}

TEST_F(WizardTest, AbsentAnswersKeepValuesAndEmptyOnesClearThem) {
  const Config cfg = existing();
  auto kept = Apply(cfg, {});
  EXPECT_TRUE(kept.problems.empty());
  // Holds for the whole record, because the defaults filled by existing() are not filled again.
  EXPECT_EQ(kept.config, cfg);

  // A present but empty answer overwrites the field, unlike the absent one above.
  auto cleared = Apply(cfg, {{"apiKey", ""}});
  EXPECT_EQ(cleared.config.dispatch_center_id, "");
  EXPECT_EQ(cleared.problems.size(), 1u);
  EXPECT_EQ(cleared.problems["apiKey"],
            std::string("That does not look like a API key. It should be a uuid, like ") +
                std::string(kExampleAPIKey));
}

TEST_F(WizardTest, NewCapturesFolderKeepsTheExistingSpoolFolder) {
  const Config cfg = existing();
  ASSERT_TRUE(MakeDirs(path("elsewhere/calls")));
  auto applied = Apply(cfg, {{"capturesDir", path("elsewhere/calls")}});
  EXPECT_TRUE(applied.problems.empty());
  // The spool folder was already set to the one beside "calls", and ApplyDefaults derives it only
  // when empty. A fresh record would have got "elsewhere/spool".
  EXPECT_EQ(applied.config.spool_dir, path("spool"));
}

// The service starts in another folder than the command that saved the
// settings: a folder given relative to the command's is saved whole, and so
// is the spool folder that follows it.
TEST_F(WizardTest, ARelativeCapturesFolderIsSavedAsAWholePath) {
  const auto here = std::filesystem::current_path();
  // The current folder belongs to the whole process, so it is put back right after the call,
  // before any check.
  std::filesystem::current_path(tmp_.path());
  auto applied = Apply(std::nullopt, {{"capturesDir", "calls/"}});
  std::filesystem::current_path(here);
  // Looks at one key only: with no Config and no other answers, the API key and the endpoint have
  // problems of their own.
  EXPECT_EQ(applied.problems.count("capturesDir"), 0U);
  EXPECT_EQ(applied.config.captures_dir, CleanPath(path("calls")));
  EXPECT_EQ(applied.config.spool_dir, CleanPath(path("spool")));
}

TEST_F(WizardTest, EveryBadAnswerGetsItsOwnSentence) {
  struct Case {
    const char* key;
    std::string answer;
    const char* problem;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"apiKey", "not-a-key", "That does not look like a API key"},
      {"apiKey", "{0f8e2c34-5b6a-4d7e-8f90-a1b2c3d4e5f6}", ""},
      {"destinationUrl", "WS://host", "Must start with ws:// or wss://"},
      {"destinationUrl", "http://host", "Must start with ws:// or wss://"},
      {"destinationUrl", "ws://", ""},
      {"recorderName", "two words", "One word, no spaces or slashes."},
      {"recorderName", "a/b", "One word, no spaces or slashes."},
      {"recorderName", "a\\b", "One word, no spaces or slashes."},
      {"recorderName", "   ", "One word, no spaces or slashes."},
      {"capturesDir", path("missing"),
       "That folder does not exist, or this account cannot read it"},
      {"capturesDir", "", "That folder does not exist, or this account cannot read it"},
      {"capturesDir", path("file.txt"), "That is a file, not a folder"},
      // The system would stop at the NUL, at an existing folder; the spool
      // folder would be derived from the whole text, far outside it.
      {"capturesDir", path("calls") + std::string("\0/../../../var", 14),
       "That folder name contains a control character, such as a tab or a line break"},
      {"capturesDir", path("calls") + "\nx",
       "That folder name contains a control character, such as a tab or a line break"},
      {"capturesDir", path("calls") + "\x7f",
       "That folder name contains a control character, such as a tab or a line break"},
      {"capturesDir", path("calls") + "\xc2\x85x",
       "That folder name contains a control character, such as a tab or a line break"},
      {"capturesDir", path("latin-\xe9"),
       "That folder name is not valid UTF-8 text, so the settings file cannot hold it"},
      {"capturesDir", path("caf\xc3\xa9"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.answer);
    // Starts from a valid Config each time, so an earlier case cannot affect a later one.
    auto applied = Apply(existing(), {{c.key, c.answer}});
    if (*c.problem == '\0') {
      EXPECT_TRUE(applied.problems.empty());
      continue;
    }
    // Exactly one problem shows that the bad answer did not spill over to another field.
    ASSERT_EQ(applied.problems.size(), 1u);
    // Compares the beginning only, as some sentences go on with the example key or a hint.
    EXPECT_TRUE(applied.problems[c.key].starts_with(c.problem)) << applied.problems[c.key];
  }
}

TEST_F(WizardTest, FourBadAnswersGiveFourProblemsAtOnce) {
  // Unlike Validate, which stops at its first failure, Apply runs its checks independently, so a
  // form can mark all four fields in one go.
  auto applied = Apply(std::nullopt, {{"apiKey", "x"},
                                      {"capturesDir", path("missing")},
                                      {"recorderName", "a b"},
                                      {"destinationUrl", "https://x"}});
  EXPECT_EQ(applied.problems.size(), 4u);
  for (const char* key : {"apiKey", "capturesDir", "recorderName", "destinationUrl"}) {
    EXPECT_TRUE(applied.problems.contains(key)) << key;
  }
}

}  // namespace
}  // namespace corvane::config
