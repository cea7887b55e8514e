#include "clients/accountcomposition/library_scopes.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/accountcomposition/library_scopes_testing.h"
#include "clients/accountgraph/metadata.h"
#include "clients/devicelibrary/model.h"
#include "clients/identity/permits_testing.h"
#include "clients/signin/errors.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/service/service.h"
#include "clients/vault/store/store_testing.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::accountcomposition {
namespace {

constexpr std::string_view kNamespace = "com.brimwater.connect";
constexpr std::string_view kTenant = "5d0c9a27-3e41-4b8f-9c16-7a2e4f80b3d5";
const std::string kPassphrase = "legacy vault passphrase";

class LibraryScopesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = platform::TempRoot::Make(true);
    ASSERT_TRUE(root);
    root_.emplace(std::move(*root));
    dir_ = root_->path() + "/data";
    ASSERT_TRUE(vault::privatefile::PreparePrivateDirectory(dir_));
    auto store = identity::NewSyncSecretStoreIn(dir_ + "/secrets", kNamespace,
                                                platform::DataProtection(root_->roots()));
    ASSERT_TRUE(store);
    secrets_ = std::move(*store);
    SyncCustodyOptions options = DefaultSyncCustodyOptions();
    options.tenant_id = std::string(kTenant);
    options.managed.vault = vault::testing::kCheap;
    auto custody = newSyncAccountCustody(dir_, secrets_, options);
    ASSERT_TRUE(custody);
    custody_ = *custody;
    scopes_ = std::make_shared<syncLibraryScopes>(custody_, nullptr);
  }
  void TearDown() override {
    if (custody_) custody_->closeDeviceMetadata();
  }

  // The selector over the coordinator's library affiliation, with an account signed in there.
  std::shared_ptr<syncLibraryScopes> SignedInScopes(
      const std::shared_ptr<identity::permits_testing::FakeCoordinator>& coordinator) {
    coordinator->SignIn(identity::permits_testing::kObject, std::chrono::hours(1));
    return std::make_shared<syncLibraryScopes>(custody_, std::make_shared<testing::Affiliation>(coordinator));
  }

  // Waits until every job queued so far has run, and answers the device error the last of them left.
  std::optional<Error> DrainJobs() {
    std::promise<std::optional<Error>> seen;
    custody_->enqueueMetadata([&](const Context&) {
      seen.set_value(custody_->DeviceMetadataError());
      return Ok();
    });
    return seen.get_future().get();
  }

  const Context ctx_ = Context::Background();
  std::optional<platform::TempRoot> root_;
  std::string dir_;
  std::shared_ptr<identity::SyncSecretStore> secrets_;
  std::shared_ptr<syncAccountCustody> custody_;
  std::shared_ptr<syncLibraryScopes> scopes_;
};

TEST(DeviceNamespace, IsFixedPerDirectoryAndPrincipal) {
  const std::string a = DeviceNamespace("/data/one", "unassigned");
  EXPECT_EQ(a, DeviceNamespace("/data/one", "unassigned"));
  EXPECT_NE(a, DeviceNamespace("/data/two", "unassigned"));
  EXPECT_NE(a, DeviceNamespace("/data/one", "11111111-2222-3333-4444-555555555555:aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"));
  std::string input("KIV-DEVICE-NAMESPACE-V1");
  input.push_back('\0');
  input += "/data/one";
  input.push_back('\0');
  input += "unassigned";
  auto digest = crypto::Sha256(AsBytes(input));
  EXPECT_EQ(a, encoding::HexEncode(ByteView(digest.data(), digest.size())));
}

TEST(CloneOperationID, TwentyTwoCharactersAndFresh) {
  auto a = newCloneOperationID();
  auto b = newCloneOperationID();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 22u);
  EXPECT_EQ(b->size(), 22u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(canonicalSyncActorID(*a)) << "16 bytes, unpadded base64url";
}

