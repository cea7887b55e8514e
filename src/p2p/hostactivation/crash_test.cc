// The unattended secret's custodian killed at every boundary of a change (each named step of its
// two swaps, both sides of every fsync, and the end of the old admissions between the swaps)
// leaves the old state, the pending record or the new state, never a torn record; recovery turns
// a pending record absent at its generation, and the next change goes on from there.
#include <gtest/gtest.h>

#include <string>

#include "base/durable/kill_points_testing.h"
#include "p2p/hostactivation/backend.h"
#include "p2p/keyfile/keyfile.h"
#include "p2p/hostactivation/store_testing.h"
#include "p2p/hostactivation/unattended_secret_testing.h"
#include "p2p/ownerauth/grants.h"
#include "p2p/ownerauth/grants_testing.h"
#include "p2p/pairing/custody.h"

using namespace std::chrono_literals;

namespace kiv::p2p::hostactivation {
namespace {

using durable::testing::ListDir;
using durable::testing::RunKilledAt;
using pairing::UnattendedSecretManager;
using pairing::UnattendedSecretState;
using testing::StateDir;

constexpr std::string_view kHost = "4kvettpbzr80kg1gtz55cz1ks943148m";

// The admission side's hook: ends nothing here, but marks the point between the two swaps.
class MarkingHook final : public pairing::UnattendedSecretLifecycle {
 public:
  Status RevokeUnattendedSecret(std::string_view, std::uint64_t, std::string_view) override {
    durable::MarkStep("admissions-ended");
    return Ok();
  }
};

// A custodian over the state directory, approved for the given actions.
struct Custodian {
  FakeClock clock;
  std::shared_ptr<ownerauth::Grants> grants = std::make_shared<ownerauth::Grants>(std::string(kHost), clock);
  std::unique_ptr<UnattendedSecretManager> manager;

