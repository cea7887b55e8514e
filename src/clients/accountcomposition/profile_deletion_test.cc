#include "clients/accountcomposition/profile_deletion.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "clients/accountcomposition/managed_delete_testing.h"
#include "clients/desktopstate/document.h"

namespace kiv::clients::accountcomposition {
namespace {

using library::CredentialDisposition;
using library::DeleteOutcome;

Error ErrOf(const Status& s) { return s ? Error::New("no error") : s.error(); }

// The texts of an error's chain, for failure messages.
std::string Chain(const Error& err) {
  std::string out = err.Text();
  for (const Error& cause : err.Causes()) out += " <- " + Chain(cause);
  return out;
}

std::string LinkProfileJSON(const std::string& id) {
  return R"({"id":")" + id + R"(","schemaVersion":1,"provider":"rdp","name":"N","folderId":null,"tags":[],)"
         R"("target":{"kind":"ruri","deviceId":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0","tag":"rdp"},)"
         R"("promptPolicy":"ifMissing","templateId":null,"settings":{"rdp":{}},)"
         R"("session":{"reconnect":"off","onClose":"keep"},"automotive":{"exposed":false,"allowedActions":[]},)"
         R"("connectCount":0,"updatedAt":"2026-03-02T10:00:00.000Z"})";
}

// The legacy library in the Runtime's vault, with no library-scope selector.
class LegacyDeletionTest : public vault::testing::VaultFolderTest {
 protected:
  void SetUp() override {
    VaultFolderTest::SetUp();
    ASSERT_TRUE(::kiv::contract::InitializeContracts());
    runtime_ = testing::NewRuntime(path_);
    runtime_->Sessions = sessions::Manager::NewManager(0, 0, 0);
    document_ = desktopstate::NewDocument("doc", 1, nullptr);
    ASSERT_TRUE(runtime_->Vault->Unlock(Context::Background(), true, AsBytes(testing::kVaultPass)));
  }
  ProfileDeletionPorts Ports() {
    ProfileDeletionPorts p;
    p.runtime = runtime_.get();
    p.library = [this](const std::shared_ptr<desktopstate::Document>&) -> Result<library::VersionedLibrary> {
      Result<library::VersionedLibrary> out = Fail(vault::ErrLocked());
      Status s = runtime_->Vault->Read(runtime_->Vault->State().Epoch, [&](vault::Store& store) -> Status {
        out = library::LoadVersioned(&store);
        return Ok();
      });
      if (!s) return Fail(s.error());
      return out;
    };
    return p;
  }
  void Seed(const std::vector<std::string>& profiles, const std::vector<std::string>& credentials) {
    ASSERT_TRUE(runtime_->Vault->Read(runtime_->Vault->State().Epoch, [&](vault::Store& store) -> Status {
      library::VaultEditor editor(&store);
      return editor.Edit([&](profile::LibrarySnapshot& s, vault::Tx& tx) -> Status {
        for (const std::string& c : credentials) {
          if (Status put = credentials::Put(&tx, testing::PasswordCredential(c)); !put) return put;
        }
        for (const std::string& p : profiles) s.Profiles.push_back(testing::ProfileOf(p));
        return Ok();
      });
    }));
  }
  std::uint64_t Revision() { return Ports().library(nullptr)->Revision; }
  bool HasCredential(const std::string& id) {
    Result<bool> present = credentialPresent(runtime_->Vault.get(), id);
    EXPECT_TRUE(present);
    return present && *present;
  }
  DeleteProfileOutcome Delete(const std::string& id, std::uint64_t revision,
                              std::vector<std::shared_ptr<uiprocessor::LibraryWritePermit>> permits = {}) {
    return deleteProfile(Ports(), &trace_, document_, id, revision, permits);
  }
  std::vector<std::uint64_t> Stages() {
    std::vector<std::uint64_t> out;
    for (const DeleteDiagnosticRow& r : trace_.rows()) out.push_back(r.stage);
    return out;
  }

