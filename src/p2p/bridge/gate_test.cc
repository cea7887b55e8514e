#include "p2p/bridge/gate.h"

#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "contract/contract.h"
#include "p2p/bridge/bridge_testing.h"
#include "p2p/session/lease_testing.h"

namespace kiv::p2p::bridge {
namespace {

using testing::GateWorld;
using testing::kHost;
using testing::kPrincipal;
using testing::kSid;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'700'000'000;
const std::string kOtherSid = "ffffffffffffffffffffffffffffffff";

template <class T>
std::string ErrText(const Result<T>& r) {
  return r ? "" : r.error().Text();
}

class LeaseV1ForSession : public ::testing::Test {
 protected:
  LeaseV1ForSession() {
    verifier.Current = {"k1", session::testing::PublicKey(key)};
    verifier.Epochs = &epochs;
  }
  std::string Token(std::string_view sid = kSid, std::string_view host = kHost, std::string_view principal = kPrincipal,
                    std::int64_t epoch = 1) const {
    const std::string claims = fmt::format(
        R"({{"iss":"https://signal.test","aud":"kiv-p2p-lease","sid":"{}","hostId":"{}","principal":"{}",)"
        R"("epoch":{},"iat":{},"nbf":{},"exp":{}}})",
        sid, host, principal, epoch, kNow, kNow, kNow + 300);
    return session::testing::SignCompact(key, session::testing::Header("k1"), claims);
  }
  crypto::Ed25519KeyPair key = crypto::Ed25519Generate();
  session::EpochGuard epochs;
  session::LeaseVerifier verifier;
  const Time now = Time::FromUnixSeconds(kNow + 10);
};

TEST_F(LeaseV1ForSession, BindsTheLeaseToTheLocalSession) {
  auto ctx = VerifyLeaseForSession(&verifier, Token(), kSid, kHost, kPrincipal, now);
  ASSERT_TRUE(ctx) << ctx.error().Text();
  EXPECT_TRUE(ctx->ok);
  EXPECT_EQ(ctx->sid, kSid);
  EXPECT_EQ(ctx->hostID, kHost);
  EXPECT_EQ(ctx->principal, kPrincipal);
  EXPECT_EQ(ctx->epoch, 1);
  auto timing = ctx->Timing();
  EXPECT_TRUE(timing.ok);
  EXPECT_EQ(timing.iat, Time::FromUnixSeconds(kNow));
  EXPECT_EQ(timing.exp, Time::FromUnixSeconds(kNow + 300));
  EXPECT_FALSE(VerifiedLeaseContext{}.Timing().ok);
}

TEST_F(LeaseV1ForSession, Refusals) {
  struct Case {
    std::string name;
    const session::LeaseVerifier* verifier;
    std::string token;
    std::string sid, host, principal;
    std::string text;
  };
  const std::string other_host = "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz";
  const std::string other_principal =
      "11111111-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";
  const Case cases[] = {
      {"no verifier", nullptr, Token(), kSid, kHost, kPrincipal, "transport: nil lease verifier"},
      {"other session", &verifier, Token(kOtherSid, kHost, kPrincipal, 2), kSid, kHost, kPrincipal,
       "transport: lease sid does not match local session context"},
      {"other host", &verifier, Token(kSid, other_host, kPrincipal, 3), kSid, kHost, kPrincipal,
       "transport: lease hostId does not match local session context"},
      {"other principal", &verifier, Token(kSid, kHost, other_principal, 4), kSid, kHost, kPrincipal,
       "transport: lease principal does not match local session context"},
  };
  for (const Case& c : cases) {
    auto r = VerifyLeaseForSession(c.verifier, c.token, c.sid, c.host, c.principal, now);
    EXPECT_EQ(ErrText(r), c.text) << c.name;
  }
  // A refused token: the verifier's error is kept in the chain.
  auto bad = VerifyLeaseForSession(&verifier, "a.b", kSid, kHost, kPrincipal, now);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "transport: lease verify: p2p/session: lease: malformed compact JWS (want 3 dot-separated segments, got 2)");
  ASSERT_EQ(bad.error().Causes().size(), 1u);
  // An epoch already used for the session is the verifier's refusal too.
  ASSERT_TRUE(VerifyLeaseForSession(&verifier, Token(kSid, kHost, kPrincipal, 9), kSid, kHost, kPrincipal, now));
  auto replay = VerifyLeaseForSession(&verifier, Token(kSid, kHost, kPrincipal, 9), kSid, kHost, kPrincipal, now);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().Text().rfind("transport: lease verify: ", 0), 0u) << replay.error().Text();
}

