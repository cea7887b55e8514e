#include "clients/devicelibrary/editor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "clients/devicelibrary/graph_testing.h"
#include "clients/devicelibrary/records.h"
#include "clients/devicelibrary/stream_migration.h"
#include "clients/profile/metadata.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::devicelibrary {
namespace {

using namespace testing;

const std::string kA(kAccountA);
const std::string kB(kAccountB);
const std::string kFree(kUnassigned);

DeviceEditor Editor(std::string principal, DeviceRepository* repo = nullptr) {
  DeviceEditor e;
  e.Repository = repo;
  e.Principal = std::move(principal);
  e.Scope = std::string(kScope);
  e.Context = Context::Background();
  return e;
}

DeviceMapping Mapping(std::string kind, std::string id, std::string affiliation, std::string tag_name = {},
                      std::uint64_t created = 0) {
  DeviceMapping m;
  m.TagName = std::move(tag_name);
  m.Handle = "h-" + id;
  m.Identity = DeviceIdentity{std::move(kind), std::move(id)};
  m.Affiliation = std::move(affiliation);
  m.CreatedSequence = created;
  return m;
}

DeviceCompartment Bare(std::string principal, std::vector<DeviceMapping> mappings) {
  DeviceCompartment c = NewDeviceCompartment(std::move(principal), std::string(kScope));
  c.Mappings.Set(std::move(mappings));
  return c;
}

std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

std::string Shown(const DeviceViewMappings& v, const std::string& principal, const std::string& id) {
  auto c = v.find(principal);
  if (c == v.end()) return "<no compartment>";
  auto m = c->second.find(RecordRef{"tag", id});
  return m == c->second.end() ? "<unmapped>" : m->second;
}

TEST(DeviceEditorTest, Admission) {
  DeviceRepository* fake = reinterpret_cast<DeviceRepository*>(1);  // never used by check
  struct Case {
    const char* name;
    void (*change)(DeviceEditor&);
    bool ok;
  };
  const Case cases[] = {
      {"as built", [](DeviceEditor&) {}, true},
      {"no repository", [](DeviceEditor& e) { e.Repository = nullptr; }, false},
      {"no context", [](DeviceEditor& e) { e.Context.reset(); }, false},
      {"bad principal", [](DeviceEditor& e) { e.Principal = "someone"; }, false},
      {"upper-case scope", [](DeviceEditor& e) { e.Scope = std::string(64, 'A'); }, false},
      {"63-digit scope", [](DeviceEditor& e) { e.Scope = std::string(63, '1'); }, false},
  };
  for (const Case& c : cases) {
    DeviceEditor e = Editor(kA, fake);
    c.change(e);
    Status s = e.check();
    EXPECT_EQ(static_cast<bool>(s), c.ok) << c.name;
    if (!s) {
      EXPECT_TRUE(Is(s.error(), ErrInvalidState())) << c.name;
    }
  }
  const Error stale = Error::New("sign-in no longer current");
  DeviceEditor e = Editor(kA, fake);
  e.Current = [&](const Context&) -> Status { return Fail(stale); };
  EXPECT_TRUE(Is(e.check().error(), stale));
  EXPECT_FALSE(e.Deletion()->Present);
  EXPECT_TRUE(e.Close());
}

TEST(DeviceEditorTest, SameNamedTagsAreToldApart) {
  struct Case {
    const char* name;
    std::vector<DeviceCompartment> compartments;
    std::vector<std::tuple<std::string, std::string, std::string>> expect;  // principal, stored id, shown
  };
  const std::string n63(63, 'n');
  const Case cases[] = {
      {"one per compartment: the lower principal keeps the name",
       {Bare(kA, {Mapping("tag", "t1", kA, "Work")}), Bare(kB, {Mapping("tag", "t1", kB, "Work")})},
       {{kA, "t1", "Work"}, {kB, "t1", "Work [2]"}}},
      {"a passed-over suffix counts as used",
       {Bare(kFree, {Mapping("tag", "t1", kFree, "A"), Mapping("tag", "t2", kFree, "A"),
                     Mapping("tag", "t3", kFree, "A [2]")})},
       {{kFree, "t1", "A"}, {kFree, "t2", "A [3]"}, {kFree, "t3", "A [2] [2]"}}},
      {"the suffixed name first",
       {Bare(kFree, {Mapping("tag", "t1", kFree, "A [2]"), Mapping("tag", "t2", kFree, "A"),
                     Mapping("tag", "t3", kFree, "A")})},
       {{kFree, "t1", "A [2]"}, {kFree, "t2", "A"}, {kFree, "t3", "A [3]"}}},
      {"a long name is cut to 64 with its suffix",
       {Bare(kFree, {Mapping("tag", "t1", kFree, n63), Mapping("tag", "t2", kFree, n63)})},
       {{kFree, "t1", n63}, {kFree, "t2", std::string(60, 'n') + " [2]"}}},
      {"code points, not bytes",
       {Bare(kFree, {Mapping("tag", "t1", kFree, Repeat("\xc3\xa9", 63)), Mapping("tag", "t2", kFree, Repeat("\xc3\xa9", 63))})},
       {{kFree, "t2", Repeat("\xc3\xa9", 60) + " [2]"}}},
      {"no tag name: the stored id", {Bare(kFree, {Mapping("tag", "Home", kFree)})}, {{kFree, "Home", "Home"}}},
  };
  DeviceEditor e = Editor(kFree);
  for (const Case& c : cases) {
    DeviceViewMappings v = e.viewMappings(SnapshotWith(c.compartments));
    for (const auto& [principal, id, shown] : c.expect) EXPECT_EQ(Shown(v, principal, id), shown) << c.name << " " << id;
  }

  // A tag that an alias carried into an account compartment is shown under the alias's source id.
  DeviceSnapshot s = SnapshotWith({Bare(kA, {Mapping("tag", "t9", kA)})});
  DeviceAlias alias;
  alias.SourceScope = std::string(kScope);
  alias.Source = DeviceIdentity{"tag", "Travel"};
  alias.Principal = kA;
  alias.Destination = DeviceIdentity{"tag", "t9"};
  s.Aliases.mutable_value()->push_back(alias);
  EXPECT_EQ(Shown(Editor(kA).viewMappings(s), kA, "t9"), "Travel");
}

TEST(DeviceEditorTest, Visibility) {
  DeviceCompartment free = Bare(kFree, {Mapping("folder", "mine", kA), Mapping("folder", "carried", kA),
                                        Mapping("folder", "theirs", kB), Mapping("folder", "local", kFree, {}, 5),
                                        Mapping("folder", "recent", kFree, {}, 6),
                                        Mapping("folder", "recent-sent", kFree, {}, 7)});
  (*free.Candidates.mutable_value())[IdentityKey("folder", "local")] = DeviceCandidate{};
  (*free.Candidates.mutable_value())[IdentityKey("folder", "recent")] = DeviceCandidate{};
  DeviceCompartment account = Bare(kA, {Mapping("folder", "kept", kA)});
  DeviceSnapshot s = SnapshotWith({free, account});
  DeviceAlias alias;
  alias.SourceScope = std::string(kScope);
  alias.Source = DeviceIdentity{"folder", "carried"};
  alias.Principal = kA;
  alias.Destination = DeviceIdentity{"folder", "kept"};
  s.Aliases.mutable_value()->push_back(alias);
  const DeviceCompartment& c = s.Compartments.value().at(kFree);
  const DeviceCompartment& a = s.Compartments.value().at(kA);
  auto visible = [&](const DeviceEditor& e) {
    std::vector<std::string> out;
    for (const DeviceCompartment* x : {&c, &a}) {
      for (const DeviceMapping& m : x->Mappings.value()) {
        if (e.visibleMapping(*x, m, s)) out.push_back(m.Identity.ID);
      }
    }
    return out;
  };
  EXPECT_EQ(visible(Editor(kA)), (std::vector<std::string>{"mine", "kept"})) << "an alias hides the carried record";
  EXPECT_EQ(visible(Editor(kFree)), (std::vector<std::string>{"mine", "theirs", "local", "recent", "recent-sent", "kept"}));
  DeviceEditor recovering = Editor(kFree);
  recovering.Recovering = true;
  recovering.RecoveringThrough = 5;
  EXPECT_EQ(visible(recovering), (std::vector<std::string>{"recent"}))
      << "created after the mark and with a pending edit; the one at the mark is hidden";
}

TEST(DeviceEditorTest, CredentialAliases) {
  DeviceCompartment free = Bare(kFree, {});
  (*free.CredentialReferences.mutable_value())["signed-out-cred"] = "D";
  DeviceCompartment a = Bare(kA, {});
  (*a.CredentialReferences.mutable_value())["ca"] = "D";
  (*a.CredentialReferences.mutable_value())["other"] = "E";
  DeviceCompartment b = Bare(kB, {});
  DeviceSnapshot s = SnapshotWith({free, a, b});
  const std::string kC = "11111111-2222-3333-4444-555555555555:cccccccc-bbbb-cccc-dddd-eeeeeeeeeeee";
  auto alias = [&](std::string source, std::string destination_kind, std::string destination) {
    DeviceAlias x;
    x.SourceScope = std::string(kScope);
    x.Source = DeviceIdentity{"credentialMetadata", std::move(source)};
    x.Principal = kC;
    x.Destination = DeviceIdentity{std::move(destination_kind), std::move(destination)};
    return x;
  };
  s.Aliases.mutable_value()->push_back(alias("signed-out-cred", "credentialMetadata", "c-dest"));
  s.Aliases.mutable_value()->push_back(alias("signed-out-cred", "profile", "p-dest"));
  s.Aliases.mutable_value()->push_back(alias("D", "credentialMetadata", "c-direct"));
  s.Aliases.mutable_value()->push_back(alias("unrelated", "credentialMetadata", "c-no"));
  DeviceAliases want{
      {kFree, {{"D", true}, {"signed-out-cred", true}}},
      {kA, {{"D", true}, {"ca", true}}},
      {kB, {{"D", true}}},
      {kC, {{"D", true}, {"c-dest", true}, {"c-direct", true}}},
  };
  EXPECT_EQ(DeviceCredentialAliases("D", s), want);
}

class DeviceEditorRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFakeGraphServices();
    Result<platform::TempRoot> root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    Result<std::unique_ptr<DeviceRepository>> repo = OpenDeviceRepository(Context::Background(), root_->path() + "/data", FixedKey());
    ASSERT_TRUE(repo) << repo.error().Text();
    repo_ = std::move(*repo);
  }
  void Publish(std::vector<DeviceCompartment> compartments) {
    ASSERT_TRUE(repo_->transactGuarded(Context::Background(), repo_->Snapshot()->Generation, true, nullptr,
                                       [&](DeviceSnapshot& s) {
                                         for (DeviceCompartment& c : compartments) {
                                           std::string p = c.Principal;
                                           (*s.Compartments.mutable_value())[p] = std::move(c);
                                         }
                                         return Ok();
                                       }));
  }
  std::optional<platform::TempRoot> root_;
  std::unique_ptr<DeviceRepository> repo_;
};

