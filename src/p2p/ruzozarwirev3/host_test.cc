// The host's proof forms and the service's reply forms against an independent generator
// (testdata/host_golden.py), the host frame constructors, the expectations and the verifiers.
#include <functional>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "contract/contract.h"
#include "p2p/ruzozarwirev3/host.h"

namespace kiv::p2p::ruzozarwirev3 {
namespace {

#include "p2p/ruzozarwirev3/testdata/host_golden.inc"

class ContractsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(contract::InitializeContracts()); }
};
const auto* const kContracts = ::testing::AddGlobalTestEnvironment(new ContractsEnvironment);

std::string B64(size_t n, int fill) { return encoding::Base64UrlEncode(Bytes(n, std::byte(fill))); }
Bytes Hex(std::string_view h) { return *encoding::HexDecode(h); }
std::string HexOf(const Result<Bytes>& b) { return b ? encoding::HexEncode(*b) : "error: " + b.error().Text(); }

const std::string kSID = "0123456789abcdef0123456789abcdef";
const std::string kChan = B64(16, 5);
const std::string kPolicy = B64(32, 1);
const std::string kAuth = B64(32, 11);
const std::string kReq = B64(16, 4);
const std::string kUnattended = "ruzozar-session-auth-v3-unattended-v1";

void ExpectCode(const Status& s, std::string_view code) {
  ASSERT_FALSE(s) << "accepted";
  const WireError* w = AsWireError(s.error());
  ASSERT_NE(w, nullptr) << s.error().Text();
  EXPECT_EQ(w->stage, kStageSignature);
  EXPECT_EQ(w->code, code);
}

RegisterChallengeV3 Challenge() {
  return {3, "https://signal.example", "prod", std::string(kHostConnectorID), kChan, B64(16, 8), 3, 9, kPolicy,
          1700000000, 1700000030};
}
RegisterProofV3 Proof(std::string capability = kUnattended) {
  return {3, std::string(kHostChallengeDigest64), std::move(capability), kPolicy, std::string(kHostProofSig)};
}
ControlAuthChallengeValue ControlChallenge() {
  return {3, "control-auth-challenge-v3", "https://signal.example", "prod", std::string(kHostConnectorID), kChan,
          B64(16, 8), 3, 1700000000, 1700000030};
}
HostAuthOKValue AuthOK(std::string scope) {
  HostAuthOKValue v{3, "host-auth-ok-v3", kReq, std::string(kHostConnectorID), kChan, scope,
                    std::string(kHostChallengeDigest64), {}, {}, {}, {}, 1700000000, 1700000030};
  if (scope != "enrollment") v.AssociationGeneration = 3;
  if (scope == "serve") {
    v.PolicyRevision = 9;
    v.PolicyStateDigestBase64 = kPolicy;
    v.HostCapabilityDigestBase64 = std::string(kHostCapabilityDigest64);
  }
  return v;
}
SessionTerminalValue Terminal() {
  return {3, "session-terminal-v3", B64(16, 10), kSID, std::string(kHostConnectorID), kChan, kAuth, "revoked",
          1700000000, 1700000030};
}
HostChannelInvalidatedValue Invalidated() {
  return {3, "host-channel-invalidated-v3", B64(16, 10), std::string(kHostConnectorID), kChan, 3, "server-shutdown",
          1700000000, 1700000030};
}

