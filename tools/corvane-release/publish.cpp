/*
 * Publishes one signed release in a fixed order. Options, program files and key are checked and
 * the manifest is signed in memory before anything goes into the output folder. Then, under a lock
 * on that folder, the tag's own directory is written and verified from disk, VERSION is replaced,
 * and the whole folder is verified again. VERSION is what points agents to a release, so a failure
 * before its replacement leaves the previous one published.
 */
#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <ostream>
#include <system_error>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"
#include "key_file.hpp"
#include "programs.hpp"
#include "release_tool.hpp"
#include "update/manifest.hpp"
#include "update/release.hpp"
#include "update/signature.hpp"

namespace corvane::release {

namespace {

namespace json = boost::json;

// Served by a plain web server, so readable by everyone.
constexpr mode_t kPublishedFileMode = 0644;
// Directories need the execute bit as well, without which other users could not open the files
// inside.
constexpr mode_t kPublishedDirMode = 0755;

// A tag names a folder and goes into addresses as it is: a release version
// spelled with letters, digits, ".", "-", "+" and "_" only.
Status checkTag(std::string_view flag, const std::string& tag) {
  // An empty tag starts out as not plain. The loop runs to the end without an early exit, since
  // one message covers every way a tag can fail.
  bool plain = !tag.empty();
  for (const char c : tag) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '+' || c == '_';
    plain = plain && ok;
  }
  // Both tests must hold: the character test keeps a slash out of the folder name, whatever the
  // version rules accept.
  if (!update::IsRelease(tag) || !plain) {
    return Fail(Error(fmt::format("{} {} is not a release tag", flag, Quote(update::clip(tag)))));
  }
  return {};
}

// Refuses a tag that agents would never take over what the folder publishes.
Status checkNewer(const std::string& out, const std::string& tag) {
  const std::string path = JoinPath(out, "VERSION");
  auto current = ReadFile(path);
  if (!current) {
    // No VERSION yet means a first publish, for which every tag is new enough. Other read errors
    // stop the publish, because the current tag is then unknown.
    if (IsNotExist(current.error())) return {};
    return Fail(current.error());
  }
  auto published = update::PublishedTag(*current);
  if (!published) return Fail(Wrap(published.error(), "{}", path));
  // An equal tag is refused too, so a tag that VERSION already names cannot be published again.
  // One whose publish failed before VERSION was replaced can be retried.
  if (update::CompareVersions(tag, *published) <= 0) {
    return Fail(
        Error(fmt::format("{} publishes {}; {} is not newer, so agents would never install it", out,
                          *published, tag)));
  }
  return {};
}

Status checkOptions(const PublishOptions& o) {
  for (const auto& [flag, value] :
       {std::pair{"--key", o.key_file}, {"--version", o.tag}, {"--out", o.out}}) {
    if (value.empty()) return Fail(Error(fmt::format("{} is required", flag)));
  }
  if (auto tag = checkTag("--version", o.tag); !tag) return tag;
  if (!o.minimum.empty()) {
    if (auto minimum = checkTag("--minimum", o.minimum); !minimum) return minimum;
    // The minimum may equal the release: with tag 2.0.0, a minimum of 2.0.0 passes and 2.1.0 is
    // refused.
    if (update::CompareVersions(o.minimum, o.tag) > 0) {
      return Fail(
          Error(fmt::format("--minimum {} is newer than the release {}: agents would "
                            "update to it and still be below the minimum",
                            o.minimum, o.tag)));
    }
  }
  // Only the form is checked here; Publish compares the value with the key file's public half once
  // that has been read.
  if (!o.public_key.empty()) {
    if (auto key = CheckPublicKeyText("--public-key", o.public_key); !key) return key;
  }
  // This early look runs without the lock and spares the work of reading and checking programs for
  // a tag that is too old. Publish repeats it under the lock, and that second answer is the one
  // that counts.
  return checkNewer(o.out, o.tag);
}

// Builds the exact text that is signed and later written. Digest and size come from the bytes in
// memory, the same ones writeRelease stores, so the manifest describes what is published even if a
// source file changes meanwhile.
std::string manifestText(const PublishOptions& o, const std::vector<Program>& programs) {
  json::array artifacts;
  for (const Program& p : programs) {
    artifacts.push_back(json::object{{"os", p.os},
                                     {"arch", p.arch},
                                     {"path", p.Path()},
                                     {"sha256", *Sha256Hex(std::as_bytes(std::span(p.bytes)))},
                                     {"bytes", static_cast<std::int64_t>(p.bytes.size())}});
  }
  // The default is the current time in whole seconds; gmtime yields UTC, which is what the literal
  // "Z" states.
  const std::string released_at =
      o.released_at.empty()
          ? fmt::format(
                "{:%Y-%m-%dT%H:%M:%S}Z",
                fmt::gmtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())))
          : o.released_at;
  json::object manifest{{"version", o.tag}, {"releasedAt", released_at}};
  manifest["artifacts"] = std::move(artifacts);
  if (!o.minimum.empty()) manifest["minimumVersion"] = o.minimum;
  // Keys stay in the order they were added. The closing line break is part of the signed text, so
  // adding or dropping it later would break the signature.
  return WriteJson(manifest, KeyOrder::kAsGiven) + "\n";
}

bool hasPlatform(const std::vector<Program>& programs, std::string_view os, std::string_view arch) {
  return std::any_of(programs.begin(), programs.end(),
                     [&](const Program& p) { return p.os == os && p.arch == arch; });
}

