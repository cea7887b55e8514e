#include "p2p/ruzozarwirev3/correlation.h"

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "contract/contract.h"
#include "p2p/hostid/hostid.h"
#include "p2p/ruzozarwirev3/contract_bridge.h"
#include "p2p/ruzozarwirev3/preflight.h"

namespace kiv::p2p::ruzozarwirev3 {
namespace {

class ContractsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(contract::InitializeContracts()); }
};
const auto* const kContracts = ::testing::AddGlobalTestEnvironment(new ContractsEnvironment);

std::string B64(size_t n, int fill) { return encoding::Base64UrlEncode(Bytes(n, std::byte(fill))); }

const std::string kSID = "0123456789abcdef0123456789abcdef";
const std::string kPrincipal = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";
const std::string kOther = "01234567-89ab-cdef-0123-456789abcdef:00000000-0000-0000-0000-000000000000";
const std::string kReq = B64(16, 4);
const std::string kChan = B64(16, 5);
const std::string kAttempt = B64(16, 0);
const std::string kD32 = B64(32, 1);
const std::string kS64 = B64(64, 9);
const Bytes kConnector(32, std::byte{0x42});
const std::string kHost = hostid::deriveHostID(kConnector);

// Messages as Decode would hold them (the exact schema is a separate stage, tested with the codec).
#include "p2p/ruzozarwirev3/testdata/golden.inc"

Message Msg(std::string kind, Payload p) { return internal::MessageAccess::Make(std::move(kind), std::move(p)); }

std::string CodeOf(const Status& s) {
  if (s) return "";
  const WireError* w = AsWireError(s.error());
  EXPECT_NE(w, nullptr);
  EXPECT_EQ(w->stage, kStageContext);
  return w ? w->code : "?";
}

OwnedSession ClientSession(uint8_t phase) {
  auto s = NewOwnedSession({kSID, kHost, kPrincipal, kAttempt, "rdp", "rdp", "kiv-connect-factor-v1", kD32, "sock",
                            kChan, 1, phase, 1, std::nullopt});
  EXPECT_TRUE(s);
  return *s;
}

FrameContext Ctx(uint8_t side, uint8_t phase, Correlation state, bool channel = true, bool principal = true) {
  FrameContext c;
  c.Side = side;
  c.Phase = phase;
  c.SocketIdentity = "sock";
  if (channel) c.Channel = {true, kChan};
  if (principal) c.Principal = {true, kPrincipal};
  c.State = std::move(state);
  return c;
}

Message Candidate() { return Msg("candidate-v3", CandidateFrameV3{{3, "candidate-v3", kSID, "c"}}); }

TEST(CorrelationTest, InvalidContexts) {
  Message cand = Candidate();
  OwnedSession owned = ClientSession(3);
  EXPECT_EQ(CodeOf(ValidateContext(cand, FrameContext{})), "INVALID_CONTEXT");
  EXPECT_EQ(CodeOf(ValidateContext(Message(), Ctx(1, 3, owned))), "INVALID_CONTEXT");
  for (auto [side, phase] : {std::pair<int, int>{0, 3}, {5, 3}, {1, 0}, {1, 10}}) {
    EXPECT_EQ(CodeOf(ValidateContext(cand, Ctx(side, phase, owned))), "INVALID_CONTEXT") << side << "/" << phase;
  }
  FrameContext no_socket = Ctx(1, 3, owned);
  no_socket.SocketIdentity.clear();
  EXPECT_EQ(CodeOf(ValidateContext(cand, no_socket)), "INVALID_CONTEXT");
  EXPECT_EQ(CodeOf(ValidateContext(cand, Ctx(1, 3, OwnedSession()))), "INVALID_CONTEXT");
  EXPECT_FALSE(NewFrameContext(1, 3, "sock", {}, {}, std::monostate{}));
  EXPECT_EQ(NewFrameContext(5, 3, "sock", {}, {}, owned).error().Text(), "invalid frame context");
  EXPECT_EQ(CodeOf(ValidateContext(cand, Ctx(1, 3, owned))), "");
}

