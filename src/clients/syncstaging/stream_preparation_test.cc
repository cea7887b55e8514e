#include "clients/syncstaging/stream_preparation.h"
#include "clients/syncstaging/stream_cleanup.h"

#include <gtest/gtest.h>

#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "clients/devicelibrary/audit.h"
#include "clients/devicelibrary/graph_testing.h"
#include "clients/devicelibrary/invariants.h"
#include "clients/devicelibrary/records.h"
#include "clients/syncstaging/staging_testing.h"
#include "clients/vault/privatefile/kill_points_testing.h"
#include "clients/vault/privatefile/privatefile.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::syncstaging {
namespace {

using namespace testing;
namespace dl = devicelibrary;
namespace pf = vault::privatefile;

// A stream profile in the predecessor shape, naming credential "c-shared".
const std::string kOldDoc =
    R"({"id":"s1","schemaVersion":1,"provider":"stream","name":"Old","folderId":null,"tags":[],"favorite":false,)"
    R"("target":{"kind":"direct","host":"10.0.0.5","port":3391},"settings":{"rdp":{"security":"nla"}},)"
    R"("promptPolicy":"ifMissing","templateId":null,"session":{"reconnect":"auto","onClose":"ask",)"
    R"("reconnectAttempts":5,"reconnectBackoffMs":2000,"keepAwake":true,"autoConnectOnStart":false,)"
    R"("idleDisconnectMin":0,"openIn":"tab"},"automotive":{"exposed":false,"allowedActions":[]},"connectCount":0,)"
    R"("updatedAt":"2026-03-02T10:00:00.000Z","credential":{"credentialId":"c-shared"}})";

SyncRecord OldProfile() {
  Result<SyncRecord> r = dl::DecodeDeviceRecord(
      R"({"type":"profile","id":"s1","revision":{"wallTime":"2026-03-02T10:00:00.000Z","counter":0,)"
      R"("actorId":"a1"},"deleted":false,"doc":)" + kOldDoc + "}");
  if (!r) std::abort();
  return *r;
}

class StreamPreparation : public ::testing::Test {
 protected:
  void SetUp() override {
    dl::testing::UseFakeGraphServices();
    Result<platform::TempRoot> root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root);
    root_.emplace(std::move(*root));
    data_ = root_->path() + "/data";
    Reopen();
  }
  void Reopen() {
    repo_.reset();
    Result<std::unique_ptr<dl::DeviceRepository>> repo =
        dl::OpenDeviceRepository(Context::Background(), data_, dl::testing::FixedKey());
    ASSERT_TRUE(repo) << repo.error().Text();
    repo_ = std::move(*repo);
  }
  void Seed(bool with_old_profile) {
    DeviceCompartment c = Account();
    dl::testing::AddRecord(c, Folder("f", "F", Rev(At(), 1)));
    if (with_old_profile) dl::testing::AddRecord(c, OldProfile());
    dl::testing::Rebuild(c);
    ASSERT_TRUE(Touch([&](DeviceSnapshot& s) {
      s.Sequence = std::max<std::uint64_t>(s.Sequence, 20);
      (*s.Compartments.mutable_value())[c.Principal] = c;
    }));
  }
  Status Touch(const std::function<void(DeviceSnapshot&)>& change = [](DeviceSnapshot&) {}) {
    return repo_->transactGuarded(Context::Background(), Generation(), true, nullptr, [&](DeviceSnapshot& s) {
      change(s);
      return Ok();
    });
  }
  std::uint64_t Generation() { return repo_->Snapshot()->Generation; }
  DeviceStreamMigrationStatus Status_() {
    Result<DeviceStreamMigrationStatus> s = StreamMigrationStatus(*repo_, Context::Background());
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : DeviceStreamMigrationStatus{};
  }
  Status Prepare() { return PrepareStreamMigration(*repo_, Context::Background(), Generation(), nullptr); }
  Status Verify() { return VerifyStreamMigration(*repo_, Context::Background(), Generation(), nullptr); }

  std::optional<platform::TempRoot> root_;
  std::string data_;
  std::unique_ptr<dl::DeviceRepository> repo_;
};

