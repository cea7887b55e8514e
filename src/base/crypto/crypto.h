// Cryptographic primitives used by the system, over libsodium and OpenSSL 3. Nothing else in the
// project calls those libraries' C APIs directly.
//
// Secret inputs (keys) are taken as kiv::Secret; keys and derived secrets are returned as
// kiv::Secret, public values as fixed-size arrays or kiv::Bytes. Failures are kiv::Error values,
// identified with kiv::Is against the sentinels below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/secret/secret.h"

namespace kiv::crypto {

const Error& ErrAuthenticationFailed();  // "authentication failed": an AEAD open was refused
const Error& ErrBadKeyLength();          // "bad key length"
const Error& ErrBadNonceLength();        // "bad nonce length"
const Error& ErrInvalidKey();            // "invalid key": right length, but unusable
const Error& ErrInvalidSignature();      // "invalid signature"
const Error& ErrWeakSharedSecret();      // "all-zero shared secret"
const Error& ErrInvalidParameters();     // "invalid parameters": KDF costs or output length
const Error& ErrInvalidPoint();          // "invalid point": not a usable group element
const Error& ErrCryptoFailure();         // "crypto library failure": the library itself failed

// ---- Random bytes -------------------------------------------------------------------------------
void RandomFill(std::span<std::byte> out);
Bytes RandomBytes(std::size_t size);

// ---- Constant-time comparison ---------------------------------------------------------------------
// False when the lengths differ (lengths are not treated as secret).
bool ConstantTimeEqual(ByteView a, ByteView b);

// ---- Hashes ---------------------------------------------------------------------------------------
inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kSha1Size = 20;
using Sha256Digest = std::array<std::byte, kSha256Size>;
using Sha1Digest = std::array<std::byte, kSha1Size>;

Sha256Digest Sha256(ByteView data);
// The SHA-256 digests of two inputs, each what Sha256 gives for it. With the processor's SHA
// instructions the two are hashed in step, in about the time the longer takes alone.
std::pair<Sha256Digest, Sha256Digest> Sha256Pair(ByteView a, ByteView b);

// Incremental SHA-256. Copyable, so a running digest can be forked; a moved-from hasher starts
// again from no input.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher& other);
  Sha256Hasher& operator=(const Sha256Hasher& other);
  Sha256Hasher(Sha256Hasher&& other) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;

  Sha256Hasher& Update(ByteView data);
  // The digest of everything written so far; the hasher stays usable for more input.
  Sha256Digest Digest() const;

 private:
  // The library's digest context, kept opaque here; null until the first input.
  void* context_ = nullptr;
};

// SHA-1, for formats that still name it (never for new signatures).
Sha1Digest Sha1(ByteView data);

// ---- HMAC and HKDF (SHA-256) ---------------------------------------------------------------------
Sha256Digest HmacSha256(ByteView key, ByteView data);

// RFC 5869. Extract gives the 32-byte pseudo-random key; Expand gives `length` bytes
// (1 .. 255 * 32) from a pseudo-random key of at least 32 bytes.
Secret HkdfSha256Extract(ByteView salt, ByteView input_key_material);
Result<Secret> HkdfSha256Expand(ByteView prk, ByteView info, std::size_t length);
Result<Secret> HkdfSha256(ByteView input_key_material, ByteView salt, ByteView info,
                          std::size_t length);

// ---- Ed25519 --------------------------------------------------------------------------------------
inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519SecretKeySize = 64;  // seed followed by the public key
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;
using Ed25519PublicKey = std::array<std::byte, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<std::byte, kEd25519SignatureSize>;

struct Ed25519KeyPair {
  Ed25519PublicKey public_key;
  Secret secret_key;  // the 64-byte form
};