TEST(CorrelationTest, DirectionAndPhase) {
  OwnedSession client = ClientSession(2);
  Message cand = Candidate();
  // candidate-v3 travels all four ways: client sides in phase 3, host sides in phase 8.
  for (uint8_t side : {1, 3}) EXPECT_NE(CodeOf(ValidateContext(cand, Ctx(side, 3, client))), "DIRECTION_PHASE");
  for (uint8_t side : {2, 4}) {
    EXPECT_NE(CodeOf(ValidateContext(cand, Ctx(side, 8, client, true, false))), "DIRECTION_PHASE");
  }
  EXPECT_EQ(CodeOf(ValidateContext(cand, Ctx(1, 8, client))), "DIRECTION_PHASE");
  Message offer = Msg("offer-v3", OfferFrameV3{});
  EXPECT_EQ(CodeOf(ValidateContext(offer, Ctx(3, 3, client))), "DIRECTION_PHASE");
  EXPECT_EQ(CodeOf(ValidateContext(offer, Ctx(2, 8, client))), "DIRECTION_PHASE");
  Message werr = Msg("wire-error-v3", WireErrorFrameV3{{std::nullopt, "rate-limited"}});
  auto pending = NewPendingWireError({"connect", "sock"});
  ASSERT_TRUE(pending);
  for (uint8_t phase = 1; phase <= 9; ++phase) {
    EXPECT_NE(CodeOf(ValidateContext(werr, Ctx(3, phase, *pending))), "DIRECTION_PHASE") << int(phase);
  }
  EXPECT_EQ(CodeOf(ValidateContext(werr, Ctx(1, 3, *pending))), "DIRECTION_PHASE");
  EXPECT_EQ(CodeOf(ValidateContext(werr, Ctx(2, 8, *pending))), "DIRECTION_PHASE");
  EXPECT_EQ(CodeOf(ValidateContext(werr, Ctx(3, 9, *pending))), "CORRELATION");
  Message boot = Msg("host-bootstrap-v3", HostBootstrapFrameV3{});
  EXPECT_EQ(CodeOf(ValidateContext(boot, Ctx(2, 8, *pending, true, false))), "DIRECTION_PHASE");
  EXPECT_NE(CodeOf(ValidateContext(boot, Ctx(2, 7, *pending, true, false))), "DIRECTION_PHASE");
}

TEST(CorrelationTest, CommonMembers) {
  OwnedSession owned = ClientSession(3);
  EXPECT_EQ(CodeOf(ValidateContext(Candidate(), Ctx(1, 3, owned, true, false))), "COMMON");
  auto reply = NewClientAuthReplyContext({kReq, "reauth", kPrincipal, kPrincipal, kChan, false});
  ASSERT_TRUE(reply);
  Message ok = Msg("client-auth-ok-v3",
                   ClientAuthOKFrameV3{{{3, "client-auth-ok-v3", kReq, kChan, kPrincipal, 2, 1, 1}, "k", kS64}});
  FrameContext other = Ctx(3, 2, *reply);
  other.Principal.Principal = kOther;
  EXPECT_EQ(CodeOf(ValidateContext(ok, other)), "COMMON");
  EXPECT_EQ(CodeOf(ValidateContext(ok, Ctx(3, 2, *reply))), "");
  auto boot = NewHostBootstrapContext({kReq, "serve", kHost, kConnector, "fresh", std::nullopt});
  ASSERT_TRUE(boot);
  Message bootstrap = Msg("host-bootstrap-v3", HostBootstrapFrameV3{{kReq, kHost, encoding::Base64UrlEncode(kConnector), "serve"}});
  EXPECT_EQ(CodeOf(ValidateContext(bootstrap, Ctx(2, 1, *boot, true, false))), "COMMON");
  EXPECT_EQ(CodeOf(ValidateContext(bootstrap, Ctx(2, 1, *boot, false, false))), "");
}

TEST(CorrelationTest, ClientAuthOKChannelAssignment) {
  Message ok = Msg("client-auth-ok-v3",
                   ClientAuthOKFrameV3{{{3, "client-auth-ok-v3", kReq, B64(16, 7), kPrincipal, 2, 1, 1}, "k", kS64}});
  auto assigning = NewClientAuthReplyContext({kReq, "initial", "", kPrincipal, "", true});
  auto fixed = NewClientAuthReplyContext({kReq, "initial", "", kPrincipal, kChan, false});
  ASSERT_TRUE(assigning && fixed);
  EXPECT_EQ(CodeOf(ValidateContext(ok, Ctx(3, 2, *assigning, false, false))), "");
  EXPECT_EQ(CodeOf(ValidateContext(ok, Ctx(3, 2, *fixed, false, false))), "CORRELATION");
  EXPECT_EQ(NewClientAuthReplyContext({kReq, "initial", "", kPrincipal, kChan, true}).error().Text(),
            "invalid client auth reply");
}