std::string HandleOf(const std::string& principal, const std::string& kind, const std::string& id) {
  return "h-" + principal + "-" + kind + "-" + id;
}

TEST_F(DeviceEditorRepoTest, BindingsAndCredentialLookups) {
  DeviceCompartment a = GraphCompartment(kA);
  AddRecord(a, ProfileRecord("p1", "c1"));
  AddRecord(a, CredentialRecord("c1"));
  AddRecord(a, CredentialRecord("c2"));  // no device binding
  AddRecord(a, Tombstone("credentialMetadata", "c3"));
  (*a.CredentialReferences.mutable_value())["c1"] = "dev-1";
  (*a.CredentialReferences.mutable_value())["c3"] = "dev-3";
  Rebuild(a);
  DeviceCompartment b = GraphCompartment(kB);
  AddRecord(b, CredentialRecord("cb"));
  (*b.CredentialReferences.mutable_value())["cb"] = "dev-1";
  Rebuild(b);
  Publish({a, b});
  const std::uint64_t g = repo_->Snapshot()->Generation;

  DeviceEditor e = Editor(kA, repo_.get());
  EXPECT_EQ(*e.ProfileBinding(HandleOf(kA, "profile", "p1")), (DeviceBinding{kA, std::string(kScope), "p1", ""}));
  EXPECT_EQ(*e.CredentialBinding(HandleOf(kA, "credentialMetadata", "c1")),
            (DeviceBinding{kA, std::string(kScope), "c1", "dev-1"}));
  EXPECT_EQ(e.CredentialBinding(HandleOf(kA, "credentialMetadata", "c2"))->DeviceID, "");
  for (const Result<DeviceBinding>& refused :
       {e.CredentialBinding(HandleOf(kA, "profile", "p1")),          // the kind does not match
        e.CredentialBinding(HandleOf(kB, "credentialMetadata", "cb")),  // not shown to A's editor
        e.ProfileBinding("no-such-handle")}) {
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrInvalidState()));
  }

  EXPECT_EQ(e.DeviceCredential(HandleOf(kA, "credentialMetadata", "c1")), "dev-1");
  EXPECT_EQ(e.DeviceCredential(HandleOf(kA, "credentialMetadata", "c3")), "") << "a tombstone keeps no credential";
  EXPECT_EQ(e.DeviceCredential(HandleOf(kB, "credentialMetadata", "cb")), "") << "another principal's record";
  EXPECT_EQ(Editor(kFree, repo_.get()).DeviceCredential(HandleOf(kB, "credentialMetadata", "cb")), "dev-1");

  Result<profile::CredentialMetadata> metadata = e.CredentialMetadata("dev-1");
  ASSERT_TRUE(metadata) << metadata.error().Text();
  EXPECT_EQ(metadata->ID, "dev-1");
  EXPECT_EQ(metadata->Name, "Work");
  EXPECT_TRUE(Is(e.CredentialMetadata("dev-3").error(), ErrInvalidLibrary()));
  EXPECT_FALSE(e.CredentialMetadataForDevice("dev-9"));

  Result<GraphV2> graph = e.Graph();
  ASSERT_TRUE(graph) << graph.error().Text();
  EXPECT_EQ(graph->GraphGeneration, g);
  EXPECT_EQ(graph->Records.Profile.value().count(HandleOf(kA, "profile", "p1")), 1u) << "shown under its handle";
  EXPECT_EQ(graph->Records.CredentialMetadata.value().size(), 3u) << "B's credential is not in A's view";
}