session::LeaseClaimsV3 V3Claims(std::uint64_t exp = kNow + 300, std::uint64_t epoch = 7) {
  session::LeaseClaimsV3 c;
  c.V = 3;
  c.Sid = kSid;
  c.HostId = kHost;
  c.Principal = kPrincipal;
  c.Epoch = epoch;
  c.Iat = c.Nbf = kNow;
  c.Exp = exp;
  return c;
}

TEST(LeaseV3ForSession, MatchRules) {
  constexpr std::uint64_t k2p63 = std::uint64_t{1} << 63;
  struct Case {
    std::string name;
    session::LeaseClaimsV3 claims;
    Time now;
    std::string text;  // empty: bound
  };
  auto with = [](auto f) {
    session::LeaseClaimsV3 c = V3Claims();
    f(c);
    return c;
  };
  const std::string mismatch = "transport: v3 lease does not match live local session";
  const Case cases[] = {
      {"live", V3Claims(), Time::FromUnixSeconds(kNow), ""},
      {"exp one second later than now", V3Claims(kNow + 1), Time::FromUnixSeconds(kNow), ""},
      {"exp equals now", V3Claims(kNow), Time::FromUnixSeconds(kNow), mismatch},
      {"exp equals now in whole seconds", V3Claims(kNow), Time::FromUnixSeconds(kNow) + 999ms, mismatch},
      {"version 1", with([](auto& c) { c.V = 1; }), Time::FromUnixSeconds(kNow), mismatch},
      {"other session", with([&](auto& c) { c.Sid = kOtherSid; }), Time::FromUnixSeconds(kNow), mismatch},
      {"other host", with([](auto& c) { c.HostId[0] = 'z'; }), Time::FromUnixSeconds(kNow), mismatch},
      {"other principal", with([](auto& c) { c.Principal[0] = 'f'; }), Time::FromUnixSeconds(kNow), mismatch},
      {"now before the epoch", V3Claims(), Time::FromUnixNanos(-1), mismatch},
      {"not-before ignored", with([](auto& c) { c.Nbf = kNow + 100; }), Time::FromUnixSeconds(kNow), ""},
      {"epoch 2^63", V3Claims(kNow + 300, k2p63), Time::FromUnixSeconds(kNow), "transport: v3 lease epoch overflow"},
      {"epoch 2^63 of an expired lease", V3Claims(kNow, k2p63), Time::FromUnixSeconds(kNow), mismatch},
      {"largest epoch", V3Claims(kNow + 300, k2p63 - 1), Time::FromUnixSeconds(kNow), ""},
  };
  for (const Case& c : cases) {
    auto r = BindLeaseV3Claims(c.claims, kSid, kHost, kPrincipal, c.now);
    EXPECT_EQ(ErrText(r), c.text) << c.name;
    if (r) {
      EXPECT_TRUE(r->ok) << c.name;
      EXPECT_EQ(r->epoch, static_cast<std::int64_t>(c.claims.Epoch)) << c.name;
      EXPECT_EQ(r->iat, Time::FromUnixSeconds(static_cast<std::int64_t>(c.claims.Iat))) << c.name;
      EXPECT_EQ(r->exp, Time::FromUnixSeconds(static_cast<std::int64_t>(c.claims.Exp))) << c.name;
    }
  }
  // An expiry beyond what a time holds stays in the far future instead of wrapping.
  auto far = BindLeaseV3Claims(V3Claims(std::numeric_limits<std::uint64_t>::max()), kSid, kHost, kPrincipal,
                               Time::FromUnixSeconds(kNow));
  ASSERT_TRUE(far) << far.error().Text();
  EXPECT_GT(far->exp, Time::FromUnixSeconds(kNow) + std::chrono::hours(24 * 365 * 200));
}

