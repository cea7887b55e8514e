// Decoding against a known exchange: the order of the checks (preflight, direction and common
// members, the document's correlation before any typed record, the typed record, the typed context
// check) and the document rules of each correlation state, on frames that pass the exact schema.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/encoding/encoding.h"
#include "contract/contract.h"
#include "p2p/hostid/hostid.h"
#include "p2p/ruzozarwirev3/codec_internal.h"
#include "p2p/ruzozarwirev3/record_json.h"
#include "p2p/ruzozarwirev3/correlation.h"
#include "p2p/ruzozarwirev3/session.h"
#include "p2p/ruzozarwirev3/wire_error.h"

namespace kiv::p2p::ruzozarwirev3 {
namespace {

class ContractsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(contract::InitializeContracts()); }
};
const auto* const kContracts = ::testing::AddGlobalTestEnvironment(new ContractsEnvironment);

std::string B64(size_t n, int fill) { return encoding::Base64UrlEncode(Bytes(n, std::byte(fill))); }

const std::string kSID = "0123456789abcdef0123456789abcdef";
const std::string kOtherSID = "ffffffffffffffffffffffffffffffff";
const std::string kPrincipal = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";
const std::string kReq = B64(16, 4);
const std::string kChan = B64(16, 5);
const std::string kAttempt = B64(16, 0);
const std::string kD32 = B64(32, 1);
const std::string kS64 = B64(64, 9);
const Bytes kConnector(32, std::byte{0x42});
const std::string kHost = hostid::deriveHostID(kConnector);
constexpr uint64_t kT = 1'700'000'000;

std::string Frame(std::string_view kind, const Payload& p) {
  auto b = internal::WritePayload(kind, p);
  EXPECT_TRUE(b) << kind;
  return b ? *b : "";
}

// The outcome as "stage/code", or "ok".
std::string Outcome(const Result<Message>& r) {
  if (r) return "ok";
  const WireError* w = AsWireError(r.error());
  return w ? std::string(w->stage) + "/" + std::string(w->code) : "? " + r.error().Text();
}

HostChannelInput HostChannel() { return HostChannelInput{"sock", kChan, kHost, kConnector, true, 4, "serve"}; }

OwnedSession HostSession(uint8_t phase) {
  auto s = NewOwnedSession({kSID, kHost, kPrincipal, kAttempt, "rdp", "rdp", "kiv-connect-factor-v1", kD32, "sock",
                            kChan, 2, phase, 2, HostChannel()});
  EXPECT_TRUE(s);
  return *s;
}

// The host receiving on its serving channel.
FrameContext HostCtx(Correlation state, uint8_t phase = 8, std::string channel = kChan) {
  FrameContext c;
  c.Side = 4;
  c.Phase = phase;
  c.SocketIdentity = "sock";
  c.Channel = {true, std::move(channel)};
  c.State = std::move(state);
  return c;
}

std::string Offer(std::string sid, uint64_t gen, std::string proto) {
  OfferV3 offer{3, "offer-v3", sid, gen, "v=0\r\n",
                {sid, {1, sid, gen, "client", std::string(64, 'a'), "me", "you", std::move(proto), kT, kT + 60},
                 encoding::Base64Encode(Bytes(64, std::byte{9}))}};
  return Frame("offer-v3", OfferFrameV3{offer});
}

TEST(DecodeFor, PreflightErrorsComeFirstAndUnchanged) {
  const FrameContext ctx = HostCtx(HostSession(2));
  EXPECT_EQ(Outcome(DecodeFor(std::string(kMaxFrameBytes + 1, ' '), ctx)), "raw-rejected/FRAME_TOO_LARGE");
  EXPECT_EQ(Outcome(DecodeFor("{\"v\":3,\"type\":\"no-such-kind-v3\"}", ctx)), "schema-rejected/UNKNOWN_KIND");
  // A bad frame is refused by the preflight even under an invalid context.
  EXPECT_EQ(Outcome(DecodeFor("{\"v\":3,\"type\":\"no-such-kind-v3\"}", FrameContext{})),
            "schema-rejected/UNKNOWN_KIND");
}

