#include "clients/identity/owner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/durable/durable.h"
#include "clients/identity/permits_testing.h"
#include "clients/signin/errors.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::identity {
namespace {

namespace se = signin;

class FakeCore final : public permits_testing::FakeCoordinatorT<SignInCore> {
 public:
  kiv::Status BeginInteractive(const Context&) override { return Count(); }
  kiv::Status AcquireSilent(const Context&) override { return Count(); }
  kiv::Status DispatchBackend(const Context&, BackendDispatcher*) override { return Count(); }
  kiv::Status SwitchAccount(const Context&) override { return Count(); }
  kiv::Status SignOut(const Context&) override { return Count(); }
  kiv::Status RetireAuthority(const Context&) override { return Count(); }
  Result<RetireFunction> BeginDocumentRetirement() override {
    return RetireFunction([](const Context&) { return Ok(); });
  }
  std::function<void()> OnAccountWriteRetired(std::function<void()>) override { return [] {}; }
  std::function<void()> OnLibrarySelection(std::function<void(const std::string&)>) override { return [] {}; }
  LoginStatus Status() override {
    LoginStatus out;
    Locked([&](auto& s) { out = s.status; });
    return out;
  }
  kiv::Status Restore(const Context&) override {
    ++restores;
    return Ok();
  }
  kiv::Status RecoverStartup(const Context&) override { return Count(); }
  kiv::Status ReadOfflineAccountCache(const Context&, const OfflineCacheReader&) override { return Count(); }
  kiv::Status Close(const Context&) override {
    ++closes;
    return Ok();
  }
  kiv::Status refreshExpiringSession(const Context&) override {
    ++expiring_refreshes;
    return Ok();
  }

  std::atomic<int> forwarded{0};
  std::atomic<int> restores{0};
  std::atomic<int> closes{0};
  std::atomic<int> expiring_refreshes{0};
  CoordinatorParts parts;

 private:
  kiv::Status Count() {
    ++forwarded;
    return Ok();
  }
};

class OwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempRoot> root = platform::TempRoot::Make();
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    data_ = root_->path() + "/data";
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    ::setenv("KIV_REMOTE_DATA_DIR", data_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("KIV_REMOTE_DATA_DIR"); }
  OwnerOptions Options() {
    OwnerOptions o;
    o.clock = &clock_;
    o.protection.emplace(root_->roots());
    o.configured_tenant = std::string(permits_testing::kTenant);
    o.make_coordinator = [this](CoordinatorParts parts) -> Result<std::shared_ptr<SignInCore>> {
      auto core = std::make_shared<FakeCore>();
      core->checkpoints = parts.journal.get();
      core->parts = std::move(parts);
      core->Locked([&](auto& s) {
        s.epoch = core->parts.epoch;
        s.status = core->parts.status;
      });
      cores_.push_back(core);
      return std::shared_ptr<SignInCore>(core);
    };
    return o;
  }
  Result<std::shared_ptr<identityOwner>> Make(std::string_view ns = "com.brimwater.connect") {
    return NewIdentityOwner(ns, data_, provider_, Options());
  }

  std::optional<platform::TempRoot> root_;
  std::string data_;
  FakeClock clock_;
  std::shared_ptr<permits_testing::FakeProvider> provider_ = std::make_shared<permits_testing::FakeProvider>();
  std::vector<std::shared_ptr<FakeCore>> cores_;
};

TEST_F(OwnerTest, RefusesBeforeAnyFileIsTouched) {
  struct Case {
    std::string what;
    std::string ns;
    std::string root;
    bool provider;
  };
  for (const Case& c : std::vector<Case>{{"namespace", "com.brimwater.connecu", data_, true},
                                         {"namespace case", "Com.brimwater.connect", data_, true},
                                         {"relative root", "com.brimwater.connect", "data", true},
                                         {"no provider", "com.brimwater.connect", data_, false}}) {
    SCOPED_TRACE(c.what);
    Result<std::shared_ptr<identityOwner>> owner =
        NewIdentityOwner(c.ns, c.root, c.provider ? provider_ : nullptr, Options());
    ASSERT_FALSE(owner);
    EXPECT_TRUE(owner.error().SameAs(se::ErrContractUnavailable())) << owner.error().Text();
  }
  EXPECT_FALSE(durable::EntryExists(data_ + "/identity").value_or(true));
  EXPECT_FALSE(durable::EntryExists(data_ + "/identity-session").value_or(true));
}

TEST_F(OwnerTest, AssemblesTheCoordinatorOverTheJournalAndCustody) {
  Result<std::shared_ptr<identityOwner>> owner = Make();
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_TRUE(durable::EntryExists(data_ + "/identity/custody.dpapi").value_or(false));
  EXPECT_TRUE(durable::EntryExists(data_ + "/identity-session").value_or(false));
  ASSERT_EQ(cores_.size(), 1u);
  const CoordinatorParts& parts = cores_[0]->parts;
  EXPECT_EQ(parts.provider, provider_);
  EXPECT_EQ(parts.interactiveTimeout, std::chrono::seconds(600));
  EXPECT_EQ(parts.silentTimeout, std::chrono::seconds(10));
  EXPECT_EQ(parts.status, (LoginStatus{"signedOut", parts.epoch.Generation, "", false}));
  EXPECT_EQ(parts.epoch.Generation, static_cast<uint64_t>(clock_.Now().UnixMillis()));
  EXPECT_TRUE(parts.custody->Inspect(Context::Background()));
  // The journal keeps the epoch in force: a later owner of the same folder gets the same one.
  Result<Epoch> again = parts.journal->RecoverEpoch(Context::Background(), parts.epoch);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, parts.epoch);
  ASSERT_TRUE((*owner)->Close(Context::Background()));
}

