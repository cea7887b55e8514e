// The custodian under observers on other tasks: every observation is one whole state of the
// record, and the observation generations a task sees never go back.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/pairing/custody.h"

namespace kiv::p2p::pairing {
namespace {

constexpr std::string_view kHost = "4kvettpbzr80kg1gtz55cz1ks943148m";

class LockedBackend final : public UnattendedSecretBackend {
 public:
  Result<bool> CompareAndSwapProtectedUnattendedSecret(std::string_view, ByteView expected, ByteView next) override {
    std::lock_guard lock(mu_);
    if (stored_.size() != expected.size() || !stored_.Equals(expected)) return false;
    stored_ = Secret(next);
    return true;
  }
  Result<Secret> LoadProtectedUnattendedSecret(std::string_view) override {
    std::lock_guard lock(mu_);
    return stored_.Clone();
  }

 private:
  std::mutex mu_;
  Secret stored_;
};

class Approving final : public LocalUnattendedOwnerAuthorizer {
 public:
  Status AuthorizeUnattendedSecretChange(std::string_view, std::string_view) override { return Ok(); }
};

TEST(UnattendedSecretConcurrency, ObserversSeeWholeStatesInOrder) {
  UnattendedSecretManager manager(std::string(kHost), std::make_shared<LockedBackend>(),
                                  std::make_shared<Approving>());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> observers;
  for (int i = 0; i < 3; ++i) {
    observers.emplace_back([&] {
      std::uint64_t last = 0;
      while (!stop.load()) {
        const UnattendedSecretSnapshot s = manager.ObserveUnattendedSecret();
        const bool whole = s.State == UnattendedSecretState::kPresent
                               ? s.Scalar().size() == 32 && s.Token.size() > 0 && s.PasswordGeneration > 0
                               : s.Scalar().empty();
        if (!whole || s.ObservationGeneration < last) ++bad;
        last = s.ObservationGeneration;
      }
    });
  }
  std::uint64_t generation = 0;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(manager.Set());
    ASSERT_TRUE(manager.Clear());
    ASSERT_TRUE(manager.RevokeForRequired());
    generation += 3;
  }
  stop = true;
  for (auto& t : observers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(manager.ObserveUnattendedSecret().PasswordGeneration, generation);
}

}  // namespace
}  // namespace kiv::p2p::pairing
