// A managed-graph delete killed at every boundary of its writes (the purge intent, the graph
// commit, the credential purge), then the delete run again: the profile and its credential are
// either both still there or both gone, a credential whose profile is gone always has an intent
// that completes it, and the run after the crash leaves nothing behind. The kill points are split
// among cases that ctest runs side by side (case k of kShards kills at k + 1, k + 1 + kShards, ...
// until the delete runs through), and one run through unkilled names the boundaries they cover.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/accountcomposition/managed_delete.h"
#include "clients/accountcomposition/managed_delete_testing.h"
#include "clients/vault/privatefile/kill_points_testing.h"

namespace kiv::clients::accountcomposition {
namespace {

constexpr int kShards = 8;

class ManagedDeleteCrashFixture : public testing::ManagedDeleteFixture {
 protected:
  // Keeps the seeded files, to start every run from them.
  void SaveSeed() {
    CloseAll();
    std::filesystem::copy(dir_, dir_ + ".seed", std::filesystem::copy_options::recursive);
  }
  void RestoreSeed() {
    CloseAll();
    std::filesystem::remove_all(dir_);
    std::filesystem::copy(dir_ + ".seed", dir_, std::filesystem::copy_options::recursive);
  }

  // The delete of p1 in the child (its runtime and scopes opened first, before the boundaries are
  // counted), as the killed runs and the run through make it.
  struct ChildDelete {
    std::unique_ptr<desktopstate::Runtime> runtime;
    std::shared_ptr<testing::FakeScopes> scopes = std::make_shared<testing::FakeScopes>();
  };
  std::function<bool()> DeleteIn(ChildDelete& child, std::uint64_t generation) {
    return [&child, generation] {
      ManagedDeletePorts ports;
      ports.runtime = child.runtime.get();
      ports.scopes = child.scopes;
      return static_cast<bool>(deleteManagedProfile(ports, Context::Background(), "p1", generation, "c1").status);
    };
  }
  std::function<bool()> OpenIn(ChildDelete& child) {
    return [this, &child] {
      child.runtime = testing::NewRuntime(path_);
      if (!child.runtime->Vault->Unlock(Context::Background(), false, AsBytes(testing::kVaultPass))) return false;
      Result<accountgraph::Access> access =
          accountgraph::OpenManagedGraph(*scope_, AsBytes(testing::kGraphPass), GraphOptions());
      if (!access) return false;
      child.scopes->access = *access;
      child.scopes->root = scopes_->root;
      return true;
    };
  }
};

class ManagedDeleteCrashTest : public ManagedDeleteCrashFixture, public ::testing::WithParamInterface<int> {};
class ManagedDeleteBoundariesTest : public ManagedDeleteCrashFixture {};

TEST_P(ManagedDeleteCrashTest, KilledAtEveryWriteTheNextRunFinishes) {
  Seed({{"p1", "c1"}, {"p2", ""}}, {"c1"});
  const std::uint64_t generation = Generation();
  SaveSeed();

  bool ran_through = false;
  for (int kill_at = GetParam() + 1; kill_at < 400 && !ran_through; kill_at += kShards) {
    RestoreSeed();
    ChildDelete child;
    std::optional<std::string> label = vault::testing::RunKilledAt(kill_at, DeleteIn(child, generation), OpenIn(child));
    Reopen();
    if (!label) ran_through = true;
    SCOPED_TRACE(label.value_or("ran through"));
    const bool profile = HasProfile("p1");
    const bool credential = HasCredential("c1");
    const bool intent = HasIntent("p1");
    EXPECT_TRUE(HasProfile("p2")) << "another profile went with the delete";
    if (profile) {
      EXPECT_TRUE(credential) << "the credential went while its profile stayed";
    } else if (credential) {
      EXPECT_TRUE(intent) << "a credential nothing references is left without an intent";
    } else {
      EXPECT_FALSE(intent) << "the credential went but its intent stayed";
    }
    if (ran_through) {
      EXPECT_FALSE(profile || credential || intent);
      break;
    }

    // The delete run again: of the profile when it is still there, else of the absent profile,
    // which completes a kept intent.
    if (profile) {
      library::DeleteResult again = deleteManagedProfile(Ports(), Context::Background(), "p1", Generation(), "c1");
      EXPECT_TRUE(again.status) << again.status.error().Text();
      EXPECT_EQ(again.result.CredentialDisposition, library::CredentialDisposition::kRemoved);
    } else {
      PurgeRecovery again = recoverPurgeForProfile(Ports(), Context::Background(), "p1");
      EXPECT_TRUE(again.status) << again.status.error().Text();
      EXPECT_EQ(again.disposition, credential ? "removed" : "");
    }
    EXPECT_FALSE(HasProfile("p1"));
    EXPECT_FALSE(HasCredential("c1"));
    EXPECT_FALSE(HasIntent("p1"));
    EXPECT_TRUE(HasProfile("p2"));
  }
  EXPECT_TRUE(ran_through) << "the delete never ran through";
}

INSTANTIATE_TEST_SUITE_P(Shards, ManagedDeleteCrashTest, ::testing::Range(0, kShards));

// The boundaries the cases kill at (the delete's run through passes each of them, in the same
// order) reach into the durable writes: the temporary file written, the rename over the old.
TEST_F(ManagedDeleteBoundariesTest, TheKillPointsReachTheDurableWritesSteps) {
  Seed({{"p1", "c1"}, {"p2", ""}}, {"c1"});
  const std::uint64_t generation = Generation();
  CloseAll();
  ChildDelete child;
  std::optional<std::vector<std::string>> labels = vault::testing::BoundariesOf(DeleteIn(child, generation), OpenIn(child));
  ASSERT_TRUE(labels) << "the delete did not run through";
  std::string all;
  for (const std::string& label : *labels) all += label + "\n";
  for (const char* step : {"temp-written", "replaced"}) {
    EXPECT_NE(std::find(labels->begin(), labels->end(), step), labels->end()) << step << " not reached in\n" << all;
  }
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
