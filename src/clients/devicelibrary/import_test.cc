#include "clients/devicelibrary/import.h"

#include <gtest/gtest.h>

#include <optional>

#include "clients/devicelibrary/graph_testing.h"
#include "clients/devicelibrary/records.h"
#include "clients/devicelibrary/repository.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::devicelibrary {
namespace {

using namespace testing;

const std::string kA(kAccountA);
const std::string kB(kAccountB);
const std::string kFree(kUnassigned);
const std::string kLocalScope(64, '2');
const std::string kHex(64, 'd');

Context Ctx() { return Context::Background(); }

GraphV2 Graph(const std::string& scope, std::vector<SyncRecord> records, std::uint64_t generation = 1) {
  GraphV2 g = NewDeviceGraph(scope);
  g.GraphGeneration = generation;
  for (const SyncRecord& r : records) EXPECT_TRUE(devicePut(g, r));
  return g;
}

DeviceImport Managed(std::string principal, std::string kind, std::string scope, GraphV2 graph) {
  DeviceImport in;
  in.Principal = std::move(principal);
  in.Scope = std::move(scope);
  in.SourceKind = std::move(kind);
  MetadataSnapshot m;
  m.Graph = std::move(graph);
  in.Managed.Set(std::move(m));
  return in;
}

CloneRuri Link(std::string operation, std::vector<CloneMapping> mappings, std::string destination = std::string(kScope)) {
  CloneRuri l;
  l.OperationID = std::move(operation);
  l.SourceScope = kLocalScope;
  l.DestinationScope = std::move(destination);
  l.SourceDigest = kHex;
  l.DestinationDigest = kHex;
  l.Mappings.Set(std::move(mappings));
  return l;
}

class DeviceImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFakeGraphServices();
    Result<platform::TempRoot> root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    Result<std::unique_ptr<DeviceRepository>> repo = OpenDeviceRepository(Ctx(), root_->path() + "/data", FixedKey());
    ASSERT_TRUE(repo) << repo.error().Text();
    repo_ = std::move(*repo);
  }
  DeviceSnapshot Now() { return *repo_->Snapshot(); }
  const DeviceCompartment& At(const DeviceSnapshot& s, const std::string& p) { return s.Compartments.value().at(p); }

  std::optional<platform::TempRoot> root_;
  std::unique_ptr<DeviceRepository> repo_;
};

TEST_F(DeviceImportTest, SourceKindsAndPrincipals) {
  DeviceImport legacy;
  legacy.Principal = kFree;
  legacy.Scope = std::string(kScope);
  legacy.SourceKind = "legacy";
  legacy.Legacy.Set(LegacyMetadata{});
  DeviceImport both = Managed(kFree, "local", std::string(kScope), Graph(std::string(kScope), {}));
  both.Legacy.Set(LegacyMetadata{});
  const DeviceImport refused[] = {
      Managed(kFree, "account", std::string(kScope), Graph(std::string(kScope), {})),
      Managed(kA, "local", std::string(kScope), Graph(std::string(kScope), {})),
      Managed(kA, "legacy", std::string(kScope), Graph(std::string(kScope), {})),
      Managed(kA, "cloud", std::string(kScope), Graph(std::string(kScope), {})),
      Managed(kA, "account", std::string(64, 'A'), Graph(std::string(64, 'A'), {})),
      Managed(kA, "account", std::string(kScope), Graph(kLocalScope, {})),  // graph of another scope
      both,
  };
  const std::uint64_t g = Now().Generation;
  for (const DeviceImport& in : refused) {
    Status s = repo_->Import(Ctx(), in);
    ASSERT_FALSE(s) << in.SourceKind << " " << in.Principal;
    EXPECT_TRUE(Is(s.error(), ErrInvalidState()));
  }
  EXPECT_EQ(Now().Generation, g);
}

