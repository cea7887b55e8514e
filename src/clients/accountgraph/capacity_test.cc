// The record-key table, the per-record caps and category budgets, and the capacity of the record
// map: every limit at its value and one byte over.
#include <filesystem>

#include <gtest/gtest.h>

#include "clients/accountgraph/graph.h"
#include "clients/accountgraph/store.h"
#include "clients/accountgraph/store_testing.h"
#include "clients/vault/privatefile/privatefile.h"

namespace kiv::clients::accountgraph {
namespace {

const std::string kId1 = "AAAAAAAAAAAAAAAAAAAAAA";  // 16 zero bytes
const std::string kId2 = "AQEBAQEBAQEBAQEBAQEBAQ";

vault::Records Sized(std::initializer_list<std::pair<std::string, std::size_t>> items) {
  vault::Records r;
  for (const auto& [key, size] : items) PutRecordBytes(r, key, std::string(size, 'x'));
  return r;
}

// The key table's check alone (validateManagedCategories also reads a clone provenance first).
Status Table(const vault::Records& r) { return validateManagedCategorySet(r, managedOrdinaryKeyCategory); }

bool IsStorage(const Status& s) { return !s && Is(s.error(), vault::privatefile::ErrStorageFailure()); }
bool IsMalformed(const Status& s) { return !s && Is(s.error(), ErrMalformed()); }

TEST(ManagedKeyTable, AdmitsExactlyTheTableKeys) {
  struct Case {
    std::string key;
    bool admitted;
    std::string category;
  } cases[] = {
      {"graph/v2", true, "graphLocalSecrets"},
      {"local/v2/state", true, "graphLocalSecrets"},
      {"bindings/v2/index", true, "graphLocalSecrets"},
      {"local/v2/secret-staging", true, "graphLocalSecrets"},
      {"secret/" + kId1, true, "graphLocalSecrets"},
      {"sync/v1/repository", true, "pending"},
      {"sync/v1/baseline-body", true, "baseline"},
      {"meta/mode", true, "lifecycle"},
      {"archive/v2/catalog", true, "lifecycle"},
      {"local/v2/deletion-intent", true, "lifecycle"},
      {"meta/scope", true, "migrationControl"},
      {"meta/format", true, "migrationControl"},
      {"clone/v1/receipts", true, "migrationControl"},
      {"clone/v2/provenance", true, "migrationControl"},
      {"local/v2/ai-task-definitions", true, "taskDefinitions"},
      {"local/v2/ai-task-history", true, "taskHistory"},
      {"sync/v2/conflicts", false, ""},
      {"graph/v3", false, ""},
      {"Graph/v2", false, ""},
      {"graph/v2 ", false, ""},
      {"local/v2/ai-task-other", false, ""},
      {"secret/", false, ""},
      {"secret/AAAAAAAAAAAAAAAAAAAAAB", false, ""},    // 16 bytes, stray bits in the last character
      {"secret/AAAAAAAAAAAAAAAAAAAAAA==", false, ""},  // padded
      {"secret/AAAAAAAAAAAAAAAAAAAAAAAA", false, ""},  // 24 characters, 18 bytes
      {"secret/AAAAAAAAAAAAAAAAAAAAA", false, ""},     // 21 characters
      {"secret/AAAAAAAAAAAAAAAAAAAA+A", false, ""},    // not the URL-safe alphabet
      {"migration/v2/journal", false, ""},
  };
  for (const Case& c : cases) {
    ManagedKeyCategory got = managedOrdinaryKeyCategory(c.key);
    EXPECT_EQ(got.admitted, c.admitted) << c.key;
    EXPECT_EQ(got.category, c.category) << c.key;
    EXPECT_EQ(Table(Sized({{c.key, 1}})).has_value(), c.admitted) << c.key;
    if (!c.admitted) {
      EXPECT_TRUE(IsMalformed(Table(Sized({{c.key, 1}})))) << c.key;
    }
  }
  EXPECT_FALSE(managedMigrationKeyCategory("graph/v2").admitted);
  EXPECT_EQ(managedMigrationKeyCategory("migration/v2/proof-key").category, "migrationControl");
}

TEST(ManagedKeyTable, PerRecordCapsAtTheLimitAndOneOver) {
  struct Case {
    std::string key;
    std::size_t cap;
    bool migration;
  } cases[] = {
      {"local/v2/secret-staging", 65536, false},      {"sync/v1/repository", 1048576, false},
      {"sync/v1/baseline-body", 1048576, false},      {"meta/mode", 65536, false},
      {"archive/v2/catalog", 65536, false},           {"local/v2/deletion-intent", 65536, false},
      {"clone/v1/receipts", 262144, false},           {"clone/v2/provenance", 524288, false},
      {"local/v2/ai-task-definitions", 524288, false}, {"local/v2/ai-task-history", 65536, false},
      {"migration/v2/journal", 1048576, true},        {"migration/v2/source-index", 1048576, true},
      {"migration/v2/normalizations", 262144, true},  {"migration/v2/proof-key", 256, true},
      {"migration/v2/binding-receipt", 262144, true}, {"migration/v2/state-receipt", 262144, true},
  };
  for (const Case& c : cases) {
    auto check = [&](const vault::Records& r) {
      return c.migration ? validateManagedCategorySet(r, managedMigrationKeyCategory) : Table(r);
    };
    EXPECT_TRUE(check(Sized({{c.key, c.cap}}))) << c.key;
    EXPECT_TRUE(IsStorage(check(Sized({{c.key, c.cap + 1}})))) << c.key;
  }
  // An uncapped key still has the general cap of 8 MiB (and its category's budget below it).
  EXPECT_TRUE(IsStorage(Table(Sized({{"graph/v2", 8388609}}))));
}

TEST(ManagedKeyTable, CategoryBudgetsAtTheLimitAndOneOver) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::size_t>> at_limit;  // the last record grows by one byte
  } cases[] = {
      {"graphLocalSecrets", {{"graph/v2", 2097152}, {"secret/" + kId1, 2097152}, {"secret/" + kId2, 2097152}}},
      {"migrationControl",
       {{"meta/format", 8}, {"meta/scope", 262136}, {"clone/v1/receipts", 262144}, {"clone/v2/provenance", 524288}}},
      {"lifecycle", {{"meta/mode", 32768}, {"local/v2/deletion-intent", 16384}, {"archive/v2/catalog", 16384}}},
      {"pending", {{"sync/v1/repository", 1048576}}},
      {"baseline", {{"sync/v1/baseline-body", 1048576}}},
      {"taskDefinitions", {{"local/v2/ai-task-definitions", 524288}}},
      {"taskHistory", {{"local/v2/ai-task-history", 65536}}},
  };
  for (const Case& c : cases) {
    vault::Records r;
    for (const auto& [key, size] : c.at_limit) PutRecordBytes(r, key, std::string(size, 'x'));
    EXPECT_TRUE(Table(r)) << c.name;
    PutRecordBytes(r, c.at_limit.back().first, std::string(c.at_limit.back().second + 1, 'x'));
    EXPECT_TRUE(IsStorage(Table(r))) << c.name;
  }
  // The migration control vault's one category has the same 1 MiB budget.
  vault::Records control = Sized({{"migration/v2/journal", 786432}, {"migration/v2/state-receipt", 262144}});
  EXPECT_TRUE(validateManagedCategorySet(control, managedMigrationKeyCategory));
  PutRecordBytes(control, "migration/v2/proof-key", "k");
  EXPECT_TRUE(IsStorage(validateManagedCategorySet(control, managedMigrationKeyCategory)));
}