TEST(CorrelationTest, PendingConnect) {
  ConnectInitV3 init{3, "connect-init-v3", kHost, "rdp", kAttempt, kD32};
  auto pending = NewPendingConnect({"sock", kChan, kPrincipal, init, 1});
  ASSERT_TRUE(pending);
  EXPECT_EQ(NewPendingConnect({"sock", kChan, kPrincipal, init, 2}).error().Text(), "invalid pending connect");
  EXPECT_EQ(CodeOf(ValidateContext(Msg("connect-init-v3", ConnectInitFrameV3{init}), Ctx(1, 3, *pending))), "");
  ConnectInitV3 vnc = init;
  vnc.Target = "vnc";
  EXPECT_EQ(CodeOf(ValidateContext(Msg("connect-init-v3", ConnectInitFrameV3{vnc}), Ctx(1, 3, *pending))),
            "CORRELATION");
  Message ok = Msg("connect-ok-v3", ConnectOKFrameV3{{3, "connect-ok-v3", kSID, "a.b.c"}});
  EXPECT_EQ(CodeOf(ValidateContext(ok, Ctx(3, 3, *pending))), "");
  FrameContext elsewhere = Ctx(3, 3, *pending);
  elsewhere.SocketIdentity = "other";
  EXPECT_EQ(CodeOf(ValidateContext(ok, elsewhere)), "CORRELATION");
}

TEST(CorrelationTest, OwnedSessionFrames) {
  OwnedSession established = ClientSession(3);
  OwnedSession negotiating = ClientSession(2);
  OfferV3 o{3, "offer-v3", kSID, 1, "", {kSID, {1, kSID, 1, "client", std::string(64, 'a'), "a", "b", "rdp", 1, 2}, ""}};
  Message offer = Msg("offer-v3", OfferFrameV3{o});
  EXPECT_EQ(CodeOf(ValidateContext(offer, Ctx(1, 3, established))), "CORRELATION");
  EXPECT_EQ(CodeOf(ValidateContext(offer, Ctx(1, 3, negotiating))), "");
  o.Transcript.C.Proto = "vnc";
  EXPECT_EQ(CodeOf(ValidateContext(Msg("offer-v3", OfferFrameV3{o}), Ctx(1, 3, negotiating))), "CORRELATION");
  EXPECT_EQ(CodeOf(ValidateContext(Candidate(), Ctx(1, 3, established))), "");
  Message other_sid = Msg("candidate-v3", CandidateFrameV3{{3, "candidate-v3", std::string(32, 'f'), "c"}});
  EXPECT_EQ(CodeOf(ValidateContext(other_sid, Ctx(1, 3, established))), "CORRELATION");
  Message cancel = Msg("session-cancel-v3", SessionCancelFrameV3{{kSID, B64(32, 2), "cancelled"}});
  EXPECT_EQ(CodeOf(ValidateContext(cancel, Ctx(1, 3, established))), "CORRELATION");
  Message pake = Msg("pake-a", FactorPakeAFrameV1{{1, "kiv-connect-unattended-v1", kSID, kAttempt, "pake-a", kD32}});
  EXPECT_EQ(CodeOf(ValidateContext(pake, Ctx(1, 3, negotiating))), "CORRELATION");  // purpose differs
  Message terminal = Msg("session-terminal-v3",
                         SessionTerminalFrameV3{{{3, "session-terminal-v3", kReq, kSID, kHost, kChan, kD32, "revoked", 1, 2}, "k", kS64}});
  EXPECT_EQ(CodeOf(ValidateContext(terminal, Ctx(3, 3, established))), "");
  FrameContext moved = Ctx(3, 3, established);
  moved.Channel.ID = kReq;
  EXPECT_EQ(CodeOf(ValidateContext(terminal, moved)), "CORRELATION");
}

