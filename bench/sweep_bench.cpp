// Times the capture sweep over a tree of settled captures against `find`
// reading the same metadata, in the same run, on the same warm tree: a full
// walk (every folder listed, as after a start and every few minutes), and
// the sweep of a work tick over the unchanged tree, as CPU time.
//
//   corvane_sweep_bench [--sidecars N] [--dirs D] [--rounds R] [--keep | --reuse DIR]
//
// The tree (N sidecars with their audio, spread over D directories) and a
// spool whose ledger already holds every sidecar are made in a fresh
// temporary directory, which is removed at the end unless --keep is given;
// --reuse times a directory kept by an earlier run (for profiling).
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/sweep.hpp"
#include "base/json_write.hpp"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

struct Options {
  int sidecars = 100'000;
  int dirs = 100;
  int rounds = 7;
  bool keep = false;
  std::string reuse;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (arg == "--sidecars") o.sidecars = next();
    if (arg == "--dirs") o.dirs = next();
    if (arg == "--rounds") o.rounds = next();
    if (arg == "--keep") o.keep = true;
    if (arg == "--reuse" && i + 1 < argc) o.reuse = argv[++i];
  }
  o.dirs = std::max(o.dirs, 1);
  o.rounds = std::max(o.rounds, 1);
  return o;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Writes the captures and returns the ledger text that settles all of them.
std::string makeTree(const std::string& captures, const Options& o) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::string audio(1044, 'a');
  boost::json::object recent;
  for (int d = 0; d < o.dirs; ++d) {
    const std::string dir = fmt::format("{}/{:04}", captures, d);
    fs::create_directories(dir);
    for (int i = d; i < o.sidecars; i += o.dirs) {
      const std::string stem = fmt::format("{}/{}-{:07}", dir, 1700000000 + i, i);
      writeFile(stem + ".json",
                fmt::format(R"({{"start_time":{},"stop_time":{},"call_length":2.5,)"
                            R"("talkgroup":{},"short_name":"metro","freq":851012500,)"
                            R"("encrypted":false,"audio_type":"digital","srcList":[]}})",
                            1700000000 + i, 1700000003 + i, 1000 + i % 500));
      writeFile(stem + ".wav", audio);
      recent[stem + ".json"] = now;
    }
  }
  boost::json::object ledger;
  ledger["watermark"] = now - 3600;  // every sidecar is newer: each one is looked up
  ledger["recent"] = std::move(recent);
  return corvane::WriteJson(ledger, corvane::KeyOrder::kAsGiven);
}

double cpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double medianMs(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

template <typename F>
double timeMs(F&& f) {
  const auto start = Steady::now();
  f();
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::string base = (fs::temp_directory_path() / "corvane-sweep-bench-XXXXXX").string();
  if (!o.reuse.empty()) {
    base = o.reuse;
  } else if (::mkdtemp(base.data()) == nullptr) {
    fmt::print(stderr, "cannot make a temporary directory\n");
    return 1;
  }
  const std::string captures = base + "/captures";
  const std::string spool_dir = base + "/spool";
  if (o.reuse.empty()) {
    fs::create_directories(spool_dir);
    fmt::print("making {} sidecars with their audio in {} directories under {}\n", o.sidecars,
               o.dirs, captures);
    writeFile(spool_dir + "/settled.json", makeTree(captures, o));
  }

  corvane::Logger log;
  auto spool =
      corvane::spool::Spool::New(spool_dir, std::int64_t{1} << 40, std::chrono::hours(24), log);
  if (!spool) {
    fmt::print(stderr, "cannot open the spool: {}\n", spool.error().text());
    return 1;
  }
  if (o.reuse.empty()) {
    // Folders touched within the last seconds are always listed again.
    std::this_thread::sleep_for(corvane::agent::kFolderQuietPeriod + std::chrono::seconds(1));
  }
  const corvane::agent::SweepSettings settings{
      .captures_dir = captures, .source_id = "bench", .min_duration_ms = 700};
  corvane::agent::Sweeper sweeper(settings, **spool, log);

  sweeper.Sweep();  // warms the cache and remembers the folders; must stage nothing
  auto pending = (*spool)->Pending(0);
  if (!pending || !pending->empty() || sweeper.unreadable() != 0) {
    fmt::print(stderr, "the tree was not settled: the benchmark would measure staging\n");
    return 1;
  }

  const std::string find_cmd =
      fmt::format("find '{}' -name '*.json' -printf '%T@\\n' > /dev/null", captures);
  std::vector<double> full_ms, tick_cpu_ms, find_ms;
  for (int r = 0; r < o.rounds; ++r) {
    // A fresh sweeper knows no folder: its first sweep is a full walk.
    corvane::agent::Sweeper fresh(settings, **spool, log);
    full_ms.push_back(timeMs([&] { fresh.Sweep(); }));
    const double cpu_before = cpuMs();
    sweeper.Sweep();
    tick_cpu_ms.push_back(cpuMs() - cpu_before);
    find_ms.push_back(timeMs([&] {
      if (std::system(find_cmd.c_str()) != 0) fmt::print(stderr, "find failed\n");
    }));
  }
  const double full = medianMs(full_ms);
  const double tick = medianMs(tick_cpu_ms);
  const double find = medianMs(find_ms);
  fmt::print("full walk of {} settled sidecars ({} files): {:.1f} ms (median of {})\n", o.sidecars,
             2 * o.sidecars, full, o.rounds);
  fmt::print("find -name '*.json' -printf '%T@': {:.1f} ms (median of {})\n", find, o.rounds);
  fmt::print("ratio full walk/find: {:.2f}\n", full / find);
  fmt::print("work tick over the unchanged tree: {:.3f} ms of CPU (median of {})\n", tick,
             o.rounds);
  fmt::print("ratio work tick CPU/find: {:.4f}\n", tick / find);
  fmt::print("share of a core at one tick per 5 s: {:.4f} %\n", tick / 5000 * 100);

  if (!o.keep && o.reuse.empty()) fs::remove_all(base);
  return 0;
}
