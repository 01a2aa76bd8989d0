// What the agent checks when it starts, asked by setup before it saves, so
// that a saved configuration is one the agent can run with.
#include <fmt/format.h>

#include "base/files.hpp"
#include "setup/setup.hpp"

namespace corvane::setup {

namespace {

// An empty file of this name is created in the spool folder and then removed, so a check that
// passes leaves nothing of its own there.
constexpr char kWriteCheckName[] = "configure-check.partial";
#ifdef _WIN32
constexpr char kWhereToWrite[] =
    "Run configure from a command prompt run as Administrator, or give a file this account can "
    "write with --config.";
#else
constexpr char kWhereToWrite[] =
    "Run configure as root (with sudo), or give a file this account can write with --config.";
#endif

std::string spoolHint(const std::string& path) {
  return fmt::format(
      "The agent keeps the calls it has not yet delivered in its spool folder, beside the audio "
      "folder unless \"spoolDir\" in {} names another. Give this account write access there, or "
      "set \"spoolDir\" in that file to a folder it can write (configure keeps it) and run "
      "configure again.",
      path);
}

// Turns the code of a failed config::Validate into advice. Code 6 gets the same text as the failed
// write in CheckAgentStart, since both are mended in the spool folder settings.
std::string hintFor(const config::CodedError& error, const std::string& path) {
  switch (error.code) {
    case 4:
      return "The Auvron endpoint needs a host name after ws:// or wss://.";
    case 5:
      return "Check that the audio folder exists and that this account can read it.";
    case 6:
      return spoolHint(path);
    case 8:
      return fmt::format(
          "Set \"pruneCaptures\" in {} to \"never\", \"processed\", or \"age\" with a positive "
          "\"pruneAfterDays\".",
          path);
    default:
      return "Run configure again with a corrected answer.";
  }
}

}  // namespace

// Returns the first problem found, or nullopt when every step passes. Validation has to come
// first: the write further down needs the spool folder that it makes.
std::optional<StartProblem> CheckAgentStart(const config::Config& cfg, const std::string& path) {
  // The agent's own check at start; it also makes the spool folder.
  if (auto invalid = config::Validate(cfg)) {
    return StartProblem{invalid->Text(), hintFor(*invalid, path)};
  }
  // Only whether the listing succeeds matters; the entries are not used.
  if (auto listed = ListDir(cfg.captures_dir); !listed) {
    return StartProblem{fmt::format("cannot read the audio folder: {}", listed.error().text()),
                        "Give this account read access to that folder, or choose another."};
  }
  const std::string probe = JoinPath(cfg.spool_dir, kWriteCheckName);
  // A real write is tried, because it also meets failures that permission bits do not show, such
  // as a read-only file system.
  if (auto written = WriteFileSynced(probe, "", kDataFileMode); !written) {
    return StartProblem{fmt::format("cannot write in the spool folder {}: {}", cfg.spool_dir,
                                    written.error().text()),
                        spoolHint(path)};
  }
  (void)RemoveFile(probe);
  return std::nullopt;
}

// Tries the write beside the settings file, so existing settings stay untouched: for
// "a/config.json" the file tried is "a/config.json.partial". Folders made on the way are left in
// place.
Status CheckSettingsWritable(const std::string& path) {
  const std::string probe = path + ".partial";  // where Save writes first
  Status written = MakeDirs(DirOf(path), kDirMode);
  // Skipped when the folder could not be made, so the message carries the first failure and not
  // one that follows from it.
  if (written) written = WriteFileSynced(probe, "", kDataFileMode);
  if (!written) {
    return Fail(Error(fmt::format("cannot write the settings file {}: {}\n{}", path,
                                  written.error().text(), kWhereToWrite)));
  }
  (void)RemoveFile(probe);
  return {};
}

}  // namespace corvane::setup
