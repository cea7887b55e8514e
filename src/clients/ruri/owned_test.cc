#include "clients/ruri/owned.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clients/ruri/custody_testing.h"
#include "clients/ruri/errors.h"
#include "p2p/ruriclient/client_testing.h"

namespace kiv::clients::ruri {
namespace {

using testing::FakeAuthority;
using testing::kOperation;

class CountingLease : public TokenLease {
 public:
  CountingLease(std::string p, Time expires) : principal(std::move(p)), expires_at(expires) {}
  std::string Bearer() override { return "bearer-" + std::to_string(serial); }
  void Close() override { closed.fetch_add(1); }
  Time ExpiresAt() override { return expires_at; }
  std::string Principal() override { return principal; }
  std::shared_ptr<const sync::Signal> Retired() override { return retired; }

  std::string principal;
  Time expires_at;
  int serial = 1;
  std::shared_ptr<sync::Signal> retired = std::make_shared<sync::Signal>();
  std::atomic<int> closed{0};
};

class ScriptedTokens : public TokenSource {
 public:
  Result<std::shared_ptr<TokenLease>> LeaseSignalToken(const Context&) override {
    asked.fetch_add(1);
    std::lock_guard lock(mu);
    return next;
  }
  std::mutex mu;
  std::shared_ptr<TokenLease> next;
  std::atomic<int> asked{0};
};

// Waits (in real time, bounded for a loaded machine) until `done` holds.
template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class RuriOwnedEndpointTest : public testing::CustodyFixture {
 protected:
  void SetUp() override {
    CustodyFixture::SetUp();
    Environment env;
    env.SignalURL = "wss://signal.example/ws";
    env.Lease = {"issuer", "kid", Bytes(32, std::byte{5}), std::nullopt};
    env.OutboundPolicy = *p2p::outbound::Policy::New({});
    Result<std::shared_ptr<Gate>> g = Gate::NewGate(env, tokens_, custody_, fences_);
    ASSERT_TRUE(g);
    gate_ = *g;
    PutDeviceKey();
    Result<HostPinRecord> pin = Pair(kOperation);
    ASSERT_TRUE(pin) << pin.error().Text();
    pin_ = *pin;
    profile::RuriTarget t;
    t.KindValue = "ruri";
    t.DeviceID = pin_.RuriRef;
    t.Tag = "vnc";
    Gate::Resolution r = gate_->Resolve(Context::Background(), f_.principal, t);
    ASSERT_TRUE(r.status);
    peer_ = r.peer;
  }

  void TearDown() override {
    // The endpoints' tasks hold the gate, the custody and the clock's contexts: let them end first.
    EXPECT_TRUE(Eventually([] { return OwnedEndpoint::RunningTasks() == 0; }));
    CustodyFixture::TearDown();
  }

  std::shared_ptr<CountingLease> Lease(Duration left = std::chrono::hours(1)) {
    return std::make_shared<CountingLease>(f_.principal, clock_.Now() + left);
  }

  // The real link client on loopback, with a session run that waits for its end.
  ClientStarter Starter() {
    return [this](const Context& ctx, ruriclient::ClientConfig config) {
      started_config_ = config;
      return ruriclient::StartClientWith(ctx, std::move(config), ruriclient::testing::WaitForEnd);
    };
  }

  Result<std::shared_ptr<OwnedEndpoint>> Open(std::shared_ptr<CountingLease> lease, ResolvedRuriPeer peer) {
    return OwnedEndpoint::Open(Context::Background(clock_), gate_, authority_, std::move(peer), std::move(lease),
                               Starter());
  }
  Result<std::shared_ptr<OwnedEndpoint>> Open(std::shared_ptr<CountingLease> lease) { return Open(lease, peer_); }

  FakeClock clock_{Time::FromUnixSeconds(1'900'000'000)};
  std::shared_ptr<ScriptedTokens> tokens_ = std::make_shared<ScriptedTokens>();
  std::shared_ptr<Gate> gate_;
  HostPinRecord pin_;
  ResolvedRuriPeer peer_;
  ruriclient::ClientConfig started_config_;
};

TEST_F(RuriOwnedEndpointTest, OpenServesOneLoopbackConsumerAndCloseReleasesEverything) {
  auto lease = Lease();
  Result<std::shared_ptr<OwnedEndpoint>> e = Open(lease);
  ASSERT_TRUE(e) << e.error().Text();
  const p2p::outbound::TCPAddress addr = (*e)->DialAddress();
  EXPECT_EQ(addr.ip, "127.0.0.1");
  EXPECT_NE(addr.port, 0);
  EXPECT_EQ((*e)->Protocol(), "vnc");
  EXPECT_EQ((*e)->String(), "OwnedProtocolEndpoint{redacted}");
  EXPECT_TRUE(Is((*e)->MarshalJSON().error(), ErrUnavailable()));
  EXPECT_EQ(started_config_.ListenIP, "127.0.0.1");
  EXPECT_EQ(started_config_.ListenPort, 0);
  EXPECT_TRUE(started_config_.SingleConsumer);
  EXPECT_EQ(started_config_.StreamControlVersion, 2U);
  EXPECT_EQ(started_config_.Token, "bearer-1");
  EXPECT_EQ(started_config_.Proto, "vnc");
  EXPECT_EQ(started_config_.Target.HostID, f_.host.host_id);
  EXPECT_EQ(Secret(started_config_.DevicePriv), f_.device.priv);
  EXPECT_TRUE(fences_->HostBusy(f_.host.host_id));
  EXPECT_TRUE(gate_->HasLive(f_.principal, f_.host.host_id));

  int ran = 0;
  ASSERT_TRUE((*e)->Commit(Context::Background(), [&] {
    ++ran;
    return Ok();
  }));
  const Error mine = Error::New("step's own");
  EXPECT_TRUE(Is((*e)->Commit(Context::Background(), [&] { return Fail(mine); }).error(), mine));
  ASSERT_TRUE((*e)->Admit([&] {
    ++ran;
    return Ok();
  }));
  EXPECT_EQ(ran, 2);

  EXPECT_TRUE((*e)->Close());
  EXPECT_TRUE((*e)->Close());
  EXPECT_TRUE((*e)->Done()->Fired());
  EXPECT_EQ((*e)->DialAddress().port, 0);
  EXPECT_EQ((*e)->DialAddress().ip, "");
  EXPECT_EQ(lease->closed.load(), 1);
  EXPECT_FALSE(fences_->HostBusy(f_.host.host_id));
  EXPECT_EQ(authority_->Registered(), 0U);
  EXPECT_TRUE(Is((*e)->Commit(Context::Background(), [] { return Ok(); }).error(), ErrAuthorityRetired()));
  EXPECT_TRUE(Is((*e)->Admit([] { return Ok(); }).error(), ErrAuthorityRetired()));
  EXPECT_EQ((*e)->NetworkStatus().transport, "");
  EXPECT_EQ((*e)->FinalStats().state, ruriclient::State::kClosed);
}

TEST_F(RuriOwnedEndpointTest, OpenRefusals) {
  {
    auto lease = std::make_shared<CountingLease>(p2p::registry::testing::Principal(8), clock_.Now() + std::chrono::hours(1));
    Result<std::shared_ptr<OwnedEndpoint>> e = Open(lease);
    ASSERT_FALSE(e);
    EXPECT_TRUE(Is(e.error(), ErrAuthorityRetired()));
    EXPECT_TRUE(Eventually([&] { return lease->closed.load() == 1; }));
  }
  {
    ResolvedRuriPeer stream = peer_;
    stream.tag = "stream";
    auto lease = Lease();
    Result<std::shared_ptr<OwnedEndpoint>> e = Open(lease, stream);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Text(), "STREAM_CREDENTIAL_UNSUPPORTED");
    EXPECT_EQ(lease->closed.load(), 1);
  }
  {
    auto held = fences_->BeginManagement(Context::Background(), std::make_shared<FakeAuthority>(), f_.principal,
                                         f_.host.host_id);
    ASSERT_TRUE(held);
    auto lease = Lease();
    Result<std::shared_ptr<OwnedEndpoint>> e = Open(lease);
    ASSERT_FALSE(e);
    EXPECT_TRUE(Is(e.error(), ErrHostFenceBusy()));
    EXPECT_TRUE(Eventually([&] { return lease->closed.load() == 1; }));
    (*held)->Close();
  }
  {
    // The pin changed since the peer was resolved.
    ASSERT_TRUE(Pair(testing::kOperation2));
    auto lease = Lease();
    Result<std::shared_ptr<OwnedEndpoint>> e = Open(lease);
    ASSERT_FALSE(e);
    EXPECT_TRUE(Is(e.error(), ErrPairingStale()));
  }
  {
    authority_->Retire();
    profile::RuriTarget t;
    t.KindValue = "ruri";
    t.DeviceID = pin_.RuriRef;
    t.Tag = "vnc";
    auto lease = Lease();
    Result<std::shared_ptr<OwnedEndpoint>> e = Open(lease, gate_->Resolve(Context::Background(), f_.principal, t).peer);
    ASSERT_FALSE(e);
    EXPECT_TRUE(Is(e.error(), ErrAuthorityRetired()));
    EXPECT_TRUE(Eventually([&] { return lease->closed.load() == 1; }));
  }
  EXPECT_FALSE(fences_->HostBusy(f_.host.host_id));
}

// Each owner-side death ends the endpoint, and its finaliser releases it without the owner.
TEST_F(RuriOwnedEndpointTest, DeathsEndInFinalisation) {
  struct Case {
    const char* name;
    std::function<void(OwnedEndpoint&, CountingLease&)> end;
  };
  const std::vector<Case> cases = {
      {"authority retired", [this](OwnedEndpoint&, CountingLease&) { authority_->Retire(); }},
      {"host retired", [this](OwnedEndpoint&, CountingLease&) { ASSERT_TRUE(gate_->RetireHost(f_.principal, f_.host.host_id)); }},
      {"token retired", [](OwnedEndpoint&, CountingLease& l) { l.retired->Fire(); }},
  };
  for (const Case& c : cases) {
    authority_ = std::make_shared<FakeAuthority>();
    auto lease = Lease();
    Result<std::shared_ptr<OwnedEndpoint>> e = Open(lease);
    ASSERT_TRUE(e) << c.name << ": " << e.error().Text();
    c.end(**e, *lease);
    EXPECT_TRUE(Eventually([&] { return (*e)->Done()->Fired(); })) << c.name;
    EXPECT_TRUE(Eventually([&] { return lease->closed.load() == 1; })) << c.name;
    EXPECT_TRUE(Eventually([&] { return !fences_->HostBusy(f_.host.host_id); })) << c.name;
    EXPECT_TRUE(Is((*e)->Commit(Context::Background(), [] { return Ok(); }).error(), ErrAuthorityRetired())) << c.name;
    (*e)->Close();
  }
}

TEST_F(RuriOwnedEndpointTest, CommitAfterARevocationIsStaleAndSkipsTheStep) {
  auto lease = Lease();
  Result<std::shared_ptr<OwnedEndpoint>> e = Open(lease);
  ASSERT_TRUE(e);
  HostPinRecord revoked = pin_;
  revoked.State = PinState::kRevocationRetained;
  ASSERT_TRUE(PutRecord(prefix_ + "pin/" + pin_.RuriRef, revoked));
  bool ran = false;
  Status s = (*e)->Commit(Context::Background(), [&] {
    ran = true;
    return Ok();
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(ErrPairingStale()));
  EXPECT_FALSE(ran);
  (*e)->Close();
}

TEST_F(RuriOwnedEndpointTest, TheTokenTaskRenewsFiveMinutesBeforeExpiry) {
  // Five minutes or less left: the endpoint dies at once.
  {
    auto lease = Lease(std::chrono::minutes(5));
    Result<std::shared_ptr<OwnedEndpoint>> e = Open(lease);
    if (e) {
      EXPECT_TRUE(Eventually([&] { return (*e)->Done()->Fired(); }));
    }
    EXPECT_TRUE(Eventually([&] { return lease->closed.load() == 1; }));
  }
  // Ten minutes left: after five the task asks for a new lease; one of another principal kills
  // the endpoint, and both leases are closed.
  auto lease = Lease(std::chrono::minutes(10));
  auto other = std::make_shared<CountingLease>(p2p::registry::testing::Principal(8), clock_.Now() + std::chrono::hours(1));
  {
    std::lock_guard lock(tokens_->mu);
    tokens_->next = other;
  }
  Result<std::shared_ptr<OwnedEndpoint>> e = Open(lease);
  ASSERT_TRUE(e) << e.error().Text();
  ASSERT_TRUE(clock_.WaitForTimers(1));  // the token task's wait is armed (the link client arms none)
  clock_.Advance(std::chrono::minutes(4));
  EXPECT_EQ(tokens_->asked.load(), 0);
  EXPECT_FALSE((*e)->Done()->Fired());
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(std::chrono::minutes(1));
    return tokens_->asked.load() > 0;
  }));
  EXPECT_TRUE(Eventually([&] { return (*e)->Done()->Fired(); }));
  EXPECT_TRUE(Eventually([&] { return lease->closed.load() == 1 && other->closed.load() == 1; }));
  (*e)->Close();
}

TEST_F(RuriOwnedEndpointTest, ARenewedLeaseReplacesTheClientsBearer) {
  auto lease = Lease(std::chrono::minutes(10));
  auto fresh = Lease(std::chrono::hours(2));
  fresh->serial = 2;
  {
    std::lock_guard lock(tokens_->mu);
    tokens_->next = fresh;
  }
  Result<std::shared_ptr<OwnedEndpoint>> e = Open(lease);
  ASSERT_TRUE(e);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(std::chrono::minutes(1));
    return tokens_->asked.load() > 0;
  }));
  // Past the first lease's expiry the endpoint lives on under the fresh one: Admit checks the
  // active lease, and the first one's retirement no longer ends it; the fresh one's does.
  clock_.Advance(std::chrono::minutes(6));
  ASSERT_LT(lease->ExpiresAt(), clock_.Now());
  EXPECT_TRUE(Eventually([&] { return static_cast<bool>((*e)->Admit([] { return Ok(); })); }));
  lease->retired->Fire();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE((*e)->Done()->Fired());
  fresh->retired->Fire();
  EXPECT_TRUE(Eventually([&] { return (*e)->Done()->Fired(); }));
  (*e)->Close();
  EXPECT_EQ(lease->closed.load(), 1);
  EXPECT_EQ(fresh->closed.load(), 1);
}

}  // namespace
}  // namespace kiv::clients::ruri