TEST(HostFormsTest, BytesMatchTheIndependentGenerator) {
  EXPECT_EQ(HexOf(RegisterChallengeBytes(Challenge())), kHostChallengeHex);
  EXPECT_EQ(encoding::Base64UrlEncode(*RegisterChallengeDigest(Challenge())), kHostChallengeDigest64);
  EXPECT_EQ(HexOf(RegisterProofBytes(Proof())), kHostProofHex);
  EXPECT_EQ(RegisterProofBytes(Proof())->size(), 174u);
  EXPECT_EQ(HexOf(RegisterProofBytes(Proof("ruzozar-session-auth-v3-unattended-stream-v1"))), kHostProofStreamHex);
  EXPECT_EQ(RegisterProofBytes(Proof("ruzozar-session-auth-v3-unattended-stream-v1"))->size(), 181u);
  auto capability = HostCapabilityDigest(Proof(), Challenge());
  ASSERT_TRUE(capability) << capability.error().Text();
  EXPECT_EQ(encoding::Base64UrlEncode(*capability), kHostCapabilityDigest64);
  EXPECT_EQ(kHostCapabilityFormLen, 227u);
  EXPECT_EQ(encoding::Base64UrlEncode(*ControlAuthChallengeDigest(ControlChallenge())), kHostControlDigest64);
  ControlAuthProofBody control{std::string(kHostControlDigest64), "ruzozar-host-control-auth-v3", ""};
  EXPECT_EQ(HexOf(ControlAuthProofBytes(control)), kHostControlProofHex);
  EXPECT_EQ(ControlAuthProofBytes(control)->size(), 130u);
  EXPECT_EQ(HexOf(HostAuthOKBytes(AuthOK("serve"))), kHostAuthOKServeHex);
  EXPECT_EQ(HexOf(HostAuthOKBytes(AuthOK("control"))), kHostAuthOKControlHex);
  EXPECT_EQ(HexOf(HostAuthOKBytes(AuthOK("enrollment"))), kHostAuthOKEnrollmentHex);
  EXPECT_EQ(HexOf(SessionTerminalBytes(Terminal())), kHostTerminalHex);
  EXPECT_EQ(HexOf(HostChannelInvalidatedBytes(Invalidated())), kHostInvalidatedHex);
}

TEST(HostFormsTest, LayoutDetailsTheServiceDependsOn) {
  // The label framed by its little-endian length, then v = 3 as 8 bytes big-endian.
  Bytes challenge = *RegisterChallengeBytes(Challenge());
  Bytes head = Hex("1d00000000000000");
  head.insert(head.end(), reinterpret_cast<const std::byte*>("ruzozar-register-challenge-v3"),
              reinterpret_cast<const std::byte*>("ruzozar-register-challenge-v3") + 29);
  for (auto b : Hex("08000000000000000000000000000003")) head.push_back(b);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), challenge.begin()));
  // Scope "control": the generation framed as 9 bytes with 0x01 first, the other three as one 0x00.
  std::string control = HexOf(HostAuthOKBytes(AuthOK("control")));
  EXPECT_NE(control.find("09000000000000000100000000000000030100000000000000000100000000000000000100000000000000"
                         "00"),
            std::string::npos);
  // The control proof never reads its signature; the register proof requires one of 64 bytes, and
  // zeros there give the bytes of the signed proof.
  ControlAuthProofBody a{std::string(kHostControlDigest64), "ruzozar-host-control-auth-v3", ""};
  ControlAuthProofBody b = a;
  b.ConnectorSigBase64 = "not even base64";
  EXPECT_EQ(HexOf(ControlAuthProofBytes(a)), HexOf(ControlAuthProofBytes(b)));
  RegisterProofV3 zero = Proof();
  zero.ConnectorSig = B64(64, 0);
  EXPECT_EQ(HexOf(RegisterProofBytes(zero)), kHostProofHex);
}