TEST_F(DeviceImportTest, ReceiptsMakeRepeatsFree) {
  DeviceImport in = Managed(kA, "account", std::string(kScope), Graph(std::string(kScope), {FolderRecord("f1")}));
  ASSERT_TRUE(repo_->Import(Ctx(), in));
  const std::uint64_t g = Now().Generation;
  ASSERT_TRUE(repo_->Import(Ctx(), in));
  EXPECT_EQ(Now().Generation, g) << "the same content publishes nothing";

  in.Managed.mutable_value()->Graph = Graph(std::string(kScope), {FolderRecord("f1"), FolderRecord("f2")}, 2);
  ASSERT_TRUE(repo_->Import(Ctx(), in));
  DeviceSnapshot s = Now();
  const DeviceCompartment& c = At(s, kA);
  ASSERT_EQ(c.Imports.value().size(), 1u) << "the receipt is replaced";
  EXPECT_EQ(c.Imports.value()[0].Generation, 2u);
  EXPECT_EQ(c.Mappings.value().size(), 2u);
  EXPECT_EQ(c.Graph.value().Records.Folder.value().size(), 2u);

  // Another scope: refused while the compartment holds a receipt.
  Status moved = repo_->Import(Ctx(), Managed(kA, "account", kLocalScope, Graph(kLocalScope, {})));
  ASSERT_FALSE(moved);
  EXPECT_TRUE(Is(moved.error(), ErrInvalidState()));
}

TEST_F(DeviceImportTest, DanglingReferencesQuarantineAndLinksStillMerge) {
  ASSERT_TRUE(repo_->Import(Ctx(), Managed(kA, "account", std::string(kScope), Graph(std::string(kScope), {FolderRecord("f1")}))));
  DeviceImport dangling =
      Managed(kA, "account", std::string(kScope), Graph(std::string(kScope), {FolderRecord("f2", "missing-parent")}, 3));
  dangling.Managed.mutable_value()->CloneLinks = {Link("op-1", {CloneMapping{"folder", "s1", "f1"}})};
  ASSERT_TRUE(repo_->Import(Ctx(), dangling));
  DeviceSnapshot s = Now();
  const DeviceCompartment& c = At(s, kA);
  EXPECT_EQ(c.ImportError, kImportReferencesUnavailable);
  EXPECT_EQ(c.Graph.value().Records.Folder.value().count("f1"), 1u) << "the installed graph still serves";
  ASSERT_TRUE(c.Quarantine.has_value());
  EXPECT_EQ(c.Quarantine.value().GraphGeneration, 3u);
  EXPECT_EQ(c.CloneLinks.value().size(), 1u);

  // A link that is not acceptable fails the whole import.
  const CloneRuri bad_links[] = {
      Link("op-2", {}, kLocalScope),                                     // another destination scope
      [] { CloneRuri l = Link("op-2", {}); l.SourceDigest = "x"; return l; }(),
      [] { CloneRuri l = Link("op-2", {}); l.DestinationGeneration = 99; return l; }(),
      Link("op-1", {CloneMapping{"folder", "s1", "f9"}}),               // differs from the stored op-1
  };
  for (const CloneRuri& link : bad_links) {
    DeviceImport in = Managed(kA, "account", std::string(kScope), Graph(std::string(kScope), {FolderRecord("f1")}, 4));
    in.Managed.mutable_value()->CloneLinks = {link};
    const std::uint64_t g = Now().Generation;
    Status st = repo_->Import(Ctx(), in);
    ASSERT_FALSE(st) << link.OperationID;
    EXPECT_TRUE(Is(st.error(), ErrInvalidState()));
    EXPECT_EQ(Now().Generation, g);
  }
}

