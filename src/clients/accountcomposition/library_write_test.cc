#include "clients/accountcomposition/library_write.h"

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "clients/accountcomposition/library_scopes_testing.h"
#include "clients/accountgraph/records.h"
#include "clients/credentials/credentials_testing.h"
#include "clients/credentials/errors.h"
#include "clients/currentstate/frontier.h"
#include "clients/identity/permits_testing.h"
#include "clients/profile/metadata.h"
#include "clients/signin/errors.h"
#include "clients/vault/store/store.h"
#include "clients/vault/store/store_testing.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::accountcomposition {
namespace {

constexpr std::string_view kNamespace = "com.brimwater.connect";
constexpr std::string_view kTenant = "5d0c9a27-3e41-4b8f-9c16-7a2e4f80b3d5";

// Per-credential locks that record what was taken and whether it was given back.
struct RecordingGuards final : CredentialGuards {
  std::function<void()> lockCredential(const std::string& id) override {
    locked.push_back(id);
    ++held;
    return [this] { --held; };
  }
  Result<bool> credentialPresent(const std::string&) override { return false; }
  std::vector<std::string> locked;
  int held = 0;
};

class DeleteCredentialTest : public credentials::testing::UnlockedVaultTest {
 protected:
  void SetUp() override {
    UnlockedVaultTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Store(credentials::testing::PasswordRecord("cred-1", "hunter2")));
    runtime_ = std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
    runtime_->Sessions = sessions::Manager::NewManager(0, 0, 0);
    runtime_->Vault = std::move(service_);
    document_ = desktopstate::NewDocument("d", 1, nullptr);
  }
  void TearDown() override {
    if (runtime_ && runtime_->Vault) (void)runtime_->Vault->Lock();
  }
  std::uint64_t Revision() {
    std::uint64_t revision = 0;
    EXPECT_TRUE(runtime_->Vault->Update(epoch_, [&](vault::Tx& tx) -> Status {
      auto read = credentials::RevisionInTransaction(&tx);
      if (!read) return Fail(read.error());
      revision = *read;
      return Ok();
    }));
    return revision;
  }
  bool Present(const std::string& id) {
    bool present = false;
    EXPECT_TRUE(runtime_->Vault->Update(epoch_, [&](vault::Tx& tx) -> Status {
      present = static_cast<bool>(credentials::MetadataInTransaction(&tx, id));
      return Ok();
    }));
    return present;
  }

  std::unique_ptr<desktopstate::Runtime> runtime_;
  std::shared_ptr<desktopstate::Document> document_;
  RecordingGuards guards_;
};

TEST_F(DeleteCredentialTest, RefusesBadArgumentsBeforeTakingAnything) {
  const std::uint64_t revision = Revision();
  struct Row {
    const char* name;
    std::string id;
    std::uint64_t epoch;
    std::uint64_t revision;
  } rows[] = {
      {"epoch 0", "cred-1", 0, revision},
      {"epoch 2^53", "cred-1", kMaxSafeInteger + 1, revision},
      {"revision 2^53 - 1", "cred-1", epoch_, kMaxSafeInteger},
      {"id starting with _", "_cred", epoch_, revision},
      {"empty id", "", epoch_, revision},
      {"id of 256 characters", std::string(256, 'a'), epoch_, revision},
      {"id with a slash", "cred/1", epoch_, revision},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto deleted = DeleteCredential(*runtime_, guards_, document_, row.id, row.epoch, row.revision);
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(Is(deleted.error(), credentials::ErrInvalidCredential())) << deleted.error().Text();
  }
  EXPECT_TRUE(guards_.locked.empty());
  EXPECT_TRUE(Present("cred-1"));
  EXPECT_EQ(Revision(), revision);
}

TEST_F(DeleteCredentialTest, StaleRevisionDeletesNothingAndTheRightOneAdvancesIt) {
  const std::uint64_t revision = Revision();
  auto stale = DeleteCredential(*runtime_, guards_, document_, "cred-1", epoch_, revision + 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Text(), "device credential revision changed");
  EXPECT_TRUE(Present("cred-1"));
  EXPECT_EQ(guards_.held, 0) << "the lock is given back on a refusal";

  auto deleted = DeleteCredential(*runtime_, guards_, document_, "cred-1", epoch_, revision);
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(deleted->CredentialId, "cred-1");
  EXPECT_EQ(deleted->DeviceEpoch, epoch_);
  EXPECT_EQ(deleted->DeviceRevision, revision + 1);
  EXPECT_EQ(deleted->Outcome, "deleted");
  EXPECT_EQ(Revision(), revision + 1);
  EXPECT_FALSE(Present("cred-1"));
  EXPECT_EQ(guards_.locked, (std::vector<std::string>{"cred-1", "cred-1"}));
  EXPECT_EQ(guards_.held, 0);

  auto again = DeleteCredential(*runtime_, guards_, document_, "cred-1", epoch_, revision + 1);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), credentials::ErrInvalidCredential())) << again.error().Text();
}