// A map of two records (each under the 8 MiB record cap) that encodes to exactly `size` bytes;
// the second key's length picks the residue, since base64 grows in steps of 4.
vault::Records EncodingTo(std::size_t size) {
  for (std::size_t key_length = 1; key_length <= 4; ++key_length) {
    vault::Records r;
    PutRecordBytes(r, "a", std::string(6000000, 'v'));
    const std::string key(key_length, 'k');
    PutRecordBytes(r, key, "");
    std::size_t rest = size - vault::RecordDocumentSize(r);
    if (rest % 4 != 0) continue;
    PutRecordBytes(r, key, std::string(rest / 4 * 3, 'w'));
    return r;
  }
  return {};
}

TEST(ManagedCapacity, EncodedSizeLimitsForOrdinaryAndLifecycleWrites) {
  struct Case {
    std::size_t encoded;
    bool ordinary, lifecycle;
  } cases[] = {
      {12517376, true, true},
      {12517377, false, true},
      {12582912, false, true},
      {12582913, false, false},
  };
  for (const Case& c : cases) {
    vault::Records r = EncodingTo(c.encoded);
    ASSERT_EQ(vault::RecordDocumentSize(r), c.encoded);
    EXPECT_EQ(validateManagedCapacity(r, false).has_value(), c.ordinary) << c.encoded;
    EXPECT_EQ(validateManagedCapacity(r, true).has_value(), c.lifecycle) << c.encoded;
    if (!c.ordinary) {
      EXPECT_TRUE(IsStorage(validateManagedCapacity(r, false))) << c.encoded;
    }
    vault::WipeRecords(r);
  }
  // Any one record above 8 MiB is refused whatever the total.
  EXPECT_TRUE(IsStorage(validateManagedCapacity(Sized({{"k", 8388609}}), true)));
  EXPECT_TRUE(validateManagedCapacity(Sized({{"k", 8388608}}), true));
}

class ManagedCategoryOpenTest : public testing::DataRootTest {};

TEST_F(ManagedCategoryOpenTest, AVaultHoldingAConflictRecordOrAnOversizeModeDoesNotOpen) {
  LocalContext local = Local();
  Access made = Create(local);
  ASSERT_TRUE(made.Store);
  made.Store->Close();
  Result<vault::Records> good = testing::ReadRawVault(local.Path());
  ASSERT_TRUE(good);
  struct Case {
    std::string key;
    std::string value;
    const Error& want;
  } cases[] = {
      {"sync/v2/conflicts", "{}", ErrMalformed()},
      {"sync/v2/conflicts", "", ErrMalformed()},
      {"secret/AAAAAAAAAAAAAAAAAAAAAB", "s", ErrMalformed()},
      {"meta/mode", std::string(65537, ' '), vault::privatefile::ErrStorageFailure()},
  };
  for (const Case& c : cases) {
    vault::Records r = CopyRecords(*good);
    PutRecordBytes(r, c.key, c.value);
    std::filesystem::remove_all(data_);
    ASSERT_TRUE(testing::WriteRawVault(local.Path(), r));
    Result<Access> opened = OpenManagedGraph(local, testing::PassphraseBytes(), testing::Cheap());
    ASSERT_FALSE(opened) << c.key;
    EXPECT_TRUE(Is(opened.error(), c.want)) << c.key << ": " << opened.error().Text();
  }
  std::filesystem::remove_all(data_);
  ASSERT_TRUE(testing::WriteRawVault(local.Path(), *good));
  Result<Access> reopened = OpenManagedGraph(local, testing::PassphraseBytes(), testing::Cheap());
  ASSERT_TRUE(reopened) << reopened.error().Text();
  reopened->Store->Close();
}

}  // namespace
}  // namespace kiv::clients::accountgraph