// A v3 lease through the session component's own verifier, then bound to the session.
TEST(LeaseV3ForSession, FromTheVerifier) {
  ASSERT_TRUE(contract::InitializeContracts());
  session::SessionAuthorization a;
  a.V = 3;
  a.Sid = kSid;
  a.AttemptIdBase64 = encoding::Base64UrlEncode(Bytes(16, std::byte{1}));
  a.Principal = kPrincipal;
  a.HostId = kHost;
  a.Target = "rdp";
  a.AssociationGeneration = 2;
  a.PolicyRevision = 9;
  a.TwoFactorRequired = true;
  a.SecondFactor = "host-code";
  a.PolicyAckState = "required";
  a.HostCapabilityDigest = encoding::Base64UrlEncode(Bytes(32, std::byte{2}));
  a.TransportPubBase64 = encoding::Base64UrlEncode(Bytes(32, std::byte{3}));
  a.PasswordGeneration.SetNull();
  a.KdfSaltBase64.SetNull();
  session::LeaseClaimsV3 c = V3Claims();
  c.Iss = "https://signal.test";
  c.Aud = "kiv-p2p-lease-v3";
  c.Authorization = a;
  auto d = session::SessionAuthorizationDigest(a);
  ASSERT_TRUE(d);
  c.AuthorizationDigestBase64 = encoding::Base64UrlEncode(ByteView(d->data(), d->size()));
  auto payload = json::EncodeCanonical(c);
  ASSERT_TRUE(payload);
  crypto::Ed25519KeyPair key = crypto::Ed25519Generate();
  session::EpochGuard epochs;
  session::LeaseVerifier verifier;
  verifier.Current = {"k2", session::testing::PublicKey(key)};
  verifier.Epochs = &epochs;
  const std::string token = session::testing::SignCompact(key, session::testing::Header("k2"), *payload);
  session::AuthorizationExpectation e{a.Sid, a.AttemptIdBase64, a.Principal, a.HostId, a.Target, a.SecondFactor,
                                      "", a.AssociationGeneration, a.PolicyRevision, 0, a.TwoFactorRequired};
  const Time now = Time::FromUnixSeconds(kNow + 10);
  auto v3 = verifier.VerifyLeaseV3(token, now, e);
  ASSERT_TRUE(v3) << v3.error().Text();
  auto ctx = VerifyLeaseV3ForSession(*v3, kSid, kHost, kPrincipal, now);
  ASSERT_TRUE(ctx) << ctx.error().Text();
  EXPECT_EQ(ctx->epoch, 7);
  EXPECT_EQ(ctx->exp, Time::FromUnixSeconds(kNow + 300));
  EXPECT_EQ(ErrText(VerifyLeaseV3ForSession(*v3, kSid, kHost, kPrincipal, Time::FromUnixSeconds(kNow + 300))),
            "transport: v3 lease does not match live local session");
  EXPECT_EQ(ErrText(VerifyLeaseV3ForSession(session::VerifiedLeaseContextV3{}, kSid, kHost, kPrincipal, now)),
            "transport: v3 lease does not match live local session");
}

TEST(SessionTranscriptSigning, WindowAndClaims) {
  GateWorld w;
  w.host_agent.Recreate();
  const Time now = Time::FromUnixSeconds(kNow) + 400ms;
  TranscriptIdentity id{"connector", kHost, kPrincipal, "stream"};
  struct Case {
    Duration ttl;
    std::int64_t window;
  } cases[] = {{0s, 60}, {-5s, 60}, {10s, 10}, {120s, 120}, {10min, 120}};
  for (const Case& c : cases) {
    auto t = SignSessionTranscript(w.host_agent, w.host_key.secret_key, now, c.ttl, id);
    ASSERT_TRUE(t) << t.error().Text();
    const session::TranscriptClaims want{1, kSid, 2, "connector", w.host_fp, kHost, kPrincipal, "stream", kNow,
                                         kNow + c.window};
    EXPECT_EQ(t->Claims, want) << c.ttl.count();
    EXPECT_TRUE(session::VerifyTranscriptSignature(session::testing::PublicKey(w.host_key), *t));
  }
  const Error no_cert = Error::New("transport: dtls transport not available");
  w.host_agent.SetLocalFingerprint(Fail(no_cert));
  auto r = SignSessionTranscript(w.host_agent, w.host_key.secret_key, now, 0s, id);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(no_cert));
}

