// What the landing shows of a device library: the migration reviews of the signed-out library with
// their targets, the display names (bounded, or their fallbacks), the pending operations of one
// principal, and the conflict view in the same order as the summaries.
#include "clients/accountcomposition/sync_presentation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json/lenient.h"
#include "clients/accountcomposition/sync_testing.h"
#include "clients/devicelibrary/graph_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::accountcomposition {
namespace {

namespace dl = devicelibrary;
using testing::FakeCustody;

const std::string kA = std::string(dl::testing::kAccountA);
const std::string kB = std::string(dl::testing::kAccountB);
const std::string kU = std::string(dl::kUnassigned);
const std::vector<std::string> kBoth = {"repairConflict", "abandonConflict"};

std::string Quoted(const std::string& s) {
  std::string out;
  json::AppendCanonicalString(out, s);
  return out;
}

// A folder record named `name`.
dl::SyncRecord NamedFolder(const std::string& id, const std::string& name,
                           const dl::Revision& revision = dl::testing::Rev()) {
  const std::string doc = "{\"id\":" + Quoted(id) + ",\"name\":" + Quoted(name) +
                          ",\"parentId\":null,\"sort\":0,\"defaults\":{},\"createdAt\":\"" + revision.WallTime +
                          "\",\"updatedAt\":\"" + revision.WallTime + "\"}";
  const std::string e = "{\"type\":\"folder\",\"id\":" + Quoted(id) + ",\"revision\":" +
                        *json::EncodeCanonical(revision) + ",\"deleted\":false,\"doc\":" + doc + "}";
  Result<dl::SyncRecord> record = dl::DecodeDeviceRecord(e);
  if (!record) std::abort();
  return *record;
}

std::string Handle(const std::string& principal, const std::string& kind, const std::string& id) {
  return "h-" + principal + "-" + kind + "-" + id;
}

// A mapping without a record in the compartment's graph.
void MapOnly(dl::DeviceCompartment& c, const std::string& kind, const std::string& id, const std::string& affiliation) {
  dl::DeviceMapping m;
  m.Identity = {kind, id};
  m.Handle = Handle(c.Principal, kind, id);
  m.Affiliation = affiliation;
  c.Mappings.mutable_value()->push_back(std::move(m));
}

std::string Repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// The signed-out library holds historical mappings awaiting review: "mine" (A's, named), "bare"
// (A's, without a record), "done" (A's, already reviewed), "fresh" (A's, not historical) and
// "theirs" (B's). A's library holds 40 folders t00..t39 (t05 mapped without a record, t07 with a long name), a
// tag, and a conflict on one of them.
dl::DeviceSnapshot ReviewSnapshot() {
  dl::DeviceCompartment u = dl::testing::GraphCompartment(kU);
  for (const std::string id : {"mine", "done", "fresh", "theirs"}) {
    dl::testing::AddRecord(u, NamedFolder(id, id == "mine" ? "My folder" : "Old " + id), id == "theirs" ? kB : kA);
  }
  MapOnly(u, "folder", "bare", kA);
  for (dl::DeviceMapping& m : *u.Mappings.mutable_value()) {
    m.Historical = m.Identity.ID != "fresh";
    m.Reviewed = m.Identity.ID == "done";
  }
  // A failed import leaves which records are live unknown: every historical mapping awaits review,
  // "bare" too though it has no record to show.
  u.ImportError = "import failed";

  dl::DeviceCompartment a = dl::testing::GraphCompartment(kA);
  for (int i = 39; i >= 0; --i) {
    const std::string id = (i < 10 ? "t0" : "t") + std::to_string(i);
    if (i == 5) {
      MapOnly(a, "folder", id, kA);
    } else {
      dl::testing::AddRecord(a, NamedFolder(id, i == 7 ? Repeat("\xC3\xA9", 200) : "Target " + id));
    }
  }
  dl::testing::AddRecord(a, dl::testing::TagRecord("work"));
  dl::testing::Rebuild(u);
  dl::testing::Rebuild(a);
  dl::DeviceSnapshot s = dl::testing::SnapshotWith({u, a}, 60);
  s.Adoptions.Set({dl::DeviceAdoption{kA, 1, true, true}, dl::DeviceAdoption{kB, 1, true, true}});
  return s;
}

TEST(SyncPresentation, MigrationReviews) {
  const dl::DeviceSnapshot s = ReviewSnapshot();
  std::vector<SyncV3ConflictSummary> out = deviceConflictSummaries(kA, s);
  // "done" is reviewed, "fresh" not historical, "theirs" another principal's: only two reviews,
  // sorted by handle.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ID, Handle(kU, "folder", "bare"));
  EXPECT_EQ(out[1].ID, Handle(kU, "folder", "mine"));
  for (const SyncV3ConflictSummary& r : out) {
    EXPECT_EQ(r.review_kind, "migration");
    EXPECT_EQ(r.Kind, "graph");
    EXPECT_EQ(r.CreatedAt, "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(r.RecordType, "folder");
    EXPECT_EQ(r.AllowedActions, kBoth);
  }
  // Nothing to show of "bare": kind and id.
  EXPECT_EQ(out[0].DisplayName, "Mapping review · folder · bare");
  EXPECT_EQ(out[1].DisplayName, "Mapping review · My folder");

  // 40 folders of the principal: the 32 with the smallest handles, in order; the tag is another kind.
  const std::vector<SyncV3MappingTarget>& targets = out[1].mapping_targets;
  ASSERT_EQ(targets.size(), 32u);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::string id = (i < 10 ? "t0" : "t") + std::to_string(i);
    EXPECT_EQ(targets[i].ID, Handle(kA, "folder", id)) << i;
  }
  EXPECT_EQ(targets[0].Label, "Target t00");
  EXPECT_EQ(targets[5].Label, "t05");  // no record: the id
  // 200 characters are cut to 180, the last an ellipsis.
  EXPECT_EQ(targets[7].Label, Repeat("\xC3\xA9", 179) + "\xE2\x80\xA6");
  EXPECT_EQ(out[0].mapping_targets, targets);

  // B's pending review is B's alone; B has no library of its own, so no targets.
  std::vector<SyncV3ConflictSummary> theirs = deviceConflictSummaries(kB, s);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].ID, Handle(kU, "folder", "theirs"));
  EXPECT_TRUE(theirs[0].mapping_targets.empty());

  // Without the adoption asking for review nothing is pending.
  dl::DeviceSnapshot settled = s;
  settled.Adoptions.Set({dl::DeviceAdoption{kA, 1, true, false}});
  EXPECT_TRUE(deviceConflictSummaries(kA, settled).empty());
}

