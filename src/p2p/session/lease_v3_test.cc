#include "p2p/session/lease_v3.h"

#include <functional>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "contract/contract.h"
#include "p2p/session/lease_testing.h"

namespace kiv::p2p::session {
namespace {

using testing::Header;
using testing::PublicKey;
using testing::SignCompact;

const std::string kSid = "0123456789abcdef0123456789abcdef";
const std::string kPrincipal = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";
const std::string kHost = "0123456789abcdefghjkmnpqrstvwxyz";
constexpr std::int64_t kNow = 1'700'000'000;

std::string Range64(int from, int count) {
  Bytes b;
  for (int i = 0; i < count; ++i) b.push_back(static_cast<std::byte>(from + i));
  return encoding::Base64UrlEncode(b);
}

// The two authorizations of testdata/vectors.py.
SessionAuthorization HostCode() {
  SessionAuthorization a;
  a.V = 3;
  a.Sid = kSid;
  a.AttemptIdBase64 = Range64(0, 16);
  a.Principal = kPrincipal;
  a.HostId = kHost;
  a.Target = "rdp";
  a.AssociationGeneration = 2;
  a.PolicyRevision = 9;
  a.TwoFactorRequired = true;
  a.SecondFactor = "host-code";
  a.PolicyAckState = "required";
  a.HostCapabilityDigest = Range64(32, 32);
  a.TransportPubBase64 = Range64(64, 32);
  a.PasswordGeneration.SetNull();
  a.KdfSaltBase64.SetNull();
  return a;
}
SessionAuthorization Unattended() {
  SessionAuthorization a = HostCode();
  a.Target = "stream";
  a.TwoFactorRequired = false;
  a.SecondFactor = "unattended-password";
  a.PolicyAckState = "effective-off";
  a.PasswordGeneration.Set(5);
  a.KdfSaltBase64.Set(Range64(100, 16));
  return a;
}

std::string DigestText(const SessionAuthorization& a) {
  auto d = SessionAuthorizationDigest(a);
  if (!d) return d.error().Text();
  return encoding::HexEncode(ByteView(d->data(), d->size()));
}

AuthorizationExpectation ExpectationOf(const SessionAuthorization& a) {
  return {a.Sid, a.AttemptIdBase64, a.Principal, a.HostId, a.Target, a.SecondFactor, a.KdfSaltBase64.value(),
          a.AssociationGeneration, a.PolicyRevision, a.PasswordGeneration.value(), a.TwoFactorRequired};
}

class SessionAuthorizationTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(contract::InitializeContracts()); }
};

// The digests printed by testdata/vectors.py, written from the layout alone: without the two
// optional members their items are (length 1, byte 0) twice; with both, 9 and 17 bytes.
TEST_F(SessionAuthorizationTest, GoldenDigests) {
  EXPECT_EQ(DigestText(HostCode()), "b27c6964b37fdfa1d386c775aee7cfee18c2f37df4cdf815a8182a0389b722db");
  EXPECT_EQ(DigestText(Unattended()), "80412d47d66c76496598c1cdc6d5b0b498cf5121ab79f856508eae1078aa8fe8");
}

TEST_F(SessionAuthorizationTest, DigestRefusals) {
  struct Case {
    std::string name;
    SessionAuthorization a;
  };
  auto with = [](auto edit) {
    SessionAuthorization a = HostCode();
    edit(a);
    return a;
  };
  const Case cases[] = {
      {"attempt id padded", with([](auto& a) { a.AttemptIdBase64 += "=="; })},
      {"attempt id of 15 bytes", with([](auto& a) { a.AttemptIdBase64 = Range64(0, 15); })},
      {"attempt id with stray trailing bits", with([](auto& a) { a.AttemptIdBase64.back() = 'B'; })},
      {"capability digest of 31 bytes", with([](auto& a) { a.HostCapabilityDigest = Range64(0, 31); })},
      {"transport key not base64url", with([](auto& a) { a.TransportPubBase64[0] = '+'; })},
      {"salt of 15 bytes", [] {
         SessionAuthorization a = Unattended();
         a.KdfSaltBase64.Set(Range64(0, 15));
         return a;
       }()},
      {"target outside the contract", with([](auto& a) { a.Target = "ssh"; })},
      {"host-code without its ack state", with([](auto& a) { a.PolicyAckState = "effective-off"; })},
      {"version 2", with([](auto& a) { a.V = 2; })},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DigestText(c.a), "p2p/session: session authorization refused") << c.name;
    auto v = VerifySessionAuthorization(c.a, ExpectationOf(c.a));
    ASSERT_FALSE(v) << c.name;
    EXPECT_TRUE(Is(v.error(), ErrSessionAuthorizationRefused())) << c.name;
  }
}

