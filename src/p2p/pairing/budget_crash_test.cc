// A budget writer killed at every boundary of its write (both sides of each fsync and the step
// before the move) leaves the old count or the new one, never a torn file, and at most its
// temporary file beside it; an attempt debited by a process that then died counts as failed at the
// next open, the fifth one locking the password there.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/durable/kill_points_testing.h"
#include "base/durable/test_dir.h"
#include "p2p/pairing/budget.h"

namespace kiv::p2p::pairing {
namespace {

using durable::testing::ListDir;
using durable::testing::ReadWhole;
using durable::testing::RunKilledAt;
using durable::testing::TestDir;
using durable::testing::WriteWhole;

constexpr std::int64_t kT0 = 1'800'000'000;
constexpr std::uint64_t kGen = 7;

std::string Read(const std::string& path) {
  std::string s;
  ReadWhole(path, s);
  return s;
}

// Removes the writer's temporary files and fails on anything else beside the budget file.
void ClearLeftovers(const std::string& dir) {
  for (const std::string& name : ListDir(dir)) {
    if (name == kAttemptBudgetFileName) continue;
    EXPECT_EQ(name.rfind(kAttemptBudgetTempPrefix, 0), 0u) << "unexpected file " << name;
    std::remove((dir + "/" + name).c_str());
  }
}

struct Operation {
  const char* name;
  unattendedBudgetRecord start;
  std::function<Status(DurableUnattendedAttemptBudget&)> run;
};

unattendedBudgetRecord Counted(std::uint64_t failures, std::uint64_t pending) {
  unattendedBudgetRecord r;
  r.Generation = kGen;
  r.consecutive_failures = failures;
  r.pending_debits = pending;
  r.last_observed_unix = kT0 - 10;
  r.next_attempt_unix = kT0 - 9;
  return r;
}

TEST(AttemptBudgetCrash, EveryWriteLeavesTheOldOrTheNewRecord) {
  const Operation ops[] = {
      {"debit", Counted(2, 0), [](auto& b) { return b.debit(kGen); }},
      {"fail starting the lockout", Counted(5, 1), [](auto& b) { return b.fail(kGen); }},
      {"success", Counted(3, 1), [](auto& b) { return b.success(kGen); }},
  };
  for (const Operation& op : ops) {
    TestDir dir;
    const std::string path = dir / std::string(kAttemptBudgetFileName);
    const std::string old_bytes = EncodeAttemptBudgetRecord(op.start);
    std::string new_bytes;
    int kills = 0;
    for (int at = 1; at < 32; ++at) {
      ASSERT_TRUE(WriteWhole(path, old_bytes));
      FakeClock clock(Time::FromUnixSeconds(kT0));
      std::unique_ptr<DurableUnattendedAttemptBudget> budget;
      // The budget is opened before counting starts; a pending debit is put back afterwards so
      // that the operation sees it (the open would have recovered it).
      std::optional<std::string> killed = RunKilledAt(
          at, [&] { return static_cast<bool>(op.run(*budget)); },
          [&] {
            auto b = OpenDurableUnattendedAttemptBudget(path, &clock);
            if (!b) return false;
            budget = std::move(*b);
            return WriteWhole(path, old_bytes);
          });
      const std::string now = Read(path);
      ASSERT_TRUE(DecodeAttemptBudgetRecord(now)) << op.name << ": torn after " << (killed ? *killed : "the end");
      if (!killed) {
        EXPECT_NE(now, old_bytes) << op.name;
        EXPECT_GE(kills, 4) << op.name << ": the write has a boundary at each fsync and before the move";
        break;
      }
      ++kills;
      EXPECT_TRUE(now == old_bytes || new_bytes.empty() || now == new_bytes) << op.name << " at " << *killed;
      if (now != old_bytes) new_bytes = now;
      ClearLeftovers(dir.path());
      ASSERT_LT(at, 31) << op.name << " never completed";
    }
  }
}

TEST(AttemptBudgetCrash, ADebitLeftUnsettledByAKilledProcessIsAFailureAtTheNextOpen) {
  for (std::uint64_t before : {0u, 4u}) {
    TestDir dir;
    const std::string path = dir / std::string(kAttemptBudgetFileName);
    ASSERT_TRUE(WriteWhole(path, EncodeAttemptBudgetRecord(Counted(before, 0))));
    // The child debits and is killed before it can settle the attempt.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FakeClock clock(Time::FromUnixSeconds(kT0));
      auto b = OpenDurableUnattendedAttemptBudget(path, &clock);
      if (b && (*b)->debit(kGen)) raise(SIGKILL);
      _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child's debit failed";
    ASSERT_EQ(DecodeAttemptBudgetRecord(Read(path))->pending_debits, 1u);

    FakeClock clock(Time::FromUnixSeconds(kT0 + 30));
    auto b = OpenDurableUnattendedAttemptBudget(path, &clock);
    ASSERT_TRUE(b);
    unattendedBudgetRecord r = *DecodeAttemptBudgetRecord(Read(path));
    EXPECT_EQ(r.pending_debits, 0u);
    EXPECT_EQ(r.consecutive_failures, before + 1);
    EXPECT_EQ(r.last_observed_unix, kT0 + 30);
    if (before + 1 == kAttemptBudgetFailures) {
      EXPECT_EQ(r.locked_until_unix, kT0 + 30 + 900) << "the fifth abandoned attempt locks at open";
      Status s = (*b)->check(kGen);
      EXPECT_TRUE(!s && Is(s.error(), ErrUnattendedPasswordLocked()));
    } else {
      EXPECT_EQ(r.locked_until_unix, 0);
      EXPECT_TRUE((*b)->check(kGen));
    }
  }
}

TEST(AttemptBudgetCrash, TheRecoveryAtOpenLeavesTheOldOrTheNewRecord) {
  TestDir dir;
  const std::string path = dir / std::string(kAttemptBudgetFileName);
  const std::string old_bytes = EncodeAttemptBudgetRecord(Counted(5, 1));
  int kills = 0;
  for (int at = 1; at < 32; ++at) {
    ASSERT_TRUE(WriteWhole(path, old_bytes));
    FakeClock clock(Time::FromUnixSeconds(kT0));
    std::optional<std::string> killed =
        RunKilledAt(at, [&] { return static_cast<bool>(OpenDurableUnattendedAttemptBudget(path, &clock)); });
    auto r = DecodeAttemptBudgetRecord(Read(path));
    ASSERT_TRUE(r) << "torn after " << (killed ? *killed : "the end");
    if (!killed) {
      EXPECT_EQ(r->pending_debits, 0u);
      EXPECT_EQ(r->locked_until_unix, kT0 + 900);
      EXPECT_GE(kills, 4);
      return;
    }
    ++kills;
    EXPECT_TRUE(Read(path) == old_bytes || (r->pending_debits == 0 && r->locked_until_unix == kT0 + 900)) << *killed;
    ClearLeftovers(dir.path());
  }
  FAIL() << "the open never completed";
}

}  // namespace
}  // namespace kiv::p2p::pairing
