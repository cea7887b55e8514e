// The sync owner over the real custody and a Runtime: the Runtime's device authority is shared
// when it serves the data folder and replaced (the old one retired) when not, the owner's scopes
// become the Runtime's selector, a closed Runtime gets nothing, and the signed-in account is
// attached to the scopes while it is open.
// The coordinator double names the base library's `sync` from inside `kiv::clients`, which the
// sync client's namespace would shadow: it comes before the sync headers.
#include "clients/identity/permits_testing.h"
#include "clients/accountcomposition/sync_owner_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "base/sync/signal.h"
#include "clients/accountcomposition/sync_testing.h"
#include "clients/currentstate/frontier.h"
#include "clients/devicelibrary/graph_testing.h"
#include "clients/identity/secrets.h"
#include "clients/vault/store/store_testing.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::accountcomposition {
namespace {

class SyncOwnerRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devicelibrary::testing::UseFakeGraphServices();
    Result<platform::TempRoot> root = platform::TempRoot::Make(true);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    data_ = root_->path() + "/data";
    std::filesystem::create_directories(data_);
    auto store = identity::NewSyncSecretStoreIn(data_ + "/secrets", "com.brimwater.connect",
                                                platform::DataProtection(root_->roots()));
    ASSERT_TRUE(store) << store.error().Text();
    secrets_ = std::move(*store);
    runtime_ = std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
  }

  SyncOwnerOptions Options() {
    SyncOwnerOptions options;
    options.custody.tenant_id = std::string(testing::kTenant);
    options.custody.managed.vault = vault::testing::kCheap;
    options.baseURL = "https://127.0.0.1:1/";  // nothing listens; sync stays off
    options.clock = &clock_;
    return options;
  }
  std::shared_ptr<desktopstate::DeviceAuthority> RuntimeDevice() {
    std::lock_guard lock(runtime_->mu);
    return runtime_->device;
  }
  static bool Usable(deviceAuthority& authority) {
    return static_cast<bool>(authority.with(Context::Background(), [](const auto&) { return Ok(); }));
  }

  FakeClock clock_;
  testing::FakeLogin login_;
  std::optional<platform::TempRoot> root_;
  std::string data_;
  std::shared_ptr<identity::SyncSecretStore> secrets_;
  std::unique_ptr<desktopstate::Runtime> runtime_;
  const Context ctx_ = Context::Background();
};

TEST_F(SyncOwnerRuntimeTest, RefusesWithoutSignInOrSecrets) {
  Result<std::unique_ptr<syncOwner>> no_identity = NewSyncOwner(nullptr, data_, secrets_, runtime_.get(), Options());
  ASSERT_FALSE(no_identity);
  EXPECT_EQ(no_identity.error().Text(), "sync landing runtime unavailable");
  Result<std::unique_ptr<syncOwner>> no_secrets = NewSyncOwner(&login_, data_, nullptr, runtime_.get(), Options());
  ASSERT_FALSE(no_secrets);
  EXPECT_EQ(no_secrets.error().Text(), "sync landing runtime unavailable");
  EXPECT_EQ(RuntimeDevice(), nullptr);
}

TEST_F(SyncOwnerRuntimeTest, SharesTheRuntimesAuthorityOfTheSameFolderAndOutlivesTheOwner) {
  Result<std::shared_ptr<deviceAuthority>> held = newDeviceAuthority(data_, [s = secrets_] { return s; });
  ASSERT_TRUE(held);
  {
    std::lock_guard lock(runtime_->mu);
    runtime_->device = *held;
  }
  // The same folder written another way.
  Result<std::unique_ptr<syncOwner>> owner = NewSyncOwner(&login_, data_ + "/./", secrets_, runtime_.get(), Options());
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_EQ((*owner)->device(), *held);
  EXPECT_EQ(RuntimeDevice(), *held);
  {
    std::lock_guard lock(runtime_->mu);
    EXPECT_EQ(runtime_->libraryScopes, (*owner)->scopes());
  }
  // Closing the owner stops its metadata worker but leaves the Runtime's adopted authority open.
  ASSERT_TRUE((*owner)->Close());
  EXPECT_TRUE(Usable(**held));
}

TEST_F(SyncOwnerRuntimeTest, AnAuthorityOfAnotherFolderIsReplacedAndRetired) {
  const std::string other = root_->path() + "/other";
  std::filesystem::create_directories(other);
  Result<std::shared_ptr<deviceAuthority>> held = newDeviceAuthority(other, [s = secrets_] { return s; });
  ASSERT_TRUE(held);
  ASSERT_TRUE(Usable(**held));
  {
    std::lock_guard lock(runtime_->mu);
    runtime_->device = *held;
  }
  Result<std::unique_ptr<syncOwner>> owner = NewSyncOwner(&login_, data_, secrets_, runtime_.get(), Options());
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_NE((*owner)->device(), *held);
  EXPECT_EQ(RuntimeDevice(), (*owner)->device());
  EXPECT_EQ((*owner)->device()->dataDir(), data_);
  EXPECT_FALSE(Usable(**held));
  EXPECT_TRUE(Usable(*(*owner)->device()));
}