TEST(HostFormsTest, EachFormRefusesWithItsOwnText) {
  struct Case {
    const char* name;
    std::function<Result<Bytes>()> run;
    const char* text;
  } cases[] = {
      {"proof without signature", [] { auto p = Proof(); p.ConnectorSig = ""; return RegisterProofBytes(p); },
       "invalid register proof"},
      {"proof of another capability",
       [] { return RegisterProofBytes(Proof("ruzozar-host-control-auth-v3")); }, "invalid register proof"},
      {"challenge of 31 s", [] { auto c = Challenge(); c.ExpiresAt = c.IssuedAt + 31; return RegisterChallengeBytes(c); },
       "invalid register challenge"},
      {"padded channel id", [] { auto c = Challenge(); c.ChannelID += "="; return RegisterChallengeBytes(c); },
       "invalid register challenge"},
      {"proof of another challenge",
       [] { auto p = Proof(); p.ChallengeDigest = B64(32, 2); return HostCapabilityDigest(p, Challenge()); },
       "register challenge/proof mismatch"},
      {"proof of another policy",
       [] { auto p = Proof(); p.PolicyStateDigest = B64(32, 2); return HostCapabilityDigest(p, Challenge()); },
       "register challenge/proof mismatch"},
      {"invalid challenge under the digest",
       [] { auto c = Challenge(); c.V = 2; return HostCapabilityDigest(Proof(), c); },
       "register challenge/proof mismatch"},
      {"control proof of another capability",
       [] { return ControlAuthProofBytes({std::string(kHostControlDigest64), "ruzozar-enrollment-v3", ""}); },
       "invalid control proof"},
      {"control-scope auth ok with a revision",
       [] { auto v = AuthOK("control"); v.PolicyRevision = 9; return HostAuthOKBytes(v); },
       "invalid host auth ok"},
      {"unknown scope", [] { auto v = AuthOK("enrollment"); v.Scope = "relay"; return HostAuthOKBytes(v); },
       "invalid host auth ok"},
      {"terminal reason of the invalidation",
       [] { auto v = Terminal(); v.Reason = "server-shutdown"; return SessionTerminalBytes(v); },
       "invalid terminal"},
      {"invalidation of generation 0",
       [] { auto v = Invalidated(); v.AssociationGeneration = 0; return HostChannelInvalidatedBytes(v); },
       "invalid invalidation"},
  };
  for (const auto& c : cases) {
    Result<Bytes> s = c.run();
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Text(), c.text) << c.name;
  }
  auto ok = AuthOK("serve");
  ok.ExpiresAt = ok.IssuedAt + 30;
  EXPECT_TRUE(HostAuthOKBytes(ok));
}

// ---- constructors ----

TEST(HostFramesTest, ConstructorsPassTheExactSchema) {
  auto boot = NewHostBootstrap({kReq, std::string(kHostConnectorID), B64(32, 3), "serve"});
  ASSERT_TRUE(boot) << boot.error().Text();
  EXPECT_EQ(boot->Kind(), "host-bootstrap-v3");
  EXPECT_TRUE(boot->AsHostBootstrap().second);
  auto proof = NewRegisterProof(Proof());
  ASSERT_TRUE(proof) << proof.error().Text();
  EXPECT_EQ(proof->AsRegisterProof().first.Body, Proof());
  EXPECT_TRUE(NewControlAuthProof({std::string(kHostControlDigest64), "ruzozar-host-control-auth-v3", B64(64, 1)}));
  auto cancel = NewSessionCancel({kSID, kAuth, "local-unavailable"});
  ASSERT_TRUE(cancel) << cancel.error().Text();
  EXPECT_EQ(cancel->Kind(), "session-cancel-v3");
  auto pb = NewFactorPakeB({1, "kiv-connect-factor-v1", kSID, B64(16, 1), "pake-b", B64(32, 9)});
  ASSERT_TRUE(pb) << pb.error().Text();
  EXPECT_EQ(pb->Kind(), "pake-b");
  auto cb = NewFactorConfirmB({1, "kiv-connect-unattended-v1", kSID, B64(16, 1), "confirm-b", B64(32, 9)});
  ASSERT_TRUE(cb) << cb.error().Text();
  EXPECT_EQ(cb->Kind(), "confirm-b");

  // What the exact schema refuses never leaves a constructor.
  EXPECT_FALSE(NewSessionCancel({kSID, kAuth, "revoked"}));
  EXPECT_FALSE(NewHostBootstrap({kReq, std::string(kHostConnectorID), B64(32, 3), "relay"}));
  EXPECT_FALSE(NewControlAuthProof({std::string(kHostControlDigest64), "ruzozar-host-control-auth-v3", ""}));
  EXPECT_FALSE(NewFactorPakeB({1, "kiv-connect-factor-v1", kSID, B64(16, 1), "pake-a", B64(32, 9)}));
}

