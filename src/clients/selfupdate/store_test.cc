#include "clients/selfupdate/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/durable/durable.h"
#include "clients/selfupdate/version_testing.h"
#include "clients/vault/privatefile/kill_points_testing.h"
#include "clients/vault/privatefile/privatefile.h"
#include "p2p/updatefeed/feed_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::selfupdate {
namespace {

namespace uf = p2p::updatefeed;
namespace pf = vault::privatefile;
const std::string kPublisher(uf::testing::kTestPublisher);

// ---- A client package in memory: the zip artifact and the files it holds ----------------------------

struct MemFile {
  std::string name;
  std::string bytes;
};

uf::File AsFile(const MemFile& f) {
  const std::string* bytes = &f.bytes;
  return uf::File{f.name, static_cast<int64_t>(f.bytes.size()),
                  [bytes](int64_t offset, std::span<std::byte> out) -> Result<size_t> {
                    if (offset >= static_cast<int64_t>(bytes->size())) return size_t{0};
                    size_t n = std::min(out.size(), bytes->size() - static_cast<size_t>(offset));
                    std::memcpy(out.data(), bytes->data() + offset, n);
                    return n;
                  }};
}

class MemPackage : public uf::Package {
 public:
  MemPackage(MemFile artifact, std::vector<MemFile> files, int* closes)
      : artifact_(std::move(artifact)), files_(std::move(files)), closes_(closes) {}
  uf::File Artifact() override { return AsFile(artifact_); }
  Status Close() override {
    ++*closes_;
    return Ok();
  }
  std::vector<uf::File> Files() override {
    std::vector<uf::File> out;
    for (const MemFile& f : files_) out.push_back(AsFile(f));
    return out;
  }

 private:
  MemFile artifact_;
  std::vector<MemFile> files_;
  int* closes_;
};

struct Version {
  uf::Release release;
  MemFile artifact;
  std::vector<MemFile> files;  // KivConnect.exe first

  std::vector<uf::InventoryEntry> Entries() const {
    std::vector<uf::InventoryEntry> out;
    for (const MemFile& f : files) {
      out.push_back({f.name, static_cast<int64_t>(f.bytes.size()), uf::Sha256Text(AsBytes(f.bytes))});
    }
    return out;
  }
  std::string Inventory() const { return uf::InventoryDigest(Entries()).value(); }
  uf::Artifact Art() const {
    std::string sha = uf::Sha256Text(AsBytes(artifact.bytes));
    return {uf::testing::ArtifactPath(sha, artifact.name), static_cast<int64_t>(artifact.bytes.size()), sha};
  }
  Selection Sel() const { return Selection{release, Art(), Inventory()}; }
  std::string Identity() const {
    uf::SignedIdentity id{1, release, std::string(kPrimaryProgram), {}};
    std::vector<uf::InventoryEntry> entries = Entries();
    id.files.assign(entries.begin() + 1, entries.end());
    return json::EncodeRecord(id, json::WriteOptions{});
  }
};

Version ClientVersion(uint64_t sequence, const std::optional<Version>& from = std::nullopt) {
  Version v;
  v.release = uf::testing::HostRelease(sequence);
  v.release.product = "kiv-connect";
  v.release.apply_kind = "client-zip";
  v.release.package_id = "kiv-connect-" + std::to_string(sequence);
  if (from) {
    v.release.data_compatibility =
        json::Field<uf::DataCompatibility>(uf::DataCompatibility{from->release.release_sequence, from->Inventory(), {"library"}});
  }
  const std::string n = std::to_string(sequence);
  v.artifact = {"kiv-connect-" + n + ".zip", "PK zip of version " + n};
  v.files = {{std::string(kPrimaryProgram), "MZ client " + n}, {"resources/app.pak", "pak " + n}};
  return v;
}

class MemReader : public uf::PackageReader {
 public:
  Result<std::unique_ptr<uf::Package>> Open(const Context&, const uf::Artifact&) override {
    ++opens;
    return std::unique_ptr<uf::Package>(new MemPackage(version->artifact, version->files, &closes));
  }
  const Version* version = nullptr;
  int opens = 0;
  int closes = 0;
};

class MemPublisher : public uf::PublisherVerifier {
 public:
  Result<Bytes> Verify(const Context&, const uf::File& file, const uf::ATSProfile&) override {
    if (file.Name == kPrimaryProgram) return ToBytes(version->Identity());
    return Bytes{};
  }
  const Version* version = nullptr;
};

class MemMetadata : public uf::MetadataAuth {
 public:
  Result<Bytes> Open(const Context&, const uf::Target&, size_t) override { return ToBytes(body); }
  std::string body;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes installation.json as given, as a private file.
void WriteRaw(const std::string& path, const std::string& bytes) { ASSERT_TRUE(pf::WritePrivateFile(path, AsBytes(bytes))); }

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

struct Fixture {
  platform::TempRoot root = platform::TempRoot::Make(false).value();
  std::string install = root.path() + "/Programs/KivConnect";
  std::string data = root.path() + "/KivConnect";
  FakeClock clock;
  Store store{install, kPublisher, &clock};
  Version v1 = ClientVersion(1);
  Version v2 = ClientVersion(2, v1);
  MemReader reader;
  MemPublisher publisher;
  MemMetadata metadata;
  std::unique_ptr<uf::Verifier> verifier;
  Context ctx = Context::Background();

