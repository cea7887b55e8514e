#include "clients/syncstaging/staging.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/clock/thread_time_testing.h"
#include "clients/devicelibrary/graph_testing.h"
#include "clients/syncstaging/staging_testing.h"

namespace kiv::clients::syncstaging {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using devicelibrary::testing::AddRecord;
namespace dl = devicelibrary;

std::string Key(const std::string& id, const std::string& kind = "folder") { return dl::IdentityKey(kind, id); }

std::string HoldOf(const DeviceCompartment& c, const std::string& key) {
  auto it = c.Holds.value().find(key);
  return it == c.Holds.value().end() ? std::string() : it->second;
}

const DeviceStage* StageOf(const DeviceCompartment& c, const std::string& key) {
  auto it = c.Stages.value().find(key);
  return it == c.Stages.value().end() ? nullptr : &it->second;
}

void AddCandidate(DeviceCompartment& c, const DeviceCandidate& n, bool map = true) {
  std::optional<profile::SyncRecordFields> f = dl::deviceFields(n.Record);
  if (map) MapOnly(c, f->Type, f->ID);
  (*c.Candidates.mutable_value())[dl::IdentityKey(f->Type, f->ID)] = n;
}

std::string UpdatedAt(const SyncRecord& r) { return r.Folder && r.Folder->Doc.has_value() ? r.Folder->Doc.value().UpdatedAt : ""; }

// ---- Staging -------------------------------------------------------------------------------------

using StagingRun = StagingTest;

TEST_F(StagingRun, TheHorizonIsTheServiceTimePlus240Seconds) {
  DeviceCompartment c = Account();
  AddCandidate(c, Candidate(Folder("at", "At", {}), At(240s), 5));
  AddCandidate(c, Candidate(Folder("past", "Past", {}), At(240s + 1ms), 6));
  Seed(c);
  ASSERT_TRUE(Stage());
  DeviceCompartment got = Get();
  const DeviceStage* at = StageOf(got, Key("at"));
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(RecordRevision(at->Record), Rev(At(240s), 0, std::string(kActor)));
  EXPECT_EQ(UpdatedAt(at->Record), At(240s));
  EXPECT_EQ(HoldOf(got, Key("at")), "");
  EXPECT_EQ(StageOf(got, Key("past")), nullptr);
  EXPECT_EQ(HoldOf(got, Key("past")), "Clock needs correction");
  EXPECT_EQ(got.StageCursor, 5u);
  EXPECT_EQ(got.Issuing, RecordRevision(at->Record));
}

TEST_F(StagingRun, CountersFollowWhatWasObservedAtTheWallTime) {
  DeviceCompartment c = Account();
  // a and b: no revision observed at their wall time.
  AddCandidate(c, Candidate(Folder("a", "A", {}), At(), 5));
  AddCandidate(c, Candidate(Folder("b", "B", {}), At(), 6));
  // h: the head holds {W, 5, other}; the edit at W on that base gets 6.
  AddRecord(c, Folder("h", "H", Rev(At(1s), 5)));
  AddCandidate(c, Candidate(Folder("h", "H2", {}), At(1s), 7, Rev(At(1s), 5)), false);
  // l: a base later than the edit time lends its wall time.
  AddRecord(c, Folder("l", "L", Rev(At(3s), 2)));
  AddCandidate(c, Candidate(Folder("l", "L2", {}), At(2s), 8, Rev(At(3s), 2)), false);
  // m: the highest counter is already observed at W.
  AddRecord(c, Folder("m", "M", Rev(At(4s), static_cast<std::int64_t>(dl::kMaxCounter))));
  AddCandidate(c, Candidate(Folder("m", "M2", {}), At(4s), 9, Rev(At(4s), static_cast<std::int64_t>(dl::kMaxCounter))),
               false);
  Seed(c);
  ASSERT_TRUE(Stage());
  DeviceCompartment got = Get();
  const std::string me(kActor);
  ASSERT_NE(StageOf(got, Key("a")), nullptr);
  ASSERT_NE(StageOf(got, Key("b")), nullptr);
  EXPECT_EQ(RecordRevision(StageOf(got, Key("a"))->Record), Rev(At(), 0, me));
  EXPECT_EQ(RecordRevision(StageOf(got, Key("b"))->Record), Rev(At(), 1, me));
  ASSERT_NE(StageOf(got, Key("h")), nullptr);
  EXPECT_EQ(RecordRevision(StageOf(got, Key("h"))->Record), Rev(At(1s), 6, me));
  ASSERT_NE(StageOf(got, Key("l")), nullptr);
  EXPECT_EQ(RecordRevision(StageOf(got, Key("l"))->Record), Rev(At(3s), 3, me));
  EXPECT_EQ(UpdatedAt(StageOf(got, Key("l"))->Record), At(3s));
  EXPECT_EQ(StageOf(got, Key("m")), nullptr);
  EXPECT_EQ(HoldOf(got, Key("m")), "Clock needs correction");

  // A second run with no new edit keeps this actor's stages as they were and rebuilds Holds.
  std::map<std::string, DeviceStage> before = got.Stages.value();
  ASSERT_TRUE(Stage());
  DeviceCompartment again = Get();
  EXPECT_EQ(again.Stages.value(), before);
  EXPECT_EQ(HoldOf(again, Key("m")), "Clock needs correction");
}

TEST_F(StagingRun, SentStagesOfAnotherActorAndDeletedCredentials) {
  DeviceCompartment c = Account();
  // s: a sent stage of another actor, and a newer edit.
  AddRecord(c, Folder("s", "S", Rev(At(), 1)));
  DeviceCandidate old = Candidate(Folder("s", "S1", {}), At(), 3, Rev(At(), 1));
  DeviceStage sent;
  sent.SourceGeneration = 1;
  sent.Sequence = 3;
  sent.Record = Folder("s", "S1", Rev(At(), 2, std::string(kOther)));
  sent.Actor = std::string(kOther);
  sent.CredentialEpoch = 1;
  sent.Sent = true;
  (*c.Stages.mutable_value())[Key("s")] = sent;
  c.StageCursor = 3;
  AddCandidate(c, Candidate(Folder("s", "S2", {}), At(1s), 4, Rev(At(), 1)), false);
  // c1: deleted in the head, no candidate; c2: deleted in the head, a live edit.
  AddRecord(c, CredentialTombstone("c1", Rev(At(), 1)));
  AddRecord(c, CredentialTombstone("c2", Rev(At(), 1)));
  AddCandidate(c, Candidate(Credential("c2", {}), At(), 5, Rev(At(), 1)), false);
  Seed(c);
  ASSERT_TRUE(Stage());
  DeviceCompartment got = Get();
  EXPECT_EQ(HoldOf(got, Key("s")), "Sync delivery unresolved");
  ASSERT_NE(StageOf(got, Key("s")), nullptr);
  EXPECT_EQ(*StageOf(got, Key("s")), sent);
  EXPECT_EQ(HoldOf(got, Key("c1", "credentialMetadata")), "Credential unavailable");
  EXPECT_EQ(HoldOf(got, Key("c2", "credentialMetadata")), "Credential restore requires authorization");
  EXPECT_EQ(StageOf(got, Key("c2", "credentialMetadata")), nullptr);
}

TEST_F(StagingRun, RefusalsWriteNothing) {
  DeviceCompartment c = Account();
  AddCandidate(c, Candidate(Folder("a", "A", {}), At(), 5));
  Seed(c);
  const std::uint64_t generation = Generation();
  struct Case {
    std::string principal, actor;
    std::uint64_t epoch;
  } cases[] = {{"unassigned", "a", 1},
               {"11111111-2222-3333-4444-55555555555A:aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "a", 1},
               {std::string(kAccountA), "", 1},
               {std::string(kAccountA), "a", 0},
               {std::string(dl::testing::kAccountB), "a", 1}};
  for (const Case& k : cases) {
    Status s = stageDeviceCandidates(repo(), Context::Background(), k.principal, k.actor, k.epoch, nullptr, Now());
    ASSERT_FALSE(s) << k.principal;
    EXPECT_TRUE(Is(s.error(), dl::ErrInvalidState())) << s.error().Text();
  }
  EXPECT_EQ(Generation(), generation);
}

// An authority whose inspection fails from the n-th call on.
class Authority final : public NativeDeviceStagingAuthority {
 public:
  explicit Authority(int fail_from) : fail_from_(fail_from) {}
  Result<DeviceStagingInspection> Inspect() const override {
    if (++calls_ >= fail_from_) return Fail(ErrSyncAuthentication());
    return DeviceStagingInspection{std::string(kAccountA), std::string(kActor), 1, Now()};
  }
  mutable int calls_ = 0;

 private:
  int fail_from_;
};

TEST_F(StagingRun, TheAuthorityIsInspectedBeforeAndAroundPublication) {
  DeviceCompartment c = Account();
  AddCandidate(c, Candidate(Folder("a", "A", {}), At(), 5));
  Seed(c);
  const std::uint64_t generation = Generation();
  for (int fail_from : {1, 2}) {
    Authority authority(fail_from);
    Status s = StageDeviceCandidates(repo(), Context::Background(), authority);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrSyncAuthentication()));
    EXPECT_EQ(Generation(), generation) << fail_from;
  }
  // Failing only after publication: the error comes back, the staging stays published.
  Authority late(3);
  Status s = StageDeviceCandidates(repo(), Context::Background(), late);
  ASSERT_FALSE(s);
  EXPECT_EQ(Generation(), generation + 1);
  EXPECT_NE(StageOf(Get(), Key("a")), nullptr);
  Authority fine(100);
  EXPECT_TRUE(StageDeviceCandidates(repo(), Context::Background(), fine));
  EXPECT_EQ(fine.calls_, 3);
}

