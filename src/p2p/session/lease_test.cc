#include "p2p/session/lease.h"

#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "p2p/session/jws.h"
#include "p2p/session/lease_testing.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIV_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KIV_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifdef KIV_SANITIZER_ALLOCATOR
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace kiv::p2p::session {
namespace {

// The bytes the process holds from the heap now.
std::size_t HeapBytesInUse() {
#ifdef KIV_SANITIZER_ALLOCATOR
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

using testing::B64;
using testing::Header;
using testing::PublicKey;
using testing::SignCompact;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
const std::string kSid = "0123456789abcdef0123456789abcdef";

struct Claims {
  std::string iss = "https://signal.test";
  std::string aud = "kiv-p2p-lease";
  std::string sid = kSid;
  std::int64_t epoch = 1, iat = 1000, nbf = 1000, exp = 1300;
  std::string Json() const {
    return fmt::format(
        R"({{"iss":"{}","aud":"{}","sid":"{}","hostId":"0123456789abcdefghjkmnpqrstvwxyz","principal":"p","epoch":{},"iat":{},"nbf":{},"exp":{}}})",
        iss, aud, sid, epoch, iat, nbf, exp);
  }
};

class LeaseTest : public ::testing::Test, protected testing::RotatedKeysVerifier {
 protected:
  std::string Sign(const Claims& c, std::string_view kid = "k2") const {
    return SignCompact(kid == "k1" ? previous : current, Header(kid), c.Json());
  }
  // The verification's error text at Unix second `now`; empty when it passes.
  std::string At(std::string_view lease, std::int64_t now) {
    clock.SetWallTime(Time::FromUnixSeconds(now));
    auto r = verifier.VerifyLease(lease, clock.Now());
    return r ? "" : r.error().Text();
  }
};

TEST_F(LeaseTest, AcceptedLeaseReturnsItsClaims) {
  clock.SetWallTime(Time::FromUnixSeconds(1100));
  auto r = verifier.VerifyLease(Sign({}), clock.Now());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Sid, kSid);
  EXPECT_EQ(r->HostId, "0123456789abcdefghjkmnpqrstvwxyz");
  EXPECT_EQ(r->Principal, "p");
  EXPECT_EQ(r->Epoch, 1);
  EXPECT_EQ(r->Exp, 1300);
}

TEST_F(LeaseTest, RefusalsInStepOrder) {
  const std::string good = Sign({});
  const std::string h = B64(Header("k2")), p = B64(Claims{}.Json());
  const std::string sig = good.substr(good.rfind('.') + 1);
  auto with = [&](auto edit) {
    Claims c;
    edit(c);
    return Sign(c);
  };
  struct Case {
    std::string name, lease, error;
  } cases[] = {
      {"two segments", h + "." + p, "p2p/session: lease: malformed compact JWS (want 3 dot-separated segments, got 2)"},
      {"four segments", good + ".",
       "p2p/session: lease: malformed compact JWS (want 3 dot-separated segments, got 4)"},
      {"padded header", h + "=." + p + "." + sig, "p2p/session: lease: malformed header segment: invalid base64url"},
      {"bad payload", h + ".*." + sig, "p2p/session: lease: malformed payload segment: invalid base64url"},
      {"padded signature", h + "." + p + "." + sig + "==",
       "p2p/session: lease: malformed signature segment: invalid base64url"},
      {"header not JSON", SignCompact(current, "{alg", Claims{}.Json()),
       "p2p/session: lease: malformed header JSON: json: syntax error at byte 1"},
      {"alg of another case", SignCompact(current, R"({"alg":"eddsa","kid":"k2"})", Claims{}.Json()),
       "p2p/session: lease: unsupported alg \"eddsa\", want EdDSA"},
      {"alg none", SignCompact(current, R"({"alg":"none","kid":"k2"})", Claims{}.Json()),
       "p2p/session: lease: unsupported alg \"none\", want EdDSA"},
      {"unknown kid", SignCompact(current, Header("k9"), Claims{}.Json()),
       "p2p/session: lease: unrecognized kid \"k9\""},
      {"empty signature", h + "." + p + ".", "p2p/session: lease: signature verification failed for kid \"k2\""},
      {"signed by another key", SignCompact(previous, Header("k2"), Claims{}.Json()),
       "p2p/session: lease: signature verification failed for kid \"k2\""},
      {"claims not JSON", SignCompact(current, Header("k2"), "[1"),
       "p2p/session: lease: malformed claims JSON: json: syntax error at byte 2"},
      {"epoch not an integer", SignCompact(current, Header("k2"), R"({"epoch":1.5})"),
       "p2p/session: lease: malformed claims JSON: JSON number is not mathematically integral"},
      {"v3 audience", with([](Claims& c) { c.aud = "kiv-p2p-lease-v3"; }),
       "p2p/session: lease: unexpected aud \"kiv-p2p-lease-v3\", want \"kiv-p2p-lease\""},
      {"issuer", with([](Claims& c) { c.iss = "other"; }), "p2p/session: lease: unexpected iss \"other\""},
      {"sid upper case", with([](Claims& c) { c.sid[0] = 'A'; }),
       "p2p/session: lease: sid must be 32 lowercase hex chars, got \"A123456789abcdef0123456789abcdef\""},
      {"exp == iat", with([](Claims& c) { c.exp = 1000; }),
       "p2p/session: lease: exp (1000) must be strictly after iat (1000)"},
      {"window 301", with([](Claims& c) { c.exp = 1301; }),
       "p2p/session: lease: validity window (exp=1301, iat=1000) exceeds max 300s"},
      {"nbf after exp", with([](Claims& c) { c.nbf = 1301; }),
       "p2p/session: lease: nbf (1301) must not be after exp (1300)"},
      {"epoch 0", with([](Claims& c) { c.epoch = 0; }), "p2p/session: lease: epoch must be >= 1, got 0"},
      {"epoch negative", with([](Claims& c) { c.epoch = -4; }), "p2p/session: lease: epoch must be >= 1, got -4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(At(c.lease, 1100), c.error) << c.name;
  }
  EXPECT_EQ(At(good, 1100), "") << "nothing above touched the guard";
}

// nbf - 30 and exp + 30 are the last seconds accepted; iat is never compared with the clock.
TEST_F(LeaseTest, SkewBoundariesOnTheFakeClock) {
  struct Case {
    std::int64_t now;
    std::string error;
  } cases[] = {
      {969, "p2p/session: lease: not yet valid (nbf=1000, now=969, skew=30s)"},
      {970, ""},
      {1000, ""},
      {1330, ""},
      {1331, "p2p/session: lease: expired (exp=1300, now=1331, skew=30s)"},
  };
  std::int64_t epoch = 0;
  for (const Case& c : cases) {
    Claims claims;
    claims.epoch = ++epoch;
    EXPECT_EQ(At(Sign(claims), c.now), c.error) << c.now;
  }
  // An iat long before the clock is not itself a failure.
  Claims old;
  old.epoch = ++epoch;
  old.iat = 0;
  old.nbf = 0;
  old.exp = 300;
  EXPECT_EQ(At(Sign(old), 330), "");
}

TEST_F(LeaseTest, WindowAtThe64BitLimits) {
  struct Case {
    std::string name;
    Claims claims;
    std::int64_t now;
    std::string error;
  } cases[] = {
      {"iat at max - 300: window passes, clock is before nbf",
       {.epoch = 1, .iat = kMax - 300, .nbf = kMax - 300, .exp = kMax}, 1100,
       fmt::format("p2p/session: lease: not yet valid (nbf={}, now=1100, skew=30s)", kMax - 300)},
      {"iat above max - 300", {.epoch = 1, .iat = kMax - 299, .nbf = 0, .exp = kMax}, 1100,
       fmt::format("p2p/session: lease: validity window (exp={}, iat={}) exceeds max 300s", kMax, kMax - 299)},
      {"iat at min, exp at min + 300", {.epoch = 1, .iat = kMin, .nbf = kMin, .exp = kMin + 300}, 1100,
       fmt::format("p2p/session: lease: expired (exp={}, now=1100, skew=30s)", kMin + 300)},
      {"iat at min, exp at max", {.epoch = 1, .iat = kMin, .nbf = kMin, .exp = kMax}, 1100,
       fmt::format("p2p/session: lease: validity window (exp={}, iat={}) exceeds max 300s", kMax, kMin)},
      {"nbf at min, in the window", {.epoch = 1, .iat = 1000, .nbf = kMin, .exp = 1300}, 1100, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(At(Sign(c.claims), c.now), c.error) << c.name;
  }
}

TEST_F(LeaseTest, PreviousKeyDuringRotation) {
  const std::string lease = Sign({}, "k1");
  EXPECT_EQ(At(lease, 1100), "");
  verifier.Previous.reset();
  Claims next;
  next.epoch = 2;
  EXPECT_EQ(At(Sign(next, "k1"), 1100), "p2p/session: lease: unrecognized kid \"k1\"");
  // A key that is not 32 bytes is never chosen, even when its kid matches.
  verifier.Previous = LeaseSigningKey{"k1", Bytes(31)};
  EXPECT_EQ(At(Sign(next, "k1"), 1100), "p2p/session: lease: unrecognized kid \"k1\"");
  verifier.Current.Pubkey.push_back(std::byte{0});
  EXPECT_EQ(At(Sign(next), 1100), "p2p/session: lease: unrecognized kid \"k2\"");
}

TEST_F(LeaseTest, HeaderAndClaimsAreReadLeniently) {
  // Names in any case, the last of repeated members, unknown members ignored.
  std::string header = R"({"ALG":"none","alg":"EdDSA","Kid":"k2","typ":"JWT"})";
  std::string claims =
      R"({"ISS":"https://signal.test","aud":"x","Aud":"kiv-p2p-lease","sid":")" + kSid +
      R"(","epoch":2,"iat":1000,"nbf":1000,"exp":1300,"extra":[1,2]})";
  clock.SetWallTime(Time::FromUnixSeconds(1100));
  auto r = verifier.VerifyLease(SignCompact(current, header, claims), clock.Now());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Epoch, 2);
  EXPECT_EQ(r->Iss, "https://signal.test");
}

TEST_F(LeaseTest, EpochsRiseStrictlyPerSid) {
  const std::string lease = Sign({});
  EXPECT_EQ(At(lease, 1100), "");
  EXPECT_EQ(At(lease, 1100),
            "p2p/session: lease epoch replay: epoch 1 <= highest accepted 1 for sid " + kSid);
  Claims seven, five, other;
  seven.epoch = 7;
  five.epoch = 5;
  other.epoch = 5;
  other.sid = "fedcba9876543210fedcba9876543210";
  EXPECT_EQ(At(Sign(seven), 1100), "");
  EXPECT_EQ(At(Sign(five), 1100), "p2p/session: lease epoch replay: epoch 5 <= highest accepted 7 for sid " + kSid);
  EXPECT_EQ(At(Sign(other), 1100), "");
  // A lease failing after signature and claims leaves the guard as it was: epoch 8 still passes.
  Claims late;
  late.epoch = 8;
  EXPECT_NE(At(Sign(late), 2000), "");
  EXPECT_EQ(At(Sign(late), 1100), "");
}

TEST_F(LeaseTest, NoGuardFailsEveryLease) {
  verifier.Epochs = nullptr;
  EXPECT_EQ(At(Sign({}), 1100), "p2p/session: lease: verifier has no EpochGuard configured");
}

TEST_F(LeaseTest, FailedVerificationReturnsNoClaims) {
  auto r = verifier.VerifyLease("a.b", clock.Now());
  ASSERT_FALSE(r);
}

TEST(ReplayGuard, GenerationsRiseStrictly) {
  ReplayGuard g;
  struct Step {
    std::string sid;
    std::int64_t gen;
    std::string error;
  } steps[] = {
      {kSid, 0, "replay: gen must be >= 1, got 0"},
      {kSid, kMin, fmt::format("replay: gen must be >= 1, got {}", kMin)},
      {kSid, 2, ""},
      {kSid, 2, "replay: gen 2 <= highest accepted 2 for sid " + kSid},
      {kSid, 1, "replay: gen 1 <= highest accepted 2 for sid " + kSid},
      {kSid, 3, ""},
      {"other", 1, ""},
      {kSid, kMax, ""},
      {kSid, kMax, fmt::format("replay: gen {} <= highest accepted {} for sid {}", kMax, kMax, kSid)},
  };
  for (const Step& s : steps) {
    Status r = g.CheckAndAccept(s.sid, s.gen);
    EXPECT_EQ(r ? "" : r.error().Text(), s.error) << s.sid << " " << s.gen;
  }
}

TEST(EpochGuard, RefusedEpochLeavesTheGuardUntouched) {
  EpochGuard g;
  EXPECT_EQ(g.CheckAndAccept(kSid, 0).error().Text(), "p2p/session: lease epoch must be >= 1, got 0");
  EXPECT_TRUE(g.CheckAndAccept(kSid, 1));
}

// A lease of nothing but dots is counted, not stored: its split holds no memory however many
// segments it has, and the refusal still names their number.
TEST_F(LeaseTest, ALeaseOfDotsIsCountedNotStored) {
  const std::string dots(65535, '.');
  const std::size_t before = HeapBytesInUse();
  auto parts = SplitCompactJWS(dots);
  const std::size_t held = HeapBytesInUse() - before;
  EXPECT_EQ(parts.size(), 65536u);
  EXPECT_LT(held, 1024u) << "the split holds " << held << " bytes";
  auto refused = verifier.VerifyLease(dots, Time::FromUnixSeconds(1000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "p2p/session: lease: malformed compact JWS (want 3 dot-separated segments, got 65536)");
}

}  // namespace
}  // namespace kiv::p2p::session
