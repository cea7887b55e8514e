// The account deletion as a state machine on a real account vault: every step met in every state
// (what it answers, what the vault file holds afterwards, at which epoch the vault then opens),
// stored intents of every hostile shape, and seeded sequences of steps, ordinary writes and
// reopens checked against a model of the machine.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/accountgraph/graph_testing.h"
#include "clients/accountgraph/local.h"
#include "clients/accountgraph/store.h"
#include "clients/accountgraph/store_testing.h"
#include "clients/accountgraph/tasks.h"

namespace kiv::clients::accountgraph {
namespace {

using testing::PassphraseBytes;

const std::string kOpA = "AAAAAAAAAAAAAAAAAAAAAA";
const std::string kOpB = "BAAAAAAAAAAAAAAAAAAAAA";
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');
constexpr std::uint64_t kEpoch = 4;  // the vault's epoch before a deletion begins

// Where a vault stands: 0 writable without an intent, then 1 + the index of the intent's state.
std::string StateName(int at) { return at == 0 ? "writable" : std::string(kDeletionStates[at - 1]); }

profile::SyncRecord FolderChange(const std::string& id) {
  profile::SyncRecord r;
  r.Folder.emplace(testing::Folder(id));
  r.Folder->Revision = profile::Revision{};
  return r;
}

// One lifecycle call, as a name and what it does.
struct Step {
  std::string name;
  std::function<Status(Lifecycle&)> run;
};

Status Begin(Lifecycle& l, const std::string& op, const std::string& digest) {
  Result<DeletionIntent> i = l.BeginDeletion({op, digest});
  return i ? Ok() : Status(Fail(i.error()));
}
Status Dispatch(Lifecycle& l, const std::string& op, const std::string& digest) {
  Result<DispatchPermit> p = l.PrepareDispatch(op);
  if (!p) return Fail(p.error());
  // The permit names the request that began the deletion.
  EXPECT_EQ(p->OperationID, op);
  EXPECT_EQ(p->RequestDigest, digest);
  return Ok();
}

class DeletionMatrixTest : public testing::DataRootTest {
 protected:
  // A vault with task records, taken from writable to `at` by the steps a deletion goes through.
  void Reach(int at) {
    std::filesystem::remove_all(data_);
    Access a = Create(Account(kEpoch));
    ASSERT_TRUE(a.Store);
    std::shared_ptr<managedGraphStore> store = *managedStoreForAccess(a);
    ASSERT_TRUE(update(*store, kEpoch, false, [&](vault::Records& r) {
      PutRecordBytes(r, kTaskDefinitionsKey,
                     EncodeTaskDefinitions(store->scopeKey, kEpoch,
                                           {1, {{"00000001-0000-4000-8000-000000000000", 1, "n", "i", "mac", false}}}));
      return Ok();
    }));
    if (at >= 1) {
      ASSERT_TRUE(Begin(*a.Lifecycle, kOpA, kDigestA));
    }
    if (at >= 2) {
      ASSERT_TRUE(Dispatch(*a.Lifecycle, kOpA, kDigestA));
    }
    if (at >= 3) {
      ASSERT_TRUE(a.Lifecycle->AdvanceDeletion(kOpA, "serverFenced"));
    }
    if (at >= 4) {
      ASSERT_TRUE(a.Lifecycle->AdvanceDeletion(kOpA, "responseReceived"));
    }
    ASSERT_TRUE(a.Store->Close());
  }
  static std::uint64_t EpochAt(int at) { return at == 0 ? kEpoch : kEpoch + 1; }
  Result<Access> Open(std::uint64_t epoch) {
    return OpenManagedGraph(Account(epoch), PassphraseBytes(), testing::Cheap());
  }
  vault::Records Raw() {
    Result<vault::Records> raw = testing::ReadRawVault(Account().Path());
    EXPECT_TRUE(raw) << raw.error().Text();
    return raw ? std::move(*raw) : vault::Records{};
  }
  // The file's records as key and bytes, to compare.
  std::map<std::string, std::string> Flat() {
    vault::Records raw = Raw();
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : raw) out[key] = testing::Text(raw, key);
    return out;
  }
  // The vault file as a vault at `at` holds it, checked member by member.
  void ExpectFileAt(int at) {
    vault::Records raw = Raw();
    EXPECT_EQ(testing::Text(raw, kModeKey), std::string(R"({"mode":")") + (at == 0 ? "writable" : "deleting-readOnly") +
                                                R"(","lifecycleEpoch":)" + std::to_string(EpochAt(at)) + "}");
    if (at == 0) {
      EXPECT_EQ(testing::Text(raw, kDeletionIntentKey), "<absent>");
    } else {
      EXPECT_EQ(testing::Text(raw, kDeletionIntentKey),
                R"({"operationId":")" + kOpA + R"(","accountScopeKey":")" + Account().ScopeKey() + R"(","epoch":)" +
                    std::to_string(EpochAt(at)) + R"(,"requestDigest":")" + kDigestA + R"(","state":")" +
                    StateName(at) + R"("})");
    }
    // The task records move with the epoch (or the vault would not open at it).
    Result<AITaskSnapshot> tasks = taskDefinitions(raw, Account().ScopeKey(), EpochAt(at));
    ASSERT_TRUE(tasks) << testing::Text(raw, kTaskDefinitionsKey);
    EXPECT_EQ(tasks->Tasks.size(), 1u);
  }
};