TEST_F(LibraryScopesTest, SignedOutAccessIsTheUnassignedDeviceViewInEveryRole) {
  auto access = scopes_->deviceAccess(ctx_);
  ASSERT_TRUE(access) << access.error().Text();
  EXPECT_FALSE(access->permit);
  const DeviceLibraryRoles* roles = DeviceRolesOf(access->access);
  ASSERT_NE(roles, nullptr);
  EXPECT_EQ(access->access.Store.get(), static_cast<accountgraph::Store*>(const_cast<DeviceLibraryRoles*>(roles)));
  EXPECT_EQ(roles->editor().Principal, "unassigned");
  EXPECT_EQ(roles->editor().Scope, DeviceNamespace(dir_, "unassigned"));
  EXPECT_FALSE(access->access.Lifecycle);
  EXPECT_FALSE(access->access.TaskLocal);
  auto library = access->access.LibraryView->Library();
  ASSERT_TRUE(library) << library.error().Text();

  auto choice = scopes_->LibraryAccess(ctx_);
  EXPECT_TRUE(choice.ok);
  EXPECT_FALSE(choice.err);
  EXPECT_NE(DeviceRolesOf(choice.access), nullptr);

  // An Access outlives the authority's lock: once a rekey closes the repository it fails.
  ASSERT_TRUE(custody_->device()->rekey(secrets_));
  auto stale = access->access.LibraryView->Library();
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), devicelibrary::ErrInvalidState())) << stale.error().Text();
  auto fresh = scopes_->deviceAccess(ctx_);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->access.LibraryView->Library());
}

// A signed-in permit's currentness takes the sign-in's lock, which comes before the device
// library's locks: the adoption is recorded inside the permit's commit, never with the permit
// asked from under the authority's lock.
TEST_F(LibraryScopesTest, ASignedInAccessRecordsTheAdoptionUnderThePermit) {
  auto coordinator = std::make_shared<identity::permits_testing::FakeCoordinator>();
  auto scopes = SignedInScopes(coordinator);
  auto access = scopes->deviceAccess(ctx_);
  ASSERT_TRUE(access) << access.error().Text();
  ASSERT_TRUE(access->permit);
  const std::string principal = access->permit->Principal();
  const DeviceLibraryRoles* roles = DeviceRolesOf(access->access);
  ASSERT_NE(roles, nullptr);
  EXPECT_EQ(roles->editor().Principal, principal);
  auto snapshot = roles->editor().Repository->Snapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_FALSE(snapshot->Adoptions.value().empty());
  EXPECT_EQ(snapshot->Adoptions.value().back().Principal, principal);
  // A sign-in being retired gives no access at all.
  coordinator->Locked([](identity::SessionState& s) { s.retiring = true; });
  EXPECT_FALSE(scopes->deviceAccess(ctx_));
}

// The selector's entry points that ask the sign-in, each reduced to the principal of the device
// view it answered. The sign-in's session lock ranks before the custody's and the device
// library's; none of them may take it under the authority's lock.
struct SignedInEntry {
  const char* name;
  std::function<Result<std::string>(syncLibraryScopes&, const Context&)> principal;
};

Result<std::string> EditorPrincipal(const accountgraph::Access& access) {
  const DeviceLibraryRoles* roles = DeviceRolesOf(access);
  if (roles == nullptr) return Fail(Error::New("no device editor in the access"));
  return roles->editor().Principal;
}

const SignedInEntry kSignedInEntries[] = {
    {"deviceAccess",
     [](syncLibraryScopes& scopes, const Context& ctx) -> Result<std::string> {
       Result<DeviceAccess> access = scopes.deviceAccess(ctx);
       if (!access) return Fail(access.error());
       return EditorPrincipal(access->access);
     }},
    {"LibraryAccess",
     [](syncLibraryScopes& scopes, const Context& ctx) -> Result<std::string> {
       LibraryChoice choice = scopes.LibraryAccess(ctx);
       if (choice.err) return Fail(*choice.err);
       if (!choice.ok) return Fail(Error::New("no library chosen"));
       return EditorPrincipal(choice.access);
     }},
    {"projectLibrary",
     [](syncLibraryScopes& scopes, const Context& ctx) -> Result<std::string> {
       LibraryProjection projected = scopes.projectLibrary(ctx);
       if (projected.err) return Fail(*projected.err);
       if (!projected.render.visibility) return Fail(Error::New("projected without the permit"));
       return projected.render.visibility->Principal();
     }},
};

