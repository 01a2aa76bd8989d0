// The page's markup. Every value goes through an escaper chosen for its
// place: element text and quoted attribute values through escapeHTML, the
// token in the form's address through query escaping first.
#include <fmt/format.h>

#include "setup/page.hpp"

namespace corvane::setup {

namespace {

// Colours that change with the scheme are custom properties, so the dark block has just those to
// redefine and the rules below stay as they are.
constexpr std::string_view kStyle = R"css(
:root {
  color-scheme: light dark;
  --fg: #1d1d1f; --bg: #ffffff; --muted: #666; --border: #d0d0d6;
  --input-bg: #ffffff; --red: #b3261e; --green: #146c2e; --blue: #1a56db;
}
@media (prefers-color-scheme: dark) {
  :root {
    --fg: #e6e6ea; --bg: #1b1b1f; --muted: #a2a2aa; --border: #4a4a52;
    --input-bg: #26262b; --red: #f2837b; --green: #6fcf8b; --blue: #1a56db;
  }
}
body {
  margin: 0; background: var(--bg); color: var(--fg);
  font: 15px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", sans-serif;
}
main { max-width: 34rem; box-sizing: border-box; margin: 3rem auto; padding: 0 1rem; }
h1 { font-size: 1.3rem; margin: 0 0 .25rem; }
.sub, .help { color: var(--muted); font-size: .87em; }
.sub { margin: 0 0 1.5rem; }
code { overflow-wrap: anywhere; }
.field { margin: 0 0 1.1rem; }
label { display: block; font-weight: bold; }
.help { margin: 0 0 .35rem; }
input {
  display: block; width: 100%; box-sizing: border-box; padding: .45rem .6rem;
  font: inherit; color: inherit; background: var(--input-bg);
  border: 1px solid var(--border); border-radius: 6px;
}
input.problem { border-color: var(--red); }
.problem-text { color: var(--red); font-size: .87em; margin: .3rem 0 0; }
button {
  font: inherit; color: #fff; background: var(--blue); border: 0;
  border-radius: 6px; padding: .55rem 1.1rem; cursor: pointer;
}
.banner { border: 1px solid; border-radius: 6px; padding: .6rem .8rem; margin: 0 0 1.5rem; }
.banner.ok { border-color: var(--green); }
.banner.ok strong { color: var(--green); }
.banner.bad { border-color: var(--red); }
.banner.bad strong { color: var(--red); }
.status {
  border: 1px solid var(--border); border-radius: 6px; padding: .6rem .8rem;
  margin: 0 0 1.5rem;
}
.status p { margin: 0; }
.status ul { margin: .4rem 0 0; padding-left: 1.2rem; font-size: .87em; }
.status .unreadable { color: var(--muted); font-size: .87em; margin-top: .4rem; }
.status .problem-line { color: var(--red); font-size: .87em; margin-top: .4rem; }
)css";

// Refreshes the status panel from the read-only "/status" address every few
// seconds; a failed fetch keeps what is shown. Once a save has ended the
// command the server is gone: what is shown would never change again, so
// after two fetches that reach no server the panel says so and stops.
constexpr std::string_view kStatusScript = R"js(
(function () {
  var panel = document.getElementById('status');
  var token = new URLSearchParams(location.search).get('t') || '';
  var unreached = 0;
  var timer = setInterval(function () {
    fetch('/status?t=' + encodeURIComponent(token), { cache: 'no-store' })
      .then(function (r) { unreached = 0; return r.ok ? r.text() : null; })
      .then(function (html) { if (html !== null) panel.innerHTML = html; })
      .catch(function () {
        if (++unreached < 2) return;
        clearInterval(timer);
        panel.innerHTML = '<p class="status-line"><strong>This panel no longer refreshes' +
          '</strong>: the settings page has closed. Run <code>corvane-agent configure --ui' +
          '</code> again to follow the agent.</p>';
      });
  }, 3000);
})();
)js";

