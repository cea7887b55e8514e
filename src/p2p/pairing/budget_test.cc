// The durable attempt budget on a real folder under the fake clock: the count, the 900 s lockout,
// one debit per second and per settled attempt, generations, clock anomalies, corrupt files, write
// failures and the recovery of attempts a previous process left unsettled.
#include "p2p/pairing/budget.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/durable/test_dir.h"

namespace kiv::p2p::pairing {
namespace {

using durable::testing::ListDir;
using durable::testing::ReadWhole;
using durable::testing::TestDir;
using durable::testing::WriteWhole;

constexpr std::int64_t kT0 = 1'800'000'000;
constexpr std::uint64_t kGen = 3;

struct Fixture {
  TestDir dir;
  FakeClock clock{Time::FromUnixSeconds(kT0)};
  std::string path = dir / std::string(kAttemptBudgetFileName);

  std::unique_ptr<DurableUnattendedAttemptBudget> Open() {
    auto b = OpenDurableUnattendedAttemptBudget(path, &clock);
    EXPECT_TRUE(b) << b.error().Text();
    return b ? std::move(*b) : nullptr;
  }
  std::string Bytes() const {
    std::string s;
    ReadWhole(path, s);
    return s;
  }
  unattendedBudgetRecord Record() const {
    auto r = DecodeAttemptBudgetRecord(Bytes());
    EXPECT_TRUE(r);
    return r ? *r : unattendedBudgetRecord{};
  }
  void Seconds(int s) { clock.Advance(std::chrono::seconds(s)); }
  std::int64_t Now() const { return clock.Now().UnixSeconds(); }
};

bool IsLocked(const Status& s) { return !s && Is(s.error(), ErrUnattendedPasswordLocked()); }
bool IsBusy(const Status& s) { return !s && Is(s.error(), ErrConnectFactorBusy()); }
bool IsUnavailable(const Status& s) { return !s && Is(s.error(), ErrAttemptStoreUnavailable()); }

// One failed attempt: debit, then fail, then the next second.
void FailOnce(Fixture& f, DurableUnattendedAttemptBudget& b) {
  ASSERT_TRUE(b.debit(kGen));
  ASSERT_TRUE(b.fail(kGen));
  f.Seconds(1);
}

TEST(AttemptBudget, TheFirstDebitWritesTheGoldenRecord) {
  Fixture f;
  auto b = f.Open();
  EXPECT_TRUE(b->check(kGen));
  EXPECT_TRUE(ListDir(f.dir.path()).empty()) << "check writes nothing";
  ASSERT_TRUE(b->debit(kGen));
  EXPECT_EQ(f.Bytes(),
            "{\"v\":1,\"generation\":3,\"consecutiveFailures\":1,\"pendingDebits\":1,\"lastObservedUnix\":1800000000,"
            "\"nextAttemptUnix\":1800000001,\"lockedUntilUnix\":0,\"lockoutStarts\":null,\"localUnlockRequired\":false}");
  struct stat st {};
  ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ListDir(f.dir.path()), std::vector<std::string>{std::string(kAttemptBudgetFileName)});
}

// The file as later readers meet it, in each state a run leaves it: an attempt pending, one
// failure settled, locked after the fifth. KIV_WRITE_BUDGET_GOLDENS=1 writes the files anew.
TEST(AttemptBudget, EachStateIsWrittenAsItsGolden) {
  Fixture f;
  auto b = f.Open();
  std::vector<std::pair<std::string, std::string>> states;
  ASSERT_TRUE(b->debit(kGen));
  states.emplace_back("pending", f.Bytes());
  ASSERT_TRUE(b->fail(kGen));
  states.emplace_back("failed", f.Bytes());
  f.Seconds(1);
  for (int i = 0; i < 4; ++i) FailOnce(f, *b);
  states.emplace_back("locked", f.Bytes());
  const bool write = std::getenv("KIV_WRITE_BUDGET_GOLDENS") != nullptr;
  for (const auto& [state, text] : states) {
    const std::string path = std::string(KIV_BUDGET_GOLDENS) + "/unattended-attempt-budget.v1." + state + ".golden";
    if (write) {
      ASSERT_TRUE(WriteWhole(path, text)) << path;
    }
    std::string golden;
    ASSERT_TRUE(ReadWhole(path, golden)) << path;
    EXPECT_EQ(text, golden) << state;
    // What is checked in reads back as a record that is written the same again.
    auto record = DecodeAttemptBudgetRecord(golden);
    ASSERT_TRUE(record) << state;
    EXPECT_EQ(EncodeAttemptBudgetRecord(*record), golden) << state;
  }
}

TEST(AttemptBudget, FiveFailuresLockThePasswordFor900Seconds) {
  Fixture f;
  auto b = f.Open();
  for (int i = 0; i < 4; ++i) FailOnce(f, *b);
  EXPECT_EQ(f.Record().locked_until_unix, 0) << "four failures do not lock";
  ASSERT_TRUE(b->debit(kGen));
  const std::int64_t fifth = f.Now();
  ASSERT_TRUE(b->fail(kGen));
  unattendedBudgetRecord r = f.Record();
  EXPECT_EQ(r.consecutive_failures, 5u);
  EXPECT_EQ(r.pending_debits, 0u);
  EXPECT_EQ(r.locked_until_unix, fifth + 900);
  EXPECT_EQ(r.lockout_starts, std::vector<std::int64_t>{fifth});
  EXPECT_EQ(f.Bytes(),
            "{\"v\":1,\"generation\":3,\"consecutiveFailures\":5,\"pendingDebits\":0,\"lastObservedUnix\":1800000004,"
            "\"nextAttemptUnix\":1800000005,\"lockedUntilUnix\":1800000904,\"lockoutStarts\":[1800000004],"
            "\"localUnlockRequired\":false}");

  EXPECT_TRUE(IsLocked(b->check(kGen)));
  EXPECT_TRUE(IsLocked(b->debit(kGen)));
  f.Seconds(899);
  EXPECT_TRUE(IsLocked(b->check(kGen))) << "one second before the end";
  EXPECT_TRUE(IsLocked(b->debit(kGen)));
  f.Seconds(1);
  EXPECT_TRUE(b->check(kGen));
  // The first load after the lockout clears the count: the next debit is the first again.
  ASSERT_TRUE(b->debit(kGen));
  r = f.Record();
  EXPECT_EQ(r.consecutive_failures, 1u);
  EXPECT_EQ(r.locked_until_unix, 0);
  EXPECT_EQ(r.lockout_starts, std::vector<std::int64_t>{fifth}) << "the history stays";
}

TEST(AttemptBudget, SuccessTakesTheDebitBackEvenOnTheFifthAttempt) {
  Fixture f;
  auto b = f.Open();
  for (int i = 0; i < 4; ++i) FailOnce(f, *b);
  ASSERT_TRUE(b->debit(kGen));
  ASSERT_TRUE(b->success(kGen));
  unattendedBudgetRecord r = f.Record();
  EXPECT_EQ(r.consecutive_failures, 0u);
  EXPECT_EQ(r.pending_debits, 0u);
  EXPECT_EQ(r.locked_until_unix, 0);
  EXPECT_EQ(r.last_observed_unix, f.Now());
}

TEST(AttemptBudget, ADebitWhileFiveFailuresStandStartsTheLockoutItself) {
  Fixture f;
  unattendedBudgetRecord five;
  five.Generation = kGen;
  five.consecutive_failures = 5;
  five.last_observed_unix = kT0 - 10;
  ASSERT_TRUE(WriteWhole(f.path, EncodeAttemptBudgetRecord(five)));
  auto b = f.Open();
  EXPECT_TRUE(b->check(kGen)) << "no lockout runs yet";
  EXPECT_TRUE(IsLocked(b->debit(kGen)));
  unattendedBudgetRecord r = f.Record();
  EXPECT_EQ(r.locked_until_unix, kT0 + 900);
  EXPECT_EQ(r.pending_debits, 0u) << "the refused debit counts nothing";
  EXPECT_EQ(r.consecutive_failures, 5u);
}

TEST(AttemptBudget, OneDebitPerSecondAndOneAttemptInFlight) {
  Fixture f;
  auto b = f.Open();
  ASSERT_TRUE(b->debit(kGen));
  ASSERT_TRUE(b->fail(kGen));
  const std::string after_first = f.Bytes();
  EXPECT_TRUE(IsBusy(b->debit(kGen))) << "same second";
  EXPECT_EQ(f.Bytes(), after_first);

  // A second attempt while the first is unsettled is turned away uncounted, so that the first
  // can still succeed.
  f.Seconds(1);
  ASSERT_TRUE(b->debit(kGen));
  const std::string pending = f.Bytes();
  f.Seconds(5);
  EXPECT_TRUE(IsBusy(b->debit(kGen)));
  EXPECT_EQ(f.Bytes(), pending);
  EXPECT_TRUE(b->success(kGen));
  EXPECT_EQ(f.Record().consecutive_failures, 0u);
}

TEST(AttemptBudget, SuccessNeedsExactlyOnePendingAttemptAndNoLockout) {
  struct Case {
    const char* name;
    std::uint64_t failures, pending;
    std::int64_t locked_until;
  };
  const Case cases[] = {
      {"nothing pending", 1, 0, 0},
      {"two pending", 2, 2, 0},
      {"more than five failures", 6, 1, 0},
      {"locked", 5, 1, kT0 + 100},
  };
  for (const Case& c : cases) {
    Fixture f;
    unattendedBudgetRecord r;
    r.Generation = kGen;
    r.consecutive_failures = c.failures;
    r.pending_debits = c.pending;
    r.locked_until_unix = c.locked_until;
    r.last_observed_unix = kT0 - 1;
    ASSERT_TRUE(WriteWhole(f.path, EncodeAttemptBudgetRecord(r)));
    // Opening recovers pending debits; the budget under test is made over the file afterwards.
    auto b = f.Open();
    ASSERT_TRUE(WriteWhole(f.path, EncodeAttemptBudgetRecord(r)));
    const std::string before = f.Bytes();
    EXPECT_TRUE(IsUnavailable(b->success(kGen))) << c.name;
    EXPECT_EQ(f.Bytes(), before) << c.name;
  }
}

TEST(AttemptBudget, ANewPasswordGenerationStartsCleanButKeepsTheTime) {
  Fixture f;
  auto b = f.Open();
  for (int i = 0; i < 5; ++i) FailOnce(f, *b);
  EXPECT_TRUE(IsLocked(b->check(kGen)));
  EXPECT_TRUE(b->check(kGen + 1));
  ASSERT_TRUE(b->debit(kGen + 1));
  unattendedBudgetRecord r = f.Record();
  EXPECT_EQ(r.Generation, kGen + 1);
  EXPECT_EQ(r.consecutive_failures, 1u);
  EXPECT_EQ(r.locked_until_unix, 0);
  EXPECT_EQ(r.lockout_starts, std::nullopt);

  // The stored time still guards a fresh generation against a clock set back.
  Fixture g;
  unattendedBudgetRecord old;
  old.Generation = kGen;
  old.last_observed_unix = kT0 + 50;
  ASSERT_TRUE(WriteWhole(g.path, EncodeAttemptBudgetRecord(old)));
  auto c = g.Open();
  EXPECT_TRUE(IsUnavailable(c->check(kGen + 1)));
  EXPECT_TRUE(IsUnavailable(c->debit(kGen + 1)));
}

TEST(AttemptBudget, GenerationZeroAndAnotherVersionAreRefused) {
  Fixture f;
  auto b = f.Open();
  EXPECT_TRUE(IsUnavailable(b->check(0)));
  EXPECT_TRUE(IsUnavailable(b->debit(0)));
  EXPECT_TRUE(ListDir(f.dir.path()).empty());

  unattendedBudgetRecord v2;
  v2.V = 2;
  v2.Generation = kGen;
  ASSERT_TRUE(WriteWhole(f.path, EncodeAttemptBudgetRecord(v2)));
  auto c = f.Open();  // a well-formed file of another version opens
  ASSERT_TRUE(c);
  EXPECT_TRUE(IsUnavailable(c->check(kGen)));
  EXPECT_TRUE(IsUnavailable(c->debit(kGen)));
  EXPECT_TRUE(IsUnavailable(c->fail(kGen)));
  EXPECT_TRUE(IsUnavailable(c->success(kGen)));
  EXPECT_EQ(f.Record(), v2) << "nothing repairs the file";
}

TEST(AttemptBudget, AClockSetBackStopsTheBudgetUntilReopened) {
  Fixture f;
  auto b = f.Open();
  ASSERT_TRUE(b->debit(kGen));
  ASSERT_TRUE(b->fail(kGen));
  f.Seconds(3);
  ASSERT_TRUE(b->debit(kGen));
  const std::string written = f.Bytes();
  f.clock.SetWallTime(f.clock.Now() - std::chrono::seconds(1));
  EXPECT_TRUE(IsUnavailable(b->check(kGen)));
  // Sticky: the clock running on past the stored time does not revive this budget.
  f.clock.SetWallTime(f.clock.Now() + std::chrono::seconds(10));
  EXPECT_TRUE(IsUnavailable(b->check(kGen)));
  EXPECT_TRUE(IsUnavailable(b->fail(kGen)));
  EXPECT_TRUE(IsUnavailable(b->success(kGen)));
  EXPECT_EQ(f.Bytes(), written);

  // Reopening with a clock before the stored time fails while a debit is pending.
  f.clock.SetWallTime(Time::FromUnixSeconds(kT0 + 2));
  auto reopened = OpenDurableUnattendedAttemptBudget(f.path, &f.clock);
  ASSERT_FALSE(reopened);
  EXPECT_TRUE(Is(reopened.error(), ErrAttemptStoreUnavailable()));
  EXPECT_EQ(f.Bytes(), written);
  // With the clock right again the open recovers the pending debit as a failure.
  f.clock.SetWallTime(Time::FromUnixSeconds(kT0 + 20));
  auto good = f.Open();
  ASSERT_TRUE(good);
  EXPECT_EQ(f.Record().pending_debits, 0u);
  EXPECT_EQ(f.Record().consecutive_failures, 2u);
  EXPECT_TRUE(good->check(kGen));
}

TEST(AttemptBudget, ABackwardStepWithinTheSameSecondIsCaughtInMemory) {
  Fixture f;
  f.clock.SetWallTime(Time::FromUnixSeconds(kT0) + std::chrono::milliseconds(600));
  auto b = f.Open();
  EXPECT_TRUE(b->check(kGen));
  f.clock.SetWallTime(Time::FromUnixSeconds(kT0) + std::chrono::milliseconds(200));
  EXPECT_TRUE(IsUnavailable(b->check(kGen)));
}

TEST(AttemptBudget, AZeroClockFailsTheBudget) {
  Fixture f;
  auto b = f.Open();
  f.clock.SetWallTime(Time());
  EXPECT_TRUE(IsUnavailable(b->check(kGen)));
  f.clock.SetWallTime(Time::FromUnixSeconds(kT0 + 5));
  EXPECT_TRUE(IsUnavailable(b->check(kGen)));
}

TEST(AttemptBudget, OldLockoutStartsAreDroppedOnlyWhenANewLockoutStarts) {
  Fixture f;
  unattendedBudgetRecord r;
  r.Generation = kGen;
  r.consecutive_failures = 4;
  r.last_observed_unix = kT0 - 100;
  r.lockout_starts = std::vector<std::int64_t>{kT0 - 90'000, kT0 - 86'400, kT0 - 3'600};
  r.local_unlock_required = true;  // read, and ignored
  std::string text = EncodeAttemptBudgetRecord(r);
  text.replace(text.find("false"), 5, "true");
  ASSERT_TRUE(WriteWhole(f.path, text));
  ASSERT_NE(f.Bytes().find("\"localUnlockRequired\":true"), std::string::npos);
  auto b = f.Open();
  EXPECT_TRUE(b->check(kGen)) << "a stored unlock requirement has no effect";
  ASSERT_TRUE(b->debit(kGen));
  unattendedBudgetRecord after = f.Record();
  EXPECT_EQ(after.lockout_starts, r.lockout_starts) << "no lockout started: the history is kept whole";
  EXPECT_FALSE(after.local_unlock_required);
  ASSERT_TRUE(b->fail(kGen));  // the fifth
  EXPECT_EQ(f.Record().lockout_starts, (std::vector<std::int64_t>{kT0 - 86'400, kT0 - 3'600, kT0}));
}

TEST(AttemptBudget, CorruptFilesAreRefusedAtOpenAndNeverRepaired) {
  const std::string good = EncodeAttemptBudgetRecord(unattendedBudgetRecord{.Generation = kGen});
  const std::string cases[] = {
      "",
      "{",
      "not json",
      good + " {}",
      good + "x",
      "[" + good + "]",
      good.substr(0, good.size() - 1) + ",\"extra\":1}",
      "{\"v\":1,\"generation\":3}",
      "{\"v\":1,\"generation\":-3,\"consecutiveFailures\":0,\"pendingDebits\":0,\"lastObservedUnix\":0,"
      "\"nextAttemptUnix\":0,\"lockedUntilUnix\":0,\"lockoutStarts\":null,\"localUnlockRequired\":false}",
      "{\"v\":1,\"generation\":3,\"consecutiveFailures\":0,\"pendingDebits\":0,\"lastObservedUnix\":0,"
      "\"nextAttemptUnix\":0,\"lockedUntilUnix\":0,\"lockoutStarts\":[\"1\"],\"localUnlockRequired\":false}",
      "{\"v\":1,\"generation\":3,\"consecutiveFailures\":0,\"pendingDebits\":0,\"lastObservedUnix\":0,"
      "\"nextAttemptUnix\":0,\"lockedUntilUnix\":0,\"lockoutStarts\":null,\"localUnlockRequired\":false,"
      "\"v\":1}",
      std::string(kMaxAttemptBudgetBytes + 1, ' '),
  };
  for (const std::string& text : cases) {
    Fixture f;
    ASSERT_TRUE(WriteWhole(f.path, text));
    auto b = OpenDurableUnattendedAttemptBudget(f.path, &f.clock);
    ASSERT_FALSE(b) << text.substr(0, 80);
    EXPECT_EQ(b.error().Text(), "p2p/pairing: unattended attempt store unavailable");
    std::string now;
    ReadWhole(f.path, now);
    EXPECT_EQ(now, text);
  }
  Fixture f;
  EXPECT_FALSE(OpenDurableUnattendedAttemptBudget("", &f.clock));
  EXPECT_FALSE(OpenDurableUnattendedAttemptBudget(f.path, nullptr));
}

TEST(AttemptBudget, AFileCorruptedAfterOpenFailsEachOperation) {
  Fixture f;
  auto b = f.Open();
  ASSERT_TRUE(b->debit(kGen));
  ASSERT_TRUE(WriteWhole(f.path, "{}"));
  EXPECT_TRUE(IsUnavailable(b->check(kGen)));
  EXPECT_TRUE(IsUnavailable(b->fail(kGen)));
  EXPECT_EQ(f.Bytes(), "{}");
}

// A read that fails while an attempt is settled leaves no debit pending: the settlement is
// applied with the next record read, so later attempts are counted, not held busy.
TEST(AttemptBudget, AFailureSettledWhileTheRecordIsUnreadableIsNotLeftPending) {
  Fixture f;
  auto b = f.Open();
  ASSERT_TRUE(b->debit(kGen));
  const std::string saved = f.path + ".saved";
  ASSERT_EQ(::rename(f.path.c_str(), saved.c_str()), 0);
  ASSERT_EQ(::mkdir(f.path.c_str(), 0700), 0);  // the record cannot be read, whoever runs
  EXPECT_TRUE(IsUnavailable(b->fail(kGen)));
  ASSERT_EQ(::rmdir(f.path.c_str()), 0);
  ASSERT_EQ(::rename(saved.c_str(), f.path.c_str()), 0);
  EXPECT_EQ(f.Record().pending_debits, 1U) << "nothing was written meanwhile";
  f.Seconds(1);
  EXPECT_TRUE(b->check(kGen));
  ASSERT_TRUE(b->debit(kGen)) << "the settled attempt no longer holds the next one busy";
  EXPECT_EQ(f.Record().pending_debits, 1U);
  EXPECT_EQ(f.Record().consecutive_failures, 2U);
  ASSERT_TRUE(b->fail(kGen));
  EXPECT_EQ(f.Record().pending_debits, 0U);
  // Settled once only: three more failures make five, and the sixth debit is locked.
  for (int i = 0; i < 3; ++i) {
    f.Seconds(1);
    FailOnce(f, *b);
  }
  EXPECT_EQ(f.Record().consecutive_failures, 5U);
  EXPECT_EQ(f.Record().pending_debits, 0U);
  EXPECT_TRUE(IsLocked(b->debit(kGen)));
}

// Files may not grow past zero bytes while it holds: every write fails, reading does not.
class NoFileGrowth {
 public:
  NoFileGrowth() {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit none = old_;
    none.rlim_cur = 0;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &none) == 0;
  }
  ~NoFileGrowth() { ::setrlimit(RLIMIT_FSIZE, &old_); }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  bool ok_ = false;
};

TEST(AttemptBudget, AFailedWriteNamesItsCauseAndStopsTheBudget) {
  Fixture f;
  auto b = f.Open();
  ASSERT_TRUE(b->debit(kGen));
  ASSERT_TRUE(b->fail(kGen));
  const std::string before = f.Bytes();
  f.Seconds(1);
  {
    NoFileGrowth limit;
    ASSERT_TRUE(limit.ok());
    Status s = b->debit(kGen);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrAttemptStoreUnavailable()));
    const std::string prefix = "p2p/pairing: unattended attempt store unavailable: ";
    EXPECT_EQ(s.error().Text().rfind(prefix, 0), 0u) << s.error().Text();
    EXPECT_GT(s.error().Text().size(), prefix.size());
  }
  EXPECT_EQ(f.Bytes(), before) << "the old count stays whole";
  EXPECT_EQ(ListDir(f.dir.path()), std::vector<std::string>{std::string(kAttemptBudgetFileName)})
      << "the temporary file is removed";
  // With writes possible again the budget still refuses until it is opened again.
  f.Seconds(1);
  EXPECT_TRUE(IsUnavailable(b->check(kGen)));
  EXPECT_TRUE(IsUnavailable(b->debit(kGen)));
  EXPECT_EQ(f.Bytes(), before);
  auto reopened = f.Open();
  EXPECT_TRUE(reopened->debit(kGen));
}

