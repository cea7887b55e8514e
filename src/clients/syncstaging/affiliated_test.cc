#include "clients/syncstaging/affiliated.h"

#include <gtest/gtest.h>

#include "clients/devicelibrary/graph_testing.h"
#include "clients/syncstaging/staging_testing.h"

namespace kiv::clients::syncstaging {
namespace {

using namespace testing;
using devicelibrary::testing::AddRecord;
namespace dl = devicelibrary;

const std::string kLocalScope(64, 'b');

std::string Key(const std::string& id) { return dl::IdentityKey("folder", id); }

int ids = 0;
Result<std::string> CountingID() { return "NEWID" + std::to_string(++ids); }

// The signed-out compartment, its records affiliated with account A.
DeviceCompartment Local() {
  DeviceCompartment c = dl::testing::GraphCompartment(std::string(dl::kUnassigned));
  c.ScopeKey = kLocalScope;
  c.Graph.mutable_value()->ScopeKey = kLocalScope;
  return c;
}

class Affiliated : public StagingTest {
 protected:
  Status Reconcile() {
    return ReconcileAffiliated(repo(), Context::Background(), std::string(kAccountA), std::string(kScope), CountingID);
  }
  void Put(std::vector<DeviceCompartment> cs, bool needs_review = false) {
    Status s = repo().transactGuarded(Context::Background(), Generation(), true, nullptr, [&](DeviceSnapshot& next) {
      next.Sequence = std::max<std::uint64_t>(next.Sequence, 20);
      for (DeviceCompartment& c : cs) {
        dl::testing::Rebuild(c);
        (*next.Compartments.mutable_value())[c.Principal] = c;
      }
      if (needs_review) next.Adoptions.Set({dl::DeviceAdoption{std::string(kAccountA), 1, true, true}});
      return Ok();
    });
    ASSERT_TRUE(s) << s.error().Text();
  }
  DeviceSnapshot Snap() { return *repo().Snapshot(); }
  DeviceCompartment Of(const std::string& principal) { return Snap().Compartments.value().at(principal); }
};

TEST_F(Affiliated, WithoutASignedOutLibraryTheAccountGetsAnEmptyGraph) {
  ASSERT_TRUE(Reconcile());
  DeviceCompartment a = Of(std::string(kAccountA));
  EXPECT_EQ(a.ScopeKey, kScope);
  ASSERT_TRUE(a.Graph.has_value());
  EXPECT_TRUE(dl::deviceRecords(a.Graph.value())->empty());
}

TEST_F(Affiliated, RecordsMoveWithTheirHandles) {
  DeviceCompartment local = Local();
  AddRecord(local, Folder("f1", "One", Rev(At(), 1)), std::string(kAccountA));
  AddRecord(local, Folder("u", "Unaffiliated", Rev(At(), 1)));
  DeviceCompartment account = Account();
  AddRecord(account, Folder("other", "Theirs", Rev(At(), 2)));
  Put({local, account});
  Status first = Reconcile();
  ASSERT_TRUE(first) << first.error().Text();
  DeviceSnapshot s = Snap();
  const DeviceCompartment& a = s.Compartments.value().at(std::string(kAccountA));
  const DeviceCompartment& u = s.Compartments.value().at(std::string(dl::kUnassigned));
  // f1 keeps its id; the account's mapping takes the handle the user knew.
  bool moved = false;
  for (const dl::DeviceMapping& m : a.Mappings.value()) {
    moved = moved || (m.Identity == dl::DeviceIdentity{"folder", "f1"} &&
                      m.Handle == "h-unassigned-folder-f1" && m.Affiliation == kAccountA);
  }
  EXPECT_TRUE(moved);
  ASSERT_EQ(a.Candidates.value().count(Key("f1")), 1u);
  EXPECT_EQ(a.Candidates.value().at(Key("f1")).Record.Folder->Doc.value().Name, "One");
  // The move is recorded as an applied alias onto the same id.
  bool aliased = false;
  for (const dl::DeviceAlias& alias : s.Aliases.value()) {
    aliased = aliased || (alias.Source == dl::DeviceIdentity{"folder", "f1"} && alias.Destination.ID == "f1" &&
                          alias.Applied && alias.SourceScope == kLocalScope);
  }
  EXPECT_TRUE(aliased);
  EXPECT_EQ(a.Conflicts.value().size(), 0u);
  // The unaffiliated record stays where it was and moves nowhere.
  EXPECT_EQ(a.Candidates.value().count(Key("u")), 0u);
  for (const dl::DeviceMapping& m : u.Mappings.value()) EXPECT_NE(m.Handle, "h-unassigned-folder-f1");
  // A second reconcile reuses the alias and changes nothing else.
  const std::size_t aliases = s.Aliases.value().size();
  ASSERT_TRUE(Reconcile());
  EXPECT_EQ(Snap().Aliases.value().size(), aliases);
  EXPECT_EQ(Of(std::string(kAccountA)).Candidates, a.Candidates);
}

TEST_F(Affiliated, APendingReviewBlocksTheMoveUntilItIsDecided) {
  DeviceCompartment local = Local();
  AddRecord(local, Folder("f1", "One", Rev(At(), 1)), std::string(kAccountA));
  AddRecord(local, Folder("old", "Mine", Rev(At(), 1)), std::string(kAccountA));
  local.Mappings.mutable_value()->back().Historical = true;
  DeviceCompartment account = Account();
  AddRecord(account, Folder("theirs", "Theirs", Rev(At(), 2)));
  Put({local, account}, true);
  const DeviceSnapshot before = Snap();
  std::map<std::string, bool> pending =
      DeviceMigrationReviewPendingMappings(before, before.Compartments.value().at(std::string(dl::kUnassigned)));
  EXPECT_TRUE(pending.at(Key("old")));
  EXPECT_FALSE(pending.at(Key("f1")));
  ASSERT_TRUE(Reconcile());
  DeviceSnapshot blocked = Snap();
  EXPECT_EQ(blocked.Generation, before.Generation + 1);
  EXPECT_EQ(blocked.Compartments, before.Compartments);
  EXPECT_EQ(blocked.Aliases, before.Aliases);

  // Not pending, or a destination of another kind: refused.
  Status not_pending = ReviewMigrationIdentity(repo(), Context::Background(), std::string(kAccountA),
                                               "h-unassigned-folder-f1", "", Generation());
  ASSERT_FALSE(not_pending);
  EXPECT_TRUE(Is(not_pending.error(), dl::ErrInvalidState()));
  Status missing = ReviewMigrationIdentity(repo(), Context::Background(), std::string(kAccountA),
                                           "h-unassigned-folder-old", "no-such-handle", Generation());
  ASSERT_FALSE(missing);
  // Linked to the account's folder: an alias, the mapping reviewed, the review no longer pending.
  ASSERT_TRUE(ReviewMigrationIdentity(repo(), Context::Background(), std::string(kAccountA),
                                      "h-unassigned-folder-old",
                                      "h-" + std::string(kAccountA) + "-folder-theirs", Generation()));
  DeviceSnapshot reviewed = Snap();
  ASSERT_EQ(reviewed.Aliases.value().size(), 1u);
  EXPECT_EQ(reviewed.Aliases.value()[0].Destination, (dl::DeviceIdentity{"folder", "theirs"}));
  const DeviceCompartment& u = reviewed.Compartments.value().at(std::string(dl::kUnassigned));
  EXPECT_FALSE(DeviceMigrationReviewPendingMappings(reviewed, u).at(Key("old")));
  EXPECT_TRUE(u.Mappings.value().back().Reviewed);
  // That was the last pending review: the first adoption no longer needs one, and the next
  // reconcile carries the record over onto the account's folder.
  ASSERT_EQ(reviewed.Adoptions.value().size(), 1u);
  EXPECT_FALSE(reviewed.Adoptions.value()[0].NeedsReview);
  ASSERT_TRUE(Reconcile());
  DeviceSnapshot moved = Snap();
  for (const dl::DeviceAlias& alias : moved.Aliases.value()) EXPECT_TRUE(alias.Applied) << alias.Source.ID;
  EXPECT_EQ(moved.Aliases.value().size(), 2u) << "old linked to theirs, f1 under its own id";
}

}  // namespace
}  // namespace kiv::clients::syncstaging