TEST_F(SessionAuthorizationTest, ClientExpectation) {
  const SessionAuthorization a = Unattended();
  auto v = VerifySessionAuthorization(a, ExpectationOf(a));
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->Value(), a);
  EXPECT_EQ(v->Digest(), *SessionAuthorizationDigest(a));

  auto with = [&](auto edit) {
    AuthorizationExpectation e = ExpectationOf(a);
    edit(e);
    return e;
  };
  struct Case {
    std::string name;
    AuthorizationExpectation e;
    bool ok;
  } cases[] = {
      {"any second factor when none is expected", with([](auto& e) { e.SecondFactor.clear(); }), true},
      {"sid", with([](auto& e) { e.SID[0] = 'f'; }), false},
      {"attempt", with([](auto& e) { e.AttemptIDBase64 = Range64(1, 16); }), false},
      {"principal", with([](auto& e) { e.Principal[0] = 'f'; }), false},
      {"host", with([](auto& e) { e.HostID[0] = 'z'; }), false},
      {"target", with([](auto& e) { e.Target = "rdp"; }), false},
      {"second factor", with([](auto& e) { e.SecondFactor = "host-code"; }), false},
      {"association generation", with([](auto& e) { e.AssociationGeneration = 3; }), false},
      {"policy revision", with([](auto& e) { e.PolicyRevision = 8; }), false},
      {"two factor", with([](auto& e) { e.TwoFactorRequired = true; }), false},
      {"password generation", with([](auto& e) { e.PasswordGeneration = 0; }), false},
      {"salt", with([](auto& e) { e.KDFSaltBase64.clear(); }), false},
  };
  for (const Case& c : cases) {
    auto r = VerifySessionAuthorization(a, c.e);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.name;
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrSessionAuthorizationRefused())) << c.name;
    }
  }
}

struct LeaseSpec {
  LeaseClaimsV3 claims;
  std::string kid = "k2";
  std::string header;  // empty: {"alg":"EdDSA","kid":kid}
};

class LeaseV3Test : public SessionAuthorizationTest, protected testing::RotatedKeysVerifier {
 protected:
  static LeaseClaimsV3 Claims(const SessionAuthorization& a = HostCode(), std::uint64_t epoch = 1) {
    LeaseClaimsV3 c;
    c.V = 3;
    c.Iss = "https://signal.test";
    c.Aud = "kiv-p2p-lease-v3";
    c.Sid = a.Sid;
    c.HostId = a.HostId;
    c.Principal = a.Principal;
    c.Epoch = epoch;
    c.Iat = c.Nbf = kNow;
    c.Exp = kNow + 300;
    c.Authorization = a;
    auto d = SessionAuthorizationDigest(a);
    if (d) c.AuthorizationDigestBase64 = encoding::Base64UrlEncode(ByteView(d->data(), d->size()));
    return c;
  }
  std::string Sign(const LeaseClaimsV3& c, std::string_view kid = "k2") const {
    auto payload = json::EncodeCanonical(c);
    return SignCompact(kid == "k1" ? previous : current, Header(kid), payload ? *payload : "");
  }
  std::string Client(std::string_view lease, std::int64_t now = kNow + 10,
                     const AuthorizationExpectation& e = ExpectationOf(HostCode())) {
    clock.SetWallTime(Time::FromUnixSeconds(now));
    auto r = verifier.VerifyLeaseV3(lease, clock.Now(), e);
    return r ? "" : r.error().Text();
  }
};

TEST_F(LeaseV3Test, AcceptedLeaseGivesItsContext) {
  const std::string lease = Sign(Claims());
  clock.SetWallTime(Time::FromUnixSeconds(kNow));
  auto r = verifier.VerifyLeaseV3(lease, clock.Now(), ExpectationOf(HostCode()));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Claims(), Claims());
  EXPECT_EQ(r->Authorization().Value(), HostCode());
  EXPECT_EQ(r->Authorization().Digest(), *SessionAuthorizationDigest(HostCode()));
  EXPECT_EQ(r->SignedLeaseDigest(), crypto::Sha256(AsBytes(lease)));
}