template <class T, class B>
T DocAs(const json::Ref<B>& branch) {
  Result<std::string> text = json::EncodeCanonical(branch->Doc.value());
  Result<T> out = json::DecodeLenient<T>(*text);
  EXPECT_TRUE(out) << out.error().Text();
  return out ? std::move(*out) : T{};
}

profile::CredentialMetadata Credential(std::string id) {
  profile::CredentialMetadata m = DocAs<profile::CredentialMetadata>(CredentialRecord(id).CredentialMetadata);
  return m;
}

TEST_F(DeviceEditorRepoTest, EditsBecomeMappingsAndCandidates) {
  DeviceCompartment a = GraphCompartment(kA);
  AddRecord(a, FolderRecord("f1"));
  Rebuild(a);
  Publish({a});
  DeviceEditor e = Editor(kA, repo_.get());
  e.Now = [] { return Time::FromUnixMillis(1772356500250); };  // 2026-03-01T09:15:00.250Z
  const std::uint64_t g = repo_->Snapshot()->Generation;

  // Nothing changed: nothing written.
  DeviceEditResult same = e.EditLibrary(g, [](profile::LibrarySnapshot&) { return Ok(); });
  ASSERT_TRUE(same.status) << same.status.error().Text();
  EXPECT_EQ(same.generation, g);
  EXPECT_EQ(repo_->Snapshot()->Generation, g);
  // A stale start: the current generation and the graph store's error.
  DeviceEditResult stale = e.EditLibrary(g - 1, [](profile::LibrarySnapshot&) { return Ok(); });
  EXPECT_EQ(stale.generation, g);
  EXPECT_TRUE(Is(stale.status.error(), ErrManagedGenerationChanged()));
  // A failing callback: its error, nothing written.
  const Error refused = Error::New("draft refused");
  DeviceEditResult failed = e.EditLibrary(g, [&](profile::LibrarySnapshot&) -> Status { return Fail(refused); });
  EXPECT_EQ(failed.generation, g);
  EXPECT_TRUE(Is(failed.status.error(), refused));
  EXPECT_EQ(repo_->Snapshot()->Generation, g);

  // A new profile using a new credential, and a new folder.
  DeviceEditResult added = e.EditLibraryWithCredentials(g, {Credential("dev-7")}, [&](profile::LibrarySnapshot& lib) {
    lib.Profiles.push_back(DocAs<profile::ConnectionProfile>(ProfileRecord("p-new", "dev-7").Profile));
    lib.Folders.push_back(DocAs<profile::Folder>(FolderRecord("f-new").Folder));
    return Ok();
  });
  ASSERT_TRUE(added.status) << added.status.error().Text();
  EXPECT_EQ(added.generation, g + 1);
  DeviceSnapshot s = *repo_->Snapshot();
  EXPECT_EQ(s.Generation, g + 1);
  const DeviceCompartment& c = s.Compartments.value().at(kA);
  std::map<std::string, const DeviceMapping*> by_kind;
  for (const DeviceMapping& m : c.Mappings.value()) {
    if (m.CreatedSequence == s.Sequence) by_kind[m.Identity.Kind] = &m;
  }
  ASSERT_EQ(by_kind.size(), 3u);
  EXPECT_EQ(by_kind["profile"]->Identity.ID, "p-new");
  EXPECT_EQ(by_kind["profile"]->Handle, "p-new");
  EXPECT_EQ(by_kind["folder"]->Identity.ID, "f-new");
  EXPECT_EQ(by_kind["folder"]->Handle.size(), 26u) << "shown under a new handle";
  const DeviceMapping& cred = *by_kind["credentialMetadata"];
  EXPECT_EQ(cred.Identity.ID, cred.Handle);
  EXPECT_NE(cred.Identity.ID, "dev-7");
  EXPECT_EQ(c.CredentialReferences.value().at(cred.Identity.ID), "dev-7");
  for (const auto& [kind, m] : by_kind) EXPECT_EQ(m->Affiliation, kA) << kind;
  // The profile's candidate refers to the credential's stored id, with an empty revision.
  const DeviceCandidate& profile = c.Candidates.value().at(IdentityKey("profile", "p-new"));
  EXPECT_EQ(profile.EditedAt, "2026-03-01T09:15:00.250Z");
  EXPECT_EQ(profile.Sequence, s.Sequence);
  EXPECT_TRUE(profile.Record.Profile->Revision == Revision{});
  EXPECT_EQ(c.Dirty.value().size(), 3u);
  EXPECT_EQ(e.DeviceCredential(cred.Handle), "dev-7");
  Result<DeviceLibraryView> lib = e.Library();
  ASSERT_TRUE(lib) << lib.error().Text();
  EXPECT_EQ(lib->Generation, g + 1);
  EXPECT_EQ(lib->Library.Profiles.size(), 1u);
  EXPECT_EQ(lib->Library.Folders.size(), 2u);

  // Another writer publishing between the snapshot and the transaction.
  DeviceEditResult raced = e.EditLibrary(g + 1, [&](profile::LibrarySnapshot& l) {
    l.Folders.pop_back();
    EXPECT_TRUE(repo_->transactGuarded(Context::Background(), g + 1, true, nullptr, [](DeviceSnapshot&) { return Ok(); }));
    return Ok();
  });
  EXPECT_EQ(raced.generation, g + 1);
  EXPECT_TRUE(Is(raced.status.error(), ErrManagedGenerationChanged()));
}

