#include "p2p/session/transcript.h"

#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"

namespace kiv::p2p::session {
namespace {

const std::string kSid = "0123456789abcdef0123456789abcdef";
const std::string kFp(64, 'a');
const std::string kPrincipal =
    "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";
const std::string kHost = "0123456789abcdefghjkmnpqrstvwxyz";

TranscriptClaims Client() { return {1, kSid, 1, "client", kFp, kPrincipal, kHost, "rdp", 1000, 1120}; }
TranscriptClaims Connector() {
  return {1, kSid, 1, "connector", kFp, kHost, kPrincipal, "stream", 1000, 1001};
}

TEST(SessionTranscript, ValidateRules) {
  struct Case {
    std::string_view name;
    TranscriptClaims claims;
    std::string error;  // empty: valid
  } cases[] = {
      {"client", Client(), ""},
      {"connector", Connector(), ""},
      {"v 2", [] { auto c = Client(); c.V = 2; return c; }(), "transcript: unsupported v=2, want 1"},
      {"sid upper", [] { auto c = Client(); c.SID[0] = 'A'; return c; }(),
       "transcript: sid must be 32 lowercase hex chars, got \"A123456789abcdef0123456789abcdef\""},
      {"gen 0", [] { auto c = Client(); c.Gen = 0; return c; }(), "transcript: gen must be >= 1, got 0"},
      {"role", [] { auto c = Client(); c.Role = "host"; return c; }(),
       "transcript: role must be \"client\" or \"connector\", got \"host\""},
      {"selfFp", [] { auto c = Client(); c.SelfFp = "AA"; return c; }(),
       "transcript: selfFp must be 64 lowercase hex chars, got \"AA\""},
      {"client selfId upper hex",
       [] { auto c = Client(); c.SelfID[0] = 'A'; return c; }(),
       "transcript: selfId must be a canonical principal for role=client, got \"A" + kPrincipal.substr(1) + "\""},
      {"client peerId", [] { auto c = Client(); c.PeerID = kPrincipal; return c; }(),
       "transcript: peerId must be a 32-char lowercase Crockford hostId for role=client, got \"" + kPrincipal + "\""},
      {"connector selfId with i", [] { auto c = Connector(); c.SelfID[10] = 'i'; return c; }(),
       "transcript: selfId must be a 32-char lowercase Crockford hostId for role=connector, got \"0123456789ibcdefghjkmnpqrstvwxyz\""},
      {"connector peerId", [] { auto c = Connector(); c.PeerID = kHost; return c; }(),
       "transcript: peerId must be a canonical principal for role=connector, got \"" + kHost + "\""},
      {"proto ssh", [] { auto c = Client(); c.Proto = "ssh"; return c; }(),
       "transcript: proto must be one of rdp|vnc|shadow|stream, got \"ssh\""},
      {"exp == iat", [] { auto c = Client(); c.Exp = 1000; return c; }(),
       "transcript: exp (1000) must be after iat (1000)"},
      {"window 121", [] { auto c = Client(); c.Exp = 1121; return c; }(),
       "transcript: validity window (exp=1121, iat=1000) exceeds max 120s"},
      {"iat near the int64 limit",
       [] {
         auto c = Client();
         c.IAT = std::numeric_limits<std::int64_t>::max() - 119;
         c.Exp = std::numeric_limits<std::int64_t>::max();
         return c;
       }(),
       "transcript: validity window (exp=9223372036854775807, iat=9223372036854775688) exceeds max 120s"},
      {"iat at the limit's last valid second",
       [] {
         auto c = Client();
         c.IAT = std::numeric_limits<std::int64_t>::max() - 120;
         c.Exp = std::numeric_limits<std::int64_t>::max();
         return c;
       }(),
       ""},
  };
  for (const Case& c : cases) {
    Status s = Validate(c.claims);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Text(), c.error) << c.name;
    }
  }
}

TEST(SessionTranscript, CanonicalBytes) {
  Result<std::string> b = CanonicalBytes(Client());
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, std::string("KIV-P2P-TRANSCRIPT-V1", 21) + std::string(1, '\0') +
                    R"({"v":1,"sid":")" + kSid + R"(","gen":1,"role":"client","selfFp":")" + kFp +
                    R"(","selfId":")" + kPrincipal + R"(","peerId":")" + kHost +
                    R"(","proto":"rdp","iat":1000,"exp":1120})");
  TranscriptClaims neg = Connector();
  neg.IAT = -5;
  neg.Exp = -1;
  Result<std::string> n = CanonicalBytes(neg);
  ASSERT_TRUE(n);
  EXPECT_NE(n->find(R"("iat":-5,"exp":-1})"), std::string::npos);
  EXPECT_FALSE(CanonicalBytes(TranscriptClaims{}));
}