// ---- Selection and the outgoing blob ----------------------------------------------------------

using Selection = StagingTest;

std::size_t BlobLength(const SyncBlobV1& blob) { return dl::EncodeDeviceJSON(blob)->size(); }

TEST_F(Selection, TheBudgetIsExactly1MiBOfTheBlob) {
  // A head folder padded to a chosen size and one new folder: first measured with a small head,
  // then padded so that the blob with the new folder is exactly 1,048,576 bytes, and one more.
  auto run = [&](std::size_t pad) {
    DeviceCompartment c = Account();
    AddRecord(c, Folder("big", std::string(pad, 'x'), Rev(At(-60s), 1)));
    AddCandidate(c, Candidate(Folder("new", "New", {}), At(), 5));
    Seed(c);
    EXPECT_TRUE(Stage());
    return Get();
  };
  run(1000);
  auto [small, small_error] = DeviceOutbound(repo(), std::string(kAccountA), std::string(kActor), Now());
  ASSERT_TRUE(small_error);
  ASSERT_EQ(small.Records.size(), 2u);
  const std::size_t pad = 1000 + (kCloudBudget - BlobLength(small));

  DeviceCompartment fits = run(pad);
  EXPECT_FALSE(fits.CloudCapacityReached);
  EXPECT_NE(StageOf(fits, Key("new")), nullptr);
  EXPECT_EQ(HoldOf(fits, Key("new")), "");
  auto [blob, error] = DeviceOutbound(repo(), std::string(kAccountA), std::string(kActor), Now());
  ASSERT_TRUE(error) << error.error().Text();
  EXPECT_EQ(BlobLength(blob), kCloudBudget);
  EXPECT_TRUE(FitsDeviceCloudBudget(blob));

  DeviceCompartment over = run(pad + 1);
  EXPECT_TRUE(over.CloudCapacityReached);
  EXPECT_EQ(StageOf(over, Key("new")), nullptr);
  EXPECT_EQ(HoldOf(over, Key("new")), "Account sync capacity reached");
  auto [head_only, head_error] = DeviceOutbound(repo(), std::string(kAccountA), std::string(kActor), Now());
  ASSERT_TRUE(head_error);
  EXPECT_EQ(head_only.Records.size(), 1u);
}