TEST(DecodeFor, ContextDirectionAndCommonFailuresAreAllDirectionPhase) {
  const std::string cancel = Frame("session-cancel-v3", SessionCancelFrameV3{{kSID, kD32, "cancelled"}});
  const std::string candidate = Frame("candidate-v3", CandidateFrameV3{{3, "candidate-v3", kSID, "c"}});
  EXPECT_EQ(Outcome(DecodeFor(candidate, HostCtx(HostSession(2)))), "ok");
  EXPECT_EQ(Outcome(DecodeFor(candidate, FrameContext{})), "context-rejected/DIRECTION_PHASE") << "invalid context";
  // session-cancel-v3 never travels from the service to the host.
  EXPECT_EQ(Outcome(DecodeFor(cancel, HostCtx(HostSession(2)))), "context-rejected/DIRECTION_PHASE");
  // An authenticated principal on a serving host channel: the common members do not match.
  FrameContext common = HostCtx(HostSession(2));
  common.Principal = {true, kPrincipal};
  EXPECT_EQ(Outcome(DecodeFor(candidate, common)), "context-rejected/DIRECTION_PHASE");
  auto decoded = Decode(candidate);
  ASSERT_TRUE(decoded);
  const Status typed = ValidateContext(*decoded, common);
  ASSERT_FALSE(typed);
  EXPECT_EQ(AsWireError(typed.error())->code, "COMMON") << "the typed check alone names it COMMON";
}

TEST(DecodeFor, OwnedSessionFramesByKind) {
  struct Case {
    const char* name;
    std::string frame;
    uint8_t phase;  // of the owned session
    std::string want;
  };
  const Case cases[] = {
      {"candidate while negotiating", Frame("candidate-v3", CandidateFrameV3{{3, "candidate-v3", kSID, "c"}}), 2, "ok"},
      {"candidate once established", Frame("candidate-v3", CandidateFrameV3{{3, "candidate-v3", kSID, "c"}}), 3, "ok"},
      {"candidate of another session", Frame("candidate-v3", CandidateFrameV3{{3, "candidate-v3", kOtherSID, "c"}}), 2,
       "context-rejected/CORRELATION"},
      {"offer while negotiating", Offer(kSID, 2, "rdp"), 2, "ok"},
      {"offer once established", Offer(kSID, 2, "rdp"), 3, "context-rejected/CORRELATION"},
      {"offer of another generation", Offer(kSID, 3, "rdp"), 2, "context-rejected/CORRELATION"},
      {"offer of another protocol", Offer(kSID, 2, "vnc"), 2, "context-rejected/CORRELATION"},
      {"pake-a", Frame("pake-a", FactorPakeAFrameV1{{1, "kiv-connect-factor-v1", kSID, kAttempt, "pake-a", kD32}}), 2,
       "ok"},
      {"pake-a for another attempt",
       Frame("pake-a", FactorPakeAFrameV1{{1, "kiv-connect-factor-v1", kSID, B64(16, 8), "pake-a", kD32}}), 2,
       "context-rejected/CORRELATION"},
      {"pake-a of the other purpose",
       Frame("pake-a", FactorPakeAFrameV1{{1, "kiv-connect-unattended-v1", kSID, kAttempt, "pake-a", kD32}}), 2,
       "context-rejected/CORRELATION"},
      {"pake-a once established",
       Frame("pake-a", FactorPakeAFrameV1{{1, "kiv-connect-factor-v1", kSID, kAttempt, "pake-a", kD32}}), 3,
       "context-rejected/CORRELATION"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(DecodeFor(c.frame, HostCtx(HostSession(c.phase)))), c.want) << c.name;
  }
  // Another channel than the owned session's is not its conversation.
  FrameContext other = HostCtx(HostSession(2), 8, B64(16, 6));
  EXPECT_EQ(Outcome(DecodeFor(cases[0].frame, other)), "context-rejected/CORRELATION");
}