  Fixture() {
    reader.version = &v2;
    publisher.version = &v2;
  }

  uf::AuthenticatedInstallation Installed(const Version& v) const {
    uf::AuthenticatedInstallation a;
    a.release = v.release;
    a.floors = v.Sel().Floors();
    a.primary = std::string(kPrimaryProgram);
    a.inventory = v.Entries();
    return a;
  }
  void Boot() {
    uf::AuthenticatedInstallation a = Installed(v1);
    uf::Artifact art = v1.Art();
    Status s = store.Bootstrap(ctx, data, &a, art.path, art.size, art.sha256);
    ASSERT_TRUE(s) << s.error().Text();
  }
  Installation Record() {
    Result<Installation> r = store.ReadValid();
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Installation{};
  }
  // The verifier of the installed version v1, the feed offering v2.
  void MakeVerifier() {
    uf::Runtime rt = testing::InstalledRuntime(v1.Inventory());
    metadata.body = uf::testing::EnvelopeJSON(uf::testing::ReleaseDocumentJSON(
        v2.release, 1, clock.Now() - std::chrono::hours(1), clock.Now() + std::chrono::hours(24), v2.Art(),
        v2.Inventory()));
    Result<std::unique_ptr<uf::Verifier>> v = uf::Verifier::New(
        uf::Config{&clock, &store, &metadata, &reader, &publisher, uf::testing::TestProfile(), rt});
    ASSERT_TRUE(v) << v.error().Text();
    verifier = std::move(*v);
  }
  std::optional<uf::UnverifiedOffer> Offer() {
    Result<uf::MetadataResult> m = verifier->CheckMetadata(ctx);
    EXPECT_TRUE(m) << m.error().Text();
    if (!m || !m->Offer) return std::nullopt;
    return m->Offer;
  }
  // Bootstrapped, the feed checked and v2 prepared: the transaction id.
  std::string Prepared(std::optional<uf::UnverifiedOffer>& offer) {
    Boot();
    MakeVerifier();
    offer = Offer();
    EXPECT_TRUE(offer);
    Result<std::unique_ptr<uf::Candidate>> c = verifier->Download(ctx, &*offer);
    EXPECT_TRUE(c) << c.error().Text();
    Result<std::string> id = store.Prepare(ctx, c->get(), clock.Now());
    EXPECT_TRUE(id) << id.error().Text();
    return id ? *id : std::string();
  }
  static RestartConsent Consent() {
    RestartConsent c;
    c.Parent = {4242, 99};
    c.SID = "S-1-5-21-1-2-3-1001";
    c.LogonSID = "S-1-5-5-0-1234";
    c.Session = 1;
    c.Logon = 0x1234;
    c.Tick = 5;
    return c;
  }
  // Prepared, consented, the helper bound and the parent shut down.
  std::string ShutDown(std::optional<uf::UnverifiedOffer>& offer) {
    std::string id = Prepared(offer);
    EXPECT_TRUE(store.BindRestart(ctx, id, Consent()));
    EXPECT_TRUE(store.BindHelper(ctx, id, 5151, 77));
    EXPECT_TRUE(store.ShutdownComplete(ctx, id, 4242, 99));
    return id;
  }
  std::string CredentialPath(const std::string& id) const {
    return store.TransactionFolder(id) + "/" + std::string(kCredentialFile);
  }
  void WriteCredential(const std::string& id) {
    ASSERT_TRUE(pf::WritePrivateFile(CredentialPath(id), AsBytes(std::string("sealed credential"))));
  }
};

Status Healthy(const Context&, const std::string&, const Selection&) { return Ok(); }

// ---- The canonical form --------------------------------------------------------------------------------

TEST(InstallationStore, BootstrapWritesTheCanonicalRecordAndItReadsBack) {
  Fixture f;
  f.Boot();
  const std::string bytes = ReadText(f.store.InstallationPath());
  EXPECT_EQ(bytes.find(' '), std::string::npos);
  EXPECT_EQ(bytes.rfind("{\"schema\":1,\"data_root\":\"" + f.data + "\",\"state\":{\"initialized\":true,", 0), 0u) << bytes;
  EXPECT_EQ(bytes.find("previous"), std::string::npos);
  EXPECT_EQ(bytes.find("pending"), std::string::npos);
  Installation r = f.Record();
  EXPECT_EQ(r.Active, f.v1.Sel());
  EXPECT_EQ(r.State.floors, f.v1.Sel().Floors());
  EXPECT_EQ(r.State.beta, uf::MetadataRecord{});
}

TEST(InstallationStore, ARecordThatIsNotItsOwnEncodingIsRefused) {
  Fixture f;
  std::optional<uf::UnverifiedOffer> offer;
  const std::string id = f.Prepared(offer);
  const std::string path = f.store.InstallationPath();
  const std::string good = ReadText(path);
  ASSERT_TRUE(f.store.ReadValid());
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  std::string upper_id = id;
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string digest = f.v1.Inventory();
  std::string upper_digest = digest;
  upper_digest[0] = 'A';
  upper_digest[upper_digest.find_first_of("abcdef")] = 'F';
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"one space", replace("\"schema\":1", "\"schema\": 1")},
      {"two members swapped", replace("{\"schema\":1,\"data_root\":\"" + f.data + "\"",
                                      "{\"data_root\":\"" + f.data + "\",\"schema\":1")},
      {"upper-case id", replace(id, upper_id)},
      {"upper-case digest", replace(digest, upper_digest)},
      {"unknown member", replace("\"schema\":1", "\"schema\":1,\"extra\":1")},
      {"duplicated member", replace("\"schema\":1", "\"schema\":1,\"schema\":1")},
      {"key in another case", replace("\"schema\":1", "\"Schema\":1")},
      {"trailing newline", good + "\n"},
      {"number in another form", replace("\"schema\":1", "\"schema\":1.0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRaw(path, c.bytes);
    Store::ReadResult r = f.store.Read();
    ASSERT_FALSE(r.status);
    EXPECT_TRUE(Is(r.status.error(), uf::ErrStateCorrupt())) << r.status.error().Text();
    // A refused record stays on disk untouched, and no change goes through.
    EXPECT_FALSE(f.store.CancelPrepared(f.ctx, id));
    EXPECT_EQ(ReadText(path), c.bytes);
  }
  WriteRaw(path, good);
  EXPECT_TRUE(f.store.ReadValid());
}

TEST(InstallationStore, MissingOversizedAndBackedUpFilesAreRefused) {
  Fixture f;
  Store::ReadResult missing = f.store.Read();
  ASSERT_FALSE(missing.status);
  EXPECT_TRUE(Is(missing.status.error(), uf::ErrStateCorrupt()));
  EXPECT_TRUE(Is(missing.status.error(), pf::ErrNotFound())) << missing.status.error().Text();

  f.Boot();
  const std::string path = f.store.InstallationPath();
  const std::string good = ReadText(path);
  WriteRaw(path, good.substr(0, good.size() - 1) + ",\"notice\":\"" + std::string(kMaxInstallationBytes, 'x') + "\"}");
  Store::ReadResult big = f.store.Read();
  ASSERT_FALSE(big.status);
  EXPECT_TRUE(Is(big.status.error(), uf::ErrStateCorrupt()));
  EXPECT_TRUE(Is(big.status.error(), pf::ErrStorageFailure())) << big.status.error().Text();

  WriteRaw(path, good);
  WriteRaw(path + ".previous", good);
  Store::ReadResult backed = f.store.Read();
  ASSERT_FALSE(backed.status);
  EXPECT_TRUE(Is(backed.status.error(), uf::ErrStateCorrupt()));
}

TEST(InstallationStore, SelectionRules) {
  Fixture f;
  struct Case {
    const char* name;
    std::function<void(Selection&)> edit;
    bool valid;
  } cases[] = {
      {"as built", [](Selection&) {}, true},
      {"artifact of 512 MiB", [](Selection& s) { s.Artifact.size = kMaxArtifactBytes; }, true},
      {"artifact one byte more", [](Selection& s) { s.Artifact.size = kMaxArtifactBytes + 1; }, false},
      {"empty artifact", [](Selection& s) { s.Artifact.size = 0; }, false},
      {"min_updater 2", [](Selection& s) { s.Release.min_updater = 2; }, false},
      {"host product", [](Selection& s) {
         s.Release.product = "kiv-host";
         s.Release.apply_kind = "host-stage-msi";
       }, false},
      {"another publisher", [](Selection& s) { s.Release.publisher_id = "KIVPUBLISHER0002"; }, false},
      {"upper-case inventory", [](Selection& s) { s.Inventory = std::string(64, 'A'); }, false},
      {"null data compatibility", [](Selection& s) { s.Release.data_compatibility = json::Field<uf::DataCompatibility>::Null(); }, false},
  };
  for (const Case& c : cases) {
    Selection s = f.v2.Sel();
    c.edit(s);
    EXPECT_EQ(s.valid(kPublisher), c.valid) << c.name;
  }
}

// ---- Changes ---------------------------------------------------------------------------------------------

TEST(InstallationStore, BootstrapRefusesAnExistingRecordAndAForeignPackage) {
  Fixture f;
  uf::AuthenticatedInstallation a = f.Installed(f.v1);
  uf::Artifact art = f.v1.Art();
  a.primary = "Other.exe";
  EXPECT_TRUE(Is(f.store.Bootstrap(f.ctx, f.data, &a, art.path, art.size, art.sha256).error(), uf::ErrPackageMismatch()));
  a.primary = std::string(kPrimaryProgram);
  EXPECT_TRUE(Is(f.store.Bootstrap(f.ctx, f.data, &a, art.path, art.size, std::string(64, 'c')).error(),
                 uf::ErrPackageMismatch()));
  EXPECT_FALSE(Exists(f.store.InstallationPath()));
  f.Boot();
  const std::string before = ReadText(f.store.InstallationPath());
  Status again = f.store.Bootstrap(f.ctx, f.data, &a, art.path, art.size, art.sha256);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), uf::ErrStateCorrupt()));
  EXPECT_EQ(ReadText(f.store.InstallationPath()), before);
}

