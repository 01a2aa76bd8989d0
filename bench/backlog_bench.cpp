// What a call costs the spool with a large backlog waiting, against the same
// with an empty spool, in one run:
//   - CPU per staged call (Add of a capture, then the drain's step: the next
//     waiting call, its read and its move to "sent"), with the backlog
//     waiting for confirmation in "sent", against an empty spool;
//   - the start (open with its reclaim and recovery, then the drain's first
//     call) over the backlog in "pending", against `find` over the spool;
//   - peak resident memory of a process that opens the spool over the
//     backlog, takes the drain's first call, reads it, stages one more and
//     builds the held set the pruner asks for, against the same over an
//     empty spool.
//
//   corvane_backlog_bench [--calls N] [--staged K] [--rounds R] [--kib A]
//
// The backlog's calls are written directly (small audio; their size does not
// change the bookkeeping); staged calls carry A KiB of audio. Loopback of
// nothing: files only, in a temporary directory removed at the end.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "spool/spool.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using corvane::spool::Spool;
using Clock = std::chrono::steady_clock;

struct Options {
  int calls = 100'000;
  int staged = 200;
  int rounds = 3;
  int kib = 32;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (arg == "--calls") o.calls = std::max(value, 0);
    if (arg == "--staged") o.staged = std::max(value, 1);
    if (arg == "--rounds") o.rounds = std::max(value, 1);
    if (arg == "--kib") o.kib = std::max(value, 1);
  }
  return o;
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void writeFile(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fclose(f);
}

// `calls` waiting calls in "pending", envelopes a second apart, oldest first.
void makeBacklog(const std::string& root, int calls) {
  const std::string pending = root + "/pending";
  fs::create_directories(pending);
  const std::string audio(512, 'a');
  const std::int64_t base = std::time(nullptr) - 2 * calls;
  for (int i = 0; i < calls; ++i) {
    const std::string uid = fmt::format("bench_sys_{}_{}", 1000 + i % 500, 1700000000000 + i);
    writeFile(fmt::format("{}/{}.wav", pending, uid), audio);
    const std::string json = fmt::format("{}/{}.json", pending, uid);
    writeFile(json, fmt::format(R"({{"callUid":"{}","talkgroup":{}}})", uid, 1000 + i % 500));
    const timespec times[2] = {{base + i, 0}, {base + i, 0}};
    ::utimensat(AT_FDCWD, json.c_str(), times, 0);
  }
}

std::unique_ptr<Spool> open(const std::string& root, corvane::Logger& log) {
  auto spool = Spool::New(root, std::int64_t{1} << 50, std::chrono::hours(2), log);
  if (!spool) {
    fmt::print(stderr, "open: {}\n", spool.error().text());
    std::exit(1);
  }
  return std::move(*spool);
}

// The drain's next call, as the connected loop takes it.
std::optional<std::string> nextToSend(Spool& spool, std::optional<corvane::spool::Waiting>& at) {
  auto more = spool.NextWaiting(at);
  if (!more || !*more) return std::nullopt;
  return at->uid;
}

// Every waiting call in the drain's order.
std::vector<std::string> waitingOrder(Spool& spool) {
  std::vector<std::string> uids;
  std::optional<corvane::spool::Waiting> at;
  while (auto next = nextToSend(spool, at)) uids.push_back(std::move(*next));
  return uids;
}

// CPU seconds per call of staging `count` calls, each then sent by the drain.
double stageAndSend(Spool& spool, int count, int kib, const std::string& tag) {
  const std::vector<std::byte> audio(static_cast<std::size_t>(kib) * 1024, std::byte{'a'});
  corvane::spool::Entry entry;
  const double before = cpuSeconds();
  for (int i = 0; i < count; ++i) {
    const std::string uid = fmt::format("staged_{}_{}", tag, i);
    const boost::json::object envelope{{"callUid", uid}, {"audio", {{"byteLength", audio.size()}}}};
    if (auto added = spool.Add(uid, envelope, audio); !added || !*added) std::exit(1);
    std::optional<corvane::spool::Waiting> at;
    auto next = nextToSend(spool, at);
    if (!next || !spool.ReadInto(*next, entry) || !spool.MarkSent(*next)) std::exit(1);
  }
  return (cpuSeconds() - before) / count;
}

long peakKiB() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  long kib = 0;
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  if (f != nullptr) std::fclose(f);
  return kib;
}

