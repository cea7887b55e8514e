// A managed-graph delete on real files: the Runtime's local vault (credentials.vault) in a private
// temporary folder, the local managed graph under the same data root, and library scopes that give
// that graph to every context and audit it, with the account stores of "store-v2/accounts".
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/accountcomposition/managed_delete.h"
#include "clients/accountgraph/graph.h"
#include "clients/accountgraph/library.h"
#include "clients/accountgraph/scope.h"
#include "clients/accountgraph/store.h"
#include "clients/credentials/records.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktopstate/runtime.h"
#include "base/json/lenient.h"
#include "clients/vault/service/service.h"
#include "clients/vault/store/store_testing.h"
#include "contract/contract.h"

namespace kiv::clients::accountcomposition::testing {

inline constexpr std::string_view kVaultPass = "local vault pass phrase";
inline constexpr std::string_view kGraphPass = "graph test passphrase";

inline profile::ConnectionProfile ProfileOf(std::string_view text) {
  profile::ConnectionProfile p;
  Status read = json::DecodeLenient(text, p);
  EXPECT_TRUE(read) << text << ": " << (read ? "" : read.error().Text());
  return p;
}

// A connectable direct SSH profile with the credential ("" for none).
inline std::string SSHProfileJSON(std::string_view id, std::string_view credential) {
  return std::string(R"({"id":")") + std::string(id) +
         R"(","schemaVersion":1,"provider":"ssh","name":"S","folderId":null,"tags":[],
            "target":{"kind":"direct","host":"10.0.0.9","port":22},"promptPolicy":"ifMissing","templateId":null,
            "settings":{"ssh":{"hostKeyPolicy":"prompt","knownHostsScope":"app","agent":{"use":false,"forward":false},
                               "sftp":{"enabled":false,"startDir":""}}},
            "session":{"reconnect":"off","onClose":"keep"},"automotive":{"exposed":false,"allowedActions":[]},
            "connectCount":0,"updatedAt":"2026-03-02T10:00:00.000Z")" +
         (credential.empty() ? std::string() : R"(,"credential":{"credentialId":")" + std::string(credential) + "\"}") +
         "}";
}

// A stored password credential.
inline credentials::Record PasswordCredential(std::string id) {
  credentials::Record r;
  r.Metadata.ID = std::move(id);
  r.Metadata.Name = "cred";
  r.Metadata.Kind = std::string(credentials::kKindPassword);
  r.Metadata.UpdatedAt = "2026-03-02T10:00:00.000Z";
  r.Material.Password = Secret(AsBytes("pw"));
  return r;
}

// The library scopes over one managed graph; the account stores' keys come from `keys`.
class FakeScopes final : public ManagedDeleteScopes, public ManagedAuditSources {
 public:
  Result<std::optional<accountgraph::Access>> LibraryAccess(const Context&) override {
    if (!access) return std::optional<accountgraph::Access>();
    return std::optional<accountgraph::Access>(*access);
  }
  bool IsDeviceAccess(const accountgraph::Access&) override { return device; }
  void LocalWrite(const accountgraph::Access&) override {
    ++local_writes;
    if (on_local_write) on_local_write();
  }
  ManagedAuditSources* AuditSources() override { return with_custody ? this : nullptr; }

  std::vector<accountgraph::Access> auditAccesses() override {
    return access ? std::vector<accountgraph::Access>{*access} : std::vector<accountgraph::Access>{};
  }
  bool hasLocal() override { return has_local; }
  std::string CustodyRoot() override { return root; }
  Result<std::optional<Secret>> LoadExisting(const std::string& name) override {
    auto it = keys.find(name);
    if (it == keys.end()) return std::optional<Secret>();
    return std::optional<Secret>(Secret(AsBytes(it->second)));
  }
  vault::StoreOptions OpenOptions() override { return vault::testing::kCheap; }

  std::optional<accountgraph::Access> access;
  std::string root;
  std::map<std::string, std::string> keys;
  bool device = false;
  bool with_custody = true;
  bool has_local = true;
  int local_writes = 0;
  std::function<void()> on_local_write;
};

// A Runtime whose local vault is the file at vault_path (locked).
inline std::unique_ptr<desktopstate::Runtime> NewRuntime(const std::string& vault_path) {
  auto runtime = std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
  runtime->Vault = std::make_unique<vault::Service>(vault_path, vault::testing::kCheap);
  runtime->vaultPath = vault_path;
  return runtime;
}