TEST(SDPFingerprintTest, Lines) {
  const std::string fp = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";
  const std::string upper = testing::ColonUpper(fp);
  const std::string other = testing::ColonUpper(std::string(64, 'e'));
  struct Case {
    std::string name;
    std::string sdp;
    std::string want;  // the fingerprint, or the error text
  } cases[] = {
      {"session and media level, upper case with colons",
       "v=0\r\na=fingerprint:SHA-256 " + upper + "\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
       "a=fingerprint:sha-256 " + fp + "\r\n",
       fp},
      {"blanks around the line and the fields, bare newlines, stray carriage returns",
       "v=0\n  a=fingerprint:  sha-256\t" + upper + "  \r\r\n", fp},
      {"sha-1 skipped", "a=fingerprint:sha-1 AA:BB\r\na=fingerprint:sha-256 " + upper + "\r\n", fp},
      {"only sha-1", "a=fingerprint:sha-1 AA:BB:CC\r\n", "transport: no sha-256 a=fingerprint in SDP"},
      {"third field skipped", "a=fingerprint:sha-256 " + upper + " extra\r\n",
       "transport: no sha-256 a=fingerprint in SDP"},
      {"one field skipped", "a=fingerprint:sha-256\r\na=fingerprint:sha-256 " + upper, fp},
      {"attribute name is case-sensitive", "a=Fingerprint:sha-256 " + upper + "\r\n",
       "transport: no sha-256 a=fingerprint in SDP"},
      {"conflicting", "a=fingerprint:sha-256 " + upper + "\r\na=fingerprint:sha-256 " + other + "\r\n",
       "transport: SDP advertises conflicting sha-256 fingerprints"},
      {"empty", "", "transport: no sha-256 a=fingerprint in SDP"},
  };
  for (const Case& c : cases) {
    auto r = SDPFingerprint(c.sdp);
    EXPECT_EQ(r ? *r : r.error().Text(), c.want) << c.name;
  }
}

TEST(VerifyInput, FromSDPAndTheObservedCertificate) {
  GateWorld w;
  const Time now = Time::FromUnixSeconds(kNow);
  const session::Transcript t = w.ClientTranscript(now);
  const Bytes pinned = session::testing::PublicKey(w.client_key);
  auto in = BuildVerifyTranscriptInput(w.host_agent, t, pinned, w.ClientSDP(), &w.replay, w.HostExpects(), now);
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_EQ(in->Transcript, t);
  EXPECT_EQ(in->PinnedPubKey, pinned);
  EXPECT_EQ(in->Fingerprints.SDPFingerprint, w.client_fp);
  EXPECT_EQ(in->Fingerprints.ObservedCertSHA256, w.client_fp);
  EXPECT_EQ(in->Replay, &w.replay);
  EXPECT_EQ(in->Now, now);
  EXPECT_EQ(in->Expected.SID, kSid);
  EXPECT_EQ(in->Expected.PeerRole, "client");

  EXPECT_EQ(ErrText(BuildVerifyTranscriptInput(w.host_agent, t, pinned, "v=0\r\n", &w.replay, w.HostExpects(), now)),
            "transport: no sha-256 a=fingerprint in SDP");
  const Error unseen = Error::New("transport: remote dtls certificate not yet observed");
  w.host_agent.SetRemoteFingerprint(Fail(unseen));
  auto r = BuildVerifyTranscriptInput(w.host_agent, t, pinned, w.ClientSDP(), &w.replay, w.HostExpects(), now);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(unseen));
}

// AuthorizeBridge on the host (the peer is the client) and on the client (the peer is the
// connector): lease and role checks first, then the transcript with its fingerprint tri-match.
class Authorize : public ::testing::Test {
 protected:
  const Time now = Time::FromUnixSeconds(kNow);
  GateWorld w;

  session::VerifyTranscriptInput HostInput() {
    auto in = BuildVerifyTranscriptInput(w.host_agent, w.ClientTranscript(now), session::testing::PublicKey(w.client_key),
                                         w.ClientSDP(), &w.replay, w.HostExpects(), now);
    EXPECT_TRUE(in) << ErrText(in);
    return in ? *in : session::VerifyTranscriptInput{};
  }
};