TEST_F(DeleteCredentialTest, OtherEpochOrRevokedDocumentDeletesNothing) {
  const std::uint64_t revision = Revision();
  auto other = DeleteCredential(*runtime_, guards_, document_, "cred-1", epoch_ + 1, revision);
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), vault::ErrLocked())) << other.error().Text();
  document_->Revoke();
  auto revoked = DeleteCredential(*runtime_, guards_, document_, "cred-1", epoch_, revision);
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(Is(revoked.error(), desktopstate::ErrDocumentAuthorityRevoked())) << revoked.error().Text();
  EXPECT_TRUE(Present("cred-1"));
  EXPECT_EQ(Revision(), revision);
}

// A graph editor that answers a set generation and error after running the edit on an empty library.
struct ScriptedEditor final : accountgraph::GraphEditor {
  accountgraph::LibraryEditResult EditLibrary(std::uint64_t, const accountgraph::LibraryEdit& edit) override {
    profile::LibrarySnapshot library;
    Status edited = edit(library);
    if (!edited) return {generation, edited};
    return {generation, status};
  }
  accountgraph::LibraryEditResult EditLibraryWithCredentials(std::uint64_t expected,
                                                             const std::vector<profile::CredentialMetadata>&,
                                                             const accountgraph::LibraryEdit& edit) override {
    return EditLibrary(expected, edit);
  }
  std::uint64_t generation = 0;
  Status status;
};

struct ScriptedView final : accountgraph::LibraryView {
  Result<accountgraph::LibraryRead> Library() override { return accountgraph::LibraryRead{{}, generation}; }
  std::uint64_t generation = 0;
};

TEST(GraphSave, RevisionsAreBoundedToSafeIntegers) {
  auto editor = std::make_shared<ScriptedEditor>();
  accountgraph::Access access;
  access.GraphEditor = editor;
  const library::VNCProfileDraft draft{"V", "h", 5900, "", true, false, "both"};

  auto far = graphSaveVNC(access, "", std::uint64_t{1} << 63, {}, draft);
  ASSERT_FALSE(far.status);
  EXPECT_TRUE(Is(far.status.error(), accountgraph::ErrUnavailable())) << far.status.error().Text();
  auto none = graphSaveSSH(accountgraph::Access{}, "", 0, {}, library::SSHProfileDraft{});
  ASSERT_FALSE(none.status);
  EXPECT_TRUE(Is(none.status.error(), accountgraph::ErrUnavailable()));

  editor->generation = kMaxSafeInteger + 1;
  auto over = graphSaveVNC(access, "", 3, {}, draft);
  ASSERT_FALSE(over.status);
  EXPECT_TRUE(Is(over.status.error(), library::ErrRevisionConflict())) << over.status.error().Text();
  EXPECT_FALSE(over.profile.VNC);
  EXPECT_EQ(over.generation, 0u);

  editor->generation = kMaxSafeInteger;
  auto top = graphSaveVNC(access, "", 3, {}, draft);
  ASSERT_TRUE(top.status) << top.status.error().Text();
  EXPECT_EQ(top.generation, kMaxSafeInteger);
  ASSERT_TRUE(top.profile.VNC);
  EXPECT_EQ(top.profile.VNC->Name, "V");

  editor->generation = 7;
  editor->status = Fail(accountgraph::ErrGenerationChanged());
  auto moved = graphSaveVNC(access, "", 3, {}, draft);
  ASSERT_FALSE(moved.status);
  EXPECT_TRUE(Is(moved.status.error(), library::ErrRevisionConflict())) << moved.status.error().Text();
}

TEST(GraphLibrary, NeedsAViewAndASafeRevision) {
  auto missing = graphLibrary(accountgraph::Access{});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), accountgraph::ErrUnavailable()));
  auto view = std::make_shared<ScriptedView>();
  accountgraph::Access access;
  access.LibraryView = view;
  view->generation = kMaxSafeInteger;
  auto top = graphLibrary(access);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->Generation, kMaxSafeInteger);
  view->generation = kMaxSafeInteger + 1;
  auto over = graphLibrary(access);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), library::ErrRevisionConflict()));
}