TEST_F(StreamPreparation, PrepareThenVerify) {
  Seed(true);
  ASSERT_TRUE(Prepare());
  DeviceStreamMigrationStatus status = Status_();
  EXPECT_TRUE(status.Prepared);
  EXPECT_TRUE(status.Current);
  EXPECT_FALSE(status.Applied);
  EXPECT_EQ(status.Images, 1);
  EXPECT_EQ(status.Candidates, 1);
  EXPECT_EQ(status.Unresolved, 1);  // c-shared has no device credential bound
  ASSERT_TRUE(Verify());
  Result<std::optional<dl::deviceStreamMigration>> record = dl::DecodeStreamMigration(*repo_->Snapshot());
  ASSERT_TRUE(record && record->has_value());
  const dl::deviceStreamImage& image = (*record)->Images.value().at(0);
  EXPECT_EQ(image.Kind, "graph");
  EXPECT_EQ(image.Key, dl::IdentityKey("profile", "s1"));
  EXPECT_EQ((*record)->Cleanup.value().at(0).LogicalID, "c-shared");
  // The record survives a reopen (the load check reads it), and a second Prepare writes nothing.
  Reopen();
  const std::uint64_t generation = Generation();
  ASSERT_TRUE(Prepare());
  EXPECT_EQ(Generation(), generation);
  EXPECT_TRUE(Verify());
}

TEST_F(StreamPreparation, NothingToMigrate) {
  Seed(false);
  const std::uint64_t generation = Generation();
  ASSERT_TRUE(Prepare());
  EXPECT_EQ(Generation(), generation);
  EXPECT_EQ(Status_(), DeviceStreamMigrationStatus{});
}

TEST_F(StreamPreparation, AnyLaterTransactionMakesTheRecordStale) {
  Seed(true);
  ASSERT_TRUE(Prepare());
  ASSERT_TRUE(Touch());
  EXPECT_FALSE(Status_().Current);
  Status v = Verify();
  ASSERT_FALSE(v);
  EXPECT_TRUE(Is(v.error(), dl::ErrInvalidState()));
  Status stale = VerifyStreamMigration(*repo_, Context::Background(), Generation() - 1, nullptr);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), dl::ErrGenerationChanged()));
  ASSERT_TRUE(Prepare());
  EXPECT_TRUE(Status_().Current);
  EXPECT_TRUE(Verify());
}

// A damaged lineage file loads as the baseline at the current sequence and the open leaves a file
// that exists alone: unless the preparation writes that baseline down, its own publication raises
// the sequence, the lineage then loads with another Since, and the record never verifies.
TEST_F(StreamPreparation, ADamagedLineageIsWrittenDownBeforeTheRecordIsBuilt) {
  Seed(true);
  const std::string lineage = repo_->lineagePath();
  ASSERT_TRUE(pf::WritePrivateFile(lineage, AsBytes(std::string_view("not a lineage"))));
  Reopen();
  ASSERT_TRUE(Prepare());
  EXPECT_TRUE(Status_().Current);
  EXPECT_TRUE(Verify());
}

TEST_F(StreamPreparation, ALibraryWithoutKeyCannotBeMigrated) {
  Result<std::unique_ptr<dl::DeviceRepository>> bare =
      dl::OpenDeviceRepository(Context::Background(), root_->path() + "/bare", nullptr);
  ASSERT_TRUE(bare);
  Status s = PrepareStreamMigration(**bare, Context::Background(), 0, nullptr);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), dl::ErrInvalidState()));
}


