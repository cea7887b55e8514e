// Lease continuations of sessions admitted over a registered channel on loopback: the renewal and
// its answer travel on the socket, one channel holds at most 64 continued sessions, and an
// answer, a duplicate delivery, a close and a retirement racing one another end the continuation
// once with nothing left behind.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "p2p/hostadapter/config_testing.h"
#include "p2p/hostchannel/admission_source.h"
#include "p2p/hostchannel/admission_source_testing.h"
#include "p2p/hostchannel/channel.h"
#include "p2p/hostchannel/channel_testing.h"
#include "p2p/hostchannel/continuation.h"
#include "p2p/hostchannel/v3service_testing.h"
#include "p2p/pairing/custody.h"
#include "p2p/pairing/factorclient_testing.h"
#include "p2p/pairing/factorhost_testing.h"
#include "p2p/ruzozarwirev3/message.h"
#include "p2p/session/lease_testing.h"

namespace kiv::p2p::hostchannel {
namespace {

namespace wire = ruzozarwirev3;
using testing::kPrincipal;
using testing::SidOf;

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

// The served session as the serving loop keeps it.
struct Live {
  std::mutex mu;
  HostContinuationLiveV3 value;
  std::vector<std::uint64_t> installed;  // the renewed leases' epochs
};

class LoopbackContinuationTest : public testing::AdmissionSourceTest {
 protected:
  void SetUp() override {
    AdmissionSourceTest::SetUp();
    const Bytes golden = hostadapter::testing::ConnectorKey();
    config.HostPriv = hostadapter::ClonedSecret(golden);
    auto pair = crypto::Ed25519FromSeed(Secret(ByteView(golden).subspan(0, crypto::kEd25519SeedSize)));
    ASSERT_TRUE(pair);
    key = std::move(*pair);
    host = pairing::DeriveHostID(ByteView(key.public_key.data(), key.public_key.size()));
    targets->Set({"7", {{"vnc", "127.0.0.1:5900"}}});

    manager = std::make_shared<pairing::UnattendedSecretManager>(
        host, std::make_shared<pairing::testing::MemorySecretBackend>(),
        std::make_shared<pairing::testing::ApprovingOwner>());
    auto password = manager->Set();
    ASSERT_TRUE(password) << password.error().Text();
    secret = manager->ObserveUnattendedSecret();
    auto w = pairing::ConnectFactorClientTesting::UnattendedScalar(AsBytes(password->view()), host,
                                                                   secret.PasswordGeneration, secret.KDFSaltBase64);
    ASSERT_TRUE(w);
    scalar = std::move(*w);
    config.Secrets = std::make_shared<ManagedSecrets>(manager);
    off = ruri::testing::GoldenEffective();
    off.HostID = host;
    off.PasswordGeneration = secret.PasswordGeneration;
    off.KdfSaltBase64 = secret.KDFSaltBase64;
    const ruri::PolicyAvailability ready = Ready(ruri::PolicyStatus::kReadyOff, off);
    {
      std::lock_guard g(policy->mu);
      policy->availability = ready;
    }
    config.FramePins = service.Pins();
    source = Make();
    ASSERT_TRUE(source);
    auto opened = testing::OpenChannel(rig.clock, service, {off.AssociationGeneration, off.PolicyRevision, ready.StateDigest},
                                       source);
    ASSERT_TRUE(opened) << opened.error().Text();
    channel = opened->channel;
    peer = opened->peer;
    channel_id = opened->info.ChannelID;
    bound = source->CurrentBinding();
    ASSERT_TRUE(bound);
  }
  void TearDown() override {
    if (channel) channel->Close();
  }

