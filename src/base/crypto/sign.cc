#include <sodium.h>

#include <cstring>

#include "base/crypto/crypto.h"
#include "base/crypto/internal.h"

namespace kiv::crypto {

using internal::In;
using internal::Out;

static_assert(crypto_sign_SEEDBYTES == kEd25519SeedSize);
static_assert(crypto_sign_SECRETKEYBYTES == kEd25519SecretKeySize);
static_assert(crypto_sign_PUBLICKEYBYTES == kEd25519PublicKeySize);
static_assert(crypto_sign_BYTES == kEd25519SignatureSize);
static_assert(crypto_scalarmult_BYTES == kX25519KeySize);
static_assert(crypto_scalarmult_SCALARBYTES == kX25519KeySize);

namespace {

Ed25519KeyPair PairFromSeed(const std::byte* seed) {
  internal::Init();
  Ed25519KeyPair pair{{}, Secret::Zeroed(kEd25519SecretKeySize)};
  crypto_sign_seed_keypair(Out(pair.public_key.data()), Out(pair.secret_key.Mutable().data()),
                           reinterpret_cast<const unsigned char*>(seed));
  return pair;
}

// The key pair of a 32-byte seed or of a 64-byte secret key whose public half matches its seed.
// Signing with a mismatched public half would leak the private scalar, so it is refused here.
Result<Ed25519KeyPair> Pair(const Secret& key) {
  if (key.size() == kEd25519SeedSize) return PairFromSeed(key.data());
  if (key.size() != kEd25519SecretKeySize) return Fail(ErrBadKeyLength());
  Ed25519KeyPair pair = PairFromSeed(key.data());
  if (!pair.secret_key.Equals(key.View())) return Fail(ErrInvalidKey());
  return pair;
}

}  // namespace

Ed25519KeyPair Ed25519Generate() {
  Secret seed = Secret::Random(kEd25519SeedSize);
  return PairFromSeed(seed.data());
}

Result<Ed25519KeyPair> Ed25519FromSeed(const Secret& seed) {
  if (seed.size() != kEd25519SeedSize) return Fail(ErrBadKeyLength());
  return PairFromSeed(seed.data());
}

Result<Ed25519KeyPair> Ed25519FromSecretKey(const Secret& secret_key) {
  if (secret_key.size() != kEd25519SecretKeySize) return Fail(ErrBadKeyLength());
  return Pair(secret_key);
}

Result<Ed25519PublicKey> Ed25519PublicKeyOf(const Secret& seed_or_secret_key) {
  auto pair = Pair(seed_or_secret_key);
  if (!pair) return Fail(pair.error());
  return pair->public_key;
}

Result<Secret> Ed25519SeedOf(const Secret& seed_or_secret_key) {
  auto pair = Pair(seed_or_secret_key);
  if (!pair) return Fail(pair.error());
  return Secret(pair->secret_key.View().first(kEd25519SeedSize));
}

Result<Ed25519Signature> Ed25519Sign(const Secret& seed_or_secret_key, ByteView message) {
  auto pair = Pair(seed_or_secret_key);
  if (!pair) return Fail(pair.error());
  Ed25519Signature sig;
  crypto_sign_detached(Out(sig.data()), nullptr, In(message), message.size(),
                       In(pair->secret_key.View()));
  return sig;
}

Result<Ed25519Signer> Ed25519Signer::New(const Secret& seed_or_secret_key) {
  auto pair = Pair(seed_or_secret_key);
  if (!pair) return Fail(pair.error());
  Ed25519Signer signer;
  signer.public_key_ = pair->public_key;
  signer.secret_key_ = std::move(pair->secret_key);
  return signer;
}

Result<Ed25519Signature> Ed25519Signer::Sign(ByteView message) const {
  if (secret_key_.size() != kEd25519SecretKeySize) return Fail(ErrInvalidKey());
  Ed25519Signature sig;
  crypto_sign_detached(Out(sig.data()), nullptr, In(message), message.size(), In(secret_key_.View()));
  return sig;
}

Status Ed25519Verify(ByteView public_key, ByteView message, ByteView signature) {
  internal::Init();
  if (public_key.size() != kEd25519PublicKeySize) return Fail(ErrBadKeyLength());
  if (signature.size() != kEd25519SignatureSize) return Fail(ErrInvalidSignature());
  if (crypto_sign_verify_detached(In(signature), In(message), message.size(), In(public_key)) != 0) {
    return Fail(ErrInvalidSignature());
  }
  return Ok();
}

// ---- X25519 ---------------------------------------------------------------------------------------

X25519KeyPair X25519Generate() {
  internal::Init();
  X25519KeyPair pair{{}, Secret::Random(kX25519KeySize)};
  crypto_scalarmult_base(Out(pair.public_key.data()), In(pair.private_key.View()));
  return pair;
}

Result<X25519KeyPair> X25519FromPrivateKey(const Secret& private_key) {
  internal::Init();
  if (private_key.size() != kX25519KeySize) return Fail(ErrBadKeyLength());
  X25519KeyPair pair{{}, private_key.Clone()};
  crypto_scalarmult_base(Out(pair.public_key.data()), In(pair.private_key.View()));
  return pair;
}

Result<Secret> X25519(const Secret& private_key, ByteView peer_public_key) {
  internal::Init();
  if (private_key.size() != kX25519KeySize || peer_public_key.size() != kX25519KeySize) {
    return Fail(ErrBadKeyLength());
  }
  Secret shared = Secret::Zeroed(kX25519KeySize);
  // libsodium refuses (-1) exactly when the result is all zeros.
  if (crypto_scalarmult(Out(shared.Mutable().data()), In(private_key.View()), In(peer_public_key)) !=
      0) {
    return Fail(ErrWeakSharedSecret());
  }
  return shared;
}

}  // namespace kiv::crypto
