// The host side of the connect factor leaves no copy of its secrets in freed memory: the
// unattended verifier w through a whole exchange (start, pake-a, confirm-a, the result and its
// reservation, the manager's end), and the host code's secret from the moment it is shown.
// Runs on the scanning allocator of freed_scan_testing.
#include <gtest/gtest.h>

#include "base/secret/freed_scan_testing.h"
#include "p2p/pairing/factorhost_testing.h"

namespace kiv::p2p::pairing {
namespace {

using namespace testing;  // NOLINT
using ::kiv::testing::FreedMemoryScan;

TEST(ConnectFactorManagerFreed, AnUnattendedExchangeLeavesNoCopyOfTheVerifier) {
  FactorHost h;
  const UnattendedFactorBinding binding = h.SetPassword();
  const Secret verifier = h.secrets->ObserveUnattendedSecret().Scalar().Clone();
  ASSERT_EQ(verifier.size(), 32u);
  {
    FreedMemoryScan scan(verifier.View());
    {
      auto manager = h.NewManager();
      auto challenge = manager->BeginUnattended(h.Now(), binding);
      ASSERT_TRUE(challenge);
      auto client = h.PasswordClient(*challenge, binding);
      auto result = h.Run(*client, *manager);
      ASSERT_TRUE(result) << result.error().Text();
      auto reservation = Reserve(*result, challenge->Context, h.Now());
      ASSERT_TRUE(reservation);
      EXPECT_TRUE(reservation->Consume(h.Now()));
      EXPECT_FALSE(manager->HoldsSecretsForTest());
    }
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
}

TEST(ConnectFactorManagerFreed, AHostCodeExchangeLeavesNoCopyOfTheCode) {
  FactorHost h;
  const ConnectFactorBinding binding = h.Binding();
  auto manager = h.NewManager();
  std::optional<ConnectFactorManager::Begun> begun;
  {
    auto b = manager->Begin(h.Now(), binding);
    ASSERT_TRUE(b);
    begun.emplace(std::move(*b));
  }
  const Secret code(AsBytes(begun->Code.Secret));
  {
    FreedMemoryScan scan(code.View());
    {
      auto client = h.CodeClient(*begun, binding);
      ASSERT_TRUE(client);
      auto result = h.Run(*client, *manager);
      ASSERT_TRUE(result) << result.error().Text();
      begun.reset();
      manager.reset();
    }
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
}

}  // namespace
}  // namespace kiv::p2p::pairing