  struct Lease {
    std::string sid, jws, digest;
    session::SessionAuthorization authorization;
    std::uint64_t exp = 0, epoch = 0;
  };
  // An unattended lease of the sid under the OFF policy; `like` keeps another lease's authorisation.
  Lease MakeLease(const std::string& sid, const Lease* like = nullptr) {
    session::LeaseClaimsV3 c = testing::LeaseClaimsFor(sid, host);
    session::SessionAuthorization& a = c.Authorization;
    if (like != nullptr) {
      a = like->authorization;
    } else {
      Bytes attempt(16, std::byte{0x51});
      attempt[0] = std::byte(static_cast<std::uint8_t>(++attempts));
      a.AttemptIdBase64 = encoding::Base64UrlEncode(attempt);
      a.Target = "vnc";
      a.AssociationGeneration = off.AssociationGeneration;
      a.PolicyRevision = off.PolicyRevision;
      a.TwoFactorRequired = false;
      a.SecondFactor = "unattended-password";
      a.PolicyAckState = "effective-off";
      a.PasswordGeneration.Set(secret.PasswordGeneration);
      a.KdfSaltBase64.Set(secret.KDFSaltBase64);
    }
    c.AuthorizationDigestBase64 = encoding::Base64UrlEncode(*session::SessionAuthorizationDigest(a));
    c.Epoch = ++epoch;
    const std::uint64_t now = Now();
    c.Iat = c.Nbf = now - 1;
    c.Exp = now + 250;
    Lease l{sid, session::testing::SignCompact(lease_key, session::testing::Header("lk1"), *json::EncodeCanonical(c)),
            c.AuthorizationDigestBase64, a, c.Exp, c.Epoch};
    return l;
  }

  std::optional<wire::Message> Next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto raw = peer->Next(limit);
    if (!raw) return std::nullopt;
    auto m = wire::Decode(*raw);
    if (!m) return std::nullopt;
    return *m;
  }
  static std::string Encoded(Result<wire::Message> m) {
    if (!m) return {};
    auto raw = wire::Encode(*m);
    return raw ? *raw : std::string();
  }

  // The service sends the open, the device runs the unattended password's exchange, and the open
  // reaches the serving loop.
  Status AdmitOverChannel(const Lease& l) {
    peer->Send(testing::V3Service::SessionOpen(l.sid, l.jws));
    auto challenge = Next();
    if (!challenge || !challenge->AsFactorChallenge().second) return Fail(Error::New("no challenge"));
    pairing::ConnectFactorBinding binding{l.sid, l.authorization.AttemptIdBase64, host, kPrincipal, "vnc", l.digest,
                                          "7", "composition-1", Time::FromUnixSeconds(static_cast<std::int64_t>(l.exp))};
    auto client = pairing::ConnectFactorClientTesting::Unattended(scalar, challenge->AsFactorChallenge().first.Value,
                                                                 binding, secret.PasswordGeneration,
                                                                 secret.KDFSaltBase64, key.public_key, rig.clock.Now());
    if (!client) return Fail(client.error());
    auto a = (*client)->MessageAAt(rig.clock.Now());
    if (!a) return Fail(a.error());
    peer->Send(Encoded(wire::NewFactorPakeA(*a)));
    auto b = Next();
    if (!b || !b->AsFactorPakeB().second) return Fail(Error::New("no pake-b"));
    auto ca = (*client)->ConsumeBAt(rig.clock.Now(), b->AsFactorPakeB().first.Value);
    if (!ca) return Fail(ca.error());
    peer->Send(Encoded(wire::NewFactorConfirmA(*ca)));
    auto cb = Next();
    if (!cb || !cb->AsFactorConfirmB().second) return Fail(Error::New("no confirm-b"));
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto released = channel->Inbound().Receive(ctx);
    if (!released || released->Raw != testing::V3Service::SessionOpen(l.sid, l.jws)) {
      return Fail(Error::New("the open was not released"));
    }
    return Ok();
  }

