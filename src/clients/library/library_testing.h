// A legacy vault on a private temporary folder with the library's records, and profiles made
// from JSON text, for the tests of the library saves and deletes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json/lenient.h"
#include "clients/credentials/records.h"
#include "clients/library/library.h"
#include "clients/vault/store/store.h"
#include "clients/vault/store/store_testing.h"
#include "contract/contract.h"

namespace kiv::clients::library::testing {

inline profile::ConnectionProfile ProfileOf(std::string_view text) {
  profile::ConnectionProfile p;
  Status read = json::DecodeLenient(text, p);
  EXPECT_TRUE(read) << text << ": " << (read ? "" : read.error().Text());
  return p;
}

// A connectable direct SSH profile; `extra` is spliced in as further members ("" for none).
inline std::string SSHProfileJSON(std::string_view id, std::string_view credential, std::string_view extra = "") {
  return std::string(R"({"id":")") + std::string(id) +
         R"(","schemaVersion":1,"provider":"ssh","name":"S","folderId":null,"tags":[],
            "target":{"kind":"direct","host":"10.0.0.9","port":22},"promptPolicy":"ifMissing","templateId":null,
            "settings":{"ssh":{"hostKeyPolicy":"prompt","knownHostsScope":"app","agent":{"use":false,"forward":false},
                               "sftp":{"enabled":false,"startDir":""}}},
            "session":{"reconnect":"off","onClose":"keep"},"automotive":{"exposed":false,"allowedActions":[]},
            "connectCount":0,"updatedAt":"2026-03-02T10:00:00.000Z")" +
         (credential.empty() ? std::string() : R"(,"credential":{"credentialId":")" + std::string(credential) + "\"}") +
         std::string(extra) + "}";
}

class LegacyVaultTest : public vault::testing::VaultFolderTest {
 protected:
  void SetUp() override {
    VaultFolderTest::SetUp();
    if (HasFatalFailure()) return;
    // The program installs the contract tables at start; the library's contract check needs them.
    ASSERT_TRUE(contract::InitializeContracts());
    Result<std::unique_ptr<vault::Store>> store = vault::Store::Create(path_, AsBytes("library test"), vault::testing::kCheap);
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
  }
  std::optional<std::string> Raw(std::string_view key) {
    std::optional<std::string> out;
    (void)store_->View(key, [&](ByteView v) {
      out = ToString(v);
      return Ok();
    });
    return out;
  }
  Status PutRaw(std::string_view key, std::string_view value) {
    return store_->Update([&](vault::Tx& tx) { return tx.Put(key, AsBytes(value)); });
  }
  Status PutCredential(const credentials::Record& record) {
    return store_->Update([&](vault::Tx& tx) { return credentials::Put(&tx, record); });
  }
  // A library of these profiles (JSON texts), stored through the editor; the revision rises by one.
  void Seed(const std::vector<std::string>& profiles, const std::vector<std::string>& tags = {}) {
    VaultEditor editor(store_.get());
    Status s = editor.Edit([&](profile::LibrarySnapshot& snapshot, vault::Tx&) -> Status {
      for (const std::string& p : profiles) snapshot.Profiles.push_back(ProfileOf(p));
      for (const std::string& t : tags) snapshot.Tags.push_back(profile::Tag{t, {}, "2026-03-02T10:00:00.000Z", {}});
      return Ok();
    });
    ASSERT_TRUE(s) << s.error().Text();
  }
  VersionedLibrary Load() {
    Result<VersionedLibrary> v = LoadVersioned(store_.get());
    EXPECT_TRUE(v) << v.error().Text();
    return v ? std::move(*v) : VersionedLibrary{};
  }

  std::unique_ptr<vault::Store> store_;
};

inline credentials::Record Credential(std::string id, std::string_view kind) {
  credentials::Record r;
  r.Metadata.ID = std::move(id);
  r.Metadata.Name = "cred";
  r.Metadata.Kind = std::string(kind);
  r.Metadata.UpdatedAt = "2026-03-02T10:00:00.000Z";
  if (kind == credentials::kKindPassword) {
    r.Material.Password = Secret(AsBytes("pw"));
  } else {
    r.Material.PrivateKey = Secret(AsBytes("key"));
  }
  return r;
}

}  // namespace kiv::clients::library::testing
