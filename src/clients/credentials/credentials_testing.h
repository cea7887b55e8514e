// An unlocked vault service on a private temporary folder, for the tests of credential records
// and leases.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "clients/credentials/records.h"
#include "clients/vault/service/service.h"
#include "clients/vault/store/store_testing.h"

namespace kiv::clients::credentials::testing {

inline constexpr std::string_view kPassphrase = "credential test passphrase";

class UnlockedVaultTest : public vault::testing::VaultFolderTest {
 protected:
  void SetUp() override {
    VaultFolderTest::SetUp();
    if (HasFatalFailure()) return;
    service_ = std::make_unique<vault::Service>(path_, vault::testing::kCheap);
    Status unlocked = service_->Unlock(Context::Background(), true, AsBytes(kPassphrase));
    ASSERT_TRUE(unlocked) << unlocked.error().Text();
    epoch_ = service_->State().Epoch;
  }
  void TearDown() override {
    if (service_) (void)service_->Lock();
  }

  Status Store(const Record& record) {
    return service_->Update(epoch_, [&](vault::Tx& tx) { return Put(&tx, record); });
  }
  Status PutRaw(std::string_view key, std::string_view value) {
    return service_->Update(epoch_, [&](vault::Tx& tx) { return tx.Put(key, AsBytes(value)); });
  }

  std::unique_ptr<vault::Service> service_;
  std::uint64_t epoch_ = 0;
};

inline Record PasswordRecord(std::string id, std::string_view password) {
  Record r;
  r.Metadata.ID = std::move(id);
  r.Metadata.Name = "Office";
  r.Metadata.Kind = std::string(kKindPassword);
  r.Metadata.UpdatedAt = "2026-03-01T09:15:00.250Z";
  r.Material.Password = Secret(AsBytes(password));
  return r;
}

}  // namespace kiv::clients::credentials::testing