TEST_F(DeviceEditorRepoTest, OneEditStaysWithinOneAffiliation) {
  DeviceCompartment free = GraphCompartment(kFree);
  AddRecord(free, FolderRecord("mine"));
  AddRecord(free, FolderRecord("theirs"), kA);
  Rebuild(free);
  Publish({free});
  DeviceEditor e = Editor(kFree, repo_.get());
  for (bool reversed : {false, true}) {
    const std::uint64_t g = repo_->Snapshot()->Generation;
    DeviceEditResult r = e.EditLibrary(g, [&](profile::LibrarySnapshot& lib) {
      for (profile::Folder& f : lib.Folders) f.Name = reversed ? "Z" : "Renamed";
      return Ok();
    });
    ASSERT_FALSE(r.status);
    EXPECT_TRUE(Is(r.status.error(), ErrInvalidState()));
    EXPECT_EQ(repo_->Snapshot()->Generation, g);
  }
  // One record alone is edited in the compartment of its affiliation's mapping.
  const std::uint64_t g = repo_->Snapshot()->Generation;
  DeviceEditResult one = e.EditLibrary(g, [&](profile::LibrarySnapshot& lib) {
    lib.Folders.erase(lib.Folders.begin());
    return Ok();
  });
  ASSERT_TRUE(one.status) << one.status.error().Text();
  DeviceSnapshot after = *repo_->Snapshot();
  const DeviceCompartment& c = after.Compartments.value().at(kFree);
  EXPECT_EQ(c.Candidates.value().size(), 1u);
  EXPECT_TRUE(c.Candidates.value().begin()->second.Record.Folder->Deleted);
}