// The custody follows the data-root rule (the environment), the journal the data root given.
TEST_F(OwnerTest, TheCustodyLiesUnderTheEnvironmentsDataRoot) {
  const std::string elsewhere = root_->path() + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  Result<std::shared_ptr<identityOwner>> owner = NewIdentityOwner("com.brimwater.connect", elsewhere, provider_,
                                                                  Options());
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_TRUE(durable::EntryExists(data_ + "/identity/custody.dpapi").value_or(false));
  EXPECT_FALSE(durable::EntryExists(elsewhere + "/identity").value_or(true));
  EXPECT_TRUE(durable::EntryExists(elsewhere + "/identity-session").value_or(false));
  ASSERT_TRUE((*owner)->Close(Context::Background()));
}

TEST_F(OwnerTest, OneOwnerPerNamespaceUntilItCloses) {
  Result<std::shared_ptr<identityOwner>> first = Make();
  ASSERT_TRUE(first) << first.error().Text();
  Result<std::shared_ptr<identityOwner>> second = Make();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().SameAs(ErrIdentityOwnerExists())) << second.error().Text();
  ASSERT_TRUE((*first)->Close(Context::Background()));
  ASSERT_TRUE((*first)->Close(Context::Background())) << "a second Close failed";
  EXPECT_EQ(cores_[0]->closes, 1);
  Result<std::shared_ptr<identityOwner>> third = Make();
  ASSERT_TRUE(third) << third.error().Text();
  ASSERT_TRUE((*third)->Close(Context::Background()));
}

TEST_F(OwnerTest, AClosedOwnerForwardsNothing) {
  Result<std::shared_ptr<identityOwner>> made = Make();
  ASSERT_TRUE(made);
  identityOwner& owner = **made;
  const Context ctx = Context::Background(clock_);
  cores_[0]->SignIn(permits_testing::kObject, std::chrono::hours(1));
  ASSERT_TRUE(owner.SignOut(ctx));
  EXPECT_EQ(cores_[0]->forwarded, 1);
  EXPECT_EQ(owner.Status().State, "signedIn");
  EXPECT_TRUE(owner.AttachGraphRuntime(42).error().SameAs(ErrGraphRuntimeUnavailable()));

  LoginIdentity& login = owner;
  ASSERT_TRUE(login.Close(ctx));
  EXPECT_EQ(login.Status(), (LoginStatus{"signedOut", 0, "", false}));
  const std::vector<std::pair<std::string, kiv::Status>> refused = {
      {"BeginInteractive", owner.BeginInteractive(ctx)},
      {"AcquireSilent", owner.AcquireSilent(ctx)},
      {"SignOut", owner.SignOut(ctx)},
      {"SwitchAccount", owner.SwitchAccount(ctx)},
      {"Suspend", owner.Suspend(ctx)},
      {"DocumentClosed", owner.DocumentClosed(ctx)},
      {"Restore", owner.Restore(ctx)},
      {"RecoverStartup", owner.RecoverStartup(ctx)},
      {"MaintainSession", owner.MaintainSession(ctx)},
      {"RefreshAfterRejection", owner.RefreshAfterRejection(ctx)},
      {"DispatchTask", owner.DispatchTask(ctx, 1, [](const Context&, const TaskEffect&) { return Ok(); })},
      {"PrepareAccountWrite", owner.PrepareAccountWrite(&ctx).status},
  };
  for (const auto& [what, s] : refused) {
    ASSERT_FALSE(s) << what;
    EXPECT_TRUE(s.error().SameAs(se::ErrContractUnavailable())) << what << ": " << s.error().Text();
  }
  EXPECT_FALSE(owner.BeginDocumentRetirement());
  EXPECT_FALSE(owner.PrepareTaskLocal(ctx));
  EXPECT_TRUE(owner.LeaseSignalToken(ctx).error().SameAs(se::ErrTokenProviderUnavailable()));
  EXPECT_EQ(cores_[0]->forwarded, 1);
}

TEST_F(OwnerTest, MaintenanceRunsEvery60SecondsAndRestoresARecoveredAccount) {
  Result<std::shared_ptr<identityOwner>> made = Make();
  ASSERT_TRUE(made);
  FakeCore& core = *cores_[0];
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(std::chrono::seconds(59));
  EXPECT_EQ(core.expiring_refreshes, 0) << "maintenance ran within the first 60 seconds";
  // A direct call runs at once.
  ASSERT_TRUE((*made)->MaintainSession(Context::Background(clock_)));
  EXPECT_EQ(core.expiring_refreshes, 1);

  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(clock_.WaitForTimers(1));  // the task is asleep again after its pass
  EXPECT_EQ(core.expiring_refreshes, 2);
  EXPECT_EQ(core.restores, 0);

  core.Locked([](auto& s) { s.libraryRecoveredAccount = {std::string(permits_testing::kTenant), "oid", "sdk-7"}; });
  clock_.Advance(std::chrono::seconds(60));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(core.restores, 1);
  EXPECT_EQ(core.expiring_refreshes, 2);

  core.Locked([](auto& s) { s.fenced = true; });
  clock_.Advance(std::chrono::seconds(60));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(core.restores, 1) << "restored while fenced";

  ASSERT_TRUE((*made)->Close(Context::Background()));
  EXPECT_EQ(clock_.PendingTimers(), 0u) << "the refresh task outlived Close";
}

}  // namespace
}  // namespace kiv::clients::identity