TEST(InstallationStore, AChangeIsRefusedAtOnceWhileTheLeaseIsHeldElsewhere) {
  Fixture f;
  f.Boot();
  Result<pf::PrivateFileLease> held = pf::AcquirePrivateFileLease(f.store.InstallationPath());
  ASSERT_TRUE(held);
  Status s = f.store.CancelPrepared(f.ctx, std::string(32, 'a'));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), pf::ErrOpenOrRecovery())) << s.error().Text();
  EXPECT_FALSE(Is(s.error(), uf::ErrStateCorrupt()));
  ASSERT_TRUE(held->Close());
  EXPECT_TRUE(f.store.CancelPrepared(f.ctx, std::string(32, 'a')));
}

// A change is read back after it is written: a record that reads back otherwise than the change
// wrote it (here the file is put back to its bytes before the change, once the write is done)
// fails the change as a corrupt state.
namespace readback {
std::string record_path;
std::string before;
bool replaced = false;
void PutBack(durable::internal::SyncPoint point, std::string_view) {
  if (replaced || point != durable::internal::SyncPoint::kAfterFolderSync) return;
  struct stat st {};
  if (::lstat((record_path + ".previous").c_str(), &st) == 0) return;  // the replace is not done yet
  std::ifstream in(record_path, std::ios::binary);
  const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (now == before) return;
  std::ofstream(record_path, std::ios::binary | std::ios::trunc) << before;
  replaced = true;
}
}  // namespace readback