Ed25519KeyPair Ed25519Generate();
// From a 32-byte seed.
Result<Ed25519KeyPair> Ed25519FromSeed(const Secret& seed);
// From the 64-byte form; refused (ErrInvalidKey) when its public half does not belong to its seed.
Result<Ed25519KeyPair> Ed25519FromSecretKey(const Secret& secret_key);
// The public key of a 32-byte seed or a 64-byte secret key.
Result<Ed25519PublicKey> Ed25519PublicKeyOf(const Secret& seed_or_secret_key);
// The 32-byte seed of a 32-byte seed or a 64-byte secret key.
Result<Secret> Ed25519SeedOf(const Secret& seed_or_secret_key);
// Signs with a 32-byte seed or a 64-byte secret key (whose halves must agree).
Result<Ed25519Signature> Ed25519Sign(const Secret& seed_or_secret_key, ByteView message);
// A signing key checked once, as Ed25519Sign checks it, and kept in its 64-byte form in secret
// memory, for a holder that signs many messages with one key: each Sign is the signature alone,
// equal to Ed25519Sign's. Not safe to Wipe while another thread signs.
class Ed25519Signer {
 public:
  // An empty signer: every Sign fails.
  Ed25519Signer() = default;
  // From a 32-byte seed or a 64-byte secret key (whose halves must agree).
  static Result<Ed25519Signer> New(const Secret& seed_or_secret_key);

  // ErrInvalidKey once wiped (or when empty).
  Result<Ed25519Signature> Sign(ByteView message) const;
  const Ed25519PublicKey& PublicKey() const { return public_key_; }
  bool Empty() const { return secret_key_.empty(); }
  // Wipes the key now; the signer becomes empty.
  void Wipe() noexcept { secret_key_.Wipe(); }

 private:
  Ed25519PublicKey public_key_{};
  Secret secret_key_;
};
// Ok, or ErrInvalidSignature (also for a signature of the wrong length); ErrBadKeyLength for a
// public key that is not 32 bytes.
Status Ed25519Verify(ByteView public_key, ByteView message, ByteView signature);

// ---- The edwards25519 group ----------------------------------------------------------------------
// Prime-order group operations for protocols built on the curve (password-authenticated key
// exchange). Points are 32-byte canonical encodings; scalars are 32-byte little-endian integers
// below the group order l, held as Secret.
//
// Points accepted as input must be canonical, on the curve, in the prime-order subgroup and not of
// small order (ErrInvalidPoint otherwise). Scalar multiplication refuses a zero or non-canonical
// scalar (ErrInvalidKey) and a result that is the identity (ErrInvalidPoint). Addition and
// subtraction may give the identity (encoded 01 00 .. 00), which no other operation accepts.
inline constexpr std::size_t kEd25519PointSize = 32;
inline constexpr std::size_t kEd25519ScalarSize = 32;
using Ed25519Point = std::array<std::byte, kEd25519PointSize>;

Result<Ed25519Point> Ed25519PointFromBytes(ByteView encoded);
Result<Ed25519Point> Ed25519PointAdd(const Ed25519Point& p, const Ed25519Point& q);
Result<Ed25519Point> Ed25519PointSub(const Ed25519Point& p, const Ed25519Point& q);
Result<Ed25519Point> Ed25519ScalarMult(const Secret& scalar, const Ed25519Point& point);
Result<Ed25519Point> Ed25519ScalarMultBase(const Secret& scalar);

// Any point on the curve, small-order and torsion points included, for protocols that clear the
// cofactor themselves. FromBytes takes only the canonical encoding (y below p, no sign bit on
// x = 0): it decodes, encodes again and compares. Sub works on any curve points and may give the
// identity. ScalarMultCofactor gives scalar * (8 * point); it refuses a result that is the identity
// (ErrInvalidPoint) and a zero or non-canonical scalar (ErrInvalidKey).
Result<Ed25519Point> Ed25519CurvePointFromBytes(ByteView encoded);
Result<Ed25519Point> Ed25519CurvePointSub(const Ed25519Point& p, const Ed25519Point& q);
Result<Ed25519Point> Ed25519ScalarMultCofactor(const Secret& scalar, const Ed25519Point& point);
// Whether the encoding is the identity point's (01 00 .. 00).
bool Ed25519IsIdentity(const Ed25519Point& p);