TEST_F(LeaseV3Test, RefusalsInStepOrder) {
  const std::string good = Sign(Claims());
  const std::string head = good.substr(0, good.rfind('.'));
  auto claims = [&](auto edit) {
    LeaseClaimsV3 c = Claims();
    edit(c);
    return Sign(c);
  };
  auto payload = [&](std::string_view text) { return SignCompact(current, Header("k2"), text); };
  const std::string canonical = *json::EncodeCanonical(Claims());
  struct Case {
    std::string name, lease, error;
  } cases[] = {
      {"two segments", head, "p2p/session: lease v3 malformed"},
      {"padded header", "e30=." + head.substr(head.find('.') + 1) + ".AA", "invalid base64url"},
      {"63-byte signature", head + "." + encoding::Base64UrlEncode(Bytes(63)),
       "p2p/session: lease v3 signature malformed"},
      {"empty signature", head + ".", "p2p/session: lease v3 signature malformed"},
      {"payload outside the contract", payload(R"({"v":3})"), "p2p/session: lease v3 contract refused"},
      {"unknown claim", payload(canonical.substr(0, canonical.size() - 1) + R"(,"extra":1})"),
       "p2p/session: lease v3 contract refused"},
      {"alg of another case", SignCompact(current, R"({"alg":"eddsa","kid":"k2"})", canonical),
       "p2p/session: lease v3 header refused"},
      {"empty kid", SignCompact(current, R"({"alg":"EdDSA","kid":""})", canonical),
       "p2p/session: lease v3 header refused"},
      {"unknown header member", SignCompact(current, R"({"alg":"EdDSA","kid":"k2","typ":"JWT"})", canonical),
       "p2p/session: lease v3 header refused"},
      {"header with trailing data", SignCompact(current, R"({"alg":"EdDSA","kid":"k2"} {})", canonical),
       "p2p/session: lease v3 header refused"},
      {"unknown kid", SignCompact(current, Header("k9"), canonical), "p2p/session: lease v3 kid refused"},
      {"signed by another key", SignCompact(previous, Header("k2"), canonical),
       "p2p/session: lease v3 signature refused"},
      {"first-form audience", claims([](auto& c) { c.Aud = "kiv-p2p-lease"; }), "p2p/session: lease v3 claims refused"},
      {"version 2", claims([](auto& c) { c.V = 2; }), "p2p/session: lease v3 claims refused"},
      {"issuer", claims([](auto& c) { c.Iss = "other"; }), "p2p/session: lease v3 claims refused"},
      {"sid differs from the authorization's", claims([](auto& c) { c.Sid[0] = 'f'; }),
       "p2p/session: lease v3 claims refused"},
      {"host differs", claims([](auto& c) { c.HostId[0] = 'z'; }), "p2p/session: lease v3 claims refused"},
      {"principal differs", claims([](auto& c) { c.Principal[0] = 'f'; }), "p2p/session: lease v3 claims refused"},
      {"epoch 0", claims([](auto& c) { c.Epoch = 0; }), "p2p/session: lease v3 claims refused"},
      {"exp == iat", claims([](auto& c) { c.Exp = c.Iat; }), "p2p/session: lease v3 claims refused"},
      {"window 301", claims([](auto& c) { c.Exp = c.Iat + 301; }), "p2p/session: lease v3 claims refused"},
      {"nbf after exp", claims([](auto& c) { c.Nbf = c.Exp + 1; }), "p2p/session: lease v3 claims refused"},
      {"authorization refused", claims([](auto& c) { c.Authorization.PolicyRevision = 8; }),
       "p2p/session: session authorization refused"},
      {"digest of another authorization", claims([](auto& c) { c.AuthorizationDigestBase64 = Range64(0, 32); }),
       "p2p/session: lease v3 authorization digest mismatch"},
      {"epoch above the signed range", claims([](auto& c) { c.Epoch = std::uint64_t{1} << 63; }),
       "p2p/session: lease v3 epoch overflow"},
      {"largest unsigned epoch", claims([](auto& c) { c.Epoch = ~std::uint64_t{0}; }),
       "p2p/session: lease v3 epoch overflow"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Client(c.lease), c.error) << c.name;
  }
  EXPECT_EQ(Client(good), "") << "no refusal above touched the guard";
  EXPECT_EQ(Client(good), "p2p/session: lease epoch replay: epoch 1 <= highest accepted 1 for sid " + kSid);
  LeaseClaimsV3 top = Claims();
  top.Epoch = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(Client(Sign(top)), "");
}