// Every step in every state: the steps allowed move the deletion one state on and write only that;
// every other one is "invalid managed account lifecycle transition" and leaves the file as it was.
TEST_F(DeletionMatrixTest, EveryStepInEveryState) {
  std::vector<Step> steps = {
      {"begin", [](Lifecycle& l) { return Begin(l, kOpA, kDigestA); }},
      {"begin another request", [](Lifecycle& l) { return Begin(l, kOpB, kDigestB); }},
      {"dispatch", [](Lifecycle& l) { return Dispatch(l, kOpA, kDigestA); }},
      {"dispatch another operation", [](Lifecycle& l) { return Dispatch(l, kOpB, kDigestA); }},
      {"advance to no state", [](Lifecycle& l) { return l.AdvanceDeletion(kOpA, ""); }},
      {"advance to an unknown state", [](Lifecycle& l) { return l.AdvanceDeletion(kOpA, "deleted"); }},
  };
  for (std::string_view target : kDeletionStates) {
    steps.push_back({"advance to " + std::string(target),
                     [t = std::string(target)](Lifecycle& l) { return l.AdvanceDeletion(kOpA, t); }});
    steps.push_back({"advance another operation to " + std::string(target),
                     [t = std::string(target)](Lifecycle& l) { return l.AdvanceDeletion(kOpB, t); }});
  }
  // Where a step leaves a vault at `at`, or nullopt when it is refused there.
  auto expected = [](const std::string& name, int at) -> std::optional<int> {
    if (name == "begin") return at == 0 ? std::optional<int>(1) : std::nullopt;
    if (name == "dispatch") return at == 1 || at == 2 ? std::optional<int>(2) : std::nullopt;
    for (int next = 2; next <= 4; ++next) {
      if (name == "advance to " + StateName(next) && at == next - 1) return next;
    }
    return std::nullopt;
  };
  for (int at = 0; at <= 4; ++at) {
    for (const Step& step : steps) {
      if (at == 0 && step.name == "begin another request") continue;  // a begin like any other there
      SCOPED_TRACE(step.name + " at " + StateName(at));
      Reach(at);
      std::map<std::string, std::string> before = Flat();
      Result<Access> a = Open(EpochAt(at));
      ASSERT_TRUE(a) << a.error().Text();
      Status s = step.run(*a->Lifecycle);
      const std::optional<int> to = expected(step.name, at);
      const int now = to ? *to : at;
      if (to) {
        EXPECT_TRUE(s) << s.error().Text();
      } else {
        ASSERT_FALSE(s);
        EXPECT_TRUE(Is(s.error(), ErrInvalidLifecycleTransition())) << s.error().Text();
      }
      // The open store and a new open agree with the file.
      Result<DeletionFound> found = a->Store->Deletion();
      ASSERT_TRUE(found) << found.error().Text();
      EXPECT_EQ(found->found, now != 0);
      if (found->found) {
        EXPECT_EQ(found->intent.State, StateName(now));
      }
      EXPECT_EQ(DescribeManagedAccess(*a)->LifecycleEpoch, EpochAt(now));
      // Only a writable vault takes an ordinary write.
      std::shared_ptr<managedGraphStore> store = *managedStoreForAccess(*a);
      Result<VerifiedLocalChangeSet> plan = prepareManagedLocal(*store, {FolderChange("f")}, std::nullopt);
      EXPECT_EQ(plan.has_value(), now == 0);
      if (!plan) {
        EXPECT_TRUE(Is(plan.error(), ErrReadOnly())) << plan.error().Text();
      }
      ASSERT_TRUE(a->Store->Close());
      if (!to) {
        EXPECT_EQ(Flat(), before) << "a refused step changed the vault";
      }
      ExpectFileAt(now);
      Result<Access> again = Open(EpochAt(now));
      ASSERT_TRUE(again) << again.error().Text();
      again->Store->Close();
      Result<Access> stale = Open(EpochAt(now) == kEpoch ? kEpoch + 1 : kEpoch);
      ASSERT_FALSE(stale);
      EXPECT_TRUE(Is(stale.error(), ErrInvalidScopeContext()));
    }
  }
}