// The bytes and signatures printed by testdata/vectors.py (seed 00 01 .. 1f), written from the
// layout alone.
TEST(SessionTranscript, GoldenBytesAndSignatures) {
  std::string fp;
  for (int i = 0; i < 32; ++i) fp += "ab";
  TranscriptClaims client{1, kSid, 7, "client", fp, kPrincipal, kHost, "rdp", -5, 100};
  TranscriptClaims connector{1, kSid, std::numeric_limits<std::int64_t>::max(), "connector", fp, kHost, kPrincipal,
                             "stream", std::numeric_limits<std::int64_t>::max() - 120,
                             std::numeric_limits<std::int64_t>::max()};
  struct Case {
    TranscriptClaims claims;
    std::string bytes, sig;
  } cases[] = {
      {client,
       "4b49562d5032502d5452414e5343524950542d5631007b2276223a312c22736964223a22303132333435363738396162636465663031"
       "3233343536373839616263646566222c2267656e223a372c22726f6c65223a22636c69656e74222c2273656c664670223a2261626162"
       "616261626162616261626162616261626162616261626162616261626162616261626162616261626162616261626162616261626162"
       "616261626162222c2273656c664964223a2230313233343536372d383961622d636465662d303132332d343536373839616263646566"
       "3a66656463626139382d373635342d333231302d666564632d626139383736353433323130222c22706565724964223a223031323334"
       "353637383961626364656667686a6b6d6e7071727374767778797a222c2270726f746f223a22726470222c22696174223a2d352c2265"
       "7870223a3130307d",
       "2980941a8846602c4978de40aaa88b1c85c91b0233890f576d6eda577ba9149ec3c84cf1aaad76d65d33456d1c7fb422126445ef0cd0"
       "d45f0f3fd9b62d334600"},
      {connector,
       "4b49562d5032502d5452414e5343524950542d5631007b2276223a312c22736964223a22303132333435363738396162636465663031"
       "3233343536373839616263646566222c2267656e223a393232333337323033363835343737353830372c22726f6c65223a22636f6e6e"
       "6563746f72222c2273656c664670223a2261626162616261626162616261626162616261626162616261626162616261626162616261"
       "626162616261626162616261626162616261626162616261626162222c2273656c664964223a22303132333435363738396162636465"
       "6667686a6b6d6e7071727374767778797a222c22706565724964223a2230313233343536372d383961622d636465662d303132332d34"
       "35363738396162636465663a66656463626139382d373635342d333231302d666564632d626139383736353433323130222c2270726f"
       "746f223a2273747265616d222c22696174223a393232333337323033363835343737353638372c22657870223a393232333337323033"
       "363835343737353830377d",
       "b708bf1795b581e3a9d9ff0b9b8a360556e61e7963311ffeba7f1ef3876e148c05c46abc17f45978fb8532e48b4be4cafb729bc3b5a0"
       "62f7e4ba41d721708209"},
  };
  Bytes seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = std::byte(i);
  auto key = crypto::Ed25519FromSeed(Secret(seed));
  ASSERT_TRUE(key);
  for (const Case& c : cases) {
    auto bytes = CanonicalBytes(c.claims);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    EXPECT_EQ(encoding::HexEncode(AsBytes(*bytes)), c.bytes) << c.claims.Role;
    auto t = SignTranscript(key->secret_key, c.claims);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(encoding::HexEncode(t->Sig), c.sig) << c.claims.Role;
    EXPECT_TRUE(VerifyTranscriptSignature(ByteView(key->public_key.data(), key->public_key.size()), *t));
  }
}