TEST(InstallationStore, AChangeThatDoesNotReadBackIsRefused) {
  Fixture f;
  std::optional<uf::UnverifiedOffer> offer;
  const std::string id = f.Prepared(offer);
  readback::record_path = f.store.InstallationPath();
  readback::before = ReadText(readback::record_path);
  readback::replaced = false;
  durable::internal::SetSyncObserverForTest(readback::PutBack);
  Status bound = f.store.BindRestart(f.ctx, id, Fixture::Consent());
  durable::internal::SetSyncObserverForTest(nullptr);
  ASSERT_TRUE(readback::replaced) << "the record was never put back after its write";
  ASSERT_FALSE(bound);
  EXPECT_TRUE(Is(bound.error(), uf::ErrStateCorrupt())) << bound.error().Text();
  // The same change without the interference is taken.
  EXPECT_FALSE(f.Record().Pending->Native);
  EXPECT_TRUE(f.store.BindRestart(f.ctx, id, Fixture::Consent()));
  EXPECT_TRUE(f.Record().Pending->Native);
}

TEST(InstallationStore, PrepareNeedsAnIdleRecordAndANewerRelease) {
  Fixture f;
  std::optional<uf::UnverifiedOffer> offer;
  const std::string id = f.Prepared(offer);
  EXPECT_TRUE(HexID(id));
  Installation r = f.Record();
  ASSERT_TRUE(r.Pending);
  EXPECT_EQ(r.Pending->Phase, kPhasePrepared);
  EXPECT_EQ(r.Pending->New, f.v2.Sel());
  EXPECT_EQ(r.Active, f.v1.Sel());
  EXPECT_EQ(r.Pending->Created, f.clock.Now());

  Result<std::unique_ptr<uf::Candidate>> c = f.verifier->Download(f.ctx, &*offer);
  ASSERT_TRUE(c);
  Result<std::string> second = f.store.Prepare(f.ctx, c->get(), f.clock.Now());
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), uf::ErrStateCorrupt()));
  EXPECT_TRUE(Is(f.store.Prepare(f.ctx, nullptr, f.clock.Now()).error(), uf::ErrPackageMismatch()));

  // A candidate whose release sequence is not above the floors' is no update: here the record
  // already names the candidate's version.
  ASSERT_TRUE(f.store.CancelPrepared(f.ctx, id));
  Installation at_v2 = f.Record();
  at_v2.Active = f.v2.Sel();
  at_v2.State.floors = f.v2.Sel().Floors();
  WriteRaw(f.store.InstallationPath(), Encode(at_v2).value());
  ASSERT_TRUE(f.store.ReadValid());
  Result<std::string> same = f.store.Prepare(f.ctx, c->get(), f.clock.Now());
  ASSERT_FALSE(same);
  EXPECT_TRUE(Is(same.error(), uf::ErrStateCorrupt()));
}

TEST(InstallationStore, RestartConsentStepsInOrderOnly) {
  Fixture f;
  std::optional<uf::UnverifiedOffer> offer;
  const std::string id = f.Prepared(offer);
  EXPECT_FALSE(f.store.BindHelper(f.ctx, id, 5151, 77));
  RestartConsent shut = Fixture::Consent();
  shut.ShutdownClean = true;
  EXPECT_FALSE(f.store.BindRestart(f.ctx, id, shut));
  RestartConsent no_sid = Fixture::Consent();
  no_sid.LogonSID.clear();
  EXPECT_FALSE(f.store.BindRestart(f.ctx, id, no_sid));
  EXPECT_FALSE(f.store.BindRestart(f.ctx, std::string(32, 'b'), Fixture::Consent()));
  ASSERT_TRUE(f.store.BindRestart(f.ctx, id, Fixture::Consent()));
  EXPECT_FALSE(f.store.BindRestart(f.ctx, id, Fixture::Consent()));
  EXPECT_FALSE(f.store.ShutdownComplete(f.ctx, id, 4242, 99));
  EXPECT_FALSE(f.store.BindHelper(f.ctx, id, 0, 77));
  ASSERT_TRUE(f.store.BindHelper(f.ctx, id, 5151, 77));
  EXPECT_FALSE(f.store.BindHelper(f.ctx, id, 5152, 78));
  EXPECT_FALSE(f.store.ShutdownComplete(f.ctx, id, 4242, 100));
  ASSERT_TRUE(f.store.ShutdownComplete(f.ctx, id, 4242, 99));
  Installation r = f.Record();
  ASSERT_TRUE(r.Pending && r.Pending->Native);
  EXPECT_EQ(r.Pending->Native->Helper, (ProcessRef{5151, 77}));
  EXPECT_TRUE(r.Pending->Native->ShutdownClean);
}