// A stand-in for library editing's link resolver: an SSH profile named "link:<device>" is of the
// link shape and reaches <device>.
Result<std::string> NamedLink(const profile::ConnectionProfile& p) {
  Result<profile::ConnectionProfileMetadata> meta = profile::ConnectionProfileMetadataOf(&p);
  if (!meta || meta->Name.rfind("link:", 0) != 0) return Fail(Error::New("STREAM_CONFIGURATION_UNAVAILABLE"));
  return meta->Name.substr(5);
}

SyncRecord LinkProfile(const std::string& id, const std::string& device) {
  SyncRecord r = ProfileRecord(id);
  r.Profile->Doc.mutable_value()->SSH->Name = "link:" + device;
  return r;
}

SyncRecord Favorite(const std::string& profile_id) {
  return *DecodeDeviceRecord(R"({"type":"favorite","id":")" + profile_id +
                             R"(","revision":{"wallTime":"2026-03-01T09:15:00.250Z","counter":1,"actorId":"a"},"deleted":false,"doc":{"profileId":")" +
                             profile_id + R"(","sort":0,"updatedAt":"2026-03-01T09:15:00.250Z"}})");
}

TEST_F(DeviceEditorRepoTest, ProjectionMergesLinkCardsPerAffiliation) {
  InstallDeviceStreamResolver(NamedLink);
  DeviceCompartment free = GraphCompartment(kFree);
  AddRecord(free, LinkProfile("p1", "host-1"));
  AddRecord(free, LinkProfile("p2", "host-1"));
  AddRecord(free, Favorite("p2"));
  AddRecord(free, LinkProfile("p3", "host-1"), kA);  // another affiliation
  AddRecord(free, LinkProfile("p4", "host-2"));
  AddRecord(free, ProfileRecord("p5"));
  Rebuild(free);
  DeviceSnapshot s = SnapshotWith({free});
  std::vector<std::string> names;
  DeviceProjection got = Editor(kFree, repo_.get()).ProjectSnapshot(s);
  ASSERT_TRUE(got.status) << got.status.error().Text();
  for (const profile::ConnectionProfile& p : got.library.Profiles) {
    names.push_back(profile::ConnectionProfileMetadataOf(&p)->ID);
  }
  const std::string h = "h-" + kFree + "-profile-";
  EXPECT_EQ(names, (std::vector<std::string>{h + "p1", h + "p3", h + "p4", h + "p5"}))
      << "p2 shares p1's host and affiliation; p3 is another principal's";
  EXPECT_TRUE(got.library.Favorites.empty()) << "the hidden profile's favorite goes with it";
  EXPECT_EQ(got.generation, s.Generation);

  // A single link profile: the library as it is.
  DeviceCompartment one = GraphCompartment(kFree);
  AddRecord(one, LinkProfile("p1", "host-1"));
  AddRecord(one, ProfileRecord("p5"));
  Rebuild(one);
  EXPECT_EQ(Editor(kFree, repo_.get()).ProjectSnapshot(SnapshotWith({one})).library.Profiles.size(), 2u);
  InstallDeviceStreamResolver(nullptr);
  EXPECT_EQ(Editor(kFree, repo_.get()).ProjectSnapshot(s).library.Profiles.size(), 5u) << "no resolver, no merge";
}