TEST(AttemptBudget, TheFirstWriteMakesAMissingFolderForTheOwnerOnly) {
  Fixture f;
  const std::string path = f.dir / "link/state/budget";
  auto b = OpenDurableUnattendedAttemptBudget(path, &f.clock);
  ASSERT_TRUE(b);
  ASSERT_TRUE((*b)->debit(kGen));
  struct stat st {};
  ASSERT_EQ(::stat((f.dir / "link/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ListDir(f.dir / "link/state"), std::vector<std::string>{"budget"});
}

TEST(AttemptBudget, OpenRecoversUnsettledAttemptsAsFailures) {
  struct Case {
    const char* name;
    std::uint64_t failures;
    std::int64_t locked_until;
    std::int64_t want_locked_until;
  };
  const Case cases[] = {
      {"the second attempt", 2, 0, 0},
      {"the fifth attempt locks at open", 5, 0, kT0 + 900},
      {"a running lockout is kept", 5, kT0 + 30, kT0 + 30},
  };
  for (const Case& c : cases) {
    Fixture f;
    unattendedBudgetRecord r;
    r.Generation = kGen;
    r.consecutive_failures = c.failures;
    r.pending_debits = 1;
    r.last_observed_unix = kT0 - 60;
    r.next_attempt_unix = kT0 - 59;
    r.locked_until_unix = c.locked_until;
    ASSERT_TRUE(WriteWhole(f.path, EncodeAttemptBudgetRecord(r)));
    auto b = f.Open();
    ASSERT_TRUE(b) << c.name;
    unattendedBudgetRecord after = f.Record();
    EXPECT_EQ(after.pending_debits, 0u) << c.name;
    EXPECT_EQ(after.consecutive_failures, c.failures) << c.name;
    EXPECT_EQ(after.last_observed_unix, kT0) << c.name;
    EXPECT_EQ(after.locked_until_unix, c.want_locked_until) << c.name;
  }
  // Nothing pending: the open reads and writes nothing.
  Fixture f;
  unattendedBudgetRecord r;
  r.Generation = kGen;
  r.consecutive_failures = 2;
  const std::string text = EncodeAttemptBudgetRecord(r);
  ASSERT_TRUE(WriteWhole(f.path, text));
  ASSERT_TRUE(f.Open());
  EXPECT_EQ(f.Bytes(), text);
}

}  // namespace
}  // namespace kiv::p2p::pairing