TEST_F(Authorize, HostSideRefusals) {
  struct Case {
    std::string name;
    std::function<void(session::VerifyTranscriptInput&, VerifiedLeaseContext&)> change;
    std::string text;
  };
  const std::string other_principal =
      "11111111-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";
  const Case cases[] = {
      {"zero lease", [](auto&, auto& l) { l = VerifiedLeaseContext{}; }, "transport: no valid verified lease context"},
      {"lease of another session", [&](auto&, auto& l) { l.sid = kOtherSid; },
       "transport: lease sid does not match agent session"},
      {"lease expired", [&](auto&, auto& l) { l.exp = now - 1ns; }, "transport: verified lease has expired"},
      {"expected context of another session", [&](auto& in, auto&) { in.Expected.SID = kOtherSid; },
       "transport: transcript expected-context sid != agent session"},
      {"unknown role", [](auto& in, auto&) { in.Expected.PeerRole = "host"; }, "transport: unknown expected peer role"},
      {"lease principal is not the peer", [&](auto&, auto& l) { l.principal = other_principal; },
       "transport: lease host/principal != transcript-authenticated identity"},
      {"lease host is not this side", [](auto&, auto& l) { l.hostID[0] = 'z'; },
       "transport: lease host/principal != transcript-authenticated identity"},
      {"observed certificate differs", [](auto& in, auto&) { in.Fingerprints.ObservedCertSHA256 = std::string(64, 'e'); },
       "transport: transcript verify: "},
      {"SDP fingerprint differs", [](auto& in, auto&) { in.Fingerprints.SDPFingerprint = std::string(64, 'e'); },
       "transport: transcript verify: "},
      {"signed fingerprint differs",
       [&](auto& in, auto&) {
         session::TranscriptClaims c = in.Transcript.Claims;
         c.SelfFp = std::string(64, 'e');
         in.Transcript = *session::SignTranscript(w.client_key.secret_key, c);
       },
       "transport: transcript verify: "},
      {"signed by another key", [](auto& in, auto&) { in.PinnedPubKey = Bytes(32, std::byte{9}); },
       "transport: transcript verify: "},
  };
  for (const Case& c : cases) {
    session::VerifyTranscriptInput in = HostInput();
    VerifiedLeaseContext lease = w.Lease(now);
    c.change(in, lease);
    auto r = AuthorizeBridge(w.host_agent, in, lease);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text().substr(0, c.text.size()), c.text) << c.name << ": " << r.error().Text();
    if (c.text.ends_with(": ")) {
      EXPECT_GT(r.error().Text().size(), c.text.size()) << c.name;
      EXPECT_EQ(r.error().Causes().size(), 1u) << c.name;
    } else {
      EXPECT_EQ(r.error().Text(), c.text) << c.name;
    }
  }
}

// Lease and role checks run before the transcript: an input whose transcript could never verify
// (no replay guard) still fails with the lease's error.
TEST_F(Authorize, LeaseChecksComeBeforeTheTranscript) {
  session::VerifyTranscriptInput in = HostInput();
  in.Replay = nullptr;
  VerifiedLeaseContext lease = w.Lease(now);
  in.Expected.SID = kOtherSid;
  EXPECT_EQ(ErrText(AuthorizeBridge(w.host_agent, in, lease)),
            "transport: transcript expected-context sid != agent session");
  in.Expected.SID = kSid;
  lease.principal = "p";
  EXPECT_EQ(ErrText(AuthorizeBridge(w.host_agent, in, lease)),
            "transport: lease host/principal != transcript-authenticated identity");
  lease = w.Lease(now);
  EXPECT_EQ(ErrText(AuthorizeBridge(w.host_agent, in, lease)).rfind("transport: transcript verify: ", 0), 0u);
}

TEST_F(Authorize, HostSideIssuesForTheCurrentGeneration) {
  session::VerifyTranscriptInput in = HostInput();
  VerifiedLeaseContext lease = w.Lease(now);
  lease.exp = now;  // a lease whose expiry equals the input's time passes
  auto auth = AuthorizeBridge(w.host_agent, in, lease);
  ASSERT_TRUE(auth) << auth.error().Text();
  EXPECT_TRUE(auth->ok());
  EXPECT_EQ(auth->sid(), kSid);
  EXPECT_EQ(auth->gen(), 1);
  EXPECT_EQ(auth->issuedAt(), now);
  // The same transcript generation passes once.
  EXPECT_EQ(ErrText(AuthorizeBridge(w.host_agent, HostInput(), w.Lease(now))).rfind("transport: transcript verify: ", 0),
            0u);
  // After the agent moves on, the peer's transcript for the new generation authorizes it.
  w.host_agent.Recreate();
  auto next = w.AuthorizeHost(now);
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->gen(), 2);
}

