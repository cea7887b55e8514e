#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/crypto/crypto_testing.h"

namespace kiv::crypto {
namespace {

using testing::Hex;
using testing::SecretHex;
using testing::ToHex;

const char kBase[] = "5866666666666666666666666666666666666666666666666666666666666666";
const char kIdentity[] = "0100000000000000000000000000000000000000000000000000000000000000";
const char kOrder[] = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

Secret Scalar(std::uint8_t small) {
  Bytes b(32);
  b[0] = std::byte{small};
  return Secret(b);
}

Ed25519Point Point(std::string_view hex) {
  auto p = Ed25519PointFromBytes(Hex(hex));
  EXPECT_TRUE(p.has_value()) << hex;
  return p ? *p : Ed25519Point{};
}

TEST(Ed25519GroupTest, BaseAndPublicKeyVectors) {
  EXPECT_EQ(ToHex(*Ed25519ScalarMultBase(Scalar(1))), kBase);
  // RFC 8032 test 1: the public key is [s]B for s the clamped first half of SHA-512(seed)
  // (section 5.1.5); B has order l, so s reduced modulo l gives the same point.
  auto s = Ed25519ScalarReduce(Hex("307c83864f2833cb427a2ef1c00a013cfdff2768d980c0a3a520f006904de94f"));
  ASSERT_TRUE(s.has_value());
  auto pub = Ed25519ScalarMultBase(*s);
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(ToHex(*pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto via_point = Ed25519ScalarMult(*s, Point(kBase));
  ASSERT_TRUE(via_point.has_value());
  EXPECT_EQ(*via_point, *pub);
}

TEST(Ed25519GroupTest, ScalarReduction) {
  struct Case {
    std::string in, out;
  } const cases[] = {
      {kOrder, std::string(64, '0')},
      {"eed3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010",
       "0100000000000000000000000000000000000000000000000000000000000000"},
      {"05", "0500000000000000000000000000000000000000000000000000000000000000"},
      {"", std::string(64, '0')},
      {std::string(128, 'f'), "000f9c44e31106a447938568a71b0ed065bef517d273ecce3d9a307c1b419903"},
  };
  for (const auto& c : cases) {
    auto r = Ed25519ScalarReduce(Hex(c.in));
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(ToHex(r->View()), c.out) << c.in;
  }
  auto too_long = Ed25519ScalarReduce(Bytes(65));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_TRUE(Is(too_long.error(), ErrInvalidParameters()));
}

TEST(Ed25519GroupTest, OperationsAgreeWithTheGroupLaw) {
  for (int round = 0; round < 8; ++round) {
    const Secret a = Ed25519ScalarRandom(), b = Ed25519ScalarRandom();
    const Ed25519Point point_a = *Ed25519ScalarMultBase(a), point_b = *Ed25519ScalarMultBase(b);
    EXPECT_EQ(*Ed25519ScalarMultBase(*Ed25519ScalarAdd(a, b)), *Ed25519PointAdd(point_a, point_b));
    EXPECT_EQ(*Ed25519ScalarMultBase(*Ed25519ScalarSub(a, b)), *Ed25519PointSub(point_a, point_b));
    // Both sides of a Diffie-Hellman style exchange meet at [ab]G.
    const Ed25519Point ab = *Ed25519ScalarMultBase(*Ed25519ScalarMul(a, b));
    EXPECT_EQ(*Ed25519ScalarMult(a, point_b), ab);
    EXPECT_EQ(*Ed25519ScalarMult(b, point_a), ab);
    // a + (-a) is zero: the point sum is the identity, which nothing else accepts.
    const Ed25519Point minus_a = *Ed25519ScalarMultBase(*Ed25519ScalarNegate(a));
    EXPECT_EQ(ToHex(*Ed25519PointAdd(point_a, minus_a)), kIdentity);
    EXPECT_EQ(ToHex(*Ed25519PointSub(point_a, point_a)), kIdentity);
    EXPECT_EQ(*Ed25519PointAdd(*Ed25519PointSub(point_a, point_b), point_b), point_a);
  }
}

TEST(Ed25519GroupTest, RefusesPointsOutsideThePrimeOrderGroup) {
  const char* bad[] = {
      kIdentity,                                                           // small order
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = -1, order 2
      "0000000000000000000000000000000000000000000000000000000000000000",  // y = 0, order 4
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1: not canonical
      "5866666666666666666666666666666666666666666666666666666666666666ff",  // 33 bytes
      "58666666666666666666666666666666666666666666666666666666666666",    // 31 bytes
  };
  const Ed25519Point g = Point(kBase);
  for (const char* hex : bad) {
    const Bytes b = Hex(hex);
    auto r = Ed25519PointFromBytes(b);
    ASSERT_FALSE(r.has_value()) << hex;
    EXPECT_TRUE(Is(r.error(), ErrInvalidPoint())) << hex;
    if (b.size() != 32) continue;
    Ed25519Point p;
    std::copy(b.begin(), b.end(), p.begin());
    EXPECT_TRUE(Is(Ed25519PointAdd(g, p).error(), ErrInvalidPoint())) << hex;
    EXPECT_TRUE(Is(Ed25519PointSub(p, g).error(), ErrInvalidPoint())) << hex;
    EXPECT_TRUE(Is(Ed25519ScalarMult(Scalar(3), p).error(), ErrInvalidPoint())) << hex;
  }
}

TEST(Ed25519GroupTest, CurvePointsOfAnyOrderDecodeOnlyInTheirCanonicalEncoding) {
  struct Case {
    const char* hex;
    bool ok;
  };
  const Case cases[] = {
      {kBase, true},
      {kIdentity, true},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},   // order 2
      {"0000000000000000000000000000000000000000000000000000000000000080", true},   // order 4, x < 0
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", true},   // order 8
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p + 1
      {"0100000000000000000000000000000000000000000000000000000000000080", false},  // x = 0 with a sign
      {"0200000000000000000000000000000000000000000000000000000000000000", false},  // off the curve
      {"58666666666666666666666666666666666666666666666666666666666666", false},    // 31 bytes
  };
  for (const Case& c : cases) {
    auto p = Ed25519CurvePointFromBytes(Hex(c.hex));
    EXPECT_EQ(p.has_value(), c.ok) << c.hex;
    if (p) {
      EXPECT_EQ(ToHex(*p), c.hex);
    }
  }
}

TEST(Ed25519GroupTest, CofactorMultiplicationClearsTorsionAndRefusesTheIdentity) {
  const Ed25519Point g = Point(kBase);
  const Ed25519Point order8 = *Ed25519CurvePointFromBytes(
      Hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"));
  const Ed25519Point identity = *Ed25519CurvePointFromBytes(Hex(kIdentity));
  // g + t, written as g - (identity - t) since the strict addition refuses t.
  const Ed25519Point g_t = *Ed25519CurvePointSub(g, *Ed25519CurvePointSub(identity, order8));
  ASSERT_NE(ToHex(g_t), ToHex(g));
  const Ed25519Point eight_g = *Ed25519ScalarMult(Scalar(8), g);
  EXPECT_EQ(ToHex(*Ed25519ScalarMultCofactor(Scalar(1), g_t)), ToHex(eight_g));
  EXPECT_EQ(ToHex(*Ed25519ScalarMultCofactor(Scalar(5), g)), ToHex(*Ed25519ScalarMult(Scalar(40), g)));
  for (const Ed25519Point& small : {identity, order8}) {
    auto k = Ed25519ScalarMultCofactor(Scalar(7), small);
    ASSERT_FALSE(k);
    EXPECT_TRUE(Is(k.error(), ErrInvalidPoint()));
  }
  EXPECT_TRUE(Ed25519IsIdentity(*Ed25519CurvePointSub(g, g)));
  EXPECT_FALSE(Ed25519IsIdentity(g));
  EXPECT_TRUE(Is(Ed25519ScalarMultCofactor(Scalar(0), g).error(), ErrInvalidKey()));
}

TEST(Ed25519GroupTest, RefusesZeroAndNonCanonicalScalars) {
  const Ed25519Point g = Point(kBase);
  const Secret bad[] = {Scalar(0), SecretHex(kOrder),
                        SecretHex("eed3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"),
                        SecretHex(std::string(64, 'f'))};
  for (const Secret& s : bad) {
    EXPECT_TRUE(Is(Ed25519ScalarMultBase(s).error(), ErrInvalidKey()));
    EXPECT_TRUE(Is(Ed25519ScalarMult(s, g).error(), ErrInvalidKey()));
  }
  const Secret short_scalar = Secret::Random(31);
  EXPECT_TRUE(Is(Ed25519ScalarMultBase(short_scalar).error(), ErrBadKeyLength()));
  EXPECT_TRUE(Is(Ed25519ScalarAdd(short_scalar, Scalar(1)).error(), ErrBadKeyLength()));
  EXPECT_TRUE(Is(Ed25519ScalarMul(Scalar(1), short_scalar).error(), ErrBadKeyLength()));
  EXPECT_TRUE(Is(Ed25519ScalarNegate(short_scalar).error(), ErrBadKeyLength()));
  // l - 1 is the largest scalar accepted.
  EXPECT_TRUE(Ed25519ScalarMultBase(SecretHex("ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"))
                  .has_value());
}

TEST(Ed25519GroupTest, RandomScalarsAreCanonicalAndFresh) {
  const Secret a = Ed25519ScalarRandom(), b = Ed25519ScalarRandom();
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(*Ed25519ScalarReduce(a.View()) == a);
  EXPECT_TRUE(Ed25519ScalarMultBase(a).has_value());
}

}  // namespace
}  // namespace kiv::crypto