// Another writer rewrites state.json in place with a valid file of the same size (the same
// payload sealed under a fresh nonce) and puts the old modification time back: the refresh does
// not reload it, so only the stored bytes show that this is not the file the repository last saw.
TEST_F(StreamPreparation, SourceAdmissionRefusesAFileRewrittenInPlace) {
  Seed(true);
  ASSERT_TRUE(Prepare());
  ASSERT_TRUE(Verify());
  const std::string path = repo_->path();
  Result<Secret> stored = pf::ReadPrivateFile(path, dl::kStoredFileLimit);
  ASSERT_TRUE(stored);
  const ByteView bytes = stored->View();
  const std::size_t head = dl::kWrapMagic.size() + crypto::kAes256GcmNonceSize;
  ASSERT_GT(bytes.size(), head);
  Result<Secret> key = dl::testing::FixedKey()(Context::Background());
  ASSERT_TRUE(key);
  Result<Secret> payload = crypto::Aes256GcmOpen(*key, bytes.subspan(dl::kWrapMagic.size(), crypto::kAes256GcmNonceSize),
                                                 bytes.subspan(head), AsBytes(dl::kWrapMagic));
  ASSERT_TRUE(payload);
  Bytes nonce = crypto::RandomBytes(crypto::kAes256GcmNonceSize);
  Result<Bytes> sealed = crypto::Aes256GcmSeal(*key, nonce, payload->View(), AsBytes(dl::kWrapMagic));
  ASSERT_TRUE(sealed);
  Bytes other(AsBytes(dl::kWrapMagic).begin(), AsBytes(dl::kWrapMagic).end());
  other.insert(other.end(), nonce.begin(), nonce.end());
  other.insert(other.end(), sealed->begin(), sealed->end());
  ASSERT_EQ(other.size(), bytes.size());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(futimens(fd, times), 0);
  close(fd);

  // The rewritten file is valid: a fresh repository opens it.
  Result<std::unique_ptr<dl::DeviceRepository>> reader =
      dl::OpenDeviceRepository(Context::Background(), data_, dl::testing::FixedKey());
  ASSERT_TRUE(reader) << reader.error().Text();
  reader->reset();
  for (const char* step : {"verify", "prepare", "apply"}) {
    const std::uint64_t generation = Generation();
    Status s = std::string_view(step) == "verify"    ? Verify()
               : std::string_view(step) == "prepare" ? Prepare()
                                                     : ApplyStreamMigration(*repo_, Context::Background(), generation,
                                                                            nullptr, [] { return Now(); });
    ASSERT_FALSE(s) << step;
    EXPECT_TRUE(Is(s.error(), dl::ErrInvalidState())) << step << ": " << s.error().Text();
    EXPECT_EQ(Generation(), generation) << step;
  }
  Result<Secret> after = pf::ReadPrivateFile(path, dl::kStoredFileLimit);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Equals(other)) << "admission changes nothing";
  // Once reopened, the repository knows the file's bytes and the preparation verifies again.
  Reopen();
  EXPECT_TRUE(Verify());
}

// What the library holds of the migration: "old" (no record or a prepared one, the predecessor
// profile in the graph), "migrated" (an applied record, the native profile), or "torn".
std::string Form(const DeviceSnapshot& s) {
  Result<std::optional<dl::deviceStreamMigration>> record = dl::DecodeStreamMigration(s);
  if (!record) return "torn";
  const DeviceCompartment& c = s.Compartments.value().at(std::string(kAccountA));
  Result<std::map<std::string, SyncRecord>> head = dl::deviceRecords(c.Graph.value());
  if (!head) return "torn";
  Result<std::string> text = dl::EncodeDeviceRecord(head->at(dl::IdentityKey("profile", "s1")));
  const bool native = text && text->find("kiv-link-ephemeral-v1") != std::string::npos;
  const bool applied = record->has_value() && (*record)->Applied;
  if (!applied && !native) return "old";
  if (applied && native && c.Candidates.value().count(dl::IdentityKey("profile", "s1"))) return "migrated";
  return "torn";
}

Status PrepareAndApply(dl::DeviceRepository& repo) {
  auto at = [] { return Now(); };
  if (Status p = PrepareStreamMigration(repo, Context::Background(), repo.Snapshot()->Generation, nullptr); !p) {
    return p;
  }
  if (Status v = VerifyStreamMigration(repo, Context::Background(), repo.Snapshot()->Generation, nullptr); !v) {
    return v;
  }
  return ApplyStreamMigration(repo, Context::Background(), repo.Snapshot()->Generation, nullptr, at);
}