// The device library under a Runtime, signed out.
class DeviceWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = platform::TempRoot::Make(true);
    ASSERT_TRUE(root);
    root_.emplace(std::move(*root));
    dir_ = root_->path() + "/data";
    ASSERT_TRUE(vault::privatefile::PreparePrivateDirectory(dir_));
    auto store = identity::NewSyncSecretStoreIn(dir_ + "/secrets", kNamespace, platform::DataProtection(root_->roots()));
    ASSERT_TRUE(store);
    SyncCustodyOptions options = DefaultSyncCustodyOptions();
    options.tenant_id = std::string(kTenant);
    options.managed.vault = vault::testing::kCheap;
    std::shared_ptr<identity::SyncSecretStore> secrets = std::move(*store);
    auto custody = newSyncAccountCustody(dir_, secrets, options);
    ASSERT_TRUE(custody);
    custody_ = *custody;
    runtime_ = std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
    runtime_->libraryScopes = std::make_shared<syncLibraryScopes>(custody_, nullptr);
    document_ = desktopstate::NewDocument("d", 1, nullptr);
  }
  void TearDown() override {
    if (custody_) custody_->closeDeviceMetadata();
  }

  std::optional<platform::TempRoot> root_;
  std::string dir_;
  std::shared_ptr<syncAccountCustody> custody_;
  std::unique_ptr<desktopstate::Runtime> runtime_;
  std::shared_ptr<desktopstate::Document> document_;
};

TEST_F(DeviceWriteTest, CommitRunsOnlyWhileTheDocumentIsCurrent) {
  auto write = PrepareDeviceLibraryWrite(*runtime_, document_, 42);
  ASSERT_TRUE(write) << write.error().Text();
  EXPECT_EQ((*write)->DiagnosticAttempt(), std::optional<std::uint64_t>(42));
  ASSERT_NE(DeviceRolesOf((*write)->access()), nullptr);
  int ran = 0;
  EXPECT_TRUE((*write)->Commit([&] {
    ++ran;
    return Ok();
  }));
  EXPECT_EQ(ran, 1);
  document_->Revoke();
  Status late = (*write)->Commit([&] {
    ++ran;
    return Ok();
  });
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), desktopstate::ErrDocumentAuthorityRevoked()));
  Status pinned = (*write)->withPinnedAccess([&](const accountgraph::Access&) {
    ++ran;
    return Ok();
  });
  ASSERT_FALSE(pinned);
  EXPECT_TRUE(Is(pinned.error(), desktopstate::ErrDocumentAuthorityRevoked()));
  EXPECT_EQ(ran, 1);
}

TEST_F(DeviceWriteTest, PinnedAccessDropsOnlyTheCurrencyCheck) {
  auto access = std::dynamic_pointer_cast<syncLibraryScopes>(runtime_->libraryScopes)->deviceAccess(Context::Background());
  ASSERT_TRUE(access) << access.error().Text();
  const DeviceLibraryRoles* roles = DeviceRolesOf(access->access);
  ASSERT_NE(roles, nullptr);
  devicelibrary::DeviceEditor checked = roles->editor();
  int checks = 0;
  checked.Current = [&](const Context&) {
    ++checks;
    return Fail(Error::New("not-signed-in/session-lapsed"));
  };
  auto held = std::make_shared<DeviceLibraryRoles>(checked, roles->repository());
  accountgraph::Access lapsing;
  lapsing.Store = held;
  lapsing.LibraryView = held;
  lapsing.GraphEditor = held;
  deviceLibraryWrite write(0, document_, std::nullopt, lapsing);

  Status ran = write.withPinnedAccess([&](const accountgraph::Access& pinned) -> Status {
    const DeviceLibraryRoles* copy = DeviceRolesOf(pinned);
    if (!copy) return Fail(Error::New("no device editor"));
    EXPECT_FALSE(copy->editor().Current);
    EXPECT_EQ(copy->editor().Repository, roles->editor().Repository);
    EXPECT_EQ(copy->editor().Principal, "unassigned");
    EXPECT_EQ(copy->editor().Scope, roles->editor().Scope);
    EXPECT_EQ(pinned.Store.get(), static_cast<accountgraph::Store*>(const_cast<DeviceLibraryRoles*>(copy)));
    auto edited = pinned.GraphEditor->EditLibrary(0, [](profile::LibrarySnapshot&) { return Ok(); });
    return edited.status;
  });
  EXPECT_TRUE(ran) << ran.error().Text();
  EXPECT_EQ(checks, 0);
  auto direct = held->EditLibrary(0, [](profile::LibrarySnapshot&) { return Ok(); });
  EXPECT_FALSE(direct.status) << "the write's own editor keeps its check";
  EXPECT_GT(checks, 0);
}

TEST_F(DeviceWriteTest, DeviceCredentialOfTheSelector) {
  EXPECT_EQ(deviceCredential(*runtime_, Context::Background(), "cred-1"), "") << "no visible mapping";
  runtime_->libraryScopes = std::make_shared<desktopstate::LibraryScopes>();
  EXPECT_EQ(deviceCredential(*runtime_, Context::Background(), "cred-1"), "cred-1") << "not a device-library selector";
  auto none = PrepareDeviceLibraryWrite(*runtime_, document_, 0);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), desktopstate::ErrDocumentAuthorityRevoked()));
}

