// The unattended secret's custodian killed at every boundary of a change (each named step of its
// two swaps, both sides of every fsync, and the end of the old admissions between the swaps)
// leaves the old state, the pending record or the new state, never a torn record; recovery turns
// a pending record absent at its generation, and the next change goes on from there.
#include <gtest/gtest.h>

#include <string>

#include "base/durable/kill_points_testing.h"
#include "p2p/hostactivation/unattended_secret_testing.h"
#include "p2p/ownerauth/grants.h"
#include "p2p/pairing/custody.h"

namespace kiv::p2p::hostactivation {
namespace {

using durable::testing::ListDir;
using durable::testing::RunKilledAt;
using pairing::UnattendedSecretManager;
using pairing::UnattendedSecretState;
using testing::StateDir;

constexpr std::string_view kHost = "4kvettpbzr80kg1gtz55cz1ks943148m";

// The admission side's hook: ends nothing here, but marks the point between the two swaps.
class MarkingHook final : public pairing::UnattendedSecretLifecycle {
 public:
  Status RevokeUnattendedSecret(std::string_view, std::uint64_t, std::string_view) override {
    durable::MarkStep("admissions-ended");
    return Ok();
  }
};

// A custodian over the state directory, approved for the given actions.
struct Custodian {
  FakeClock clock;
  std::shared_ptr<ownerauth::Grants> grants = std::make_shared<ownerauth::Grants>(std::string(kHost), clock);
  std::unique_ptr<UnattendedSecretManager> manager;

  Custodian(StateDir& s, const std::vector<std::string>& approved) {
    manager = std::make_unique<UnattendedSecretManager>(std::string(kHost), s.Backend(), grants);
    if (!approved.empty()) {
      EXPECT_TRUE(grants->Arm(approved, 1h));
    }
    EXPECT_TRUE(manager->SetLifecycle(std::make_shared<MarkingHook>()));
  }
  bool Run(const std::string& op) {
    if (op == "set") return bool(manager->Set());
    if (op == "rotate") return bool(manager->Rotate());
    return bool(manager->Clear());
  }
};

TEST(UnattendedSecretCrash, AChangeKilledAtEveryBoundaryEndsOldPendingOrNew) {
  struct Scenario {
    std::string op;
    bool start_present;
    UnattendedSecretState ends;
  };
  const Scenario scenarios[] = {
      {"set", false, UnattendedSecretState::kPresent},
      {"rotate", true, UnattendedSecretState::kPresent},
      {"clear", true, UnattendedSecretState::kAbsent},
  };
  for (const Scenario& sc : scenarios) {
    int kills = 0;
    int pending = 0;
    bool killed_between_swaps = false;
    bool completed = false;
    for (int at = 1; at < 64 && !completed; ++at) {
      StateDir s;
      const std::uint64_t g0 = sc.start_present ? 1 : 0;
      if (sc.start_present) {
        Custodian first(s, {"set"});
        ASSERT_TRUE(first.Run("set"));
      }
      const std::string before = s.Raw(kUnattendedSecretFile);
      std::optional<std::string> killed = RunKilledAt(at, [&] {
        Custodian child(s, {sc.op});
        return child.Run(sc.op);
      });
      Custodian after(s, {"set"});
      const pairing::UnattendedSecretSnapshot seen = after.manager->ObserveUnattendedSecret();
      const std::string where = sc.op + " killed at " + (killed ? *killed : "the end");
      if (!killed) {
        completed = true;
        EXPECT_EQ(seen.State, sc.ends) << where;
        EXPECT_EQ(seen.PasswordGeneration, g0 + 1) << where;
        continue;
      }
      ++kills;
      if (seen.State == UnattendedSecretState::kUnavailable) {
        // Only the pending record reads so, with the generation being written; never a torn one.
        EXPECT_EQ(seen.PasswordGeneration, g0 + 1) << where;
        ++pending;
        killed_between_swaps = killed_between_swaps || *killed == "admissions-ended";
        ASSERT_TRUE(after.manager->RecoverPendingRevocation()) << where;
        const pairing::UnattendedSecretSnapshot recovered = after.manager->ObserveUnattendedSecret();
        EXPECT_EQ(recovered.State, UnattendedSecretState::kAbsent) << where;
        EXPECT_EQ(recovered.PasswordGeneration, g0 + 1) << where;
        ASSERT_TRUE(after.Run("set")) << where;
        EXPECT_EQ(after.manager->ObserveUnattendedSecret().PasswordGeneration, g0 + 2) << where;
      } else if (s.Raw(kUnattendedSecretFile) == before) {
        EXPECT_EQ(seen.State, sc.start_present ? UnattendedSecretState::kPresent : UnattendedSecretState::kAbsent)
            << where;
        EXPECT_EQ(seen.PasswordGeneration, g0) << where;
        EXPECT_FALSE(after.manager->RecoverPendingRevocation()) << where;
        ASSERT_TRUE(after.Run("set")) << where;
      } else {
        EXPECT_EQ(seen.State, sc.ends) << where;
        EXPECT_EQ(seen.PasswordGeneration, g0 + 1) << where;
      }
      // Besides the record and its lock, at most the staging file, which the next swap replaced.
      for (const std::string& name : ListDir(s.dir)) {
        EXPECT_TRUE(name == kUnattendedSecretFile || name == kUnattendedSecretLockFile ||
                    name == kUnattendedSecretTempFile)
            << where << ": " << name;
      }
    }
    EXPECT_TRUE(completed) << sc.op << " never completed";
    EXPECT_GT(kills, 8) << sc.op;
    EXPECT_GT(pending, 0) << sc.op;
    EXPECT_TRUE(killed_between_swaps) << sc.op;
  }
}

}  // namespace
}  // namespace kiv::p2p::hostactivation