TEST_F(SyncOwnerRuntimeTest, AClosedRuntimeGetsNothing) {
  {
    std::lock_guard lock(runtime_->mu);
    runtime_->closed = true;
  }
  Result<std::unique_ptr<syncOwner>> owner = NewSyncOwner(&login_, data_, secrets_, runtime_.get(), Options());
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().Text(), "runtime closed");
  std::lock_guard lock(runtime_->mu);
  EXPECT_EQ(runtime_->device, nullptr);
  EXPECT_EQ(runtime_->libraryScopes, nullptr);
}

TEST_F(SyncOwnerRuntimeTest, TheSignedInAccountIsAttachedToTheScopesWhileOpen) {
  Result<std::unique_ptr<syncOwner>> made = NewSyncOwner(&login_, data_, secrets_, runtime_.get(), Options());
  ASSERT_TRUE(made) << made.error().Text();
  syncOwner& owner = **made;
  login_.Set("signedIn", 3);
  Result<std::shared_ptr<syncOwnerRouter::syncAccountRuntime>> open = owner.router().signedIn(ctx_);
  ASSERT_TRUE(open) << open.error().Text() << " " << open.error().Stage();
  std::vector<accountgraph::Access> attached = owner.scopes()->auditAccesses();
  ASSERT_EQ(attached.size(), 1u);
  auto* adapted = dynamic_cast<CustodySyncAccount*>((*open)->account.get());
  ASSERT_NE(adapted, nullptr);
  EXPECT_EQ(attached[0].Store, adapted->account().Access.Store);

  // Signed out: the scopes let the account go before it closes.
  login_.Set("signedOut", 0);
  Result<syncOwnerRouter::Routed> routed = owner.router().account(ctx_);
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->runtime, nullptr);
  EXPECT_TRUE(owner.scopes()->auditAccesses().empty());
  EXPECT_FALSE((*open)->account->RequestCredential()->Sign(ctx_, AsBytes(std::string("x"))));
}

// The status reads the compartments the scopes' device editor sees: signed in without affiliation
// permits that editor is "unassigned", so every compartment. An earlier device-metadata error is
// cleared by the status's own reads of the device library.
TEST_F(SyncOwnerRuntimeTest, TheStatusReadsTheCustodysDeviceLibrary) {
  namespace dt = devicelibrary::testing;
  Result<std::unique_ptr<syncOwner>> made = NewSyncOwner(&login_, data_, secrets_, runtime_.get(), Options());
  ASSERT_TRUE(made) << made.error().Text();
  syncOwner& owner = **made;
  login_.Set("signedIn", 3);
  ASSERT_TRUE(owner.router().signedIn(ctx_));
  kiv::sync::Signal ran;
  owner.custody()->enqueueMetadata([&](const Context&) {
    ran.Fire();
    return Ok();
  });
  ASSERT_TRUE(ran.Wait(ctx_));

  namespace dl = devicelibrary;
  Status seeded = owner.custody()->withDeviceMetadata(ctx_, [&](const std::shared_ptr<dl::DeviceRepository>& repo) {
    auto snapshot = repo->Snapshot();
    if (!snapshot) return Status(Fail(snapshot.error()));
    return repo->transactGuarded(ctx_, snapshot->Generation, true, nullptr, [&](dl::DeviceSnapshot& next) {
      dl::DeviceCompartment other = dt::GraphCompartment(std::string(dt::kAccountB));
      other.CloudCapacityReached = true;
      (*next.Compartments.mutable_value())[other.Principal] = std::move(other);
      return Ok();
    });
  });
  ASSERT_TRUE(seeded) << seeded.error().Text();
  owner.custody()->setDeviceError(devicelibrary::ErrFull());
  Result<SyncV3Status> capacity = owner.router().SyncStatus(ctx_);
  ASSERT_TRUE(capacity) << capacity.error().Text();
  EXPECT_EQ(capacity->FailureCode, "ACCOUNT_SYNC_CAPACITY_REACHED");
}