// A closed store takes no step in any state and the file stays as it was.
TEST_F(DeletionMatrixTest, AClosedStoreTakesNoStep) {
  for (int at = 0; at <= 4; ++at) {
    SCOPED_TRACE(StateName(at));
    Reach(at);
    std::map<std::string, std::string> before = Flat();
    Result<Access> a = Open(EpochAt(at));
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->Store->Close());
    EXPECT_FALSE(Begin(*a->Lifecycle, kOpA, kDigestA));
    EXPECT_FALSE(Dispatch(*a->Lifecycle, kOpA, kDigestA));
    for (std::string_view target : kDeletionStates) EXPECT_FALSE(a->Lifecycle->AdvanceDeletion(kOpA, target));
    Result<DeletionFound> found = a->Store->Deletion();
    ASSERT_FALSE(found);
    EXPECT_TRUE(Is(found.error(), vault::ErrLocked()));
    EXPECT_EQ(Flat(), before);
  }
}

// Stored intents that disagree with the vault or are out of form: the vault does not open, and a
// stored intent the vault does open is read by every step as `Deletion` reads it.
TEST_F(DeletionMatrixTest, StoredIntentsOfEveryShape) {
  Reach(1);
  const vault::Records good = Raw();
  const std::string intent = testing::Text(good, kDeletionIntentKey);
  const std::string scope = Account().ScopeKey();
  auto with = [&](std::string_view from, std::string_view to) {
    std::string out = intent;
    std::size_t at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) out.replace(at, from.size(), to);
    return out;
  };
  struct Case {
    std::string name, intent;
  };
  const std::vector<Case> refused = {
      {"another scope key", with(scope, std::string(64, 'c'))},
      {"an epoch below the mode's", with(R"("epoch":5)", R"("epoch":4)")},
      {"an epoch above the mode's", with(R"("epoch":5)", R"("epoch":6)")},
      {"the epoch as text", with(R"("epoch":5)", R"("epoch":"5")")},
      {"a negative epoch", with(R"("epoch":5)", R"("epoch":-5)")},
      {"an epoch with a fraction", with(R"("epoch":5)", R"("epoch":5.5)")},
      {"an unknown state", with("notDispatched", "deleted")},
      {"an empty state", with("notDispatched", "")},
      {"a state in another case", with("notDispatched", "NotDispatched")},
      {"a digest in upper case", with(kDigestA, std::string(64, 'A'))},
      {"a digest of 63 digits", with(kDigestA, std::string(63, 'a'))},
      {"an operation id of 23 characters", with(kOpA, kOpA + "A")},
      {"an operation id ending in =", with(kOpA, kOpA.substr(0, 21) + "=")},
      {"an operation id out of canonical form", with(kOpA, kOpA.substr(0, 21) + "B")},
      {"an unknown member", with(R"({"operationId")", R"({"x":1,"operationId")")},
      {"no state member", with(R"(,"state":"notDispatched")", "")},
      {"no epoch member", with(R"(,"epoch":5)", "")},
      {"trailing data", intent + " {}"},
      {"an array", "[" + intent + "]"},
      {"not JSON", "state=notDispatched"},
      {"empty", ""},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Account().Path());
    vault::Records r = CopyRecords(good);
    PutRecordBytes(r, kDeletionIntentKey, c.intent);
    ASSERT_TRUE(testing::WriteRawVault(Account().Path(), r));
    Result<Access> a = Open(kEpoch + 1);
    ASSERT_FALSE(a) << c.intent;
    EXPECT_TRUE(Is(a.error(), ErrInvalidLifecycleTransition())) << a.error().Text();
  }
  // Shapes the vault opens: whatever state `Deletion` reads, the steps read the same.
  const std::vector<Case> opened = {
      {"as written", intent},
      {"members in another order", R"({"state":"notDispatched","epoch":5,"requestDigest":")" + kDigestA +
                                       R"(","accountScopeKey":")" + scope + R"(","operationId":")" + kOpA + R"("})"},
      {"white space", with(R"(,"state")", " ,\n \"state\"")},
      {"a state given twice", with(R"("state":"notDispatched")", R"("state":"serverFenced","state":"notDispatched")")},
  };
  for (const Case& c : opened) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Account().Path());
    vault::Records r = CopyRecords(good);
    PutRecordBytes(r, kDeletionIntentKey, c.intent);
    ASSERT_TRUE(testing::WriteRawVault(Account().Path(), r));
    Result<Access> a = Open(kEpoch + 1);
    if (!a) {
      // Refusing such a record is sound too; it must be the lifecycle's refusal.
      EXPECT_TRUE(Is(a.error(), ErrInvalidLifecycleTransition())) << a.error().Text();
      continue;
    }
    Result<DeletionFound> found = a->Store->Deletion();
    ASSERT_TRUE(found && found->found);
    const std::string read = found->intent.State;
    std::size_t index = 0;
    while (index < std::size(kDeletionStates) && kDeletionStates[index] != read) ++index;
    ASSERT_LT(index, std::size(kDeletionStates)) << read;
    // The next state is taken, the one read is not taken again.
    EXPECT_FALSE(a->Lifecycle->AdvanceDeletion(kOpA, read));
    if (index + 1 < std::size(kDeletionStates)) {
      EXPECT_TRUE(a->Lifecycle->AdvanceDeletion(kOpA, kDeletionStates[index + 1])) << "read as " << read;
    }
    a->Store->Close();
  }
}

