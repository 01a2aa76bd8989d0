// corvane-release: makes the release signing key, publishes a release folder
// that agents will take, and checks a published folder the way agents do.
#include <iostream>
#include <string>
#include <vector>

#include "base/flags.hpp"
#include "key_file.hpp"
#include "release_tool.hpp"

namespace corvane::release {

namespace {

constexpr const char* kUsage = R"(usage:
  corvane-release keygen --out DIR
  corvane-release publish --key FILE --version TAG --out DIR [--minimum TAG]
      [--released-at TIME] [--public-key KEY] [--no-linux] OS/ARCH=FILE ...
  corvane-release verify --public-key KEY [--no-linux] DIR

keygen   makes an Ed25519 key pair in DIR ()"
                               "corvane-release.key"
                               R"(, owner-only,
         never replaced; )"
                               "corvane-release.pub"
                               R"() and prints the public key's base64,
         the value the build setting CORVANE_RELEASE_PUBLIC_KEY takes.
publish  lays out DIR as agents read it: TAG/manifest.json, its signature,
         each program file, and VERSION last. Refuses, writing nothing, a tag
         that is not a release or not newer than DIR/VERSION, a missing or
         empty file, a platform given twice, a file that is not an executable
         of its platform (PE x86-64 for windows/amd64, ELF of the named
         architecture for linux/*) or not a build of TAG carrying this key's
         public half, a release without windows/amd64, or without linux/amd64
         unless --no-linux says Linux is left out on purpose, a key file
         others can read, and a key that is not --public-key.
verify   checks DIR as an agent holding KEY would, one line per problem: the
         signature, and each program file's size, digest, executable format,
         version and release key (a file for this machine is run with
         --version); --no-linux accepts a release without linux/amd64.

Exit status: 0 done, 1 refused or failed.
)";

int fail(const Error& err) {
  std::cerr << "corvane-release: " << err.text() << "\n";
  return 1;
}

int keygen(const std::vector<std::string>& args) {
  FlagSet flags("corvane-release keygen");
  std::string* out = flags.String("out", "", "folder for the key pair");
  if (auto parsed = flags.Parse(args); !parsed) return 1;
  if (out->empty() || !flags.Args().empty()) return fail(Error("usage: keygen --out DIR"));
  auto public_key = MakeKeyPair(*out);
  if (!public_key) return fail(public_key.error());
  std::cerr << "wrote " << *out << "/" << kPrivateKeyName << " (keep it off the build machine) and "
            << *out << "/" << kPublicKeyName << "\n";
  std::cout << *public_key << "\n";
  return 0;
}

int publish(const std::vector<std::string>& args) {
  FlagSet flags("corvane-release publish");
  PublishOptions o;
  std::string* key = flags.String("key", "", "the private key file");
  std::string* tag = flags.String("version", "", "the release's tag, such as v0.1.3");
  std::string* out = flags.String("out", "", "the folder to publish into");
  std::string* minimum = flags.String("minimum", "", "the oldest version that may keep running");
  std::string* released_at = flags.String("released-at", "", "release time (default: now, UTC)");
  std::string* public_key =
      flags.String("public-key", "", "the public key the builds carry (checked when given)");
  bool* no_linux = flags.Bool("no-linux", false, "the release leaves Linux out on purpose");
  if (auto parsed = flags.Parse(args); !parsed) return 1;
  o = {.key_file = *key,
       .tag = *tag,
       .out = *out,
       .minimum = *minimum,
       .released_at = *released_at,
       .public_key = *public_key,
       .programs = flags.Args(),
       .linux_rule = *no_linux ? Linux::kLeftOut : Linux::kRequired};
  Context ctx;
  if (auto done = Publish(ctx, o, std::cout); !done) return fail(done.error());
  return 0;
}

int verify(const std::vector<std::string>& args) {
  FlagSet flags("corvane-release verify");
  std::string* key = flags.String("public-key", "", "base64 of the release public key");
  bool* no_linux = flags.Bool("no-linux", false, "the release leaves Linux out on purpose");
  if (auto parsed = flags.Parse(args); !parsed) return 1;
  if (key->empty() || flags.Args().size() != 1) {
    return fail(Error("usage: verify --public-key KEY [--no-linux] DIR"));
  }
  if (auto checked = CheckPublicKeyText("--public-key", *key); !checked) {
    return fail(checked.error());
  }
  const auto problems =
      VerifyFolder(flags.Args()[0], *key, *no_linux ? Linux::kLeftOut : Linux::kRequired);
  for (const std::string& problem : problems) std::cout << problem << "\n";
  if (!problems.empty()) return 1;
  std::cout << "ok: " << flags.Args()[0] << " verifies\n";
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  const std::vector<std::string> all(argv + 1, argv + argc);
  if (all.empty()) {
    std::cerr << kUsage;
    return 1;
  }
  const std::string command = all[0];
  const std::vector<std::string> args(all.begin() + 1, all.end());
  if (command == "keygen") return keygen(args);
  if (command == "publish") return publish(args);
  if (command == "verify") return verify(args);
  if (command == "help" || command == "-h" || command == "--help") {
    std::cout << kUsage;
    return 0;
  }
  std::cerr << "corvane-release: unknown command " << command << "\n" << kUsage;
  return 1;
}

}  // namespace corvane::release

int main(int argc, char** argv) { return corvane::release::Main(argc, argv); }
