#include <gtest/gtest.h>

#include "clients/devicelibrary/graph_testing.h"
#include "clients/syncstaging/staging.h"
#include "clients/syncstaging/staging_testing.h"

namespace kiv::clients::syncstaging {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using devicelibrary::testing::AddRecord;
namespace dl = devicelibrary;

std::string Key(const std::string& id, const std::string& kind = "folder") { return dl::IdentityKey(kind, id); }

class ClockRecovery : public StagingTest {
 protected:
  // The head holds folder f at {base}; an edit of it was made at service time + 10 minutes, never
  // staged (StageCursor below its sequence).
  void SeedFutureEdit(const Revision& head = Rev(At(-60s), 1), std::string kind = "folder") {
    DeviceCompartment c = Account();
    NativeBaselineInstall baseline;
    baseline.Empty = true;
    baseline.Generation = 1;
    c.SourceSync.Baseline.Set(baseline);
    if (kind == "folder") {
      AddRecord(c, Folder("f", "F", head));
      (*c.Candidates.mutable_value())[Key("f")] = Candidate(Folder("f", "Edited", {}), At(10min), 5, Rev(At(-60s), 1));
    } else {
      AddRecord(c, Credential("f", head));
      (*c.Candidates.mutable_value())[Key("f", kind)] =
          Candidate(Credential("f", {}), At(10min), 5, Rev(At(-60s), 1));
    }
    Seed(c);
  }
  DeviceInspection Service(DeviceTime now = Now(), std::string actor = std::string(kActor)) {
    return [now, actor](const Context&) -> Result<DeviceStagingInspection> {
      return DeviceStagingInspection{std::string(kAccountA), actor, 1, now};
    };
  }
  Status Recover(std::chrono::milliseconds local_offset, DeviceInspection inspect = nullptr) {
    return recoverDeviceClock(repo(), Context::Background(), Now(local_offset), inspect ? inspect : Service());
  }
};

TEST_F(ClockRecovery, OnlyOnceTheClocksAgreeWithin240Seconds) {
  for (auto offset : {241s, -241s}) {
    SeedFutureEdit();
    const std::uint64_t generation = Generation();
    ASSERT_TRUE(Recover(offset));
    EXPECT_EQ(Generation(), generation) << offset.count();
    EXPECT_EQ(Get().Candidates.value().at(Key("f")).EditedAt, At(10min));
  }
  for (auto offset : {240s, -240s}) {
    SeedFutureEdit();
    const DeviceCandidate before = Get().Candidates.value().at(Key("f"));
    ASSERT_TRUE(Recover(offset));
    DeviceCompartment got = Get();
    EXPECT_EQ(got.Candidates.value().at(Key("f")).EditedAt, At()) << offset.count();
    EXPECT_EQ(got.Recovery.value().at(Key("f")), before);
    EXPECT_TRUE(deviceRestamped(Key("f"), got));
  }
  // The next staging run stages it without a hold; a second recovery finds nothing to do.
  ASSERT_TRUE(Stage());
  DeviceCompartment staged = Get();
  EXPECT_EQ(staged.Holds.value().count(Key("f")), 0u);
  ASSERT_EQ(staged.Stages.value().count(Key("f")), 1u);
  EXPECT_EQ(RecordRevision(staged.Stages.value().at(Key("f")).Record).WallTime, At());
  const std::uint64_t generation = Generation();
  ASSERT_TRUE(Recover(0ms));
  EXPECT_EQ(Generation(), generation);
}

TEST_F(ClockRecovery, ABeforeStagingHeldEditIsHeldForItsClock) {
  SeedFutureEdit();
  ASSERT_TRUE(Stage());
  EXPECT_EQ(Get().Holds.value().at(Key("f")), "Clock needs correction");
}

TEST_F(ClockRecovery, AHeadMovedByAnotherWriterBecomesAConflict) {
  SeedFutureEdit(Rev(At(-10s), 0, std::string(kOther)));
  ASSERT_TRUE(Recover(0ms));
  DeviceCompartment got = Get();
  ASSERT_EQ(got.Conflicts.value().size(), 1u);
  const DeviceConflict& x = got.Conflicts.value()[0];
  EXPECT_EQ(x.Identity, (dl::DeviceIdentity{"folder", "f"}));
  EXPECT_TRUE(ZeroRevision(RecordRevision(x.Left)));
  EXPECT_EQ(x.Left.Folder->Doc.value().Name, "Edited");
  EXPECT_EQ(RecordRevision(x.Right), Rev(At(-10s), 0, std::string(kOther)));
  EXPECT_EQ(got.Candidates.value().at(Key("f")).EditedAt, At(10min));
  // Left alone from then on.
  const std::uint64_t generation = Generation();
  ASSERT_TRUE(Recover(0ms));
  EXPECT_EQ(Generation(), generation);
}

TEST_F(ClockRecovery, NoConflictForThisActorsOwnHeadOrACredential) {
  SeedFutureEdit(Rev(At(-10s), 0, std::string(kActor)));
  const std::uint64_t generation = Generation();
  ASSERT_TRUE(Recover(0ms));
  EXPECT_EQ(Generation(), generation);
  EXPECT_TRUE(Get().Conflicts.value().empty());

  SeedFutureEdit(Rev(At(-10s), 0, std::string(kOther)), "credentialMetadata");
  const std::uint64_t again = Generation();
  ASSERT_TRUE(Recover(0ms));
  EXPECT_EQ(Generation(), again);
  EXPECT_TRUE(Get().Conflicts.value().empty());
}

TEST_F(ClockRecovery, TheSessionMustStayTheSame) {
  SeedFutureEdit();
  const std::uint64_t generation = Generation();
  int calls = 0;
  DeviceInspection changing = [&](const Context&) -> Result<DeviceStagingInspection> {
    ++calls;
    return DeviceStagingInspection{std::string(kAccountA), calls == 1 ? "actor-1" : "actor-9", 1, Now()};
  };
  Status s = Recover(0ms, changing);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrSyncAuthentication()));
  DeviceInspection failing = [](const Context&) -> Result<DeviceStagingInspection> {
    return Fail(ErrSyncAuthentication());
  };
  EXPECT_FALSE(Recover(0ms, failing));
  EXPECT_EQ(Generation(), generation);
}

}  // namespace
}  // namespace kiv::clients::syncstaging
