#include "native/streamagent/grants.h"

#include <functional>

#include <gtest/gtest.h>

#include "native/streamagent/agent_testing.h"

namespace kiv::native::streamagent {
namespace {

using testing::Bootstrap;
using testing::IdOf;

class GrantTableTest : public ::testing::Test {
 public:
  AgentRecord Rec(uint32_t op) { return testing::From(bootstrap_, op, ++seq_); }
  AgentRecord GrantOf(uint8_t id, uint32_t flags, uint64_t epoch) {
    AgentRecord r = Rec(kOpGrant);
    r.connection = IdOf(id);
    r.flags = flags;
    r.control_epoch = epoch;
    if ((flags & kGrantStandby) == 0) {
      r.local = IdOf(static_cast<uint8_t>(id + 1));
      r.enrollment.fill(static_cast<uint8_t>(id + 2));
    }
    return r;
  }
  AgentRecord InputOf(uint8_t id, uint32_t kind, uint32_t a0, uint32_t a1, uint64_t epoch = 1) {
    AgentRecord r = Rec(kOpInput);
    r.connection = IdOf(id);
    r.local = IdOf(static_cast<uint8_t>(id + 1));
    r.enrollment.fill(static_cast<uint8_t>(id + 2));
    r.control_epoch = epoch;
    r.kind = kind;
    r.args[0] = a0;
    r.args[1] = a1;
    return r;
  }
  Apply Do(const AgentRecord& r, uint64_t now = 0) { return table_.ApplyRecord(r, now); }