TEST_F(LibraryScopesTest, SignedInEntryPointsAskTheSignInBeforeTheDeviceLibrary) {
  auto coordinator = std::make_shared<identity::permits_testing::FakeCoordinator>();
  auto scopes = SignedInScopes(coordinator);
  const std::string principal =
      std::string(identity::permits_testing::kTenant) + ":" + std::string(identity::permits_testing::kObject);
  for (const SignedInEntry& entry : kSignedInEntries) {
    SCOPED_TRACE(entry.name);
    Result<std::string> seen = entry.principal(*scopes, ctx_);
    ASSERT_TRUE(seen) << seen.error().Text();
    EXPECT_EQ(*seen, principal);
  }
  coordinator->Locked([](identity::SessionState& s) { s.retiring = true; });
  for (const SignedInEntry& entry : kSignedInEntries) {
    SCOPED_TRACE(entry.name);
    Result<std::string> seen = entry.principal(*scopes, ctx_);
    ASSERT_FALSE(seen) << "answered " << *seen << " for a sign-in being retired";
    EXPECT_TRUE(Is(seen.error(), signin::ErrSessionLapsed())) << seen.error().Text();
  }
}

// The projection asks its permit after the authority's lock: a sign-in that changes while the
// projection holds that lock still fails it, and the next projection is the new sign-in's.
TEST_F(LibraryScopesTest, ASignInChangedDuringTheProjectionFailsIt) {
  auto coordinator = std::make_shared<identity::permits_testing::FakeCoordinator>();
  auto scopes = SignedInScopes(coordinator);
  const std::string tenant(identity::permits_testing::kTenant);
  auto first = scopes->projectLibrary(ctx_);
  ASSERT_FALSE(first.err) << first.err->Text();

  // Another account signs in on another thread while this one holds the authority's lock (the
  // repository is reopened under it, after a rekey closed it).
  std::atomic<bool> switched{false};
  custody_->device()->adopt(
      [&] {
        if (switched.exchange(true)) return;
        std::thread([&] { coordinator->SignIn(identity::permits_testing::kOtherObject, std::chrono::hours(1)); })
            .join();
      },
      nullptr);
  ASSERT_TRUE(custody_->device()->rekey(secrets_));
  auto during = scopes->projectLibrary(ctx_);
  ASSERT_TRUE(switched.load()) << "the repository was not reopened under the projection";
  ASSERT_TRUE(during.err) << "a projection for a sign-in that changed under it succeeded";
  EXPECT_TRUE(Is(*during.err, signin::ErrSessionLapsed())) << during.err->Text();
  ASSERT_TRUE(during.render.visibility);
  EXPECT_EQ(during.render.visibility->Principal(), tenant + ":" + std::string(identity::permits_testing::kObject));

  auto after = scopes->projectLibrary(ctx_);
  ASSERT_FALSE(after.err) << after.err->Text();
  ASSERT_TRUE(after.render.visibility);
  EXPECT_EQ(after.render.visibility->Principal(), tenant + ":" + std::string(identity::permits_testing::kOtherObject));
}

accountgraph::LibraryEdit AddTag(std::string name) {
  return [name = std::move(name)](profile::LibrarySnapshot& library) {
    profile::Tag tag;
    tag.Name = name;
    tag.UpdatedAt = "2026-03-01T09:15:00.250Z";
    library.Tags.push_back(tag);
    return Ok();
  };
}

// An edit through a signed-in access asks the sign-in, and a signed-in device access opens the
// device library while it holds the sign-in's session lock: the edit must never ask the sign-in
// from under the device repository's lock (the thread sanitizer reports the two orders here as a
// lock-order inversion). The guard stays: an edit under a lapsed sign-in is refused unwritten.
TEST_F(LibraryScopesTest, EditsThroughASignedInAccessKeepOneLockOrderWithNewAccesses) {
  auto coordinator = std::make_shared<identity::permits_testing::FakeCoordinator>();
  auto scopes = SignedInScopes(coordinator);
  auto access = scopes->deviceAccess(ctx_);
  ASSERT_TRUE(access) << access.error().Text();
  auto before = access->access.LibraryView->Library();
  ASSERT_TRUE(before) << before.error().Text();
  auto edited = access->access.GraphEditor->EditLibrary(before->Generation, AddTag("blue"));
  ASSERT_TRUE(edited.status) << edited.status.error().Text();
  EXPECT_EQ(edited.generation, before->Generation + 1);
  auto again = scopes->deviceAccess(ctx_);
  ASSERT_TRUE(again) << again.error().Text();
  auto after = again->access.LibraryView->Library();
  ASSERT_TRUE(after) << after.error().Text();
  ASSERT_EQ(after->Library.Tags.size(), 1u);
  EXPECT_EQ(after->Library.Tags[0].Name, "blue");

  coordinator->SignIn(identity::permits_testing::kOtherObject, std::chrono::hours(1));
  auto refused = access->access.GraphEditor->EditLibrary(after->Generation, AddTag("green"));
  ASSERT_FALSE(refused.status) << "an edit under a lapsed sign-in was accepted";
  EXPECT_TRUE(Is(refused.status.error(), signin::ErrSessionLapsed())) << refused.status.error().Text();
  const DeviceLibraryRoles* roles = DeviceRolesOf(access->access);
  ASSERT_NE(roles, nullptr);
  auto stored = roles->repository()->Snapshot();
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->Generation, after->Generation) << "the refused edit was written";
}