// The sign-in as the owner meets it in the product: its sessions and account write permits come
// from a coordinator whose session lock ranks as the real one does, and it observes library
// selections.
class GuardedLogin final : public identity::LoginIdentity,
                           public identity::SyncSessionDispatcher,
                           public identity::AccountWriteSource,
                           public identity::LibrarySelectionObserver {
 public:
  GuardedLogin() : coordinator(std::make_shared<identity::permits_testing::FakeCoordinator>()) {
    coordinator->SignIn(identity::permits_testing::kObject, std::chrono::hours(1));
  }
  kiv::Status AcquireSilent(const Context&) override { return Ok(); }
  kiv::Status BeginInteractive(const Context&) override { return Ok(); }
  kiv::Status Close(const Context&) override { return Ok(); }
  kiv::Status DispatchBackend(const Context&, identity::BackendDispatcher*) override { return Ok(); }
  kiv::Status SignOut(const Context&) override { return Ok(); }
  identity::LoginStatus Status() override { return {"signedIn", status_epoch.value_or(Epoch()), "", true}; }
  kiv::Status DispatchSync(const Context& ctx, const identity::SyncCallback& fn) override {
    return coordinator->DispatchSync(ctx, fn);
  }
  identity::PreparedAccountWrite PrepareAccountWrite(const Context* ctx) override {
    if (refuse_write) return {std::nullopt, Fail(*refuse_write)};
    return identity::PrepareAccountWrite(coordinator, ctx);
  }
  std::function<void()> OnAccountWriteRetired(std::function<void()>) override { return [] {}; }
  std::function<void()> OnLibrarySelection(std::function<void(const std::string&)> fn) override {
    observer = std::move(fn);
    return [this] { ++released; };
  }
  std::uint64_t Epoch() {
    std::uint64_t epoch = 0;
    coordinator->Locked([&](identity::SessionState& s) { epoch = s.epoch.Generation; });
    return epoch;
  }
  static std::string Principal() {
    return std::string(identity::permits_testing::kTenant) + ":" + std::string(identity::permits_testing::kObject);
  }

  std::shared_ptr<identity::permits_testing::FakeCoordinator> coordinator;
  std::optional<Error> refuse_write;
  std::optional<std::uint64_t> status_epoch;  // none: the coordinator's
  std::function<void(const std::string&)> observer;
  int released = 0;
};

class GuardedOwnerTest : public SyncOwnerRuntimeTest {
 protected:
  Result<std::unique_ptr<syncOwner>> Make() {
    SyncOwnerOptions options = Options();
    options.custody.tenant_id = std::string(identity::permits_testing::kTenant);
    return NewSyncOwner(&guarded_, data_, secrets_, runtime_.get(), options);
  }
  // Waits until every metadata job queued so far has run.
  static void Drain(syncOwner& owner) {
    kiv::sync::Signal ran;
    owner.custody()->enqueueMetadata([&](const Context&) {
      ran.Fire();
      return Ok();
    });
    ASSERT_TRUE(ran.Wait(Context::Background()));
  }
  GuardedLogin guarded_;
};

// The account is attached inside the account write permit of the opened principal and epoch;
// the router's, the cycle's and the landing's locks come before the sign-in's session lock.
TEST_F(GuardedOwnerTest, TheAttachmentRunsUnderTheAccountWritePermit) {
  Result<std::unique_ptr<syncOwner>> made = Make();
  ASSERT_TRUE(made) << made.error().Text();
  syncOwner& owner = **made;
  auto open = owner.router().signedIn(ctx_);
  ASSERT_TRUE(open) << open.error().Text() << " " << open.error().Stage();
  EXPECT_EQ((*open)->account->Principal(), GuardedLogin::Principal());
  EXPECT_EQ(owner.scopes()->auditAccesses().size(), 1u);
  EXPECT_TRUE(owner.Close());
  EXPECT_EQ(guarded_.released, 1) << "the selection observer is released at close";
}

TEST_F(GuardedOwnerTest, WithoutAMatchingPermitNothingIsAttached) {
  struct Case {
    std::string name;
    std::function<void(GuardedLogin&)> arrange;
    Error want;
  };
  const std::vector<Case> cases = {
      {"no permit", [](GuardedLogin& g) { g.refuse_write = signin::ErrSessionLapsed(); }, signin::ErrSessionLapsed()},
      {"a permit of another epoch", [](GuardedLogin& g) { g.status_epoch = g.Epoch() + 1; }, ErrLandingUnavailable()},
  };
  for (const Case& c : cases) {
    guarded_.refuse_write.reset();
    guarded_.status_epoch.reset();
    Result<std::unique_ptr<syncOwner>> made = Make();
    ASSERT_TRUE(made) << made.error().Text();
    c.arrange(guarded_);
    auto open = (*made)->router().signedIn(ctx_);
    ASSERT_FALSE(open) << c.name;
    EXPECT_TRUE(Is(open.error(), c.want)) << c.name << ": " << open.error().Text();
    EXPECT_TRUE((*made)->scopes()->auditAccesses().empty()) << c.name;
    (void)(*made)->Close();
  }
}

// A library the sign-in selects is recorded as adopted on the custody's worker.
TEST_F(GuardedOwnerTest, SelectedLibrariesAreRecordedAsAdopted) {
  Result<std::unique_ptr<syncOwner>> made = Make();
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_TRUE(guarded_.observer);
  guarded_.observer(GuardedLogin::Principal());
  Drain(**made);
  std::optional<std::string> adopted;
  ASSERT_TRUE((*made)->custody()->withDeviceMetadata(ctx_, [&](const std::shared_ptr<devicelibrary::DeviceRepository>& repo) {
    auto snapshot = repo->Snapshot();
    if (!snapshot) return Status(Fail(snapshot.error()));
    if (!snapshot->Adoptions.value().empty()) adopted = snapshot->Adoptions.value().back().Principal;
    return Ok();
  }));
  EXPECT_EQ(adopted, GuardedLogin::Principal());
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
