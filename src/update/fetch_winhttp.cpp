// Release downloads on Windows: WinHTTP in its blocking form on a thread of
// the transfer's own. The caller waits for it until the deadline or a
// cancellation. Only the transfer's thread touches its handles and closes
// them once its last call has returned: the system forbids a call on a
// closed handle from any thread, and closing one under a blocking call is a
// race. A stop is noted for the thread to see between calls, and the
// timeouts, set to the time left, bound each call.
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "stream/winhttp_windows.hpp"
#include "update/fetch.hpp"
#include "update/status_line.hpp"

namespace corvane::update {

namespace {

using Steady = std::chrono::steady_clock;

constexpr DWORD kMaxRedirects = 10;
constexpr DWORD kReadBytes = 64 * 1024;

// One transfer, shared by the caller and the thread that runs it. The caller
// may stop waiting (deadline, cancellation) long before the thread is done,
// so the thread keeps this alive and touches nothing else of the caller's.
struct Transfer {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<std::string> result = Fail(Error("no result"));
  const char* stopped = nullptr;

  void Stop(const char* why) {
    std::lock_guard lock(mu);
    if (done || stopped != nullptr) return;
    stopped = why;
    cv.notify_all();
  }
  // The reason the caller stopped waiting, or null.
  const char* Stopped() {
    std::lock_guard lock(mu);
    return stopped;
  }
  void Finish(Result<std::string> outcome) {
    std::lock_guard lock(mu);
    result = std::move(outcome);
    done = true;
    cv.notify_all();
  }
};

// The handles of one transfer, owned by its thread (closed in reverse order
// of declaration: the request first).
struct Handles {
  winhttp::Handle session, connect, request;
};

std::string QueryReason(HINTERNET request) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                      &size, WINHTTP_NO_HEADER_INDEX);
  if (size == 0) return "";
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX,
                           text.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return "";
  }
  text.resize(size / sizeof(wchar_t));
  return Narrow(text);
}

// The parts of an address that WinHTTP connects with. Errors: "malformed URL",
// "unsupported protocol".
struct Address {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query
};

Result<Address> Crack(const std::string& url) {
  const std::wstring wide = Widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    return Fail(Error(winhttp::ErrorText(GetLastError())));
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return Fail(Error(winhttp::ErrorText(ERROR_WINHTTP_UNRECOGNIZED_SCHEME)));
  }
  Address a;
  a.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  a.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  a.port = parts.nPort;
  a.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  a.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (a.host.empty()) return Fail(Error(winhttp::ErrorText(ERROR_WINHTTP_INVALID_URL)));
  if (a.path.empty()) a.path = L"/";
  return a;
}

// Opens the handles and sends the request; the answer's headers have come
// when it returns.
Status Open(Transfer& t, Handles& handles, const FetchRequest& request, const Address& a,
            Steady::time_point end) {
  auto failed = [] { return Fail(Error(winhttp::ErrorText(GetLastError()))); };
  winhttp::Handle session(WinHttpOpen(Widen(request.user_agent).c_str(),
                                      WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return failed();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now());
  const int ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, INT32_MAX));
  WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
  DWORD redirects = kMaxRedirects;
  WinHttpSetOption(session.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects,
                   sizeof redirects);
  winhttp::Handle connect(WinHttpConnect(session.get(), a.host.c_str(), a.port, 0));
  if (!connect) return failed();
  winhttp::Handle req(WinHttpOpenRequest(connect.get(), L"GET", a.path.c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         a.secure ? WINHTTP_FLAG_SECURE : 0));
  if (!req) return failed();
  if (const char* why = t.Stopped()) return Fail(Error(why));
  handles.session = std::move(session);
  handles.connect = std::move(connect);
  handles.request = std::move(req);
  HINTERNET h = handles.request.get();
  if (!WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    return failed();
  }
  if (!WinHttpReceiveResponse(h, nullptr)) return failed();
  return {};
}

// Reads the body up to `limit` bytes, or until the caller stops waiting.
Status ReadBody(Transfer& t, HINTERNET h, std::size_t limit, std::string& body) {
  std::string buffer(kReadBytes, '\0');
  while (body.size() < limit) {
    if (const char* why = t.Stopped()) return Fail(Error(why));
    DWORD n = 0;
    if (!WinHttpReadData(h, buffer.data(), kReadBytes, &n)) {
      return Fail(Error(winhttp::ErrorText(GetLastError())));
    }
    if (n == 0) break;
    body.append(buffer.data(), std::min<std::size_t>(n, limit - body.size()));
  }
  return {};
}

// The whole transfer, on its own thread: the answer's body, or the failure
// in the form HttpGet reports it.
Result<std::string> Run(Transfer& t, const FetchRequest& request, const Address& address,
                        Steady::time_point end) {
  Handles handles;
  if (auto opened = Open(t, handles, request, address, end); !opened) {
    return Fail(Wrap(opened.error(), "fetching {}", request.url));
  }
  HINTERNET h = handles.request.get();
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return Fail(Wrap(Error(winhttp::ErrorText(GetLastError())), "fetching {}", request.url));
  }
  if (status != 200) {
    return Fail(
        Error(fmt::format("fetching {}: {}", request.url, StatusLine(status, QueryReason(h)))));
  }
  std::string body;
  if (auto read = ReadBody(t, h, request.limit, body); !read) {
    return Fail(Wrap(read.error(), "reading {}", request.url));
  }
  return body;
}

}  // namespace

Result<std::string> HttpGet(Context& ctx, const FetchRequest& request) {
  auto address = Crack(request.url);
  if (!address) return Fail(Wrap(address.error(), "fetching {}", request.url));
  if (ctx.Cancelled()) {
    return Fail(Error(fmt::format("fetching {}: context canceled", request.url)));
  }
  const auto end = std::min(request.deadline, Steady::now() + request.overall);
  auto t = std::make_shared<Transfer>();
  try {
    std::thread([t, request, address = *address, end] {
      t->Finish(Run(*t, request, address, end));
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(Error(
        fmt::format("fetching {}: starting the transfer: {}", request.url, e.code().message())));
  }
  const auto hook = ctx.OnCancel([t] { t->Stop("context canceled"); });
  {
    std::unique_lock lock(t->mu);
    if (!t->cv.wait_until(lock, end, [&t] { return t->done || t->stopped != nullptr; })) {
      lock.unlock();
      t->Stop("context deadline exceeded");
    }
  }
  ctx.RemoveOnCancel(hook);
  std::lock_guard lock(t->mu);
  // Once stopped, the transfer's own outcome no longer counts: the stop is
  // the cause to report.
  if (t->stopped != nullptr) {
    return Fail(Error(fmt::format("fetching {}: {}", request.url, t->stopped)));
  }
  return std::move(t->result);
}

}  // namespace corvane::update