// iat <= now, nbf <= now and now < exp, with no skew either way.
TEST_F(LeaseV3Test, StrictLifetimeOnTheFakeClock) {
  struct Case {
    std::uint64_t iat, nbf, exp;
    std::int64_t now;
    std::string error;
  } cases[] = {
      {kNow, kNow, kNow + 1, kNow, ""},
      {kNow, kNow, kNow + 1, kNow + 1, "p2p/session: lease v3 outside strict lifetime"},
      {kNow, kNow, kNow + 1, kNow - 1, "p2p/session: lease v3 outside strict lifetime"},
      {kNow, kNow + 10, kNow + 300, kNow + 9, "p2p/session: lease v3 outside strict lifetime"},
      {kNow, kNow + 10, kNow + 300, kNow + 10, ""},
      {kNow + 10, kNow, kNow + 300, kNow + 9, "p2p/session: lease v3 outside strict lifetime"},
      {kNow, kNow, kNow + 300, kNow + 299, ""},
      {kNow, kNow, kNow + 300, kNow + 300, "p2p/session: lease v3 outside strict lifetime"},
      {0, 0, 300, -1, "p2p/session: lease v3 outside strict lifetime"},
      {0, 0, 300, 0, ""},
  };
  std::uint64_t epoch = 0;
  for (const Case& c : cases) {
    LeaseClaimsV3 claims = Claims(HostCode(), ++epoch);
    claims.Iat = c.iat;
    claims.Nbf = c.nbf;
    claims.Exp = c.exp;
    EXPECT_EQ(Client(Sign(claims), c.now), c.error) << c.iat << " " << c.nbf << " " << c.exp << " @" << c.now;
  }
  // Times at the unsigned limit compare without overflow: the window of a lease issued at the
  // largest second minus 300 holds, and the clock is before it.
  LeaseClaimsV3 late = Claims(HostCode(), ++epoch);
  late.Exp = ~std::uint64_t{0};
  late.Iat = late.Nbf = late.Exp - 300;
  EXPECT_EQ(Client(Sign(late)), "p2p/session: lease v3 outside strict lifetime");
  late.Iat = 0;
  EXPECT_EQ(Client(Sign(late)), "p2p/session: lease v3 claims refused");
}

TEST_F(LeaseV3Test, PreviousKeyAndMissingGuard) {
  EXPECT_EQ(Client(Sign(Claims(HostCode(), 1), "k1")), "");
  verifier.Epochs = nullptr;
  EXPECT_EQ(Client(Sign(Claims(HostCode(), 2))), "p2p/session: lease v3 missing epoch guard");
  verifier.Epochs = &guard;
  verifier.Previous.reset();
  EXPECT_EQ(Client(Sign(Claims(HostCode(), 2), "k1")), "p2p/session: lease v3 kid refused");
}

TEST_F(LeaseV3Test, HostStep) {
  HostLeaseExpectation host{kSid, kHost, {"vnc", "rdp"}, 2, 9, true, "host-code", 0, ""};
  auto run = [&](const HostLeaseExpectation& e, const LeaseClaimsV3& c) {
    clock.SetWallTime(Time::FromUnixSeconds(kNow));
    auto r = verifier.VerifyLeaseV3ForHost(Sign(c), clock.Now(), e);
    return r ? "" : r.error().Text();
  };
  auto with = [&](auto edit) {
    HostLeaseExpectation e = host;
    edit(e);
    return e;
  };
  const std::string refused = "p2p/session: session authorization refused";
  std::uint64_t epoch = 0;
  struct Case {
    std::string name;
    HostLeaseExpectation e;
    std::string error;
  } cases[] = {
      {"target not enabled", with([](auto& e) { e.EnabledTargets = {"stream"}; }), refused},
      {"no target enabled", with([](auto& e) { e.EnabledTargets.clear(); }), refused},
      {"empty second factor accepts only an empty one", with([](auto& e) { e.SecondFactor.clear(); }), refused},
      {"sid", with([](auto& e) { e.SID[0] = 'f'; }), refused},
      {"host", with([](auto& e) { e.HostID[0] = 'z'; }), refused},
      {"association generation", with([](auto& e) { e.AssociationGeneration = 1; }), refused},
      {"policy revision", with([](auto& e) { e.PolicyRevision = 10; }), refused},
      {"two factor", with([](auto& e) { e.TwoFactorRequired = false; }), refused},
      {"password generation", with([](auto& e) { e.PasswordGeneration = 5; }), refused},
      {"salt", with([](auto& e) { e.KDFSaltBase64 = Range64(100, 16); }), refused},
      {"accepted", host, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.e, Claims(HostCode(), ++epoch)), c.error) << c.name;
  }
  // The principal and the attempt id are the lease's to tell the host.
  SessionAuthorization other = HostCode();
  other.Principal = "fedcba98-7654-3210-fedc-ba9876543210:01234567-89ab-cdef-0123-456789abcdef";
  other.AttemptIdBase64 = Range64(7, 16);
  EXPECT_EQ(run(host, Claims(other, ++epoch)), "");
  // The unattended form with its generation and salt.
  HostLeaseExpectation unattended{kSid, kHost, {"stream"}, 2, 9, false, "unattended-password", 5, Range64(100, 16)};
  EXPECT_EQ(run(unattended, Claims(Unattended(), ++epoch)), "");
}

