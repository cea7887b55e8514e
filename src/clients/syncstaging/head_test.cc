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

int ids = 0;
Result<std::string> CountingID() { return "NEWID" + std::to_string(++ids); }

class Heads : public StagingTest {
 protected:
  Status Install(const NativeBaselineInstall& head) {
    return InstallDeviceHead(repo(), Context::Background(), std::string(kAccountA), std::string(kScope), true, head,
                             CountingID);
  }
  // The head holds folder s at {W, 1, other}; this device edited it, staged and sent it.
  SyncRecord SentEdit(const std::string& name = "Mine") {
    DeviceCompartment c = Account();
    AddRecord(c, Folder("s", "S", Rev(At(-60s), 1)));
    DeviceCandidate n = Candidate(Folder("s", name, {}), At(), 5, Rev(At(-60s), 1));
    (*c.Candidates.mutable_value())[Key("s")] = n;
    Seed(c);
    EXPECT_TRUE(Stage());
    auto [blob, error] = DeviceOutbound(repo(), std::string(kAccountA), std::string(kActor), Now());
    EXPECT_TRUE(error);
    EXPECT_TRUE(MarkDeviceSent(repo(), Context::Background(), std::string(kAccountA), blob));
    const DeviceStage stage = Get().Stages.value().at(Key("s"));
    EXPECT_TRUE(stage.Sent);
    return stage.Record;
  }
};

TEST_F(Heads, SettleConflictOrKeep) {
  struct Case {
    const char* name;
    // The pulled record for s, given the sent stage's record.
    std::function<std::optional<SyncRecord>(const SyncRecord&)> pulled;
    bool stage_stays, candidate_stays, conflict;
  } cases[] = {
      {"same revision, same content: settled", [](const SyncRecord& r) { return r; }, false, false, false},
      {"same revision, other content: conflict",
       [](const SyncRecord& r) { return Folder("s", "Theirs", RecordRevision(r)); }, true, true, true},
      {"newer revision: settled, the head stands",
       [](const SyncRecord&) { return Folder("s", "Later", Rev(At(10s), 0)); }, false, false, false},
      {"older revision: kept", [](const SyncRecord&) { return Folder("s", "S", Rev(At(-60s), 1)); }, true, true,
       false},
      {"no record: kept", [](const SyncRecord&) { return std::nullopt; }, true, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SyncRecord staged = SentEdit();
    std::optional<SyncRecord> pulled = k.pulled(staged);
    std::vector<SyncRecord> records;
    if (pulled) records.push_back(*pulled);
    ASSERT_TRUE(Install(Head(records)));
    ASSERT_TRUE(Install(Head(records)));  // installed twice: one conflict
    DeviceCompartment got = Get();
    EXPECT_EQ(got.Stages.value().count(Key("s")) == 1, k.stage_stays);
    EXPECT_EQ(got.Candidates.value().count(Key("s")) == 1, k.candidate_stays);
    ASSERT_EQ(got.Conflicts.value().size(), k.conflict ? 1u : 0u);
    if (k.conflict) {
      EXPECT_EQ(got.Conflicts.value()[0].Left, staged);
      EXPECT_EQ(got.Conflicts.value()[0].Right, *pulled);
    }
    if (pulled) {
      EXPECT_EQ(dl::deviceRecords(got.Graph.value())->at(Key("s")), *pulled);
    }
  }
}

TEST_F(Heads, AStageNeverSentIsNotSettled) {
  DeviceCompartment c = Account();
  DeviceCandidate n = Candidate(Folder("n", "N", {}), At(), 5);
  MapOnly(c, "folder", "n");
  (*c.Candidates.mutable_value())[Key("n")] = n;
  Seed(c);
  ASSERT_TRUE(Stage());
  SyncRecord staged = Get().Stages.value().at(Key("n")).Record;
  ASSERT_TRUE(Install(Head({staged})));
  EXPECT_EQ(Get().Stages.value().count(Key("n")), 1u);
  EXPECT_EQ(Get().Candidates.value().count(Key("n")), 1u);
}

TEST_F(Heads, OrderGuard) {
  Seed(Account());
  ASSERT_TRUE(Install(Head({}, 8, 3)));
  const std::uint64_t generation = Generation();
  for (auto [g, e] : {std::pair<std::uint64_t, std::uint64_t>{7, 3}, {8, 2}, {7, 9}}) {
    Status s = Install(Head({}, g, e));
    ASSERT_FALSE(s) << g << "/" << e;
    EXPECT_TRUE(Is(s.error(), dl::ErrGenerationChanged()));
  }
  EXPECT_EQ(Generation(), generation);
  EXPECT_TRUE(Install(Head({}, 8, 3)));
  EXPECT_TRUE(Install(Head({}, 9, 3)));
  EXPECT_EQ(Get().SourceSync.Baseline.value().Generation, 9u);
}

// A head under the installed tag and generation is installed again only with the same body: one
// whose body differs (a record gone, another version) is refused and changes nothing.
TEST_F(Heads, AnEqualHeadWithAnotherBodyIsRefused) {
  Seed(Account());
  const SyncRecord a = Folder("a", "A", Rev(At(-60s), 1));
  const SyncRecord b = Folder("b", "B", Rev(At(-60s), 1));
  ASSERT_TRUE(Install(Head({a, b}, 8, 3)));
  const std::uint64_t generation = Generation();
  NativeBaselineInstall empty = Head({}, 8, 3);
  empty.Empty = true;
  empty.Body.clear();
  for (const NativeBaselineInstall& lying :
       {Head({a}, 8, 3), Head({a, Folder("b", "Other", Rev(At(-60s), 1))}, 8, 3), empty}) {
    Status s = Install(lying);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), dl::ErrInvalidState())) << s.error().Text();
    EXPECT_EQ(Generation(), generation);
    EXPECT_EQ(dl::deviceRecords(Get().Graph.value())->count(Key("b")), 1u);
  }
  EXPECT_TRUE(Install(Head({a, b}, 8, 3)));  // the same bytes again
  NativeBaselineInstall retagged = Head({a}, 8, 3);
  retagged.ETag = "e2";
  EXPECT_TRUE(Install(retagged));  // another tag: another head
  EXPECT_EQ(dl::deviceRecords(Get().Graph.value())->count(Key("b")), 0u);
}

