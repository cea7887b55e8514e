// Invalidate and Destroy come from other tasks while the driver's steps run: each object's lock
// orders them, a step after the close fails, and whatever the interleaving nothing secret is left.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "p2p/pairing/exchange_testing.h"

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

}  // namespace
}  // namespace kiv::p2p::pairing