TEST(HostFramesTest, FactorChallengeCarriesExactlyOneContext) {
  ConnectFactorContext required{"kiv-connect-factor-v1", kSID, B64(16, 1), std::string(kHostConnectorID),
                                "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210", "rdp",
                                kAuth, "targets-1", "gen-1", B64(16, 2), "AB12", 1700000000, 1700000060};
  ConnectFactorChallenge c{1, "kiv-connect-factor-v1", kSID, B64(16, 1), "challenge", {}, B64(64, 3)};
  c.Context.Required = required;
  auto built = NewFactorChallenge(c);
  ASSERT_TRUE(built) << built.error().Text();
  EXPECT_EQ(built->AsFactorChallenge().first.Value.Context, c.Context);

  ConnectFactorChallenge both = c;
  both.Context.Unattended = UnattendedFactorContext{"kiv-connect-unattended-v1", kSID, B64(16, 1),
                                                    std::string(kHostConnectorID), required.Principal, "rdp", kAuth,
                                                    "targets-1", "gen-1", B64(16, 2), 4, B64(16, 5), 1700000000,
                                                    1700000060};
  auto refused = NewFactorChallenge(both);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "invalid FactorContext union");
  ConnectFactorChallenge neither = c;
  neither.Context = {};
  EXPECT_FALSE(NewFactorChallenge(neither));

  // A host-code context that carries an unattended member is refused by the schema.
  std::string text = *Encode(*built);
  const std::string at = "\"rendezvous\":";
  ASSERT_NE(text.find(at), std::string::npos);
  text.insert(text.find(at), "\"kdfSaltBase64\":\"" + B64(16, 5) + "\",");
  auto decoded = Decode(text);
  ASSERT_FALSE(decoded);
  const WireError* w = AsWireError(decoded.error());
  ASSERT_NE(w, nullptr) << decoded.error().Text();
  EXPECT_EQ(w->stage, kStageSchema);
}

// ---- expectations and verifiers ----

struct Keys {
  Bytes server = Hex(kHostServerPubHex);
  Bytes connector = Hex(kHostConnectorPubHex);
  ServerPins pins = *NewServerPins("https://signal.example", "prod", "k1", server);
};

HostBootstrapContext Bootstrap(const Keys& k, std::string scope = "serve") {
  return *NewHostBootstrapContext({kReq, scope, std::string(kHostConnectorID), k.connector, "fresh", std::nullopt});
}
HostProofContext Receiving(const Keys& k, std::string scope = "serve") {
  return *NewHostProofContext({scope, "receiving", Bootstrap(k, scope), "sock-1", "", "https://signal.example", "prod",
                               "", std::nullopt, std::nullopt, std::nullopt, false});
}
CheckedTime At(uint64_t s) { return {s, true}; }

TEST(HostVerifyTest, RegisterChallenge) {
  Keys k;
  auto exp = NewRegisterChallengeExpectation(Receiving(k), 3, 9, kPolicy);
  ASSERT_TRUE(exp) << exp.error().Text();
  SignedRegisterChallengeV3 body{Challenge(), "k1", std::string(kHostChallengeSig)};
  EXPECT_TRUE(VerifyRegisterChallenge(At(1700000000), body, k.pins, *exp));
  EXPECT_TRUE(VerifyRegisterChallenge(At(1700000029), body, k.pins, *exp));
  ExpectCode(VerifyRegisterChallenge(At(1700000030), body, k.pins, *exp), "EXPECTATION");
  ExpectCode(VerifyRegisterChallenge(At(1699999999), body, k.pins, *exp), "EXPECTATION");
  ExpectCode(VerifyRegisterChallenge({1700000000, false}, body, k.pins, *exp), "EXPECTATION");

  auto other_tuple = NewRegisterChallengeExpectation(Receiving(k), 3, 10, kPolicy);
  ExpectCode(VerifyRegisterChallenge(At(1700000000), body, k.pins, *other_tuple), "EXPECTATION");
  auto other_digest = NewRegisterChallengeExpectation(Receiving(k), 3, 9, B64(32, 2));
  ExpectCode(VerifyRegisterChallenge(At(1700000000), body, k.pins, *other_digest), "EXPECTATION");
  // Frame pins naming another environment than the activation's can never register.
  auto elsewhere = *NewServerPins("https://signal.example", "staging", "k1", k.server);
  ExpectCode(VerifyRegisterChallenge(At(1700000000), body, elsewhere, *exp), "EXPECTATION");

  SignedRegisterChallengeV3 unknown_kid = body;
  unknown_kid.Kid = "k9";
  ExpectCode(VerifyRegisterChallenge(At(1700000000), unknown_kid, k.pins, *exp), "SIGNATURE");
  SignedRegisterChallengeV3 forged = body;
  forged.Value.Nonce = B64(16, 9);
  ExpectCode(VerifyRegisterChallenge(At(1700000000), forged, k.pins, *exp), "SIGNATURE");
  // Signed under the key now pinned as previous: verifies only while that pin is configured.
  auto rotated = *NewServerPins("https://signal.example", "prod", "k2", Bytes(32, std::byte{3}), "k1", k.server);
  SignedRegisterChallengeV3 old = body;
  EXPECT_TRUE(VerifyRegisterChallenge(At(1700000000), old, rotated, *exp));
  auto dropped = *NewServerPins("https://signal.example", "prod", "k2", Bytes(32, std::byte{3}));
  ExpectCode(VerifyRegisterChallenge(At(1700000000), old, dropped, *exp), "SIGNATURE");
  // A challenge that is not well formed cannot give its bytes.
  SignedRegisterChallengeV3 long_lived = body;
  long_lived.Value.ExpiresAt = long_lived.Value.IssuedAt + 31;
  ExpectCode(VerifyRegisterChallenge(At(1700000000), long_lived, k.pins, *exp), "EXPECTATION");
}