TEST(DecodeFor, ASessionCancelIsCorrelatedByItsBody) {
  // The host's own cancel, checked as the service receives it from the host (side 2).
  auto ctx = [](OwnedSession s) {
    FrameContext c = HostCtx(std::move(s));
    c.Side = 2;
    return c;
  };
  auto cancel = [](std::string sid, std::string digest) {
    return Frame("session-cancel-v3", SessionCancelFrameV3{{std::move(sid), std::move(digest), "cancelled"}});
  };
  EXPECT_EQ(Outcome(DecodeFor(cancel(kSID, kD32), ctx(HostSession(2)))), "ok");
  EXPECT_EQ(Outcome(DecodeFor(cancel(kOtherSID, kD32), ctx(HostSession(2)))), "context-rejected/CORRELATION");
  EXPECT_EQ(Outcome(DecodeFor(cancel(kSID, B64(32, 3)), ctx(HostSession(3)))), "context-rejected/CORRELATION");
}

TEST(DecodeFor, TheTerminalOfAnOwnedSession) {
  auto terminal = [](std::string sid, std::string channel, std::string digest) {
    return Frame("session-terminal-v3",
                 SessionTerminalFrameV3{{{3, "session-terminal-v3", kReq, std::move(sid), kHost, std::move(channel),
                                          std::move(digest), "revoked", kT, kT + 30},
                                         "k1", kS64}});
  };
  EXPECT_EQ(Outcome(DecodeFor(terminal(kSID, kChan, kD32), HostCtx(HostSession(3)))), "ok");
  EXPECT_EQ(Outcome(DecodeFor(terminal(kOtherSID, kChan, kD32), HostCtx(HostSession(3)))),
            "context-rejected/CORRELATION");
  EXPECT_EQ(Outcome(DecodeFor(terminal(kSID, B64(16, 6), kD32), HostCtx(HostSession(3)))),
            "context-rejected/CORRELATION");
  EXPECT_EQ(Outcome(DecodeFor(terminal(kSID, kChan, B64(32, 3)), HostCtx(HostSession(3)))),
            "context-rejected/CORRELATION");
}

TEST(DecodeFor, AWireErrorOfCodeInvalidFrameNeverCorrelates) {
  struct Case {
    PendingWireErrorInput pending;
    uint8_t side, phase;
    std::optional<std::string> request;
    std::string matching_code;
  };
  const Case cases[] = {
      {{"connect", "sock"}, 3, 3, std::nullopt, "not-found"},
      {{"client-auth", "sock", kReq, "initial"}, 3, 2, kReq, "auth-refused"},
      {{"host-bootstrap", "sock", kReq}, 4, 4, kReq, "registration-refused"},
      {{"unsupported-open", "sock", "", "", "", "host"}, 4, 1, std::nullopt, "update-required"},
  };
  for (const Case& c : cases) {
    auto pending = NewPendingWireError(c.pending);
    ASSERT_TRUE(pending) << c.pending.Variant;
    FrameContext ctx;
    ctx.Side = c.side;
    ctx.Phase = c.phase;
    ctx.SocketIdentity = "sock";
    if (c.phase == 3) {
      ctx.Channel = {true, kChan};
      ctx.Principal = {true, kPrincipal};
    }
    ctx.State = *pending;
    const std::string good = Frame("wire-error-v3", WireErrorFrameV3{{c.request, c.matching_code}});
    const std::string invalid = Frame("wire-error-v3", WireErrorFrameV3{{c.request, "invalid-frame"}});
    EXPECT_EQ(Outcome(DecodeFor(good, ctx)), "ok") << c.pending.Variant;
    EXPECT_EQ(Outcome(DecodeFor(invalid, ctx)), "context-rejected/CORRELATION") << c.pending.Variant;
    // The document rule alone, on the body.
    auto doc = internal::StrictValue(invalid);
    ASSERT_TRUE(doc);
    EXPECT_FALSE(internal::wireErrorDocumentMatches(*doc->Find("body"), *pending, ctx)) << c.pending.Variant;
  }
}

