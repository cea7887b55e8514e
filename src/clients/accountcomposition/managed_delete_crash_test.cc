// A managed-graph delete killed at every boundary of its writes (the purge intent, the graph
// commit, the credential purge), then the delete run again: the profile and its credential are
// either both still there or both gone, a credential whose profile is gone always has an intent
// that completes it, and the run after the crash leaves nothing behind.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "clients/accountcomposition/managed_delete.h"
#include "clients/accountcomposition/managed_delete_testing.h"
#include "clients/vault/privatefile/kill_points_testing.h"

namespace kiv::clients::accountcomposition {
namespace {

class ManagedDeleteCrashTest : public testing::ManagedDeleteFixture {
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
};

TEST_F(ManagedDeleteCrashTest, KilledAtEveryWriteTheNextRunFinishes) {
  Seed({{"p1", "c1"}, {"p2", ""}}, {"c1"});
  const std::uint64_t generation = Generation();
  SaveSeed();

  std::string labels;
  bool ran_through = false;
  for (int kill_at = 1; kill_at < 400 && !ran_through; ++kill_at) {
    RestoreSeed();
    std::unique_ptr<desktopstate::Runtime> child_runtime;
    auto child_scopes = std::make_shared<testing::FakeScopes>();
    std::optional<std::string> label = vault::testing::RunKilledAt(
        kill_at,
        [&] {
          ManagedDeletePorts ports;
          ports.runtime = child_runtime.get();
          ports.scopes = child_scopes;
          return static_cast<bool>(
              deleteManagedProfile(ports, Context::Background(), "p1", generation, "c1").status);
        },
        [&] {
          child_runtime = testing::NewRuntime(path_);
          if (!child_runtime->Vault->Unlock(Context::Background(), false, AsBytes(testing::kVaultPass))) return false;
          Result<accountgraph::Access> access =
              accountgraph::OpenManagedGraph(*scope_, AsBytes(testing::kGraphPass), GraphOptions());
          if (!access) return false;
          child_scopes->access = *access;
          child_scopes->root = scopes_->root;
          return true;
        });
    Reopen();
    if (!label) {
      ran_through = true;
    } else {
      labels += *label + "\n";
    }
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
  for (const char* step : {"temp-written\n", "replaced\n"}) {
    EXPECT_NE(labels.find(step), std::string::npos) << step << " not reached in\n" << labels;
  }
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