TEST(SessionTranscript, SignAndVerifySignature) {
  auto key = crypto::Ed25519Generate();
  auto seed = crypto::Ed25519SeedOf(key.secret_key);
  ASSERT_TRUE(seed);
  EXPECT_EQ(SignTranscript(*seed, Client()).error().Text(), "transcript: private key must be 64 bytes, got 32");
  TranscriptClaims bad = Client();
  bad.V = 2;
  EXPECT_EQ(SignTranscript(key.secret_key, bad).error().Text(), "transcript: unsupported v=2, want 1");

  // A 64-byte key whose public half is not its seed's is refused: signing under a foreign public
  // half would give signatures from which the seed can be recovered.
  Bytes mixed(key.secret_key.View().begin(), key.secret_key.View().end());
  mixed[40] ^= std::byte{1};
  EXPECT_FALSE(SignTranscript(Secret(mixed), Client()));

  auto t = SignTranscript(key.secret_key, Client());
  ASSERT_TRUE(t);
  const Bytes pub(key.public_key.begin(), key.public_key.end());
  EXPECT_TRUE(VerifyTranscriptSignature(pub, *t));
  auto check = [&](ByteView k, const Transcript& tr) {
    Status s = VerifyTranscriptSignature(k, tr);
    return s ? std::string() : s.error().Text();
  };
  EXPECT_EQ(check(ByteView(pub).first(31), *t), "transcript: public key must be 32 bytes, got 31");
  Transcript changed = *t;
  changed.Claims.Gen = 2;
  EXPECT_EQ(check(pub, changed), "transcript: signature verification failed");
  Transcript short_sig = *t;
  short_sig.Sig.pop_back();
  EXPECT_EQ(check(pub, short_sig), "transcript: signature verification failed");
  // Claims that do not validate never verify, even under a signature of their bytes.
  Transcript invalid = *t;
  invalid.Claims.Proto = "ssh";
  EXPECT_EQ(check(pub, invalid), "transcript: proto must be one of rdp|vnc|shadow|stream, got \"ssh\"");
}

TEST(SessionTranscript, FingerprintTriMatch) {
  const std::string a(64, 'a'), b(64, 'b'), upper_a(64, 'A');
  const std::string colons = "aa:" + std::string(61, 'a');
  struct Case {
    std::string name, signed_fp, sdp, observed, error;
  } cases[] = {
      {"all equal", a, a, a, ""},
      {"upper case on every leg", upper_a, a, upper_a, ""},
      {"signed with colons", colons, a, a, "transcript: signed selfFp is not 64 lowercase hex chars"},
      {"sdp with colons", a, colons, a, "transcript: SDP-advertised fingerprint is not 64 lowercase hex chars"},
      {"observed short", a, a, a.substr(1),
       "transcript: observed DTLS cert fingerprint is not 64 lowercase hex chars"},
      {"signed checked first", "x", "y", "z", "transcript: signed selfFp is not 64 lowercase hex chars"},
      {"sdp leg", a, b, a, "transcript: fingerprint tri-match failed on the SDP-advertised leg"},
      {"dtls leg", a, a, b, "transcript: fingerprint tri-match failed on the observed-DTLS-cert leg"},
      {"both legs", a, b, b,
       "transcript: fingerprint tri-match failed on both the SDP-advertised and observed-DTLS-cert legs"},
      {"sdp and dtls agree, signed differs", b, a, a,
       "transcript: fingerprint tri-match failed on both the SDP-advertised and observed-DTLS-cert legs"},
  };
  for (const Case& c : cases) {
    Status s = VerifyFingerprintTriMatch(c.signed_fp, c.sdp, c.observed);
    EXPECT_EQ(s ? "" : s.error().Text(), c.error) << c.name;
  }
}

class VerifyTranscriptTest : public ::testing::Test {
 protected:
  // The client's transcript, as the connector verifies it.
  VerifyTranscriptInput Input(TranscriptClaims claims) {
    auto t = SignTranscript(key.secret_key, claims);
    EXPECT_TRUE(t) << t.error().Text();
    VerifyTranscriptInput in;
    in.Transcript = t ? *t : Transcript{claims, {}};
    in.PinnedPubKey = Bytes(key.public_key.begin(), key.public_key.end());
    in.Fingerprints = {kFp, kFp};
    in.Replay = &replay;
    in.Now = clock.Now();
    in.Expected = {kSid, "client", kPrincipal, kHost, "rdp"};
    return in;
  }
  std::string Run(const VerifyTranscriptInput& in) {
    Status s = VerifyTranscript(in);
    return s ? "" : s.error().Text();
  }
  crypto::Ed25519KeyPair key = crypto::Ed25519Generate();
  FakeClock clock{Time::FromUnixSeconds(1000)};
  ReplayGuard replay;
};

