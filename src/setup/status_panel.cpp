/*
 * Turns the agent's JSON status report into the HTML of the settings page's panel. renderStatusOf
 * finds the spool folder through the configuration, renderStatusFile reads the report there, and
 * renderStatus parses it and shows its contents only if it is fresh and its process is alive. When
 * that path ends in the plain "not running" panel, the spool lock is asked as a second witness
 * before the answer is given. Nothing is kept between calls, and the current time and the process
 * check are passed in below renderStatusOf, so the rendering can be run against fixed values.
 */
#include "setup/status_panel.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <boost/json.hpp>
#include <cstdio>

#include "base/file_lock.hpp"
#include "base/files.hpp"
#include "base/process_id.hpp"
#include "config/config.hpp"
#include "setup/page.hpp"

namespace corvane::setup {

namespace json = boost::json;
using WallTime = std::chrono::system_clock::time_point;

namespace {

constexpr std::int64_t kMaxStatusBytes = 64 * 1024;
// renderStatusOf compares the finished panel with this text to decide whether to ask the lock, so
// the "not running" paths must return it exactly, with nothing added.
constexpr char kNotRunning[] =
    "<p class=\"status-line\"><strong>The agent is not running</strong></p>\n";

// The pointer leads into the parsed document and is good only while that json::value lives. A
// missing key and a value of another type both give null.
const json::object* objectAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

// Taking a null object lets lookups be chained without checks between them:
// textAt(objectAt(report, "captures"), "lastSweepAt") is simply empty when "captures" is missing.
std::string textAt(const json::object* o, std::string_view key) {
  const json::value* v = o == nullptr ? nullptr : o->if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Only a number parsed as a signed 64-bit integer counts. A fraction, a string or a number too
// large for that type reads as 0, which callers treat as nothing to show.
std::int64_t intAt(const json::object* o, std::string_view key) {
  const json::value* v = o == nullptr ? nullptr : o->if_contains(key);
  return v != nullptr && v->is_int64() ? v->get_int64() : 0;
}

// "2026-12-15T10:04:00Z", as the agent writes its times.
std::optional<WallTime> parseTime(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char z = 0;
  // Seven conversions are six numbers and the character after the seconds. That character must be
  // Z, so "10:04:00+01:00" and "10:04:00.5Z" are both turned down.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &z) != 7 ||
      z != 'Z') {
    return std::nullopt;
  }
  const std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(mo),
                                        std::chrono::day(d)};
  // ok() refuses dates that do not exist, such as month 13 or 30 February. Second 60 is let
  // through for leap seconds and rolls over into the next minute in the sum below.
  if (!day.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  // sys_days counts in UTC, so the machine's time zone plays no part until the time is printed.
  return std::chrono::sys_days(day) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s);
}

// The page is read where the agent runs: its local time.
std::string clockTime(WallTime when) {
  return fmt::format("{:%H:%M}", fmt::localtime(std::chrono::system_clock::to_time_t(when)));
}

// Picks the largest unit that still reads well: 59 minutes gives "59 min ago", 60 gives "1 h ago",
// 2879 gives "47 h ago" and 2880 gives "2 days ago".
std::string ago(WallTime when, WallTime now) {
  // Written while the clock was ahead: "just now" would hide it.
  if (when - now >= std::chrono::minutes(1)) {
    return fmt::format("at {} (ahead of this machine's clock)", clockTime(when));
  }
  // The cast cuts toward zero, so a time 30 seconds ahead gives 0 minutes and reads "just now".
  // Larger leads have already returned above.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now - when).count();
  if (minutes < 1) return "just now";
  if (minutes < 60) return fmt::format("{} min ago", minutes);
  if (minutes < 48 * 60) return fmt::format("{} h ago", minutes / 60);
  return fmt::format("{} days ago", minutes / (24 * 60));
}

std::string calls(std::int64_t n) { return fmt::format("{} call{}", n, n == 1 ? "" : "s"); }

// "22:11", with the date when it is not within the last day.
std::string whenText(WallTime when, WallTime now) {
  if (now - when < std::chrono::hours(24)) return clockTime(when);
  return fmt::format("{:%Y-%m-%d %H:%M}",
                     fmt::localtime(std::chrono::system_clock::to_time_t(when)));
}

// Captures are looked at only while connected: away from the service they
// pile up unseen, which the count of calls waiting does not show.
std::string notSwept(const json::object& report, WallTime now) {
  const json::object* connection = objectAt(report, "connection");
  const std::string state = textAt(connection, "state");
  // Every other state, a missing one included, counts as not connected and produces the line.
  if (state == "connected") return {};
  const std::string why = state == "refused" ? "the dispatch service refused the key"
                                             : "the dispatch service cannot be reached";
  const auto swept = parseTime(textAt(objectAt(report, "captures"), "lastSweepAt"));
  // A sweep time that is absent or cannot be parsed is taken to mean that no sweep has happened in
  // this run.
  const std::string since = swept ? whenText(*swept, now) : "the agent started";
  return fmt::format("<p class=\"problem-line\">New captures not looked at since {}: {}</p>\n",
                     since, why);
}

// The result goes into the page as it stands, so text from the report is escaped here. The last
// error is shown only while not connected, when it still explains something.
std::string connectionText(const json::object* connection) {
  const std::string state = textAt(connection, "state");
  if (state == "connected") {
    std::string out = "Connected to " + escapeHTML(textAt(connection, "site"));
    if (auto since = parseTime(textAt(connection, "since"))) out += " since " + clockTime(*since);
    return out;
  }
  const std::string error = textAt(connection, "lastError");
  std::string out = state == "refused" ? "The dispatch service refused the key"
                                       : "Connecting to the dispatch service";
  if (!error.empty()) out += " (" + escapeHTML(error) + ")";
  return out;
}

// Builds the one-line part of the panel, its pieces joined by " · ". The number of calls waiting
// is shown even at zero; the other counts and the confirmation appear only when there is something
// to tell.
std::string summary(const json::object& report, WallTime now) {
  const json::object* queue = objectAt(report, "queue");
  const json::object* delivery = objectAt(report, "delivery");
  const json::object* set_aside = objectAt(report, "setAside");
  std::string out = connectionText(objectAt(report, "connection"));
  // Calls sent but still in the queue count as waiting too: 2 pending and 1 sent give "3 calls
  // waiting".
  out += " · " + calls(intAt(queue, "pending") + intAt(queue, "sent")) + " waiting";
  if (const std::int64_t room = intAt(delivery, "waitingForRoom"); room > 0) {
    out += fmt::format(" · {} capture{} waiting for room in the spool", room, room == 1 ? "" : "s");
  }
  if (auto confirmed = parseTime(textAt(delivery, "lastConfirmedAt"))) {
    out += " · last confirmed " + ago(*confirmed, now);
  }
  // A count above zero also proves that set_aside is not null, since intAt gives 0 for a null
  // object. The dereference below relies on this.
  if (const std::int64_t count = intAt(set_aside, "count"); count > 0) {
    out += " · " + calls(count) + " set aside";
    const json::value* last = set_aside->if_contains("last");
    // The array must be known to be non-empty before its first entry is touched. Only that entry's
    // reason goes on the line; details lists the rest.
    if (last != nullptr && last->is_array() && !last->get_array().empty() &&
        last->get_array()[0].is_object()) {
      out += ": " + escapeHTML(textAt(&last->get_array()[0].get_object(), "reason"));
    }
  }
  return out;
}

// Builds what stands below the status line. Each block is added only when the report has cause for
// it, so a report without trouble gives an empty string.
std::string details(const json::object& report, WallTime now) {
  std::string out;
  const json::object* set_aside = objectAt(report, "setAside");
  const json::value* last = set_aside == nullptr ? nullptr : set_aside->if_contains("last");
  if (last != nullptr && last->is_array() && !last->get_array().empty()) {
    out += "<ul class=\"set-aside\">\n";
    for (const json::value& item : last->get_array()) {
      // One malformed entry is passed over and the others are still listed.
      if (!item.is_object()) continue;
      const json::object* call = &item.get_object();
      std::string when;
      if (auto at = parseTime(textAt(call, "at"))) when = clockTime(*at) + " ";
      fmt::format_to(std::back_inserter(out), "<li>{}<code>{}</code>: {}</li>\n", when,
                     escapeHTML(textAt(call, "callUid")), escapeHTML(textAt(call, "reason")));
    }
    out += "</ul>\n";
  }
  const json::object* captures = objectAt(report, "captures");
  if (auto missing = parseTime(textAt(captures, "folderMissingSince"))) {
    fmt::format_to(std::back_inserter(out),
                   "<p class=\"problem-line\">The captures folder has been missing since {}: "
                   "no new calls are found</p>\n",
                   whenText(*missing, now));
  }
  out += notSwept(report, now);
  if (const std::int64_t dropped = intAt(objectAt(report, "delivery"), "droppedForRoom");
      dropped > 0) {
    fmt::format_to(std::back_inserter(out),
                   "<p class=\"problem-line\">{} dropped to make room since the agent "
                   "started</p>\n",
                   calls(dropped));
  }
  if (const std::int64_t unreadable = intAt(captures, "unreadable"); unreadable > 0) {
    fmt::format_to(std::back_inserter(out),
                   "<p class=\"unreadable\">{} capture{} could not be read, such as "
                   "<code>{}</code></p>\n",
                   unreadable, unreadable == 1 ? "" : "s", escapeHTML(textAt(captures, "example")));
  }
  return out;
}

// A report counts only if its pid is an integer naming a live process, it does not say "stopped",
// and its time is close to now. The pid alone is not enough, because the system can give a dead
// agent's number to another process.
bool running(const json::object& report, WallTime now, const AliveFn& alive) {
  const json::value* pid = report.if_contains("pid");
  if (pid == nullptr || !pid->is_int64() || !alive(pid->get_int64())) return false;
  if (textAt(objectAt(report, "connection"), "state") == "stopped") return false;
  // A report dated ahead of the clock is as stale as one left behind: it was
  // written before the clock was set back, or by a clock that was wrong.
  auto updated = parseTime(textAt(&report, "updatedAt"));
  // One of the two differences is zero or negative and passes by itself; the other is the real
  // test. With now at 10:04:00, 10:03:00 passes at exactly 60 seconds and 10:02:59 fails at 61.
  return updated && now - *updated <= kStaleStatus && *updated - now <= kStaleStatus;
}

}  // namespace