TEST(HostVerifyTest, ChallengeOnAKnownChannelMustNameIt) {
  Keys k;
  auto control = *NewHostChannelSnapshot({"sock-1", B64(16, 6), std::string(kHostConnectorID), k.connector, true, 3,
                                          "control"});
  auto boot = NewHostBootstrapContext({kReq, "serve", std::string(kHostConnectorID), k.connector, "control-to-serve",
                                       control});
  ASSERT_TRUE(boot) << boot.error().Text();
  auto proof = NewHostProofContext({"serve", "receiving", *boot, "sock-1", B64(16, 6), "https://signal.example",
                                    "prod", "", std::nullopt, std::nullopt, std::nullopt, false});
  ASSERT_TRUE(proof) << proof.error().Text();
  auto exp = *NewRegisterChallengeExpectation(*proof, 3, 9, kPolicy);
  SignedRegisterChallengeV3 body{Challenge(), "k1", std::string(kHostChallengeSig)};
  ExpectCode(VerifyRegisterChallenge(At(1700000000), body, k.pins, exp), "CHANNEL");
}

TEST(HostVerifyTest, ControlAuthChallenge) {
  Keys k;
  auto exp = NewControlAuthChallengeExpectation(Receiving(k, "control"), 3);
  ASSERT_TRUE(exp) << exp.error().Text();
  SignedControlAuthChallenge body{ControlChallenge(), "k1", std::string(kHostControlChallengeSig)};
  EXPECT_TRUE(VerifyControlAuthChallenge(At(1700000010), body, k.pins, *exp));
  auto other = *NewControlAuthChallengeExpectation(Receiving(k, "control"), 4);
  ExpectCode(VerifyControlAuthChallenge(At(1700000010), body, k.pins, other), "EXPECTATION");
  SignedControlAuthChallenge forged = body;
  forged.SigBase64 = B64(64, 1);
  ExpectCode(VerifyControlAuthChallenge(At(1700000010), forged, k.pins, *exp), "SIGNATURE");
}