TEST(SyncPresentation, SafeNames) {
  struct Case {
    std::string name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Work", "Work"},
      {"", "fallback"},
      {Repeat("a", 180), Repeat("a", 180)},
      {Repeat("a", 181), Repeat("a", 179) + "\xE2\x80\xA6"},
      {Repeat("\xE2\x82\xAC", 181), Repeat("\xE2\x82\xAC", 179) + "\xE2\x80\xA6"},  // counted in characters, not bytes
      {Repeat("\xC3\xA9", 90), Repeat("\xC3\xA9", 90)},
      {Repeat("\xC3\xA9", 150), Repeat("\xC3\xA9", 150)},  // 300 bytes, 150 characters: kept whole
      // What a page must not be handed: white-space controls become blanks, other controls, format
      // characters (a right-to-left override, a zero-width space) and invalid bytes U+FFFD.
      {"Work\tPC\r\n", "Work PC  "},
      {std::string("a\x01") + std::string(1, '\0') + "b\x7F" + "c",
       "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c"},
      {"evil\xE2\x80\xAEgpj.exe", "evil\xEF\xBF\xBDgpj.exe"},
      {"\xE2\x80\x8B", "\xEF\xBF\xBD"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {Repeat("\x01", 181), Repeat("\xEF\xBF\xBD", 179) + "\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(safeDeviceName(NamedFolder("f", c.name), "fallback"), c.want) << c.name.size();
  }
  EXPECT_EQ(safeDeviceName(dl::SyncRecord{}, "fallback"), "fallback");
}

// Conflicts whose records carry no name, type or revision still get a summary: the record type
// names them and the creation time is empty.
TEST(SyncPresentation, ConflictOfUnreadableRecords) {
  dl::DeviceCompartment a = dl::testing::GraphCompartment(kA);
  dl::testing::AddRecord(a, NamedFolder("f", "Named"));
  a.Conflicts.Set({{{"folder", "f"}, dl::SyncRecord{}, dl::SyncRecord{}}});
  std::vector<SyncV3ConflictSummary> out = deviceConflictSummaries(kA, dl::testing::SnapshotWith({a}, 60));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].DisplayName, "Sync conflict: record versions disagree · folder");
  EXPECT_EQ(out[0].RecordType, "folder");
  EXPECT_EQ(out[0].CreatedAt, "");
  EXPECT_EQ(out[0].AllowedActions, kBoth);
  EXPECT_EQ(out[0].review_kind, "");
  EXPECT_TRUE(out[0].mapping_targets.empty());
}