TEST(InstallationStore, CancelPrepared) {
  Fixture f;
  f.Boot();
  // Idle: nothing to cancel, and the notice stays.
  ASSERT_TRUE(f.store.CancelPrepared(f.ctx, std::string(32, 'a')));
  EXPECT_EQ(f.Record().Notice, "");
  f.MakeVerifier();
  std::optional<uf::UnverifiedOffer> offer = f.Offer();
  Result<std::unique_ptr<uf::Candidate>> c = f.verifier->Download(f.ctx, &*offer);
  ASSERT_TRUE(c);
  Result<std::string> id = f.store.Prepare(f.ctx, c->get(), f.clock.Now());
  ASSERT_TRUE(id);
  f.WriteCredential(*id);
  EXPECT_FALSE(f.store.CancelPrepared(f.ctx, std::string(32, 'a')));
  EXPECT_TRUE(Exists(f.CredentialPath(*id)));
  ASSERT_TRUE(f.store.CancelPrepared(f.ctx, *id));
  Installation r = f.Record();
  EXPECT_FALSE(r.Pending);
  EXPECT_EQ(r.Active, f.v1.Sel());
  EXPECT_EQ(r.Notice, kNoticeRestartCancelled);
  // The transaction's credential copy goes with it.
  EXPECT_FALSE(Exists(f.CredentialPath(*id)));
}

TEST(InstallationStore, UpdateKeepsOrCompletesTheTransaction) {
  Fixture f;
  std::optional<uf::UnverifiedOffer> offer;
  const std::string id = f.Prepared(offer);
  auto same = [](const uf::State& s) -> Result<uf::State> { return s; };
  EXPECT_TRUE(Is(f.store.Update(f.ctx, "kiv-host/windows/amd64", same).error(), uf::ErrStateCorrupt()));
  EXPECT_TRUE(Is(f.store.Update(f.ctx, std::string(kClientStateKey), nullptr).error(), uf::ErrStateCorrupt()));
  ASSERT_TRUE(f.store.Update(f.ctx, std::string(kClientStateKey), same));
  EXPECT_TRUE(f.Record().Pending);
  const uf::Floors raised = f.v2.Sel().Floors();
  auto raise = [&](const uf::State& s) -> Result<uf::State> {
    uf::State n = s;
    n.floors = raised;
    return n;
  };
  // Raising the floors while prepared is refused.
  Status early = f.store.Update(f.ctx, std::string(kClientStateKey), raise);
  ASSERT_FALSE(early);
  EXPECT_TRUE(Is(early.error(), uf::ErrStateCorrupt()));
  // A rollback of a metadata record is the transition's error.
  auto lower = [](const uf::State& s) -> Result<uf::State> {
    uf::State n = s;
    n.stable = {};
    return n;
  };
  EXPECT_TRUE(Is(f.store.Update(f.ctx, std::string(kClientStateKey), lower).error(), uf::ErrRollback()));
  (void)id;
}

// ---- Activation ---------------------------------------------------------------------------------------

TEST(InstallationStore, ActivateSelectsChecksHealthAndCommitsThenRemovesTheCredential) {
  Fixture f;
  std::optional<uf::UnverifiedOffer> offer;
  const std::string id = f.ShutDown(offer);
  f.WriteCredential(id);
  int switches = 0;
  std::optional<Selection> checked;
  Status s = f.store.Activate(
      f.ctx, id, f.verifier.get(), &*offer,
      [&](const Context&, const std::string& got, const Selection& sel) -> Status {
        EXPECT_EQ(got, id);
        // The health check runs with the record in phase "selected".
        Installation mid = f.Record();
        EXPECT_TRUE(mid.Pending && mid.Pending->Phase == kPhaseSelected);
        checked = sel;
        return Ok();
      },
      {[&]() -> Status {
        ++switches;
        return Ok();
      }});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(switches, 1);
  EXPECT_EQ(checked, f.v2.Sel());
  Installation r = f.Record();
  EXPECT_FALSE(r.Pending);
  EXPECT_EQ(r.Active, f.v2.Sel());
  ASSERT_TRUE(r.Previous);
  EXPECT_EQ(*r.Previous, f.v1.Sel());
  EXPECT_EQ(r.Notice, kNoticeUpdated);
  EXPECT_EQ(r.State.floors, f.v2.Sel().Floors());
  EXPECT_EQ(f.reader.closes, f.reader.opens);
  // After the commit the transaction's copy of the feed credential is gone.
  EXPECT_FALSE(Exists(f.CredentialPath(id)));
}