TEST(CorrelationTest, OwnedSessionAndSnapshotValidity) {
  HostChannelInput serve{"sock", kChan, kHost, kConnector, true, 3, "serve"};
  HostChannelInput control = serve;
  control.Scope = "control";
  auto host_session = [&](std::optional<HostChannelInput> h, uint8_t side) {
    return NewOwnedSession({kSID, kHost, kPrincipal, kAttempt, "rdp", "rdp", "kiv-connect-factor-v1", kD32, "sock",
                            kChan, 1, 3, side, std::move(h)});
  };
  EXPECT_TRUE(host_session(serve, 2));
  EXPECT_EQ(host_session(control, 2).error().Text(), "invalid owned session");
  EXPECT_FALSE(host_session(serve, 1));
  EXPECT_FALSE(host_session(std::nullopt, 2));
  HostChannelInput enrollment{"sock", kChan, kHost, kConnector, true, 0, "enrollment"};
  EXPECT_EQ(NewHostChannelSnapshot(enrollment).error().Text(), "invalid host channel");
  HostChannelInput zero_gen = serve;
  zero_gen.AssociationGeneration = 0;
  EXPECT_FALSE(NewHostChannelSnapshot(zero_gen));
  HostChannelInput wrong_key = serve;
  wrong_key.ConnectorPub = Bytes(32, std::byte{0x43});
  EXPECT_FALSE(NewHostChannelSnapshot(wrong_key));
  EXPECT_TRUE(AssignedChannel(kChan));
  for (std::string bad : {kChan + "==", kChan.substr(0, 21) + "B", std::string("AAAAAAAAAAAAAAAAAAAA+A")}) {
    auto r = AssignedChannel(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "invalid channel");
  }
}

TEST(CorrelationTest, WireErrorVariants) {
  auto connect = NewPendingWireError({"connect", "sock"});
  auto open_host = NewPendingWireError({"unsupported-open", "sock", "", "", "", "host"});
  ASSERT_TRUE(connect && open_host);
  auto werr = [](std::optional<std::string> req, std::string code) {
    return Msg("wire-error-v3", WireErrorFrameV3{{std::move(req), std::move(code)}});
  };
  EXPECT_EQ(CodeOf(ValidateContext(werr(std::nullopt, "not-found"), Ctx(3, 3, *connect))), "");
  EXPECT_EQ(CodeOf(ValidateContext(werr(std::nullopt, "invalid-frame"), Ctx(3, 3, *connect))), "CORRELATION");
  EXPECT_EQ(CodeOf(ValidateContext(werr(std::nullopt, "auth-refused"), Ctx(3, 3, *connect))), "CORRELATION");
  EXPECT_EQ(CodeOf(ValidateContext(werr(kReq, "not-found"), Ctx(3, 3, *connect))), "CORRELATION");
  EXPECT_EQ(CodeOf(ValidateContext(werr(std::nullopt, "update-required"), Ctx(4, 1, *open_host, false, false))), "");
  EXPECT_EQ(CodeOf(ValidateContext(werr(std::nullopt, "update-required"), Ctx(3, 1, *open_host, false, false))),
            "CORRELATION");
}

TEST(CorrelationTest, HostChannelInvalidated) {
  auto control = NewHostChannelSnapshot({"sock", kChan, kHost, kConnector, true, 3, "control"});
  ASSERT_TRUE(control);
  auto inv = NewHostInvalidationContext(*control);
  ASSERT_TRUE(inv);
  Message m = Msg("host-channel-invalidated-v3",
                  HostChannelInvalidatedFrameV3{{{3, "host-channel-invalidated-v3", kReq, kHost, kChan, 3, "revoked", 1, 2}, "k", kS64}});
  EXPECT_EQ(CodeOf(ValidateContext(m, Ctx(4, 7, *inv, true, false))), "");
  EXPECT_EQ(CodeOf(ValidateContext(m, Ctx(4, 8, *inv, true, false))), "CORRELATION");
}

TEST(CorrelationTest, HostAuthReplyByScope) {
  auto reply = NewHostAuthReplyContext({"control", kReq, kHost, "sock", kChan, kD32, kConnector, 3, 0, "", ""});
  ASSERT_TRUE(reply);
  HostAuthOKValue v{3, "host-auth-ok-v3", kReq, kHost, kChan, "control", kD32, 3, std::nullopt, std::nullopt,
                    std::nullopt, 1, 2};
  Message m = Msg("host-auth-ok-v3", HostAuthOKFrameV3{{v, "k", kS64}});
  EXPECT_EQ(CodeOf(ValidateContext(m, Ctx(4, 5, *reply, true, false))), "");
  EXPECT_EQ(CodeOf(ValidateContext(m, Ctx(4, 4, *reply, true, false))), "CORRELATION");
  v.AssociationGeneration.reset();
  EXPECT_EQ(CodeOf(ValidateContext(Msg("host-auth-ok-v3", HostAuthOKFrameV3{{v, "k", kS64}}), Ctx(4, 5, *reply, true, false))),
            "CORRELATION");
  EXPECT_EQ(NewHostAuthReplyContext({"control", kReq, kHost, "sock", kChan, kD32, kConnector, 3, 4, "", ""}).error().Text(),
            "invalid host auth reply");
}