// Seeded sequences of deletion steps with either operation id and any target, ordinary writes and
// reopens, each outcome checked against a model of the machine; at the end the steps the model
// still needs take the deletion to "responseReceived" from wherever it stands.
TEST_F(DeletionMatrixTest, SeededSequencesNeverLeaveTheDeletionStuck) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Reach(0);
    int at = 0;  // the model
    std::string owner;  // the operation id that began the deletion
    Result<Access> a = Open(kEpoch);
    ASSERT_TRUE(a);
    int folders = 0;
    for (int round = 0; round < 40; ++round) {
      const std::string& op = rng() % 2 ? kOpA : kOpB;
      const std::string& digest = op == kOpA ? kDigestA : kDigestB;
      switch (rng() % 5) {
        case 0: {
          Status s = Begin(*a->Lifecycle, op, digest);
          ASSERT_EQ(s.has_value(), at == 0) << "begin at " << StateName(at);
          if (s) {
            at = 1;
            owner = op;
          }
          break;
        }
        case 1: {
          const bool allowed = (at == 1 || at == 2) && op == owner;
          Status s = Dispatch(*a->Lifecycle, op, digest);
          ASSERT_EQ(s.has_value(), allowed) << "dispatch at " << StateName(at);
          if (s) at = 2;
          break;
        }
        case 2: {
          const int target = 1 + static_cast<int>(rng() % 4);
          const bool allowed = at >= 1 && op == owner && target == at + 1;
          Status s = a->Lifecycle->AdvanceDeletion(op, StateName(target));
          ASSERT_EQ(s.has_value(), allowed) << "advance to " << StateName(target) << " at " << StateName(at);
          if (s) at = target;
          break;
        }
        case 3: {
          std::shared_ptr<managedGraphStore> store = *managedStoreForAccess(*a);
          Result<VerifiedLocalChangeSet> plan =
              prepareManagedLocal(*store, {FolderChange("f" + std::to_string(folders))}, std::nullopt);
          ASSERT_EQ(plan.has_value(), at == 0) << "write at " << StateName(at);
          if (plan) {
            ASSERT_TRUE(a->Local->Apply(*plan));
            ++folders;
          }
          break;
        }
        case 4: {
          ASSERT_TRUE(a->Store->Close());
          a = Open(EpochAt(at));
          ASSERT_TRUE(a) << "reopen at " << StateName(at) << ": " << a.error().Text();
          break;
        }
      }
      Result<DeletionFound> found = a->Store->Deletion();
      ASSERT_TRUE(found);
      ASSERT_EQ(found->found ? found->intent.State : std::string("writable"), StateName(at));
      if (found->found) {
        ASSERT_EQ(found->intent.OperationID, owner);
      }
    }
    // From wherever it stands, the deletion runs to its end.
    if (at == 0) {
      ASSERT_TRUE(Begin(*a->Lifecycle, kOpA, kDigestA));
      owner = kOpA;
      at = 1;
    }
    const std::string& digest = owner == kOpA ? kDigestA : kDigestB;
    if (at == 1) {
      ASSERT_TRUE(Dispatch(*a->Lifecycle, owner, digest));
    }
    if (at <= 2) {
      ASSERT_TRUE(a->Lifecycle->AdvanceDeletion(owner, "serverFenced"));
    }
    if (at <= 3) {
      ASSERT_TRUE(a->Lifecycle->AdvanceDeletion(owner, "responseReceived"));
    }
    ASSERT_TRUE(a->Store->Close());
    Result<Access> end = Open(kEpoch + 1);
    ASSERT_TRUE(end) << end.error().Text();
    Result<GraphV2> graph = end->Store->Graph();
    ASSERT_TRUE(graph);
    // The writes made before the deletion are all there.
    EXPECT_EQ(graph->Records.Folders ? static_cast<int>(graph->Records.Folders->size()) : 0, folders);
    end->Store->Close();
  }
}

}  // namespace
}  // namespace kiv::clients::accountgraph
