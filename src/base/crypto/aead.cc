#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "base/crypto/crypto.h"
#include "base/crypto/internal.h"

namespace kiv::crypto {

using internal::In;
using internal::Out;

static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == kAeadKeySize);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == kChaCha20Poly1305NonceSize);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kAeadTagSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kAeadKeySize);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kXChaCha20Poly1305NonceSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kAeadTagSize);

namespace {

Status CheckSizes(const Secret& key, ByteView nonce, std::size_t nonce_size) {
  if (key.size() != kAeadKeySize) return Fail(ErrBadKeyLength());
  if (nonce.size() != nonce_size) return Fail(ErrBadNonceLength());
  return Ok();
}

// The libsodium IETF AEAD constructions share one shape.
using SodiumEncrypt = int (*)(unsigned char*, unsigned long long*, const unsigned char*,
                              unsigned long long, const unsigned char*, unsigned long long,
                              const unsigned char*, const unsigned char*, const unsigned char*);
using SodiumDecrypt = int (*)(unsigned char*, unsigned long long*, unsigned char*,
                              const unsigned char*, unsigned long long, const unsigned char*,
                              unsigned long long, const unsigned char*, const unsigned char*);

Result<Bytes> SodiumSeal(SodiumEncrypt encrypt, std::size_t nonce_size, const Secret& key,
                         ByteView nonce, ByteView plaintext, ByteView ad) {
  internal::Init();
  if (auto s = CheckSizes(key, nonce, nonce_size); !s) return Fail(s.error());
  Bytes out(plaintext.size() + kAeadTagSize);
  unsigned long long written = 0;
  if (encrypt(Out(out.data()), &written, In(plaintext), plaintext.size(), In(ad), ad.size(), nullptr,
              In(nonce), In(key.View())) != 0 ||
      written != out.size()) {
    return Fail(ErrCryptoFailure());
  }
  return out;
}

Result<Secret> SodiumOpen(SodiumDecrypt decrypt, std::size_t nonce_size, const Secret& key,
                          ByteView nonce, ByteView sealed, ByteView ad) {
  internal::Init();
  if (auto s = CheckSizes(key, nonce, nonce_size); !s) return Fail(s.error());
  if (sealed.size() < kAeadTagSize) return Fail(ErrAuthenticationFailed());
  Secret plain = Secret::Zeroed(sealed.size() - kAeadTagSize);
  unsigned char nothing = 0;
  unsigned char* out = plain.empty() ? &nothing : Out(plain.Mutable().data());
  unsigned long long written = 0;
  if (decrypt(out, &written, nullptr, In(sealed), sealed.size(), In(ad), ad.size(), In(nonce),
              In(key.View())) != 0 ||
      written != plain.size()) {
    return Fail(ErrAuthenticationFailed());
  }
  return plain;
}

}  // namespace

Result<Bytes> ChaCha20Poly1305Seal(const Secret& key, ByteView nonce, ByteView plaintext,
                                   ByteView associated_data) {
  return SodiumSeal(crypto_aead_chacha20poly1305_ietf_encrypt, kChaCha20Poly1305NonceSize, key, nonce,
                    plaintext, associated_data);
}

Result<Secret> ChaCha20Poly1305Open(const Secret& key, ByteView nonce, ByteView sealed,
                                    ByteView associated_data) {
  return SodiumOpen(crypto_aead_chacha20poly1305_ietf_decrypt, kChaCha20Poly1305NonceSize, key, nonce,
                    sealed, associated_data);
}

Result<Bytes> XChaCha20Poly1305Seal(const Secret& key, ByteView nonce, ByteView plaintext,
                                    ByteView associated_data) {
  return SodiumSeal(crypto_aead_xchacha20poly1305_ietf_encrypt, kXChaCha20Poly1305NonceSize, key,
                    nonce, plaintext, associated_data);
}

Result<Secret> XChaCha20Poly1305Open(const Secret& key, ByteView nonce, ByteView sealed,
                                     ByteView associated_data) {
  return SodiumOpen(crypto_aead_xchacha20poly1305_ietf_decrypt, kXChaCha20Poly1305NonceSize, key,
                    nonce, sealed, associated_data);
}