  std::unique_ptr<desktopstate::Runtime> runtime_;
  std::shared_ptr<desktopstate::Document> document_ = desktopstate::NewDocument("doc", 1, nullptr);
  DeleteTrace trace_;
};

TEST_F(LegacyDeletionTest, TheAccountStoreFolderDecidesWhetherTheCredentialMayGo) {
  struct Case {
    const char* name;
    std::vector<std::string> profiles;
    bool store_folder;
    CredentialDisposition want;
  };
  const std::vector<Case> cases = {
      {"only the deleted profile uses it", {testing::SSHProfileJSON("p1", "c1")}, false, CredentialDisposition::kRemoved},
      {"another profile uses it",
       {testing::SSHProfileJSON("p1", "c1"), testing::SSHProfileJSON("p2", "c1")},
       false,
       CredentialDisposition::kRetainedShared},
      {"an account store folder exists", {testing::SSHProfileJSON("p1", "c1")}, true,
       CredentialDisposition::kRetainedShared},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.store_folder) std::filesystem::create_directories(dir_ + "/store-v2");
    Seed(c.profiles, {"c1"});
    const std::uint64_t revision = Revision();
    DeleteProfileOutcome r = Delete("p1", revision);
    ASSERT_TRUE(r.status) << Chain(r.status.error());
    EXPECT_EQ(r.result.DeleteProfileResult, (library::DeleteProfileResult{"p1", "c1", revision + 1,
                                                                          DeleteOutcome::kDeleted, c.want}));
    EXPECT_EQ(HasCredential("c1"), c.want != CredentialDisposition::kRemoved);
    EXPECT_EQ(r.result.DisconnectedSessions, 0);
    EXPECT_FALSE(ProfileDeleting(*runtime_, "p1"));
  }
}

TEST_F(LegacyDeletionTest, RequestChecksAndRefusals) {
  Seed({testing::SSHProfileJSON("p1", "c1"), LinkProfileJSON("p2")}, {"c1"});
  const std::uint64_t revision = Revision();

  DeleteProfileOutcome big = Delete("p1", kMaxSafeInteger + 1);
  EXPECT_TRUE(Is(ErrOf(big.status), ErrInvalidProfileDelete()));
  EXPECT_EQ(RefusalStage(ErrOf(big.status)), kStageRequest);
  EXPECT_TRUE(trace_.rows().empty()) << "a row whose expected revision is above 2^53 - 1 is dropped";
  DeleteProfileOutcome largest = Delete("p1", kMaxSafeInteger);
  EXPECT_TRUE(Is(ErrOf(largest.status), library::ErrRevisionConflict())) << "accepted, then stale";
  EXPECT_EQ(RefusalStage(ErrOf(largest.status)), kStageLibrary);
  EXPECT_TRUE(Is(ErrOf(Delete("", revision).status), ErrInvalidProfileDelete()));
  ASSERT_FALSE(trace_.rows().empty());
  EXPECT_EQ(trace_.rows().back(), (DeleteDiagnosticRow{kStageRequest, 9, revision, 0, false, false, {}}));

  // A stale revision is refused before any session is closed.
  auto session = std::make_shared<desktopstate::sessionMeta>();
  session->id = "s1";
  session->profile = "p2";
  runtime_->records["s1"] = session;
  DeleteProfileOutcome stale = Delete("p2", revision - 1);
  EXPECT_EQ(RefusalStage(ErrOf(stale.status)), kStageLibrary);
  EXPECT_EQ(runtime_->records.count("s1"), 1u);

  // A link profile outside the device library: its sessions are closed, then it is refused.
  DeleteProfileOutcome link = Delete("p2", revision);
  EXPECT_TRUE(Is(ErrOf(link.status), desktopstate::ErrDocumentAuthorityRevoked()));
  EXPECT_EQ(RefusalStage(ErrOf(link.status)), kStageCommit);
  EXPECT_EQ(runtime_->records.count("s1"), 0u) << "the session records went with the close";
  EXPECT_FALSE(ProfileDeleting(*runtime_, "p2"));
  EXPECT_EQ(Revision(), revision);

  // Two permits while writes need one: treated as none.
  ProfileDeletionPorts ports = Ports();
  ports.device.requiresLoginWrite = true;
  DeleteProfileOutcome permits = deleteProfile(ports, &trace_, document_, "p1", revision, {nullptr, nullptr});
  EXPECT_TRUE(Is(ErrOf(permits.status), desktopstate::ErrDocumentAuthorityRevoked()));
  EXPECT_EQ(RefusalStage(ErrOf(permits.status)), kStagePermit);

  // A second delete while the profile is marked.
  ASSERT_TRUE(beginProfileDelete(*runtime_, "p1"));
  DeleteProfileOutcome busy = Delete("p1", revision);
  EXPECT_TRUE(Is(ErrOf(busy.status), ErrProfileSessionCloseFailed()));
  EXPECT_EQ(RefusalStage(ErrOf(busy.status)), kStageCommit);
  endProfileDelete(*runtime_, "p1");
  EXPECT_TRUE(HasCredential("c1"));
}