class ContinuationTest : public LeaseV3Test {
 protected:
  void SetUp() override {
    LeaseV3Test::SetUp();
    clock.SetWallTime(Time::FromUnixSeconds(kNow));
    auto r = verifier.VerifyLeaseV3(Sign(Claims(HostCode(), 1)), clock.Now(), ExpectationOf(HostCode()));
    ASSERT_TRUE(r) << r.error().Text();
    first = *r;
  }
  std::string Renew(const std::string& lease, std::int64_t now = kNow + 100) {
    clock.SetWallTime(Time::FromUnixSeconds(now));
    auto r = verifier.VerifyLeaseRenewalV3(first, lease, clock.Now());
    return r ? "" : r.error().Text();
  }
  std::string Resume(const ResumeOKV3& reply, std::int64_t now = kNow + 100) {
    clock.SetWallTime(Time::FromUnixSeconds(now));
    auto r = verifier.VerifyResumeOKV3(reply, first, clock.Now());
    return r ? "" : r.error().Text();
  }
  LeaseClaimsV3 Next(std::uint64_t epoch) {
    LeaseClaimsV3 c = Claims(HostCode(), epoch);
    c.Iat = c.Nbf = kNow + 100;
    c.Exp = kNow + 400;
    return c;
  }
  VerifiedLeaseContextV3 first;
};

TEST_F(ContinuationTest, Renewal) {
  EXPECT_EQ(Renew(Sign(Next(1))), "p2p/session: lease epoch replay: epoch 1 <= highest accepted 1 for sid " + kSid);
  // Only what the expectation does not name changes: the digest does, so the authorization did.
  LeaseClaimsV3 changed = Next(2);
  changed.Authorization.HostCapabilityDigest = Range64(1, 32);
  changed.AuthorizationDigestBase64 = encoding::Base64UrlEncode(*SessionAuthorizationDigest(changed.Authorization));
  EXPECT_EQ(Renew(Sign(changed)), "p2p/session: lease v3 renewal changed authorization");
  // Under the contract the acknowledgment state is fixed by the second factor, so changing it
  // alone is refused with the lease payload, before the digest is reached.
  LeaseClaimsV3 ack = Next(3);
  ack.Authorization.PolicyAckState = "effective-off";
  EXPECT_EQ(Renew(Sign(ack)), "p2p/session: lease v3 contract refused");
  LeaseClaimsV3 target = Next(4);
  target.Authorization.Target = "vnc";
  target.AuthorizationDigestBase64 = encoding::Base64UrlEncode(*SessionAuthorizationDigest(target.Authorization));
  EXPECT_EQ(Renew(Sign(target)), "p2p/session: session authorization refused");
  EXPECT_EQ(Renew(Sign(Next(5))), "");
}

TEST_F(ContinuationTest, NeverAfterThePreviousExpiry) {
  // Refused before the new lease is parsed at all.
  EXPECT_EQ(Renew("not a lease", kNow + 300), "p2p/session: new connect required");
  EXPECT_EQ(Renew(Sign(Next(2)), kNow + 300), "p2p/session: new connect required");
  EXPECT_EQ(Renew(Sign(Next(2)), kNow + 299), "");
  auto none = verifier.VerifyLeaseRenewalV3(VerifiedLeaseContextV3{}, Sign(Next(3)), clock.Now());
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNewConnectRequired()));
}