TEST(InstallationStore, ActivateRefusals) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    int switches_given;
    bool downloads;
    const Error& (*want)();
  } cases[] = {
      {"600 s after Created", [](Fixture& f) { f.clock.SetWallTime(f.clock.Now() + kActivateWindow); }, 1, false,
       &uf::ErrStateCorrupt},
      {"Created in the future", [](Fixture& f) { f.clock.SetWallTime(f.clock.Now() - std::chrono::seconds(1)); }, 1,
       false, &uf::ErrStateCorrupt},
      {"no switch step", [](Fixture&) {}, 0, true, &uf::ErrStateCorrupt},
      {"two switch steps", [](Fixture&) {}, 2, true, &uf::ErrStateCorrupt},
      {"another package downloaded", [](Fixture& f) { f.reader.version = nullptr; }, 1, true,
       &uf::ErrPackageMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::optional<uf::UnverifiedOffer> offer;
    const std::string id = f.ShutDown(offer);
    Version other = f.v2;
    other.files[1].bytes = "another pak";
    c.setup(f);
    if (f.reader.version == nullptr) {
      f.reader.version = &other;
      f.publisher.version = &other;
    }
    const int opens = f.reader.opens;
    const std::string before = ReadText(f.store.InstallationPath());
    int ran = 0;
    std::vector<SwitchStep> steps(static_cast<size_t>(c.switches_given), [&]() -> Status {
      ++ran;
      return Ok();
    });
    Status s = f.store.Activate(f.ctx, id, f.verifier.get(), &*offer, Healthy, steps);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), c.want())) << s.error().Text();
    EXPECT_EQ(f.reader.opens > opens, c.downloads);
    EXPECT_EQ(f.reader.closes, f.reader.opens);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(ReadText(f.store.InstallationPath()), before);
  }
}

TEST(InstallationStore, ActivateWithoutShutdownFailsAndAFailedHealthCheckStaysSelected) {
  Fixture f;
  std::optional<uf::UnverifiedOffer> offer;
  const std::string id = f.Prepared(offer);
  Status s = f.store.Activate(f.ctx, id, f.verifier.get(), &*offer, Healthy, {[] { return Ok(); }});
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), uf::ErrStateCorrupt()));
  EXPECT_EQ(f.Record().Pending->Phase, kPhasePrepared);
  ASSERT_TRUE(f.store.BindRestart(f.ctx, id, Fixture::Consent()));
  ASSERT_TRUE(f.store.BindHelper(f.ctx, id, 5151, 77));
  ASSERT_TRUE(f.store.ShutdownComplete(f.ctx, id, 4242, 99));
  const Error unhealthy = Error::New("health window never became ready");
  s = f.store.Activate(
      f.ctx, id, f.verifier.get(), &*offer, [&](const Context&, const std::string&, const Selection&) -> Status {
        return Fail(unhealthy);
      },
      {[] { return Ok(); }});
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), unhealthy));
  Installation r = f.Record();
  ASSERT_TRUE(r.Pending);
  EXPECT_EQ(r.Pending->Phase, kPhaseSelected);
  EXPECT_EQ(r.Active, f.v2.Sel());
  EXPECT_EQ(r.State.floors, f.v1.Sel().Floors());
  // In phase "selected" the transaction can no longer be cancelled; recovery ends it on the old
  // version, which the floors still name.
  EXPECT_FALSE(f.store.CancelPrepared(f.ctx, id));
  std::optional<Selection> restored;
  ASSERT_TRUE(f.store.Recover(f.ctx, [&](const Context&, const Selection& sel) -> Status {
    restored = sel;
    return Ok();
  }));
  EXPECT_EQ(restored, f.v1.Sel());
  r = f.Record();
  EXPECT_FALSE(r.Pending);
  EXPECT_EQ(r.Active, f.v1.Sel());
  EXPECT_EQ(r.Notice, kNoticeRecovered);
  EXPECT_FALSE(r.Previous);
}

TEST(InstallationStore, RecoverMakesTheVersionTheFloorsNameActive) {
  Fixture f;
  std::optional<uf::UnverifiedOffer> offer;
  const std::string id = f.ShutDown(offer);
  f.WriteCredential(id);
  // The health check fails after the floors were raised elsewhere: the store holds "selected"
  // with the floors of "New".
  Installation r = f.Record();
  r.Pending->Phase = std::string(kPhaseSelected);
  r.Active = r.Pending->New;
  r.State.floors = r.Pending->New.Floors();
  WriteRaw(f.store.InstallationPath(), Encode(r).value());
  ASSERT_TRUE(f.store.ReadValid());
  const Error refused = Error::New("restore failed");
  EXPECT_TRUE(Is(f.store.Recover(f.ctx, [&](const Context&, const Selection&) -> Status { return Fail(refused); }).error(),
                 refused));
  EXPECT_TRUE(f.Record().Pending);
  EXPECT_TRUE(Is(f.store.Recover(f.ctx, nullptr).error(), uf::ErrStateCorrupt()));
  std::optional<Selection> restored;
  ASSERT_TRUE(f.store.Recover(f.ctx, [&](const Context&, const Selection& sel) -> Status {
    restored = sel;
    return Ok();
  }));
  EXPECT_EQ(restored, f.v2.Sel());
  EXPECT_EQ(f.Record().Active, f.v2.Sel());
  EXPECT_FALSE(Exists(f.CredentialPath(id)));
  // Nothing pending: nothing to do.
  ASSERT_TRUE(f.store.Recover(f.ctx, [&](const Context&, const Selection&) -> Status { return Fail(refused); }));
}