TEST(HostVerifyTest, HostAuthOKPerScope) {
  Keys k;
  struct Case {
    std::string scope;
    uint64_t gen, rev;
    std::string policy, capability;
    std::string_view sig;
  } cases[] = {
      {"serve", 3, 9, kPolicy, std::string(kHostCapabilityDigest64), kHostAuthOKServeSig},
      {"control", 3, 0, "", "", kHostAuthOKControlSig},
      {"enrollment", 0, 0, "", "", kHostAuthOKEnrollmentSig},
  };
  for (const auto& c : cases) {
    auto reply = NewHostAuthReplyContext({c.scope, kReq, std::string(kHostConnectorID), "sock-1", kChan,
                                          std::string(kHostChallengeDigest64), k.connector, c.gen, c.rev, c.policy,
                                          c.capability});
    ASSERT_TRUE(reply) << c.scope << ": " << reply.error().Text();
    auto exp = *NewHostAuthOKExpectation(*reply);
    SignedHostAuthOK body{AuthOK(c.scope), "k1", std::string(c.sig)};
    EXPECT_TRUE(VerifyHostAuthOK(At(1700000000), body, k.pins, exp)) << c.scope;
    SignedHostAuthOK other_request = body;
    other_request.Value.RequestID = B64(16, 7);
    ExpectCode(VerifyHostAuthOK(At(1700000000), other_request, k.pins, exp), "EXPECTATION");
    ExpectCode(VerifyHostAuthOK(At(1700000030), body, k.pins, exp), "EXPECTATION");
  }
  // A serve reply for another capability digest (another proof) is not this registration's.
  auto reply = *NewHostAuthReplyContext({"serve", kReq, std::string(kHostConnectorID), "sock-1", kChan,
                                         std::string(kHostChallengeDigest64), k.connector, 3, 9, kPolicy, B64(32, 2)});
  SignedHostAuthOK body{AuthOK("serve"), "k1", std::string(kHostAuthOKServeSig)};
  ExpectCode(VerifyHostAuthOK(At(1700000000), body, k.pins, *NewHostAuthOKExpectation(reply)), "EXPECTATION");
}

TEST(HostVerifyTest, TerminalAndInvalidation) {
  Keys k;
  HostChannelInput serve{"sock-1", kChan, std::string(kHostConnectorID), k.connector, true, 3, "serve"};
  auto owned = NewOwnedSession({kSID, std::string(kHostConnectorID),
                                "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210",
                                B64(16, 1), "rdp", "rdp", "kiv-connect-factor-v1", kAuth, "sock-1", kChan, 1, 2, 2,
                                serve});
  ASSERT_TRUE(owned) << owned.error().Text();
  auto terminal = *NewOwnedSessionTerminalExpectation(*owned);
  SignedSessionTerminal t{Terminal(), "k1", std::string(kHostTerminalSig)};
  EXPECT_TRUE(VerifySessionTerminal(At(1700000000), t, k.pins, terminal));
  SignedSessionTerminal other_sid = t;
  other_sid.Value.SID = "ffffffffffffffffffffffffffffffff";
  ExpectCode(VerifySessionTerminal(At(1700000000), other_sid, k.pins, terminal), "EXPECTATION");
  SignedSessionTerminal forged = t;
  forged.Value.Reason = "cancelled";
  ExpectCode(VerifySessionTerminal(At(1700000000), forged, k.pins, terminal), "SIGNATURE");

  // Without an owned session, a resume candidate's four members are checked instead; with
  // neither, nothing verifies.
  const std::string principal = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";
  auto candidate = NewResumeCandidate({kSID, std::string(kHostConnectorID), kAuth, kChan, "sock-1", principal});
  ASSERT_TRUE(candidate) << candidate.error().Text();
  const struct {
    const char* what;
    std::function<void(SignedSessionTerminal&, SessionTerminalExpectation&)> change;
    const char* code;  // empty: verifies
  } resume_cases[] = {
      {"the candidate's terminal", [](auto&, auto&) {}, ""},
      {"another sid", [](auto& b, auto&) { b.Value.SID = "ffffffffffffffffffffffffffffffff"; }, "EXPECTATION"},
      {"another host", [](auto& b, auto&) { b.Value.HostID = std::string(32, '2'); }, "EXPECTATION"},
      {"another channel", [](auto& b, auto&) { b.Value.ChannelID = B64(16, 6); }, "EXPECTATION"},
      {"another authorisation", [](auto& b, auto&) { b.Value.AuthorizationDigestBase64 = B64(32, 12); }, "EXPECTATION"},
      {"no candidate", [](auto&, auto& e) { e.Resume = ResumeCandidate{}; }, "EXPECTATION"},
      {"a forged reason", [](auto& b, auto&) { b.Value.Reason = "cancelled"; }, "SIGNATURE"},
      {"out of its window", [](auto& b, auto&) { b.Value.ExpiresAt = b.Value.IssuedAt; }, "EXPECTATION"},
      // An owned session, when valid, is what counts, even beside a matching candidate.
      {"an owned session of another sid",
       [&](auto&, auto& e) {
         e.Owned = *NewOwnedSession({"ffffffffffffffffffffffffffffffff", std::string(kHostConnectorID), principal,
                                     B64(16, 1), "rdp", "rdp", "kiv-connect-factor-v1", kAuth, "sock-1", kChan, 1,
                                     2, 2, serve});
       },
       "EXPECTATION"},
  };
  for (const auto& c : resume_cases) {
    SignedSessionTerminal body = t;
    SessionTerminalExpectation exp{OwnedSession{}, *candidate};
    c.change(body, exp);
    if (std::string(c.code).empty()) {
      const Status s = VerifySessionTerminal(At(1700000000), body, k.pins, exp);
      EXPECT_TRUE(s) << c.what << ": " << s.error().Text();
    } else {
      SCOPED_TRACE(c.what);
      ExpectCode(VerifySessionTerminal(At(1700000000), body, k.pins, exp), c.code);
    }
  }

  auto inv = NewHostChannelInvalidatedExpectation(serve);
  ASSERT_TRUE(inv) << inv.error().Text();
  SignedHostChannelInvalidated i{Invalidated(), "k1", std::string(kHostInvalidatedSig)};
  EXPECT_TRUE(VerifyHostChannelInvalidated(At(1700000000), i, k.pins, *inv));
  SignedHostChannelInvalidated other_generation = i;
  other_generation.Value.AssociationGeneration = 4;
  ExpectCode(VerifyHostChannelInvalidated(At(1700000000), other_generation, k.pins, *inv), "EXPECTATION");
  SignedHostChannelInvalidated forged_inv = i;
  forged_inv.Value.Reason = "revoked";
  ExpectCode(VerifyHostChannelInvalidated(At(1700000000), forged_inv, k.pins, *inv), "SIGNATURE");
}