// ---- AES-256-GCM over OpenSSL EVP -----------------------------------------------------------------

namespace {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// EVP takes int lengths, so long inputs go through in slices.
constexpr std::size_t kSlice = std::size_t{1} << 30;

bool FeedAad(EVP_CIPHER_CTX* ctx, ByteView ad, bool encrypt) {
  while (!ad.empty()) {
    const std::size_t n = std::min(ad.size(), kSlice);
    int len = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &len, In(ad), static_cast<int>(n))
                     : EVP_DecryptUpdate(ctx, nullptr, &len, In(ad), static_cast<int>(n));
    if (ok != 1) return false;
    ad = ad.subspan(n);
  }
  return true;
}

// Runs `in` through the cipher into `out` (same length; GCM is a stream mode).
bool FeedData(EVP_CIPHER_CTX* ctx, ByteView in, std::byte* out, bool encrypt) {
  while (!in.empty()) {
    const std::size_t n = std::min(in.size(), kSlice);
    int len = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, Out(out), &len, In(in), static_cast<int>(n))
                     : EVP_DecryptUpdate(ctx, Out(out), &len, In(in), static_cast<int>(n));
    if (ok != 1 || static_cast<std::size_t>(len) != n) return false;
    in = in.subspan(n);
    out += n;
  }
  return true;
}

}  // namespace

Result<Bytes> Aes256GcmSeal(const Secret& key, ByteView nonce, ByteView plaintext,
                            ByteView associated_data) {
  if (auto s = CheckSizes(key, nonce, kAes256GcmNonceSize); !s) return Fail(s.error());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(ErrCryptoFailure());
  Bytes out(plaintext.size() + kAeadTagSize);
  int len = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, In(key.View()), In(nonce)) != 1 ||
      !FeedAad(ctx.get(), associated_data, true) ||
      !FeedData(ctx.get(), plaintext, out.data(), true) ||
      EVP_EncryptFinal_ex(ctx.get(), Out(out.data() + plaintext.size()), &len) != 1 || len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAeadTagSize),
                          out.data() + plaintext.size()) != 1) {
    return Fail(ErrCryptoFailure());
  }
  return out;
}

Status Aes256GcmOpenInto(const Secret& key, ByteView nonce, ByteView sealed, ByteView associated_data,
                         std::span<std::byte> plaintext) {
  if (auto s = CheckSizes(key, nonce, kAes256GcmNonceSize); !s) return Fail(s.error());
  if (sealed.size() < kAeadTagSize) return Fail(ErrAuthenticationFailed());
  const ByteView ciphertext = sealed.first(sealed.size() - kAeadTagSize);
  if (plaintext.size() != ciphertext.size()) return Fail(ErrCryptoFailure());
  unsigned char tag[kAeadTagSize];
  std::memcpy(tag, sealed.data() + ciphertext.size(), kAeadTagSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(ErrCryptoFailure());
  // Never hand out unauthenticated plaintext: on every failure the output is zeroed.
  auto refuse = [&](const Error& error) -> Status {
    if (!plaintext.empty()) sodium_memzero(plaintext.data(), plaintext.size());
    return Fail(error);
  };
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, In(key.View()), In(nonce)) != 1 ||
      !FeedAad(ctx.get(), associated_data, false) || !FeedData(ctx.get(), ciphertext, plaintext.data(), false) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAeadTagSize), tag) != 1) {
    return refuse(ErrCryptoFailure());
  }
  unsigned char final_block[16];
  int len = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), final_block, &len) != 1) return refuse(ErrAuthenticationFailed());
  return Ok();
}

Result<Secret> Aes256GcmOpen(const Secret& key, ByteView nonce, ByteView sealed,
                             ByteView associated_data) {
  if (auto s = CheckSizes(key, nonce, kAes256GcmNonceSize); !s) return Fail(s.error());
  if (sealed.size() < kAeadTagSize) return Fail(ErrAuthenticationFailed());
  Secret plain = Secret::Zeroed(sealed.size() - kAeadTagSize);
  if (Status s = Aes256GcmOpenInto(key, nonce, sealed, associated_data, plain.Mutable()); !s) {
    plain.Wipe();
    return Fail(s.error());
  }
  return plain;
}

}  // namespace kiv::crypto
