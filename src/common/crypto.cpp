/*
 * Implements the portable SHA-256 and random interface twice, chosen at compile time: on Windows a
 * BCrypt hash handle made from one shared SHA-256 provider, elsewhere an OpenSSL EVP digest
 * context. Sha256 hides either one behind a pImpl, so a caller constructs it, calls update any
 * number of times, then calls finish once. The one-shot sha256, toHex and randomHex are written
 * once on top and serve both platforms. secureRandom turns a failed draw into an Error carrying
 * the status or library message.
 */
#include "common/crypto.h"

#include <vector>

#include "common/format.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#include <openssl/rand.h>
#endif

namespace quillon {

#ifdef _WIN32
// Holds the BCrypt hash object; it stays null if creation failed, which the destructor checks
// before destroying it.
struct Sha256::Impl {
  BCRYPT_HASH_HANDLE h = nullptr;
};

namespace {
// One provider for the life of the process; opening it is the costly part.
BCRYPT_ALG_HANDLE sha256Provider() {
  // The function-local static is initialised once, thread-safely under C++ rules; a failed open
  // leaves it null for the rest of the process, with no retry.
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE a = nullptr;
    if (BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) a = nullptr;
    return a;
  }();
  return alg;
}
}  // namespace

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  BCryptCreateHash(sha256Provider(), &impl_->h, nullptr, 0, nullptr, 0, 0);
}

Sha256::~Sha256() {
  if (impl_->h) BCryptDestroyHash(impl_->h);
}

void Sha256::update(const void* data, std::size_t n) {
  const auto* p = static_cast<const UCHAR*>(data);
  while (n > 0) {
    // BCryptHashData takes a ULONG length, so a size_t input is fed in pieces of at most
    // 0x40000000 bytes; e.g. 3 GiB goes in as three 1 GiB calls.
    const ULONG chunk = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
    BCryptHashData(impl_->h, const_cast<PUCHAR>(p), chunk, 0);
    p += chunk;
    n -= chunk;
  }
}

Digest Sha256::finish() {
  Digest d{};
  BCryptFinishHash(impl_->h, d.data(), static_cast<ULONG>(d.size()), 0);
  return d;
}

Error secureRandom(void* buf, std::size_t n) {
  // A null algorithm handle with the system-preferred flag draws from the system generator without
  // opening a provider.
  const NTSTATUS st = BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), static_cast<ULONG>(n),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st != 0) return Error(strf("BCryptGenRandom: status 0x%08lx", static_cast<unsigned long>(st)));
  return Error();
}
#else
struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(const void* data, std::size_t n) { EVP_DigestUpdate(impl_->ctx, data, n); }

Digest Sha256::finish() {
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, d.data(), &len);
  return d;
}

Error secureRandom(void* buf, std::size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(n)) != 1) {
    return Error("RAND_bytes failed");
  }
  return Error();
}
#endif

// One-shot hash of a whole buffer on a fresh Sha256.
Digest sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

// Each byte becomes two characters, high nibble first; e.g. 0xA7 gives "a7".
std::string toHex(const std::uint8_t* data, std::size_t n) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += hex[data[i] >> 4];
    out += hex[data[i] & 15];
  }
  return out;
}

// Draws n bytes, then hex-encodes them, so randomHex(16) yields 32 characters; a failure from
// secureRandom is passed on unchanged.
Result<std::string> randomHex(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  if (Error e = secureRandom(b.data(), n)) return fail(e);
  return toHex(b.data(), n);
}

}  // namespace quillon
