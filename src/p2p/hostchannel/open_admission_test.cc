// Session opens admitted by a bound admission source: a signed lease, the host-code exchange with
// the real device client, the access device through a manager that signs with the host's key,
// and every refusal leaving nothing behind.
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/diag/stderr_capture_testing.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/sync/queue.h"
#include "p2p/hostchannel/admission_source.h"
#include "p2p/hostchannel/admission_source_testing.h"
#include "p2p/hostchannel/channel.h"
#include "p2p/hostadapter/config_testing.h"
#include "p2p/hostchannel/channel_testing.h"
#include "p2p/hostchannel/continuation.h"
#include "p2p/hostchannel/serving_source.h"
#include "p2p/hostchannel/v3service_testing.h"
#include "p2p/pairing/admissionproof.h"
#include "p2p/pairing/factor.h"
#include "p2p/pairing/factorhost_testing.h"
#include "p2p/ruri/hostbridge.h"
#include "p2p/ruri/negotiation.h"
#include "p2p/ruzozarwirev3/message.h"
#include "p2p/session/lease_testing.h"

namespace kiv::p2p::hostchannel {
namespace {

namespace wire = ruzozarwirev3;

using testing::kPrincipal;

std::string B64(ByteView b) { return encoding::Base64UrlEncode(b); }
std::string B64Of(std::size_t n, int v) { return B64(Bytes(n, static_cast<std::byte>(v))); }

class TypedDisplay final : public CodeDisplay {
 public:
  std::mutex mu;
  std::string typed;
  std::string secret;  // the code's secret part
  Status ShowConnectCode(const std::string&, const pairing::DisplayCode& code) override {
    std::lock_guard l(mu);
    typed = code.Typed;
    secret = code.Secret;
    return Ok();
  }
};

// No log line (what the process writes to standard error) carries a secret: each text as it is,
// and each key's seed in hex and both base64 alphabets.
void ExpectNoSecretLogged(const std::string& lines, const std::vector<std::string>& texts,
                          const std::vector<ByteView>& keys) {
  std::vector<std::string> forms = texts;
  for (ByteView k : keys) {
    forms.push_back(encoding::HexEncode(k));
    forms.push_back(encoding::Base64Encode(k).substr(0, 40));
    forms.push_back(encoding::Base64UrlEncode(k).substr(0, 40));
  }
  for (const std::string& f : forms) {
    ASSERT_GE(f.size(), 8u);
    EXPECT_EQ(lines.find(f), std::string::npos) << "a log line carries a secret";
  }
}

// An access-device manager that signs its challenges and authorisations with the host's key and
// accepts a proof that names its challenge's signature. It can be held in Begin until released.
class SigningDevices final : public ruri::AccessDeviceManagerV3 {
 public:
  class Admission final : public ruri::DeviceAdmissionV3 {
   public:
    Admission(SigningDevices& m, wire::AccessDeviceAdmission c) : m_(m), challenge_(std::move(c)) {}
    wire::AccessDeviceAdmission Challenge() const override { return challenge_; }
    Result<wire::AccessDeviceAdmission> Consume(Time, const wire::AccessDeviceAdmission& proof) override {
      if (proof.ChallengeSigBase64 != challenge_.SigBase64) return Fail(Error::New("device: proof refused"));
      auto authorized = pairing::AccessDeviceAuthorizationFor(m_.key, proof);
      if (authorized) authorized_ = *authorized;
      return authorized;
    }
    wire::AccessDeviceAdmission AuthorizedLocked() const override { return authorized_; }
    Status WithAuthority(const std::function<Status()>& send) override { return send(); }
    void Close() override { m_.closed.fetch_add(1); }

   private:
    SigningDevices& m_;
    wire::AccessDeviceAdmission challenge_;
    wire::AccessDeviceAdmission authorized_;
  };

  explicit SigningDevices(const Secret& host_key) : key(Secret(host_key.View())) {}
  Result<std::shared_ptr<ruri::DeviceAdmissionV3>> BeginDeviceAdmissionV3(Time now, const ruri::DeviceLeaseV3& l,
                                                                         std::function<void()>) override {
    begun.fetch_add(1);
    if (hold) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
      (void)release.Receive(ctx);
    }
    wire::AccessDeviceAdmission c;
    c.V = 3;
    c.Type = std::string(pairing::kAccessDeviceChallengeType);
    c.Capability = "host-access-device-v1";
    c.SID = l.SID;
    c.HostID = l.HostID;
    c.Principal = l.Principal;
    c.AttemptIDBase64 = l.AttemptID;
    c.Gen = 1;
    c.TransportPubBase64 = l.TransportPubBase64;
    c.Target = l.Target;
    c.LeaseDigestBase64 = l.LeaseDigestBase64;
    c.AuthorizationDigestBase64 = l.AuthorizationDigestBase64;
    c.Revision = 5;
    c.HeadBase64 = B64Of(32, 4);
    c.NonceBase64 = B64Of(32, 5);
    c.IssuedAt = static_cast<std::uint64_t>(now.UnixSeconds());
    c.ExpiresAt = c.IssuedAt + 60;
    auto signed_challenge = pairing::SignAccessDeviceAdmission(key, c);
    if (!signed_challenge) return Fail(signed_challenge.error());
    return std::shared_ptr<ruri::DeviceAdmissionV3>(std::make_shared<Admission>(*this, *signed_challenge));
  }

  Secret key;
  bool hold = false;
  sync::BoundedQueue<bool> release{1};
  std::atomic<int> begun{0}, closed{0};
};

class OpenAdmissionTest : public testing::AdmissionSourceTest {
 protected:
  void SetUp() override {
    AdmissionSourceTest::SetUp();
    targets->Set({"7", {{"vnc", "127.0.0.1:5900"}, {"rdp", "127.0.0.1:3389"}, {"stream", "127.0.0.1:7000"}}});
    config.Display = display;
    info.SocketIdentity = "socket-1";
    info.ChannelID = B64Of(16, 0x31);
    info.HostID = host;
    info.ConnectorPub = Bytes(key.public_key.begin(), key.public_key.end());
    info.Associated = true;
    info.AssociationGeneration = 3;
    info.Scope = "serve";
  }

  std::shared_ptr<BoundAdmission> BindRecording(AdmissionSourceImpl& source, bool stream = true) {
    auto bound = source.BindHostRegistration(
        channel.first,
        [this](const Context&, std::string_view frame) -> Status {
          if (!sent.TrySend(std::string(frame))) return Fail(Error::New("test: too many frames"));
          return Ok();
        },
        HostRegistration{{}, info, stream});
    auto b = std::dynamic_pointer_cast<BoundAdmission>(bound);
    if (b) {
      b->InstallRefusalHooks([](const Context& ctx, const std::string& sid) { return std::make_shared<OpenToken>(ctx, sid); },
                             [this](const std::shared_ptr<OpenToken>&, const std::string& route) {
                               std::lock_guard l(refusals_mu);
                               refusals.push_back(route);
                             });
    }
    return b;
  }

  struct Lease {
    std::string sid, jws, digest, attempt;
    session::SessionAuthorization authorization;
    std::uint64_t exp = 0;
  };
  Lease MakeLease(const std::string& sid, const std::string& target,
                  const std::function<void(session::LeaseClaimsV3&)>& edit = nullptr) {
    session::LeaseClaimsV3 c = testing::LeaseClaimsFor(sid, host);
    Lease l;
    l.sid = sid;
    l.attempt = c.Authorization.AttemptIdBase64;
    c.Authorization.Target = target;
    c.AuthorizationDigestBase64 = B64(*session::SessionAuthorizationDigest(c.Authorization));
    c.Epoch = ++epoch;
    const std::uint64_t now = static_cast<std::uint64_t>(rig.clock.Now().UnixSeconds());
    c.Iat = c.Nbf = now - 1;
    c.Exp = now + 250;
    if (edit) edit(c);
    l.digest = c.AuthorizationDigestBase64;
    l.authorization = c.Authorization;
    l.exp = c.Exp;
    l.jws = session::testing::SignCompact(lease_key, session::testing::Header("lk1"), *json::EncodeCanonical(c));
    return l;
  }