TEST_F(DeviceImportTest, AccountPendingRecordsBecomeSentStages) {
  DeviceImport in = Managed(kA, "account", std::string(kScope), Graph(std::string(kScope), {FolderRecord("f1")}));
  SyncRecord pending = FolderRecord("f1", "", "", Rev(kTime, 5));
  in.Managed.mutable_value()->PendingRecords = {pending};
  ASSERT_TRUE(repo_->Import(Ctx(), in));
  DeviceSnapshot s = Now();
  const DeviceCompartment& c = At(s, kA);
  const std::string key = IdentityKey("folder", "f1");
  const DeviceStage& stage = c.Stages.value().at(key);
  EXPECT_TRUE(stage.Sent);
  EXPECT_EQ(stage.Record, pending);
  EXPECT_EQ(stage.Sequence, s.Sequence);
  const DeviceCandidate& candidate = c.Candidates.value().at(key);
  EXPECT_EQ(candidate.EditedAt, kTime);
  EXPECT_TRUE(candidate.Record.Folder->Revision == Revision{});
  EXPECT_EQ(c.StageCursor, s.Sequence);
}

TEST_F(DeviceImportTest, AdoptionAffiliatesAndMatchesHistoricalRecords) {
  // Before any sign-in: the local records are historical and the device's own.
  ASSERT_TRUE(repo_->Import(Ctx(), Managed(kFree, "local", kLocalScope,
                                           Graph(kLocalScope, {FolderRecord("s1"), FolderRecord("s2"), FolderRecord("s3")}))));
  DeviceSnapshot s = Now();
  for (const DeviceMapping& m : At(s, kFree).Mappings.value()) {
    EXPECT_TRUE(m.Historical);
    EXPECT_EQ(m.Affiliation, kFree);
  }
  // The account clones s1 to f1 (once) and s2 to two destinations; s3 has none.
  DeviceImport account =
      Managed(kA, "account", std::string(kScope), Graph(std::string(kScope), {FolderRecord("f1"), FolderRecord("f2"), FolderRecord("f3")}));
  account.Managed.mutable_value()->CloneLinks = {
      Link("op-1", {CloneMapping{"folder", "s1", "f1"}, CloneMapping{"folder", "s2", "f2"}}),
      Link("op-2", {CloneMapping{"folder", "s1", "f1"}, CloneMapping{"folder", "s2", "f3"}})};
  ASSERT_TRUE(repo_->Import(Ctx(), account));
  ASSERT_TRUE(repo_->RecordAdoption(Ctx(), kA));
  s = Now();
  for (const DeviceMapping& m : At(s, kFree).Mappings.value()) EXPECT_EQ(m.Affiliation, kA) << m.Identity.ID;
  ASSERT_EQ(s.Adoptions.value().size(), 1u);
  const DeviceAdoption& adoption = s.Adoptions.value()[0];
  EXPECT_EQ(adoption.Principal, kA);
  EXPECT_TRUE(adoption.InventoryKnown);
  EXPECT_TRUE(adoption.NeedsReview) << "s2 and s3 have no counterpart and the account holds live records";
  ASSERT_EQ(s.Aliases.value().size(), 1u);
  EXPECT_EQ(s.Aliases.value()[0].Source, (DeviceIdentity{"folder", "s1"}));
  EXPECT_EQ(s.Aliases.value()[0].Destination, (DeviceIdentity{"folder", "f1"}));
  EXPECT_FALSE(s.Aliases.value()[0].Applied);

  // Again by the same account: nothing left to affiliate, nothing published.
  ASSERT_TRUE(repo_->RecordAdoption(Ctx(), kA));
  EXPECT_EQ(Now().Generation, s.Generation);

  // A local edit saved after the adoption is the device's until the next account adopts it.
  SyncRecord local = FolderRecord("s4");
  ASSERT_TRUE(repo_->SaveCandidate(Ctx(), s.Generation, kFree, std::string(kTime), local));
  s = Now();
  const DeviceMapping* s4 = nullptr;
  for (const DeviceMapping& m : At(s, kFree).Mappings.value()) {
    if (m.Identity.ID == "s4") s4 = &m;
  }
  ASSERT_TRUE(s4);
  EXPECT_EQ(s4->Affiliation, kFree);
  EXPECT_FALSE(s4->Historical);
  ASSERT_TRUE(repo_->RecordAdoption(Ctx(), kB));
  s = Now();
  ASSERT_EQ(s.Adoptions.value().size(), 2u);
  EXPECT_FALSE(s.Adoptions.value()[1].NeedsReview);
  for (const DeviceMapping& m : At(s, kFree).Mappings.value()) {
    EXPECT_EQ(m.Affiliation, m.Identity.ID == "s4" ? kB : kA) << m.Identity.ID;
  }
  EXPECT_TRUE(Is(repo_->RecordAdoption(Ctx(), kFree).error(), ErrInvalidState()));
}