TEST_F(LegacyDeletionTest, AnAbsentProfileIsAlreadyAbsent) {
  Seed({testing::SSHProfileJSON("p1", "c1")}, {"c1"});
  const std::uint64_t revision = Revision();
  DeleteProfileOutcome r = Delete("p9", revision);
  ASSERT_TRUE(r.status) << Chain(r.status.error());
  EXPECT_EQ(r.result.DeleteProfileResult, (library::DeleteProfileResult{"p9", "", revision, DeleteOutcome::kAlreadyAbsent,
                                                                        CredentialDisposition::kNotPresent}));
  EXPECT_EQ(DispositionText(r.result), "notPresent");
  EXPECT_EQ(Stages(), (std::vector<std::uint64_t>{kStagePermit, kStageLibrary}));
}

class ManagedDeletionTest : public testing::ManagedDeleteFixture {
 protected:
  ProfileDeletionPorts Ports() {
    ProfileDeletionPorts p;
    p.runtime = runtime_.get();
    p.scopes = scopes_;
    p.library = [this](const std::shared_ptr<desktopstate::Document>&) -> Result<library::VersionedLibrary> {
      Result<accountgraph::LibraryRead> read = scopes_->access->LibraryView->Library();
      if (!read) return Fail(read.error());
      return library::VersionedLibrary{read->Library, read->Generation};
    };
    p.device_scope = [](const std::shared_ptr<desktopstate::Document>&) {
      return Result<std::optional<devicelibrary::DeviceEditor>>(std::nullopt);
    };
    return p;
  }
  std::shared_ptr<desktopstate::Document> document_ = desktopstate::NewDocument("doc", 1, nullptr);
};

TEST_F(ManagedDeletionTest, ADeleteOfTheAbsentProfileCompletesItsKeptPurge) {
  runtime_->Sessions = sessions::Manager::NewManager(0, 0, 0);
  Seed({{"p1", "c1"}}, {"c1"});
  scopes_->on_local_write = [&] { PutAccountFile("stray"); };
  DeleteProfileOutcome first = deleteProfile(Ports(), nullptr, document_, "p1", Generation(), {});
  ASSERT_FALSE(first.status);
  EXPECT_TRUE(Is(first.status.error(), ErrCredentialCleanupPending()));
  EXPECT_EQ(RefusalStage(first.status.error()), kStageCommit);
  EXPECT_EQ(first.result.DeleteProfileResult.Outcome, DeleteOutcome::kDeleted);
  scopes_->on_local_write = nullptr;
  std::filesystem::remove(std::filesystem::path(scopes_->root) / "accounts" / "stray");

  DeleteProfileOutcome again = deleteProfile(Ports(), nullptr, document_, "p1", Generation(), {});
  ASSERT_TRUE(again.status) << again.status.error().Text();
  EXPECT_EQ(again.result.DeleteProfileResult.Outcome, DeleteOutcome::kAlreadyAbsent);
  EXPECT_EQ(DispositionText(again.result), "removed");
  EXPECT_FALSE(HasCredential("c1"));
  EXPECT_FALSE(HasIntent("p1"));
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
