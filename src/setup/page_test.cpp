/*
 * Tests the page's decoding, its HTML and both halves of a save with no server and no connection
 * test. Tokens, addresses and forms are checked as plain functions; the other tests share a
 * fixture with a fresh temporary folder and a View, pass form values to prepareSave or rebuild,
 * and hand finishSave a made-up test outcome. What counts there is the View afterwards and whether
 * the settings file was written.
 */
#include "setup/page.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <regex>

#include "stream/client.hpp"
#include "support/process.hpp"

namespace corvane::setup {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGoodKey = "0f8e2c34-5b6a-4d7e-8f90-a1b2c3d4e5f6";
// A captures folder whose name needs escaping in the page; Windows allows
// no angle brackets in a name.
#ifdef _WIN32
constexpr const char* kOddFolder = "a&b'c";
#else
constexpr const char* kOddFolder = "a&b<c>";
#endif

class PageTest : public ::testing::Test {
 protected:
  ::corvane::testing::TempDir tmp_;
  // The settings file is named but not made, so a test starts as on a machine not yet set up and
  // can take the file's existence as proof of a save.
  void SetUp() override {
    root_ = tmp_.path();
    fs::create_directories(root_ / kOddFolder);
    view_.path = (root_ / "agent.json").string();
    view_.token = "00112233445566778899aabbccddeeff";
  }

  std::string captures() const { return (root_ / kOddFolder).string(); }

  // A form with good answers, the captures folder name escaped for the body.
  FormValues goodForm() const {
    // Values stand as parseForm would return them, already decoded. Tests overwrite entries by
    // position, so the order counts. prepareSave does not dial, so the endpoint needs only to pass
    // validation.
    return {{"apiKey", kGoodKey},
            {"capturesDir", captures()},
            {"recorderName", "desk-2"},
            {"destinationUrl", "ws://127.0.0.1:1/"}};
  }