  std::future<Status> Open(BoundAdmission& bound, const Lease& l) {
    const std::string raw = testing::V3Service::SessionOpen(l.sid, l.jws);
    return std::async(std::launch::async, [this, &bound, raw] {
      return bound.HandleHostFrame(channel.first, raw, [this](std::string_view bytes) -> Status {
        std::lock_guard g(forwarded_mu);
        forwarded.emplace_back(bytes);
        return Ok();
      });
    });
  }
  static Status Get(std::future<Status>& f) {
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return Fail(Error::New("open hung"));
    return f.get();
  }
  wire::Message NextSent() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto raw = sent.Receive(ctx);
    EXPECT_TRUE(raw) << "the host sent nothing";
    if (!raw) return {};
    auto m = wire::Decode(*raw);
    EXPECT_TRUE(m);
    return m ? *m : wire::Message{};
  }
  static std::string Encoded(Result<wire::Message> m) {
    EXPECT_TRUE(m);
    if (!m) return {};
    auto raw = wire::Encode(*m);
    return raw ? *raw : std::string();
  }
  Status Frame(BoundAdmission& bound, const std::string& raw) {
    return bound.HandleHostFrame(channel.first, raw, [](std::string_view) -> Status { return Fail(Error::New("no")); });
  }

  // The device's leg of the host-code exchange, from the challenge the host sent.
  Status DriveHostCode(BoundAdmission& bound, const Lease& l) {
    return DriveHostCodeWith(l, [this] { return NextSent(); },
                             [this, &bound](const std::string& raw) { return Frame(bound, raw); });
  }
  // The same, with the host's frames read and the device's put by the caller.
  Status DriveHostCodeWith(const Lease& l, const std::function<wire::Message()>& next,
                           const std::function<Status(const std::string&)>& put) {
    auto challenge = next().AsFactorChallenge();
    if (!challenge.second) return Fail(Error::New("no challenge"));
    std::string typed;
    {
      std::lock_guard g(display->mu);
      typed = display->typed;
    }
    pairing::ConnectFactorBinding binding{l.sid,  l.attempt, host, kPrincipal, l.authorization.Target,
                                          l.digest, "7",     "composition-1",
                                          Time::FromUnixSeconds(static_cast<std::int64_t>(l.exp))};
    auto client = pairing::ConnectFactorClient::NewConnectFactorClient(typed, challenge.first.Value, binding,
                                                                       key.public_key, DeviceNow());
    if (!client) return Fail(client.error());
    auto a = (*client)->MessageAAt(DeviceNow());
    if (!a) return Fail(a.error());
    if (Status s = put(Encoded(wire::NewFactorPakeA(*a))); !s) return s;
    auto b = next().AsFactorPakeB();
    if (!b.second) return Fail(Error::New("no pake-b"));
    auto ca = (*client)->ConsumeBAt(DeviceNow(), b.first.Value);
    if (!ca) return Fail(ca.error());
    if (Status s = put(Encoded(wire::NewFactorConfirmA(*ca))); !s) return s;
    auto cb = next().AsFactorConfirmB();
    if (!cb.second) return Fail(Error::New("no confirm-b"));
    return (*client)->VerifyConfirmBAt(DeviceNow(), cb.first.Value);
  }

  // Nothing of the sid is left: no state on the binding, no completion, nothing pending.
  void ExpectNothingLeft(const AdmissionSourceImpl& source, const BoundAdmission& bound, const std::string& sid) {
    EXPECT_EQ(bound.Stage(sid), OpenStage::kNone) << sid;
    EXPECT_EQ(source.Completions(), 0U);
    EXPECT_EQ(source.PreparedSessions(), 0U);
    EXPECT_TRUE(const_cast<BoundAdmission&>(bound).SessionDeadline(sid).IsZero());
  }
  // A source bound to a recording channel, with a host-code open of the sid admitted on it.
  struct Admitted {
    std::shared_ptr<AdmissionSourceImpl> source;
    std::shared_ptr<BoundAdmission> bound;
    Lease lease;
  };
  std::optional<Admitted> Admit(const std::string& sid, const std::string& target) {
    Admitted a{Make(), nullptr, {}};
    if (!a.source) return std::nullopt;
    a.bound = BindRecording(*a.source);
    if (!a.bound || !AdmitOn(*a.bound, sid, target, a.lease)) return std::nullopt;
    return a;
  }
  bool AdmitOn(BoundAdmission& bound, const std::string& sid, const std::string& target, Lease& l) {
    l = MakeLease(sid, target);
    auto open = Open(bound, l);
    const Status driven = DriveHostCode(bound, l);
    EXPECT_TRUE(driven) << driven.error().Text();
    const Status opened = Get(open);
    EXPECT_TRUE(opened) << opened.error().Text();
    return driven && opened;
  }
  std::vector<std::string> Refusals() {
    std::lock_guard l(refusals_mu);
    return refusals;
  }
  std::size_t Forwarded() {
    std::lock_guard g(forwarded_mu);
    return forwarded.size();
  }

  // The device reads the settings' clock, which a test may set ahead of the fake clock.
  Time DeviceNow() const { return rig.clock.Now() + settings_ahead; }

  std::shared_ptr<TypedDisplay> display = std::make_shared<TypedDisplay>();
  Duration settings_ahead = Duration::zero();
  wire::HostChannelInput info;
  std::pair<Context, Canceler> channel = WithCancel(Context::Background(rig.clock));
  sync::BoundedQueue<std::string> sent{128};
  std::uint64_t epoch = 0;
  std::mutex refusals_mu, forwarded_mu;
  std::vector<std::string> refusals;
  std::vector<std::string> forwarded;
};

const std::string kSid = "0123456789abcdef0123456789abcdef";