TEST_F(ContinuationTest, ResumeOK) {
  ResumeOKV3 reply{3, "resume-ok-v3", kSid, Sign(Next(2))};
  auto with = [&](auto edit) {
    ResumeOKV3 r = reply;
    edit(r);
    return r;
  };
  const std::string refused = "p2p/session: resume-ok-v3 refused";
  struct Case {
    std::string name;
    ResumeOKV3 reply;
    std::string error;
  } cases[] = {
      {"another session", with([](auto& r) { r.Sid = "fedcba9876543210fedcba9876543210"; }), refused},
      {"another type", with([](auto& r) { r.Type = "connect-ok-v3"; }), refused},
      {"version 1", with([](auto& r) { r.V = 1; }), refused},
      {"sid outside the contract", with([](auto& r) { r.Sid = "s1"; }), refused},
      {"empty lease", with([](auto& r) { r.LeaseJws.clear(); }), refused},
      {"lease of the same epoch", with([&](auto& r) { r.LeaseJws = Sign(Next(1)); }),
       "p2p/session: lease epoch replay: epoch 1 <= highest accepted 1 for sid " + kSid},
      {"accepted", reply, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Resume(c.reply), c.error) << c.name;
  }
  EXPECT_EQ(Resume(with([&](auto& r) { r.LeaseJws = Sign(Next(3)); }), kNow + 300), "p2p/session: new connect required");
}

TEST(ResumeOKV3Record, PrintsRedacted) {
  ResumeOKV3 reply{3, "resume-ok-v3", kSid, "eyJhbGciOiJFZERTQSJ9.e30.c2ln"};
  EXPECT_EQ(fmt::format("{}", reply), "session.ResumeOKV3{redacted}");
  std::ostringstream os;
  os << reply;
  EXPECT_EQ(os.str(), "session.ResumeOKV3{redacted}");
}

}  // namespace
}  // namespace kiv::p2p::session

namespace kiv::p2p::session {
namespace {

// The claims read on their own (a refused open's sid, host and principal), table by table.
TEST_F(LeaseV3Test, ClaimsDecodeOnTheirOwnAndBindToTheirAuthorization) {
  auto text = [](const LeaseClaimsV3& c) { return *json::EncodeCanonical(c); };
  struct Case {
    const char* name;
    std::function<void(LeaseClaimsV3&)> change;
    std::string want;  // empty: decoded
  } cases[] = {
      {"as signed", [](LeaseClaimsV3&) {}, ""},
      {"lifetime of exactly 300 s", [](LeaseClaimsV3& c) { c.Exp = c.Iat + 300; }, ""},
      {"lifetime of 301 s", [](LeaseClaimsV3& c) { c.Exp = c.Iat + 301; }, "INVALID_LEASE_BINDING"},
      {"iat = exp", [](LeaseClaimsV3& c) { c.Exp = c.Iat; }, "INVALID_LEASE_BINDING"},
      {"nbf = exp", [](LeaseClaimsV3& c) { c.Nbf = c.Exp; }, ""},
      {"nbf after exp", [](LeaseClaimsV3& c) { c.Nbf = c.Exp + 1; }, "INVALID_LEASE_BINDING"},
      {"outer sid of another session",
       [](LeaseClaimsV3& c) { c.Sid = "ffffffffffffffffffffffffffffffff"; }, "INVALID_LEASE_BINDING"},
      {"outer host of another host", [](LeaseClaimsV3& c) { c.HostId = std::string(32, 'z'); },
       "INVALID_LEASE_BINDING"},
  };
  for (const auto& c : cases) {
    LeaseClaimsV3 claims = Claims();
    c.change(claims);
    auto r = DecodeLeaseClaimsV3(text(claims));
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(*r, claims) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.want) << c.name;
    }
  }
  const std::string good = text(Claims());
  EXPECT_TRUE(DecodeLeaseClaimsV3(good + " \n"));
  auto twice = DecodeLeaseClaimsV3(good + good);
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().Text(), "");
  // A REQUIRED authorization must write its two absent members as null.
  std::string omitted = good;
  for (std::string_view member : {",\"passwordGeneration\":null", ",\"kdfSaltBase64\":null"}) {
    auto at = omitted.find(member);
    ASSERT_NE(at, std::string::npos) << member;
    omitted.erase(at, member.size());
  }
  auto refused = DecodeLeaseClaimsV3(omitted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "INVALID_SCHEMA");
  auto unknown = DecodeLeaseClaimsV3(good.substr(0, good.size() - 1) + ",\"extra\":\"x\"}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "INVALID_SCHEMA");
}

}  // namespace
}  // namespace kiv::p2p::session