TEST(HostProofTest, ChallengeDigestsMatchIndependentBuild) {
  EXPECT_EQ(kHost, kHostKey42ID);
  RegisterChallengeV3 reg{3, "https://signal.example", "prod", kHost, kChan, B64(16, 8), 3, 9, kD32, 1700000000, 1700000030};
  ControlAuthChallengeValue ctl{3, "control-auth-challenge-v3", "https://signal.example", "prod", kHost, kChan,
                                B64(16, 8), 3, 1700000000, 1700000030};
  EnrollmentRegisterChallengeV2 enr{2, "https://signal.example", "prod", kHost, kChan, B64(16, 8), 1700000000, 1700000030};
  EXPECT_EQ(encoding::Base64UrlEncode(*RegisterChallengeDigest(reg)), kRegisterChallengeDigest64);
  EXPECT_EQ(encoding::Base64UrlEncode(*ControlAuthChallengeDigest(ctl)), kControlChallengeDigest64);
  EXPECT_EQ(encoding::Base64UrlEncode(*EnrollmentChallengeDigest(enr)), kEnrollmentChallengeDigest64);
  reg.PolicyRevision = 0;
  EXPECT_EQ(RegisterChallengeDigest(reg).error().Text(), "invalid register challenge");
  enr.V = 3;
  EXPECT_EQ(EnrollmentChallengeDigest(enr).error().Text(), "invalid enrollment challenge");
}

TEST(HostProofTest, ServeChallengeThenProof) {
  auto boot = NewHostBootstrapContext({kReq, "serve", kHost, kConnector, "fresh", std::nullopt});
  ASSERT_TRUE(boot);
  RegisterChallengeV3 reg{3, "https://signal.example", "prod", kHost, kChan, B64(16, 8), 3, 9, kD32, 1700000000, 1700000030};
  auto receiving = NewHostProofContext({"serve", "receiving", *boot, "sock", "", "https://signal.example", "prod"});
  ASSERT_TRUE(receiving);
  Message challenge = Msg("register-challenge-v3", RegisterChallengeFrameV3{{reg, "k", kS64}});
  // Fresh: the challenge arrives before any channel is assigned on the socket.
  EXPECT_EQ(CodeOf(ValidateContext(challenge, Ctx(4, 4, *receiving, false, false))), "");
  EXPECT_EQ(CodeOf(ValidateContext(challenge, Ctx(4, 4, *receiving, true, false))), "COMMON");
  RegisterChallengeV3 other_env = reg;
  other_env.Environment = "staging";
  EXPECT_EQ(CodeOf(ValidateContext(Msg("register-challenge-v3", RegisterChallengeFrameV3{{other_env, "k", kS64}}),
                                   Ctx(4, 4, *receiving, false, false))),
            "CORRELATION");

  std::string digest(kRegisterChallengeDigest64);
  auto proving = NewHostProofContext({"serve", "proving", *boot, "sock", kChan, "https://signal.example", "prod",
                                      digest, reg, std::nullopt, std::nullopt, true});
  ASSERT_TRUE(proving);
  EXPECT_EQ(NewHostProofContext({"serve", "proving", *boot, "sock", kChan, "https://signal.example", "prod", kD32, reg,
                                 std::nullopt, std::nullopt, true})
                .error()
                .Text(),
            "invalid host proof");
  RegisterProofV3 proof{3, digest, "ruzozar-session-auth-v3-unattended-v1", kD32, kS64};
  EXPECT_EQ(CodeOf(ValidateContext(Msg("register-proof-v3", RegisterProofFrameV3{proof}), Ctx(2, 4, *proving, true, false))), "");
  EXPECT_EQ(CodeOf(ValidateContext(challenge, Ctx(4, 4, *proving, true, false))), "CORRELATION");
  RegisterProofV3 other_state = proof;
  other_state.PolicyStateDigest = B64(32, 2);
  EXPECT_EQ(CodeOf(ValidateContext(Msg("register-proof-v3", RegisterProofFrameV3{other_state}), Ctx(2, 4, *proving, true, false))),
            "CORRELATION");
  // A control proof never answers a serve exchange.
  Message control = Msg("control-auth-proof-v3", ControlAuthProofFrameV3{{digest, "ruzozar-host-control-auth-v3", kS64}});
  EXPECT_EQ(CodeOf(ValidateContext(control, Ctx(2, 5, *proving, true, false))), "CORRELATION");
}