TEST_F(OpenAdmissionTest, AHostCodeOpenIsAdmittedReleasedAndRetiredAtItsDeadline) {
  auto admitted = Admit(kSid, "vnc");
  ASSERT_TRUE(admitted);
  auto& [source, bound, l] = *admitted;

  // Released once, with the open's own bytes; recorded for the serving loop.
  ASSERT_EQ(Forwarded(), 1U);
  EXPECT_EQ(forwarded[0], testing::V3Service::SessionOpen(l.sid, l.jws));
  EXPECT_EQ(bound->Stage(kSid), OpenStage::kAdmitted);
  EXPECT_EQ(source->Completions(), 1U);
  EXPECT_EQ(source->PreparedSessions(), 1U);
  EXPECT_TRUE(Refusals().empty());
  // The deadline is the factor context's expiry, well before the lease's.
  const Time deadline = bound->SessionDeadline(kSid);
  EXPECT_FALSE(deadline.IsZero());
  EXPECT_LE(deadline.UnixSeconds(), rig.clock.Now().UnixSeconds() + 60);
  EXPECT_LT(static_cast<std::uint64_t>(deadline.UnixSeconds()), l.exp);

  // A second open of the admitted sid gets no token: refused, nothing sent, the first stands.
  auto again = Open(*bound, MakeLease(kSid, "vnc"));
  EXPECT_EQ(Get(again).error().Text(), "ruri: admission refused");
  EXPECT_EQ(bound->Stage(kSid), OpenStage::kAdmitted);
  EXPECT_TRUE(Refusals().empty());

  // Not taken by its deadline: retired.
  rig.clock.Advance(deadline - rig.clock.Now());
  for (int i = 0; i < 500 && bound->Stage(kSid) != OpenStage::kNone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ExpectNothingLeft(*source, *bound, kSid);
  EXPECT_TRUE(Refusals().empty());
}

// The deadline's timer runs on the channel context's clock, and so does the wait until it: a
// settings clock reading ahead of it does not move the retirement earlier.
TEST_F(OpenAdmissionTest, TheDeadlineWaitIsReadOnTheClockItsTimerRunsOn) {
  settings_ahead = std::chrono::seconds(5);
  config.Now = [this] { return rig.clock.Now() + settings_ahead; };
  auto admitted = Admit(kSid, "vnc");
  ASSERT_TRUE(admitted);
  auto& [source, bound, l] = *admitted;
  const Time deadline = bound->SessionDeadline(kSid);
  ASSERT_FALSE(deadline.IsZero());
  ASSERT_GT(deadline - rig.clock.Now(), std::chrono::seconds(6));
  const std::size_t timers = rig.clock.PendingTimers();

  // Two seconds before the deadline on the channel's clock (three after it on the settings'):
  // the timer has not fired and the session stands.
  rig.clock.Advance(deadline - rig.clock.Now() - std::chrono::seconds(2));
  EXPECT_EQ(rig.clock.PendingTimers(), timers);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(bound->Stage(kSid), OpenStage::kAdmitted);
  EXPECT_EQ(source->Completions(), 1U);

  rig.clock.Advance(std::chrono::seconds(2));
  for (int i = 0; i < 500 && bound->Stage(kSid) != OpenStage::kNone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ExpectNothingLeft(*source, *bound, kSid);
}

TEST_F(OpenAdmissionTest, RetiringAnAdmittedSessionInvalidatesItsAttempt) {
  auto admitted = Admit(kSid, "vnc");
  ASSERT_TRUE(admitted);
  auto& [source, bound, l] = *admitted;
  auto prepared = source->PreparedForTest(kSid);
  ASSERT_TRUE(prepared);
  const std::shared_ptr<ruri::AdmissionAttempt> attempt = prepared->Attempt();
  ASSERT_TRUE(attempt->Valid());
  EXPECT_EQ(attempt->Binding().Authority.FactorPurpose, "kiv-connect-factor-v1");
  EXPECT_EQ(attempt->Evidence().Authorization().AuthorizationDigestBase64, l.digest);
  EXPECT_EQ(prepared->LeaseExpiresAt(), l.exp);
  bound->RetireSession(kSid);
  EXPECT_FALSE(attempt->Valid());
  ExpectNothingLeft(*source, *bound, kSid);

  // A retired sid can be opened again; the owner's withdrawal of its authority ends that attempt.
  Lease next;
  ASSERT_TRUE(AdmitOn(*bound, kSid, "vnc", next));
  auto second = source->PreparedForTest(kSid);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->Attempt()->Valid());
  source->Owner()->Invalidate();
  EXPECT_FALSE(second->Attempt()->Valid());
}

TEST_F(OpenAdmissionTest, RefusedOpensLeaveNothingAndRefuseOnceOnTheirRoute) {
  struct Case {
    std::string name;
    std::string target;
    std::function<void(session::LeaseClaimsV3&)> edit;
    bool stream_support;
    std::string error;
    bool verified_route;  // the refusal names the claims' authorization digest, else no route
  } cases[] = {
      {"stream without support", "stream", nullptr, false, "ruri: admission refused", true},
      {"rdp without an access-device manager", "rdp", nullptr, true, "ruri: admission refused", true},
      {"a lease for another policy revision", "vnc",
       [](session::LeaseClaimsV3& c) { c.Authorization.PolicyRevision = 10; }, true,
       "p2p/session: session authorization refused", true},
      {"a digest that is not the authorization's", "vnc",
       [](session::LeaseClaimsV3& c) { c.AuthorizationDigestBase64 = B64Of(32, 0x66); }, true,
       "p2p/session: lease v3 authorization digest mismatch", true},
      {"claims the contract refuses: no route", "shadow", nullptr, true, "p2p/session: lease v3 contract refused",
       false},
      {"an expired lease", "vnc", [](session::LeaseClaimsV3& c) { c.Exp = c.Iat + 1; c.Nbf = c.Iat; c.Iat -= 5; c.Exp -= 5; c.Nbf -= 5; },
       true, "p2p/session: lease v3 outside strict lifetime", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    refusals.clear();
    auto source = Make();
    ASSERT_TRUE(source);
    auto bound = BindRecording(*source, c.stream_support);
    ASSERT_TRUE(bound);
    Lease l = MakeLease(kSid, c.target, c.edit);
    auto open = Open(*bound, l);
    const Status s = Get(open);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.error);
    ExpectNothingLeft(*source, *bound, kSid);
    EXPECT_EQ(Forwarded(), 0U);
    // Exactly one refusal, on the route the lease's claims name.
    session::LeaseClaimsV3 claims;
    ASSERT_EQ(Refusals().size(), 1U);
    if (c.verified_route) {
      const std::string payload = l.jws.substr(l.jws.find('.') + 1, l.jws.rfind('.') - l.jws.find('.') - 1);
      auto decoded = session::DecodeLeaseClaimsV3(AsText(*encoding::Base64UrlDecode(payload)));
      ASSERT_TRUE(decoded);
      EXPECT_EQ(Refusals()[0], decoded->AuthorizationDigestBase64);
    } else {
      EXPECT_EQ(Refusals()[0], "");
    }
    EXPECT_EQ(sent.Size(), 0U) << "nothing is sent to the peer before the refusal";
  }
}

TEST_F(OpenAdmissionTest, FactorFramesReachOnlyAnOpenInProgressAndAFullQueueEndsIt) {
  auto devices = std::make_shared<SigningDevices>(key.secret_key);
  devices->hold = true;
  config.AccessDevices = devices;
  auto source = Make();
  ASSERT_TRUE(source);
  auto bound = BindRecording(*source);
  ASSERT_TRUE(bound);
  const std::string pake_a = Encoded(wire::NewFactorPakeA(
      {1, "kiv-connect-factor-v1", kSid, B64Of(16, 0x41), "pake-a", B64Of(32, 1)}));
  // Before any open: refused, nothing queued anywhere.
  EXPECT_EQ(Frame(*bound, pake_a).error().Text(), "ruri: admission refused");

  const Lease l = MakeLease(kSid, "rdp");
  auto open = Open(*bound, l);
  // The open waits in the device manager with its factor session registered.
  for (int i = 0; i < 500 && bound->Stage(kSid) != OpenStage::kOwned; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(bound->Stage(kSid), OpenStage::kOwned);
  for (std::size_t i = 0; i < kFactorSessionFrames; ++i) ASSERT_TRUE(Frame(*bound, pake_a)) << i;
  EXPECT_EQ(Frame(*bound, pake_a).error().Text(), "ruri: admission refused");
  devices->release.TrySend(true);
  const Status s = Get(open);
  EXPECT_FALSE(s);
  ExpectNothingLeft(*source, *bound, kSid);
  EXPECT_EQ(devices->closed.load(), 1) << "the failed open closes its device admission";
  EXPECT_EQ(Refusals().size(), 1U);
  // Every other kind is refused.
  EXPECT_EQ(Frame(*bound, testing::V3Service::Offer(kSid, 1)).error().Text(), "ruri: admission refused");
}

TEST_F(OpenAdmissionTest, AnRdpOpenProvesItsAccessDeviceBeforeTheFactor) {
  auto devices = std::make_shared<SigningDevices>(key.secret_key);
  config.AccessDevices = devices;
  auto source = Make();
  ASSERT_TRUE(source);
  auto bound = BindRecording(*source);
  ASSERT_TRUE(bound);
  const Lease l = MakeLease(kSid, "rdp");
  auto open = Open(*bound, l);
  auto challenge = NextSent().AsAccessDevice();
  ASSERT_TRUE(challenge.second);
  EXPECT_EQ(challenge.first.Type, "access-device-challenge-v3");
  EXPECT_EQ(challenge.first.SID, kSid);
  EXPECT_EQ(challenge.first.AuthorizationDigestBase64, l.digest);
  const crypto::Sha256Digest lease_digest = crypto::Sha256(AsBytes(l.jws));
  EXPECT_EQ(challenge.first.LeaseDigestBase64, B64(lease_digest));
  // The device's proof, signed by the device.
  const crypto::Ed25519KeyPair device = crypto::Ed25519Generate();
  wire::AccessDeviceAdmission p = challenge.first;
  p.Type = std::string(pairing::kAccessDeviceProofType);
  p.DeviceID = std::string(64, 'c');
  p.EnrollmentID = "enrollment-0001x";
  p.ChallengeSigBase64 = challenge.first.SigBase64;
  auto proof = pairing::SignAccessDeviceAdmission(device.secret_key, p);
  ASSERT_TRUE(proof);
  ASSERT_TRUE(Frame(*bound, Encoded(wire::NewAccessDevice(*proof))));
  auto authorized = NextSent().AsAccessDevice();
  ASSERT_TRUE(authorized.second);
  EXPECT_TRUE(pairing::MatchesAccessDeviceAuthorization(ByteView(key.public_key.data(), key.public_key.size()),
                                                        rig.clock.Now(), authorized.first, *proof));
  ASSERT_TRUE(DriveHostCode(*bound, l));
  ASSERT_TRUE(Get(open));
  EXPECT_EQ(bound->Stage(kSid), OpenStage::kAdmitted);
  EXPECT_EQ(devices->closed.load(), 0);
  // Retiring the session closes the device admission it holds.
  bound->RetireSession(kSid);
  EXPECT_EQ(devices->closed.load(), 1);
  ExpectNothingLeft(*source, *bound, kSid);
}

// A binding replaced while a session it admitted is still waiting to be taken retires that
// session: once the old channel is gone and the deadline has passed, nothing of it is left.
TEST_F(OpenAdmissionTest, AReplacedBindingRetiresTheSessionsItAdmitted) {
  auto devices = std::make_shared<SigningDevices>(key.secret_key);
  config.AccessDevices = devices;
  auto source = Make();
  ASSERT_TRUE(source);
  auto old_binding = BindRecording(*source);
  ASSERT_TRUE(old_binding);
  const Lease l = MakeLease(kSid, "rdp");
  auto open = Open(*old_binding, l);
  auto challenge = NextSent().AsAccessDevice();
  ASSERT_TRUE(challenge.second);
  const crypto::Ed25519KeyPair device = crypto::Ed25519Generate();
  wire::AccessDeviceAdmission p = challenge.first;
  p.Type = std::string(pairing::kAccessDeviceProofType);
  p.DeviceID = std::string(64, 'c');
  p.EnrollmentID = "enrollment-0001x";
  p.ChallengeSigBase64 = challenge.first.SigBase64;
  auto proof = pairing::SignAccessDeviceAdmission(device.secret_key, p);
  ASSERT_TRUE(proof);
  ASSERT_TRUE(Frame(*old_binding, Encoded(wire::NewAccessDevice(*proof))));
  ASSERT_TRUE(NextSent().AsAccessDevice().second);
  ASSERT_TRUE(DriveHostCode(*old_binding, l));
  ASSERT_TRUE(Get(open));
  ASSERT_EQ(old_binding->Stage(kSid), OpenStage::kAdmitted);
  ASSERT_EQ(source->PreparedSessions(), 1U);
  const Time deadline = old_binding->SessionDeadline(kSid);
  ASSERT_FALSE(deadline.IsZero());

  auto fresh = BindRecording(*source);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(old_binding->Done());
  old_binding.reset();
  rig.clock.Advance(deadline - rig.clock.Now() + std::chrono::seconds(1));
  for (int i = 0; i < 500 && (source->PreparedSessions() != 0 || devices->closed.load() == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(source->PreparedSessions(), 0U);
  EXPECT_EQ(source->Completions(), 0U);
  EXPECT_EQ(devices->closed.load(), 1);
  EXPECT_FALSE(source->PreparedForTest(kSid));
  EXPECT_EQ(fresh->Stage(kSid), OpenStage::kNone);
}

}  // namespace
}  // namespace kiv::p2p::hostchannel

namespace kiv::p2p::hostchannel {
namespace {

// A signed terminal retires its admitted sid; one that does not verify, or names a sid without an
// owned session, changes nothing.
TEST_F(OpenAdmissionTest, AVerifiedTerminalRetiresTheSessionAndAnyOtherChangesNothing) {
  testing::V3Service service("https://signal.example.test", "test");
  config.FramePins = service.Pins();
  auto admitted = Admit(kSid, "vnc");
  ASSERT_TRUE(admitted);
  auto& [source, bound, l] = *admitted;
  const std::uint64_t now = static_cast<std::uint64_t>(rig.clock.Now().UnixSeconds());
  const auto attempt = source->PreparedForTest(kSid)->Attempt();

  EXPECT_EQ(Frame(*bound, service.Terminal(testing::SidOf(9), host, info.ChannelID, now, l.digest)).error().Text(),
            "ruri: admission refused");
  const Status other_channel = Frame(*bound, service.Terminal(kSid, host, B64Of(16, 0x32), now, l.digest));
  EXPECT_FALSE(other_channel);
  const Status other_digest = Frame(*bound, service.Terminal(kSid, host, info.ChannelID, now, B64Of(32, 0x33)));
  EXPECT_FALSE(other_digest);
  const Status stale = Frame(*bound, service.Terminal(kSid, host, info.ChannelID, now - 40, l.digest));
  EXPECT_FALSE(stale);
  EXPECT_EQ(bound->Stage(kSid), OpenStage::kAdmitted);
  EXPECT_TRUE(attempt->Valid());

  const Status accepted = Frame(*bound, service.Terminal(kSid, host, info.ChannelID, now, l.digest));
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_FALSE(attempt->Valid());
  ExpectNothingLeft(*source, *bound, kSid);
  // Once retired, the same terminal finds no owned session.
  EXPECT_EQ(Frame(*bound, service.Terminal(kSid, host, info.ChannelID, now, l.digest)).error().Text(),
            "ruri: admission refused");
}

}  // namespace
}  // namespace kiv::p2p::hostchannel

namespace kiv::p2p::hostchannel {
namespace {

// Seeded random sequences over admitted sessions and opens that fail at their first checks:
// retirements, stray factor frames, terminals and second opens in any order. After every step
// an admitted sid has its valid attempt, deadline and completion, a retired one has none, and
// nothing is ever released twice.
TEST_F(OpenAdmissionTest, RandomSequencesKeepEverySidWholeOrGone) {
  testing::V3Service service("https://signal.example.test", "test");
  config.FramePins = service.Pins();
  auto source = Make();
  ASSERT_TRUE(source);
  auto bound = BindRecording(*source);
  ASSERT_TRUE(bound);
  const std::vector<std::string> sids = {testing::SidOf(1), testing::SidOf(2)};
  std::map<std::string, Lease> leases;
  std::map<std::string, std::shared_ptr<ruri::AdmissionAttempt>> attempts;
  for (std::uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    // Each round starts with every sid admitted (again).
    for (const std::string& sid : sids) {
      if (bound->Stage(sid) == OpenStage::kAdmitted) continue;
      ASSERT_TRUE(AdmitOn(*bound, sid, "vnc", leases[sid]));
      attempts[sid] = source->PreparedForTest(sid)->Attempt();
    }
    const std::size_t released = Forwarded();
    std::mt19937 random(seed);
    for (int step = 0; step < 40; ++step) {
      const std::string& sid = sids[random() % sids.size()];
      const std::uint64_t now = static_cast<std::uint64_t>(rig.clock.Now().UnixSeconds());
      const std::uint32_t pick = random() % 20;
      if (pick < 2) {
        bound->RetireSession(sid);
      } else if (pick < 3) {
        bound->retire(sid);
      } else if (pick < 5) {
        const bool owned = bound->Stage(sid) == OpenStage::kAdmitted;
        EXPECT_EQ(static_cast<bool>(Frame(*bound, service.Terminal(sid, host, info.ChannelID, now, leases[sid].digest))),
                  owned);
      } else if (pick < 10) {
        // A second open of an admitted sid gets no token; of a retired one, a lease for another
        // policy revision fails at its first checks.
        Lease other = MakeLease(sid, "vnc", [](session::LeaseClaimsV3& c) { c.Authorization.PolicyRevision = 8; });
        auto open = Open(*bound, other);
        EXPECT_FALSE(Get(open));
      } else if (pick < 17) {
        EXPECT_FALSE(Frame(*bound, Encoded(wire::NewFactorPakeA(
                                       {1, "kiv-connect-factor-v1", sid, B64Of(16, 0x41), "pake-a", B64Of(32, 1)}))));
      } else {
        rig.clock.Advance(std::chrono::milliseconds(500));
      }
      std::size_t admitted = 0;
      for (const std::string& s : sids) {
        const OpenStage stage = bound->Stage(s);
        ASSERT_TRUE(stage == OpenStage::kAdmitted || stage == OpenStage::kNone) << s;
        const bool live = stage == OpenStage::kAdmitted;
        admitted += live ? 1 : 0;
        EXPECT_EQ(attempts[s]->Valid(), live) << s;
        EXPECT_EQ(bound->SessionDeadline(s).IsZero(), !live) << s;
        EXPECT_EQ(static_cast<bool>(source->PreparedForTest(s)), live) << s;
      }
      EXPECT_EQ(source->Completions(), admitted);
      EXPECT_EQ(source->PreparedSessions(), admitted);
      EXPECT_EQ(Forwarded(), released) << "nothing is released but by an admitted open";
    }
  }
}

}  // namespace
}  // namespace kiv::p2p::hostchannel

namespace kiv::p2p::hostchannel {
namespace {

// A new registration replaces the binding while an open is in progress: the open ends refused,
// its token marked external (so no refusal can be written), and nothing of it stays behind.
TEST_F(OpenAdmissionTest, AReplacedBindingEndsTheOpenInProgress) {
  auto devices = std::make_shared<SigningDevices>(key.secret_key);
  devices->hold = true;
  config.AccessDevices = devices;
  auto source = Make();
  ASSERT_TRUE(source);
  auto old_binding = BindRecording(*source);
  ASSERT_TRUE(old_binding);
  auto open = Open(*old_binding, MakeLease(kSid, "rdp"));
  for (int i = 0; i < 500 && old_binding->Stage(kSid) != OpenStage::kOwned; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(old_binding->Stage(kSid), OpenStage::kOwned);
  auto replacing = std::async(std::launch::async, [&] { return BindRecording(*source); });
  // The replacement waits for the old binding to finish; the held open ends once released.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  devices->release.TrySend(true);
  EXPECT_FALSE(Get(open));
  ASSERT_EQ(replacing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto fresh = replacing.get();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(old_binding->Done());
  ExpectNothingLeft(*source, *old_binding, kSid);
  EXPECT_EQ(devices->closed.load(), 1);
  EXPECT_EQ(fresh->Stage(kSid), OpenStage::kNone);
}

}  // namespace
}  // namespace kiv::p2p::hostchannel

namespace kiv::p2p::hostchannel {
namespace {

// End to end over a registered channel on loopback: the service sends the open, the host's
// challenge and answers travel on the socket, and the admitted open then its buffered offer reach
// the serving loop in order.
TEST_F(OpenAdmissionTest, AnOpenOverARegisteredChannelIsAdmittedAndReleased) {
  testing::V3Service service(std::string(ruzozaractivationv1::testing::kIssuer),
                             std::string(ruzozaractivationv1::testing::kEnvironment));
  const Bytes golden = hostadapter::testing::ConnectorKey();
  config.HostPriv = hostadapter::ClonedSecret(golden);
  auto pair = crypto::Ed25519FromSeed(Secret(ByteView(golden).subspan(0, crypto::kEd25519SeedSize)));
  ASSERT_TRUE(pair);
  key = std::move(*pair);
  host = pairing::DeriveHostID(ByteView(key.public_key.data(), key.public_key.size()));
  SetRequired();
  config.FramePins = service.Pins();
  auto source = Make();
  ASSERT_TRUE(source);
  auto opened = testing::OpenChannel(rig.clock, service, {3, 9, B64Of(32, 4)}, source);
  ASSERT_TRUE(opened) << opened.error().Text();
  const std::shared_ptr<Channel> channel = opened->channel;
  const auto peer = opened->peer;
  const Lease l = MakeLease(kSid, "vnc");
  ::kiv::testing::StderrCapture log;
  ASSERT_TRUE(log.Capturing());
  peer->Send(testing::V3Service::SessionOpen(kSid, l.jws));
  peer->Send(testing::V3Service::Offer(kSid, 1));  // buffered until the release
  const auto next = [&]() -> wire::Message {
    auto raw = peer->Next(std::chrono::seconds(5));
    EXPECT_TRUE(raw) << "the host sent nothing";
    auto m = raw ? wire::Decode(*raw) : Result<wire::Message>(Fail(Error::New("none")));
    return m ? *m : wire::Message{};
  };
  const auto put = [&](const std::string& raw) -> Status {
    peer->Send(raw);
    return Ok();
  };
  const Status driven = DriveHostCodeWith(l, next, put);
  ASSERT_TRUE(driven) << driven.error().Text();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto first = channel->Inbound().Receive(ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Raw, testing::V3Service::SessionOpen(kSid, l.jws));
  auto second = channel->Inbound().Receive(ctx);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Raw, testing::V3Service::Offer(kSid, 1));
  auto bound = source->CurrentBinding();
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->Stage(kSid), OpenStage::kAdmitted);
  EXPECT_EQ(source->Completions(), 1u);
  channel->Close();
  std::string typed, code_secret;
  {
    std::lock_guard g(display->mu);
    typed = display->typed;
    code_secret = display->secret;
  }
  ExpectNoSecretLogged(log.Take(), {typed, code_secret}, {ByteView(golden).first(crypto::kEd25519SeedSize)});
}

}  // namespace
}  // namespace kiv::p2p::hostchannel

namespace kiv::p2p::hostchannel {
namespace {

// The custodian of a real unattended password, as admission reads it.
class ManagedSecrets final : public AdmissionSecrets {
 public:
  explicit ManagedSecrets(std::shared_ptr<pairing::UnattendedSecretManager> m) : m_(std::move(m)) {}
  pairing::UnattendedSecretSnapshot ObserveUnattendedSecret() override { return m_->ObserveUnattendedSecret(); }
  Status SetLifecycle(std::shared_ptr<pairing::UnattendedSecretLifecycle> l) override {
    return m_->SetLifecycle(std::move(l));
  }

 private:
  std::shared_ptr<pairing::UnattendedSecretManager> m_;
};

// Under OFF the open runs the unattended password: admitted with the right one (the prepared
// session keeps the custodian), and a wrong one is refused and leaves nothing behind.
TEST_F(OpenAdmissionTest, AnUnattendedOpenIsAdmittedWithTheRightPasswordOnly) {
  auto manager = std::make_shared<pairing::UnattendedSecretManager>(
      host, std::make_shared<pairing::testing::MemorySecretBackend>(), std::make_shared<pairing::testing::ApprovingOwner>());
  auto password = manager->Set();
  ASSERT_TRUE(password) << password.error().Text();
  const pairing::UnattendedSecretSnapshot secret = manager->ObserveUnattendedSecret();
  config.Secrets = std::make_shared<ManagedSecrets>(manager);
  ruri::PolicyStateSnapshot v = ruri::testing::GoldenEffective();
  v.HostID = host;
  v.PasswordGeneration = secret.PasswordGeneration;
  v.KdfSaltBase64 = secret.KDFSaltBase64;
  {
    std::lock_guard g(policy->mu);
    policy->availability = Ready(ruri::PolicyStatus::kReadyOff, v);
  }
  auto source = Make();
  ASSERT_TRUE(source);
  auto bound = BindRecording(*source);
  ASSERT_TRUE(bound);
  const auto unattended = [&](session::LeaseClaimsV3& c) {
    session::SessionAuthorization& a = c.Authorization;
    a.AssociationGeneration = v.AssociationGeneration;
    a.PolicyRevision = v.PolicyRevision;
    a.TwoFactorRequired = false;
    a.SecondFactor = "unattended-password";
    a.PolicyAckState = "effective-off";
    a.PasswordGeneration.Set(secret.PasswordGeneration);
    a.KdfSaltBase64.Set(secret.KDFSaltBase64);
    c.AuthorizationDigestBase64 = B64(*session::SessionAuthorizationDigest(a));
  };
  const auto drive = [&](const Lease& l, std::string_view typed) -> Status {
    auto challenge = NextSent().AsFactorChallenge();
    if (!challenge.second) return Fail(Error::New("no challenge"));
    pairing::ConnectFactorBinding binding{l.sid,  l.attempt, host, kPrincipal, "vnc", l.digest, "7", "composition-1",
                                          Time::FromUnixSeconds(static_cast<std::int64_t>(l.exp))};
    auto client = pairing::ConnectFactorClient::NewUnattendedFactorClient(
        AsBytes(typed), challenge.first.Value, binding, secret.PasswordGeneration, secret.KDFSaltBase64,
        key.public_key, rig.clock.Now());
    if (!client) return Fail(client.error());
    auto a = (*client)->MessageAAt(rig.clock.Now());
    if (!a) return Fail(a.error());
    if (Status s = Frame(*bound, Encoded(wire::NewFactorPakeA(*a))); !s) return s;
    auto b = NextSent().AsFactorPakeB();
    if (!b.second) return Fail(Error::New("no pake-b"));
    auto ca = (*client)->ConsumeBAt(rig.clock.Now(), b.first.Value);
    if (!ca) return Fail(ca.error());
    return Frame(*bound, Encoded(wire::NewFactorConfirmA(*ca)));
  };

  // A wrong password: the host refuses at confirm-a.
  ::kiv::testing::StderrCapture log;
  ASSERT_TRUE(log.Capturing());
  const Lease wrong = MakeLease(kSid, "vnc", unattended);
  auto refused = Open(*bound, wrong);
  std::string other(password->view());
  other[0] = other[0] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(drive(wrong, other));
  EXPECT_FALSE(Get(refused));
  ExpectNothingLeft(*source, *bound, kSid);

  rig.clock.Advance(std::chrono::seconds(2));
  const Lease right = MakeLease(kSid, "vnc", unattended);
  auto admitted = Open(*bound, right);
  ASSERT_TRUE(drive(right, password->view()));
  auto confirm_b = NextSent().AsFactorConfirmB();
  EXPECT_TRUE(confirm_b.second);
  const Status s = Get(admitted);
  ASSERT_TRUE(s) << s.error().Text();
  auto prepared = source->PreparedForTest(kSid);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->Secrets(), config.Secrets) << "the session keeps the custodian it was checked with";
  EXPECT_EQ(prepared->Attempt()->Evidence().FactorPurpose(), "kiv-connect-unattended-v1");
  EXPECT_EQ(prepared->Attempt()->Evidence().SecretToken(), secret.Token);
  ExpectNoSecretLogged(log.Take(), {std::string(password->view()), other},
                       {config.HostPriv.secret().View().first(crypto::kEd25519SeedSize)});
}


// ---- lease continuations of taken sessions ----

TEST(ContinuationStateTest, EveryMoveFollowsTheLifeOfAContinuation) {
  using S = ContinuationState;
  using E = ContinuationEvent;
  struct Case {
    S from;
    E event;
    std::optional<S> to;
  };
  const Case cases[] = {
      {S::kAttached, E::kStart, S::kRunning},  {S::kAttached, E::kSend, std::nullopt},
      {S::kAttached, E::kSettle, std::nullopt}, {S::kAttached, E::kEnd, S::kEnded},
      {S::kRunning, E::kStart, std::nullopt},  {S::kRunning, E::kSend, S::kPending},
      {S::kRunning, E::kSettle, std::nullopt}, {S::kRunning, E::kEnd, S::kEnded},
      {S::kPending, E::kStart, std::nullopt},  {S::kPending, E::kSend, std::nullopt},
      {S::kPending, E::kSettle, S::kRunning},  {S::kPending, E::kEnd, S::kEnded},
      {S::kEnded, E::kStart, std::nullopt},    {S::kEnded, E::kSend, std::nullopt},
      {S::kEnded, E::kSettle, std::nullopt},   {S::kEnded, E::kEnd, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NextContinuationState(c.from, c.event), c.to)
        << static_cast<int>(c.from) << " on " << static_cast<int>(c.event);
  }
}

// Random event sequences: a continuation starts at most once, never has two renewals outstanding,
// never sends before it starts, and once ended stays ended.
TEST(ContinuationStateTest, RandomSequencesKeepTheInvariants) {
  std::mt19937 rng(20261229);
  for (int round = 0; round < 500; ++round) {
    ContinuationState state = ContinuationState::kAttached;
    int starts = 0, outstanding = 0;
    bool ended = false;
    for (int step = 0; step < 40; ++step) {
      const auto event = static_cast<ContinuationEvent>(rng() % 4);
      std::optional<ContinuationState> next = NextContinuationState(state, event);
      if (ended) {
        ASSERT_FALSE(next);
        continue;
      }
      if (!next) continue;
      if (event == ContinuationEvent::kStart) ++starts;
      if (event == ContinuationEvent::kSend) {
        ASSERT_GE(starts, 1);
        ++outstanding;
      }
      if (event == ContinuationEvent::kSettle) --outstanding;
      if (event == ContinuationEvent::kEnd) ended = true;
      state = *next;
      ASSERT_LE(starts, 1);
      ASSERT_GE(outstanding, 0);
      ASSERT_LE(outstanding, 1);
      ASSERT_EQ(state == ContinuationState::kPending, outstanding == 1 && !ended);
    }
  }
}

TEST(ContinuationStateTest, RequestIDsAreThirtyTwoLowerCaseHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = NewRenewalRequestID();
    ASSERT_EQ(id.size(), 32U);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64U);
  EXPECT_FALSE(ValidHostContinuationTimeV3(Time()));
  EXPECT_FALSE(ValidHostContinuationTimeV3(Time::FromUnixSeconds(0)));
  EXPECT_TRUE(ValidHostContinuationTimeV3(Time::FromUnixSeconds(1)));
  EXPECT_FALSE(ValidHostContinuationTimeV3(Time::FromUnixSeconds(-5)));
}

class ContinuationTest : public OpenAdmissionTest {
 protected:
  void SetUp() override {
    OpenAdmissionTest::SetUp();
    config.FramePins = service.Pins();
  }

  // The served session as the serving loop keeps it.
  struct Live {
    std::mutex mu;
    HostContinuationLiveV3 value;
    std::vector<std::uint64_t> installed;  // the renewed leases' epochs
    std::atomic<int> commits{0}, ends{0}, fatals{0};
  };

  // An admitted, taken session with the channel's lifetime hooks recorded in `live`.
  struct Taken {
    Admitted admitted;
    std::shared_ptr<ruri::PreparedAuthorizedSession> prepared;
  };
  std::optional<Taken> Take() {
    auto admitted = Admit(kSid, "vnc");
    if (!admitted) return std::nullopt;
    admitted->bound->ConfigureContinuationLifetimeV3(
        [this](const std::string& sid) -> Result<ChannelAdmission::Lifetime> {
          if (sid != kSid || lose_lifetime) return Fail(Error::New("test: no released session"));
          return ChannelAdmission::Lifetime{[this]() -> Status {
                                              live.commits.fetch_add(1);
                                              return Ok();
                                            },
                                            [this] { live.ends.fetch_add(1); }};
        },
        [this] { live.fatals.fetch_add(1); });
    auto prepared = admitted->source->PrepareAuthorizedSession(admitted->lease.jws, rig.clock.Now());
    EXPECT_TRUE(prepared) << prepared.error().Text();
    if (!prepared) return std::nullopt;
    auto verified = admitted->source->AdmittedLeaseForTest(kSid);
    EXPECT_TRUE(verified);
    if (!verified) return std::nullopt;
    std::lock_guard l(live.mu);
    live.value.Lease = *verified;
    live.value.Deadline = Time::FromUnixSeconds(static_cast<std::int64_t>(admitted->lease.exp));
    live.value.LastTime = rig.clock.Now();
    live.value.Active = true;
    return Taken{std::move(*admitted), *prepared};
  }
  HostContinuationAttachmentV3 Attachment(Duration every = Duration::zero()) {
    HostContinuationAttachmentV3 a;
    a.Every = every;
    a.Snapshot = [this] {
      std::lock_guard l(live.mu);
      return live.value;
    };
    a.Install = [this](const session::VerifiedLeaseContextV3& previous, const session::VerifiedLeaseContextV3& renewed,
                       const bridge::VerifiedLeaseContext&, Time, Time) -> Status {
      std::lock_guard l(live.mu);
      if (!(previous.Claims().Epoch == live.value.Lease.Claims().Epoch)) return Fail(Error::New("test: stale"));
      live.value.Lease = renewed;
      live.value.Deadline = Time::FromUnixSeconds(static_cast<std::int64_t>(renewed.Claims().Exp));
      live.installed.push_back(renewed.Claims().Epoch);
      return Ok();
    };
    return a;
  }
  // The renewal the continuation sends once the next tick falls due.
  // Another timer of the open may still be pending when the ticker arms its own; a tick that
  // found no armed ticker is repeated once.
  wire::LeaseRenewV3 NextRenewal(Duration every = kDefaultRenewalInterval) {
    EXPECT_TRUE(rig.clock.WaitForTimers(timers + 1));
    std::optional<std::string> raw;
    for (int tick = 0; tick < 2 && !raw; ++tick) {
      rig.clock.Advance(every);
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2));
      auto got = sent.Receive(ctx);
      if (got) raw = *got;
    }
    EXPECT_TRUE(raw) << "no renewal sent";
    if (!raw) return {};
    auto m = wire::Decode(*raw);
    EXPECT_TRUE(m);
    if (!m) return {};
    auto [renew, ok] = m->AsLeaseRenew();
    EXPECT_TRUE(ok) << "sent " << m->Kind();
    return renew.Value;
  }
  // The lease continuing `l`'s session and authorisation, under the next epoch.
  std::string Renewed(const Lease& l) {
    Lease next = MakeLease(l.sid, l.authorization.Target, [&](session::LeaseClaimsV3& c) {
      c.Authorization = l.authorization;
      c.AuthorizationDigestBase64 = l.digest;
    });
    return next.jws;
  }
  static bool Ended(const HostSessionContinuationV3& c) {
    for (int i = 0; i < 2000 && !c.Done().Fired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return c.Done().Fired();
  }
  std::uint64_t Now() const { return static_cast<std::uint64_t>(rig.clock.Now().UnixSeconds()); }

  testing::V3Service service{"https://signal.example.test", "test"};
  Live live;
  bool lose_lifetime = false;
  std::size_t timers = 0;
};

TEST_F(ContinuationTest, ASessionIsTakenOnceAndItsContinuationAttachedOnce) {
  auto admitted = Admit(kSid, "vnc");
  ASSERT_TRUE(admitted);
  auto& [source, bound, l] = *admitted;
  // Not yet taken: no continuation.
  auto untaken = source->PreparedForTest(kSid);
  ASSERT_TRUE(untaken);
  EXPECT_EQ(source->AttachHostContinuationV3(untaken, Attachment()).error().Text(), "ruri: admission refused");
  // Taken once; a second take of the same lease is refused.
  ASSERT_TRUE(source->PrepareAuthorizedSession(l.jws, rig.clock.Now()));
  EXPECT_FALSE(source->PrepareAuthorizedSession(l.jws, rig.clock.Now()));
  // Without the channel's lifetime hook nothing attaches.
  EXPECT_FALSE(source->AttachHostContinuationV3(untaken, Attachment()));
  EXPECT_EQ(bound->Continuations(), 0U);
}

TEST_F(ContinuationTest, AttachmentRefusalsLeaveNothingRegistered) {
  auto taken = Take();
  ASSERT_TRUE(taken);
  auto& source = taken->admitted.source;
  auto& bound = taken->admitted.bound;
  // A missing hook, a lost lifetime, a live lease renewed by someone else, a terminal session.
  HostContinuationAttachmentV3 no_install = Attachment();
  no_install.Install = nullptr;
  EXPECT_FALSE(source->AttachHostContinuationV3(taken->prepared, no_install));
  lose_lifetime = true;
  EXPECT_FALSE(source->AttachHostContinuationV3(taken->prepared, Attachment()));
  lose_lifetime = false;
  const HostContinuationLiveV3 admitted_live = Attachment().Snapshot();
  {
    // Another lease: another epoch and authorisation digest.
    std::lock_guard l(live.mu);
    live.value.Lease = session::VerifiedLeaseContextV3();
  }
  EXPECT_FALSE(source->AttachHostContinuationV3(taken->prepared, Attachment()));
  {
    std::lock_guard l(live.mu);
    live.value = admitted_live;
    live.value.Terminal = true;
  }
  EXPECT_FALSE(source->AttachHostContinuationV3(taken->prepared, Attachment()));
  EXPECT_EQ(bound->Continuations(), 0U);
  EXPECT_EQ(live.commits.load(), 0);
  EXPECT_TRUE(taken->prepared->Attempt()->Valid());
}

TEST_F(ContinuationTest, ASecondAttachmentFailsAndRetiresTheSession) {
  auto taken = Take();
  ASSERT_TRUE(taken);
  auto& source = taken->admitted.source;
  auto first = source->AttachHostContinuationV3(taken->prepared, Attachment());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(live.commits.load(), 1);
  EXPECT_EQ(taken->admitted.bound->Continuations(), 1U);
  EXPECT_FALSE((*first)->Done().Fired());
  // Start is refused while the session is inactive.
  {
    std::lock_guard l(live.mu);
    live.value.Active = false;
  }
  EXPECT_FALSE((*first)->Start());

  auto second = source->AttachHostContinuationV3(taken->prepared, Attachment());
  EXPECT_FALSE(second);
  EXPECT_EQ(live.commits.load(), 1);
  // The session is retired: the first continuation ends, its slot released, the attempt gone.
  EXPECT_TRUE(Ended(**first));
  EXPECT_GE(live.ends.load(), 1);
  EXPECT_FALSE(taken->prepared->Attempt()->Valid());
  EXPECT_EQ(taken->admitted.bound->Continuations(), 0U);
  ExpectNothingLeft(*source, *taken->admitted.bound, kSid);
}

TEST_F(ContinuationTest, TheBridgeStartsOnlyWhileTheAuthorityHolds) {
  auto taken = Take();
  ASSERT_TRUE(taken);
  auto c = taken->admitted.source->AttachHostContinuationV3(taken->prepared, Attachment());
  ASSERT_TRUE(c) << c.error().Text();
  const HostActivationReadV3 captured = (*c)->CapturedActivation();
  int ran = 0;
  ASSERT_TRUE((*c)->GuardBridgeStart([&](const HostActivationReadV3& read) -> Status {
    ++ran;
    EXPECT_EQ(read.Local.Digest, captured.Local.Digest);
    return Ok();
  }));
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE((*c)->GuardBridgeStart(nullptr));
  // Once the owner withdraws the authority the bridge does not start.
  taken->admitted.source->Owner()->Invalidate();
  EXPECT_FALSE((*c)->GuardBridgeStart([&](const HostActivationReadV3&) -> Status {
    ++ran;
    return Ok();
  }));
  EXPECT_EQ(ran, 1);
  (*c)->Close();
  EXPECT_TRUE(Ended(**c));
}

TEST_F(ContinuationTest, ALeaseIsRenewedEverySixtySecondsAndInstalled) {
  auto taken = Take();
  ASSERT_TRUE(taken);
  const Lease& l = taken->admitted.lease;
  auto c = taken->admitted.source->AttachHostContinuationV3(taken->prepared, Attachment());
  ASSERT_TRUE(c) << c.error().Text();
  timers = rig.clock.PendingTimers();
  ASSERT_TRUE((*c)->Start());
  EXPECT_FALSE((*c)->Start()) << "a second start";

  for (int round = 0; round < 2; ++round) {
    const wire::LeaseRenewV3 renew = NextRenewal();
    EXPECT_EQ(renew.SID, kSid);
    EXPECT_EQ(renew.AuthorizationDigestBase64, l.digest);
    ASSERT_EQ(renew.ReqID.size(), 32U);
    // An answer to another request is dropped without error; the right one is installed.
    EXPECT_TRUE(taken->admitted.bound->DeliverHostLeaseRenewalV3(
        service.LeaseRenewOK(kSid, info.ChannelID, NewRenewalRequestID(), l.digest, Renewed(l), Now())));
    EXPECT_TRUE(taken->admitted.bound->DeliverHostLeaseRenewalV3(
        service.LeaseRenewOK(kSid, info.ChannelID, renew.ReqID, l.digest, Renewed(l), Now())));
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard g(live.mu);
        if (live.installed.size() == static_cast<std::size_t>(round + 1)) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard g(live.mu);
    ASSERT_EQ(live.installed.size(), static_cast<std::size_t>(round + 1));
    if (live.installed.size() == 2) {
      EXPECT_GT(live.installed[1], live.installed[0]);
    }
  }
  EXPECT_FALSE((*c)->Done().Fired());
  (*c)->Close();
  EXPECT_TRUE(Ended(**c));
  EXPECT_FALSE(taken->prepared->Attempt()->Valid());
  EXPECT_GE(live.ends.load(), 1);
}

// The serving loop's own session record, its bridge activated through the admission source as
// the serving loop holds it: the continuation attached at activation renews on the channel and
// every renewal it verifies moves the live session's lease and deadline; the session's stop ends
// it.
TEST_F(ContinuationTest, ABridgeActivationAttachesTheContinuationWhoseRenewalsReachTheSession) {
  auto taken = Take();
  ASSERT_TRUE(taken);
  const Lease& l = taken->admitted.lease;
  const ruri::PreparedSessionV3 p = ruri::PreparedSessionFrom(taken->prepared);
  ASSERT_TRUE(p.attempt);
  auto hs = std::make_shared<ruri::hSession>();
  hs->sid = p.sid;
  hs->family = ruri::kFamilyV3;
  hs->admission = p.attempt;
  hs->prepared = p.prepared;
  hs->with_live_continuation = p.with_live_continuation;
  {
    std::lock_guard g(hs->mu);
    hs->offsetKnown = true;
    hs->verifiedV3 = p.lease;
    hs->lease = p.transport_lease;
    hs->deadline = p.transport_lease.exp - ruri::kLeaseGuard;
    hs->v3LastTime = rig.clock.Now();
  }
  std::weak_ptr<ruri::hSession> weak = hs;
  ASSERT_TRUE(p.set_retirement_marker(
      [weak] {
        auto s = weak.lock();
        return s ? s->markContinuationRetired() : std::vector<std::function<void()>>{};
      },
      [weak] {
        auto s = weak.lock();
        return s && s->continuationCurrent();
      }));
  ruri::HostConfig c;
  c.Now = [this] { return rig.clock.Now(); };
  c.SessionAuthorizationSource = std::make_shared<ServingAuthorizationSource>(taken->admitted.source);
  timers = rig.clock.PendingTimers();
  ASSERT_TRUE(ruri::activateHostBridge(hs, c));
  std::shared_ptr<ruri::HostSessionContinuationV3> continuation;
  {
    std::lock_guard g(hs->mu);
    EXPECT_TRUE(hs->bridgeStarted);
    continuation = hs->continuation;
  }
  ASSERT_TRUE(continuation);
  EXPECT_EQ(taken->admitted.bound->Continuations(), 1U);

  std::uint64_t epoch = p.lease.Epoch;
  for (int round = 0; round < 2; ++round) {
    const wire::LeaseRenewV3 renew = NextRenewal();
    EXPECT_EQ(renew.SID, kSid);
    EXPECT_EQ(renew.AuthorizationDigestBase64, l.digest);
    EXPECT_TRUE(taken->admitted.bound->DeliverHostLeaseRenewalV3(
        service.LeaseRenewOK(kSid, info.ChannelID, renew.ReqID, l.digest, Renewed(l), Now())));
    ruri::HostContinuationLiveV3 live = hs->continuationSnapshot();
    for (int i = 0; i < 2000 && live.Lease.Epoch == epoch; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      live = hs->continuationSnapshot();
    }
    ASSERT_GT(live.Lease.Epoch, epoch) << "round " << round << ": the renewal never reached the session";
    epoch = live.Lease.Epoch;
    EXPECT_TRUE(live.Active);
    // Sent now, the renewed lease's deadline is its lifetime (less a second) ahead, less 250 ms.
    const Time sent = rig.clock.Now();
    EXPECT_GT(live.Deadline, sent + std::chrono::seconds(200)) << "round " << round;
    EXPECT_EQ(hs->getLease().epoch, static_cast<std::int64_t>(epoch));
  }
  EXPECT_FALSE(continuation->Done().Fired());
  hs->stop();
  for (int i = 0; i < 2000 && !continuation->Done().Fired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(continuation->Done().Fired()) << "the stopped session's continuation did not end";
  EXPECT_EQ(taken->admitted.bound->Continuations(), 0U);
  EXPECT_FALSE(taken->prepared->Attempt()->Valid());
}

TEST_F(ContinuationTest, ARenewalWithoutAnAnswerInThirtySecondsRetiresTheSession) {
  auto taken = Take();
  ASSERT_TRUE(taken);
  auto c = taken->admitted.source->AttachHostContinuationV3(taken->prepared, Attachment());
  ASSERT_TRUE(c) << c.error().Text();
  timers = rig.clock.PendingTimers();
  ASSERT_TRUE((*c)->Start());
  const wire::LeaseRenewV3 renew = NextRenewal();
  // The answer wait is the renewal's own timer.
  ASSERT_TRUE(rig.clock.WaitForTimers(timers + 1));
  rig.clock.Advance(std::chrono::seconds(29));
  EXPECT_FALSE((*c)->Done().Fired());
  rig.clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(Ended(**c));
  EXPECT_FALSE(taken->prepared->Attempt()->Valid());
  EXPECT_EQ(taken->admitted.bound->Continuations(), 0U);
  // A late answer finds no continuation and is dropped.
  const Lease& l = taken->admitted.lease;
  EXPECT_TRUE(taken->admitted.bound->DeliverHostLeaseRenewalV3(
      service.LeaseRenewOK(kSid, info.ChannelID, renew.ReqID, l.digest, Renewed(l), Now())));
  std::lock_guard g(live.mu);
  EXPECT_TRUE(live.installed.empty());
}

TEST_F(ContinuationTest, AForgedAnswerClosesTheHostChannel) {
  auto taken = Take();
  ASSERT_TRUE(taken);
  const Lease& l = taken->admitted.lease;
  auto c = taken->admitted.source->AttachHostContinuationV3(taken->prepared, Attachment());
  ASSERT_TRUE(c) << c.error().Text();
  timers = rig.clock.PendingTimers();
  ASSERT_TRUE((*c)->Start());
  const wire::LeaseRenewV3 renew = NextRenewal();
  EXPECT_TRUE(taken->admitted.bound->DeliverHostLeaseRenewalV3(
      service.LeaseRenewOK(kSid, info.ChannelID, renew.ReqID, l.digest, Renewed(l), Now(), 30, true)));
  EXPECT_TRUE(Ended(**c));
  EXPECT_EQ(live.fatals.load(), 1);
  std::lock_guard g(live.mu);
  EXPECT_TRUE(live.installed.empty());
}

TEST_F(ContinuationTest, ANegativeIntervalRetiresTheSessionAtOnce) {
  auto taken = Take();
  ASSERT_TRUE(taken);
  auto c = taken->admitted.source->AttachHostContinuationV3(taken->prepared, Attachment(std::chrono::seconds(-1)));
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->Start());
  EXPECT_TRUE(Ended(**c));
  EXPECT_FALSE(taken->prepared->Attempt()->Valid());
  EXPECT_GE(live.ends.load(), 1);
  EXPECT_TRUE(sent.TryReceive() == std::nullopt) << "nothing renewed";
}


TEST_F(ContinuationTest, ALiveDeadlineTenSecondsAwayBoundsTheAnswerWait) {
  auto taken = Take();
  ASSERT_TRUE(taken);
  auto c = taken->admitted.source->AttachHostContinuationV3(taken->prepared, Attachment());
  ASSERT_TRUE(c) << c.error().Text();
  timers = rig.clock.PendingTimers();
  {
    std::lock_guard l(live.mu);
    live.value.Deadline = rig.clock.Now() + std::chrono::seconds(70);
  }
  ASSERT_TRUE((*c)->Start());
  (void)NextRenewal();
  ASSERT_TRUE(rig.clock.WaitForTimers(timers + 1));
  rig.clock.Advance(std::chrono::seconds(9));
  EXPECT_FALSE((*c)->Done().Fired());
  rig.clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(Ended(**c));
  EXPECT_FALSE(taken->prepared->Attempt()->Valid());
}

TEST_F(ContinuationTest, AClockGoneBackEndsTheSessionAtTheNextRenewal) {
  auto taken = Take();
  ASSERT_TRUE(taken);
  auto c = taken->admitted.source->AttachHostContinuationV3(taken->prepared, Attachment());
  ASSERT_TRUE(c) << c.error().Text();
  timers = rig.clock.PendingTimers();
  ASSERT_TRUE((*c)->Start());
  ASSERT_TRUE(rig.clock.WaitForTimers(timers + 1));
  // Below the continuation's own last reading even after the tick, though not below the live
  // session's last time.
  {
    std::lock_guard l(live.mu);
    live.value.LastTime = rig.clock.Now() - std::chrono::seconds(1000);
  }
  rig.clock.SetWallTime(rig.clock.Now() - std::chrono::seconds(120));
  rig.clock.Advance(kDefaultRenewalInterval);
  EXPECT_TRUE(Ended(**c));
  EXPECT_FALSE(taken->prepared->Attempt()->Valid());
  EXPECT_TRUE(sent.TryReceive() == std::nullopt) << "nothing renewed";
}

}  // namespace
}  // namespace kiv::p2p::hostchannel
