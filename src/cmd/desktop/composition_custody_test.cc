// The composed desktop client's start-up over the account composition's own custody services,
// one start step failing at a time: the composition answers that step's error unchanged and
// builds nothing further, and the Runtime's close retires what the steps before it opened (the
// device authority opens nothing any more, the purge worker has ended before the answer).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sync/signal.h"
#include "clients/accountcomposition/custody_services.h"
#include "clients/accountcomposition/device_authority.h"
#include "clients/desktop/configure.h"
#include "clients/desktopstate/runtime.h"
#include "cmd/desktop/composition.h"
#include "cmd/desktop/composition_testing.h"
#include "contract/contract.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::cmd::desktop {
namespace {

namespace cd = clients::desktop;
namespace ds = clients::desktopstate;
namespace ac = clients::accountcomposition;

// The account composition's services, failing the start step `fail` (4: the device authority, 5:
// the sync-account custody, 7: the library scopes; 0: none) and keeping what they made.
class OneFailingStep final : public ds::CustodyServices {
 public:
  explicit OneFailingStep(int fail) : fail_(fail) {}

  Result<std::shared_ptr<ds::VaultAutoRuntime>> NewVaultAuto(ds::Runtime& runtime, std::shared_ptr<void> p) override {
    return inner_.NewVaultAuto(runtime, std::move(p));
  }
  Result<std::shared_ptr<ds::LocalVaultCustody>> newLocalVaultCustody(const std::string& path,
                                                                      std::shared_ptr<void> keys) override {
    return inner_.newLocalVaultCustody(path, std::move(keys));
  }
  std::shared_ptr<ds::DeviceMetadataSecrets> DeviceMetadataSecretsFor(const std::string& directory) override {
    return inner_.DeviceMetadataSecretsFor(directory);
  }
  Result<std::shared_ptr<ds::DeviceAuthority>> newDeviceAuthority(
      const std::string& directory, std::shared_ptr<ds::DeviceMetadataSecrets> secrets) override {
    if (fail_ == 4) return Fail(Error::New("device authority refused"));
    auto made = inner_.newDeviceAuthority(directory, std::move(secrets));
    if (made) authority = std::dynamic_pointer_cast<ac::deviceAuthority>(*made);
    return made;
  }
  Result<std::shared_ptr<ds::SyncAccountCustody>> newSharedSyncAccountCustody(
      const std::string& directory, std::shared_ptr<ds::DeviceAuthority> authority,
      std::shared_ptr<ds::DeviceMetadataSecrets> secrets) override {
    if (fail_ == 5) return Fail(Error::New("sync custody refused"));
    return inner_.newSharedSyncAccountCustody(directory, std::move(authority), std::move(secrets));
  }
  std::shared_ptr<ds::DevicePurgeWorker> newDevicePurgeWorker(ds::Runtime& runtime) override {
    std::shared_ptr<ds::DevicePurgeWorker> worker = inner_.newDevicePurgeWorker(runtime);
    if (worker) purge_done = worker->done();
    return worker;
  }
  Result<std::shared_ptr<ds::LibraryScopes>> NewLibraryScopes(std::shared_ptr<ds::SyncAccountCustody> custody,
                                                              std::shared_ptr<ds::DeviceAuthority> authority) override {
    if (fail_ == 7) return Fail(Error::New("library scopes refused"));
    return inner_.NewLibraryScopes(std::move(custody), std::move(authority));
  }
  Status lockRuzOzarVault(ds::Runtime& runtime) override { return inner_.lockRuzOzarVault(runtime); }

  std::shared_ptr<ac::deviceAuthority> authority;  // the authority step 4 made
  std::shared_ptr<sync::Signal> purge_done;        // the end of the worker step 6 made

 private:
  const int fail_;
  ac::AccountCustodyServices inner_{ac::AccountCustodyOptions{}};
};

bool Opens(ac::deviceAuthority& authority) {
  return static_cast<bool>(authority.with(
      Context::Background(), [](const std::shared_ptr<clients::devicelibrary::DeviceRepository>&) { return Ok(); }));
}

TEST(ComposedCustodyStartTest, AFailingStartStepClosesWhatTheStepsBeforeItOpened) {
  ASSERT_TRUE(kiv::contract::InitializeContracts());
  struct Row {
    int fail;
    std::string error;  // empty: the composition starts
    bool authority;     // step 4 made the authority
    bool purge;         // step 6 made the purge worker
  };
  for (const Row& row : std::vector<Row>{{0, "", true, true},
                                         {4, "device authority refused", false, false},
                                         {5, "sync custody refused", true, false},
                                         {7, "library scopes refused", true, true}}) {
    SCOPED_TRACE("failing step " + std::to_string(row.fail));
    auto made = platform::TempRoot::Make();
    ASSERT_TRUE(made);
    platform::TempRoot root = std::move(*made);
    const std::string data = root.path() + "/data";
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    testing::NoControls controls;
    OneFailingStep custody(row.fail);
    int configured = 0;
    cd::desktopConnectTarget t = cd::DesktopClientTarget("frontend/dist", data, "dravo://localhost", &controls, nullptr);
    t.Configure = [&configured](cd::DesktopConfigureArgs&) -> Status {
      ++configured;
      return Ok();
    };
    DesktopSystem s;
    s.roots = &root.roots();
    s.custody = &custody;
    s.login.identity_factory = testing::IdentityUnder(root.roots());
    Result<DesktopComposed> composed = desktopConnectOptions(std::move(t), std::move(s));

    EXPECT_EQ(custody.authority != nullptr, row.authority);
    EXPECT_EQ(custody.purge_done != nullptr, row.purge);
    if (row.error.empty()) {
      ASSERT_TRUE(composed) << composed.error().Text();
      EXPECT_EQ(configured, 1);
      ASSERT_TRUE(custody.authority && custody.purge_done);
      EXPECT_TRUE(Opens(*custody.authority)) << "an open Runtime's authority opens the device library";
      EXPECT_FALSE(custody.purge_done->Fired());
      Status closed = composed->close();
      ASSERT_TRUE(closed) << closed.error().Text();
    } else {
      ASSERT_FALSE(composed);
      EXPECT_EQ(composed.error().Text(), row.error) << "the step's error, unchanged";
      EXPECT_EQ(configured, 0) << "nothing after the Runtime was built";
    }
    // Either way the Runtime closed: the authority is retired and the purge worker was cancelled.
    // A failed start has waited for the worker; an ordinary close does not wait, so there the
    // worker ends soon after.
    if (custody.authority) {
      EXPECT_FALSE(Opens(*custody.authority));
    }
    if (custody.purge_done && row.error.empty()) {
      auto [deadline, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
      EXPECT_TRUE(custody.purge_done->Wait(deadline)) << "the cancelled worker never ended";
    } else if (custody.purge_done) {
      EXPECT_TRUE(custody.purge_done->Fired()) << "the failed start waited for the worker";
    }
  }
}

}  // namespace
}  // namespace kiv::cmd::desktop
