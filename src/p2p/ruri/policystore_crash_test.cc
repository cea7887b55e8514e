// The policy store killed at every boundary of each of its writes (both sides
// of every fsync): the file holds the record before the call or one the call
// wrote, never a torn one, and the next open accepts it (turning an interrupted
// change to OFF into "expired" where it must).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/durable/kill_points_testing.h"
#include "base/durable/test_dir.h"
#include "p2p/ruri/policystore_testing.h"

namespace kiv::p2p::ruri {
namespace {

using durable::testing::ListDir;
using durable::testing::RunKilledAt;
using testing::PolicyStoreFixture;
namespace golden = ruzozarcontrolv1::testing;

struct Outcome {
  std::string killed_at;
  std::string text; // the file after the kill
  std::size_t written =
      0; // which of the call's writes it is (0: the file before the call)
};

// Runs `op` on a store opened over `start` in a child killed at boundary 1, 2,
// ... until the call runs through. Each time the file must be `start` or one of
// the texts an uninterrupted run writes, and no file may be left but the
// writer's own temporary, which the next open removes. `check` runs after each
// kill, on the file as the kill left it.
std::vector<Outcome>
KillEverywhere(PolicyStoreFixture &f, const std::string &start,
               const std::function<bool(DurablePolicyStore &)> &op,
               const std::function<void(const Outcome &)> &check) {
  // The uninterrupted run, its writes captured: the store's bytes are
  // deterministic (fixed clock, deterministic signatures), so a killed run can
  // only leave one of them.
  std::vector<std::string> writes = {start};
  f.WriteFile(start);
  f.before_replace = [&](const std::string &temp) -> Status {
    std::stringstream s;
    s << std::ifstream(temp, std::ios::binary).rdbuf();
    writes.push_back(s.str());
    return Ok();
  };
  {
    auto store = f.Open().store;
    EXPECT_TRUE(store);
    if (!store)
      return {};
    EXPECT_TRUE(op(*store));
  }
  f.before_replace = nullptr;
  EXPECT_GE(writes.size(), 2u);

  std::vector<Outcome> out;
  int left_temporary = 0; // kills that left a temporary file
  std::shared_ptr<DurablePolicyStore> child_store;
  for (int at = 1; at < 64; ++at) {
    f.WriteFile(start);
    std::optional<std::string> killed = RunKilledAt(
        at, [&] { return op(*child_store); },
        [&] {
          child_store = f.Open().store;
          return child_store != nullptr;
        });
    const std::string now = f.FileText();
    auto it = std::find(writes.begin(), writes.end(), now);
    EXPECT_NE(it, writes.end())
        << "torn or foreign file after " << (killed ? *killed : "the end");
    EXPECT_TRUE(DecodePolicyRecord(now)) << (killed ? *killed : "the end");
    const std::string folder =
        std::filesystem::path(f.path).parent_path().string();
    bool temporary = false;
    for (const std::string &name : ListDir(folder)) {
      if (name == kPolicyStateFile)
        continue;
      EXPECT_TRUE(name.starts_with(".ruzozar-policy-"))
          << "unexpected file " << name;
      temporary = true;
    }
    if (!killed) {
      EXPECT_EQ(now, writes.back());
      EXPECT_GT(out.size(), 3u);
      EXPECT_FALSE(temporary) << "the uninterrupted call left a temporary";
      EXPECT_GT(left_temporary, 0) << "no kill fell between a temporary's "
                                      "creation and its move";
      return out;
    }
    out.push_back(
        {*killed, now, static_cast<std::size_t>(it - writes.begin())});
    check(out.back());
    // What the kill left beside the file (a whole record, in a temporary)
    // goes at the next open.
    if (temporary) {
      ++left_temporary;
      (void)f.Open();
      EXPECT_EQ(ListDir(folder), std::vector<std::string>{std::string(kPolicyStateFile)})
          << "after the open that followed the kill " << *killed;
    }
  }
  ADD_FAILURE() << "the call never ran through";
  return out;
}

class PolicyStoreCrash : public ::testing::Test {
protected:
  PolicyStoreCrash()
      : f(::testing::UnitTest::GetInstance()->current_test_info()->name()) {}
  // The file of a store brought to "required" at 9, then through `steps`.
  std::string Setup(const std::function<void(DurablePolicyStore &)> &steps) {
    auto store = f.OpenOk();
    EXPECT_TRUE(store->InstallRequired(PolicyStoreFixture::Required(9)));
    if (steps)
      steps(*store);
    return f.FileText();
  }
  PolicyStoreFixture f;
};

TEST_F(PolicyStoreCrash, InstallRequiredLeavesTheOldOrTheNewRecord) {
  const std::string start = Setup(nullptr);
  KillEverywhere(
      f, start,
      [](DurablePolicyStore &s) {
        return static_cast<bool>(
            s.InstallRequired(PolicyStoreFixture::Required(10)));
      },
      [&](const Outcome &o) {
        auto store = f.OpenOk();
        ASSERT_TRUE(store) << o.killed_at;
        EXPECT_EQ(store->RecordForTest().HighWaterRevision,
                  o.written == 0 ? 9u : 10u)
            << o.killed_at;
      });
}

// Killed between the two writes of PrepareOff, the record has no
// acknowledgement: the next open expires it, so an acknowledgement the service
// never received can never take effect.
TEST_F(PolicyStoreCrash, PrepareOffLeavesRequiredOrAChangeTheNextOpenAccepts) {
  const std::string start = Setup(nullptr);
  bool between = false;
  KillEverywhere(
      f, start,
      [this](DurablePolicyStore &s) {
        auto relax = f.Relax(9);
        return static_cast<bool>(
            s.PrepareOff(golden::kChannel, relax.get(), f.Pending(*relax, 10)));
      },
      [&](const Outcome &o) {
        DurablePolicyStore::Opened opened = f.Open();
        ASSERT_TRUE(opened.store) << o.killed_at;
        const std::string phase = opened.store->RecordForTest().Phase;
        if (o.written == 0) {
          EXPECT_TRUE(opened.err) << o.killed_at;
          EXPECT_EQ(phase, "required") << o.killed_at;
        } else if (o.written == 1) {
          between = true;
          EXPECT_EQ(opened.err ? "none" : opened.err.error().Text(),
                    "ruri: policy relaxation expired")
              << o.killed_at;
          EXPECT_EQ(phase, "expired") << o.killed_at;
        } else {
          EXPECT_TRUE(opened.err) << o.killed_at;
          EXPECT_EQ(opened.store->Availability().Status,
                    PolicyStatus::kPendingOff)
              << o.killed_at;
        }
      });
  EXPECT_TRUE(between) << "no kill landed between the two writes";
}

TEST_F(PolicyStoreCrash,
       InstallEffectiveOffAndTheConfirmationLeaveAWholeRecord) {
  PolicyStoreFixture::OffRun run;
  const std::string prepared = Setup([&](DurablePolicyStore &s) {
    auto relax = f.Relax(9);
    run.pending = f.Pending(*relax, 10);
    run.ack = *s.PrepareOff(golden::kChannel, relax.get(), run.pending);
    run.effective = PolicyStoreFixture::Effective(run.pending, run.ack);
  });
  KillEverywhere(
      f, prepared,
      [&](DurablePolicyStore &s) {
        return static_cast<bool>(s.InstallEffectiveOff(run.effective));
      },
      [&](const Outcome &o) {
        auto store = f.OpenOk();
        ASSERT_TRUE(store) << o.killed_at;
        EXPECT_EQ(store->Availability().Status, o.written == 0
                                                    ? PolicyStatus::kPendingOff
                                                    : PolicyStatus::kReadyOff)
            << o.killed_at;
      });

  // The confirmation: P ("confirming-off") and C ("confirmed-off", with the
  // commit).
  f.WriteFile(prepared);
  ASSERT_TRUE(f.OpenOk()->InstallEffectiveOff(run.effective));
  const std::string effective = f.FileText();
  const OffConfirmationEvidence evidence = f.Evidence(run.ack);
  bool confirming = false;
  KillEverywhere(
      f, effective,
      [&](DurablePolicyStore &s) {
        return static_cast<bool>(s.ConfirmEffectiveOff(evidence));
      },
      [&](const Outcome &o) {
        auto store = f.OpenOk();
        ASSERT_TRUE(store) << o.killed_at;
        const std::string phase = store->RecordForTest().Phase;
        EXPECT_EQ(phase, o.written == 0   ? "effective-off"
                         : o.written == 1 ? "confirming-off"
                                          : "confirmed-off")
            << o.killed_at;
        EXPECT_EQ(store->Availability().Status, PolicyStatus::kReadyOff)
            << o.killed_at;
        if (o.written == 1) {
          confirming = true;
          // The same evidence cannot finish it: the phase is no longer
          // effective-off.
          EXPECT_FALSE(store->ConfirmEffectiveOff(evidence)) << o.killed_at;
        }
      });
  EXPECT_TRUE(confirming) << "no kill landed between P and C";
  // After C the commit verifies over the file as read back.
  auto store = f.OpenOk();
  EXPECT_EQ(store->RecordForTest().Phase, "confirmed-off");
  EXPECT_EQ(store->ConfirmedOffDigest(),
            *PolicyStateDigestText(run.effective.Value));
}

TEST_F(PolicyStoreCrash, TheExpiryAtOpenLeavesTheChangeOrTheExpiredRecord) {
  PolicyStoreFixture::OffRun run;
  const std::string effective = Setup([&](DurablePolicyStore &s) {
    auto relax = f.Relax(9);
    run.pending = f.Pending(*relax, 10);
    run.ack = *s.PrepareOff(golden::kChannel, relax.get(), run.pending);
    ASSERT_TRUE(s.InstallEffectiveOff(
        PolicyStoreFixture::Effective(run.pending, run.ack)));
  });
  f.clock.SetWallTime(Time::FromUnixSeconds(
      static_cast<std::int64_t>(*run.pending.Value.RelaxationExpiresAt)));
  // The open itself writes: the kills fall inside it (the child's `before`
  // opens nothing).
  f.WriteFile(effective);
  DurablePolicyStore::Opened first = f.Open();
  ASSERT_FALSE(first.err);
  ASSERT_TRUE(Is(first.err.error(), ErrPolicyRelaxationExpired()));
  const std::string expired = f.FileText();
  int kills = 0;
  for (int at = 1; at < 64; ++at) {
    f.WriteFile(effective);
    std::optional<std::string> killed =
        RunKilledAt(at, [&] { return f.Open().store != nullptr; });
    const std::string now = f.FileText();
    EXPECT_TRUE(now == effective || now == expired)
        << (killed ? *killed : "the end");
    DurablePolicyStore::Opened o = f.Open();
    ASSERT_TRUE(o.store);
    EXPECT_EQ(o.store->RecordForTest().Phase, "expired");
    if (!killed)
      break;
    ++kills;
  }
  EXPECT_GT(kills, 3);
}

} // namespace
} // namespace kiv::p2p::ruri