TEST_F(Selection, AHeadAloneAtTheBudget) {
  auto run = [&](std::size_t pad) {
    DeviceCompartment c = Account();
    AddRecord(c, Folder("big", std::string(pad, 'x'), Rev(At(-60s), 1)));
    Seed(c);
    EXPECT_TRUE(Stage());
    return Get();
  };
  run(1000);
  auto [small, small_error] = DeviceOutbound(repo(), std::string(kAccountA), std::string(kActor), Now());
  ASSERT_TRUE(small_error);
  const std::size_t pad = 1000 + (kCloudBudget - BlobLength(small));
  EXPECT_FALSE(run(pad).CloudCapacityReached);
  auto [blob, error] = DeviceOutbound(repo(), std::string(kAccountA), std::string(kActor), Now());
  EXPECT_TRUE(error);
  EXPECT_EQ(BlobLength(blob), kCloudBudget);
  EXPECT_TRUE(run(pad + 1).CloudCapacityReached);
  auto [over, over_error] = DeviceOutbound(repo(), std::string(kAccountA), std::string(kActor), Now());
  ASSERT_FALSE(over_error);
  EXPECT_TRUE(Is(over_error.error(), ErrCapacityReached()));
  EXPECT_EQ(BlobLength(over), kCloudBudget + 1);
}