struct Preflight {
  static constexpr uint64_t kT = 1700000000;
  UnattendedPreflightSetupV3 setup{3, "metadata-only", kSID, kAttempt, kPrincipal, kHost, "rdp", 7, 9, false,
                                   "unattended-password", "effective-off", B64(32, 1), B64(32, 2), 4, B64(16, 3),
                                   kT, kT + 60};
  UnattendedPreflightInitBody init{kReq, kHost, "rdp", kAttempt, B64(32, 2)};
  crypto::Ed25519KeyPair service = *crypto::Ed25519FromSeed(Secret(Bytes(32, std::byte{7})));
  ServerPins pins = *NewServerPins("https://signal.example", "prod", "cur", service.public_key);
  CheckedTime now = *NewCheckedTime(Time::FromUnixSeconds(static_cast<int64_t>(kT)));

  std::string Sign(const Result<Bytes>& bytes) const {
    EXPECT_TRUE(bytes);
    return bytes ? encoding::Base64UrlEncode(*crypto::Ed25519Sign(service.secret_key, *bytes)) : kS64;
  }
  SignedUnattendedPreflightOK OKBody() const {
    UnattendedPreflightOKValue v{3, "unattended-preflight-ok-v3", kReq, kChan, setup,
                                 internal::SetupDigest64(setup).value(), kT, kT + 60};
    return {v, "cur", Sign(PreflightOKBytes(v))};
  }
  SignedUnattendedPreflightOpen OpenBody() const {
    UnattendedPreflightOpenValue v{3, "unattended-preflight-open-v3", kChan, setup,
                                   internal::SetupDigest64(setup).value(), kT, kT + 60};
    return {v, "cur", Sign(PreflightOpenBytes(v))};
  }
  // The setup as the client holds it after verifying the ok value, the host after the open value.
  VerifiedPreflightSetup Verified(uint8_t side) const {
    auto v = side == 1 ? VerifyPreflightOK(now, OKBody(), pins) : VerifyPreflightOpen(now, OpenBody(), pins);
    EXPECT_TRUE(v);
    return *v;
  }

  PreflightContext Context(uint8_t side, std::string stage, uint64_t deadline = kT + 60) const {
    auto c = NewPreflightContext(
        {"sock", kChan, kPrincipal, side, std::move(stage), init, Verified(side), B64(32, 6), deadline});
    EXPECT_TRUE(c);
    return *c;
  }
  Message OK() const {
    return *internal::Checked("unattended-preflight-ok-v3", UnattendedPreflightOKFrameV3{OKBody()});
  }
  Message Challenge(uint64_t issued, uint64_t expires) const {
    ConnectFactorChallenge c{1, "kiv-connect-unattended-v1", kSID, kAttempt, "challenge", {}, kS64};
    c.Context.Unattended = UnattendedFactorContext{"kiv-connect-unattended-v1", kSID, kAttempt, kHost, kPrincipal,
                                                   "rdp", internal::SetupDigest64(setup).value(), "snap", "gen",
                                                   kReq, 4, B64(16, 3), issued, expires};
    auto m = internal::Checked("challenge", FactorChallengeFrameV1{c});
    EXPECT_TRUE(m);
    return *m;
  }
};