// The child's part of the memory figure: prints its peak in KiB.
int peakChild(const std::string& root, int kib) {
  corvane::Logger log{[](std::string_view) {}};
  auto spool = open(root, log);
  std::optional<corvane::spool::Waiting> at;
  corvane::spool::Entry entry;
  if (auto first = nextToSend(*spool, at); first) (void)spool->ReadInto(*first, entry);
  stageAndSend(*spool, 1, kib, "peak");
  const long before_holding = peakKiB();
  if (!spool->Holding()) return 1;
  fmt::print("{} {}\n", before_holding, peakKiB());
  return 0;
}

// Peak RSS in MiB before and after the held set is built.
std::pair<double, double> peakOf(const char* self, const std::string& root, int kib) {
  const std::string out = root + ".peak";
  std::string kib_text = std::to_string(kib);
  std::vector<char*> args{const_cast<char*>(self), const_cast<char*>("--peak-child"),
                          const_cast<char*>(root.c_str()), kib_text.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  if (posix_spawn(&pid, self, &actions, nullptr, args.data(), environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::FILE* f = std::fopen(out.c_str(), "r");
  long peak = 0;
  long with_holding = 0;
  if (f == nullptr || std::fscanf(f, "%ld %ld", &peak, &with_holding) != 2) std::exit(1);
  std::fclose(f);
  fs::remove(out);
  return {static_cast<double>(peak) / 1024, static_cast<double>(with_holding) / 1024};
}

double findSeconds(const std::string& root) {
  const auto start = Clock::now();
  const std::string command = fmt::format("find '{}' > /dev/null", root);
  if (std::system(command.c_str()) != 0) std::exit(1);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double startSeconds(const std::string& root, corvane::Logger& log) {
  const auto start = Clock::now();
  auto spool = open(root, log);
  std::optional<corvane::spool::Waiting> at;
  if (!nextToSend(*spool, at)) std::exit(1);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--peak-child") {
    return peakChild(argv[2], std::atoi(argv[3]));
  }
  const Options o = parse(argc, argv);
  const std::string base =
      fs::temp_directory_path() / fmt::format("corvane-backlog-{}", ::getpid());
  const std::string empty = base + "/empty";
  const std::string full = base + "/full";
  corvane::Logger log{[](std::string_view) {}};
  fs::create_directories(empty);
  makeBacklog(full, o.calls);

  std::vector<double> finds, starts;
  for (int r = 0; r < o.rounds; ++r) {
    finds.push_back(findSeconds(full));
    starts.push_back(startSeconds(full, log));
  }
  fmt::print(
      "start with {} calls waiting (open, reclaim, recovery, first call): {:.3f} s; "
      "find over the spool: {:.3f} s; ratio {:.2f} (medians of {})\n",
      o.calls, median(starts), median(finds), median(starts) / median(finds), o.rounds);

  const auto [peak_empty, held_empty] = peakOf(argv[0], empty, o.kib);
  const auto [peak_full, held_full] = peakOf(argv[0], full, o.kib);
  fmt::print(
      "peak RSS: {:.1f} MiB with {} calls waiting, {:.1f} MiB with none: {:.0f} bytes "
      "per waiting call; with the pruner's held set built too: {:.1f} MiB, {:.1f} MiB\n",
      peak_full, o.calls, peak_empty, (peak_full - peak_empty) * 1024 * 1024 / std::max(o.calls, 1),
      held_full, held_empty);

  // The backlog waits for its confirmation, as with a service that confirms
  // nothing yet.
  auto backlog = open(full, log);
  for (const std::string& uid : waitingOrder(*backlog)) {
    if (!backlog->MarkSent(uid)) std::exit(1);
  }
  auto fresh = open(empty, log);
  std::vector<double> per_empty, per_full;
  for (int r = 0; r < o.rounds; ++r) {
    per_empty.push_back(stageAndSend(*fresh, o.staged, o.kib, fmt::format("e{}", r)));
    per_full.push_back(stageAndSend(*backlog, o.staged, o.kib, fmt::format("f{}", r)));
  }
  const double e = median(per_empty);
  const double f = median(per_full);
  fmt::print(
      "CPU per staged call: {:.1f} us with {} calls waiting, {:.1f} us with none; "
      "ratio {:.2f} (medians of {} rounds of {})\n",
      f * 1e6, o.calls, e * 1e6, f / e, o.rounds, o.staged);
  fresh.reset();
  backlog.reset();
  fs::remove_all(base);
  return 0;
}