TEST_F(DeviceEditorRepoTest, ProjectionMapsAndReviewState) {
  DeviceCompartment free = GraphCompartment(kFree);
  AddRecord(free, CredentialRecord("c1"));
  AddRecord(free, Tombstone("credentialMetadata", "c2"));
  AddRecord(free, FolderRecord("f1"));
  (*free.CredentialReferences.mutable_value())["c1"] = "dev-1";
  (*free.CredentialReferences.mutable_value())["c2"] = "dev-2";
  for (DeviceMapping& m : *free.Mappings.mutable_value()) m.Historical = true;
  Rebuild(free);
  DeviceSnapshot s = SnapshotWith({free});
  DeviceAdoption adoption{kFree, 1, true, true};
  s.Adoptions.mutable_value()->push_back(adoption);
  DeviceProjection got = Editor(kFree, repo_.get()).ProjectSnapshot(s);
  ASSERT_TRUE(got.status) << got.status.error().Text();
  const std::string c1 = "h-" + kFree + "-credentialMetadata-c1", c2 = "h-" + kFree + "-credentialMetadata-c2";
  const std::string f1 = "h-" + kFree + "-folder-f1";
  EXPECT_EQ(got.credential_references, (std::map<std::string, std::string>{{c1, "dev-1"}}));
  EXPECT_EQ(got.review_pending, (std::map<std::string, bool>{{c1, true}, {c2, false}, {f1, true}}))
      << "the deleted record is not live, so it waits for no review";

  // An alias of the record ends its review (and hides the signed-out record from the view).
  DeviceAlias alias{false, std::string(kScope), DeviceIdentity{"folder", "f1"}, kA, DeviceIdentity{"folder", "x"}};
  s.Aliases.mutable_value()->push_back(alias);
  const DeviceCompartment& c = s.Compartments.value().at(kFree);
  for (const DeviceMapping& m : c.Mappings.value()) {
    if (m.Identity.ID == "f1") {
      EXPECT_FALSE(deviceReviewPending(s, c, m));
    }
  }
  EXPECT_FALSE(Editor(kFree, repo_.get()).ProjectSnapshot(s).review_pending.count(f1));

  DeviceEditor stale = Editor(kFree, repo_.get());
  const Error gone = Error::New("signed out");
  stale.Current = [&](const Context&) -> Status { return Fail(gone); };
  DeviceProjection refused = stale.ProjectSnapshot(s);
  EXPECT_TRUE(Is(refused.status.error(), gone));
  EXPECT_TRUE(refused.library.Folders.empty());
}

TEST(DeviceEditorTest, ImportProjection) {
  UseFakeGraphServices();
  GraphV2 graph = NewDeviceGraph(kScope);
  ASSERT_TRUE(devicePut(graph, FolderRecord("f1")));
  DeviceImport in;
  in.Principal = kA;
  in.Scope = std::string(kScope);
  in.SourceKind = "account";
  MetadataSnapshot managed;
  managed.Graph = graph;
  in.Managed.Set(managed);
  LegacyMetadata legacy;
  legacy.Folders.Set({json::Raw{R"({"id":"legacy-folder"})"}});
  in.Legacy.Set(legacy);
  Result<profile::LibrarySnapshot> lib = ProjectDeviceImportLibrary(in);
  ASSERT_TRUE(lib) << lib.error().Text();
  ASSERT_EQ(lib->Folders.size(), 1u);
  EXPECT_EQ(lib->Folders[0].ID, "f1") << "the managed graph wins";
  in.Scope = std::string(64, '2');
  EXPECT_TRUE(Is(ProjectDeviceImportLibrary(in).error(), ErrInvalidState())) << "a graph of another scope";
  EXPECT_TRUE(Is(ProjectDeviceImportLibrary(DeviceImport{}).error(), ErrInvalidState()));
}

// A native stream profile record made from the profile records' fixture.
SyncRecord StreamProfile(const std::string& id, const std::string& name, const std::string& source, bool repair) {
  std::ifstream in(std::string(KIV_PROFILE_TESTDATA) + "/profile-stream.json");
  std::stringstream text;
  text << in.rdbuf();
  Result<profile::SafeConnectionProfile> doc = json::DecodeLenient<profile::SafeConnectionProfile>(text.str());
  EXPECT_TRUE(doc && doc->Stream) << "fixture";
  if (!doc || !doc->Stream) return SyncRecord{};
  doc->Stream->ID = id;
  doc->Stream->Name = name;
  doc->Stream->FolderID = json::Field<std::string>::Null();
  doc->Stream->Tags.clear();
  doc->Stream->TemplateID = json::Field<std::string>::Null();
  doc->Stream->UpdatedAt = std::string(kTime);
  doc->Stream->CredentialSource = source;
  doc->Stream->RepairRequired = repair;
  SyncRecord r;
  profile::ProfileSyncRecord& p = r.Profile.emplace();
  p.Type = "profile";
  p.ID = id;
  p.Revision = Rev();
  p.Doc.Set(std::move(*doc));
  return r;
}

TEST(DeviceEditorTest, StreamResaveRequired) {
  UseFakeGraphServices();
  DeviceCompartment a = GraphCompartment(kA);
  for (const SyncRecord& r : {StreamProfile("s-ok", "n", "kiv-link-ephemeral-v1", false),
                              StreamProfile("s-repair", "n", "kiv-link-ephemeral-v1", true),
                              StreamProfile("s-other", "n", "stored-password", false), ProfileRecord("ssh")}) {
    ASSERT_TRUE(devicePut(*a.Graph.mutable_value(), r));
  }
  DeviceSnapshot s = SnapshotWith({a});
  EXPECT_FALSE(DeviceStreamResaveRequired(kA, "s-ok", s));
  EXPECT_TRUE(DeviceStreamResaveRequired(kA, "s-repair", s));
  EXPECT_TRUE(DeviceStreamResaveRequired(kA, "s-other", s));
  EXPECT_FALSE(DeviceStreamResaveRequired(kA, "ssh", s));
  EXPECT_FALSE(DeviceStreamResaveRequired(kB, "s-ok", s)) << "a missing compartment counts as an empty one";
}