// Set on the thread of the device accesses that meet the editor; armed once its permit is issued.
thread_local bool tMeets = false;
thread_local bool tArmed = false;

// The next check of a library permit on an armed thread, under the session lock, runs `meet`:
// for a device access that check is its commit's, on its way into the device library.
class MeetingCoordinator final : public identity::permits_testing::FakeCoordinator {
 public:
  std::function<void()> meet;
  std::string libraryPrincipalLocked() override {
    if (tArmed) {
      tArmed = false;
      meet();
    }
    return identity::permits_testing::FakeCoordinator::libraryPrincipalLocked();
  }
};

class ArmingAffiliation final : public identity::LibraryAffiliationSource {
 public:
  explicit ArmingAffiliation(std::shared_ptr<MeetingCoordinator> owner) : owner_(std::move(owner)) {}
  Result<identity::LibraryAffiliationPermit> PrepareLibraryAffiliation(const Context* ctx) override {
    Result<identity::LibraryAffiliationPermit> permit = identity::PrepareLibraryAffiliation(owner_, ctx);
    if (tMeets) tArmed = true;
    return permit;
  }

 private:
  std::shared_ptr<MeetingCoordinator> owner_;
};

// The two orders made to meet: every time the editor asks the sign-in, a device access on another
// thread holds the session lock in its commit and goes on into the device library. An editor that
// asked from under the repository's lock would wait for that access forever, and the access for
// it; the watchdog ends the program then, since neither thread can be joined.
TEST_F(LibraryScopesTest, AnEditAndADeviceAccessOnTwoThreadsBothFinish) {
  auto coordinator = std::make_shared<MeetingCoordinator>();
  coordinator->SignIn(identity::permits_testing::kObject, std::chrono::hours(1));
  auto scopes = std::make_shared<syncLibraryScopes>(custody_, std::make_shared<ArmingAffiliation>(coordinator));
  auto access = scopes->deviceAccess(ctx_);
  ASSERT_TRUE(access) << access.error().Text();
  const DeviceLibraryRoles* roles = DeviceRolesOf(access->access);
  ASSERT_NE(roles, nullptr);
  auto before = access->access.LibraryView->Library();
  ASSERT_TRUE(before) << before.error().Text();

  std::mutex mu;
  std::condition_variable changed;
  // in_flight: granted, and the editor's question not answered yet (it waits for this session
  // lock, so an access that finds it so goes on without meeting).
  bool asked = false, granted = false, in_flight = false, finished = false;
  coordinator->meet = [&] {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return asked || finished || in_flight; });
    if (!asked) return;
    asked = false;
    granted = true;
    in_flight = true;
    changed.notify_all();
  };
  devicelibrary::DeviceEditor editor = roles->editor();
  editor.Current = [&, current = editor.Current](const Context& c) {
    {
      std::unique_lock lock(mu);
      asked = true;
      changed.notify_all();
      changed.wait(lock, [&] { return granted; });
      granted = false;
    }
    Status answer = current(c);
    std::lock_guard lock(mu);
    in_flight = false;
    changed.notify_all();
    return answer;
  };
  DeviceLibraryRoles meeting(std::move(editor), roles->repository());

  std::promise<void> both;
  std::thread both_threads([&] {
    std::thread accesses([&] {
      tMeets = true;
      for (;;) {
        {
          std::lock_guard lock(mu);
          if (finished) break;
        }
        Result<DeviceAccess> opened = scopes->deviceAccess(ctx_);
        EXPECT_TRUE(opened) << opened.error().Text();
      }
    });
    accountgraph::LibraryEditResult result = meeting.EditLibrary(before->Generation, AddTag("blue"));
    EXPECT_TRUE(result.status) << result.status.error().Text();
    EXPECT_EQ(result.generation, before->Generation + 1);
    {
      std::lock_guard lock(mu);
      finished = true;
      changed.notify_all();
    }
    accesses.join();
    both.set_value();
  });
  if (both.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "an edit and a device access on two threads deadlocked\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  both_threads.join();
  auto after = access->access.LibraryView->Library();
  ASSERT_TRUE(after) << after.error().Text();
  ASSERT_EQ(after->Library.Tags.size(), 1u);
  EXPECT_EQ(after->Library.Tags[0].Name, "blue");
}