  // A session admitted over the channel, taken by the serving loop and its continuation attached.
  struct Continued {
    Lease lease;
    std::shared_ptr<ruri::PreparedAuthorizedSession> prepared;
    std::shared_ptr<Live> live = std::make_shared<Live>();
    std::shared_ptr<HostSessionContinuationV3> continuation;
  };
  // Admissions a second apart, as the attempt budget takes one debit a second.
  Result<Continued> Continue(const std::string& sid) {
    rig.clock.Advance(std::chrono::seconds(1));
    Continued c;
    c.lease = MakeLease(sid);
    if (Status s = AdmitOverChannel(c.lease); !s) return Fail(s.error());
    auto prepared = source->PrepareAuthorizedSession(c.lease.jws, rig.clock.Now());
    if (!prepared) return Fail(prepared.error());
    c.prepared = *prepared;
    auto verified = source->AdmittedLeaseForTest(sid);
    if (!verified) return Fail(Error::New("no admitted lease"));
    {
      std::lock_guard g(c.live->mu);
      c.live->value.Lease = *verified;
      c.live->value.Deadline = Time::FromUnixSeconds(static_cast<std::int64_t>(c.lease.exp));
      c.live->value.LastTime = rig.clock.Now();
      c.live->value.Active = true;
    }
    auto attached = source->AttachHostContinuationV3(c.prepared, Attachment(c.live));
    if (!attached) return Fail(attached.error());
    c.continuation = *attached;
    return c;
  }
  // The tests' renewal interval: a third of the answer's wait, so the extra tick StartAndRenew
  // may take never outlives the renewal already sent.
  static constexpr Duration kEvery = std::chrono::seconds(10);
  static_assert(2 * kEvery < kRenewalAnswerWait);
  static HostContinuationAttachmentV3 Attachment(const std::shared_ptr<Live>& live) {
    HostContinuationAttachmentV3 a;
    a.Every = kEvery;
    a.Snapshot = [live] {
      std::lock_guard l(live->mu);
      return live->value;
    };
    a.Install = [live](const session::VerifiedLeaseContextV3& previous, const session::VerifiedLeaseContextV3& renewed,
                       const bridge::VerifiedLeaseContext&, Time, Time) -> Status {
      std::lock_guard l(live->mu);
      if (previous.Claims().Epoch != live->value.Lease.Claims().Epoch) return Fail(Error::New("test: stale"));
      live->value.Lease = renewed;
      live->value.Deadline = Time::FromUnixSeconds(static_cast<std::int64_t>(renewed.Claims().Exp));
      live->installed.push_back(renewed.Claims().Epoch);
      return Ok();
    };
    return a;
  }

