// Times the capture sweep over a tree of settled captures against `find`
// reading the same metadata, in the same run, on the same warm tree.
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

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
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
  corvane::agent::Sweeper sweeper(
      {.captures_dir = captures, .source_id = "bench", .min_duration_ms = 700}, **spool, log);

  sweeper.Sweep();  // warms the cache; must stage nothing
  auto pending = (*spool)->Pending(0);
  if (!pending || !pending->empty() || sweeper.unreadable() != 0) {
    fmt::print(stderr, "the tree was not settled: the benchmark would measure staging\n");
    return 1;
  }

  const std::string find_cmd =
      fmt::format("find '{}' -name '*.json' -printf '%T@\\n' > /dev/null", captures);
  std::vector<double> sweep_ms, find_ms;
  for (int r = 0; r < o.rounds; ++r) {
    sweep_ms.push_back(timeMs([&] { sweeper.Sweep(); }));
    find_ms.push_back(timeMs([&] {
      if (std::system(find_cmd.c_str()) != 0) fmt::print(stderr, "find failed\n");
    }));
  }
  const double sweep = medianMs(sweep_ms);
  const double find = medianMs(find_ms);
  fmt::print("sweep of {} settled sidecars ({} files): {:.1f} ms (median of {})\n", o.sidecars,
             2 * o.sidecars, sweep, o.rounds);
  fmt::print("find -name '*.json' -printf '%T@': {:.1f} ms (median of {})\n", find, o.rounds);
  fmt::print("ratio sweep/find: {:.2f}\n", sweep / find);

  if (!o.keep && o.reuse.empty()) fs::remove_all(base);
  return 0;
}