TEST(DecodeFor, HostAuthOKMembersFollowTheScope) {
  auto frame = [](std::string scope, std::optional<uint64_t> generation, std::optional<uint64_t> revision,
                  std::optional<std::string> state, std::optional<std::string> capability) {
    return Frame("host-auth-ok-v3", HostAuthOKFrameV3{{{3, "host-auth-ok-v3", kReq, kHost, kChan, std::move(scope), kD32,
                                                        generation, revision, std::move(state), std::move(capability),
                                                        kT, kT + 30},
                                                       "k1", kS64}});
  };
  auto reply = [](std::string scope, uint64_t generation, uint64_t revision, std::string state, std::string cap) {
    auto r = NewHostAuthReplyContext({std::move(scope), kReq, kHost, "sock", kChan, kD32, kConnector, generation,
                                      revision, std::move(state), std::move(cap)});
    EXPECT_TRUE(r);
    return *r;
  };
  const HostAuthReplyContext control = reply("control", 3, 0, "", "");
  const HostAuthReplyContext serve = reply("serve", 3, 7, B64(32, 2), B64(32, 3));
  const std::string control_ok = frame("control", 3, std::nullopt, std::nullopt, std::nullopt);
  const std::string control_with_revision = frame("control", 3, 7, std::nullopt, std::nullopt);
  const std::string serve_ok = frame("serve", 3, 7, B64(32, 2), B64(32, 3));
  EXPECT_EQ(Outcome(DecodeFor(control_ok, HostCtx(control, 5))), "ok");
  // The schema already refuses a revision in a control answer; the document rule refuses it too.
  auto doc = internal::StrictValue(control_with_revision);
  ASSERT_TRUE(doc);
  EXPECT_FALSE(internal::correlateDocument("host-auth-ok-v3", *doc, HostCtx(control, 5)));
  auto good_doc = internal::StrictValue(control_ok);
  EXPECT_TRUE(internal::correlateDocument("host-auth-ok-v3", *good_doc, HostCtx(control, 5)));
  EXPECT_EQ(Outcome(DecodeFor(serve_ok, HostCtx(serve, 4))), "ok");
  EXPECT_EQ(Outcome(DecodeFor(serve_ok, HostCtx(serve, 5))), "context-rejected/CORRELATION") << "serve in phase 5";
  EXPECT_EQ(Outcome(DecodeFor(frame("serve", 4, 7, B64(32, 2), B64(32, 3)), HostCtx(serve, 4))),
            "context-rejected/CORRELATION")
      << "another association generation";
  EXPECT_EQ(Outcome(DecodeFor(frame("serve", 3, 7, B64(32, 9), B64(32, 3)), HostCtx(serve, 4))),
            "context-rejected/CORRELATION")
      << "another policy state";
}

TEST(DecodeFor, AHostChannelInvalidationNamesThisChannel) {
  auto snapshot = NewHostChannelSnapshot(HostChannel());
  ASSERT_TRUE(snapshot);
  auto inv = NewHostInvalidationContext(*snapshot);
  ASSERT_TRUE(inv);
  auto frame = [](std::string channel, uint64_t generation) {
    return Frame("host-channel-invalidated-v3",
                 HostChannelInvalidatedFrameV3{{{3, "host-channel-invalidated-v3", kReq, kHost, std::move(channel),
                                                 generation, "server-shutdown", kT, kT + 30},
                                                "k1", kS64}});
  };
  EXPECT_EQ(Outcome(DecodeFor(frame(kChan, 4), HostCtx(*inv))), "ok");
  EXPECT_EQ(Outcome(DecodeFor(frame(B64(16, 6), 4), HostCtx(*inv))), "context-rejected/CORRELATION");
  EXPECT_EQ(Outcome(DecodeFor(frame(kChan, 5), HostCtx(*inv))), "context-rejected/CORRELATION");
  EXPECT_EQ(Outcome(DecodeFor(frame(kChan, 4), HostCtx(*inv, 7))), "context-rejected/CORRELATION")
      << "a serving channel is invalidated in phase 8";
}