  // Starts the continuation and moves the clock to its first tick: the renewal the service gets.
  std::optional<wire::LeaseRenewV3> StartAndRenew(HostSessionContinuationV3& c) {
    if (!c.Start()) return std::nullopt;
    // The ticker's timer, due one interval from now (a count of the pending timers taken before
    // the start misses it when another timer goes meanwhile).
    EXPECT_TRUE(rig.clock.WaitForTimerDueIn(kEvery));
    return Tick();
  }
  // Moves the clock to the ticker's next tick: the renewal the service gets.
  std::optional<wire::LeaseRenewV3> Tick() {
    // Another timer may still be pending when the ticker arms its own; a tick that found no
    // armed ticker is repeated once. A renewal sent on the first tick but slow to arrive is still
    // waiting for its answer after the second: two ticks are shorter than the answer's wait.
    for (int tick = 0; tick < 2; ++tick) {
      rig.clock.Advance(kEvery);
      auto m = Next(std::chrono::seconds(5));
      if (m && m->AsLeaseRenew().second) return m->AsLeaseRenew().first.Value;
    }
    return std::nullopt;
  }
  std::string RenewOK(const Lease& l, const std::string& req_id) {
    const Lease renewed = MakeLease(l.sid, &l);
    return service.LeaseRenewOK(l.sid, channel_id, req_id, l.digest, renewed.jws, Now());
  }
  static bool Ended(const HostSessionContinuationV3& c) {
    for (int i = 0; i < 10'000 && !c.Done().Fired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return c.Done().Fired();
  }
  template <class F>
  static bool Eventually(F f) {
    for (int i = 0; i < 10'000 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return f();
  }
  std::uint64_t Now() const { return static_cast<std::uint64_t>(rig.clock.Now().UnixSeconds()); }

  testing::V3Service service{std::string(ruzozaractivationv1::testing::kIssuer),
                             std::string(ruzozaractivationv1::testing::kEnvironment)};
  std::shared_ptr<pairing::UnattendedSecretManager> manager;
  pairing::UnattendedSecretSnapshot secret;
  Secret scalar;
  ruri::PolicyStateSnapshot off;
  std::shared_ptr<AdmissionSourceImpl> source;
  std::shared_ptr<BoundAdmission> bound;
  std::shared_ptr<Channel> channel;
  std::shared_ptr<signal::fixture::Session> peer;
  std::string channel_id;
  std::uint64_t epoch = 0;
  int attempts = 0;
};

// The renewal goes out on the socket and the service's signed answer, routed by the channel,
// installs the renewed lease; closing then ends the continuation and frees the channel's slot.
TEST_F(LoopbackContinuationTest, ARenewalIsAnsweredOverTheChannel) {
  auto c = Continue(SidOf(1));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(bound->Continuations(), 1U);
  auto renew = StartAndRenew(*c->continuation);
  ASSERT_TRUE(renew) << "no renewal on the socket";
  EXPECT_EQ(renew->SID, SidOf(1));
  EXPECT_EQ(renew->AuthorizationDigestBase64, c->lease.digest);
  peer->Send(RenewOK(c->lease, renew->ReqID));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard g(c->live->mu);
    return c->live->installed.size() == 1;
  })) << "the answer was not installed";
  {
    std::lock_guard g(c->live->mu);
    EXPECT_GT(c->live->installed[0], c->lease.epoch);
    EXPECT_EQ(c->live->value.Lease.Claims().AuthorizationDigestBase64, c->lease.digest);
  }
  EXPECT_FALSE(c->continuation->Done().Fired());
  c->continuation->Close();
  EXPECT_TRUE(Ended(*c->continuation));
  EXPECT_FALSE(c->prepared->Attempt()->Valid());
  EXPECT_TRUE(Eventually([&] { return bound->Continuations() == 0 && channel->PendingSessions() == 0; }));
}

// 64 continued sessions fill the channel: the 65th open is neither challenged nor admitted, so no
// 65th continuation exists; once one ends, the next open is admitted and continued. Its 65
// admissions take about 17 s under the sanitizers (the activation state is decoded and checked
// six times an admission): it runs in the optimised build.
TEST_F(LoopbackContinuationTest, ChannelHoldsAtMost64ContinuedSessions) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
  GTEST_SKIP() << "65 admissions: run in the release build";
#endif
  std::vector<Continued> held;
  for (int n = 1; n <= static_cast<int>(kMaxContinuations); ++n) {
    auto c = Continue(SidOf(n));
    ASSERT_TRUE(c) << n << ": " << c.error().Text();
    held.push_back(std::move(*c));
  }
  EXPECT_EQ(bound->Continuations(), kMaxContinuations);
  EXPECT_EQ(channel->PendingSessions(), kMaxContinuations);

  const Lease extra = MakeLease(SidOf(65));
  peer->Send(testing::V3Service::SessionOpen(extra.sid, extra.jws));
  // The channel passes the open over without a word: no challenge, no stage, nothing released.
  EXPECT_FALSE(Next(std::chrono::milliseconds(300))) << "the 65th open was challenged";
  EXPECT_EQ(bound->Stage(extra.sid), OpenStage::kNone);
  EXPECT_EQ(bound->Continuations(), kMaxContinuations);
  EXPECT_FALSE(channel->Inbound().TryReceive());

  held.front().continuation->Close();
  ASSERT_TRUE(Ended(*held.front().continuation));
  ASSERT_TRUE(Eventually([&] { return channel->PendingSessions() == kMaxContinuations - 1; }));
  EXPECT_EQ(bound->Continuations(), kMaxContinuations - 1);
  auto again = Continue(SidOf(66));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(bound->Continuations(), kMaxContinuations);
}