TEST_F(DeviceEditorRepoTest, ProjectionKeepsCardsThatNeedAResave) {
  InstallDeviceStreamResolver(NamedLink);
  DeviceCompartment free = GraphCompartment(kFree);
  AddRecord(free, LinkProfile("p1", "host-1"));
  AddRecord(free, StreamProfile("p2", "link:host-1", "kiv-link-ephemeral-v1", true));
  Rebuild(free);
  DeviceProjection got = Editor(kFree, repo_.get()).ProjectSnapshot(SnapshotWith({free}));
  InstallDeviceStreamResolver(nullptr);
  ASSERT_TRUE(got.status) << got.status.error().Text();
  EXPECT_EQ(got.library.Profiles.size(), 2u) << "the profile to be saved again stays a card of its own";
}

// An applied stream migration whose originals hold a predecessor stream document for `id` in the
// principal's compartment (the record is read as stored; the snapshot is not published).
void StoreAppliedOriginal(DeviceSnapshot& s, const std::string& principal, const std::string& id) {
  deviceStreamMigration r;
  r.V = 2;
  r.Applied = true;
  r.SourceGeneration = 1;
  r.SourceSequence = 1;
  r.SourceDigest = std::string(64, 'b');
  r.LineageDigest = std::string(64, 'c');
  deviceStreamOriginal o;
  o.Image.Principal = principal;
  o.Image.Kind = "graph";
  o.Image.Key = IdentityKey("profile", id);
  const std::string source = R"({"id":")" + id + R"(","provider":"stream","schemaVersion":1})";
  o.Source = Bytes(AsBytes(source).begin(), AsBytes(source).end());
  r.Originals = {o};
  r.Images.Set({o.Image});
  r.Cleanup.Set({});
  r.Pending.Set({});
  ASSERT_TRUE(StoreStreamMigration(s, r));
}

// A profile migrated from a predecessor stream profile must be saved again even once its stored
// form looks native, and so must one adopted from a scope no compartment has: the cards are not
// merged, and the editor's forms say so.
TEST_F(DeviceEditorRepoTest, MigratedProfilesNeedAResave) {
  InstallDeviceStreamResolver(NamedLink);
  DeviceCompartment free = GraphCompartment(kFree);
  AddRecord(free, LinkProfile("p1", "host-1"));
  AddRecord(free, LinkProfile("p2", "host-1"));
  Rebuild(free);
  DeviceSnapshot s = SnapshotWith({free});
  DeviceEditor e = Editor(kFree, repo_.get());
  EXPECT_EQ(e.ProjectSnapshot(s).library.Profiles.size(), 1u) << "one card without a migration";
  EXPECT_EQ(e.StreamResaveRequiredSnapshot(s),
            (std::map<std::string, bool>{{HandleOf(kFree, "profile", "p1"), false},
                                         {HandleOf(kFree, "profile", "p2"), false}}));
  StoreAppliedOriginal(s, kFree, "p2");
  DeviceProjection got = e.ProjectSnapshot(s);
  InstallDeviceStreamResolver(nullptr);
  ASSERT_TRUE(got.status) << got.status.error().Text();
  EXPECT_EQ(got.library.Profiles.size(), 2u) << "the migrated profile keeps a card of its own";
  EXPECT_EQ(e.StreamResaveRequiredSnapshot(s),
            (std::map<std::string, bool>{{HandleOf(kFree, "profile", "p1"), false},
                                         {HandleOf(kFree, "profile", "p2"), true}}));
  EXPECT_FALSE(DeviceStreamResaveRequired(kA, "p2", s)) << "the same original under another principal";
  // Adopted into an account from a scope no compartment has.
  DeviceAlias alias;
  alias.Principal = kA;
  alias.SourceScope = std::string(64, '9');
  alias.Source = DeviceIdentity{"profile", "x"};
  alias.Destination = DeviceIdentity{"profile", "q"};
  s.Aliases.Set({alias});
  EXPECT_TRUE(DeviceStreamResaveRequired(kA, "q", s));
  EXPECT_FALSE(DeviceStreamResaveRequired(kA, "other", s));
  // Cloned into the signed-out library from p2 of the same scope, and from a scope no compartment
  // has.
  CloneRuri link;
  link.SourceScope = std::string(kScope);
  link.Mappings.Set({CloneMapping{"profile", "p2", "c1"}});
  CloneRuri unknown;
  unknown.SourceScope = std::string(64, '8');
  unknown.Mappings.Set({CloneMapping{"profile", "x", "c2"}});
  s.Compartments.mutable_value()->at(kFree).CloneLinks.Set({link, unknown});
  EXPECT_TRUE(DeviceStreamResaveRequired(kFree, "c1", s)) << "its source was migrated";
  EXPECT_TRUE(DeviceStreamResaveRequired(kFree, "c2", s)) << "its source cannot be found";
  EXPECT_FALSE(DeviceStreamResaveRequired(kFree, "p1", s));
  // A baseline original that cannot be read answers true for every profile of its principal only.
  deviceStreamMigration r = **DecodeStreamMigration(s);
  deviceStreamOriginal baseline;
  baseline.Image.Principal = kB;
  baseline.Image.Kind = "baseline";
  baseline.Image.Key = "body";
  const std::string torn = "not json";
  baseline.Source = Bytes(AsBytes(torn).begin(), AsBytes(torn).end());
  r.Originals.push_back(baseline);
  ASSERT_TRUE(StoreStreamMigration(s, r));
  EXPECT_TRUE(deviceStreamOriginalRequiresResave(kB, "any", s));
  EXPECT_FALSE(deviceStreamOriginalRequiresResave(kA, "any", s));
}

