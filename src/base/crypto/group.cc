#include <sodium.h>

#include <cstring>

#include "base/crypto/crypto.h"
#include "base/crypto/internal.h"

namespace kiv::crypto {

using internal::In;
using internal::Out;

static_assert(crypto_core_ed25519_BYTES == kEd25519PointSize);
static_assert(crypto_core_ed25519_SCALARBYTES == kEd25519ScalarSize);
static_assert(crypto_core_ed25519_NONREDUCEDSCALARBYTES == 64);

namespace {

const unsigned char* P(const Ed25519Point& p) { return reinterpret_cast<const unsigned char*>(p.data()); }

// A 32-byte scalar that is below l and not zero. libsodium's multiplication would otherwise
// silently drop the top bit of a large scalar.
Status CheckScalar(const Secret& scalar) {
  if (scalar.size() != kEd25519ScalarSize) return Fail(ErrBadKeyLength());
  unsigned char wide[64] = {};
  std::memcpy(wide, scalar.data(), kEd25519ScalarSize);
  unsigned char reduced[kEd25519ScalarSize];
  crypto_core_ed25519_scalar_reduce(reduced, wide);
  const bool canonical = sodium_memcmp(reduced, scalar.data(), kEd25519ScalarSize) == 0;
  const bool zero = sodium_is_zero(reduced, kEd25519ScalarSize) == 1;
  sodium_memzero(wide, sizeof wide);
  sodium_memzero(reduced, sizeof reduced);
  if (!canonical || zero) return Fail(ErrInvalidKey());
  return Ok();
}

Status CheckLength(const Secret& s) {
  if (s.size() != kEd25519ScalarSize) return Fail(ErrBadKeyLength());
  return Ok();
}

}  // namespace

Result<Ed25519Point> Ed25519PointFromBytes(ByteView encoded) {
  internal::Init();
  if (encoded.size() != kEd25519PointSize || crypto_core_ed25519_is_valid_point(In(encoded)) != 1) {
    return Fail(ErrInvalidPoint());
  }
  Ed25519Point out;
  std::memcpy(out.data(), encoded.data(), out.size());
  return out;
}

Result<Ed25519Point> Ed25519PointAdd(const Ed25519Point& p, const Ed25519Point& q) {
  internal::Init();
  Ed25519Point out;
  // libsodium checks only that both decode as curve points; hold them to the input rule.
  if (crypto_core_ed25519_is_valid_point(P(p)) != 1 || crypto_core_ed25519_is_valid_point(P(q)) != 1 ||
      crypto_core_ed25519_add(Out(out.data()), P(p), P(q)) != 0) {
    return Fail(ErrInvalidPoint());
  }
  return out;
}

Result<Ed25519Point> Ed25519PointSub(const Ed25519Point& p, const Ed25519Point& q) {
  internal::Init();
  Ed25519Point out;
  if (crypto_core_ed25519_is_valid_point(P(p)) != 1 || crypto_core_ed25519_is_valid_point(P(q)) != 1 ||
      crypto_core_ed25519_sub(Out(out.data()), P(p), P(q)) != 0) {
    return Fail(ErrInvalidPoint());
  }
  return out;
}

Result<Ed25519Point> Ed25519ScalarMult(const Secret& scalar, const Ed25519Point& point) {
  internal::Init();
  if (auto s = CheckScalar(scalar); !s) return Fail(s.error());
  Ed25519Point out;
  // Refuses points off the prime-order subgroup and an identity result.
  if (crypto_scalarmult_ed25519_noclamp(Out(out.data()), In(scalar.View()), P(point)) != 0) {
    return Fail(ErrInvalidPoint());
  }
  return out;
}

Result<Ed25519Point> Ed25519ScalarMultBase(const Secret& scalar) {
  internal::Init();
  if (auto s = CheckScalar(scalar); !s) return Fail(s.error());
  Ed25519Point out;
  if (crypto_scalarmult_ed25519_base_noclamp(Out(out.data()), In(scalar.View())) != 0) {
    return Fail(ErrInvalidPoint());
  }
  return out;
}

namespace {

constexpr unsigned char kIdentity[kEd25519PointSize] = {1};

// Adds two curve points; libsodium's addition checks only that each decodes to a point on the
// curve, whatever its order.
bool AddAny(unsigned char* out, const unsigned char* p, const unsigned char* q) {
  return crypto_core_ed25519_add(out, p, q) == 0;
}

}  // namespace

bool Ed25519IsIdentity(const Ed25519Point& p) {
  return sodium_memcmp(P(p), kIdentity, kEd25519PointSize) == 0;
}

Result<Ed25519Point> Ed25519CurvePointFromBytes(ByteView encoded) {
  internal::Init();
  if (encoded.size() != kEd25519PointSize) return Fail(ErrInvalidPoint());
  Ed25519Point out;
  // Adding the identity decodes the input and writes the point's canonical encoding, which must be
  // the input itself: a y of p or more, or a sign bit on x = 0, encodes differently.
  if (!AddAny(Out(out.data()), In(encoded), kIdentity) ||
      std::memcmp(out.data(), encoded.data(), kEd25519PointSize) != 0) {
    return Fail(ErrInvalidPoint());
  }
  return out;
}

Result<Ed25519Point> Ed25519CurvePointSub(const Ed25519Point& p, const Ed25519Point& q) {
  internal::Init();
  Ed25519Point out;
  if (crypto_core_ed25519_sub(Out(out.data()), P(p), P(q)) != 0) return Fail(ErrInvalidPoint());
  return out;
}

Result<Ed25519Point> Ed25519ScalarMultCofactor(const Secret& scalar, const Ed25519Point& point) {
  internal::Init();
  if (auto s = CheckScalar(scalar); !s) return Fail(s.error());
  // Three doublings clear any small-order component; what is left lies in the prime-order
  // subgroup, where libsodium's multiplication accepts it, unless it is the identity.
  Ed25519Point cleared = point;
  for (int i = 0; i < 3; ++i) {
    Ed25519Point doubled;
    if (!AddAny(Out(doubled.data()), P(cleared), P(cleared))) return Fail(ErrInvalidPoint());
    cleared = doubled;
  }
  if (Ed25519IsIdentity(cleared)) return Fail(ErrInvalidPoint());
  Ed25519Point out;
  if (crypto_scalarmult_ed25519_noclamp(Out(out.data()), In(scalar.View()), P(cleared)) != 0) {
    return Fail(ErrInvalidPoint());
  }
  return out;
}

Secret Ed25519ScalarRandom() {
  internal::Init();
  Secret out = Secret::Zeroed(kEd25519ScalarSize);
  do {
    crypto_core_ed25519_scalar_random(Out(out.Mutable().data()));
  } while (sodium_is_zero(In(out.View()), out.size()) == 1);
  return out;
}

Result<Secret> Ed25519ScalarReduce(ByteView little_endian) {
  internal::Init();
  if (little_endian.size() > 64) return Fail(ErrInvalidParameters());
  Secret wide = Secret::Zeroed(64);
  if (!little_endian.empty()) std::memcpy(wide.Mutable().data(), little_endian.data(), little_endian.size());
  Secret out = Secret::Zeroed(kEd25519ScalarSize);
  crypto_core_ed25519_scalar_reduce(Out(out.Mutable().data()), In(wide.View()));
  return out;
}

Result<Secret> Ed25519ScalarAdd(const Secret& a, const Secret& b) {
  if (auto s = CheckLength(a); !s) return Fail(s.error());
  if (auto s = CheckLength(b); !s) return Fail(s.error());
  Secret out = Secret::Zeroed(kEd25519ScalarSize);
  crypto_core_ed25519_scalar_add(Out(out.Mutable().data()), In(a.View()), In(b.View()));
  return out;
}

Result<Secret> Ed25519ScalarSub(const Secret& a, const Secret& b) {
  if (auto s = CheckLength(a); !s) return Fail(s.error());
  if (auto s = CheckLength(b); !s) return Fail(s.error());
  Secret out = Secret::Zeroed(kEd25519ScalarSize);
  crypto_core_ed25519_scalar_sub(Out(out.Mutable().data()), In(a.View()), In(b.View()));
  return out;
}

Result<Secret> Ed25519ScalarMul(const Secret& a, const Secret& b) {
  if (auto s = CheckLength(a); !s) return Fail(s.error());
  if (auto s = CheckLength(b); !s) return Fail(s.error());
  Secret out = Secret::Zeroed(kEd25519ScalarSize);
  crypto_core_ed25519_scalar_mul(Out(out.Mutable().data()), In(a.View()), In(b.View()));
  return out;
}

Result<Secret> Ed25519ScalarNegate(const Secret& a) {
  if (auto s = CheckLength(a); !s) return Fail(s.error());
  Secret out = Secret::Zeroed(kEd25519ScalarSize);
  crypto_core_ed25519_scalar_negate(Out(out.Mutable().data()), In(a.View()));
  return out;
}

}  // namespace kiv::crypto