// The answer on the socket, the same answer delivered a second time, a close and the session's
// retirement all land while a renewal is outstanding, each case with a different few of them: the
// continuation ends once, its slot and the channel's session are gone, and the attempt is spent.
// Each case has a channel of its own: the racing answers may close the one they race on (below).
struct RaceCase {
  bool close, retire;
};
class LoopbackContinuationRaceTest : public LoopbackContinuationTest,
                                     public ::testing::WithParamInterface<RaceCase> {};

TEST_P(LoopbackContinuationRaceTest, AnswerCloseAndRetirementRacingEndTheContinuationOnce) {
  const RaceCase k = GetParam();
  const std::string what = std::string(k.close ? "close" : "") + (k.retire ? " retire" : "");
  auto c = Continue(SidOf(101));
  ASSERT_TRUE(c) << what << ": " << c.error().Text();
  auto renew = StartAndRenew(*c->continuation);
  ASSERT_TRUE(renew) << what;
  const std::string answer = RenewOK(c->lease, renew->ReqID);
  std::atomic<int> go{0};
  const auto wait = [&] {
    go.fetch_add(1);
    while (go.load() < 4) std::this_thread::yield();
  };
  std::vector<std::thread> racers;
  racers.emplace_back([&] {
    wait();
    peer->Send(answer);
  });
  racers.emplace_back([&] {
    wait();
    (void)bound->DeliverHostLeaseRenewalV3(answer);
  });
  racers.emplace_back([&] {
    wait();
    if (k.close) c->continuation->Close();
  });
  racers.emplace_back([&] {
    wait();
    if (k.retire) bound->RetireSession(c->lease.sid);
  });
  for (std::thread& t : racers) t.join();
  if (!k.close && !k.retire) {
    // Only the answers raced. The renewal's answer queue holds one frame and the router is
    // refused when it is full, which closes the channel: so when the answer on the socket came
    // second while the first still waited there, the channel ends and the continuation with it.
    // Otherwise the renewal is installed once and the continuation runs on.
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard g(c->live->mu);
      return c->live->installed.size() == 1 || channel->Done();
    }));
    // The renewal may still take the queued answer and install it while the channel closes, and
    // the channel is done only once all its tasks have left, after the continuation it ended: a
    // look at the channel before one at the continuation may find the one running and the other
    // ended. So it is the continuation's end that is judged: it comes with the channel's.
    if (c->continuation->Done().Fired()) {
      EXPECT_TRUE(Eventually([&] { return channel->Done(); })) << "the continuation ended on a channel that stays up";
    } else {
      // Running on, it renews again at its next tick, unless the closing channel ended it meanwhile.
      const bool renewed = rig.clock.WaitForTimerDueIn(kEvery) && Tick().has_value();
      EXPECT_TRUE(renewed || Eventually([&] { return channel->Done(); }))
          << "the continuation stopped renewing on a channel that stays up";
    }
    c->continuation->Close();
  }
  EXPECT_TRUE(Ended(*c->continuation)) << what;
  EXPECT_FALSE(c->continuation->Start()) << what;
  EXPECT_FALSE(c->prepared->Attempt()->Valid()) << what;
  EXPECT_TRUE(Eventually([&] { return bound->Continuations() == 0; })) << what;
  EXPECT_TRUE(Eventually([&] { return channel->PendingSessions() == 0; })) << what;
  // A late answer finds nothing waiting and is dropped without error.
  EXPECT_TRUE(bound->DeliverHostLeaseRenewalV3(answer)) << what;
  std::lock_guard g(c->live->mu);
  EXPECT_LE(c->live->installed.size(), 1U) << what;
}

INSTANTIATE_TEST_SUITE_P(Races, LoopbackContinuationRaceTest,
                         ::testing::Values(RaceCase{true, true}, RaceCase{false, true}, RaceCase{true, false},
                                           RaceCase{false, false}),
                         [](const ::testing::TestParamInfo<RaceCase>& info) {
                           return std::string(info.param.close ? "Close" : "NoClose") +
                                  (info.param.retire ? "Retire" : "NoRetire");
                         });

}  // namespace
}  // namespace kiv::p2p::hostchannel