TEST(DecodeFor, ARenewalAnswerIsCorrelatedWithItsPendingRenew) {
  SessionAuthorization a{3, kSID, kAttempt, kPrincipal, kHost, "rdp", 7, 9, false, "unattended-password",
                         "effective-off", B64(32, 1), B64(32, 2), 4, B64(16, 3)};
  const std::string digest = encoding::Base64UrlEncode(*SessionAuthorizationDigest(a));
  LeaseObservation lease{kSID, kHost, kPrincipal, digest, 1, kT + 600, a};
  ASSERT_TRUE(ValidLeaseObservation(lease));
  auto owned = NewOwnedSession({kSID, kHost, kPrincipal, kAttempt, "rdp", "rdp", "kiv-connect-factor-v1", digest,
                                "sock", kChan, 2, 3, 2, HostChannel()});
  ASSERT_TRUE(owned);
  auto pending = NewPendingRenew({*owned, "renew-1", digest, lease});
  ASSERT_TRUE(pending);
  auto frame = [&](std::string sid, std::string channel, std::string req, std::string d) {
    return Frame("lease-renew-ok-v3", LeaseRenewOKFrameV3{{{3, "lease-renew-ok-v3", std::move(sid), std::move(channel),
                                                            std::move(req), std::move(d), "a.b.c", kT, kT + 30},
                                                           "k1", kS64}});
  };
  auto decoded = DecodeFor(frame(kSID, kChan, "renew-1", digest), HostCtx(*pending));
  ASSERT_TRUE(decoded) << Outcome(decoded);
  EXPECT_EQ(decoded->Kind(), "lease-renew-ok-v3");
  EXPECT_EQ(Outcome(DecodeFor(frame(kSID, kChan, "renew-2", digest), HostCtx(*pending))),
            "context-rejected/CORRELATION");
  EXPECT_EQ(Outcome(DecodeFor(frame(kOtherSID, kChan, "renew-1", digest), HostCtx(*pending))),
            "context-rejected/CORRELATION");
  EXPECT_EQ(Outcome(DecodeFor(frame(kSID, B64(16, 6), "renew-1", digest), HostCtx(*pending))),
            "context-rejected/CORRELATION");
  EXPECT_EQ(Outcome(DecodeFor(frame(kSID, kChan, "renew-1", kD32), HostCtx(*pending))), "context-rejected/CORRELATION");
  // Under another correlation state the same frame belongs to nothing.
  EXPECT_EQ(Outcome(DecodeFor(frame(kSID, kChan, "renew-1", digest), HostCtx(HostSession(3)))),
            "context-rejected/CORRELATION");
}

TEST(DecodeFor, TheDocumentIsJudgedBeforeTheTypedRecord) {
  // A challenge whose context names another host session passes the schema, fails the document
  // rule and so never reaches the typed decoding.
  ConnectFactorChallenge ch{1, "kiv-connect-factor-v1", kSID, kAttempt, "challenge", {}, kS64};
  ch.Context.Required = ConnectFactorContext{"kiv-connect-factor-v1", kSID, kAttempt, kHost, kPrincipal, "vnc", kD32,
                                             "snap-1", "gen-1", B64(16, 2), "AB7Z", kT, kT + 60};
  const std::string other_target = Frame("challenge", FactorChallengeFrameV1{ch});
  FrameContext ctx = HostCtx(HostSession(2));
  ctx.Side = 2;  // the host's challenge as the service receives it
  EXPECT_EQ(Outcome(DecodeFor(other_target, ctx)), "context-rejected/CORRELATION");
  ch.Context.Required->Target = "rdp";
  EXPECT_EQ(Outcome(DecodeFor(Frame("challenge", FactorChallengeFrameV1{ch}), ctx)), "ok");
  auto doc = internal::StrictValue(other_target);
  ASSERT_TRUE(doc);
  EXPECT_FALSE(internal::ownedDocumentMatches("challenge", *doc, HostSession(2)));
}

// A client socket: side and phase, with the channel and principal of phase 3.
FrameContext ClientCtx(Correlation state, uint8_t side, uint8_t phase, std::string principal = kPrincipal) {
  FrameContext c;
  c.Side = side;
  c.Phase = phase;
  c.SocketIdentity = "sock";
  if (phase == 3) {
    c.Channel = {true, kChan};
    c.Principal = {true, std::move(principal)};
  }
  c.State = std::move(state);
  return c;
}