TEST(PreflightCorrelationTest, ClientAndHostStages) {
  if (!internal::ExactSchemaAvailable()) GTEST_SKIP() << "waiting for the signal-framing document";
  Preflight p;
  Message ok = p.OK();
  EXPECT_EQ(CodeOf(ValidateContext(ok, Ctx(3, 3, p.Context(1, "ok", Preflight::kT + 60)))), "");
  EXPECT_EQ(CodeOf(ValidateContext(ok, Ctx(3, 3, p.Context(1, "ok", Preflight::kT + 59)))), "CORRELATION");
  EXPECT_EQ(CodeOf(ValidateContext(ok, Ctx(3, 3, p.Context(1, "init")))), "CORRELATION");
  auto init = internal::Checked("unattended-preflight-init-v3", UnattendedPreflightInitFrameV3{p.init});
  ASSERT_TRUE(init);
  EXPECT_EQ(CodeOf(ValidateContext(*init, Ctx(1, 3, p.Context(1, "init")))), "");
  // A host context never holds the init or ok stage.
  EXPECT_FALSE(NewPreflightContext({"sock", kChan, kPrincipal, 2, "ok", p.init, p.Verified(2), "", Preflight::kT + 60}));

  auto open_msg = internal::Checked("unattended-preflight-open-v3", UnattendedPreflightOpenFrameV3{p.OpenBody()});
  ASSERT_TRUE(open_msg);
  EXPECT_EQ(CodeOf(ValidateContext(*open_msg, Ctx(4, 8, p.Context(2, "open"), true, false))), "");
  EXPECT_EQ(CodeOf(ValidateContext(*open_msg, Ctx(4, 8, p.Context(1, "open"), true, false))), "CORRELATION");

  EXPECT_EQ(CodeOf(ValidateContext(p.Challenge(Preflight::kT, Preflight::kT + 60), Ctx(3, 3, p.Context(1, "challenge")))), "");
  EXPECT_EQ(CodeOf(ValidateContext(p.Challenge(Preflight::kT - 1, Preflight::kT + 59), Ctx(3, 3, p.Context(1, "challenge")))),
            "CORRELATION");
  EXPECT_EQ(CodeOf(ValidateContext(p.Challenge(Preflight::kT + 1, Preflight::kT + 61), Ctx(3, 3, p.Context(1, "challenge")))),
            "CORRELATION");
  EXPECT_EQ(CodeOf(ValidateContext(p.Challenge(Preflight::kT, Preflight::kT + 60), Ctx(3, 3, p.Context(1, "pake-b")))),
            "CORRELATION");

  auto cancel = internal::Checked("session-cancel-v3",
                                  SessionCancelFrameV3{{kSID, internal::SetupDigest64(p.setup).value(), "cancelled"}});
  ASSERT_TRUE(cancel);
  EXPECT_EQ(CodeOf(ValidateContext(*cancel, Ctx(1, 3, p.Context(1, "cancel")))), "");
  auto other = internal::Checked("session-cancel-v3", SessionCancelFrameV3{{kSID, kD32, "cancelled"}});
  ASSERT_TRUE(other);
  EXPECT_EQ(CodeOf(ValidateContext(*other, Ctx(1, 3, p.Context(1, "cancel")))), "CORRELATION");
}

TEST(PreflightCorrelationTest, HostMetadata) {
  if (!internal::ExactSchemaAvailable()) GTEST_SKIP() << "waiting for the signal-framing document";
  Preflight p;
  UnattendedHostMetadata meta{1, B64(32, 6),
                              {3, "associated", kHost, "1.2.3", "windows", "desk-01", {"rdp", "vnc"},
                               {false, 9, 7, "unattended-password", 4, B64(16, 3)}},
                              kS64};
  auto m = internal::Checked("unattended-host-metadata-v3", UnattendedHostMetadataFrameV3{meta});
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(CodeOf(ValidateContext(*m, Ctx(3, 3, p.Context(1, "metadata")))), "");
  UnattendedHostMetadata vnc_only = meta;
  vnc_only.HostPayload.Targets = {"vnc"};
  auto v = internal::Checked("unattended-host-metadata-v3", UnattendedHostMetadataFrameV3{vnc_only});
  ASSERT_TRUE(v);
  EXPECT_EQ(CodeOf(ValidateContext(*v, Ctx(3, 3, p.Context(1, "metadata")))), "CORRELATION");
  UnattendedHostMetadata other_gen = meta;
  other_gen.HostPayload.AccessPolicy.PasswordGeneration = 5;
  auto g = internal::Checked("unattended-host-metadata-v3", UnattendedHostMetadataFrameV3{other_gen});
  ASSERT_TRUE(g);
  EXPECT_EQ(CodeOf(ValidateContext(*g, Ctx(3, 3, p.Context(1, "metadata")))), "CORRELATION");
}

}  // namespace
}  // namespace kiv::p2p::ruzozarwirev3
