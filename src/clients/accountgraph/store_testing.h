// A data root in a temporary folder, contexts over it, and vault files written with exactly the
// records a test gives (to stand for what another release or a hostile writer left), for the tests
// of the managed graph vault.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "clients/accountgraph/store.h"
#include "clients/vault/store/store_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::accountgraph::testing {

inline const std::string kPassphrase = "correct horse battery";
inline ByteView PassphraseBytes() {
  return ByteView(reinterpret_cast<const std::byte*>(kPassphrase.data()), kPassphrase.size());
}
inline ByteView SecretBytes() {
  static const std::string secret = "install scope secret";
  return ByteView(reinterpret_cast<const std::byte*>(secret.data()), secret.size());
}

inline ManagedOptions Cheap(const Clock* clock = nullptr) {
  ManagedOptions o;
  o.vault = vault::testing::kCheap;
  o.clock = clock;
  return o;
}

inline vault::Records RecordsOf(std::initializer_list<std::pair<std::string, std::string>> items) {
  vault::Records r;
  for (const auto& [k, v] : items) PutRecordBytes(r, k, v);
  return r;
}

// Writes a new vault file holding exactly these records.
inline Status WriteRawVault(const std::string& path, const vault::Records& records) {
  if (Status s = vault::privatefile::PreparePrivateDirectory(path.substr(0, path.rfind('/'))); !s) return s;
  Result<std::unique_ptr<vault::Store>> store =
      vault::Store::PrepareCreateWithMode(path, PassphraseBytes(), true, vault::testing::kCheap);
  if (!store) return Fail(store.error());
  Status s = (*store)->WithManaged([&](vault::ManagedHold& hold) { return hold.Persist(records); });
  (*store)->Close();
  return s;
}

// The records of a vault file, read with the test passphrase.
inline Result<vault::Records> ReadRawVault(const std::string& path) {
  Result<std::unique_ptr<vault::Store>> store =
      vault::Store::OpenWithMode(path, PassphraseBytes(), true, vault::testing::kCheap);
  if (!store) return Fail(store.error());
  vault::Records out;
  Status s = (*store)->WithManaged([&](vault::ManagedHold& hold) {
    out = CopyRecords(hold.records());
    return Ok();
  });
  (*store)->Close();
  if (!s) return Fail(s.error());
  return out;
}

inline std::string Text(const vault::Records& r, std::string_view key) {
  std::optional<std::string> b = RecordBytes(r, key);
  return b ? *b : "<absent>";
}

class DataRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempRoot> root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    data_ = root_->path() + "/data";
  }
  LocalContext Local() {
    Result<LocalContext> c = NewLocalContext(data_, SecretBytes());
    EXPECT_TRUE(c);
    return c ? *c : LocalContext();
  }
  AccountContext Account(std::uint64_t epoch = 1) {
    Result<AccountContext> c = NewAccountContext(data_, SecretBytes(), "tenant", "object", epoch);
    EXPECT_TRUE(c);
    return c ? *c : AccountContext();
  }
  Access Create(const ScopeContext& context, const Clock* clock = nullptr) {
    Result<Access> a = CreateManagedGraph(context, PassphraseBytes(), EmptyGraph(context.ScopeKey()), Cheap(clock));
    EXPECT_TRUE(a) << a.error().Text();
    return a ? *a : Access{};
  }
  std::optional<platform::TempRoot> root_;
  std::string data_;
};

}  // namespace kiv::clients::accountgraph::testing