std::string renderStatus(const std::optional<std::string>& text, WallTime now,
                         const AliveFn& alive) {
  if (!text) return kNotRunning;
  boost::system::error_code ec;
  const json::value value = json::parse(*text, ec);
  // The order matters: get_object may be called only once the value is known to be an object, and
  // || stops before it otherwise.
  if (ec || !value.is_object() || !running(value.get_object(), now, alive)) return kNotRunning;
  const json::object& report = value.get_object();
  return "<p class=\"status-line\">" + summary(report, now) + "</p>\n" + details(report, now);
}

std::string renderUnreadable(const std::string& path, const Error& why, std::string_view what) {
  const std::error_code code = why.code();
  // Errors built here from text alone carry no code, such as "it is a folder", and then their own
  // text is the reason.
  std::string reason = code ? OsMessage(code) : why.text();
  std::string advice;
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) {
    reason = "permission denied";
    advice = ": open this page as the service's account";
  }
  return fmt::format(
      "<p class=\"status-line\"><strong>Cannot read {}</strong> ({}){}</p>\n"
      "<p class=\"problem-line\"><code>{}</code></p>\n",
      escapeHTML(what), escapeHTML(reason), escapeHTML(advice), escapeHTML(path));
}

std::string renderStatusFile(const std::string& path, WallTime now, const AliveFn& alive) {
  auto info = StatPath(path);
  // No file is an ordinary state, as before the agent's first run, and gives the "not running"
  // panel. Other failures say nothing about the agent and are shown as what they are.
  if (!info && IsNotExist(info.error())) return renderStatus(std::nullopt, now, alive);
  if (!info) return renderUnreadable(path, info.error());
  if (info->is_dir) return renderUnreadable(path, Error("it is a folder"));
  // A report is a few kilobytes at most; anything far larger is not one,
  // and is not read into memory on every refresh.
  if (info->size > kMaxStatusBytes) {
    return renderUnreadable(
        path, Error(fmt::format("it is {} bytes, larger than a report can be", info->size)));
  }
  auto read = ReadFile(path);
  // Asked again because the file can vanish between the size check and the read.
  if (!read && IsNotExist(read.error())) return renderStatus(std::nullopt, now, alive);
  if (!read) return renderUnreadable(path, read.error());
  return renderStatus(*read, now, alive);
}

