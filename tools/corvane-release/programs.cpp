/*
 * Loads the program files named on the command line and checks each against a release tag and a
 * signing key. ReadPrograms takes each file's bytes into memory once, and the checks work on those
 * bytes, so the path serves only for messages afterwards. CheckProgram goes from format to version
 * to key and stops at the first failure. The version comes from running a temporary copy or from
 * text in the bytes, depending on the platform, while the key is read from the bytes on either
 * path.
 */
#include "programs.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>
#include <system_error>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "executable.hpp"
#include "update/manifest.hpp"

namespace corvane::release {

namespace {

constexpr auto kVersionRunLimit = std::chrono::seconds(30);

// What the bytes print for --version, run from a private copy as an agent
// runs its download: what ran is what is published, however the file given
// changes meanwhile, and a published file (not executable) runs too.
Result<std::string> runPrivateCopy(Context& ctx, const std::string& bytes) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. The string must stay writable, because mkdtemp replaces the
  // six X characters in place and the later paths use the resulting name.
  std::string dir =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/corvane-release-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    return Fail(PathError("mkdtemp", dir, std::error_code(errno, std::generic_category())));
  }
  const std::string path = JoinPath(dir, "corvane-agent");
  // The file has to go first, as rmdir removes only an empty directory. Both results are dropped
  // so that the caller gets the outcome of the write or the run, not of the tidying.
  const auto clean = [&] {
    (void)RemoveFile(path);
    ::rmdir(dir.c_str());
  };
  // Mode 0700 supplies the execute bit the run needs and keeps other users out of the copy.
  if (auto written = WriteFileSynced(path, bytes, 0700); !written) {
    clean();
    return Fail(written.error());
  }
  auto out =
      RunForOutput({path, "--version"}, ctx, std::chrono::steady_clock::now() + kVersionRunLimit);
  clean();
  return out;
}

Status checkVersion(Context& ctx, const Program& program, const std::string& tag) {
  // A Linux file for this machine is asked, as an agent asks it; any other
  // (a Windows file, another architecture's) cannot run here, and its
  // version is read from the text built into it.
  if (program.os == update::ThisOS() && program.arch == update::ThisArch()) {
    auto out = runPrivateCopy(ctx, program.bytes);
    if (!out) return Fail(Wrap(out.error(), "{} will not run", program.file));
    // Trimming lets the line break after the printed version pass; beyond that the output must
    // equal the tag exactly. The error quotes at most 100 bytes of it, so a chatty program cannot
    // flood the message.
    const std::string_view got = TrimSpace(*out);
    if (got != tag) {
      return Fail(Error(fmt::format("{} --version prints {}, want {}", program.file,
                                    Quote(got.substr(0, 100)), Quote(tag))));
    }
    return {};
  }
  {
    const auto got = ReadStamp(program.bytes, kVersionStamp);
    if (!got) {
      return Fail(Error(
          fmt::format("{} carries no version text; is it a build of the agent?", program.file)));
    }
    if (*got != tag) {
      return Fail(
          Error(fmt::format("{} is version {}, want {}", program.file, Quote(*got), Quote(tag))));
    }
    return {};
  }
}

Status checkKey(const Program& program, const std::string& public_key) {
  const auto built = ReadStamp(program.bytes, kReleaseKeyStamp);
  if (!built) {
    return Fail(Error(
        fmt::format("{} carries no release key text; is it a build of the agent?", program.file)));
  }
  if (built->empty()) {
    return Fail(Error(fmt::format(
        "{} was built without a release key: agents that install it could never update again",
        program.file)));
  }
  // Compared byte for byte, so the caller must pass the key in the same base64 spelling as the
  // build carries, with no space around it.
  if (*built != public_key) {
    return Fail(Error(fmt::format(
        "{} was built with the release key {}, not this key's {}: agents that install it would "
        "refuse every later release",
        program.file, Quote(*built), public_key)));
  }
  return {};
}

}  // namespace

std::string Program::Path() const {
  return fmt::format("{}-{}/corvane-agent{}", os, arch, os == "windows" ? ".exe" : "");
}

bool IsPlatformWord(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    // For example "x86_64" passes, while "AMD64" and "x86-64" do not. Slashes and dots are out
    // too, which matters because Path puts these words into a folder name.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

Result<std::vector<Program>> ReadPrograms(const std::vector<std::string>& args) {
  if (args.empty()) return Fail(Error("no program files given"));
  std::vector<Program> programs;
  std::set<std::string> seen;
  for (const std::string& arg : args) {
    const auto slash = arg.find('/');
    const auto equals = arg.find('=');
    Program p;
    // A missing character gives npos, the largest value, so a missing slash fails the first test
    // and a missing "=" the second. "linux/amd64=build/a=b" has its slash at 5 and first "=" at
    // 11: the architecture is the 5 characters from 6, and the file is "build/a=b".
    if (slash < equals && equals != std::string::npos) {
      p.os = arg.substr(0, slash);
      p.arch = arg.substr(slash + 1, equals - slash - 1);
      p.file = arg.substr(equals + 1);
    }
    // An argument that was not split leaves all three fields empty, so it is refused here as well.
    if (!IsPlatformWord(p.os) || !IsPlatformWord(p.arch) || p.file.empty()) {
      return Fail(Error(fmt::format(
          "bad program argument {}: want OS/ARCH=FILE with lowercase words", Quote(arg))));
    }
    if (!seen.insert(p.Platform()).second) {
      return Fail(Error(fmt::format("{} is given twice", p.Platform())));
    }
    auto bytes = ReadFile(p.file);
    if (!bytes) return Fail(Wrap(bytes.error(), "{}", p.Platform()));
    if (bytes->empty()) return Fail(Error(fmt::format("{}: {} is empty", p.Platform(), p.file)));
    p.bytes = std::move(*bytes);
    programs.push_back(std::move(p));
  }
  return programs;
}

Status CheckProgram(Context& ctx, const Program& program, const std::string& tag,
                    const std::string& public_key) {
  // First: a file of the wrong kind is never run.
  if (auto format = CheckExecutableFormat(program.bytes, program.os, program.arch); !format) {
    return Fail(
        Error(fmt::format("{}: {} {}", program.Platform(), program.file, format.error().text())));
  }
  if (auto version = checkVersion(ctx, program, tag); !version) {
    return Fail(Wrap(version.error(), "{}", program.Platform()));
  }
  if (auto key = checkKey(program, public_key); !key) {
    return Fail(Wrap(key.error(), "{}", program.Platform()));
  }
  return {};
}

}  // namespace corvane::release
