// The settings page without its server: the page's data, its HTML, the form
// and address decoding, the access token and the steps of a save that need
// no network. Used by the page server only; one View belongs to one Serve
// call and is touched by one request at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/wizard.hpp"
#include "setup/setup.hpp"

namespace corvane::setup {

struct ViewField {
  config::Field field;  // value: the posted answer or the current value; secrets empty
  std::string problem;  // empty when the answer was accepted
};

struct View {
  std::string path;   // the configuration file
  std::string token;  // 32 lower-case hex digits
  std::vector<ViewField> fields;
  bool saved = false;
  std::string failed;  // why the last post was not saved
  std::string site_name;
  std::int64_t agency_count = 0;
  std::string plural;  // "y" or "ies"
  std::string status;  // the status panel's inner HTML (renderStatus)
  std::string nonce;   // allows the page's one script; fresh for every page
};

// 16 bytes of the system's cryptographic random source as 32 lower-case hex
// digits. Fails only when the random source does.
[[nodiscard]] corvane::Result<std::string> makeToken();

// True when the request target's query parameter "t" (its first value) is
// exactly `token`. Takes the same time whatever the contents for equal
// lengths; the token is never taken from a body.
bool authorised(std::string_view target, std::string_view token);

// Name/value pairs of an application/x-www-form-urlencoded text ("+" is a
// blank), in order. Fails on a malformed escape.
using FormValues = std::vector<std::pair<std::string, std::string>>;
[[nodiscard]] corvane::Result<FormValues> parseForm(std::string_view text);

// The first value under `name`, or empty.
std::string formValue(const FormValues& form, std::string_view name);

// Refills view.fields from the file at view.path: each value is the answer
// under its key when there is one, else the current value, and always empty
// for a secret; each problem the one under its key.
void rebuild(View& view, const config::Answers& answers = {},
             const config::Problems& problems = {});

// The part of a save before the connection test. `form` is the posted body's
// values, or an error when it could not be read. Returns the Config to test,
// or nothing when view.failed already says why not.
std::optional<config::Config> prepareSave(View& view, const corvane::Result<FormValues>& form);

// The part after it: saves `cfg` to view.path when `tested` succeeded and
// records the outcome (view.saved, or view.failed with the reason).
void finishSave(View& view, const config::Config& cfg, const corvane::Result<Result>& tested);

// The whole page for the view's current state, every value escaped for its
// place.
std::string renderPage(const View& view);

// Text and attribute-value escaping.
std::string escapeHTML(std::string_view text);

}  // namespace corvane::setup