// A transaction's credential copy outlives it only when the process ended between the record's
// last change and the copy's removal: the next recovery removes it, and never the copy of the
// transaction still pending.
TEST(InstallationStore, RecoverRemovesTheCredentialCopiesOfTransactionsNoLongerPending) {
  Fixture f;
  std::optional<uf::UnverifiedOffer> offer;
  const std::string id = f.ShutDown(offer);
  const std::string stale(32, 'f');
  f.WriteCredential(id);
  f.WriteCredential(stale);
  const Error refused = Error::New("restore failed");
  EXPECT_TRUE(Is(f.store.Recover(f.ctx, [&](const Context&, const Selection&) -> Status { return Fail(refused); }).error(),
                 refused));
  EXPECT_TRUE(Exists(f.CredentialPath(id)));
  EXPECT_FALSE(Exists(f.CredentialPath(stale)));

  ASSERT_TRUE(f.store.Activate(f.ctx, id, f.verifier.get(), &*offer, Healthy, {[] { return Ok(); }}));
  EXPECT_FALSE(Exists(f.CredentialPath(id)));
  f.WriteCredential(id);  // as a commit ended before the removal leaves it
  ASSERT_TRUE(f.store.Recover(f.ctx, [&](const Context&, const Selection&) -> Status { return Fail(refused); }));
  EXPECT_FALSE(Exists(f.CredentialPath(id)));
  EXPECT_EQ(f.Record().Active, f.v2.Sel());
}

// A seeded run of the store's changes in any order, the clock moving on: every record written
// reads back valid, the floors never go down, a record without a transaction names its floors'
// version, and whatever the run left behind one recovery ends with no transaction pending.
TEST(InstallationStore, ASeededSequenceOfChangesAlwaysEndsInOneRecovery) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Fixture f;
    f.Boot();
    f.MakeVerifier();
    std::optional<uf::UnverifiedOffer> offer = f.Offer();
    ASSERT_TRUE(offer);
    std::string id;  // the last transaction prepared
    uint64_t floor = f.Record().State.floors.release_sequence;
    const Error refused = Error::New("restore refused");
    for (int step = 0; step < 40; ++step) {
      // Half the time the transaction's next step, else any change.
      unsigned op = random() % 10;
      if (random() % 2 == 0) {
        const Installation now = f.Record();
        const Pending* p = now.Pending.get();
        op = p == nullptr                        ? 0
             : p->Phase == kPhaseSelected        ? 7
             : !p->Native                        ? 1
             : p->Native->Helper.PID == 0        ? 2
             : !p->Native->ShutdownClean         ? 3
                                                 : 5;
      }
      switch (op) {
        case 0: {
          Result<std::unique_ptr<uf::Candidate>> c = f.verifier->Download(f.ctx, &*offer);
          if (!c) break;  // the floors already stand at the offer
          Result<std::string> got = f.store.Prepare(f.ctx, c->get(), f.clock.Now());
          if (got) {
            id = *got;
            f.WriteCredential(id);
          }
          (void)(*c)->Close();
          break;
        }
        case 1: (void)f.store.BindRestart(f.ctx, id, Fixture::Consent()); break;
        case 2: (void)f.store.BindHelper(f.ctx, id, 5151, 77); break;
        case 3: (void)f.store.ShutdownComplete(f.ctx, id, 4242, 99); break;
        case 4: (void)f.store.CancelPrepared(f.ctx, id); break;
        case 5:
        case 6: {
          const bool healthy = op == 5;
          (void)f.store.Activate(
              f.ctx, id, f.verifier.get(), &*offer,
              [&](const Context&, const std::string&, const Selection&) -> Status {
                return healthy ? Ok() : Fail(Error::New("unhealthy"));
              },
              {[] { return Ok(); }});
          break;
        }
        case 7:
          (void)f.store.Recover(f.ctx, [&](const Context&, const Selection&) -> Status {
            return random() % 2 ? Ok() : Fail(refused);
          });
          break;
        case 8:
          (void)f.store.Update(f.ctx, std::string(kClientStateKey), [](const uf::State& st) -> Result<uf::State> { return st; });
          break;
        default: f.clock.Advance(std::chrono::seconds(random() % 400)); break;
      }
      Result<Installation> r = f.store.ReadValid();
      ASSERT_TRUE(r) << "step " << step << " op " << op << ": " << r.error().Text();
      EXPECT_GE(r->State.floors.release_sequence, floor) << "step " << step << " op " << op;
      floor = r->State.floors.release_sequence;
      if (!r->Pending) {
        EXPECT_EQ(r->Active.Floors(), r->State.floors) << "step " << step;
      }
    }
    ASSERT_TRUE(f.store.Recover(f.ctx, [](const Context&, const Selection&) -> Status { return Ok(); }));
    Installation r = f.Record();
    EXPECT_FALSE(r.Pending);
    EXPECT_EQ(r.Active.Floors(), r.State.floors);
    if (!id.empty()) {
      EXPECT_FALSE(Exists(f.CredentialPath(id)));
    }
    // With nothing pending the store takes the next transaction, unless the floors already stand
    // at the offer.
    Result<std::unique_ptr<uf::Candidate>> c = f.verifier->Download(f.ctx, &*offer);
    if (r.State.floors.release_sequence < f.v2.release.release_sequence) {
      ASSERT_TRUE(c) << c.error().Text();
      Result<std::string> next = f.store.Prepare(f.ctx, c->get(), f.clock.Now());
      EXPECT_TRUE(next) << next.error().Text();
    }
    if (c) (void)(*c)->Close();
  }
}

// ---- Backup repair ---------------------------------------------------------------------------------------

struct RepairFixture : Fixture {
  std::vector<Selection> restored;
  RestoreFunc Restore() {
    return [this](const Context&, const Selection& s) -> Status {
      restored.push_back(s);
      return Ok();
    };
  }
  std::string Backup() const { return store.InstallationPath() + ".previous"; }
};