// A's library with conflicts, candidates and mappings of A and of B, in a real device library.
class SyncPresentationReader : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempRoot> root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    Result<std::unique_ptr<FakeCustody>> custody = FakeCustody::Open(root_->path() + "/data");
    ASSERT_TRUE(custody) << custody.error().Text();
    custody_ = std::move(*custody);

    dl::DeviceSnapshot reviews = ReviewSnapshot();
    auto& compartments = *reviews.Compartments.mutable_value();
    const dl::Revision left = dl::testing::Rev("2026-03-01T09:15:00.250Z", 1);
    const dl::Revision right = dl::testing::Rev("2026-03-01T10:00:00.000Z", 2);
    auto candidate = [](const dl::SyncRecord& record, std::uint64_t sequence) {
      dl::DeviceCandidate n;
      n.Record = record;
      n.EditedAt = "2026-03-01T11:00:00.000Z";
      n.Sequence = sequence;
      return n;
    };
    // A's library: conflicts on t03 and t04, a deletion and an edit waiting to be sent.
    dl::DeviceCompartment& a = compartments[kA];
    a.Conflicts.Set({});
    a.Conflicts.mutable_value()->push_back(
        {{"folder", "t03"}, NamedFolder("t03", "Left name", left), NamedFolder("t03", "R", right)});
    a.Conflicts.mutable_value()->push_back(
        {{"folder", "t04"}, NamedFolder("t04", "Four", left), NamedFolder("t04", "R", right)});
    (*a.Candidates.mutable_value())[dl::IdentityKey("folder", "t09")] = candidate(NamedFolder("t09", "Nine"), 41);
    (*a.Candidates.mutable_value())[dl::IdentityKey("folder", "t01")] =
        candidate(dl::testing::Tombstone("folder", "t01"), 42);
    a.RescanRequired = true;
    dl::testing::Rebuild(a);
    // B's library has a conflict and an edit of its own, and so has B's record of the signed-out one.
    dl::DeviceCompartment b = dl::testing::GraphCompartment(kB);
    dl::testing::AddRecord(b, NamedFolder("alien", "Alien"));
    b.Conflicts.Set({{{"folder", "alien"}, NamedFolder("alien", "L", left), NamedFolder("alien", "R", right)}});
    (*b.Candidates.mutable_value())[dl::IdentityKey("folder", "alien")] = candidate(NamedFolder("alien", "B's"), 43);
    dl::testing::Rebuild(b);
    compartments[kB] = b;
    dl::DeviceCompartment& u = compartments[kU];
    (*u.Candidates.mutable_value())[dl::IdentityKey("folder", "theirs")] = candidate(NamedFolder("theirs", "B's"), 44);
    dl::testing::Rebuild(u);

    dl::DeviceRepository& repo = custody_->repository();
    Result<dl::DeviceSnapshot> now = repo.Snapshot();
    ASSERT_TRUE(now);
    Status s = repo.transactGuarded(Context::Background(), now->Generation, true, nullptr,
                                    [&](dl::DeviceSnapshot& next) {
      next.Sequence = std::max<std::uint64_t>(next.Sequence, 60);
      next.Compartments = reviews.Compartments;
      next.Adoptions = reviews.Adoptions;
      return Ok();
    });
    ASSERT_TRUE(s) << s.error().Text();
  }

  std::optional<platform::TempRoot> root_;
  std::unique_ptr<FakeCustody> custody_;
};

