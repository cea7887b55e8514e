// Every deletion step killed at every boundary of its vault write: the account graph then holds
// the deletion where it stood before the step or where the step leaves it, never a part of it
// (its task records at the epoch of its mode, or it would not open), opens, and the step run
// again finishes the work.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/accountgraph/store.h"
#include "clients/accountgraph/store_testing.h"
#include "clients/accountgraph/tasks.h"
#include "clients/vault/privatefile/kill_points_testing.h"

namespace kiv::clients::accountgraph {
namespace {

const std::string kOp = "AAAAAAAAAAAAAAAAAAAAAA";
const std::string kDigest(64, 'd');

enum class Step { kBegin, kDispatch, kFence, kResponse };
const Step kSteps[] = {Step::kBegin, Step::kDispatch, Step::kFence, Step::kResponse};

Status RunStep(const Access& a, Step step) {
  switch (step) {
    case Step::kBegin: {
      Result<DeletionIntent> i = a.Lifecycle->BeginDeletion({kOp, kDigest});
      return i ? Ok() : Status(Fail(i.error()));
    }
    case Step::kDispatch: {
      Result<DispatchPermit> p = a.Lifecycle->PrepareDispatch(kOp);
      return p ? Ok() : Status(Fail(p.error()));
    }
    case Step::kFence:
      return a.Lifecycle->AdvanceDeletion(kOp, "serverFenced");
    case Step::kResponse:
      return a.Lifecycle->AdvanceDeletion(kOp, "responseReceived");
  }
  return Ok();
}

// The state a step leaves: the intent's state, none before the deletion began.
std::string StateAfter(Step step) {
  switch (step) {
    case Step::kBegin:
      return "notDispatched";
    case Step::kDispatch:
      return "dispatchStarted";
    case Step::kFence:
      return "serverFenced";
    case Step::kResponse:
      return "responseReceived";
  }
  return "";
}

class DeletionCrashTest : public testing::DataRootTest {
 protected:
  // The vault opened at the lifecycle epoch it holds: 1 before the deletion began, 2 after.
  Result<Access> Open() {
    Result<Access> a = OpenManagedGraph(Account(1), testing::PassphraseBytes(), testing::Cheap());
    if (a) return a;
    return OpenManagedGraph(Account(2), testing::PassphraseBytes(), testing::Cheap());
  }
  // The deletion as the vault holds it: its state ("" for none), the mode and the epoch.
  struct Seen {
    std::string state, mode;
    std::uint64_t epoch = 0;
    bool operator==(const Seen&) const = default;
  };
  Seen Observe() {
    Result<Access> a = Open();
    EXPECT_TRUE(a) << a.error().Text();
    if (!a) return {};
    Result<DeletionFound> found = a->Store->Deletion();
    EXPECT_TRUE(found);
    Result<ManagedAccessDescription> d = DescribeManagedAccess(*a);
    a->Store->Close();
    Result<vault::Records> raw = testing::ReadRawVault(Account(1).Path());
    EXPECT_TRUE(raw);
    Result<managedModeRecord> mode = strictDecode<managedModeRecord>(testing::Text(*raw, kModeKey));
    EXPECT_TRUE(mode);
    return {found && found->found ? found->intent.State : "", mode ? mode->Mode : "", d ? d->LifecycleEpoch : 0};
  }
};

TEST_F(DeletionCrashTest, EveryStepKilledAtEveryBoundaryEndsBeforeOrAfterIt) {
  for (std::size_t s = 0; s < std::size(kSteps); ++s) {
    const Step step = kSteps[s];
    const Seen before{s == 0 ? "" : StateAfter(kSteps[s - 1]), s == 0 ? "writable" : "deleting-readOnly",
                      s == 0 ? 1u : 2u};
    const Seen after{StateAfter(step), "deleting-readOnly", 2};
    bool completed = false;
    int killed_before = 0, killed_after = 0;  // kills that left the vault before the step, after it
    for (int kill_at = 1; kill_at < 64 && !completed; ++kill_at) {
      SCOPED_TRACE("step " + std::to_string(s) + ", boundary " + std::to_string(kill_at));
      std::filesystem::remove_all(data_);
      {
        Access made = Create(Account(1));
        ASSERT_TRUE(made.Store);
        // Task records, which the first step moves to the new epoch in the same write.
        std::shared_ptr<managedGraphStore> store = *managedStoreForAccess(made);
        ASSERT_TRUE(update(*store, 1, false, [&](vault::Records& r) {
          PutRecordBytes(r, kTaskDefinitionsKey,
                         EncodeTaskDefinitions(store->scopeKey, 1,
                                               {1, {{"00000001-0000-4000-8000-000000000000", 1, "n", "i", "mac", false}}}));
          return Ok();
        }));
        for (std::size_t earlier = 0; earlier < s; ++earlier) ASSERT_TRUE(RunStep(made, kSteps[earlier]));
        made.Store->Close();
      }
      ASSERT_EQ(Observe(), before);
      std::shared_ptr<Access> child_access = std::make_shared<Access>();
      std::optional<std::string> killed = vault::testing::RunKilledAt(
          kill_at, [&] { return RunStep(*child_access, step).has_value(); },
          [&] {
            Result<Access> a = Open();
            if (a) *child_access = *a;
            return a.has_value();
          });
      completed = !killed;
      Seen seen = Observe();
      EXPECT_TRUE(seen == before || seen == after) << (killed ? *killed : "ran through") << ": state \"" << seen.state
                                                   << "\", mode " << seen.mode << ", epoch " << seen.epoch;
      if (killed && seen == before) ++killed_before;
      if (killed && seen == after) ++killed_after;
      if (completed) {
        EXPECT_EQ(seen, after);
      }
      // Where the vault stood before, the step runs again and finishes; after it, it is refused.
      Result<Access> again = Open();
      ASSERT_TRUE(again) << again.error().Text();
      Status rerun = RunStep(*again, step);
      if (seen == before) {
        EXPECT_TRUE(rerun) << rerun.error().Text();
      } else if (step != Step::kDispatch) {
        EXPECT_FALSE(rerun);
      }
      again->Store->Close();
      EXPECT_EQ(Observe(), after);
    }
    EXPECT_TRUE(completed) << "step " << s << " never ran through";
    // The kills fell on both sides of the commit.
    EXPECT_GT(killed_before, 0) << "step " << s;
    EXPECT_GT(killed_after, 0) << "step " << s;
    std::printf("step %zu: %d kills before the commit, %d after\n", s, killed_before, killed_after);
  }
}

// The temporary files beside a vault.
std::size_t Temporaries(const std::string& vault_path) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(vault_path).parent_path())) {
    n += vault::privatefile::IsPrivateFileTemp(e.path().filename().string()) ? 1 : 0;
  }
  return n;
}