TEST(InstallationRepair, WithoutABackupNothingIsDoneNotEvenTheLease) {
  RepairFixture f;
  f.Boot();
  Result<pf::PrivateFileLease> held = pf::AcquirePrivateFileLease(f.store.InstallationPath());
  ASSERT_TRUE(held);
  EXPECT_TRUE(f.store.RepairPrevious(f.ctx, f.data, f.Restore()));
  EXPECT_TRUE(f.restored.empty());
  EXPECT_TRUE(Is(f.store.RepairPrevious(f.ctx, f.data, nullptr).error(), uf::ErrStateCorrupt()));
}

TEST(InstallationRepair, ThePendingTransactionDecidesTheRestoredSelection) {
  for (bool raised : {false, true}) {
    SCOPED_TRACE(raised ? "floors of New" : "floors Before");
    RepairFixture f;
    std::optional<uf::UnverifiedOffer> offer;
    f.ShutDown(offer);
    Installation r = f.Record();
    // The backup holds the record as prepared; the current one went on to "selected" with the
    // floors of "New", or stayed.
    const std::string before = ReadText(f.store.InstallationPath());
    if (raised) {
      r.Pending->Phase = std::string(kPhaseSelected);
      r.Active = r.Pending->New;
      r.State.floors = r.Pending->New.Floors();
      WriteRaw(f.store.InstallationPath(), Encode(r).value());
    }
    WriteRaw(f.Backup(), before);
    const std::string current = ReadText(f.store.InstallationPath());
    ASSERT_FALSE(f.store.Read().status);
    Status s = f.store.RepairPrevious(f.ctx, f.data, f.Restore());
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_EQ(f.restored.size(), 1u);
    EXPECT_EQ(f.restored[0], raised ? f.v2.Sel() : f.v1.Sel());
    EXPECT_FALSE(Exists(f.Backup()));
    // Nothing of the record is rewritten; its transaction stays pending.
    EXPECT_EQ(ReadText(f.store.InstallationPath()), current);
    EXPECT_TRUE(f.Record().Pending);
  }
}

TEST(InstallationRepair, Refusals) {
  struct Case {
    const char* name;
    std::function<void(RepairFixture&, const std::string& good)> setup;
  } cases[] = {
      {"backup ahead of the current record",
       [](RepairFixture& f, const std::string&) {
         Installation ahead = f.Record();
         ahead.State.stable = {7, std::string(64, 'd')};
         WriteRaw(f.Backup(), Encode(ahead).value());
       }},
      {"backup of another data root",
       [](RepairFixture& f, const std::string&) {
         Installation other = f.Record();
         other.DataRoot = "/elsewhere";
         WriteRaw(f.Backup(), Encode(other).value());
       }},
      {"current record missing",
       [](RepairFixture& f, const std::string& good) {
         WriteRaw(f.Backup(), good);
         ASSERT_EQ(::unlink(f.store.InstallationPath().c_str()), 0);
       }},
      {"backup not canonical", [](RepairFixture& f, const std::string& good) { WriteRaw(f.Backup(), good + " "); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepairFixture f;
    f.Boot();
    const std::string good = ReadText(f.store.InstallationPath());
    c.setup(f, good);
    const std::string backup = ReadText(f.Backup());
    Status s = f.store.RepairPrevious(f.ctx, f.data, f.Restore());
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), uf::ErrStateCorrupt()) || Is(s.error(), uf::ErrRollback())) << s.error().Text();
    EXPECT_TRUE(f.restored.empty());
    EXPECT_EQ(ReadText(f.Backup()), backup);
  }
}

// A writer killed at every boundary of a change leaves the old record or the new one, or a backup
// that the repair resolves to the record on disk.
TEST(InstallationRepair, AChangeKilledAtEveryBoundaryIsOldNewOrRepaired) {
  RepairFixture f;
  std::optional<uf::UnverifiedOffer> offer;
  const std::string id = f.Prepared(offer);
  const Installation old_record = f.Record();
  const std::string old_bytes = ReadText(f.store.InstallationPath());
  int completed_at = 0;
  for (int kill_at = 1; kill_at < 64 && completed_at == 0; ++kill_at) {
    SCOPED_TRACE(kill_at);
    std::optional<std::string> killed = vault::testing::RunKilledAt(
        kill_at, [&] { return static_cast<bool>(f.store.BindRestart(f.ctx, id, Fixture::Consent())); });
    if (!killed) completed_at = kill_at;
    if (Exists(f.Backup())) {
      ASSERT_FALSE(f.store.Read().status);
      Status repaired = f.store.RepairPrevious(f.ctx, f.data, f.Restore());
      ASSERT_TRUE(repaired) << (killed ? *killed : "") << ": " << repaired.error().Text();
    }
    Installation now = f.Record();
    ASSERT_TRUE(now.Pending);
    if (now.Pending->Native) {
      EXPECT_EQ(*now.Pending->Native, Fixture::Consent());
    } else {
      EXPECT_EQ(now, old_record);
    }
    // Back to the old record for the next round.
    ASSERT_EQ(::unlink(f.store.InstallationPath().c_str()), 0);
    WriteRaw(f.store.InstallationPath(), old_bytes);
  }
  EXPECT_GT(completed_at, 3);
}

}  // namespace
}  // namespace kiv::clients::selfupdate
