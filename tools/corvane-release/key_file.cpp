#include "key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace corvane::release {

namespace {

// The fixed DER head of a PKCS#8 Ed25519 private key; the 32 seed bytes
// follow it.
constexpr std::string_view kPkcs8Head{
    "\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16};
constexpr std::string_view kBegin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END PRIVATE KEY-----";

Error osError(std::string_view op, const std::string& path, int code) {
  return PathError(op, path, std::error_code(code, std::generic_category()));
}

// The base64 between the BEGIN and END lines, without line breaks.
std::optional<std::string> pemBody(std::string_view text) {
  const auto begin = text.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  const auto end = text.find(kEnd, begin);
  if (end == std::string_view::npos) return std::nullopt;
  std::string body;
  for (const char c : text.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
  }
  return body;
}

std::string pemText(std::string_view seed) {
  std::string der(kPkcs8Head);
  der += seed;
  std::string body = EncodeBase64(der);  // 48 bytes: one 64-character line
  WipeSecret(der);
  std::string out = fmt::format("{}\n{}\n{}\n", kBegin, body, kEnd);
  WipeSecret(body);
  return out;
}

// Creates `path` afresh (never through a link, never over a file) with
// 0600 and writes `data` to disk. A half-written file is removed.
Status createPrivateFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(osError("open", path, errno));
  std::size_t done = 0;
  int failed = 0;
  const char* op = "write";
  while (done < data.size() && failed == 0) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno != EINTR) failed = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (failed == 0 && ::fsync(fd) != 0) {
    failed = errno;
    op = "sync";
  }
  ::close(fd);
  if (failed != 0) {
    (void)RemoveFile(path);
    return Fail(osError(op, path, failed));
  }
  SyncDir(DirOf(path));
  return {};
}

}  // namespace

PrivateKey::~PrivateKey() { WipeSecret(seed_); }

Result<std::string> PrivateKey::PublicBase64() const {
  auto raw = Ed25519PublicKey(seed_);
  if (!raw) return Fail(raw.error());
  return EncodeBase64(*raw);
}

Result<std::string> PrivateKey::Sign(std::string_view message) const {
  return SignEd25519(seed_, message);
}

Result<PrivateKey> ReadPrivateKey(const std::string& path) {
  // Whoever can read the file can sign releases every agent installs.
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
    return Fail(
        Error(fmt::format("{} is open to other users (mode {:04o}); a signing key must be "
                          "its owner's alone: chmod 600 {}",
                          path, info.st_mode & 07777, path)));
  }
  auto text = ReadFile(path);
  if (!text) return Fail(Wrap(text.error(), "reading the key"));
  const auto body = pemBody(*text);
  WipeSecret(*text);
  std::optional<std::string> der;
  if (body) der = DecodeBase64(*body);
  std::string scratch = body.value_or("");
  WipeSecret(scratch);
  if (!der || der->size() != kPkcs8Head.size() + kEd25519KeyBytes ||
      !der->starts_with(kPkcs8Head)) {
    if (der) WipeSecret(*der);
    return Fail(Error(fmt::format("{} is not an Ed25519 private key in PEM form", path)));
  }
  PrivateKey key(der->substr(kPkcs8Head.size()));
  WipeSecret(*der);
  return key;
}

Result<std::string> MakeKeyPair(const std::string& dir) {
  const std::string private_path = JoinPath(dir, kPrivateKeyName);
  const std::string public_path = JoinPath(dir, kPublicKeyName);
  for (const auto& path : {private_path, public_path}) {
    if (StatPath(path, Links::kNoFollow)) {
      return Fail(Error(fmt::format("{} already exists; a private key is never replaced", path)));
    }
  }
  if (auto made = MakeDirs(dir, 0700); !made) return Fail(made.error());
  std::string seed(kEd25519KeyBytes, '\0');
  if (auto filled = FillRandom(std::as_writable_bytes(std::span(seed))); !filled) {
    return Fail(filled.error());
  }
  const PrivateKey key(seed);
  auto public_key = key.PublicBase64();
  std::string pem = pemText(seed);
  WipeSecret(seed);
  if (!public_key) return Fail(public_key.error());
  auto created = createPrivateFile(private_path, pem);
  WipeSecret(pem);
  if (!created) {
    if (FindCode(created.error()) == std::errc::file_exists) {
      return Fail(
          Error(fmt::format("{} already exists; a private key is never replaced", private_path)));
    }
    return Fail(created.error());
  }
  if (auto written = WriteFileDurably(public_path, *public_key + "\n", 0644); !written) {
    return Fail(written.error());
  }
  return public_key;
}

}  // namespace corvane::release