TEST_F(SyncPresentationReader, SnapshotListsTheSummariesInTheirOrder) {
  Result<dl::DeviceSnapshot> library = custody_->repository().Snapshot();
  ASSERT_TRUE(library);
  const std::vector<SyncV3ConflictSummary> summaries = deviceConflictSummaries(kA, *library);
  // Two record conflicts of A's (not B's) and the two reviews, by handle: A's handles sort before
  // the signed-out library's.
  ASSERT_EQ(summaries.size(), 4u);
  EXPECT_EQ(summaries[0].ID, Handle(kA, "folder", "t03"));
  EXPECT_EQ(summaries[0].DisplayName, "Sync conflict: record versions disagree · Left name");
  EXPECT_EQ(summaries[0].CreatedAt, "2026-03-01T10:00:00.000Z");
  EXPECT_EQ(summaries[0].review_kind, "");
  EXPECT_EQ(summaries[1].ID, Handle(kA, "folder", "t04"));
  EXPECT_EQ(summaries[1].AllowedActions, kBoth);
  EXPECT_EQ(summaries[2].ID, Handle(kU, "folder", "bare"));
  EXPECT_EQ(summaries[3].ID, Handle(kU, "folder", "mine"));

  deviceSyncReader reader(custody_.get(), kA);
  Result<sync::ConflictSnapshot> view = reader.Snapshot();
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(view->Generation, library->Generation);
  ASSERT_EQ(view->Conflicts.size(), summaries.size());
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    EXPECT_EQ(view->Conflicts[i].ID, summaries[i].ID) << i;
    EXPECT_EQ(view->Conflicts[i].Kind, summaries[i].Kind) << i;
    EXPECT_EQ(view->Conflicts[i].RecordType, summaries[i].RecordType) << i;
    EXPECT_EQ(view->Conflicts[i].DisplayName, summaries[i].DisplayName) << i;
    EXPECT_EQ(view->Conflicts[i].AllowedActions, summaries[i].AllowedActions) << i;
    EXPECT_EQ(view->Conflicts[i].CreatedAt, summaries[i].CreatedAt) << i;
  }
}

TEST_F(SyncPresentationReader, PendingOperationsOfThePrincipal) {
  Result<dl::DeviceSnapshot> library = custody_->repository().Snapshot();
  ASSERT_TRUE(library);
  deviceSyncReader reader(custody_.get(), kA);
  Result<dl::SyncSnapshot> view = reader.SyncSnapshot();
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(view->GraphGeneration, library->Generation);
  EXPECT_EQ(view->PendingThrough, library->Sequence);
  EXPECT_TRUE(view->RescanRequired);
  // B's "alien" and "theirs" are not listed. By handle.
  const std::vector<dl::SyncPendingSummary>& pending = view->Pending.value();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].ID, Handle(kA, "folder", "t01"));
  EXPECT_EQ(pending[0].Operation, "delete");
  EXPECT_EQ(pending[0].Sequence, 42u);
  EXPECT_EQ(pending[1].ID, Handle(kA, "folder", "t09"));
  EXPECT_EQ(pending[1].Operation, "upsert");
  EXPECT_EQ(pending[1].RecordType, "folder");
  EXPECT_EQ(pending[1].UpdatedAt, "2026-03-01T11:00:00.000Z");
  EXPECT_EQ(pending[1].GraphGeneration, 0u);

  // B's own edits, from its library and from the signed-out one.
  Result<dl::SyncSnapshot> theirs = deviceSyncReader(custody_.get(), kB).SyncSnapshot();
  ASSERT_TRUE(theirs);
  ASSERT_EQ(theirs->Pending.value().size(), 2u);
  EXPECT_EQ(theirs->Pending.value()[0].ID, Handle(kB, "folder", "alien"));
  EXPECT_EQ(theirs->Pending.value()[1].ID, Handle(kU, "folder", "theirs"));
  EXPECT_FALSE(theirs->RescanRequired);

  // A principal with no mappings: nothing pending, the library's counters all the same.
  Result<dl::SyncSnapshot> none = deviceSyncReader(custody_.get(), "nobody").SyncSnapshot();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Pending.value().empty());
  EXPECT_EQ(none->GraphGeneration, library->Generation);
  EXPECT_FALSE(none->RescanRequired);
  Result<sync::ConflictSnapshot> no_conflicts = deviceSyncReader(custody_.get(), "nobody").Snapshot();
  ASSERT_TRUE(no_conflicts);
  EXPECT_TRUE(no_conflicts->Conflicts.empty());
}

TEST_F(SyncPresentationReader, ADeviceLibraryFailureIsTheOnlyAnswer) {
  custody_->fail_device = ErrGraphUnavailable();
  deviceSyncReader reader(custody_.get(), kA);
  Result<sync::ConflictSnapshot> view = reader.Snapshot();
  ASSERT_FALSE(view);
  EXPECT_TRUE(Is(view.error(), ErrGraphUnavailable()));
  Result<dl::SyncSnapshot> pending = reader.SyncSnapshot();
  ASSERT_FALSE(pending);
  EXPECT_TRUE(Is(pending.error(), ErrGraphUnavailable()));
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
