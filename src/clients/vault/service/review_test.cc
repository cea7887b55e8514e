// Demonstrations from an outside review of the vault store: each test shows one finding and may
// fail until its fault is mended.
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "clients/vault/autounlock/userprotection.h"
#include "clients/vault/privatefile/kill_points_testing.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/service/fake_protection_testing.h"
#include "clients/vault/service/service.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::vault {
namespace {

namespace pf = privatefile;
const StoreOptions kCheap{crypto::Argon2idParams{.time_cost = 1, .memory_kib = 64, .lanes = 1, .length = 32}};
const CommitFunction kRun = [](const Step& step) { return step(); };

struct Place {
  std::optional<platform::TempRoot> root;
  std::string dir, path;
  std::unique_ptr<autounlock::UserDataProtection> protection;
  static std::unique_ptr<Place> Make() {
    auto p = std::make_unique<Place>();
    Result<platform::TempRoot> root = platform::TempRoot::Make(false);
    EXPECT_TRUE(root);
    p->root.emplace(std::move(*root));
    p->dir = p->root->path() + "/data";
    EXPECT_TRUE(pf::PreparePrivateDirectory(p->dir));
    p->path = p->dir + "/credentials.vault";
    p->protection = std::make_unique<autounlock::UserDataProtection>(
        platform::DataProtection(p->root->roots()), p->dir + "/vault-custody/root.v1", std::string(64, 'e'));
    return p;
  }
  Result<AutoUnlockResult> Create() {
    Service service(path, kCheap);
    Result<AutomaticAttempt> attempt = service.ReserveAutomatic(Context::Background());
    if (!attempt) return Fail(attempt.error());
    return service.CreateAutomatic(Context::Background(), protection.get(), &*attempt, kRun);
  }
  Result<AutoUnlockResult> Open() {
    Service service(path, kCheap);
    return service.AutoUnlock(Context::Background(), protection.get());
  }
};

// A first-run automatic creation killed at any boundary of its writes (the protection's root
// file, the envelope, the vault, the preference): afterwards either the vault opens
// automatically or a new automatic creation succeeds. Nothing else can move such a first run on:
// the vault has no passphrase anyone knows.
TEST(ReviewTest, ACreateAutomaticKilledAtEveryBoundaryLeavesAVaultThatOpensOrCanBeCreated) {
  std::vector<std::string> wedged;
  for (int kill_at = 1;; ++kill_at) {
    ASSERT_LT(kill_at, 200) << "the creation never ran through";
    std::unique_ptr<Place> place = Place::Make();
    std::optional<std::string> label =
        testing::RunKilledAt(kill_at, [&] { return place->Create().has_value(); });
    if (!label) break;
    if (place->Open()) continue;
    Result<AutoUnlockResult> again = place->Create();
    if (!again) wedged.push_back(*label + ": " + again.error().Text());
  }
  std::string all;
  for (const std::string& w : wedged) all += "\n  killed at " + w;
  EXPECT_TRUE(wedged.empty()) << "neither an automatic open nor a new creation works after a kill at:" << all;
}

}  // namespace
}  // namespace kiv::clients::vault