// The report is used only for its time. If the text is missing, is not JSON or has no valid time,
// the panel is the same without "last written".
std::string renderStaleReport(const std::optional<std::string>& text, WallTime now) {
  std::string since;
  if (text) {
    boost::system::error_code ec;
    const json::value value = json::parse(*text, ec);
    if (!ec && value.is_object()) {
      if (auto updated = parseTime(textAt(&value.get_object(), "updatedAt"))) {
        since = " (last written " + whenText(*updated, now) + ")";
      }
    }
  }
  return fmt::format(
      "<p class=\"status-line\"><strong>The agent is running, but its status report is not "
      "being updated</strong>{}</p>\n"
      "<p class=\"problem-line\">Look in the agent's log for why it cannot write the status "
      "file</p>\n",
      escapeHTML(since));
}

std::string renderStatusOf(const std::string& config_path) {
  const config::LoadResult loaded = config::Load(config_path);
  if (!loaded.config) {
    // Without a configuration, the file is read once more just to learn why. A read error other
    // than a missing file is shown; a missing file, or one that reads but does not load, falls
    // through to "not running".
    if (auto read = ReadFile(config_path); !read && !IsNotExist(read.error())) {
      return renderUnreadable(config_path, read.error(), "the settings file");
    }
  }
  if (!loaded.config || loaded.config->spool_dir.empty()) return kNotRunning;
  const std::string path = JoinPath(loaded.config->spool_dir, "status.json");
  const WallTime now = std::chrono::system_clock::now();
  std::string html = renderStatusFile(path, now, ProcessAlive);
  // Any other panel, "Cannot read" included, is final. Only "not running" is worth checking
  // against the lock.
  if (html != kNotRunning) return html;
  // The agent's lock on its spool (agent/start.hpp): held by a live process
  // exactly while an agent runs there, whatever its report says.
  const std::string lock = JoinPath(loaded.config->spool_dir, "agent.lock");
  std::optional<std::int64_t> holder = LockHolder(lock);
#ifdef _WIN32
  // Windows names no holder: the pid the holder noted, if that process
  // lives and the lock is indeed taken.
  long long noted = 0;
  // The note may outlive the process that wrote it, and its number may since belong to another
  // one. Getting the lock here shows that nobody held it, so the note is then ignored.
  if (std::sscanf(ReadLockNote(lock).c_str(), "%lld", &noted) == 1 && noted > 0 &&
      ProcessAlive(noted) && !FileLock::TryLock(lock)) {
    holder = noted;
  }
#endif
  if (!holder) return html;
  // A failed read is no obstacle, since the text serves only to add the time of the last report.
  auto text = ReadFile(path);
  return renderStaleReport(text ? std::optional<std::string>(*text) : std::nullopt, now);
}

}  // namespace corvane::setup