  Custodian(StateDir& s, const std::vector<std::string>& approved) {
    manager = std::make_unique<UnattendedSecretManager>(std::string(kHost), s.Backend(), grants);
    if (!approved.empty()) {
      EXPECT_TRUE(ownerauth::GrantsTesting::Arm(*grants, approved, 1h));
    }
    EXPECT_TRUE(manager->SetLifecycle(std::make_shared<MarkingHook>()));
  }
  bool Run(const std::string& op) {
    if (op == "set") return bool(manager->Set());
    if (op == "rotate") return bool(manager->Rotate());
    return bool(manager->Clear());
  }
};

TEST(UnattendedSecretCrash, AChangeKilledAtEveryBoundaryEndsOldPendingOrNew) {
  struct Scenario {
    std::string op;
    bool start_present;
    UnattendedSecretState ends;
  };
  const Scenario scenarios[] = {
      {"set", false, UnattendedSecretState::kPresent},
      {"rotate", true, UnattendedSecretState::kPresent},
      {"clear", true, UnattendedSecretState::kAbsent},
  };
  for (const Scenario& sc : scenarios) {
    int kills = 0;
    int pending = 0;
    bool killed_between_swaps = false;
    bool completed = false;
    for (int at = 1; at < 64 && !completed; ++at) {
      StateDir s;
      const std::uint64_t g0 = sc.start_present ? 1 : 0;
      if (sc.start_present) {
        Custodian first(s, {"set"});
        ASSERT_TRUE(first.Run("set"));
      }
      const std::string before = s.Raw(kUnattendedSecretFile);
      std::optional<std::string> killed = RunKilledAt(at, [&] {
        Custodian child(s, {sc.op});
        return child.Run(sc.op);
      });
      Custodian after(s, {"set"});
      const pairing::UnattendedSecretSnapshot seen = after.manager->ObserveUnattendedSecret();
      const std::string where = sc.op + " killed at " + (killed ? *killed : "the end");
      if (!killed) {
        completed = true;
        EXPECT_EQ(seen.State, sc.ends) << where;
        EXPECT_EQ(seen.PasswordGeneration, g0 + 1) << where;
        continue;
      }
      ++kills;
      if (seen.State == UnattendedSecretState::kUnavailable) {
        // Only the pending record reads so, with the generation being written; never a torn one.
        EXPECT_EQ(seen.PasswordGeneration, g0 + 1) << where;
        ++pending;
        killed_between_swaps = killed_between_swaps || *killed == "admissions-ended";
        ASSERT_TRUE(after.manager->RecoverPendingRevocation()) << where;
        const pairing::UnattendedSecretSnapshot recovered = after.manager->ObserveUnattendedSecret();
        EXPECT_EQ(recovered.State, UnattendedSecretState::kAbsent) << where;
        EXPECT_EQ(recovered.PasswordGeneration, g0 + 1) << where;
        ASSERT_TRUE(after.Run("set")) << where;
        EXPECT_EQ(after.manager->ObserveUnattendedSecret().PasswordGeneration, g0 + 2) << where;
      } else if (s.Raw(kUnattendedSecretFile) == before) {
        EXPECT_EQ(seen.State, sc.start_present ? UnattendedSecretState::kPresent : UnattendedSecretState::kAbsent)
            << where;
        EXPECT_EQ(seen.PasswordGeneration, g0) << where;
        EXPECT_FALSE(after.manager->RecoverPendingRevocation()) << where;
        ASSERT_TRUE(after.Run("set")) << where;
      } else {
        EXPECT_EQ(seen.State, sc.ends) << where;
        EXPECT_EQ(seen.PasswordGeneration, g0 + 1) << where;
      }
      // Besides the record and its lock, at most the staging file, which the next swap replaced.
      for (const std::string& name : ListDir(s.dir)) {
        EXPECT_TRUE(name == kUnattendedSecretFile || name == kUnattendedSecretLockFile ||
                    name == kUnattendedSecretTempFile)
            << where << ": " << name;
      }
    }
    EXPECT_TRUE(completed) << sc.op << " never completed";
    EXPECT_GT(kills, 8) << sc.op;
    EXPECT_GT(pending, 0) << sc.op;
    EXPECT_TRUE(killed_between_swaps) << sc.op;
  }
}


// A swap of the activation state killed at each of its boundaries (the temporary file made, both
// sides of its fsync and of the folder's, the move) leaves the old content or the new, whole; the
// next swap from what is loaded then goes through and removes a temporary file left behind.
TEST(StateBackendCrash, ASwapKilledAtEveryBoundaryLeavesOldOrNew) {
  const std::string next(3000, 'n');
  for (const std::optional<std::string>& old : {std::optional<std::string>(), std::optional<std::string>("old state")}) {
    const std::string what = old ? "replacing" : "creating";
    int kills = 0, kept_old = 0, found_new = 0, stale_temp = 0;
    bool completed = false;
    for (int at = 1; at < 32 && !completed; ++at) {
      StateDir s;
      Result<std::shared_ptr<windowsFileBackend>> b = PrepareStateDir(s.dir, s.clock);
      ASSERT_TRUE(b) << b.error().Text();
      if (old) {
        ASSERT_TRUE(*(*b)->Swap({}, AsBytes(*old)));
      }
      std::optional<std::string> killed = RunKilledAt(at, [&] {
        Result<ReleaseFunc> lock = (*b)->Lock();
        if (!lock) return false;
        Result<bool> swapped = (*b)->Swap(old ? AsBytes(*old) : ByteView(), AsBytes(next));
        (*lock)();
        return swapped && *swapped;
      });
      const std::string where = what + " killed at " + (killed ? *killed : "the end");
      Result<std::optional<Bytes>> seen = (*b)->Load();
      ASSERT_TRUE(seen) << where << ": " << seen.error().Text();
      const std::optional<std::string> content =
          *seen ? std::optional<std::string>(std::string(AsText(**seen))) : std::nullopt;
      if (!killed) {
        completed = true;
        EXPECT_EQ(content, next) << where;
      } else {
        ++kills;
        if (content == old) {
          ++kept_old;
        } else {
          EXPECT_EQ(content, next) << where;
          ++found_new;
        }
      }
      for (const std::string& name : ListDir(s.dir)) {
        EXPECT_TRUE(name == kActivationStateFile || name == kActivationStateTempFile || name == kActivationLockFile)
            << where << ": " << name;
      }
      if (s.Raw(kActivationStateTempFile) != "<missing>") ++stale_temp;
      // The next writer goes on from what it finds.
      Result<ReleaseFunc> lock = (*b)->Lock();
      ASSERT_TRUE(lock) << where;
      Result<bool> again = (*b)->Swap(content ? AsBytes(*content) : ByteView(), AsBytes("after"));
      (*lock)();
      ASSERT_TRUE(again) << where << ": " << again.error().Text();
      EXPECT_TRUE(*again) << where;
      EXPECT_EQ(s.Raw(kActivationStateFile), "after") << where;
      EXPECT_EQ(s.Raw(kActivationStateTempFile), "<missing>") << where;
    }
    EXPECT_TRUE(completed) << what << " never completed";
    EXPECT_GE(kills, 5) << what;
    EXPECT_GT(kept_old, 0) << what;
    EXPECT_GT(found_new, 0) << what;
    EXPECT_GT(stale_temp, 0) << what;
  }
}

// Making the state directory killed at each boundary (parents made, the folder made, both sides of
// the parent's fsync) leaves nothing a second start cannot finish: it ends prepared and protected.
TEST(StateBackendCrash, PreparingTheStateDirectoryKilledAtEveryBoundaryIsFinishedByTheNextStart) {
  int kills = 0;
  bool completed = false;
  for (int at = 1; at < 16 && !completed; ++at) {
    StateDir s;
    const std::string dir = s.root->path() + "/link/below/state";
    std::optional<std::string> killed = RunKilledAt(at, [&] { return bool(PrepareStateDir(dir, s.clock)); });
    const std::string where = killed ? "killed at " + *killed : "not killed";
    if (killed) ++kills;
    completed = !killed;
    Result<std::shared_ptr<windowsFileBackend>> b = PrepareStateDir(dir, s.clock);
    ASSERT_TRUE(b) << where << ": " << b.error().Text();
    EXPECT_TRUE(keyfile::verifyProtectedPath(dir, true)) << where;
    EXPECT_TRUE(*(*b)->Swap({}, AsBytes("state"))) << where;
  }
  EXPECT_TRUE(completed);
  EXPECT_GE(kills, 3);
}

// Every write of the activation store killed at each boundary of its swap leaves the old document
// or the new one, whole and valid; the next write from what it finds goes through and removes a
// temporary file left behind.
TEST(ActivationStoreCrash, EveryWriteKilledAtEveryBoundaryLeavesOldOrNew) {
  namespace ct = ruzozaractivationv1::testing;
  using hostactivation::testing::Encoded;
  using hostactivation::testing::StoreRig;
  ct::LocalHistory local;
  ct::ServerHistory server;
  const std::string open_text = ct::With(ct::kExchangeJSON, "receipt", json::Value());
  const av::Value never = ct::Must("local-record", local.never);
  const av::Value pending = ct::Must("local-record", local.pending);
  const av::Value refreshed = ct::Must("local-record", local.refreshed);
  const av::Value open = ct::Must("local-exchange", open_text);
  const av::Value answered = ct::Must("local-exchange", ct::kExchangeJSON);
  const av::Value resent = ct::Must("local-exchange", ct::With(open_text, "request/value/requestId", ct::Id16(14)));
  const av::Value receipt = ct::Must("message", ct::kReceiptJSON);

  stateObject fresh = hostactivation::testing::NeverState();
  stateObject mirrored = fresh;
  mirrored.Server = hostactivation::testing::Mirror(server.never, false, false, ct::kReceiptGeneration - 1);
  stateObject begun = mirrored;
  begun.History.push_back(hostactivation::testing::Stored(local.pending));
  begun.HighWater = hostactivation::testing::LocalMark({local.never, local.pending}, true, false);
  begun.HighWater.Observed = begun.HighWater.Accepted = fresh.HighWater.Observed;
  begun.Anchor = av::AnchorOf(begun.HighWater);
  begun.Server = hostactivation::testing::Mirror(server.pending, true, false);
  begun.Exchange = hostactivation::testing::Stored(open.Encode());
  begun.OriginalRequestDigest = std::string(43, 'A');

  struct Scenario {
    std::string name;
    std::optional<stateObject> start;
    std::function<bool(Store&)> write;
  };
  const av::HighWater first_mark = fresh.HighWater;
  const av::HighWaterAnchor first_anchor = fresh.Anchor;
  const std::vector<Scenario> scenarios = {
      {"provision", std::nullopt, [&](Store& st) { return bool(st.Provision(never, first_mark, first_anchor)); }},
      {"begin", mirrored, [&](Store& st) { return bool(st.BeginPending(never, pending, open)); }},
      {"observe receipt", mirrored, [&](Store& st) {
         auto r = st.ObserveServerReceipt(receipt, ct::GoldenSnapshot());
         return r && !r->observation;
       }},
      {"replace request", begun, [&](Store& st) { return bool(st.ReplaceUnansweredRequest(open, resent)); }},
      {"advance", begun, [&](Store& st) { return bool(st.Advance(pending, refreshed, answered)); }},
      {"latch", begun, [&](Store& st) { return bool(st.LatchRepair("policy-changed")); }},
      {"quarantine", begun, [&](Store& st) { return bool(st.QuarantineServer("server-contradiction")); }},
  };
  for (const Scenario& sc : scenarios) {
    // The document the write makes when nothing stops it.
    std::string expected;
    {
      StoreRig rig;
      if (sc.start) rig.Put(Encoded(*sc.start));
      ASSERT_TRUE(sc.write(*rig.store)) << sc.name;
      expected = *rig.Content();
    }
    const std::optional<std::string> old = sc.start ? std::optional<std::string>(Encoded(*sc.start)) : std::nullopt;
    ASSERT_NE(old, expected) << sc.name;
    int kills = 0, kept_old = 0, found_new = 0;
    bool completed = false;
    for (int at = 1; at < 32 && !completed; ++at) {
      StoreRig rig;
      if (old) rig.Put(*old);
      std::optional<std::string> killed = RunKilledAt(at, [&] { return sc.write(*rig.store); });
      const std::string where = sc.name + " killed at " + (killed ? *killed : "the end");
      const std::optional<std::string> content = rig.Content();
      if (!killed) {
        completed = true;
        EXPECT_EQ(content, expected) << where;
      } else {
        ++kills;
        if (content == old) {
          ++kept_old;
        } else {
          EXPECT_EQ(content, expected) << where;
          ++found_new;
        }
      }
      if (content) {
        EXPECT_TRUE(rig.store->validate(*content)) << where;
      }
      for (const std::string& name : ListDir(rig.dir)) {
        EXPECT_TRUE(name == kActivationStateFile || name == kActivationStateTempFile || name == kActivationLockFile)
            << where << ": " << name;
      }
      // The write again from what is there ends at the same document, without a stale temporary.
      ASSERT_TRUE(sc.write(*rig.store)) << where;
      EXPECT_EQ(rig.Content(), expected) << where;
      if (content != expected) {
        std::string stale;
        EXPECT_FALSE(durable::testing::ReadWhole(rig.dir + "/" + std::string(kActivationStateTempFile), stale)) << where;
      }
    }
    EXPECT_TRUE(completed) << sc.name << " never completed";
    EXPECT_GE(kills, 4) << sc.name;
    EXPECT_GT(kept_old, 0) << sc.name;
    EXPECT_GT(found_new, 0) << sc.name;
  }
}

}  // namespace
}  // namespace kiv::p2p::hostactivation