TEST_F(DeviceEditorRepoTest, StreamResaveRequiredOfAHandle) {
  DeviceCompartment a = GraphCompartment(kA);
  AddRecord(a, StreamProfile("s-ok", "n", "kiv-link-ephemeral-v1", false));
  AddRecord(a, StreamProfile("s-repair", "n", "kiv-link-ephemeral-v1", true));
  Rebuild(a);
  Publish({a});
  DeviceEditor e = Editor(kA, repo_.get());
  DeviceResaveAnswer ok = e.StreamResaveRequired(HandleOf(kA, "profile", "s-ok"));
  ASSERT_TRUE(ok.status) << ok.status.error().Text();
  EXPECT_FALSE(ok.required);
  DeviceResaveAnswer repair = e.StreamResaveRequired(HandleOf(kA, "profile", "s-repair"));
  ASSERT_TRUE(repair.status);
  EXPECT_TRUE(repair.required);
  DeviceResaveAnswer unknown = e.StreamResaveRequired("no-such-handle");
  ASSERT_FALSE(unknown.status);
  EXPECT_TRUE(Is(unknown.status.error(), ErrInvalidState()));
  EXPECT_TRUE(unknown.required) << "a doubt answers true";
  // A sign-in that is no longer current: the answer stands beside the check's error.
  e.Current = [](const kiv::Context&) { return Status(Fail(Error::New("signed out"))); };
  DeviceResaveAnswer stale = e.StreamResaveRequired(HandleOf(kA, "profile", "s-ok"));
  ASSERT_FALSE(stale.status);
  EXPECT_TRUE(stale.required);
}

TEST_F(DeviceEditorRepoTest, NewTagsFavoritesAndHandleClashes) {
  DeviceCompartment a = GraphCompartment(kA);
  AddRecord(a, TagRecord("work"));
  a.Mappings.mutable_value()->back().TagName = "Home";  // shown as "Home", stored as "work"
  AddRecord(a, ProfileRecord("p1"));
  Rebuild(a);
  DeviceCompartment b = GraphCompartment(kB);
  AddRecord(b, FolderRecord("fb"));
  Rebuild(b);
  Publish({a, b});
  DeviceEditor e = Editor(kA, repo_.get());
  std::uint64_t g = repo_->Snapshot()->Generation;
  const std::string p1 = HandleOf(kA, "profile", "p1");
  DeviceEditResult r = e.EditLibrary(g, [&](profile::LibrarySnapshot& lib) {
    profile::Tag tag;
    tag.Name = "work";
    tag.UpdatedAt = std::string(kTime);
    lib.Tags.push_back(tag);
    profile::Favorite favorite;
    favorite.ProfileID = p1;
    favorite.UpdatedAt = std::string(kTime);
    lib.Favorites.push_back(favorite);
    return Ok();
  });
  ASSERT_TRUE(r.status) << r.status.error().Text();
  DeviceSnapshot s = *repo_->Snapshot();
  const DeviceCompartment& c = s.Compartments.value().at(kA);
  const DeviceMapping* tag = nullptr;
  const DeviceMapping* favorite = nullptr;
  for (const DeviceMapping& m : c.Mappings.value()) {
    if (m.CreatedSequence != s.Sequence) continue;
    if (m.Identity.Kind == "tag") tag = &m;
    if (m.Identity.Kind == "favorite") favorite = &m;
  }
  ASSERT_TRUE(tag && favorite);
  EXPECT_NE(tag->Identity.ID, "work") << "the stored id is taken by the other tag";
  EXPECT_EQ(tag->TagName, "work");
  EXPECT_EQ(favorite->Identity.ID, "p1") << "a favorite is stored under its profile's stored id";

  // A new profile whose id is another compartment's handle: handles are unique across the library.
  g = r.generation;
  DeviceEditResult clash = e.EditLibrary(g, [&](profile::LibrarySnapshot& lib) {
    lib.Profiles.push_back(DocAs<profile::ConnectionProfile>(ProfileRecord(HandleOf(kB, "folder", "fb")).Profile));
    return Ok();
  });
  ASSERT_FALSE(clash.status);
  EXPECT_TRUE(Is(clash.status.error(), ErrInvalidState()));
  EXPECT_EQ(clash.generation, g);
  EXPECT_EQ(repo_->Snapshot()->Generation, g);
}

TEST(DeviceEditorTest, NewIDLayoutAndEditTime) {
  const Time t = Time::FromUnixMillis(1772356500250);
  Result<std::string> a = NewID(t), b = NewID(t);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 26u);
  EXPECT_EQ(a->substr(0, 10), "01KJMAVYRT") << "the first ten digits are the 48 bits of milliseconds";
  EXPECT_NE(*a, *b) << "80 random bits";
  EXPECT_EQ(a->find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
  EXPECT_EQ(DeviceEditTime(t), "2026-03-01T09:15:00.250Z");
  EXPECT_EQ(DeviceEditTime(Time::FromUnixMillis(1772356500000)), "2026-03-01T09:15:00.000Z");
}

}  // namespace
}  // namespace kiv::clients::devicelibrary