  AgentRecord bootstrap_ = Bootstrap();
  GrantTable table_{bootstrap_};
  uint64_t seq_ = 0;
};

TEST_F(GrantTableTest, GrantsRetirementsAndWhatPublishes) {
  EXPECT_FALSE(table_.AnyGrant());
  ASSERT_EQ(Do(GrantOf(1, 9, 0)), Apply::kAccepted);
  EXPECT_TRUE(table_.AnyGrant());
  EXPECT_FALSE(table_.Publishable()) << "a standby grant alone";
  ASSERT_EQ(Do(GrantOf(2, 5, 1)), Apply::kAccepted);
  EXPECT_TRUE(table_.Publishable());
  AgentRecord retire = Rec(kOpRetire);
  retire.connection = IdOf(2);
  ASSERT_EQ(Do(retire), Apply::kAccepted);
  EXPECT_EQ(table_.Find(IdOf(2)), nullptr);
  EXPECT_FALSE(table_.Publishable());
  EXPECT_EQ(Do(GrantOf(3, 1, 0)), Apply::kAccepted);
  EXPECT_TRUE(table_.Publishable());
  AgentRecord stop = Rec(kOpStop);
  ASSERT_EQ(Do(stop), Apply::kAccepted);
  EXPECT_TRUE(table_.stopped());
  EXPECT_FALSE(table_.AnyGrant());
  EXPECT_EQ(Do(GrantOf(4, 1, 0)), Apply::kRejected) << "nothing is accepted once stopped";
}

TEST_F(GrantTableTest, RecordsOutOfRuleAreRejectedAndStopTheTable) {
  struct Case {
    const char* what;
    std::function<AgentRecord(GrantTableTest&)> make;
  } cases[] = {
      {"repeated sequence", [](GrantTableTest& t) { auto r = t.GrantOf(9, 1, 0); r.sequence = t.seq_ - 1; return r; }},
      {"sequence 2^64-1", [](GrantTableTest& t) { auto r = t.GrantOf(9, 1, 0); r.sequence = ~uint64_t{0}; return r; }},
      {"another boot", [](GrantTableTest& t) { auto r = t.GrantOf(9, 1, 0); r.boot[0] ^= 1; return r; }},
      {"another runtime", [](GrantTableTest& t) { auto r = t.GrantOf(9, 1, 0); r.runtime_start++; return r; }},
      {"another installation", [](GrantTableTest& t) { auto r = t.GrantOf(9, 1, 0); r.installation[1] ^= 1; return r; }},
      {"another desktop epoch", [](GrantTableTest& t) { auto r = t.GrantOf(9, 1, 0); r.desktop_epoch++; return r; }},
      {"flags 5 epoch 0", [](GrantTableTest& t) { return t.GrantOf(9, 5, 0); }},
      {"flags 1 epoch 1", [](GrantTableTest& t) { return t.GrantOf(9, 1, 1); }},
      {"secure flags on default", [](GrantTableTest& t) { return t.GrantOf(9, 2, 0); }},
      {"flags 3", [](GrantTableTest& t) { return t.GrantOf(9, 3, 0); }},
      {"flags 13", [](GrantTableTest& t) { return t.GrantOf(9, 13, 1); }},
      {"standby with local", [](GrantTableTest& t) { auto r = t.GrantOf(9, 9, 0); r.local = IdOf(1); return r; }},
      {"attended without enrollment", [](GrantTableTest& t) { auto r = t.GrantOf(9, 1, 0); r.enrollment = {}; return r; }},
      {"zero connection", [](GrantTableTest& t) { return t.GrantOf(0, 1, 0); }},
      {"grant with args", [](GrantTableTest& t) { auto r = t.GrantOf(9, 1, 0); r.args[3] = 1; return r; }},
      {"grant with expiry", [](GrantTableTest& t) { auto r = t.GrantOf(9, 1, 0); r.expires = 5; return r; }},
      {"second grant of a connection", [](GrantTableTest& t) { return t.GrantOf(1, 1, 0); }},
      {"second controlling grant", [](GrantTableTest& t) { return t.GrantOf(9, 5, 1); }},
      {"retire unknown", [](GrantTableTest& t) { auto r = t.Rec(kOpRetire); r.connection = IdOf(9); return r; }},
      {"renew with changed enrollment",
       [](GrantTableTest& t) { auto r = t.GrantOf(2, 5, 1); r.operation = kOpRenew; r.enrollment[0] ^= 1; return r; }},
      {"renew unknown", [](GrantTableTest& t) { auto r = t.GrantOf(9, 1, 0); r.operation = kOpRenew; return r; }},
      {"advance outside a hold", [](GrantTableTest& t) { auto r = t.Rec(kOpAdvance); r.control_epoch = 1; return r; }},
      {"stop with a connection", [](GrantTableTest& t) { auto r = t.Rec(kOpStop); r.connection = IdOf(1); return r; }},
      {"agent's own operation", [](GrantTableTest& t) { return t.Rec(kOpGranted); }},
      {"bootstrap again", [](GrantTableTest& t) { return t.Rec(kOpBootstrap); }},
  };
  for (const auto& c : cases) {
    GrantTable fresh(bootstrap_);
    table_ = fresh;
    seq_ = 0;
    ASSERT_EQ(Do(GrantOf(1, 1, 0)), Apply::kAccepted);
    ASSERT_EQ(Do(GrantOf(2, 5, 1)), Apply::kAccepted);
    EXPECT_EQ(Do(c.make(*this)), Apply::kRejected) << c.what;
    EXPECT_TRUE(table_.stopped()) << c.what;
    EXPECT_FALSE(table_.AnyGrant()) << c.what;
  }
}

TEST_F(GrantTableTest, SixtyFourGrantsFitAndTheSixtyFifthIsRejected) {
  for (int i = 1; i <= 64; ++i) ASSERT_EQ(Do(GrantOf(static_cast<uint8_t>(i), 1, 0)), Apply::kAccepted) << i;
  EXPECT_EQ(Do(GrantOf(65, 1, 0)), Apply::kRejected);
}

TEST_F(GrantTableTest, RenewRewritesAMatchingGrant) {
  ASSERT_EQ(Do(GrantOf(2, 5, 1)), Apply::kAccepted);
  AgentRecord renew = GrantOf(2, 5, 1);
  renew.operation = kOpRenew;
  EXPECT_EQ(Do(renew), Apply::kAccepted);
  EXPECT_EQ(table_.last_sequence(), seq_);
}

TEST_F(GrantTableTest, AHoldAdvancesEveryControllingEpochBeforeItEnds) {
  ASSERT_EQ(Do(GrantOf(1, 9, 0)), Apply::kAccepted);
  ASSERT_EQ(Do(GrantOf(2, 5, 4)), Apply::kAccepted);
  AgentRecord hold = Rec(kOpHold);
  hold.control_epoch = 1;
  ASSERT_EQ(Do(hold), Apply::kAccepted);
  EXPECT_TRUE(table_.on_hold());
  EXPECT_FALSE(table_.Publishable());
  // A second hold, a grant and input are rejected during a hold (each checked on a copy).
  {
    GrantTable copy = table_;
    AgentRecord again = Rec(kOpHold);
    again.control_epoch = 2;
    EXPECT_EQ(copy.ApplyRecord(again, 0), Apply::kRejected);
    GrantTable copy2 = table_;
    EXPECT_EQ(copy2.ApplyRecord(GrantOf(3, 1, 0), 0), Apply::kRejected);
    GrantTable copy3 = table_;
    EXPECT_EQ(copy3.ApplyRecord(InputOf(2, kInputMove, 1, 1, 4), 0), Apply::kRejected);
  }
  // Ending the hold before the controlling connection advanced is rejected.
  {
    GrantTable copy = table_;
    AgentRecord end = Rec(kOpAdvance);
    end.control_epoch = 1;
    EXPECT_EQ(copy.ApplyRecord(end, 0), Apply::kRejected);
  }
  AgentRecord not_forward = Rec(kOpAdvance);
  not_forward.connection = IdOf(2);
  not_forward.control_epoch = 4;
  {
    GrantTable copy = table_;
    EXPECT_EQ(copy.ApplyRecord(not_forward, 0), Apply::kRejected);
  }
  AgentRecord advance = Rec(kOpAdvance);
  advance.connection = IdOf(2);
  advance.control_epoch = 5;
  ASSERT_EQ(Do(advance), Apply::kAccepted);
  {
    GrantTable copy = table_;
    AgentRecord wrong_epoch = Rec(kOpAdvance);
    wrong_epoch.control_epoch = 2;
    EXPECT_EQ(copy.ApplyRecord(wrong_epoch, 0), Apply::kRejected);
  }
  AgentRecord end = Rec(kOpAdvance);
  end.control_epoch = 1;
  ASSERT_EQ(Do(end), Apply::kAccepted);
  EXPECT_FALSE(table_.on_hold());
  EXPECT_TRUE(table_.Publishable());
  EXPECT_EQ(Do(InputOf(2, kInputMove, 1, 1, 5)), Apply::kAccepted) << "input under the new epoch";
  AgentRecord stale = Rec(kOpHold);
  stale.control_epoch = 1;
  EXPECT_EQ(Do(stale), Apply::kRejected) << "a hold epoch not above the last";
}

TEST_F(GrantTableTest, SecureAttentionAndRecoveryCommitRules) {
  ASSERT_EQ(Do(GrantOf(2, 5, 3)), Apply::kAccepted);
  AgentRecord sas = Rec(kOpAuthorizeSas);
  sas.connection = IdOf(2);
  sas.local = IdOf(3);
  sas.enrollment.fill(4);
  sas.control_epoch = 3;
  EXPECT_EQ(Do(sas), Apply::kAccepted);
  AgentRecord commit = Rec(kOpRecoveryCommit);
  commit.connection = IdOf(2);
  EXPECT_EQ(Do(commit), Apply::kAccepted);
  AgentRecord wrong = Rec(kOpAuthorizeSas);
  wrong.connection = IdOf(2);
  wrong.local = IdOf(3);
  wrong.enrollment.fill(4);
  wrong.control_epoch = 2;
  EXPECT_EQ(Do(wrong), Apply::kRejected);
}

TEST_F(GrantTableTest, InputRangesAndTheGrantItNeeds) {
  struct Case {
    const char* what;
    uint32_t kind, a0, a1;
    bool ok;
  } cases[] = {
      {"scan", kInputScan, 0x1e, 0, true},         {"scan up extended", kInputScan, 0x48, 3, true},
      {"scan args[1] 4", kInputScan, 0x1e, 4, false}, {"scan 0", kInputScan, 0, 0, false},
      {"scan 128", kInputScan, 128, 0, false},     {"unicode", kInputUnicode, 0xffff, 1, true},
      {"unicode 0", kInputUnicode, 0, 0, false},   {"unicode 65536", kInputUnicode, 65536, 0, false},
      {"unicode up 2", kInputUnicode, 65, 2, false}, {"move corner", kInputMove, 4095, 2159, true},
      {"move x 4096", kInputMove, 4096, 0, false}, {"move y 2160", kInputMove, 0, 2160, false},
      {"button 5", kInputButton, 5, 1, true},      {"button 6", kInputButton, 6, 0, false},
      {"button 0", kInputButton, 0, 0, false},     {"wheel -1200", kInputWheel, 0, static_cast<uint32_t>(-1200), true},
      {"wheel 1200 h", kInputWheel, 1, 1200, true}, {"wheel 1201", kInputWheel, 0, 1201, false},
      {"wheel -1201", kInputWheel, 0, static_cast<uint32_t>(-1201), false}, {"wheel axis 2", kInputWheel, 2, 0, false},
      {"kind 0", 0, 0, 0, false},                  {"kind 6", 6, 0, 0, false},
  };
  for (const auto& c : cases) {
    GrantTable t(bootstrap_);
    table_ = t;
    seq_ = 0;
    ASSERT_EQ(Do(GrantOf(2, 5, 1)), Apply::kAccepted);
    EXPECT_EQ(Do(InputOf(2, c.kind, c.a0, c.a1)), c.ok ? Apply::kAccepted : Apply::kRejected) << c.what;
  }
  struct Bad {
    const char* what;
    std::function<void(AgentRecord&)> change;
  } bad[] = {
      {"args[2]", [](AgentRecord& r) { r.args[2] = 1; }},
      {"args[5]", [](AgentRecord& r) { r.args[5] = 1; }},
      {"flags", [](AgentRecord& r) { r.flags = 4; }},
      {"expires", [](AgentRecord& r) { r.expires = 1; }},
      {"local", [](AgentRecord& r) { r.local[0] ^= 1; }},
      {"enrollment", [](AgentRecord& r) { r.enrollment[31] ^= 1; }},
      {"epoch", [](AgentRecord& r) { r.control_epoch = 2; }},
      {"viewer's connection", [](AgentRecord& r) { r.connection = IdOf(1); r.local = IdOf(2); r.enrollment.fill(3); }},
  };
  for (const auto& b : bad) {
    GrantTable t(bootstrap_);
    table_ = t;
    seq_ = 0;
    ASSERT_EQ(Do(GrantOf(1, 1, 0)), Apply::kAccepted);
    ASSERT_EQ(Do(GrantOf(2, 5, 1)), Apply::kAccepted);
    AgentRecord r = InputOf(2, kInputScan, 0x1e, 0);
    b.change(r);
    EXPECT_EQ(Do(r), Apply::kRejected) << b.what;
  }
}

TEST_F(GrantTableTest, TheTwoHundredAndFirstPressInASecondIsDroppedWhileReleasesAndMovesPass) {
  ASSERT_EQ(Do(GrantOf(2, 5, 1)), Apply::kAccepted);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(Do(InputOf(2, kInputScan, 0x1e, 0), 1000 + static_cast<uint64_t>(i)), Apply::kAccepted) << i;
  EXPECT_EQ(Do(InputOf(2, kInputScan, 0x1e, 0), 1500), Apply::kRateDropped);
  EXPECT_EQ(Do(InputOf(2, kInputWheel, 0, 120), 1600), Apply::kRateDropped);
  EXPECT_EQ(table_.dropped(), 2u);
  EXPECT_FALSE(table_.stopped()) << "a dropped event ends nothing";
  EXPECT_EQ(Do(InputOf(2, kInputScan, 0x1e, 1), 1700), Apply::kAccepted) << "a release";
  EXPECT_EQ(Do(InputOf(2, kInputButton, 1, 1), 1700), Apply::kAccepted) << "a button release";
  EXPECT_EQ(Do(InputOf(2, kInputMove, 10, 10), 1800), Apply::kAccepted) << "a move";
  EXPECT_FALSE(table_.TakeRate(1999)) << "a queued move in the same window";
  EXPECT_EQ(Do(InputOf(2, kInputScan, 0x1e, 0), 2000), Apply::kAccepted) << "the next window";
  EXPECT_TRUE(table_.TakeRate(2001));
}

}  // namespace
}  // namespace kiv::native::streamagent
