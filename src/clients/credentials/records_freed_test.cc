// A credential's secret (text that no key or name holds) leaves no copy in freed memory once it has been written to, read from or
// deleted from the vault. This binary runs on the scanning allocator of freed_scan_testing.
#include <gtest/gtest.h>

#include <string>

#include "base/secret/freed_scan_testing.h"
#include "clients/credentials/credentials_testing.h"
#include "clients/credentials/records.h"

namespace kiv::clients::credentials {
namespace {

class RecordsFreedTest : public testing::UnlockedVaultTest {};

TEST_F(RecordsFreedTest, WritingReadingAndDeletingASecretLeaveNoCopyBehind) {
  const std::string password = "Zq7vW2xK9pLm4TnB8rYc3Hd";
  const std::string key = "Jf6sNq1Vb8Xw3Lk5Mz0Pt7Rg2Uy9Ce4Ha";
  struct Case {
    const char* name;
    const std::string* secret;
    Record (*record)(const std::string& secret);
  } cases[] = {
      {"password", &password,
       [](const std::string& s) { return testing::PasswordRecord("office", s); }},
      {"ssh key", &key,
       [](const std::string& s) {
         Record r;
         r.Metadata.ID = "deploy";
         r.Metadata.Name = "Deploy key";
         r.Metadata.Kind = std::string(kKindSSHKey);
         r.Metadata.UpdatedAt = "2026-03-01T09:15:00.250Z";
         r.Material.PrivateKey = Secret(AsBytes(s));
         return r;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::kiv::testing::FreedMemoryScan scan(AsBytes(*c.secret));
    {
      Record record = c.record(*c.secret);
      Status stored = Store(record);
      ASSERT_TRUE(stored) << stored.error().Text();
      record.Material.Clear();
    }
    EXPECT_EQ(scan.Hits(), 0u) << "write: " << scan.Report();
    std::size_t before = scan.Hits();
    {
      bool seen = false;
      const std::string id = c.record(*c.secret).Metadata.ID;
      Status used = service_->Read(epoch_, [&](vault::Store& store) {
        return Use(&store, id, [&](const Material& m, const profile::CredentialMetadata&) -> Status {
          seen = m.Password.has_value() || m.PrivateKey.has_value();
          return {};
        });
      });
      ASSERT_TRUE(used) << used.error().Text();
      EXPECT_TRUE(seen);
    }
    EXPECT_EQ(scan.Hits(), before) << "read: " << scan.Report();
    before = scan.Hits();
    {
      const std::string id = c.record(*c.secret).Metadata.ID;
      Status deleted = service_->Update(epoch_, [&](vault::Tx& tx) { return DeleteInTransaction(&tx, id); });
      ASSERT_TRUE(deleted) << deleted.error().Text();
    }
    EXPECT_EQ(scan.Hits(), before) << "delete: " << scan.Report();
  }
}

}  // namespace
}  // namespace kiv::clients::credentials