TEST_F(Selection, RelatedStagesGoTogetherAndHeldOnesHoldTheirDependents) {
  DeviceCompartment c = Account();
  // p and its child q: one group. r's parent t is held for its clock: r is deferred.
  AddCandidate(c, Candidate(Folder("p", "P", {}), At(), 5));
  AddCandidate(c, Candidate(Folder("q", "Q", {}, "p"), At(), 6));
  AddCandidate(c, Candidate(Folder("t", "T", {}), At(300s), 7));
  AddCandidate(c, Candidate(Folder("r", "R", {}, "t"), At(), 8));
  Seed(c);
  ASSERT_TRUE(Stage());
  DeviceCompartment got = Get();
  EXPECT_NE(StageOf(got, Key("p")), nullptr);
  EXPECT_NE(StageOf(got, Key("q")), nullptr);
  EXPECT_EQ(HoldOf(got, Key("t")), "Clock needs correction");
  EXPECT_EQ(HoldOf(got, Key("r")), "Dependency deferred");
  EXPECT_EQ(StageOf(got, Key("r")), nullptr);

  auto [blob, error] = DeviceOutbound(repo(), std::string(kAccountA), std::string(kActor), Now());
  ASSERT_TRUE(error) << error.error().Text();
  ASSERT_EQ(blob.Records.size(), 2u);
  EXPECT_EQ(RecordKey(blob.Records[0]), Key("p"));
  EXPECT_EQ(RecordKey(blob.Records[1]), Key("q"));
  EXPECT_EQ(blob.LibraryVersion, static_cast<profile::NonNegativeInt>(Generation()));
  EXPECT_EQ(blob.DeviceID, kActor);

  // Marking: the stages the blob carries become sent; a blob built before a newer staging of a
  // record marks nothing for it.
  SyncBlobV1 stale = blob;
  SetRecordRevision(stale.Records[1], Rev(At(), 9, std::string(kActor)));
  ASSERT_TRUE(MarkDeviceSent(repo(), Context::Background(), std::string(kAccountA), stale));
  EXPECT_TRUE(StageOf(Get(), Key("p"))->Sent);
  EXPECT_FALSE(StageOf(Get(), Key("q"))->Sent);
}

TEST_F(Selection, AnEmptyLibraryHasAnEmptyRecordList) {
  Seed(Account());
  auto [blob, error] = DeviceOutbound(repo(), std::string(kAccountA), std::string(kActor), Now());
  ASSERT_TRUE(error);
  std::string text = *dl::EncodeDeviceJSON(blob);
  EXPECT_NE(text.find("\"records\":[]"), std::string::npos) << text;
  EXPECT_EQ(blob.GeneratedAt, At());
}


// A held folder excludes every record that refers to it, through a chain of any depth. How long
// that takes must not depend on how the ids of the chain sort: the same chain of folders, named
// so that the order of the ids runs with the chain and against it, on CPU time.
TEST_F(Selection, ExclusionThroughADeepChainDoesNotDependOnTheOrderOfIds) {
  constexpr int kFolders = 1500;
  double spent[2] = {0, 0};
  for (int round = 0; round < 2; ++round) {
    const bool against = round == 1;
    DeviceCompartment c = Account();
    auto id = [&](int i) {
      char name[16];
      std::snprintf(name, sizeof name, "n%05d", against ? kFolders - i : i);
      return std::string(name);
    };
    for (int i = 0; i < kFolders; ++i) AddRecord(c, Folder(id(i), "F", Rev(At(), 1), i ? id(i - 1) : std::string()));
    (*c.Holds.mutable_value())[Key(id(0))] = std::string(kHoldClock);
    Seed(c);
    std::pair<SyncBlobV1, Status> out;
    const double start = kiv::testing::ThreadSeconds();
    out = DeviceOutbound(repo(), std::string(kAccountA), std::string(kActor), Now());
    spent[against] = kiv::testing::ThreadSeconds() - start;
    ASSERT_TRUE(out.second) << out.second.error().Text();
    EXPECT_EQ(out.first.Records.size(), static_cast<std::size_t>(kFolders));
    repo_.reset();
    SetUp();
  }
  EXPECT_LT(spent[1], 2 * spent[0]) << "against " << spent[1] << " s, with " << spent[0] << " s";
}

}  // namespace
}  // namespace kiv::clients::syncstaging