TEST_F(Heads, UnknownRecordsAreMappedAndCursorsResolve) {
  DeviceCompartment c = Account();
  c.StageCursor = 10;
  MapOnly(c, "folder", "seven");
  MapOnly(c, "folder", "twelve");
  (*c.Candidates.mutable_value())[Key("seven")] = Candidate(Folder("seven", "7", {}), At(), 7);
  (*c.Candidates.mutable_value())[Key("twelve")] = Candidate(Folder("twelve", "12", {}), At(), 12);
  Seed(c);
  ASSERT_TRUE(Install(Head({Folder("x", "X", Rev(At(), 0))})));
  DeviceCompartment got = Get();
  EXPECT_EQ(got.UploadResolvedCursor, 6u);
  const dl::DeviceMapping& m = got.Mappings.value().back();
  EXPECT_EQ(m.Identity, (dl::DeviceIdentity{"folder", "x"}));
  EXPECT_EQ(m.Affiliation, kAccountA);
  EXPECT_EQ(m.Handle.rfind("NEWID", 0), 0u);
  EXPECT_EQ(got.SourceSync.Baseline.value().ETag, "e1");
}

TEST_F(Heads, AHeadWithAMissingFolderIsQuarantined) {
  DeviceCompartment c = Account();
  AddRecord(c, Folder("keep", "K", Rev(At(-60s), 1)));
  MapOnly(c, "folder", "n");
  (*c.Candidates.mutable_value())[Key("n")] = Candidate(Folder("n", "N", {}), At(), 5);
  Seed(c);
  DeviceCompartment before = Get();
  ASSERT_TRUE(Install(Head({Folder("child", "C", Rev(At(), 0), "missing")})));
  DeviceCompartment got = Get();
  EXPECT_EQ(got.ImportError, "Library import references unavailable");
  EXPECT_EQ(got.Graph, before.Graph);
  EXPECT_EQ(got.Candidates, before.Candidates);
  EXPECT_TRUE(got.Quarantine.has_value());
  EXPECT_EQ(got.QuarantineSync.Baseline.value().Generation, 8u);
  EXPECT_FALSE(got.SourceSync.Baseline.has_value());
  EXPECT_EQ(got.Mappings.value().size(), before.Mappings.value().size() + 1);
  // The next closed head installs and clears the quarantine.
  ASSERT_TRUE(Install(Head({Folder("child", "C", Rev(At(), 0))})));
  EXPECT_EQ(Get().ImportError, "");
  EXPECT_FALSE(Get().Quarantine.has_value());
}

