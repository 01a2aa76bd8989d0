// A test tool of the Windows build: drives the stream client against a
// service given on the command line and prints what happened, one fact a
// line, for the Linux-side tests under tests/wine (a Windows program cannot
// start the Linux dispatch service itself).
//
//   stream-probe dial URL [READY_TIMEOUT_S]
//   stream-probe send URL CALLS AUDIO_BYTES [STALL_TIMEOUT_S [STOP_AFTER_MS [ACKS]]]
//   stream-probe trust|untrust PEM_FILE
//
// send waits for ACKS acknowledgements (default two a call sent), the end of
// the connection, or 5 s without one.
//
// Output: "ready NAME AGENCIES" or "error TEXT" and "refused yes|no" (dial);
// "sent UID" or "send error TEXT" per call, "ack TYPE UID" per ack, "queue
// closed yes|no", "close ok" (send); then "log LINE" per log line.
// trust and untrust add the certificate to, or remove it from, the
// machine's trusted root authorities, as an administrator would: "trusted",
// "untrusted" or "trust error TEXT".
// wincrypt.h needs the types of windows.h first.
#include <windows.h>
// clang-format off
#include <wincrypt.h>
// clang-format on

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/files.hpp"
#include "base/win32.hpp"
#include "stream/client.hpp"
#include "stream/messages.hpp"

namespace asio = boost::asio;
using namespace corvane;
using namespace corvane::stream;

namespace {

std::mutex log_mu;
std::string log_text;

void out(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

DialOptions options(const std::string& url) {
  DialOptions o;
  o.url = url;
  o.dispatch_center_id = "key-1";
  o.source_id = "site-1";
  o.version = "v9.9.9";
  return o;
}

// Pops acks until `want` came, the queue closed, or nothing came for 5 s.
asio::awaitable<void> collect(AckQueue& queue, std::size_t want) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  queue.SetWaker([&timer] { timer.cancel(); });
  std::size_t got = 0;
  for (;;) {
    while (auto ack = queue.Pop()) {
      out("ack " + ack->type + " " + ack->call_uid);
      ++got;
    }
    if (got >= want || queue.Closed()) break;
    timer.expires_after(std::chrono::seconds(5));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && queue.Empty()) break;
  }
  queue.SetWaker(nullptr);
  out(std::string("queue closed ") + (queue.Closed() ? "yes" : "no"));
}

asio::awaitable<void> send(DialOptions o, int calls, std::size_t audio_bytes, int stop_after_ms,
                           int acks, Logger& log) {
  auto client = co_await Dial(std::move(o), log);
  if (!client) {
    out("error " + client.error().text());
    co_return;
  }
  auto queue = (*client)->Acks();
  Context stop;
  asio::steady_timer stopper(co_await asio::this_coro::executor);
  if (stop_after_ms > 0) {
    stopper.expires_after(std::chrono::milliseconds(stop_after_ms));
    stopper.async_wait([&stop](boost::system::error_code ec) {
      if (!ec) stop.Cancel();
    });
  }
  const std::vector<std::byte> audio(audio_bytes, std::byte{7});
  int sent = 0;
  for (int i = 0; i < calls; ++i) {
    const std::string uid = "u" + std::to_string(i);
    auto status = co_await (*client)->Send(CallFrame(uid, "{}"), audio, stop);
    if (!status) {
      out("send error " + status.error().text());
      break;
    }
    out("sent " + uid);
    ++sent;
  }
  stopper.cancel();
  co_await collect(*queue, static_cast<std::size_t>(acks >= 0 ? acks : 2 * sent));
  if (auto closed = co_await (*client)->Close(); closed) out("close ok");
}

// Adds the PEM certificate at `path` to the local machine's "Root" store (its
// registry part, which a removal can reach), or
// removes it from there.
std::string trustRoot(const std::string& path, bool add) {
  auto pem = ReadFile(path);
  if (!pem) return "trust error " + pem.error().text();
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem->data(), static_cast<DWORD>(pem->size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr)) {
    return "trust error " + LastWin32Error().message();
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(pem->data(), static_cast<DWORD>(pem->size()), CRYPT_STRING_BASE64HEADER,
                       der.data(), &size, nullptr, nullptr);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                   CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (store == nullptr) return "trust error " + LastWin32Error().message();
  std::string result = add ? "trusted" : "untrusted";
  if (add) {
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      result = "trust error " + LastWin32Error().message();
    }
  } else if (PCCERT_CONTEXT cert =
                 CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size)) {
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
    if (found != nullptr && !CertDeleteCertificateFromStore(found)) {
      result = "trust error " + LastWin32Error().message();
    }
    CertFreeCertificateContext(cert);
  }
  CertCloseStore(store, 0);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) {
    out("usage: stream-probe dial|send URL ... | trust|untrust PEM_FILE");
    return 2;
  }
  if (args[0] == "trust" || args[0] == "untrust") {
    out(trustRoot(args[1], args[0] == "trust"));
    return 0;
  }
  Logger log([](std::string_view line) {
    std::lock_guard lock(log_mu);
    log_text += line;
  });
  DialOptions o = options(args[1]);
  if (args[0] == "dial") {
    if (args.size() > 2) o.ready_timeout = std::chrono::seconds(std::stoi(args[2]));
    auto ready = DialAndClose(o, log);
    if (ready) {
      out("ready " + ready->dispatch_center_name + " " + std::to_string(ready->agency_count));
    } else {
      out("error " + ready.error().text());
      out(std::string("refused ") + (Is(ready.error(), ErrRefused) ? "yes" : "no"));
    }
  } else if (args[0] == "send" && args.size() >= 4) {
    if (args.size() > 4) o.send_stall_timeout = std::chrono::seconds(std::stoi(args[4]));
    const int stop_after_ms = args.size() > 5 ? std::stoi(args[5]) : 0;
    const int acks = args.size() > 6 ? std::stoi(args[6]) : -1;
    asio::io_context io;
    asio::co_spawn(io, send(o, std::stoi(args[2]), std::stoul(args[3]), stop_after_ms, acks, log),
                   asio::detached);
    io.run();
  } else {
    out("unknown command");
    return 2;
  }
  std::lock_guard lock(log_mu);
  std::size_t start = 0;
  while (start < log_text.size()) {
    const std::size_t end = log_text.find('\n', start);
    out("log " + log_text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return 0;
}