TEST_F(StreamPreparation, ApplyCarriesOutThePreparation) {
  Seed(true);
  const std::string key = dl::IdentityKey("profile", "s1");
  // A staged upload of the predecessor document is withdrawn and kept as the original's stage.
  ASSERT_TRUE(Touch([&](DeviceSnapshot& s) {
    DeviceCompartment& c = s.Compartments.mutable_value()->at(std::string(kAccountA));
    DeviceStage stage;
    stage.SourceGeneration = 1;
    stage.Sequence = 3;
    stage.Record = OldProfile();
    SetRecordRevision(stage.Record, Rev("2026-03-02T10:00:00.000Z", 4, std::string(kActor)));
    stage.Actor = std::string(kActor);
    stage.CredentialEpoch = 1;
    c.Stages.Set({{key, stage}});
    c.StageCursor = 3;
  }));
  ASSERT_TRUE(PrepareAndApply(*repo_));
  DeviceSnapshot s = *repo_->Snapshot();
  EXPECT_EQ(Form(s), "migrated");
  dl::deviceStreamMigration r = **dl::DecodeStreamMigration(s);
  EXPECT_EQ(r.V, 2);
  ASSERT_EQ(r.Originals.size(), 2u);  // graph, stage
  EXPECT_EQ(r.Originals[0].Image.Kind, "graph");
  EXPECT_NE(std::string(AsText(r.Originals[0].Source)).find("c-shared"), std::string::npos);
  EXPECT_EQ(r.Originals[1].Image.Kind, "stage");
  ASSERT_TRUE(r.Originals[1].Stage.has_value());
  const DeviceCompartment& c = s.Compartments.value().at(std::string(kAccountA));
  EXPECT_EQ(c.Stages.value().count(key), 0u);
  const DeviceCandidate& n = c.Candidates.value().at(key);
  EXPECT_EQ(n.Sequence, s.Sequence);
  EXPECT_EQ(n.EditedAt, At());
  ASSERT_EQ(r.Pending.value().size(), 1u);
  EXPECT_EQ(r.Pending.value()[0].Key, key);
  EXPECT_EQ(r.Pending.value()[0].Sequence, s.Sequence);
  // The applied record is loaded again on open; applying once more changes nothing.
  Reopen();
  const std::uint64_t generation = Generation();
  ASSERT_TRUE(ApplyStreamMigration(*repo_, Context::Background(), generation, nullptr));
  EXPECT_EQ(Generation(), generation);
  Status prepare = Prepare();
  ASSERT_FALSE(prepare);
  EXPECT_TRUE(Is(prepare.error(), dl::ErrInvalidState()));
  // A predecessor profile that reappears makes the re-check fail.
  ASSERT_TRUE(Touch([&](DeviceSnapshot& next) {
    DeviceCompartment& a = next.Compartments.mutable_value()->at(std::string(kAccountA));
    SyncRecord again = OldProfile();
    ASSERT_TRUE(dl::devicePut(*a.Graph.mutable_value(), again));
    a.Candidates.mutable_value()->erase(key);
  }));
  Status recheck = ApplyStreamMigration(*repo_, Context::Background(), Generation(), nullptr);
  ASSERT_FALSE(recheck);
  EXPECT_TRUE(Is(recheck.error(), dl::ErrInvalidState()));
  Status behind = ApplyStreamMigration(*repo_, Context::Background(), Generation() - 1, nullptr);
  ASSERT_FALSE(behind);
  EXPECT_TRUE(Is(behind.error(), dl::ErrGenerationChanged()));
}

// A child process killed at every write of prepare, verify and apply leaves the old library or
// the migrated one, never a torn one; the next run in the parent completes the migration.
TEST_F(StreamPreparation, KilledAtEveryWriteTheLibraryIsOldOrMigrated) {
  Seed(true);
  repo_.reset();
  std::set<std::string> forms;
  std::string labels;
  for (int kill_at = 1;; ++kill_at) {
    ASSERT_LT(kill_at, 200) << "the migration never ran through";
    std::unique_ptr<dl::DeviceRepository> child;
    std::optional<std::string> label = vault::testing::RunKilledAt(
        kill_at, [&] { return PrepareAndApply(*child).has_value(); },
        [&] {
          Result<std::unique_ptr<dl::DeviceRepository>> r =
              dl::OpenDeviceRepository(Context::Background(), data_, dl::testing::FixedKey());
          if (r) child = std::move(*r);
          return r.has_value();
        });
    Reopen();
    std::string form = Form(*repo_->Snapshot());
    forms.insert(form);
    ASSERT_NE(form, "torn") << (label ? *label : "ran through");
    if (!label) break;
    labels += *label + "\n";
    // Bring the library back to its state before the migration for the next round.
    repo_.reset();
    ASSERT_TRUE(pf::PreparePrivateDirectory(pf::FolderOf(dl::DeviceLibraryPath(data_))));
    if (form == "migrated") {
      Reopen();
      ASSERT_TRUE(Touch([&](DeviceSnapshot& s) {
        s.StreamMigration = json::Field<json::Raw>();
        DeviceCompartment& c = s.Compartments.mutable_value()->at(std::string(kAccountA));
        ASSERT_TRUE(dl::devicePut(*c.Graph.mutable_value(), OldProfile()));
        c.Candidates.Set({});
        dl::testing::Rebuild(c);
      }));
      repo_.reset();
    }
  }
  EXPECT_TRUE(forms.count("old"));
  EXPECT_TRUE(forms.count("migrated"));
  EXPECT_NE(labels.find("replaced"), std::string::npos) << labels;
}

