// SHA-256 and random bytes from the system's BCrypt, Ed25519 from libgcrypt.
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>
#include <gcrypt.h>

#include <algorithm>
#include <memory>
#include <type_traits>
#include <vector>

#include "base/crypto.hpp"
#include "base/crypto_backend.hpp"

namespace corvane {

namespace {

// NTSTATUS is signed, and failure codes have the top bit set; the cast prints them as eight plain
// hex digits instead of a negative number.
std::string statusText(NTSTATUS status) {
  return fmt::format("status 0x{:08x}", static_cast<unsigned long>(status));
}

// The algorithm provider is opened once and shared: BCrypt allows hashes
// from many threads on one provider.
BCRYPT_ALG_HANDLE sha256Provider(NTSTATUS& status) {
  // Declared before the provider because its initializer writes here. A failed opening is
  // remembered too: later calls get the same null handle and the same status, with no second try.
  static NTSTATUS opened = 0;
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    opened = BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return BCRYPT_SUCCESS(opened) ? handle : nullptr;
  }();
  status = opened;
  return provider;
}

// libgcrypt is made ready once, before its first use, from whichever thread
// comes first; secure memory is not needed to check a public signature.
bool gcryptReady() {
  // The result of the version check is kept for the life of the process, so after a mismatch each
  // later call returns false at once.
  static const bool ready = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    // Has to follow the other set-up call: it tells the library that initialization is complete.
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

// gcry_sexp_t is itself a pointer, so the unique_ptr below is declared on the type it points to
// and releases through this deleter.
struct SexpFree {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpFree>;

// Fills the %b places of `format` with `parts`, in order, and returns the parsed expression, or
// null when libgcrypt reports an error. The number of parts must equal the number of %b, because
// the library reads as many arguments as the format asks for.
Sexp build(const char* format, std::initializer_list<std::string_view> parts) {
  // gcry_sexp_build_array takes each %b as a pair of arguments: length, data.
  std::vector<int> lengths;
  std::vector<const char*> data;
  lengths.reserve(parts.size());
  for (const auto part : parts) {
    lengths.push_back(static_cast<int>(part.size()));
    data.push_back(part.data());
  }
  // Holds addresses of the elements, not their values, so it is filled only after both vectors
  // have stopped growing. For one part it is {&lengths[0], &data[0]}.
  std::vector<void*> args;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    args.push_back(&lengths[i]);
    args.push_back(&data[i]);
  }
  gcry_sexp_t out = nullptr;
  if (gcry_sexp_build_array(&out, nullptr, format, args.data()) != 0) return nullptr;
  return Sexp(out);
}

}  // namespace

namespace detail {

Status Sha256(std::span<const std::byte> data, Sha256Digest& digest) {
  NTSTATUS status = 0;
  BCRYPT_ALG_HANDLE provider = sha256Provider(status);
  if (provider == nullptr) {
    return Fail(Error("computing SHA-256: opening the algorithm: " + statusText(status)));
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  // With no buffer given for the hash object, BCrypt allocates it itself and frees it in
  // BCryptDestroyHash.
  status = BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) return Fail(Error("computing SHA-256: " + statusText(status)));
  // BCryptHashData takes a non-const pointer but only reads the input.
  auto* p = reinterpret_cast<PUCHAR>(const_cast<std::byte*>(data.data()));
  std::size_t left = data.size();
  while (BCRYPT_SUCCESS(status) && left > 0) {
    // The length parameter is a 32-bit ULONG, so the data goes in as pieces of at most 1 GiB: 2.5
    // GiB becomes 1, 1 and 0.5. Empty input skips the loop and yields the hash of no bytes.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(left, 1u << 30));
    status = BCryptHashData(hash, p, chunk, 0);
    p += chunk;
    left -= chunk;
  }
  if (BCRYPT_SUCCESS(status)) {
    status = BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  }
  // Destroyed before the status is looked at, so that the handle is freed on failure as well.
  BCryptDestroyHash(hash);
  if (!BCRYPT_SUCCESS(status)) return Fail(Error("computing SHA-256: " + statusText(status)));
  return {};
}

}  // namespace detail

// On failure the pieces filled before the failing one stay in `out`, so the buffer counts as
// random only when the call succeeds.
Status FillRandom(std::span<std::byte> out) {
  auto* p = reinterpret_cast<PUCHAR>(out.data());
  std::size_t left = out.size();
  while (left > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(left, 1u << 30));
    // The null algorithm handle is valid only together with this flag.
    const NTSTATUS status = BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      return Fail(Error("reading the random source: " + statusText(status)));
    }
    p += chunk;
    left -= chunk;
  }
  return {};
}

bool VerifyEd25519(std::string_view public_key, std::string_view signature,
                   std::string_view message) {
  // Checked before anything else, since the substr(32) below relies on the signature being long
  // enough.
  if (public_key.size() != kEd25519KeyBytes || signature.size() != kEd25519SignatureBytes) {
    return false;
  }
  if (!gcryptReady()) return false;
  const Sexp key = build("(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", {public_key});
  const Sexp sig =
      build("(sig-val (eddsa (r %b) (s %b)))", {signature.substr(0, 32), signature.substr(32)});
  // The message goes in whole, not as a digest: Ed25519 applies SHA-512 itself as part of the
  // scheme.
  const Sexp data = build("(data (flags eddsa) (hash-algo sha512) (value %b))", {message});
  if (!key || !sig || !data) return false;
  // Zero means the signature matches; a mismatch and any other library error both come out as
  // false.
  return gcry_pk_verify(sig.get(), data.get(), key.get()) == 0;
}

// Releases are signed on Linux only; the agent itself only verifies.
Result<std::string> Ed25519PublicKey(std::string_view) {
  return Fail(Error("signing is not available in this build"));
}

Result<std::string> SignEd25519(std::string_view, std::string_view) {
  return Fail(Error("signing is not available in this build"));
}

}  // namespace corvane
