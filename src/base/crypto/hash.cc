#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdlib>
#include <memory>

#include "base/crypto/crypto.h"
#include "base/crypto/internal.h"

namespace kiv::crypto {

using internal::In;
using internal::Out;

const Error& ErrAuthenticationFailed() {
  static const Error e = Error::New("authentication failed");
  return e;
}
const Error& ErrBadKeyLength() {
  static const Error e = Error::New("bad key length");
  return e;
}
const Error& ErrBadNonceLength() {
  static const Error e = Error::New("bad nonce length");
  return e;
}
const Error& ErrInvalidKey() {
  static const Error e = Error::New("invalid key");
  return e;
}
const Error& ErrInvalidSignature() {
  static const Error e = Error::New("invalid signature");
  return e;
}
const Error& ErrWeakSharedSecret() {
  static const Error e = Error::New("all-zero shared secret");
  return e;
}
const Error& ErrInvalidParameters() {
  static const Error e = Error::New("invalid parameters");
  return e;
}
const Error& ErrInvalidPoint() {
  static const Error e = Error::New("invalid point");
  return e;
}
const Error& ErrCryptoFailure() {
  static const Error e = Error::New("crypto library failure");
  return e;
}

void internal::Init() { kiv::detail::EnsureSodium(); }

void RandomFill(std::span<std::byte> out) {
  internal::Init();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

Bytes RandomBytes(std::size_t size) {
  Bytes out(size);
  RandomFill(out);
  return out;
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- SHA-256, SHA-1 -------------------------------------------------------------------------------

namespace {

// The algorithm is fetched once: the library's own one-shot call fetches it again every time,
// which cost a short input about as much as the digest itself.
const EVP_MD* Sha256Algorithm() {
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return kSha256;
}

// Only an exhausted or broken library fails a digest step; a wrong digest must never be used.
[[noreturn]] void DigestFailed() { std::abort(); }

EVP_MD_CTX* NewContext() {
  const EVP_MD* md = Sha256Algorithm();
  EVP_MD_CTX* ctx = md == nullptr ? nullptr : EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1) DigestFailed();
  return ctx;
}

EVP_MD_CTX* CopyContext(const EVP_MD_CTX* from) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_MD_CTX_copy_ex(ctx, from) != 1) DigestFailed();
  return ctx;
}

EVP_MD_CTX* Context(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

// Both forms go through OpenSSL, which uses the processor's SHA instructions where it has them
// (about four times the portable code's rate from 1 KiB up). Freeing a context clears its state.
Sha256Digest Sha256(ByteView data) {
  const EVP_MD* md = Sha256Algorithm();
  Sha256Digest out;
  unsigned int size = 0;
  if (md == nullptr || EVP_Digest(In(data), data.size(), Out(out.data()), &size, md, nullptr) != 1 ||
      size != out.size()) {
    DigestFailed();
  }
  return out;
}

Sha256Hasher::Sha256Hasher() = default;

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(Context(context_)); }

Sha256Hasher::Sha256Hasher(const Sha256Hasher& other)
    : context_(other.context_ == nullptr ? nullptr : CopyContext(Context(other.context_))) {}

Sha256Hasher& Sha256Hasher::operator=(const Sha256Hasher& other) {
  if (this == &other) return *this;
  if (other.context_ == nullptr) {
    EVP_MD_CTX_free(Context(context_));
    context_ = nullptr;
  } else if (context_ == nullptr) {
    context_ = CopyContext(Context(other.context_));
  } else if (EVP_MD_CTX_copy_ex(Context(context_), Context(other.context_)) != 1) {
    DigestFailed();
  }
  return *this;
}

Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept : context_(other.context_) { other.context_ = nullptr; }

Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(Context(context_));
    context_ = other.context_;
    other.context_ = nullptr;
  }
  return *this;
}

Sha256Hasher& Sha256Hasher::Update(ByteView data) {
  if (data.empty()) return *this;
  if (context_ == nullptr) context_ = NewContext();
  if (EVP_DigestUpdate(Context(context_), In(data), data.size()) != 1) DigestFailed();
  return *this;
}

Sha256Digest Sha256Hasher::Digest() const {
  if (context_ == nullptr) return Sha256({});
  // Finishing consumes a context, so finish a copy.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(CopyContext(Context(context_)), &EVP_MD_CTX_free);
  Sha256Digest out;
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(copy.get(), Out(out.data()), &size) != 1 || size != out.size()) DigestFailed();
  return out;
}

Sha1Digest Sha1(ByteView data) {
  Sha1Digest out;
  unsigned int size = 0;
  if (EVP_Digest(In(data), data.size(), Out(out.data()), &size, EVP_sha1(), nullptr) != 1 ||
      size != out.size()) {
    // Only an exhausted or broken library gets here; a wrong digest must never be returned.
    std::abort();
  }
  return out;
}

// ---- HMAC, HKDF -----------------------------------------------------------------------------------

Sha256Digest HmacSha256(ByteView key, ByteView data) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, In(key), key.size());
  crypto_auth_hmacsha256_update(&state, In(data), data.size());
  Sha256Digest out;
  crypto_auth_hmacsha256_final(&state, Out(out.data()));
  sodium_memzero(&state, sizeof state);
  return out;
}

namespace {

struct KdfDeleter {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// One HKDF-SHA256 call in the given OpenSSL mode; `key` is the input key material (extract and
// extract-and-expand) or the pseudo-random key (expand).
Result<Secret> Hkdf(int mode, ByteView key, ByteView salt, ByteView info, std::size_t length) {
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return Fail(ErrCryptoFailure());
  std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return Fail(ErrCryptoFailure());
  char digest[] = "SHA256";
  OSSL_PARAM params[6];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(In(key)),
                                           key.size());
  // An absent salt is the RFC's default (a string of zeros), which HMAC treats like an empty one.
  if (!salt.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                             const_cast<unsigned char*>(In(salt)), salt.size());
  }
  if (!info.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                             const_cast<unsigned char*>(In(info)), info.size());
  }
  *p = OSSL_PARAM_construct_end();
  Secret out = Secret::Zeroed(length);
  if (EVP_KDF_derive(ctx.get(), Out(out.Mutable().data()), length, params) != 1) {
    return Fail(ErrCryptoFailure());
  }
  return out;
}

constexpr std::size_t kHkdfMaxLength = 255 * kSha256Size;

}  // namespace

Secret HkdfSha256Extract(ByteView salt, ByteView input_key_material) {
  // Extract is HMAC-SHA256 keyed with the salt (an empty salt pads to the RFC's string of zeros).
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, In(salt), salt.size());
  crypto_auth_hmacsha256_update(&state, In(input_key_material), input_key_material.size());
  Secret prk = Secret::Zeroed(kSha256Size);
  crypto_auth_hmacsha256_final(&state, Out(prk.Mutable().data()));
  sodium_memzero(&state, sizeof state);
  return prk;
}

Result<Secret> HkdfSha256Expand(ByteView prk, ByteView info, std::size_t length) {
  if (prk.size() < kSha256Size || length == 0 || length > kHkdfMaxLength) {
    return Fail(ErrInvalidParameters());
  }
  return Hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, length);
}

Result<Secret> HkdfSha256(ByteView input_key_material, ByteView salt, ByteView info,
                          std::size_t length) {
  if (length == 0 || length > kHkdfMaxLength) return Fail(ErrInvalidParameters());
  return Hkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, input_key_material, salt, info, length);
}

}  // namespace kiv::crypto
