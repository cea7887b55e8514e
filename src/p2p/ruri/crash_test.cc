// A paired-store writer killed at every boundary of its commit (each named step and both sides
// of every fsync) leaves the old store or the new one, never a torn file, and the next run
// completes what was interrupted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/durable/kill_points_testing.h"
#include "p2p/ruri/hostaccess_testing.h"

namespace kiv::p2p::ruri {
namespace {

using durable::testing::ListDir;
using durable::testing::RunKilledAt;
using registry::testing::DevicePub;
using testing::HostFixture;
using registry::testing::Principal;

// Removes what an interrupted writer may leave besides the store (its temporary files), and
// checks that nothing else is there.
void ExpectOnlyLeftovers(const std::string& dir, const std::vector<std::string>& keep, const std::string& temp_prefix) {
  for (const std::string& name : ListDir(dir)) {
    bool kept = false;
    for (const std::string& k : keep) kept = kept || name == k;
    if (kept) continue;
    EXPECT_EQ(name.rfind(temp_prefix, 0), 0u) << "unexpected file " << name;
    std::remove((dir + "/" + name).c_str());
  }
}

TEST(PairedStoreCrash, AppendLeavesTheOldOrTheNewFirstForm) {
  HostFixture f;
  ASSERT_TRUE(AppendPairedEntry(f.path, "A", DevicePub(1), "", 0, ""));
  const std::string old_bytes = f.Bytes();
  int kills = 0;
  for (int at = 1; at < 64; ++at) {
    std::optional<std::string> killed = RunKilledAt(at, [&] {
      return static_cast<bool>(AppendPairedEntry(f.path, "B", DevicePub(2), "", 0, ""));
    });
    const std::string now = f.Bytes();
    Result<PairedStore> s = LoadPairedStore(f.path);
    ASSERT_TRUE(s) << "torn after " << (killed ? *killed : "the end") << ": " << s.error().Text();
    if (!killed) {
      EXPECT_EQ(s->entries.size(), 2u);
      EXPECT_GT(kills, 2);
      return;
    }
    ++kills;
    EXPECT_TRUE(now == old_bytes || s->entries.size() == 2u) << *killed;
    ExpectOnlyLeftovers(f.dir.path(), {"paired.json", "paired.json.lock"}, ".paired-");
    ASSERT_TRUE(durable::testing::WriteWhole(f.path, old_bytes));
  }
  FAIL() << "the append never completed";
}

TEST(PairedStoreCrash, ATransactionLeavesTheOldOrTheNewFile) {
  HostFixture f;
  ASSERT_TRUE(f.Init());
  const std::string old_bytes = f.Bytes();
  const registry::HostAccessEvent e = f.Enroll(Principal(1), 1);
  std::string new_bytes;
  int kills = 0;
  for (int at = 1; at < 64; ++at) {
    std::optional<std::string> killed =
        RunKilledAt(at, [&] { return static_cast<bool>(f.store.CommitEnrollment(0, "Laptop", e, "", {})); });
    const std::string now = f.Bytes();
    ASSERT_TRUE(decodePairedV2(now)) << "torn after " << (killed ? *killed : "the end");
    if (!killed) {
      EXPECT_NE(now, old_bytes);
      EXPECT_GT(kills, 3);
      return;
    }
    ++kills;
    if (now != old_bytes) {
      // Killed after the replace: the new file is whole, and the repeat writes nothing more.
      EXPECT_TRUE(LoadPairedStore(f.path)->LookupBinding(Principal(1), f.h.host_id)) << *killed;
    }
    ExpectOnlyLeftovers(f.dir.path(), {"paired.json", "paired.json.lock"}, ".paired-access-");
    ASSERT_TRUE(durable::testing::WriteWhole(f.path, old_bytes));
  }
  FAIL() << "the transaction never completed";
}

// Killed anywhere in a migration, the store is still the first form or already the whole second
// form; running the migration again gives exactly the output of an uninterrupted run.
TEST(PairedStoreCrash, AnInterruptedMigrationCompletesIdentically) {
  HostFixture reference;
  ASSERT_TRUE(AppendPairedEntry(reference.path, Principal(1), DevicePub(1), "Laptop", 1767225600, "on"));
  ASSERT_TRUE(AppendPairedEntry(reference.path, Principal(2), DevicePub(2), "", 0, ""));
  const std::string first_form = reference.Bytes();
  ASSERT_TRUE(reference.store.MigrateV1(reference.h.key.priv, {}));
  const std::string migrated = reference.Bytes();

  std::vector<std::string> seen;
  for (int at = 1; at < 64; ++at) {
    HostFixture f;
    ASSERT_TRUE(durable::testing::WriteWhole(f.path, first_form));
    std::optional<std::string> killed =
        RunKilledAt(at, [&] { return static_cast<bool>(f.store.MigrateV1(f.h.key.priv, {})); });
    const std::string now = f.Bytes();
    EXPECT_TRUE(now == first_form || now == migrated) << "torn after " << (killed ? *killed : "the end");
    if (!killed) {
      EXPECT_EQ(now, migrated);
      // The kills landed before the backup, inside it, between it and the replace, and after.
      EXPECT_GE(seen.size(), 6u);
      bool backup_step = false;
      for (const std::string& s : seen) backup_step = backup_step || s == "paired-backup-written";
      EXPECT_TRUE(backup_step);
      return;
    }
    seen.push_back(*killed);
    ExpectOnlyLeftovers(f.dir.path(), {"paired.json", "paired.json.lock", "paired.pre-v2.backup"}, ".paired-access-");
    Result<PairedStore> rerun = f.store.MigrateV1(f.h.key.priv, {});
    ASSERT_TRUE(rerun) << "after " << *killed << ": " << rerun.error().Text();
    EXPECT_EQ(f.Bytes(), migrated) << "after " << *killed;
  }
  FAIL() << "the migration never completed";
}

}  // namespace
}  // namespace kiv::p2p::ruri