TEST(HostVerifyTest, ExpectationsRefuseWhatTheyCannotCheck) {
  Keys k;
  auto refused = [](const auto& r) { return !r && r.error().Text() == "invalid expectation"; };
  EXPECT_TRUE(refused(NewRegisterChallengeExpectation(Receiving(k, "control"), 3, 9, kPolicy)));
  EXPECT_TRUE(refused(NewRegisterChallengeExpectation(Receiving(k), 0, 9, kPolicy)));
  EXPECT_TRUE(refused(NewRegisterChallengeExpectation(Receiving(k), 3, 0, kPolicy)));
  EXPECT_TRUE(refused(NewRegisterChallengeExpectation(Receiving(k), 3, 9, kPolicy + "=")));
  EXPECT_TRUE(refused(NewRegisterChallengeExpectation(HostProofContext{}, 3, 9, kPolicy)));
  EXPECT_TRUE(refused(NewControlAuthChallengeExpectation(Receiving(k), 3)));
  EXPECT_TRUE(refused(NewControlAuthChallengeExpectation(Receiving(k, "control"), 0)));
  EXPECT_TRUE(refused(NewHostAuthOKExpectation(HostAuthReplyContext{})));
  EXPECT_TRUE(refused(NewOwnedSessionTerminalExpectation(OwnedSession{})));
  EXPECT_TRUE(refused(NewHostChannelInvalidatedExpectation(
      {"sock-1", kChan, std::string(kHostConnectorID), k.connector, false, 0, "enrollment"})));
  EXPECT_TRUE(refused(NewHostChannelInvalidatedExpectation(
      {"sock-1", kChan, std::string(kHostConnectorID), Bytes(32, std::byte{1}), true, 3, "serve"})));
  EXPECT_TRUE(NewHostChannelInvalidatedExpectation(
      {"sock-1", kChan, std::string(kHostConnectorID), k.connector, true, 3, "control"}));
  // The previous pin must differ from the current one.
  auto same = NewServerPins("https://signal.example", "prod", "k1", k.server, "k1", Bytes(32, std::byte{3}));
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().Text(), "invalid previous pin");
}

}  // namespace
}  // namespace kiv::p2p::ruzozarwirev3