TEST_F(LibraryScopesTest, AFailedImportWithNothingLeftShowsTheFallbackAtTheDeviceGeneration) {
  auto local = custody_->OpenLocal(ctx_);
  ASSERT_TRUE(local);
  auto before = local->LibraryView->Library();
  ASSERT_TRUE(before);
  auto edited = local->GraphEditor->EditLibrary(before->Generation, [](profile::LibrarySnapshot& library) {
    profile::Tag tag;
    tag.Name = "blue";
    tag.UpdatedAt = "2026-03-01T09:15:00.250Z";
    library.Tags.push_back(tag);
    return Ok();
  });
  ASSERT_TRUE(edited.status) << edited.status.error().Text();
  auto captured = accountgraph::CaptureManagedMetadata(*local);
  ASSERT_TRUE(captured);
  auto metadata = DeviceMetadataOf(*captured);
  ASSERT_TRUE(metadata);
  const std::string scope = captured->Graph.ScopeKey;
  ASSERT_TRUE(local->Store->Close());
  devicelibrary::DeviceImport source;
  source.Principal = "unassigned";
  source.Scope = scope;
  source.SourceKind = "local";
  source.Managed = json::Field<devicelibrary::MetadataSnapshot>(*metadata);
  custody_->retainImportFallback(source);
  ASSERT_TRUE(custody_->importFallback("unassigned")) << "the local graph projects";
  ASSERT_EQ(custody_->importFallback("unassigned")->value.Tags.size(), 1u);

  // A fallback alone does not replace a usable device library.
  auto usable = scopes_->LibraryAccess(ctx_);
  EXPECT_NE(DeviceRolesOf(usable.access), nullptr);

  std::uint64_t generation = 0;
  ASSERT_TRUE(custody_->withDeviceMetadata(ctx_, [&](const auto& repo) -> Status {
    if (Status s = repo->RecordImportFailureMessage(ctx_, "unassigned", scope, "Library import unavailable"); !s) {
      return s;
    }
    auto snapshot = repo->Snapshot();
    if (!snapshot) return Fail(snapshot.error());
    generation = snapshot->Generation;
    return Ok();
  }));
  auto choice = scopes_->LibraryAccess(ctx_);
  EXPECT_TRUE(choice.ok);
  EXPECT_FALSE(choice.err);
  EXPECT_EQ(DeviceRolesOf(choice.access), nullptr);
  EXPECT_FALSE(choice.access.Store);
  EXPECT_FALSE(choice.access.GraphEditor);
  ASSERT_TRUE(choice.access.LibraryView);
  auto read = choice.access.LibraryView->Library();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Generation, generation);

  // The projection shows the fallback's library and keeps the device library's generation.
  auto projected = scopes_->projectLibrary(ctx_);
  EXPECT_FALSE(projected.err) << projected.err->Text();
  EXPECT_EQ(projected.render.generation, generation);
  EXPECT_FALSE(projected.render.visibility);
  EXPECT_FALSE(projected.render.recovering);
  EXPECT_EQ(projected.render.value, read->Library);
  EXPECT_EQ(projected.render.value.Tags.size(), 1u) << "the fallback's library, not the empty device view";
}