  fs::path root_;
  View view_;
};

TEST(Token, IsThirtyTwoLowerCaseHexDigitsAndFreshEachTime) {
  auto a = makeToken();
  auto b = makeToken();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{32}"))) << *a;
  EXPECT_NE(*a, *b);
}

TEST(Authorised, OnlyTheExactTokenInTheAddressPasses) {
  const std::string token = "00112233445566778899aabbccddeeff";
  struct Case {
    std::string target;
    bool ok;
  };
  // Besides the plain matches: a later "t" is ignored while a wrong first one decides, a fragment
  // is cut off, and one character less or more, upper-case digits or the name "T" fail.
  const std::vector<Case> cases = {
      {"/?t=" + token, true},
      {"/save?t=" + token, true},
      {"/anything/else?x=1&t=" + token + "&t=wrong", true},
      {"/?t=" + token + "#frag", true},
      {"/", false},
      {"/?t=", false},
      {"/?t=" + token.substr(1), false},
      {"/?t=" + token + "0", false},
      {"/?t=00112233445566778899AABBCCDDEEFF", false},
      {"/?t=wrong&t=" + token, false},
      {"/?T=" + token, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(authorised(c.target, token), c.ok);
  }
  // Both sides are empty and so of equal length; the refusal rests on the separate check for an
  // empty token.
  EXPECT_FALSE(authorised("/?t=", "")) << "an empty token never authorises";
}

TEST(Form, DecodesPlusAndEscapesAndRejectsBrokenEscapes) {
  // The escapes of "b" include the three UTF-8 bytes of the euro sign; "&=x" is a pair with an
  // empty name, which is allowed, and the second "a" must not displace the first.
  auto form = parseForm("a=1+2&b=%26%3C%e2%82%ac&c&=x&a=second");
  ASSERT_TRUE(form);
  EXPECT_EQ(formValue(*form, "a"), "1 2");
  EXPECT_EQ(formValue(*form, "b"), "&<\xe2\x82\xac");
  EXPECT_EQ(formValue(*form, "c"), "");
  EXPECT_EQ(formValue(*form, "missing"), "");
  // In turn: no digits, one digit, two that are not hex, a bad escape in the name instead of the
  // value, and the refused ";".
  for (const char* bad : {"a=%", "a=%4", "a=%zz", "%g0=1", "a=1;b=2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseForm(bad));
  }
}

TEST_F(PageTest, RebuildNeverShowsTheStoredKey) {
  config::Config cfg;
  cfg.dispatch_center_id = kGoodKey;
  cfg.captures_dir = captures();
  cfg.destination_url = "ws://x/";
  ASSERT_TRUE(config::Save(cfg, view_.path));
  // The key has both a stored and a typed value, and neither may show. The recorder name's answer
  // wins over the file, and the audio folder, with no answer, falls back to the file.
  rebuild(view_, {{"apiKey", "typed"}, {"recorderName", "posted"}}, {{"apiKey", "bad"}});
  ASSERT_EQ(view_.fields.size(), 4u);
  EXPECT_EQ(view_.fields[0].field.value, "");
  EXPECT_EQ(view_.fields[0].problem, "bad");
  EXPECT_EQ(view_.fields[1].field.value, captures());
  EXPECT_EQ(view_.fields[2].field.value, "posted");
  EXPECT_EQ(view_.fields[3].problem, "");
  EXPECT_EQ(renderPage(view_).find(kGoodKey), std::string::npos);
}

TEST_F(PageTest, PageEscapesEveryInsertedValue) {
  view_.path = "/x/<script>&\"'.json";
  view_.failed = "<b>bad</b>";
  view_.saved = true;
  view_.site_name = "A&B <Dispatch>";
  view_.agency_count = 1;
  view_.plural = "y";
  rebuild(view_, {{"capturesDir", "a\"><script>x</script>"}}, {{"capturesDir", "p<&>"}});
  const std::string page = renderPage(view_);
  EXPECT_NE(page.find("<code>/x/&lt;script&gt;&amp;&#34;&#39;.json</code>"), std::string::npos);
  EXPECT_NE(page.find("value=\"a&#34;&gt;&lt;script&gt;x&lt;/script&gt;\""), std::string::npos);
  EXPECT_NE(page.find("<p class=\"problem-text\">p&lt;&amp;&gt;</p>"), std::string::npos);
  EXPECT_NE(page.find("<strong>Not saved.</strong> &lt;b&gt;bad&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(page.find("Connected to A&amp;B &lt;Dispatch&gt; (1 agency). You can close this "
                      "window and start the service."),
            std::string::npos);
  EXPECT_NE(page.find("action=\"/save?t=00112233445566778899aabbccddeeff\""), std::string::npos);
  // The page's own script tag carries a nonce, so a bare one could come only from an inserted
  // value.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("type=\"password\" id=\"apiKey\" name=\"apiKey\" value=\"\""),
            std::string::npos);
  EXPECT_NE(page.find("name=\"capturesDir\" value=\"a&#34;&gt;"), std::string::npos);
}

TEST_F(PageTest, UnreadableOrEmptyFormsAreNotSaved) {
  EXPECT_FALSE(prepareSave(view_, Fail(Error("malformed"))));
  EXPECT_EQ(view_.failed, "Could not read the form.");

  // With no values posted, each setting is answered with an empty string, which none of them
  // accepts; the recorder name does not fall back to a default here.
  EXPECT_FALSE(prepareSave(view_, FormValues{}));
  EXPECT_EQ(view_.failed, "Some settings need fixing.");
  for (const auto& vf : view_.fields) EXPECT_FALSE(vf.problem.empty()) << vf.field.key;
  EXPECT_FALSE(fs::exists(view_.path));
}

TEST_F(PageTest, BadAnswersKeepWhatWasPostedExceptTheKey) {
  FormValues form = goodForm();
  form[0].second = "nope";
  form[1].second = (root_ / "missing").string();
  EXPECT_FALSE(prepareSave(view_, form));
  EXPECT_EQ(view_.failed, "Some settings need fixing.");
  EXPECT_EQ(view_.fields[0].field.value, "");
  EXPECT_NE(view_.fields[0].problem, "");
  EXPECT_EQ(view_.fields[1].field.value, (root_ / "missing").string());
  EXPECT_NE(view_.fields[1].problem, "");
  EXPECT_EQ(view_.fields[2].field.value, "desk-2");
  EXPECT_EQ(view_.fields[2].problem, "");
}

TEST_F(PageTest, OnlyAProvenConnectionSaves) {
  auto cfg = prepareSave(view_, goodForm());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->captures_dir, captures());

  finishSave(view_, *cfg, Fail(Wrap(Error(stream::ErrRefused), "dial")));
  EXPECT_FALSE(view_.saved);
  // The error was wrapped with "dial" on its way in, and the sentence must come out the same as
  // for the bare one.
  EXPECT_EQ(view_.failed, Friendly(Error(stream::ErrRefused)));
  EXPECT_FALSE(fs::exists(view_.path));

  for (auto [count, suffix] : {std::pair{1, "y"}, std::pair{3, "ies"}}) {
    finishSave(view_, *cfg, Result{"North County", count, 2});
    EXPECT_TRUE(view_.saved);
    EXPECT_EQ(view_.site_name, "North County");
    EXPECT_EQ(view_.plural, suffix);
  }
  auto stored = config::Load(view_.path);
  ASSERT_TRUE(stored.config);
  EXPECT_EQ(stored.config->source_id, "desk-2");
  EXPECT_EQ(stored.config->dispatch_center_id, kGoodKey);
}

// The checks the agent makes when it starts are made before a save: a spool
// folder that cannot be made is named with what to do, and nothing is saved.
TEST_F(PageTest, SettingsTheAgentCouldNotStartWithAreNotSaved) {
  ::corvane::testing::WriteTextFile((root_ / "not-a-folder").string(), "");
  ::corvane::testing::WriteTextFile(
      view_.path,
      "{\"spoolDir\": " +
          boost::json::serialize(boost::json::value((root_ / "not-a-folder" / "spool").string())) +
          "}\n");
  const std::string before = ::corvane::testing::ReadTextFile(view_.path);
  // A folder cannot be made beneath a regular file, so the start check fails although the four
  // answers are good.
  EXPECT_FALSE(prepareSave(view_, goodForm()));
  EXPECT_TRUE(view_.failed.starts_with(
      "The agent could not start with these settings: [ERROR - 06] cannot create spoolDir "))
      << view_.failed;
  EXPECT_NE(view_.failed.find("\"spoolDir\" in " + view_.path), std::string::npos) << view_.failed;
  EXPECT_EQ(::corvane::testing::ReadTextFile(view_.path), before);
}

TEST_F(PageTest, AFailedWriteIsReported) {
  auto cfg = prepareSave(view_, goodForm());
  ASSERT_TRUE(cfg);
  // Changed after prepareSave, so the checks pass for the good path and the write alone fails.
  view_.path = (root_ / kOddFolder).string();  // a folder where the file should go
  finishSave(view_, *cfg, Result{"x", 1, 1});
  EXPECT_FALSE(view_.saved);
  EXPECT_TRUE(view_.failed.starts_with("Could not write the settings file: replacing "))
      << view_.failed;
}

}  // namespace
}  // namespace corvane::setup
