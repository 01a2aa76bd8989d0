// A test tool of the Windows build: one release download through the
// WinHTTP backend, for the Linux-side tests under tests/wine.
//
//   fetch-probe URL LIMIT [TIMEOUT_MS [CANCEL_AFTER_MS]]
//
// Prints "body SIZE" and then the body, or "error TEXT".
#include <cstdio>
#include <string>
#include <thread>

#include "update/fetch.hpp"

int main(int argc, char** argv) {
  using namespace corvane;
  if (argc < 3) {
    std::puts("usage: fetch-probe URL LIMIT [TIMEOUT_MS [CANCEL_AFTER_MS]]");
    return 2;
  }
  update::FetchRequest request;
  request.url = argv[1];
  request.limit = std::stoul(argv[2]);
  request.user_agent = "corvane-agent/probe";
  const auto timeout = std::chrono::milliseconds(argc > 3 ? std::stoi(argv[3]) : 30'000);
  request.deadline = std::chrono::steady_clock::now() + timeout;
  Context ctx;
  std::thread canceller;
  if (argc > 4) {
    canceller = std::thread([&ctx, ms = std::stoi(argv[4])] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      ctx.Cancel();
    });
  }
  auto body = update::HttpGet(ctx, request);
  if (canceller.joinable()) canceller.join();
  if (!body) {
    std::printf("error %s\n", body.error().text().c_str());
  } else {
    std::printf("body %zu\n%s", body->size(), body->c_str());
  }
  return 0;
}