// A write killed between creating its temporary file and renaming it leaves the temporary beside
// the vault. The next open removes it while no other vault of the folder is open, and leaves it
// while one is (that vault's writer may be at work on a temporary of its own).
TEST_F(DeletionCrashTest, ATemporaryLeftByAKilledWriteGoesAtTheNextOpen) {
  {
    Access made = Create(Account(1));
    ASSERT_TRUE(made.Store);
    made.Store->Close();
  }
  const std::string path = Account(1).Path();
  std::shared_ptr<Access> child_access = std::make_shared<Access>();
  std::optional<std::string> killed = vault::testing::RunKilledAt(
      1, [&] { return RunStep(*child_access, Step::kBegin).has_value(); },
      [&] {
        Result<Access> a = Open();
        if (a) *child_access = *a;
        return a.has_value();
      });
  ASSERT_EQ(killed, std::optional<std::string>("temp-created"));
  ASSERT_EQ(Temporaries(path), 1u);

  Result<AccountContext> other = NewAccountContext(data_, testing::SecretBytes(), "tenant", "object-2", 1);
  ASSERT_TRUE(other);
  ASSERT_EQ(std::filesystem::path(other->Path()).parent_path(), std::filesystem::path(path).parent_path());
  Access second = Create(*other);
  ASSERT_TRUE(second.Store);
  {
    Result<Access> a = Open();
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(Temporaries(path), 1u);  // the other vault is open
    a->Store->Close();
  }
  second.Store->Close();
  Result<Access> a = Open();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(Temporaries(path), 0u);
  a->Store->Close();
  EXPECT_EQ(Observe(), (Seen{"", "writable", 1}));
}

}  // namespace
}  // namespace kiv::clients::accountgraph