TEST_F(VerifyTranscriptTest, ChecksInOrder) {
  auto edit = [&](auto change) {
    VerifyTranscriptInput in = Input(Client());
    change(in);
    return in;
  };
  auto claims = [&](auto change) {
    TranscriptClaims c = Client();
    change(c);
    return Input(c);
  };
  struct Case {
    std::string name;
    VerifyTranscriptInput in;
    std::string error;
  } cases[] = {
      {"no guard", edit([](auto& in) { in.Replay = nullptr; }), "transcript: verifier has no ReplayGuard configured"},
      {"expected sid", edit([](auto& in) { in.Expected.SID = "x"; }),
       "transcript: expected-context sid must be 32 lowercase hex chars"},
      {"expected role", edit([](auto& in) { in.Expected.PeerRole = "host"; }),
       "transcript: expected-context peerRole must be \"client\" or \"connector\""},
      {"expected peer", edit([](auto& in) { in.Expected.PeerID.clear(); }),
       "transcript: expected-context peerId must not be empty"},
      {"expected self", edit([](auto& in) { in.Expected.SelfID.clear(); }),
       "transcript: expected-context selfId must not be empty"},
      {"expected proto ssh", edit([](auto& in) { in.Expected.Proto = "ssh"; }),
       "transcript: expected-context proto must be one of rdp|vnc|shadow|stream"},
      {"claims", edit([](auto& in) { in.Transcript.Claims.V = 2; }), "transcript: unsupported v=2, want 1"},
      {"other key", edit([](auto& in) { in.PinnedPubKey[0] ^= std::byte{1}; }),
       "transcript: signature verification failed"},
      {"sid", claims([](auto& c) { c.SID = "fedcba9876543210fedcba9876543210"; }),
       "transcript: sid \"fedcba9876543210fedcba9876543210\" does not match expected session sid \"" + kSid + "\""},
      {"role", edit([](auto& in) { in.Expected.PeerRole = "connector"; }),
       "transcript: role \"client\" does not match expected peer role \"connector\""},
      {"signer", edit([](auto& in) { in.Expected.PeerID = "someone"; }),
       "transcript: signer identity does not match the expected peer identity"},
      {"addressee", edit([](auto& in) { in.Expected.SelfID = "someone"; }),
       "transcript: addressee does not match our own identity"},
      {"proto", edit([](auto& in) { in.Expected.Proto = "vnc"; }),
       "transcript: proto \"rdp\" does not match expected proto \"vnc\""},
      {"sdp fingerprint", edit([](auto& in) { in.Fingerprints.SDPFingerprint = std::string(64, 'b'); }),
       "transcript: fingerprint tri-match failed on the SDP-advertised leg"},
      {"observed fingerprint", edit([](auto& in) { in.Fingerprints.ObservedCertSHA256 = std::string(64, 'b'); }),
       "transcript: fingerprint tri-match failed on the observed-DTLS-cert leg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.in), c.error) << c.name;
  }
  // None of the refusals recorded generation 1.
  EXPECT_EQ(Run(Input(Client())), "");
}

// Exp + 30 and IAT - 30 are the last seconds accepted.
TEST_F(VerifyTranscriptTest, SkewBoundariesOnTheFakeClock) {
  struct Case {
    std::int64_t now;
    std::string error;
  } cases[] = {
      {969, "transcript: not yet valid (iat=1000, now=969, skew=30s)"},
      {970, ""},
      {1120, ""},
      {1150, ""},
      {1151, "transcript: expired (exp=1120, now=1151, skew=30s)"},
  };
  std::int64_t gen = 0;
  for (const Case& c : cases) {
    clock.SetWallTime(Time::FromUnixSeconds(c.now));
    TranscriptClaims claims = Client();
    claims.Gen = ++gen;
    EXPECT_EQ(Run(Input(claims)), c.error) << c.now;
  }
  // Claims at the 64-bit limits compare without overflow.
  TranscriptClaims late = Client();
  late.Gen = ++gen;
  late.IAT = std::numeric_limits<std::int64_t>::max() - 120;
  late.Exp = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(Run(Input(late)), fmt::format("transcript: not yet valid (iat={}, now=1151, skew=30s)", late.IAT));
  TranscriptClaims early = Client();
  early.Gen = ++gen;
  early.IAT = std::numeric_limits<std::int64_t>::min();
  early.Exp = std::numeric_limits<std::int64_t>::min() + 120;
  EXPECT_EQ(Run(Input(early)), fmt::format("transcript: expired (exp={}, now=1151, skew=30s)", early.Exp));
}

TEST_F(VerifyTranscriptTest, GenerationsAreAcceptedOnce) {
  clock.SetWallTime(Time::FromUnixSeconds(1000));
  TranscriptClaims four = Client();
  four.Gen = 4;
  VerifyTranscriptInput in = Input(four);
  EXPECT_EQ(Run(in), "");
  EXPECT_EQ(Run(in), "replay: gen 4 <= highest accepted 4 for sid " + kSid);
  TranscriptClaims three = Client();
  three.Gen = 3;
  EXPECT_EQ(Run(Input(three)), "replay: gen 3 <= highest accepted 4 for sid " + kSid);
  // The connector's transcript, as the client verifies it, against the same guard.
  TranscriptClaims conn = Connector();
  conn.Gen = 5;
  VerifyTranscriptInput c = Input(conn);
  c.Expected = {kSid, "connector", kHost, kPrincipal, "stream"};
  EXPECT_EQ(Run(c), "");
}

}  // namespace
}  // namespace kiv::p2p::session