// The agents in the field run on Windows; Linux agents refuse a release
// without their file at every check, so leaving it out must be meant.
Status checkPlatforms(const PublishOptions& o, const std::vector<Program>& programs) {
  if (!hasPlatform(programs, "windows", "amd64")) {
    return Fail(Error("no windows/amd64 file: the agents in the field could not install it"));
  }
  // Any Linux architecture counts here, but only amd64 meets the requirement below. A lone
  // linux/arm64 file is therefore refused with --no-linux, and also without it.
  const bool any_linux = std::any_of(programs.begin(), programs.end(),
                                     [](const Program& p) { return p.os == "linux"; });
  if (o.linux_rule == Linux::kLeftOut && any_linux) {
    return Fail(Error("--no-linux is given, and so is a linux file"));
  }
  if (o.linux_rule == Linux::kRequired && !hasPlatform(programs, "linux", "amd64")) {
    return Fail(
        Error("no linux/amd64 file: Linux agents would refuse this release at every check; give "
              "one, or --no-linux to leave Linux out on purpose"));
  }
  return {};
}

// Turns a list of problems into one status, joined with "; " after the stage that found them; an
// empty list is success.
Status problemsToError(const std::vector<std::string>& problems, std::string_view when) {
  if (problems.empty()) return {};
  return Fail(Error(fmt::format("{}: {}", when, fmt::join(problems, "; "))));
}

// The release's own folder, complete; VERSION is not touched.
Status writeRelease(const std::string& folder, const std::vector<Program>& programs,
                    const std::string& manifest, const std::string& signature) {
  for (const Program& p : programs) {
    const std::string path = JoinPath(folder, p.Path());
    if (auto made = MakeDirs(DirOf(path), kPublishedDirMode); !made) return made;
    if (auto written = WriteFileDurably(path, p.bytes, kPublishedFileMode); !written) {
      return written;
    }
  }
  if (auto written =
          WriteFileDurably(JoinPath(folder, "manifest.json.sig"), signature, kPublishedFileMode);
      !written) {
    return written;
  }
  // The manifest goes last, so in a new folder its presence means that the program files and the
  // signature were written before it.
  return WriteFileDurably(JoinPath(folder, "manifest.json"), manifest, kPublishedFileMode);
}

// Holds the folder's lock for one publish: two at once would mix their files
// under one tag. The system drops the lock when the process ends, however.
class FolderLock {
 public:
  // Closing the descriptor releases the lock. A negative value means that Take was not called or
  // could not open the folder.
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  Status Take(const std::string& dir) {
    // The lock sits on the directory itself, so no lock file appears among the published ones. The
    // directory must exist already. O_CLOEXEC keeps a program started meanwhile from inheriting
    // the descriptor and holding the lock on.
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0)
      return Fail(PathError("open", dir, std::error_code(errno, std::generic_category())));
    // LOCK_NB makes a second publish fail at once instead of waiting for the first.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      return Fail(Error(fmt::format("another publish is writing to {}", dir)));
    }
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace

Status Publish(Context& ctx, const PublishOptions& o, std::ostream& log) {
  if (auto checked = checkOptions(o); !checked) return checked;
  auto programs = ReadPrograms(o.programs);
  if (!programs) return Fail(programs.error());
  if (auto platforms = checkPlatforms(o, *programs); !platforms) return platforms;
  auto key = ReadPrivateKey(o.key_file);
  if (!key) return Fail(key.error());
  auto public_key = key->PublicBase64();
  if (!public_key) return Fail(public_key.error());
  // The value given is never echoed: it may be a private key by mistake.
  if (!o.public_key.empty() && std::string(TrimSpace(o.public_key)) != *public_key) {
    return Fail(
        Error(fmt::format("the key's public half is {}, which is not the value given to "
                          "--public-key",
                          *public_key)));
  }
  // Every program has to pass before the output folder is touched, so one bad file stops the whole
  // release.
  for (const Program& p : *programs) {
    if (auto checked = CheckProgram(ctx, p, o.tag, *public_key); !checked) return checked;
  }
  // This one string is both signed and written. Building it again for the write could change the
  // default release time and leave the signature wrong.
  const std::string manifest = manifestText(o, *programs);
  auto signature = key->Sign(manifest);
  if (!signature) return Fail(signature.error());
  const std::string signature_file =
      update::FormatSignatureFile("corvane-agent release " + o.tag, *signature);

  // Has to come before the lock, which opens this directory.
  if (auto made = MakeDirs(o.out, kPublishedDirMode); !made) return made;
  // Held until Publish returns, so the final check of the folder is covered as well.
  FolderLock lock;
  if (auto locked = lock.Take(o.out); !locked) return locked;
  // Again under the lock: another publish may have finished meanwhile.
  if (auto newer = checkNewer(o.out, o.tag); !newer) return newer;
  if (auto written = writeRelease(JoinPath(o.out, o.tag), *programs, manifest, signature_file);
      !written) {
    return written;
  }
  // Proved from the disk before any agent is pointed at it.
  if (auto proved = problemsToError(VerifyRelease(o.out, o.tag, *public_key, o.linux_rule),
                                    "the written release does not verify");
      !proved) {
    return proved;
  }
  // Last: until VERSION names the new tag, agents read the previous release.
  if (auto written = WriteFileDurably(JoinPath(o.out, "VERSION"), o.tag + "\n", kPublishedFileMode);
      !written) {
    return written;
  }
  // VERSION is already replaced at this point, and a failure here does not put the old one back:
  // the caller gets an error while the new tag stays published.
  if (auto proved = problemsToError(VerifyFolder(o.out, *public_key, o.linux_rule),
                                    "the published folder does not verify");
      !proved) {
    return proved;
  }
  log << fmt::format("published {} in {} ({} program files), signed by {}\n", o.tag, o.out,
                     programs->size(), *public_key);
  return {};
}

}  // namespace corvane::release