// The signed-out library imported from the legacy store: the predecessor stream profile and a
// folder whose parent is `parent`. A parent the library does not hold leaves the import
// quarantined.
Status ImportLegacy(dl::DeviceRepository& repo, const std::string& parent) {
  dl::LegacyMetadata legacy;
  legacy.Generation = 1;
  legacy.Profiles.Set({json::Raw{kOldDoc}});
  legacy.Folders.Set({json::Raw{R"({"id":"f1","name":"Folder","parentId":)" +
                                (parent.empty() ? std::string("null") : "\"" + parent + "\"") +
                                R"(,"sort":0,"defaults":{},)"
                                R"("createdAt":"2026-03-01T09:15:00.250Z","updatedAt":"2026-03-01T09:15:00.250Z"})"}});
  legacy.Tags.Set({});
  legacy.Favorites.Set({});
  legacy.Templates.Set({});
  legacy.Overlays.Set({});
  dl::DeviceImport in;
  in.Principal = std::string(dl::kUnassigned);
  in.Scope = std::string(kScope);
  in.SourceKind = "legacy";
  in.Legacy.Set(legacy);
  return repo.Import(Context::Background(), in);
}

TEST_F(StreamPreparation, ApplyReplacesLegacyEntries) {
  const std::string key = dl::IdentityKey("profile", "s1");
  const std::string unassigned(dl::kUnassigned);
  struct Case {
    const char* name;
    std::string parent;
    const char* kind;
    bool candidate;
  };
  const Case cases[] = {
      {"a legacy library without a graph", "", "legacy", true},
      {"a quarantined legacy library", "f-missing", "legacy-quarantine", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_TRUE(ImportLegacy(*repo_, c.parent));
    const DeviceSnapshot imported = *repo_->Snapshot();
    const DeviceCompartment& before = imported.Compartments.value().at(unassigned);
    ASSERT_FALSE(before.Graph.has_value());
    const json::Field<dl::LegacyMetadata>& held = std::string_view(c.kind) == "legacy" ? before.Legacy
                                                                                             : before.LegacyQuarantine;
    ASSERT_TRUE(held.has_value());
    const std::string source = held.value().Profiles.value().at(0).bytes;
    ASSERT_TRUE(PrepareAndApply(*repo_));

    DeviceSnapshot s = *repo_->Snapshot();
    dl::deviceStreamMigration r = **dl::DecodeStreamMigration(s);
    ASSERT_TRUE(r.Applied);
    ASSERT_EQ(r.Originals.size(), 1u);
    EXPECT_EQ(r.Originals[0].Image.Kind, c.kind);
    EXPECT_EQ(r.Originals[0].Image.Key, key);
    EXPECT_EQ(AsText(r.Originals[0].Source), source) << "the source is the entry as it was stored";
    const DeviceCompartment& after = s.Compartments.value().at(unassigned);
    const dl::LegacyMetadata& legacy =
        std::string_view(c.kind) == "legacy" ? after.Legacy.value() : after.LegacyQuarantine.value();
    ASSERT_EQ(legacy.Profiles.value().size(), 1u);
    const std::string& entry = legacy.Profiles.value()[0].bytes;
    EXPECT_NE(entry.find("kiv-link-ephemeral-v1"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("c-shared"), std::string::npos) << "nothing of the old entry survives: " << entry;
    EXPECT_EQ(legacy.Folders.value().size(), 1u) << "the folder stays";
    EXPECT_EQ(after.Candidates.value().count(key), c.candidate ? 1u : 0u);
    EXPECT_EQ(r.Pending.value().size(), c.candidate ? 1u : 0u);
    if (c.candidate) {
      Result<std::string> text = dl::EncodeDeviceRecord(after.Candidates.value().at(key).Record);
      ASSERT_TRUE(text);
      EXPECT_NE(text->find("kiv-link-ephemeral-v1"), std::string::npos) << "the candidate is the native entry";
      EXPECT_EQ(after.Candidates.value().at(key).Sequence, s.Sequence);
    }
    // Loaded again, the applied record has nothing left to migrate.
    Reopen();
    const std::uint64_t generation = Generation();
    ASSERT_TRUE(ApplyStreamMigration(*repo_, Context::Background(), generation, nullptr));
    EXPECT_EQ(Generation(), generation);
  }
}

TEST_F(StreamPreparation, EnsureThenCleanUpTheCredentialsTheOldProfileUsed) {
  Seed(true);
  // c-shared is bound to device credential dev-1, and its mapping is younger than the lineage.
  ASSERT_TRUE(Touch([&](DeviceSnapshot& s) {
    DeviceCompartment& c = s.Compartments.mutable_value()->at(std::string(kAccountA));
    dl::testing::AddRecord(c, Credential("c-shared", Rev(At(), 1)), {}, 15);
    (*c.CredentialReferences.mutable_value())["c-shared"] = "dev-1";
    dl::testing::Rebuild(c);
  }));
  ASSERT_TRUE(EnsureStreamMigration(*repo_, Context::Background(), nullptr));
  EXPECT_TRUE(Status_().Applied);
  const std::uint64_t generation = Generation();
  ASSERT_TRUE(EnsureStreamMigration(*repo_, Context::Background(), nullptr));
  EXPECT_EQ(Generation(), generation);

  Result<StreamCleanupList> list = StreamCleanup(*repo_, Context::Background());
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_FALSE(list->unknown);
  ASSERT_EQ(list->cleanup.size(), 1u);
  const DeviceStreamCleanup one = list->cleanup[0];
  EXPECT_EQ(one.DeviceID, "dev-1");
  EXPECT_EQ(one.LogicalID, "c-shared");
  EXPECT_EQ(fmt::format("{}", one), "Stream cleanup responsibility");

  // The purge audit: the applied record's responsibility keeps dev-1; with the upgrade option the
  // migration has taken its responsibilities over and nothing else refers to dev-1.
  const dl::DeviceAliases none;
  Result<dl::DeviceAuditClass> kept = dl::DeviceSnapshotAuditClassified("dev-1", none, false, *repo_->Snapshot());
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(*kept, 1);
  Result<dl::DeviceAuditClass> upgraded = dl::DeviceSnapshotAuditClassified("dev-1", none, true, *repo_->Snapshot());
  ASSERT_TRUE(upgraded) << upgraded.error().Text();
  EXPECT_EQ(*upgraded, 0);
  EXPECT_EQ(*dl::DeviceSnapshotAuditClassified("dev-2", none, false, *repo_->Snapshot()), 0) << "another credential";

  // A failing deletion publishes nothing and keeps the responsibility.
  Status failed = FinishStreamCleanup(*repo_, Context::Background(), Generation(),
                                      [] { return Fail(Error::New("vault busy")); }, one);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "vault busy");
  EXPECT_EQ(Generation(), generation);
  int deleted = 0;
  ASSERT_TRUE(FinishStreamCleanup(*repo_, Context::Background(), Generation(), [&] {
    ++deleted;
    return Ok();
  }, one));
  EXPECT_EQ(deleted, 1);
  EXPECT_TRUE(StreamCleanup(*repo_, Context::Background())->cleanup.empty());
  Result<dl::DeviceAuditClass> cleared = dl::DeviceSnapshotAuditClassified("dev-1", none, false, *repo_->Snapshot());
  ASSERT_TRUE(cleared) << cleared.error().Text();
  EXPECT_EQ(*cleared, 0) << "the record left no reason to keep dev-1";
  Status again = FinishStreamCleanup(*repo_, Context::Background(), Generation(), [] { return Ok(); }, one);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), dl::ErrInvalidState()));

  // The migrated profile asks to be saved again; the folder does not.
  DeviceSnapshot s = *repo_->Snapshot();
  EXPECT_TRUE(deviceStreamOriginalRequiresResave(std::string(kAccountA), "s1", s));
  EXPECT_TRUE(DeviceStreamResaveRequired(std::string(kAccountA), "s1", s));
  EXPECT_FALSE(deviceStreamOriginalRequiresResave(std::string(kAccountA), "f", s));
  EXPECT_FALSE(DeviceStreamResaveRequired(std::string(kAccountA), "f", s));
}
}  // namespace
}  // namespace kiv::clients::syncstaging
