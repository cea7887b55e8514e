// The owned endpoint's test fixture: the custody over the real vault, a gate, one paired host
// and the real link client on loopback with a session run that waits for its end.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "clients/ruri/authority_testing.h"
#include "clients/ruri/custody_testing.h"
#include "clients/ruri/owned.h"
#include "p2p/ruriclient/client_testing.h"

namespace kiv::clients::ruri::testing {

// Waits (in real time, bounded for a loaded machine) until `done` holds.
template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class OwnedEndpointFixture : public CustodyFixture {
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

}  // namespace kiv::clients::ruri::testing