class ManagedDeleteFixture : public vault::testing::VaultFolderTest {
 protected:
  void SetUp() override {
    VaultFolderTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(::kiv::contract::InitializeContracts());
    Result<accountgraph::LocalContext> scope = accountgraph::NewLocalContext(dir_, AsBytes("install seed"));
    ASSERT_TRUE(scope) << scope.error().Text();
    scope_ = *scope;
    scopes_->root = std::filesystem::path(scope_->Path()).parent_path().string();
    Result<accountgraph::Access> access = accountgraph::CreateManagedGraph(
        *scope_, AsBytes(kGraphPass), accountgraph::EmptyGraph(scope_->ScopeKey()), GraphOptions());
    ASSERT_TRUE(access) << access.error().Text();
    scopes_->access = *access;
    runtime_ = NewRuntime(path_);
    ASSERT_TRUE(runtime_->Vault->Unlock(Context::Background(), true, AsBytes(kVaultPass)));
  }
  void TearDown() override { CloseAll(); }

  static accountgraph::ManagedOptions GraphOptions() {
    accountgraph::ManagedOptions o;
    o.vault = vault::testing::kCheap;
    return o;
  }

  ManagedDeletePorts Ports() {
    ManagedDeletePorts p;
    p.runtime = runtime_.get();
    p.scopes = scopes_;
    p.kick_purge = [this] { ++kicks_; };
    return p;
  }

  // Closes the graph and locks the vault, for a child process to open them.
  void CloseAll() {
    if (scopes_->access && scopes_->access->Store) (void)scopes_->access->Store->Close();
    scopes_->access.reset();
    if (runtime_ && runtime_->Vault) (void)runtime_->Vault->Lock();
  }
  void Reopen() {
    ASSERT_TRUE(runtime_->Vault->Unlock(Context::Background(), false, AsBytes(kVaultPass)));
    Result<accountgraph::Access> access = accountgraph::OpenManagedGraph(*scope_, AsBytes(kGraphPass), GraphOptions());
    ASSERT_TRUE(access) << access.error().Text();
    scopes_->access = *access;
  }

  // Profiles with the given credentials ("" for none) in the graph, and the credential records.
  void Seed(const std::vector<std::pair<std::string, std::string>>& profiles, const std::vector<std::string>& records) {
    std::vector<profile::CredentialMetadata> metadata;
    for (const std::string& id : records) {
      credentials::Record r = PasswordCredential(id);
      metadata.push_back(r.Metadata);
      ASSERT_TRUE(runtime_->Vault->Update(Epoch(), [&](vault::Tx& tx) { return credentials::Put(&tx, r); }));
    }
    accountgraph::LibraryEditResult seeded = scopes_->access->GraphEditor->EditLibraryWithCredentials(
        Generation(), metadata, [&](profile::LibrarySnapshot& s) {
          for (const auto& [id, credential] : profiles) {
            s.Profiles.push_back(ProfileOf(SSHProfileJSON(id, credential)));
          }
          return Ok();
        });
    ASSERT_TRUE(seeded.status) << seeded.status.error().Text();
  }

  std::uint64_t Epoch() { return runtime_->Vault->State().Epoch; }
  std::uint64_t Generation() {
    Result<accountgraph::LibraryRead> read = scopes_->access->LibraryView->Library();
    EXPECT_TRUE(read);
    return read ? read->Generation : 0;
  }
  bool HasProfile(const std::string& id) {
    Result<accountgraph::LibraryRead> read = scopes_->access->LibraryView->Library();
    EXPECT_TRUE(read);
    return read && profileCredential(id, read->Library).found;
  }
  bool HasRecord(const std::string& key) {
    bool found = false;
    EXPECT_TRUE(runtime_->Vault->Read(Epoch(), [&](vault::Store& s) {
      Status r = s.View(key, [&](ByteView) {
        found = true;
        return Ok();
      });
      return r || Is(r.error(), vault::ErrRecordMissing()) ? Ok() : r;
    }));
    return found;
  }
  bool HasCredential(const std::string& id) { return HasRecord(std::string(credentials::kRecordPrefix) + id); }
  bool HasIntent(const std::string& profile_id) {
    return HasRecord(std::string(kPurgeIntentPrefix) + scope_->ScopeKey() + "/" + profile_id);
  }
  // A file in the account store folder.
  void PutAccountFile(const std::string& name) {
    std::filesystem::create_directories(std::filesystem::path(scopes_->root) / "accounts");
    std::ofstream(std::filesystem::path(scopes_->root) / "accounts" / name) << "x";
  }

  std::optional<accountgraph::LocalContext> scope_;
  std::shared_ptr<FakeScopes> scopes_ = std::make_shared<FakeScopes>();
  std::unique_ptr<desktopstate::Runtime> runtime_;
  int kicks_ = 0;
};

}  // namespace kiv::clients::accountcomposition::testing