// The device library under a signed-in Runtime; each write is prepared for the document, then
// committed through its pinned access.
class PinnedWriteTest : public DeviceWriteTest {
 protected:
  void SetUp() override {
    DeviceWriteTest::SetUp();
    if (HasFatalFailure()) return;
    coordinator_ = std::make_shared<identity::permits_testing::FakeCoordinator>();
    coordinator_->SignIn(identity::permits_testing::kObject, std::chrono::hours(1));
    runtime_->libraryScopes = Selector();
  }
  std::shared_ptr<syncLibraryScopes> Selector() {
    return std::make_shared<syncLibraryScopes>(custody_, std::make_shared<testing::Affiliation>(coordinator_));
  }
  // The generation and profile names of the principal's library, read through the write's
  // pinned access (which needs no current sign-in).
  std::pair<std::uint64_t, std::vector<std::string>> Library(const deviceLibraryWrite& write) {
    std::pair<std::uint64_t, std::vector<std::string>> out;
    Status read = write.withPinnedAccess([&](const accountgraph::Access& access) -> Status {
      auto library = graphLibrary(access);
      if (!library) return Fail(library.error());
      out.first = library->Generation;
      for (const profile::ConnectionProfile& p : library->Library.Profiles) {
        auto m = profile::ConnectionProfileMetadataOf(&p);
        if (m) out.second.push_back(m->Name);
      }
      return Ok();
    });
    EXPECT_TRUE(read) << read.error().Text();
    return out;
  }
  // Saves an SSH profile named `name` at `expected` through the write; counts the runs of the step.
  Status Save(deviceLibraryWrite& write, std::uint64_t expected, const std::string& name, int& ran) {
    return write.Commit([&]() -> Status {
      ++ran;
      return write.withPinnedAccess([&](const accountgraph::Access& access) -> Status {
        return graphSaveSSH(access, "", expected, {},
                            library::SSHProfileDraft{name, "build.example", 22, "", "prompt", "app"})
            .status;
      });
    });
  }

  std::shared_ptr<identity::permits_testing::FakeCoordinator> coordinator_;
};

TEST_F(PinnedWriteTest, AWriteCommitsOnlyUnderTheSelectorSignInAndGenerationItWasPreparedUnder) {
  auto first = PrepareDeviceLibraryWrite(*runtime_, document_, 0);
  ASSERT_TRUE(first) << first.error().Text();
  int ran = 0;
  Status saved = Save(**first, Library(**first).first, "Kept", ran);
  ASSERT_TRUE(saved) << saved.error().Text();
  ASSERT_EQ(Library(**first).second, (std::vector<std::string>{"Kept"}));

  struct Row {
    const char* name;
    std::function<void()> move;  // what moves between the preparation and the commit
    std::function<bool(const Error&)> code;
    bool step_runs;
  } rows[] = {
      {"another selector installed", [&] { runtime_->libraryScopes = Selector(); },
       [](const Error& e) { return Is(e, desktopstate::ErrDocumentAuthorityRevoked()); }, false},
      {"signed out",
       [&] {
         coordinator_->Locked([](identity::SessionState& state) {
           state.account = {};
           state.status.State = "signedOut";
           state.lease.reset();
           ++state.librarySelectionGeneration;
         });
       },
       [](const Error& e) { return Is(e, signin::ErrSessionLapsed()); }, false},
      {"the library generation moved",
       [&] {
         auto other = PrepareDeviceLibraryWrite(*runtime_, document_, 0);
         ASSERT_TRUE(other) << other.error().Text();
         int other_ran = 0;
         Status moved = Save(**other, Library(**other).first, "Moved", other_ran);
         ASSERT_TRUE(moved) << moved.error().Text();
       },
       [](const Error& e) { return Is(e, library::ErrRevisionConflict()); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    coordinator_->SignIn(identity::permits_testing::kObject, std::chrono::hours(1));
    runtime_->libraryScopes = Selector();
    auto write = PrepareDeviceLibraryWrite(*runtime_, document_, 0);
    ASSERT_TRUE(write) << write.error().Text();
    const std::uint64_t judged = Library(**write).first;
    row.move();
    if (HasFatalFailure()) return;
    const auto seen = Library(**write);
    ran = 0;
    Status refused = Save(**write, judged, "Refused", ran);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(row.code(refused.error())) << refused.error().Text();
    EXPECT_EQ(ran, row.step_runs ? 1 : 0);
    EXPECT_EQ(Library(**write), seen) << "a refused write changes nothing";
  }
  coordinator_->SignIn(identity::permits_testing::kObject, std::chrono::hours(1));
  auto last = PrepareDeviceLibraryWrite(*runtime_, document_, 0);
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_EQ(Library(**last).second, (std::vector<std::string>{"Kept", "Moved"}));
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
