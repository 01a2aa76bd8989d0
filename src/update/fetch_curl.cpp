/*
 * Fetches a URL with libcurl on the calling thread, through a multi handle that carries a single
 * easy handle, so that the wait can be interrupted. HttpGet sets up both handles and a Transfer,
 * Configure points the callbacks at that Transfer, and Perform drives the work to its end. OnBody
 * and OnHeader run inside curl_multi_perform on that same thread, so the Transfer needs no lock.
 * HttpGet then judges the outcome in order: cancellation or deadline, libcurl's own code, the HTTP
 * status, and last the body.
 */
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "update/fetch.hpp"
#include "update/status_line.hpp"

namespace corvane::update {

namespace {

using Steady = std::chrono::steady_clock;

struct Transfer {
  std::size_t limit = 0;
  std::string body;
  bool cut = false;
  std::string status_line;  // of the last answer, redirects included
  bool body_started = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->body_started = true;
  // The body never grows past the limit, so this cannot wrap below zero. With a limit of 10, 8
  // bytes held and 5 arriving, room is 2: two bytes are kept and the transfer is cut. A body that
  // fills the limit exactly is not cut.
  const std::size_t room = t->limit - t->body.size();
  t->body.append(data, std::min(room, n));
  if (n <= room) return n;
  // Enough has come: stop the transfer; the short count is not an error here.
  t->cut = true;
  return 0;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found". Without a space, find gives npos and the +
    // 1 wraps to 0, which keeps the whole line.
    std::string_view rest = line.substr(std::min(line.size(), line.find(' ') + 1));
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) {
      rest.remove_suffix(1);
    }
    t->status_line = std::string(rest);
  }
  return size * count;
}

// The status line as the server sent it ("404 Not Found"), reason included
// where there was one.
std::string StatusText(long code, const std::string& line) {
  const std::size_t space = line.find(' ');
  return StatusLine(code,
                    space == std::string::npos ? "" : std::string_view(line).substr(space + 1));
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Multi = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

void Configure(CURL* easy, const FetchRequest& request, Transfer& t) {
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.overall.count()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  // libcurl copies the strings set above but keeps this pointer, so the Transfer must stay in
  // place until the transfer ends.
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  // libcurl does not read these by itself; OpenSSL's own users do.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(easy, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
  }
}

// Drives the transfer until it ends, the deadline passes or `ctx` is
// cancelled; a cancellation wakes the wait at once.
Result<CURLcode> Perform(Context& ctx, CURLM* multi, Steady::time_point deadline) {
  // A cancellation can come from another thread, and curl_multi_wakeup may be called from there.
  // It only ends the poll; the loop itself then sees the cancellation.
  const auto hook = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });
  // Stays as it is when the loop breaks on a cancellation; the other two exits overwrite it.
  Result<CURLcode> outcome = Fail(Error("context canceled"));
  for (int running = 1;;) {
    curl_multi_perform(multi, &running);
    if (running == 0) {
      int left = 0;
      const CURLMsg* msg = curl_multi_info_read(multi, &left);
      outcome = msg != nullptr ? msg->data.result : CURLE_OK;
      break;
    }
    if (ctx.Cancelled()) break;
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (wait.count() <= 0) {
      outcome = Fail(Error("context deadline exceeded"));
      break;
    }
    // One round waits a second at most, which also keeps the value within int: with 2500 ms left,
    // 1000, 1000, then about 500.
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<std::int64_t>(wait.count(), 1000)),
                    nullptr);
  }
  ctx.RemoveOnCancel(hook);
  return outcome;
}

}  // namespace

Result<std::string> HttpGet(Context& ctx, const FetchRequest& request) {
  GlobalInit();
  Easy easy(curl_easy_init(), &curl_easy_cleanup);
  Multi multi(curl_multi_init(), &curl_multi_cleanup);
  if (!easy || !multi) return Fail(Error(fmt::format("fetching {}: out of memory", request.url)));
  Transfer t;
  t.limit = request.limit;
  Configure(easy.get(), request, t);
  curl_multi_add_handle(multi.get(), easy.get());
  auto code = Perform(ctx, multi.get(), request.deadline);
  curl_multi_remove_handle(multi.get(), easy.get());
  if (!code) return Fail(Wrap(code.error(), "fetching {}", request.url));
  // A cut made by OnBody comes back as CURLE_WRITE_ERROR and counts as success here. The status is
  // still checked below, so an error page longer than the limit is reported by its status.
  if (*code != CURLE_OK && !(t.cut && *code == CURLE_WRITE_ERROR)) {
    const Error cause(curl_easy_strerror(*code));
    if (t.body_started) return Fail(Wrap(cause, "reading {}", request.url));
    return Fail(Wrap(cause, "fetching {}", request.url));
  }
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    return Fail(
        Error(fmt::format("fetching {}: {}", request.url, StatusText(status, t.status_line))));
  }
  return std::move(t.body);
}

}  // namespace corvane::update