// A uniformly random non-zero scalar.
Secret Ed25519ScalarRandom();
// A little-endian integer of at most 64 bytes, reduced modulo l.
Result<Secret> Ed25519ScalarReduce(ByteView little_endian);
// Arithmetic modulo l on 32-byte scalars (ErrBadKeyLength otherwise).
Result<Secret> Ed25519ScalarAdd(const Secret& a, const Secret& b);
Result<Secret> Ed25519ScalarSub(const Secret& a, const Secret& b);
Result<Secret> Ed25519ScalarMul(const Secret& a, const Secret& b);
Result<Secret> Ed25519ScalarNegate(const Secret& a);

// ---- X25519 ---------------------------------------------------------------------------------------
inline constexpr std::size_t kX25519KeySize = 32;
using X25519PublicKey = std::array<std::byte, kX25519KeySize>;

struct X25519KeyPair {
  X25519PublicKey public_key;
  Secret private_key;
};

X25519KeyPair X25519Generate();
Result<X25519KeyPair> X25519FromPrivateKey(const Secret& private_key);
// The shared secret of a private key and a peer's public key; refuses a result of all zeros
// (a peer key of small order) with ErrWeakSharedSecret.
Result<Secret> X25519(const Secret& private_key, ByteView peer_public_key);

// ---- AEAD -----------------------------------------------------------------------------------------
// Seal returns the ciphertext followed by the 16-byte tag; Open takes that form and refuses
// anything that does not authenticate (ciphertext, tag, nonce or associated data changed) with
// ErrAuthenticationFailed. Keys are 32 bytes.
inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kChaCha20Poly1305NonceSize = 12;
inline constexpr std::size_t kXChaCha20Poly1305NonceSize = 24;
inline constexpr std::size_t kAes256GcmNonceSize = 12;

Result<Bytes> ChaCha20Poly1305Seal(const Secret& key, ByteView nonce, ByteView plaintext,
                                   ByteView associated_data);
Result<Secret> ChaCha20Poly1305Open(const Secret& key, ByteView nonce, ByteView sealed,
                                    ByteView associated_data);

// 24-byte nonces, safe to choose at random.
Result<Bytes> XChaCha20Poly1305Seal(const Secret& key, ByteView nonce, ByteView plaintext,
                                    ByteView associated_data);
Result<Secret> XChaCha20Poly1305Open(const Secret& key, ByteView nonce, ByteView sealed,
                                     ByteView associated_data);

Result<Bytes> Aes256GcmSeal(const Secret& key, ByteView nonce, ByteView plaintext,
                            ByteView associated_data);
Result<Secret> Aes256GcmOpen(const Secret& key, ByteView nonce, ByteView sealed,
                             ByteView associated_data);
// The same, decrypting into `plaintext`, which must be exactly the plaintext's size (the sealed size
// less the tag; ErrCryptoFailure otherwise). Whatever does not authenticate leaves `plaintext`
// zeroed.
Status Aes256GcmOpenInto(const Secret& key, ByteView nonce, ByteView sealed, ByteView associated_data,
                         std::span<std::byte> plaintext);

// ---- Password hashing -----------------------------------------------------------------------------
struct ScryptParams {
  std::uint64_t n = 0;  // CPU/memory cost: a power of two greater than 1
  std::uint64_t r = 0;  // block size
  std::uint64_t p = 0;  // parallelism
  std::size_t length = 0;
};
// RFC 7914. ErrInvalidParameters for costs the algorithm does not allow.
Result<Secret> Scrypt(ByteView password, ByteView salt, const ScryptParams& params);

struct Argon2idParams {
  std::uint32_t time_cost = 0;   // passes, at least 1
  std::uint32_t memory_kib = 0;  // at least 8 KiB per lane
  std::uint32_t lanes = 0;       // parallelism, at least 1
  std::size_t length = 0;        // at least 4 bytes
};
// RFC 9106 (version 0x13). The optional secret value and associated data are the algorithm's K
// and X inputs.
Result<Secret> Argon2id(ByteView password, ByteView salt, const Argon2idParams& params,
                        ByteView secret = {}, ByteView associated_data = {});

}  // namespace kiv::crypto