TEST_F(Heads, BodiesThatAreNotOneSyncBlobAreRefused) {
  Seed(Account());
  const std::uint64_t generation = Generation();
  const NativeBaselineInstall good = Head({Folder("x", "X", Rev(At(), 0))});
  const std::string valid(AsText(good.Body));
  std::string both = valid;
  both.insert(both.size() - 1, ",\"Records\":[]");
  // Both spellings: the contract check refuses it before the case-blind typed read sees it.
  EXPECT_TRUE(dl::validateDeviceMetadataSchema(valid, dl::kSyncBlobSchema, kCloudBudget));
  EXPECT_FALSE(dl::validateDeviceMetadataSchema(both, dl::kSyncBlobSchema, kCloudBudget));
  for (const std::string& body : {both, std::string("{}"), valid + " x", valid.substr(0, valid.size() - 1)}) {
    NativeBaselineInstall i = Head({});
    i.Body = Bytes(AsBytes(body).begin(), AsBytes(body).end());
    Status s = Install(i);
    ASSERT_FALSE(s) << body;
    EXPECT_TRUE(Is(s.error(), dl::ErrInvalidState())) << s.error().Text();
  }
  EXPECT_EQ(Generation(), generation);
  NativeBaselineInstall empty;
  empty.Empty = true;
  empty.Generation = 1;
  ASSERT_TRUE(Install(empty));
  EXPECT_TRUE(dl::deviceRecords(Get().Graph.value())->empty());
}

TEST_F(Heads, ResolvingAConflict) {
  SyncRecord staged = SentEdit();
  SyncRecord theirs = Folder("s", "Theirs", RecordRevision(staged));
  ASSERT_TRUE(Install(Head({theirs})));
  ASSERT_EQ(Get().Conflicts.value().size(), 1u);
  const std::string handle = "h-" + std::string(kAccountA) + "-folder-s";
  // The user edits again to something neither side holds: keeping the service's side is refused.
  Status edit = repo().transactGuarded(Context::Background(), Generation(), true, nullptr, [&](DeviceSnapshot& s) {
    auto& c = s.Compartments.mutable_value()->at(std::string(kAccountA));
    (*c.Candidates.mutable_value())[Key("s")] = Candidate(Folder("s", "Again", {}), At(5s), s.Sequence);
    return Ok();
  });
  ASSERT_TRUE(edit);
  auto [newer, flag] = DeviceConflictNewerLocal(Get(), Get().Conflicts.value()[0]);
  EXPECT_TRUE(flag);
  Status refused = ResolveDeviceConflict(repo(), Context::Background(), std::string(kAccountA), handle, false,
                                         Generation());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "A newer local edit exists; keep local to keep it");
  Status stale = ResolveDeviceConflict(repo(), Context::Background(), std::string(kAccountA), handle, true, 1);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), dl::ErrGenerationChanged()));
  // Keeping local: the new candidate carries the later edit, based on the service's revision.
  ASSERT_TRUE(ResolveDeviceConflict(repo(), Context::Background(), std::string(kAccountA), handle, true, Generation()));
  DeviceCompartment got = Get();
  EXPECT_TRUE(got.Conflicts.value().empty());
  EXPECT_EQ(got.Stages.value().count(Key("s")), 0u);
  const DeviceCandidate& n = got.Candidates.value().at(Key("s"));
  EXPECT_EQ(n.Record.Folder->Doc.value().Name, "Again");
  EXPECT_EQ(n.BaseRevision.value(), RecordRevision(theirs));
  EXPECT_EQ(n.EditedAt, At(5s));
  // Staged, it is issued a revision newer than both sides.
  ASSERT_TRUE(Stage());
  EXPECT_TRUE(RevisionLess(RecordRevision(theirs), RecordRevision(Get().Stages.value().at(Key("s")).Record)));
  Status none = ResolveDeviceConflict(repo(), Context::Background(), std::string(kAccountA), handle, true,
                                      Generation());
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), dl::ErrInvalidState()));
}

}  // namespace
}  // namespace kiv::clients::syncstaging