TEST_F(Authorize, ClientSide) {
  // The client's agent sees the host's certificate; the lease names the host as its host and
  // this side as its principal.
  transport::testing::FakeAgentSession client_agent(kSid);
  client_agent.SetLocalFingerprint(w.client_fp);
  client_agent.SetRemoteFingerprint(w.host_fp);
  session::TranscriptClaims host_claims{1,        kSid,       1,    "connector", w.host_fp, kHost, kPrincipal,
                                        "rdp",    kNow,       kNow + 60};
  auto host_transcript = session::SignTranscript(w.host_key.secret_key, host_claims);
  ASSERT_TRUE(host_transcript);
  const std::string host_sdp = "v=0\r\na=fingerprint:sha-256 " + testing::ColonUpper(w.host_fp) + "\r\n";
  session::ReplayGuard replay;
  auto in = BuildVerifyTranscriptInput(client_agent, *host_transcript, session::testing::PublicKey(w.host_key),
                                       host_sdp, &replay, {kSid, "connector", kHost, kPrincipal, "rdp"}, now);
  ASSERT_TRUE(in) << in.error().Text();
  VerifiedLeaseContext lease = w.Lease(now);
  lease.hostID[0] = 'z';
  EXPECT_EQ(ErrText(AuthorizeBridge(client_agent, *in, lease)),
            "transport: lease host/principal != transcript-authenticated identity");
  lease = w.Lease(now);
  lease.principal[0] = 'f';
  EXPECT_EQ(ErrText(AuthorizeBridge(client_agent, *in, lease)),
            "transport: lease host/principal != transcript-authenticated identity");
  auto auth = AuthorizeBridge(client_agent, *in, w.Lease(now));
  ASSERT_TRUE(auth) << auth.error().Text();
  EXPECT_EQ(auth->gen(), 1);
  // The client's own transcript, as the host will check it.
  auto mine = SignSessionTranscript(client_agent, w.client_key.secret_key, now, 0s,
                                    {"client", kPrincipal, kHost, "rdp"});
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->Claims, w.ClientTranscript(now).Claims);
}

// The peer's transcript is signed for one generation of the session and binds the certificate
// of that generation's connection; the fingerprints in the verify input were read from it too.
// Once the agent has moved to a new generation (Recreate: a new connection, a new certificate
// not yet seen), that transcript and input authorize nothing: an authorization for the new
// generation would let Bridge run on a connection whose peer nobody verified.
TEST(AuthorizeGeneration, AuthorizationIsNotIssuedForALaterGenerationThanTheVerifiedOne) {
  struct Case {
    const char* name;
    bool input_before_recreate;  // the verify input (observed fingerprint) read before Recreate too
  };
  const Case cases[] = {
      {"transcript of the previous generation", false},
      {"transcript and observed certificate of the previous generation", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateWorld world;
    const Time now = Time::FromUnixSeconds(kNow);
    const std::int64_t verified_gen = world.host_agent.CurrentGeneration().gen;
    session::Transcript transcript = world.ClientTranscript(now);
    const Bytes key(world.client_key.public_key.begin(), world.client_key.public_key.end());
    Result<session::VerifyTranscriptInput> in = Fail(Error::New("not built"));
    if (c.input_before_recreate) {
      in = BuildVerifyTranscriptInput(world.host_agent, transcript, key, world.ClientSDP(), &world.replay,
                                      world.HostExpects(), now);
    }
    world.host_agent.Recreate();
    if (!c.input_before_recreate) {
      in = BuildVerifyTranscriptInput(world.host_agent, transcript, key, world.ClientSDP(), &world.replay,
                                      world.HostExpects(), now);
    }
    ASSERT_TRUE(in) << in.error().Text();
    auto auth = AuthorizeBridge(world.host_agent, *in, world.Lease(now));
    ASSERT_FALSE(auth) << "authorized generation " << auth->gen() << " on a transcript of generation " << verified_gen;
    EXPECT_TRUE(Is(auth.error(), ErrTranscriptGenerationMismatch())) << auth.error().Text();
    EXPECT_EQ(auth.error().Text(), "transport: transcript generation != agent generation");
    // The peer's transcript for the new generation authorizes it.
    auto next = world.AuthorizeHost(now);
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(next->gen(), verified_gen + 1);
  }
}

}  // namespace
}  // namespace kiv::p2p::bridge