TEST(DecodeFor, AClientsAuthenticationRequest) {
  const std::string other = "01234567-89ab-cdef-0123-456789abcdef:00000000-0000-0000-0000-000000000000";
  auto initial = NewClientAuthRequestContext({kReq, "initial", ""});
  auto reauth = NewClientAuthRequestContext({kReq, "reauth", kPrincipal});
  ASSERT_TRUE(initial && reauth);
  EXPECT_FALSE(NewClientAuthRequestContext({kReq, "initial", kPrincipal}));
  EXPECT_FALSE(NewClientAuthRequestContext({kReq, "reauth", ""}));
  const std::string frame = Frame("client-auth-v3", ClientAuthFrameV3{{kReq, "tok.en"}});
  const std::string other_request = Frame("client-auth-v3", ClientAuthFrameV3{{B64(16, 6), "tok.en"}});
  struct Case {
    const char* name;
    const std::string& frame;
    FrameContext ctx;
    std::string want;
  };
  const Case cases[] = {
      {"initial", frame, ClientCtx(*initial, 1, 1), "ok"},
      {"initial, another request", other_request, ClientCtx(*initial, 1, 1), "context-rejected/CORRELATION"},
      {"initial on an authenticated socket", frame, ClientCtx(*initial, 1, 3), "context-rejected/CORRELATION"},
      {"renewal", frame, ClientCtx(*reauth, 1, 3), "ok"},
      {"renewal by another principal", frame, ClientCtx(*reauth, 1, 3, other), "context-rejected/CORRELATION"},
      {"renewal on a fresh socket", frame, ClientCtx(*reauth, 1, 1), "context-rejected/CORRELATION"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(DecodeFor(c.frame, c.ctx)), c.want) << c.name;
}

TEST(DecodeFor, ASessionOpenNeedsAnUnallocatedSidOnThisChannel) {
  auto snapshot = NewHostChannelSnapshot(HostChannel());
  ASSERT_TRUE(snapshot);
  auto lookup = [&](std::string sid, std::string result) {
    auto l = NewOpenLookup({std::move(sid), std::move(result), *snapshot});
    EXPECT_TRUE(l);
    return *l;
  };
  const std::string open = Frame("session-open-v3", SessionOpenFrameV3{{3, "session-open-v3", kSID, "a.b.c"}});
  EXPECT_EQ(Outcome(DecodeFor(open, HostCtx(lookup(kSID, "unallocated")))), "ok");
  EXPECT_EQ(Outcome(DecodeFor(open, HostCtx(lookup(kSID, "owned")))), "context-rejected/CORRELATION");
  EXPECT_EQ(Outcome(DecodeFor(open, HostCtx(lookup(kOtherSID, "unallocated")))), "context-rejected/CORRELATION");
  EXPECT_EQ(Outcome(DecodeFor(open, HostCtx(lookup(kSID, "unallocated"), 8, B64(16, 6)))),
            "context-rejected/CORRELATION");
}

TEST(DecodeFor, AResumeFollowsItsStages) {
  auto candidate = NewResumeCandidate({kSID, kHost, kD32, kChan, "sock", kPrincipal});
  ASSERT_TRUE(candidate);
  const std::string digest = B64(32, 8);
  auto pending = [&](std::string stage) {
    auto p = NewPendingResume({*candidate, stage, stage == "awaiting" ? "" : digest});
    EXPECT_TRUE(p) << stage;
    return *p;
  };
  auto terminal = NewResumeTerminalContext(*candidate);
  ASSERT_TRUE(terminal);
  const std::string init = Frame("resume-init-v3", ResumeInitFrameV3{{kSID, kD32}});
  const std::string init_other = Frame("resume-init-v3", ResumeInitFrameV3{{kSID, B64(32, 3)}});
  auto challenge = [](std::string channel) {
    return Frame("resume-challenge-v3",
                 ResumeChallengeFrameV3{{{3, kSID, kD32, std::move(channel), kReq, kT, kT + 30}, "k1", kS64}});
  };
  auto proof = [](std::string d) {
    return Frame("resume-proof-v3", ResumeProofMessageV3{{3, "resume-proof-v3", kSID, std::move(d), kS64}});
  };
  const std::string ok = Frame("resume-ok-v3", ResumeOKFrameV3{{3, "resume-ok-v3", kSID, "a.b.c"}});
  auto end = [](std::string channel) {
    return Frame("session-terminal-v3",
                 SessionTerminalFrameV3{{{3, "session-terminal-v3", kReq, kSID, kHost, std::move(channel), kD32,
                                          "revoked", kT, kT + 30},
                                         "k1", kS64}});
  };
  struct Case {
    const char* name;
    std::string frame;
    FrameContext ctx;
    std::string want;
  };
  const Case cases[] = {
      {"init", init, ClientCtx(*candidate, 1, 3), "ok"},
      {"init of another authorization", init_other, ClientCtx(*candidate, 1, 3), "context-rejected/CORRELATION"},
      {"challenge while awaiting", challenge(kChan), ClientCtx(pending("awaiting"), 3, 3), "ok"},
      {"challenge for another channel", challenge(B64(16, 6)), ClientCtx(pending("awaiting"), 3, 3),
       "context-rejected/CORRELATION"},
      {"challenge once outstanding", challenge(kChan), ClientCtx(pending("outstanding"), 3, 3),
       "context-rejected/CORRELATION"},
      {"proof while outstanding", proof(digest), ClientCtx(pending("outstanding"), 1, 3), "ok"},
      {"proof of another challenge", proof(B64(32, 9)), ClientCtx(pending("outstanding"), 1, 3),
       "context-rejected/CORRELATION"},
      {"ok after the proof", ok, ClientCtx(pending("proof-submitted"), 3, 3), "ok"},
      {"ok before the proof", ok, ClientCtx(pending("outstanding"), 3, 3), "context-rejected/CORRELATION"},
      {"terminal of the candidate", end(kChan), ClientCtx(*terminal, 3, 3), "ok"},
      {"terminal naming another channel", end(B64(16, 6)), ClientCtx(*terminal, 3, 3), "context-rejected/CORRELATION"},
      {"a resume by another principal", init,
       ClientCtx(*candidate, 1, 3, "01234567-89ab-cdef-0123-456789abcdef:00000000-0000-0000-0000-000000000000"),
       "context-rejected/CORRELATION"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(DecodeFor(c.frame, c.ctx)), c.want) << c.name;
}

TEST(DecodeFor, UnderAPreflightContextOnlyThePreflightsCorrelationJudges) {
  const UnattendedPreflightInitBody request{kReq, kHost, "rdp", kAttempt, B64(32, 2)};
  PreflightContextInput in;
  in.SocketIdentity = "sock";
  in.ChannelID = kChan;
  in.Principal = kPrincipal;
  in.Side = 1;
  in.Stage = "init";
  in.Request = request;
  in.Deadline = kT + 60;
  auto preflight = NewPreflightContext(in);
  ASSERT_TRUE(preflight);
  const FrameContext ctx = ClientCtx(*preflight, 1, 3);
  EXPECT_EQ(Outcome(DecodeFor(Frame("unattended-preflight-init-v3", UnattendedPreflightInitFrameV3{request}), ctx)),
            "ok");
  UnattendedPreflightInitBody other = request;
  other.RequestID = B64(16, 6);
  EXPECT_EQ(Outcome(DecodeFor(Frame("unattended-preflight-init-v3", UnattendedPreflightInitFrameV3{other}), ctx)),
            "context-rejected/CORRELATION");
  // An owned-session kind is not judged by the owned-session rules here: the preflight's stage
  // does not take it.
  EXPECT_EQ(Outcome(DecodeFor(Frame("candidate-v3", CandidateFrameV3{{3, "candidate-v3", kSID, "c"}}), ctx)),
            "context-rejected/CORRELATION");
}

}  // namespace
}  // namespace kiv::p2p::ruzozarwirev3