// Percent-encodes everything but the unreserved characters, for a value
// inside an address's query.
std::string escapeQuery(std::string_view text) {
  std::string out;
  // Read as unsigned because std::isalnum is undefined for negative values other than EOF, which a
  // plain char may give for bytes above 0x7F.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Two upper-case digits, padded with a zero: a tab becomes "%09", and a two-byte UTF-8
      // character such as C3 A9 becomes "%C3%A9".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Appends one field: label, help, input and, if there is one, its problem. The escaped key is both
// the input's id, which ties label and help to it, and its name, under which prepareSave looks up
// the posted value.
void renderField(std::string& out, const ViewField& vf) {
  const std::string key = escapeHTML(vf.field.key);
  const bool problem = !vf.problem.empty();
  // A secret's value attribute comes out empty because rebuild has cleared it; type "password"
  // merely hides what is typed afterwards.
  fmt::format_to(std::back_inserter(out),
                 "<div class=\"field\">\n"
                 "<label for=\"{0}\">{1}</label>\n"
                 "<p class=\"help\" id=\"{0}-help\">{2}</p>\n"
                 "<input type=\"{3}\" id=\"{0}\" name=\"{0}\" value=\"{4}\" autocomplete=\"off\" "
                 "spellcheck=\"false\" aria-describedby=\"{0}-help\"{5}>\n",
                 key, escapeHTML(vf.field.label), escapeHTML(vf.field.help),
                 vf.field.secret ? "password" : "text", escapeHTML(vf.field.value),
                 problem ? " class=\"problem\" aria-invalid=\"true\"" : "");
  if (problem) {
    fmt::format_to(std::back_inserter(out), "<p class=\"problem-text\">{}</p>\n",
                   escapeHTML(vf.problem));
  }
  out += "</div>\n";
}

}  // namespace

// Goes through the text once, so the "&" that it writes for a "<" is not escaped in turn. With
// both kinds of quote replaced, the result fits an attribute in either, but not an unquoted one or
// a script.
std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        // A NUL is a parse error in HTML, so the UTF-8 bytes of U+FFFD, the replacement character,
        // take its place.
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Builds the page from top to bottom in one string: style, banners, status panel with its script,
// then the form. It reads the View and changes nothing in it, so the fields must have been filled
// by rebuild beforehand; with none the form has just its button.
std::string renderPage(const View& view) {
  std::string out;
  out.reserve(4096);
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"color-scheme\" content=\"light dark\">\n"
      "<title>Auvron capture agent</title>\n<style>";
  // Appended rather than made part of a format string, where fmt would take the braces of the CSS
  // for replacement fields.
  out += kStyle;
  out += "</style>\n</head>\n<body>\n<main>\n<h1>Auvron capture agent</h1>\n";
  fmt::format_to(std::back_inserter(out),
                 "<p class=\"sub\">Settings are saved to <code>{}</code></p>\n",
                 escapeHTML(view.path));
  if (view.saved) {
    // The word is split so that "y" makes "1 agency" and "ies" makes "3 agencies".
    fmt::format_to(std::back_inserter(out),
                   "<div class=\"banner ok\" role=\"status\"><strong>Saved.</strong> Connected to "
                   "{} ({} agenc{}). You can close this window and start the service.</div>\n",
                   escapeHTML(view.site_name), view.agency_count, escapeHTML(view.plural));
  }
  if (!view.failed.empty()) {
    fmt::format_to(
        std::back_inserter(out),
        "<div class=\"banner bad\" role=\"alert\"><strong>Not saved.</strong> {}</div>\n",
        escapeHTML(view.failed));
  }
  // The status goes in unescaped because it is HTML already; whoever fills it has to escape the
  // values inside. The script stands after the panel, since it looks up the "status" element as
  // soon as it runs. As an argument its braces are not read as format fields.
  fmt::format_to(std::back_inserter(out),
                 "<section class=\"status\" aria-label=\"Agent status\">"
                 "<div id=\"status\" aria-live=\"polite\">\n{}</div></section>\n"
                 "<script nonce=\"{}\">{}</script>\n",
                 view.status, escapeHTML(view.nonce), kStatusScript);
  // The token travels in the address because authorised reads it from the query and not from the
  // body. Query escaping comes first, and its output is then escaped for the attribute; 32 hex
  // digits pass through both unchanged.
  fmt::format_to(std::back_inserter(out),
                 "<form method=\"post\" action=\"/save?t={}\" autocomplete=\"off\">\n",
                 escapeHTML(escapeQuery(view.token)));
  for (const ViewField& vf : view.fields) renderField(out, vf);
  out +=
      "<button type=\"submit\">Test connection and save</button>\n</form>\n</main>\n"
      "</body>\n</html>\n";
  return out;
}

}  // namespace corvane::setup