TEST_F(DeviceImportTest, NoReviewWithoutLiveAccountRecords) {
  ASSERT_TRUE(repo_->Import(Ctx(), Managed(kFree, "local", kLocalScope, Graph(kLocalScope, {FolderRecord("s1")}))));
  ASSERT_TRUE(repo_->Import(Ctx(), Managed(kA, "account", std::string(kScope), Graph(std::string(kScope), {Tombstone("folder", "f1")}))));
  ASSERT_TRUE(repo_->RecordAdoption(Ctx(), kA));
  EXPECT_FALSE(Now().Adoptions.value()[0].NeedsReview);
}

TEST_F(DeviceImportTest, SaveCandidateAndImportFailure) {
  const std::uint64_t g = Now().Generation;
  EXPECT_TRUE(Is(repo_->SaveCandidate(Ctx(), g, kA, std::string(kTime), FolderRecord("f1")).error(), ErrInvalidState()))
      << "no compartment";
  ASSERT_TRUE(repo_->RecordImportFailure(Ctx(), kA, std::string(kScope)));
  DeviceSnapshot s = Now();
  EXPECT_EQ(At(s, kA).ImportError, kImportUnavailable);
  EXPECT_TRUE(Is(repo_->SaveCandidate(Ctx(), s.Generation, kA, std::string(kTime), FolderRecord("f1")).error(),
                 ErrInvalidState()))
      << "neither graph nor legacy library";
  EXPECT_TRUE(Is(repo_->SaveCandidate(Ctx(), s.Generation, kA, "yesterday", FolderRecord("f1")).error(), ErrInvalidState()));
  EXPECT_TRUE(Is(repo_->RecordImportFailureMessage(Ctx(), kA, kLocalScope, "x").error(), ErrInvalidState()))
      << "another scope";
}

TEST_F(DeviceImportTest, DirtyIsBoundedForSavedRecords) {
  ASSERT_TRUE(repo_->Import(Ctx(), Managed(kA, "account", std::string(kScope), Graph(std::string(kScope), {FolderRecord("f1")}))));
  std::uint64_t g = Now().Generation;
  ASSERT_TRUE(repo_->SaveCandidate(Ctx(), g, kA, std::string(kTime), FolderRecord("f2")));
  DeviceSnapshot s = Now();
  EXPECT_EQ(At(s, kA).Dirty.value(), (std::vector<DeviceIdentity>{{"folder", "f2"}}));
  EXPECT_FALSE(At(s, kA).RescanRequired);
  ASSERT_TRUE(repo_->transactGuarded(Ctx(), s.Generation, true, nullptr, [](DeviceSnapshot& next) {
    next.Compartments.mutable_value()->at(kA).Dirty.Set(std::vector<DeviceIdentity>(1024, DeviceIdentity{"folder", "f1"}));
    return Ok();
  }));
  ASSERT_TRUE(repo_->SaveCandidate(Ctx(), Now().Generation, kA, std::string(kTime), FolderRecord("f3")));
  s = Now();
  EXPECT_EQ(At(s, kA).Dirty.value().size(), 1024u);
  EXPECT_TRUE(At(s, kA).RescanRequired);
  EXPECT_EQ(At(s, kA).Candidates.value().count(IdentityKey("folder", "f3")), 1u);
}

}  // namespace
}  // namespace kiv::clients::devicelibrary
