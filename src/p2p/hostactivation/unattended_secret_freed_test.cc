// The protected unattended-secret store leaves no copy of the verifier, nor of the data
// protection key that seals it, in freed memory while the custodian observes, rotates and clears
// its record. Runs on the scanning allocator of freed_scan_testing.
#include <gtest/gtest.h>

#include <string>

#include "base/secret/freed_scan_testing.h"
#include "p2p/hostactivation/unattended_secret_testing.h"
#include "p2p/pairing/custody.h"

namespace kiv::p2p::hostactivation {
namespace {

using ::kiv::testing::FreedMemoryScan;
using pairing::UnattendedSecretManager;
using pairing::UnattendedSecretState;
using testing::StateDir;

constexpr std::string_view kHost = "4kvettpbzr80kg1gtz55cz1ks943148m";

class Approving final : public pairing::LocalUnattendedOwnerAuthorizer {
 public:
  Status AuthorizeUnattendedSecretChange(std::string_view, std::string_view) override { return Ok(); }
};

TEST(UnattendedSecretStoreFreed, ObservingRotatingAndClearingLeaveNoCopyOfTheVerifier) {
  StateDir s;
  UnattendedSecretManager manager(std::string(kHost), s.Backend(), std::make_shared<Approving>());
  ASSERT_TRUE(manager.Set());
  const Secret verifier = manager.ObserveUnattendedSecret().Scalar().Clone();
  ASSERT_EQ(verifier.size(), 32u);
  {
    FreedMemoryScan scan(verifier.View());
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(manager.ObserveUnattendedSecret().State, UnattendedSecretState::kPresent);
    }
    ASSERT_TRUE(manager.Rotate());  // loads, opens and compares the old record
    ASSERT_TRUE(manager.Clear());
    EXPECT_EQ(manager.ObserveUnattendedSecret().State, UnattendedSecretState::kAbsent);
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
}

TEST(UnattendedSecretStoreFreed, SealingAndOpeningLeaveNoCopyOfTheProtectionKey) {
  StateDir s;
  const platform::DataProtection protection(s.root->roots());
  std::string key;
  ASSERT_TRUE(durable::testing::ReadWhole(protection.KeyPath(platform::DataProtectionScope::kUser).value(), key));
  ASSERT_EQ(key.size(), 32u);
  UnattendedSecretManager manager(std::string(kHost), s.Backend(), std::make_shared<Approving>());
  {
    FreedMemoryScan scan(AsBytes(key));
    ASSERT_TRUE(manager.Set());
    EXPECT_EQ(manager.ObserveUnattendedSecret().State, UnattendedSecretState::kPresent);
    ASSERT_TRUE(manager.Clear());
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
}

}  // namespace
}  // namespace kiv::p2p::hostactivation
