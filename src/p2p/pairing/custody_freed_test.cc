// The unattended secret's verifier and password leave no copy in freed memory while the custodian
// reads, observes and changes its record, and while a typed password is parsed. Runs on the
// scanning allocator of freed_scan_testing.
#include <gtest/gtest.h>

#include "base/secret/freed_scan_testing.h"
#include "base/secret/secret.h"
#include "p2p/pairing/custody.h"
#include "p2p/pairing/spake2.h"

namespace kiv::p2p::pairing {
namespace {

using ::kiv::testing::FreedMemoryScan;

constexpr std::string_view kHost = "4kvettpbzr80kg1gtz55cz1ks943148m";

// Storage that itself keeps the record as a secret, so only the custodian's own copies count.
class SecretBackend final : public UnattendedSecretBackend {
 public:
  Result<bool> CompareAndSwapProtectedUnattendedSecret(std::string_view, ByteView expected, ByteView next) override {
    if (stored_.size() != expected.size() || !stored_.Equals(expected)) return false;
    stored_ = Secret(next);
    return true;
  }
  Result<Secret> LoadProtectedUnattendedSecret(std::string_view) override { return stored_.Clone(); }

 private:
  Secret stored_;
};

class Approving final : public LocalUnattendedOwnerAuthorizer {
 public:
  Status AuthorizeUnattendedSecretChange(std::string_view, std::string_view) override { return Ok(); }
};

TEST(UnattendedSecretFreed, ObservingAndClearingLeaveNoCopyOfTheVerifier) {
  UnattendedSecretManager manager(std::string(kHost), std::make_shared<SecretBackend>(),
                                  std::make_shared<Approving>());
  ASSERT_TRUE(manager.Set());
  const Secret verifier = manager.ObserveUnattendedSecret().Scalar().Clone();
  ASSERT_EQ(verifier.size(), 32u);
  {
    FreedMemoryScan scan(verifier.View());
    for (int i = 0; i < 3; ++i) {
      UnattendedSecretSnapshot s = manager.ObserveUnattendedSecret();
      UnattendedSecretSnapshot copy = s;
      EXPECT_TRUE(copy.Scalar() == verifier);
    }
    ASSERT_TRUE(manager.Clear());
    EXPECT_EQ(manager.ObserveUnattendedSecret().State, UnattendedSecretState::kAbsent);
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
}

TEST(UnattendedSecretFreed, ParsingATypedPasswordLeavesNoCopy) {
  const std::string typed = "01234-56789-abcde-fghjk-mnpqr-s";
  FreedMemoryScan scan(AsBytes("ABCDEFGHJKMNPQRS"));
  {
    auto parsed = ParseUnattendedPassword(AsBytes(typed));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(AsText(parsed->View()), "0123456789ABCDEFGHJKMNPQRS");
  }
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

}  // namespace
}  // namespace kiv::p2p::pairing