TEST_F(LibraryScopesTest, TheProjectionFollowsTheDeviceLibrary) {
  auto first = scopes_->projectLibrary(ctx_);
  ASSERT_FALSE(first.err) << first.err->Text();
  EXPECT_TRUE(first.render.credentials.empty());
  EXPECT_TRUE(first.render.stream_resave.empty());
  auto access = scopes_->deviceAccess(ctx_);
  ASSERT_TRUE(access);
  auto library = access->access.LibraryView->Library();
  ASSERT_TRUE(library);
  EXPECT_EQ(first.render.generation, library->Generation);
  EXPECT_EQ(first.render.value, library->Library);

  custody_->closeDeviceMetadata();  // retires the authority
  auto closed = scopes_->projectLibrary(ctx_);
  ASSERT_TRUE(closed.err);
  EXPECT_TRUE(Is(*closed.err, devicelibrary::ErrInvalidState()));
}

TEST_F(LibraryScopesTest, LocalWritesSignalTheAccountOrQueueALocalImport) {
  std::atomic<int> signalled{0};
  auto account = custody_->OpenAccount(ctx_, kTenant, "11111111-2222-4333-8444-555555555555", 1);
  ASSERT_TRUE(account);
  scopes_->setAccountForLogin((*account)->AccountKey(), 1, [&] { ++signalled; }, (*account)->Access);
  scopes_->LocalWrite((*account)->Access);
  EXPECT_EQ(signalled.load(), 1);
  auto device = scopes_->deviceAccess(ctx_);
  ASSERT_TRUE(device);
  scopes_->LocalWrite(device->access);
  EXPECT_EQ(signalled.load(), 2);

  // Another graph: a local import on the worker; with no migration marker and no reader it
  // imports nothing and succeeds.
  custody_->setDeviceError(Error::New("earlier"));
  auto local = custody_->OpenLocal(ctx_);
  ASSERT_TRUE(local);
  scopes_->LocalWrite(*local);
  EXPECT_EQ(signalled.load(), 2);
  EXPECT_FALSE(DrainJobs()) << "the queued import ran and cleared the error";
  ASSERT_TRUE(local->Store->Close());
  ASSERT_TRUE((*account)->Close());
}

TEST_F(LibraryScopesTest, SelectionCallbackSurvivesClearAccount) {
  int selected = 0;
  scopes_->setSelectionCallback([&] { ++selected; });
  scopes_->setAccountForLogin("p", 1, nullptr, accountgraph::Access{});
  EXPECT_EQ(selected, 1);
  EXPECT_EQ(scopes_->auditAccesses().size(), 1u);
  scopes_->clearAccount();
  EXPECT_TRUE(scopes_->auditAccesses().empty());
  scopes_->setAccountForLogin("p", 2, nullptr, accountgraph::Access{});
  EXPECT_EQ(selected, 2);
  EXPECT_FALSE(scopes_->hasLocal());
}

TEST_F(LibraryScopesTest, LegacyUnlockImportsOncePerVaultEpoch) {
  vault::Service vault(dir_ + "/credentials.vault", vault::testing::kCheap);
  ASSERT_TRUE(vault.Unlock(ctx_, true, AsBytes(kPassphrase)));
  int reads = 0;
  accountgraph::LegacyReader reader = [&](const std::function<Status(vault::Store&)>& fn) {
    ++reads;
    return vault.Read(vault.State().Epoch, fn);
  };
  EXPECT_FALSE(scopes_->LegacyUnlocked(ctx_, 0, reader));
  EXPECT_EQ(reads, 0);
  EXPECT_FALSE(scopes_->LegacyUnlocked(ctx_, 1, reader));
  EXPECT_EQ(reads, 1);
  EXPECT_FALSE(scopes_->LegacyUnlocked(ctx_, 1, reader));
  EXPECT_EQ(reads, 1) << "the same epoch imports once";
  EXPECT_FALSE(scopes_->LegacyUnlocked(ctx_, 2, reader));
  EXPECT_EQ(reads, 2);
  EXPECT_FALSE(custody_->DeviceMetadataError());
  auto access = scopes_->deviceAccess(ctx_);
  ASSERT_TRUE(access);
  std::optional<devicelibrary::DeviceSnapshot> state;
  ASSERT_TRUE(custody_->withDeviceMetadata(ctx_, [&](const auto& repo) -> Status {
    auto snapshot = repo->Snapshot();
    if (!snapshot) return Fail(snapshot.error());
    state = std::move(*snapshot);
    return Ok();
  }));
  ASSERT_TRUE(state->Compartments.has_value());
  EXPECT_EQ(state->Compartments.value().count("unassigned"), 1u) << "the legacy library was imported";
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
