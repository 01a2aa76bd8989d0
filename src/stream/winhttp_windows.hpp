// Small pieces shared by the WinHTTP backends (the stream client and the
// release download): the wording of WinHTTP's failures and a handle that
// closes itself. Windows builds only; header-only so that the download,
// which does not link the stream library, can use it too.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <string>

#include "base/win32.hpp"

namespace corvane::winhttp {

// The words the POSIX backends use for the same conditions, so that logs
// and the setup's advice read alike on both systems. Anything else keeps
// the system's own message, or its number when the system has none.
inline std::string ErrorText(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "no such host";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "connection refused";
    case ERROR_WINHTTP_TIMEOUT:
      return "i/o timeout";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "connection reset by peer";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
    case ERROR_INVALID_HANDLE:
      return "operation canceled";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "certificate verify failed";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "secure channel error";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "invalid server response";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "redirect failed";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "unsupported protocol";
    case ERROR_WINHTTP_INVALID_URL:
      return "malformed URL";
    default:
      break;
  }
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                     FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 GetModuleHandleW(L"winhttp.dll"), error, 0,
                                 reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = Narrow(std::wstring_view(buffer, n));
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return "winhttp error " + std::to_string(error);
  if (text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Owns one WinHTTP handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HINTERNET h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = other.h_;
      other.h_ = nullptr;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_ != nullptr) WinHttpCloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HINTERNET h_ = nullptr;
};

}  // namespace corvane::winhttp
