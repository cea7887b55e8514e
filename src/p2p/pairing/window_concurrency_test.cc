// Invalidate and Destroy come from other tasks while the driver's steps run: each object's lock
// orders them, a step after the close fails, and whatever the interleaving nothing secret is left.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "p2p/pairing/accessdevice.h"
#include "p2p/pairing/exchange_testing.h"
#include "p2p/pairing/window_testing.h"

using namespace std::chrono_literals;

namespace kiv::p2p::pairing {
namespace {

using namespace testing;  // NOLINT

TEST(WindowConcurrency, InvalidateDuringTheStepsClosesAndWipes) {
  const auto host = KeyFromSeed(0x20);
  const auto device = KeyFromSeed(0x81);
  for (int round = 0; round < 4; ++round) {
    auto opened = Window::NewWindowUntil(host.secret_key, kStart, kStart + 600s, GoodInfo());
    Window& win = *opened.window;
    auto client = *Client::NewClient(kPrincipal, opened.code.Rendezvous, opened.code.Secret);
    std::atomic<bool> go{false};
    std::thread closer([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < round * 3; ++i) std::this_thread::yield();
      win.Invalidate();
      client->Destroy();
    });
    go.store(true);
    const Time t = kStart + 1s;
    const PakeAMembers a = client->MessageA();
    if (auto b = win.HandlePakeA(a.Rendezvous, a.Principal, a.PA, t)) {
      if (auto ca = client->ConsumeB(b->Rendezvous, b->PB, b->Pub)) {
        if (auto cb = win.HandleConfirmA(ca->Rendezvous, ca->From, ca->Mac, t)) {
          if (client->VerifyConfirmB(cb->Rendezvous, cb->From, cb->Mac)) {
            if (auto hp = win.SealHostPayload(t)) {
              if (client->OpenHostPayload(hp->Rendezvous, hp->From, hp->Sealed)) {
                if (auto dp = client->SealDevicePayload("", device.public_key, "Laptop")) {
                  (void)win.HandleDevicePayload(dp->Rendezvous, dp->From, dp->Sealed, t);
                }
              }
            }
          }
        }
      }
    }
    closer.join();
    EXPECT_EQ(win.State(), WindowState::kClosed);
    EXPECT_EQ(client->Stage(), ClientStage::kClosed);
    EXPECT_FALSE(win.HoldsSecretsForTest());
    EXPECT_FALSE(client->HoldsSecretsForTest());
    EXPECT_FALSE(win.SealHostPayload(t));
  }
}

TEST(WindowConcurrency, InvalidateDuringTheOfferClosesAndWipes) {
  for (int round = 0; round < 8; ++round) {
    Pair p;
    const Time t = kStart + 1s;
    ASSERT_TRUE(p.Exchanged(t));
    std::atomic<bool> go{false};
    std::thread closer([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < round * 2; ++i) std::this_thread::yield();
      p.win().Invalidate();
      p.client->Destroy();
    });
    go.store(true);
    bool refused = false;
    if (auto offer = p.win().SealAccessDeviceOffer(t, p.Request())) {
      if (p.client->OpenAccessDeviceOffer(*offer)) {
        if (auto refusal = p.client->SealProtocolRefusal()) {
          refused = Is(p.win().HandleProtocolRefusal(*refusal, t), ErrProtocolUnsupported());
        }
      }
    }
    closer.join();
    EXPECT_EQ(p.win().State(), WindowState::kClosed) << round << (refused ? " refused" : "");
    EXPECT_EQ(p.client->Stage(), ClientStage::kClosed) << round;
    EXPECT_FALSE(p.win().HoldsSecretsForTest()) << round;
    EXPECT_FALSE(p.client->HoldsSecretsForTest()) << round;
    EXPECT_FALSE(p.win().SealAccessDeviceOffer(t, p.Request())) << round;
    EXPECT_EQ(p.win().AccessDevicePrincipal(), "") << round;
  }
}

}  // namespace
}  // namespace kiv::p2p::pairing
