// Listing and removing first-form paired phones, and aborting an expired enrolment in the
// outbox: their matches, refusals, another process's writer lock, and a writer killed at every
// step of its commit.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "base/durable/kill_points_testing.h"
#include "p2p/directorystore/lock_testing.h"
#include "p2p/registry/ledger.h"
#include "p2p/ruri/hostaccess.h"
#include "p2p/ruri/hostaccess_testing.h"
#include "p2p/ruri/paired.h"

namespace kiv::p2p::ruri {
namespace {

using durable::testing::RunKilledAt;
using registry::testing::DevicePub;
using registry::testing::Id;
using registry::testing::Principal;
using testing::HostFixture;

constexpr std::int64_t kExpiry = 1767225600;

std::string Verdict(const Status& s) { return s ? "ok" : s.error().Text(); }
template <class T>
std::string Verdict(const Result<T>& r) {
  return r ? "ok" : r.error().Text();
}

std::string Fingerprint(unsigned device) {
  PairedEntry e;
  e.DevicePub = DevicePub(device);
  return PairedEntryFingerprint(e);
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(PairedStoreOps, EntriesAreCopiesAndTheSecondFormIsRefused) {
  HostFixture f;
  Result<PairedStore> empty = LoadPairedStore(f.path);
  ASSERT_TRUE(empty);
  EXPECT_EQ(Verdict(empty->Entries()), "ok");
  EXPECT_TRUE(empty->Entries()->empty());
  ASSERT_TRUE(AppendPairedEntry(f.path, "A", DevicePub(1), "Phone", 5, ""));
  ASSERT_TRUE(AppendPairedEntry(f.path, "B", DevicePub(2), "", 0, "on"));
  Result<PairedStore> s = LoadPairedStore(f.path);
  ASSERT_TRUE(s);
  Result<std::vector<PairedEntry>> list = s->Entries();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Principal, "A");
  EXPECT_EQ((*list)[1].ApprovalPolicy, "on");
  (*list)[0].DevicePub[0] = std::byte{0xff};
  EXPECT_EQ(s->entries[0].DevicePub, DevicePub(1)) << "the listing shares the store's key bytes";

  HostFixture g;
  ASSERT_TRUE(g.Init());
  EXPECT_EQ(Verdict(LoadPairedStore(g.path)->Entries()), "ruri: Host access storage activation disabled");
}

TEST(PairedStoreOps, RemovePairedEntrySelections) {
  struct Row {
    const char* name;
    std::string principal, fingerprint;
    bool twin;  // a second entry with the same principal and key
    const char* want;
    std::vector<std::string> left;
  };
  const Row rows[] = {
      {"the one phone", "A", Fingerprint(1), false, "ok", {"B"}},
      {"upper-case hexadecimal", "A", Upper(Fingerprint(1)), false, "ruri: stale or ambiguous phone selection", {"A", "B"}},
      {"another principal's phone", "B", Fingerprint(1), false, "ruri: stale or ambiguous phone selection", {"A", "B"}},
      {"a key no entry holds", "A", Fingerprint(9), false, "ruri: stale or ambiguous phone selection", {"A", "B"}},
      {"two entries of one principal and key", "A", Fingerprint(1), true, "ruri: stale or ambiguous phone selection",
       {"A", "B", "A"}},
  };
  for (const Row& r : rows) {
    HostFixture f;
    std::vector<PairedEntry> entries;
    for (const auto& [principal, device] : {std::pair{"A", 1u}, std::pair{"B", 2u}}) {
      PairedEntry e;
      e.Principal = principal;
      e.DevicePub = DevicePub(device);
      entries.push_back(e);
    }
    if (r.twin) entries.push_back(entries[0]);
    ASSERT_TRUE(writePairedStoreAtomic(f.path, entries)) << r.name;
    const std::string before = f.Bytes();
    Result<PairedStore> got = RemovePairedEntry(f.path, r.principal, r.fingerprint);
    EXPECT_EQ(Verdict(got), r.want) << r.name;
    if (!got) {
      EXPECT_EQ(f.Bytes(), before) << r.name << ": written on a refusal";
    }
    std::vector<std::string> left;
    Result<PairedStore> now = LoadPairedStore(f.path);
    ASSERT_TRUE(now) << r.name;
    for (const PairedEntry& e : now->entries) left.push_back(e.Principal);
    EXPECT_EQ(left, r.left) << r.name;
    if (got) {
      EXPECT_EQ(got->entries.size(), r.left.size()) << r.name << ": the store as loaded again";
    }
  }
  HostFixture second;
  ASSERT_TRUE(second.Init());
  EXPECT_EQ(Verdict(RemovePairedEntry(second.path, "A", Fingerprint(1))),
            "ruri: Host access storage activation disabled");
}

// Another process holds the writer lock: both writers fail at once with the lock's error and
// write nothing; once it lets go they go ahead.
TEST(PairedStoreOps, AnotherProcesssWriterLockFailsAtOnce) {
  HostFixture f;
  ASSERT_TRUE(AppendPairedEntry(f.path, "A", DevicePub(1), "", 0, ""));
  HostFixture g;
  ASSERT_TRUE(g.Init());
  const std::string p = Principal(1);
  const registry::HostAccessState s0 = g.State(p);
  const registry::HostAccessEvent e = g.Enroll(p, 1);
  ASSERT_TRUE(g.store.CommitEnrollment(0, "Laptop", e, "", {g.Authorize(s0, 1, kExpiry, "Laptop")}));

  directorystore::testing::LockHeldElsewhere first(f.path);
  directorystore::testing::LockHeldElsewhere second(g.path);
  ASSERT_TRUE(first.Held());
  ASSERT_TRUE(second.Held());
  const std::string f_before = f.Bytes(), g_before = g.Bytes();
  const MonoTime start = SystemClock().Monotonic();
  Result<PairedStore> removed = RemovePairedEntry(f.path, "A", Fingerprint(1));
  Status aborted = g.store.AbortExpiredEnrollment(e.TransactionID, Time::FromUnixSeconds(kExpiry));
  EXPECT_LT(SystemClock().Monotonic() - start, std::chrono::seconds(1)) << "a writer waited for the lock";
  Result<std::unique_ptr<directorystore::Lock>> probe = directorystore::AcquireLock(f.path);
  ASSERT_FALSE(probe);
  EXPECT_EQ(Verdict(removed), probe.error().Text());
  EXPECT_FALSE(aborted);
  EXPECT_EQ(f.Bytes(), f_before);
  EXPECT_EQ(g.Bytes(), g_before);
  ASSERT_TRUE(first.LetGo());
  ASSERT_TRUE(second.LetGo());
  EXPECT_EQ(Verdict(RemovePairedEntry(f.path, "A", Fingerprint(1))), "ok");
  EXPECT_EQ(Verdict(g.store.AbortExpiredEnrollment(e.TransactionID, Time::FromUnixSeconds(kExpiry))), "ok");
}

TEST(HostAccessStoreOps, AbortExpiredEnrollmentAtItsExpiryAndNotBefore) {
  HostFixture f;
  ASSERT_TRUE(f.Init());
  const std::string p = Principal(1);
  const registry::HostAccessState s0 = f.State(p);
  const registry::HostAccessEvent e = f.Enroll(p, 1);
  ASSERT_TRUE(f.store.CommitEnrollment(0, "Laptop", e, "", {f.Authorize(s0, 1, kExpiry, "Laptop")}));
  const std::string before = f.Bytes();
  struct Row {
    const char* name;
    std::string transaction;
    std::int64_t now;
    const char* want;
  };
  const Row rows[] = {
      {"one second early", e.TransactionID, kExpiry - 1, "registry: invalid Host access authority"},
      {"another transaction", Id("other", 1), kExpiry, "registry: invalid Host access authority"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Verdict(f.store.AbortExpiredEnrollment(r.transaction, Time::FromUnixSeconds(r.now))), r.want) << r.name;
    EXPECT_EQ(f.Bytes(), before) << r.name;
  }
  EXPECT_EQ(Verdict(f.store.AbortExpiredEnrollment(e.TransactionID, Time::FromUnixSeconds(kExpiry))), "ok");
  EXPECT_EQ(LoadPairedStore(f.path)->HostAccessOutbox(e.TransactionID)->Phase, "aborted-signal");
  EXPECT_EQ(Verdict(f.store.AbortExpiredEnrollment(e.TransactionID, Time::FromUnixSeconds(kExpiry + 60))),
            "registry: invalid Host access authority")
      << "an item already aborted";

  // An acknowledged enrolment is no longer pending and cannot be aborted.
  HostFixture g;
  ASSERT_TRUE(g.Init());
  const registry::HostAccessEvent acked = g.Enroll(p, 2);
  ASSERT_TRUE(g.store.CommitEnrollment(0, "Tablet", acked, "", {g.Authorize(g.State(p), 2, kExpiry, "Tablet")}));
  ASSERT_TRUE(g.Ack(acked));
  EXPECT_EQ(Verdict(g.store.AbortExpiredEnrollment(acked.TransactionID, Time::FromUnixSeconds(kExpiry))),
            "registry: invalid Host access authority");
  HostFixture off{};
  off.store.Enable = false;
  EXPECT_EQ(Verdict(off.store.AbortExpiredEnrollment(e.TransactionID, Time::FromUnixSeconds(kExpiry))),
            "ruri: Host access storage activation disabled");
}

// Removes what an interrupted writer may leave besides the store (its temporary files).
void DropLeftovers(const std::string& dir, const std::string& temp_prefix) {
  for (const std::string& name : durable::testing::ListDir(dir)) {
    if (name == "paired.json" || name == "paired.json.lock") continue;
    EXPECT_EQ(name.rfind(temp_prefix, 0), 0u) << "unexpected file " << name;
    std::remove((dir + "/" + name).c_str());
  }
}

TEST(PairedStoreOpsCrash, RemoveLeavesTheOldOrTheNewFirstForm) {
  HostFixture f;
  ASSERT_TRUE(AppendPairedEntry(f.path, "A", DevicePub(1), "", 0, ""));
  ASSERT_TRUE(AppendPairedEntry(f.path, "B", DevicePub(2), "", 0, ""));
  const std::string old_bytes = f.Bytes();
  int kills = 0;
  for (int at = 1; at < 64; ++at) {
    std::optional<std::string> killed =
        RunKilledAt(at, [&] { return static_cast<bool>(RemovePairedEntry(f.path, "A", Fingerprint(1))); });
    Result<PairedStore> s = LoadPairedStore(f.path);
    ASSERT_TRUE(s) << "torn after " << (killed ? *killed : "the end") << ": " << s.error().Text();
    if (!killed) {
      ASSERT_EQ(s->entries.size(), 1u);
      EXPECT_EQ(s->entries[0].Principal, "B");
      EXPECT_GT(kills, 2);
      return;
    }
    ++kills;
    EXPECT_TRUE(f.Bytes() == old_bytes || s->entries.size() == 1u) << *killed;
    DropLeftovers(f.dir.path(), ".paired-");
    ASSERT_TRUE(durable::testing::WriteWhole(f.path, old_bytes));
  }
  FAIL() << "the removal never completed";
}

TEST(PairedStoreOpsCrash, AbortLeavesTheOldOrTheNewFile) {
  HostFixture f;
  ASSERT_TRUE(f.Init());
  const std::string p = Principal(1);
  const registry::HostAccessState s0 = f.State(p);
  const registry::HostAccessEvent e = f.Enroll(p, 1);
  ASSERT_TRUE(f.store.CommitEnrollment(0, "Laptop", e, "", {f.Authorize(s0, 1, kExpiry, "Laptop")}));
  const std::string old_bytes = f.Bytes();
  int kills = 0;
  for (int at = 1; at < 64; ++at) {
    std::optional<std::string> killed = RunKilledAt(at, [&] {
      return static_cast<bool>(f.store.AbortExpiredEnrollment(e.TransactionID, Time::FromUnixSeconds(kExpiry)));
    });
    Result<PairedStore> s = LoadPairedStore(f.path);
    ASSERT_TRUE(s && s->access) << "torn after " << (killed ? *killed : "the end");
    const std::string phase = s->HostAccessOutbox(e.TransactionID)->Phase;
    if (!killed) {
      EXPECT_EQ(phase, "aborted-signal");
      EXPECT_GT(kills, 2);
      return;
    }
    ++kills;
    EXPECT_TRUE(f.Bytes() == old_bytes || phase == "aborted-signal") << *killed;
    DropLeftovers(f.dir.path(), ".paired-access-");
    ASSERT_TRUE(durable::testing::WriteWhole(f.path, old_bytes));
  }
  FAIL() << "the abort never completed";
}

}  // namespace
}  // namespace kiv::p2p::ruri
