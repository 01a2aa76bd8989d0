// The program files a release is made of, and the checks that they are
// builds of the agent for the release's version and signing key.
#pragma once

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvane::release {

struct Program {
  std::string os;
  std::string arch;
  std::string file;   // where it was given
  std::string bytes;  // its whole content
  // Its place under the release's folder: "<os>-<arch>/corvane-agent", with
  // ".exe" for Windows.
  std::string Path() const;
  std::string Platform() const { return os + "/" + arch; }
};

// True when `text` is one or more of a-z, 0-9 and "_": safe in a path.
bool IsPlatformWord(std::string_view text);

// Reads each "OS/ARCH=FILE" argument. Errors: "no program files given",
// "bad program argument <q>: want OS/ARCH=FILE with lowercase words",
// "<os>/<arch> is given twice", "<os>/<arch>: <open or read error>",
// "<os>/<arch>: <file> is empty".
[[nodiscard]] Result<std::vector<Program>> ReadPrograms(const std::vector<std::string>& args);

// Proves that `program` is a build of `tag` carrying `public_key`: an
// executable of its platform's format and machine (PE for Windows, ELF for
// Linux); a file for this machine must print the tag for --version within 30
// seconds, any other's version is read from the text built into it. The
// release key built into it must be `public_key`. Errors name the platform
// and the file.
[[nodiscard]] Status CheckProgram(Context& ctx, const Program& program, const std::string& tag,
                                  const std::string& public_key);

}  // namespace corvane::release
