#include "p2p/pairing/spake2.h"

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "p2p/pairing/authorization.h"
#include "p2p/pairing/code.h"

namespace kiv::p2p::pairing {
namespace {

using encoding::HexDecode;
using encoding::HexEncode;

// Printed by testdata/spake2_vectors.py, which computes them with hashlib's scrypt, cryptography's
// HKDF and ChaCha20-Poly1305, and K as (8*x*y)*G rather than by subtracting w*M.
constexpr std::string_view kPrincipal =
    "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";
constexpr std::string_view kW = "f3fc95f665ab16a953e3a0626e5bd2914b40c44ddad0a4d2ad4b7d5a0417540a";
constexpr std::string_view kWUnattended = "5d1cbdba3799d924f91a8b2f5966cd36f4f17ae875e5b372310951a9b4c3480b";
constexpr std::string_view kX = "5db9cd2cefadd4698500d4c25a43331a9f595e9eb8ff26af8510d6b30d6a6617";
constexpr std::string_view kY = "30d774b53e1a9114136429a96e32790cbacb52aaf1476b6043fdd02e77cc4360";
constexpr std::string_view kK = "4e802aa9fd26f2913a59266a4080d2f0a9f57e923b955f4bc4ba91700d1d25d8";
constexpr std::string_view kHostPub = "29acbae141bccaf0b22e1a94d34d0bc7361e526d0bfe12c89794bc9322966dd7";
constexpr std::string_view kHostID = "4kvettpbzr80kg1gtz55cz1ks943148m";
constexpr std::string_view kTT =
    "54000000000000006b69762d636c69656e743a30313233343536372d383961622d636465662d303132332d343536373839616263"
    "6465663a66656463626139382d373635342d333231302d666564632d6261393837363534333231302e000000000000006b6976"
    "2d636f6e6e6563746f723a346b7665747470627a7238306b673167747a3535637a316b733934333134386d2000000000000000"
    "5db9cd2cefadd4698500d4c25a43331a9f595e9eb8ff26af8510d6b30d6a6617200000000000000030d774b53e1a9114136429"
    "a96e32790cbacb52aaf1476b6043fdd02e77cc436020000000000000004e802aa9fd26f2913a59266a4080d2f0a9f57e923b95"
    "5f4bc4ba91700d1d25d820000000000000000a5417045a7d4badd2a4d0da4dc4404b91d25b6e62a0e353a916ab65f695fcf320"
    "0000000000000029acbae141bccaf0b22e1a94d34d0bc7361e526d0bfe12c89794bc9322966dd7";
constexpr std::string_view kKcA = "775eabd7e994f85b6a7f689e68ab0be4";
constexpr std::string_view kKcB = "e66ee327483b99b4ad0d1012acdd933c";
constexpr std::string_view kCA = "5969050ca52e2023e6beb9142ecb9ef32354fc3c8213c001a3d4ed6363f5f1c1";
constexpr std::string_view kCB = "93a961e7f0433916b7b23f49d6d3ce608ad36fc17ad3ffd6ab9031c99d05fe5a";
constexpr std::string_view kKch = "b6efc09595778c795f9b705189c6feec1b20848e64eafcf87cf536edd2284ef6";
constexpr std::string_view kPayload =
    R"({"v":2,"hostId":"4kvettpbzr80kg1gtz55cz1ks943148m","connectorVersion":"1.4.0","hostOs":"linux","hostName":"Lab Box","targets":["rdp","vnc"]})";
constexpr std::string_view kSealed =
    "83e2f2338f423d270f522cdabeba8aac7e0357779e72a253ef0a3b8deced5d84bb03f0c354def449046f5ad4f2d629bb6e932c"
    "69e4397e42df0f6fccc7409765fa345b6325579b94f5ab47ea04a8255818d85d02c686ae05d1c32efff22daf77e86d6bdd6b52"
    "f62e8c2833ccd04b730d4fd58a3123d6466708187689f5ca5c6448e8a190ca28c73cdded6ae45381e0b79eb5da6f1d2d249933"
    "1f7265";

Secret Reduced(unsigned first) {
  Bytes wide(64);
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<std::byte>(first + i);
  return *crypto::Ed25519ScalarReduce(wide);
}

std::string Hex(const Point& p) { return HexEncode(p); }
std::string Hex(const Secret& s) { return HexEncode(s.View()); }

TEST(DeriveW, MatchesTheIndependentScriptAndIgnoresHowTheCodeWasTyped) {
  auto w = DeriveW("7K3M", "Q8ZP4XWD");
  ASSERT_TRUE(w);
  EXPECT_EQ(Hex(*w), kW);
  auto typed = DeriveW("7k-3m", "q8zp-4xwd");
  ASSERT_TRUE(typed);
  EXPECT_TRUE(*typed == *w);
  auto other = DeriveW("7K3M", "Q8ZP4XWE");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other == *w);
  for (auto [r, s] : {std::pair<std::string_view, std::string_view>{"", "Q8ZP4XWD"}, {"7K3M", ""}, {"7K3U", "Q8ZP4XWD"}}) {
    auto bad = DeriveW(r, s);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(Is(bad.error(), ErrPairingFailed()));
  }
}

TEST(DeriveUnattendedW, MatchesTheScriptAndRefusesEachBadInput) {
  const Bytes salt = *HexDecode("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  const ByteView password = AsBytes("0123456789ABCDEFGHJKMNPQRS");
  constexpr std::string_view kUnattendedHost = "0123456789abcdefghjkmnpqrstvwxyz";
  auto w = DeriveUnattendedW(password, kUnattendedHost, 3, salt);
  ASSERT_TRUE(w);
  EXPECT_EQ(Hex(*w), kWUnattended);
  EXPECT_TRUE(*DeriveUnattendedW(AsBytes("0123-4567-89ab-cdef-ghjk-mnpq-rs"), kUnattendedHost, 3, salt) == *w);
  EXPECT_FALSE(*DeriveUnattendedW(password, kUnattendedHost, 4, salt) == *w);
  const Bytes short_salt(15);
  struct Case {
    std::string name;
    ByteView password;
    std::string_view host;
    std::uint64_t generation;
    ByteView salt;
  };
  const Case cases[] = {
      {"generation 0", password, kHostID, 0, salt},
      {"15-byte salt", password, kHostID, 3, short_salt},
      {"empty host id", password, "", 3, salt},
      {"25 symbols", AsBytes("0123456789ABCDEFGHJKMNPQR"), kHostID, 3, salt},
      {"27 symbols", AsBytes("0123456789ABCDEFGHJKMNPQRST"), kHostID, 3, salt},
      {"over 64 bytes", AsBytes("0123456789ABCDEFGHJKMNPQRS---------------------------------------"), kHostID, 3,
       salt},
  };
  for (const Case& c : cases) {
    auto bad = DeriveUnattendedW(c.password, c.host, c.generation, c.salt);
    ASSERT_FALSE(bad) << c.name;
    EXPECT_TRUE(Is(bad.error(), ErrPairingFailed())) << c.name;
  }
}

TEST(Spake2, OneExchangeMatchesTheIndependentScriptStepByStep) {
  const Secret w = *DeriveW("7K3M", "Q8ZP4XWD");
  const Secret x = Reduced(0x10);
  const Secret y = Reduced(0x90);
  const Point X = *PublicValue(x, w, SpakeM());
  const Point Y = *PublicValue(y, w, SpakeN());
  EXPECT_EQ(Hex(X), kX);
  EXPECT_EQ(Hex(Y), kY);
  const Point k_b = *SharedPoint(y, X, w, SpakeM());
  const Point k_a = *SharedPoint(x, Y, w, SpakeN());
  EXPECT_EQ(Hex(k_a), kK);
  EXPECT_EQ(Hex(k_b), kK);
  const Bytes host_pub = *HexDecode(kHostPub);
  ASSERT_EQ(DeriveHostID(host_pub), kHostID);
  const Secret tt = BuildTT(kPrincipal, kHostID, X, w, Y, k_a, host_pub);
  EXPECT_EQ(Hex(tt), kTT);
  auto ks = DeriveKeySchedule(tt.View());
  ASSERT_TRUE(ks);
  EXPECT_EQ(Hex(ks->KcA), kKcA);
  EXPECT_EQ(Hex(ks->KcB), kKcB);
  EXPECT_EQ(HexEncode(ConfirmationMAC(ks->KcA, tt.View())), kCA);
  EXPECT_EQ(HexEncode(ConfirmationMAC(ks->KcB, tt.View())), kCB);
  EXPECT_TRUE(VerifyConfirmationMAC(ks->KcA, tt.View(), *HexDecode(kCA)));
  EXPECT_FALSE(VerifyConfirmationMAC(ks->KcA, tt.View(), *HexDecode(kCB)));
  const Bytes ca = *HexDecode(kCA);
  EXPECT_FALSE(VerifyConfirmationMAC(ks->KcA, tt.View(), ByteView(ca).first(31)));
  auto kch = DeriveChannelKey(ks->Ke);
  ASSERT_TRUE(kch);
  EXPECT_EQ(Hex(*kch), kKch);
  auto sealed = SealChannel(*kch, kDirectionHostToDevice, 0, AsBytes("7K3M"), AsBytes(kPayload));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(HexEncode(*sealed), kSealed);
}

TEST(Spake2, WIsWrittenAsThirtyTwoBytesEvenWithHighZeros) {
  Bytes small(32);
  small[0] = std::byte{7};
  const Secret w(small);
  const Bytes be = WTTBytes(w);
  ASSERT_EQ(be.size(), 32u);
  EXPECT_EQ(be[31], std::byte{7});
  EXPECT_EQ(be[0], std::byte{0});
}

TEST(Spake2, ACodeOneSymbolOffGivesOtherKeys) {
  const Secret wa = *DeriveW("7K3M", "Q8ZP4XWD");
  const Secret wb = *DeriveW("7K3M", "Q8ZP4XWE");
  const Secret x = *MintScalar();
  const Secret y = *MintScalar();
  const Point X = *PublicValue(x, wa, SpakeM());
  const Point Y = *PublicValue(y, wb, SpakeN());
  const Point k_a = *SharedPoint(x, Y, wa, SpakeN());
  const Point k_b = *SharedPoint(y, X, wb, SpakeM());
  EXPECT_NE(Hex(k_a), Hex(k_b));
  const Bytes host_pub = *HexDecode(kHostPub);
  const Secret tt_a = BuildTT(kPrincipal, kHostID, X, wa, Y, k_a, host_pub);
  const Secret tt_b = BuildTT(kPrincipal, kHostID, X, wb, Y, k_b, host_pub);
  auto ks_a = DeriveKeySchedule(tt_a.View());
  auto ks_b = DeriveKeySchedule(tt_b.View());
  const auto mac_a = ConfirmationMAC(ks_a->KcA, tt_a.View());
  EXPECT_FALSE(VerifyConfirmationMAC(ks_b->KcA, tt_b.View(), mac_a));
}

// p + q on any curve points: p - (identity - q).
Point Add(const Point& p, const Point& q) {
  const Point identity = *DecodeCanonicalPoint(*HexDecode("0100000000000000000000000000000000000000000000000000000000000000"));
  return *crypto::Ed25519CurvePointSub(p, *crypto::Ed25519CurvePointSub(identity, q));
}

// The eight points of small order; the identity is the first.
const char* const kSmallOrder[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
};

TEST(DecodeCanonicalPoint, Table) {
  struct Case {
    std::string name;
    std::string hex;
    bool ok;
  };
  std::vector<Case> cases = {
      {"M", "d048032c6ea0b6d697ddc2e86bda85a33adac920f1bf18e1b0c6d166a5cecdaf", true},
      {"identity", kSmallOrder[0], true},
      {"order 2", kSmallOrder[1], true},
      {"order 4", kSmallOrder[2], true},
      {"order 8", kSmallOrder[4], true},
      // y = p + 1 encodes the identity's y unreduced.
      {"unreduced y", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      // y = 2^255 - 1, beyond p.
      {"y above p", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      // x = 0 written with its sign bit set.
      {"negative zero x", "0100000000000000000000000000000000000000000000000000000000000080", false},
      {"order 4 with a sign bit on x = 0", kSmallOrder[3], true},
      {"off the curve", "0200000000000000000000000000000000000000000000000000000000000000", false},
      {"31 bytes", "d048032c6ea0b6d697ddc2e86bda85a33adac920f1bf18e1b0c6d166a5cecd", false},
      {"33 bytes", "d048032c6ea0b6d697ddc2e86bda85a33adac920f1bf18e1b0c6d166a5cecdaf00", false},
  };
  for (const Case& c : cases) {
    auto got = DecodeCanonicalPoint(*HexDecode(c.hex));
    EXPECT_EQ(bool(got), c.ok) << c.name;
    if (!got) {
      EXPECT_TRUE(Is(got.error(), ErrPairingFailed())) << c.name;
    }
  }
}

TEST(SharedPoint, APeerValueOfWTimesTheBlindPlusSmallOrderGivesTheIdentityAndFails) {
  const Secret w = *DeriveW("7K3M", "Q8ZP4XWD");
  const Secret y = *MintScalar();
  const Point wm = *crypto::Ed25519ScalarMult(w, SpakeM());
  for (const char* t : kSmallOrder) {
    auto torsion = DecodeCanonicalPoint(*HexDecode(t));
    ASSERT_TRUE(torsion) << t;
    const Point X = Add(wm, *torsion);
    ASSERT_TRUE(DecodeCanonicalPoint(X)) << t;
    auto k = SharedPoint(y, X, w, SpakeM());
    ASSERT_FALSE(k) << t;
    EXPECT_TRUE(Is(k.error(), ErrPairingFailed()));
  }
}

TEST(SharedPoint, AnHonestValueWithATorsionPartStillAgrees) {
  // The cofactor multiplication clears the small-order part, so both sides reach the same K.
  const Secret w = *DeriveW("7K3M", "Q8ZP4XWD");
  const Secret x = *MintScalar();
  const Secret y = *MintScalar();
  const Point X = *PublicValue(x, w, SpakeM());
  const Point Y = *PublicValue(y, w, SpakeN());
  const Point order8 = *DecodeCanonicalPoint(*HexDecode(kSmallOrder[4]));
  const Point X_torsion = Add(X, order8);
  ASSERT_NE(Hex(X_torsion), Hex(X));
  EXPECT_EQ(Hex(*SharedPoint(y, X_torsion, w, SpakeM())), Hex(*SharedPoint(x, Y, w, SpakeN())));
}

TEST(Channel, OpensOnlyWhatWasSealedWithTheSameDirectionCounterAndRendezvous) {
  const Secret key = Secret::Random(32);
  const Bytes sealed = *SealChannel(key, kDirectionDeviceToHost, 0, AsBytes("7K3M"), AsBytes("payload"));
  auto plain = OpenChannel(key, kDirectionDeviceToHost, 0, AsBytes("7K3M"), sealed);
  ASSERT_TRUE(plain);
  EXPECT_EQ(AsText(plain->View()), "payload");
  Bytes changed = sealed;
  changed[3] ^= std::byte{1};
  struct Case {
    std::string name;
    std::uint8_t direction;
    std::uint64_t counter;
    std::string_view aad;
    const Bytes* sealed;
  };
  const Case cases[] = {
      {"other direction", kDirectionHostToDevice, 0, "7K3M", &sealed},
      {"other counter", kDirectionDeviceToHost, 1, "7K3M", &sealed},
      {"other rendezvous", kDirectionDeviceToHost, 0, "7K3N", &sealed},
      {"changed byte", kDirectionDeviceToHost, 0, "7K3M", &changed},
  };
  for (const Case& c : cases) {
    auto bad = OpenChannel(key, c.direction, c.counter, AsBytes(c.aad), *c.sealed);
    ASSERT_FALSE(bad) << c.name;
    EXPECT_TRUE(Is(bad.error(), ErrPairingFailed())) << c.name;
  }
  EXPECT_FALSE(SealChannel(Secret::Random(31), 1, 0, {}, AsBytes("x")));
  EXPECT_FALSE(OpenChannel(Secret::Random(16), 1, 0, {}, sealed));
}

TEST(Spake2Constants, MAndNArePrimeOrderPoints) {
  // The strict decoder refuses anything off the prime-order subgroup.
  EXPECT_TRUE(crypto::Ed25519PointFromBytes(SpakeM()));
  EXPECT_TRUE(crypto::Ed25519PointFromBytes(SpakeN()));
  EXPECT_EQ(Hex(SpakeN()), "d3bfb518f44f3430f29d0c92af503865a1ed3281dc69b35dd868ba85f886c4ab");
}

}  // namespace
}  // namespace kiv::p2p::pairing
