#include "p2p/updatefeed/verifier.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "p2p/updatefeed/document.h"
#include "p2p/updatefeed/feed_testing.h"

namespace kiv::p2p::updatefeed {
namespace {

using testing::HostRelease;
ATSProfile Profile() { return testing::TestProfile(); }

struct MemFile {
  std::string name;
  std::string bytes;
};

File AsFile(const MemFile& f) {
  const std::string* bytes = &f.bytes;
  return File{f.name, static_cast<int64_t>(f.bytes.size()),
              [bytes](int64_t offset, std::span<std::byte> out) -> Result<size_t> {
                if (offset >= static_cast<int64_t>(bytes->size())) return size_t{0};
                size_t n = std::min(out.size(), bytes->size() - static_cast<size_t>(offset));
                std::memcpy(out.data(), bytes->data() + offset, n);
                return n;
              }};
}

class MemPackage : public Package {
 public:
  MemPackage(std::vector<MemFile> files, int* closes) : files_(std::move(files)), closes_(closes) {}
  File Artifact() override { return AsFile(files_.front()); }
  Status Close() override {
    ++*closes_;
    return Ok();
  }
  std::vector<File> Files() override {
    std::vector<File> out;
    for (const MemFile& f : files_) out.push_back(AsFile(f));
    return out;
  }

 private:
  std::vector<MemFile> files_;
  int* closes_;
};

class MemReader : public PackageReader {
 public:
  Result<std::unique_ptr<Package>> Open(const Context&, const updatefeed::Artifact& artifact) override {
    ++opens;
    last = artifact;
    if (on_open) on_open();
    if (fail) return Fail(*fail);
    if (none) return std::unique_ptr<Package>();
    ++given;
    return std::unique_ptr<Package>(new MemPackage(files, &closes));
  }
  std::vector<MemFile> files;
  updatefeed::Artifact last;
  std::function<void()> on_open;
  std::optional<Error> fail;  // Open fails with this error
  bool none = false;          // Open succeeds without a package
  int opens = 0;
  int given = 0;  // packages handed out
  int closes = 0;
};

// Signed files carry the identity named for them; others carry none. A file named in `refused`
// fails its signature check.
class MemPublisher : public PublisherVerifier {
 public:
  Result<Bytes> Verify(const Context&, const File& file, const ATSProfile&) override {
    if (file.Name == refused) return Fail(Error::New("bad signature"));
    auto it = identities.find(file.Name);
    return it == identities.end() ? Bytes{} : ToBytes(it->second);
  }
  std::map<std::string, std::string> identities;
  std::string refused;
};

class MemStore : public StateStore {
 public:
  Status Update(const Context&, const std::string& key, const StateEdit& edit) override {
    keys.push_back(key);
    Result<State> next = edit(state);
    if (!next) return Fail(next.error());
    if (Status s = ValidateStateTransition(state, *next); !s) return s;
    state = *next;
    return Ok();
  }
  State state;
  std::vector<std::string> keys;
};

// Serves `body` as the feed document; without one the access fails.
class MemMetadata : public MetadataAuth {
 public:
  Result<Bytes> Open(const Context&, const Target& target, size_t limit) override {
    targets.push_back(target);
    limits.push_back(limit);
    if (!body) return Fail(Error::New("connection refused"));
    return ToBytes(*body);
  }
  std::optional<std::string> body;
  std::vector<Target> targets;
  std::vector<size_t> limits;
};

std::string IdentityText(const Release& release, const std::vector<MemFile>& others) {
  SignedIdentity id{1, release, "host-stage.msi", {}};
  for (const MemFile& f : others) {
    id.files.push_back({f.name, static_cast<int64_t>(f.bytes.size()), Sha256Text(AsBytes(f.bytes))});
  }
  return json::EncodeRecord(id, json::WriteOptions{});
}

struct Fixture {
  Release release = HostRelease(5);
  std::vector<MemFile> payload = {{"bin/KIVHostService.exe", "MZ service"}, {"manifest.json", "{}"}};
  MemFile msi{"host-stage.msi", "the signed stage package"};
  MemReader reader;
  MemPublisher publisher;
  MemStore store;
  MemMetadata metadata;
  FakeClock clock;

  Fixture() { Rebuild(); }
  // The package as it is now, signed with the identity of `release`.
  void Rebuild() {
    reader.files = {msi};
    reader.files.insert(reader.files.end(), payload.begin(), payload.end());
    publisher.identities = {{"host-stage.msi", IdentityText(release, payload)}};
  }
  std::string Inventory() const {
    std::vector<InventoryEntry> inv;
    for (const MemFile& f : reader.files) {
      inv.push_back({f.name, static_cast<int64_t>(f.bytes.size()), Sha256Text(AsBytes(f.bytes))});
    }
    return InventoryDigest(inv).value();
  }
  std::string ArtifactSHA() const { return Sha256Text(AsBytes(msi.bytes)); }
  int64_t ArtifactSize() const { return static_cast<int64_t>(msi.bytes.size()); }
  // Durable floors at the given release of this package.
  void Floors(uint64_t sequence) {
    store.state = State{true, {sequence, 1, 1, "kiv-host-" + std::to_string(sequence), ArtifactSHA(), Inventory()},
                        {}, {}};
  }
  Runtime MakeRuntime() const {
    Runtime r;
    r.Target = {"kiv-host", "stable", "windows", "amd64"};
    r.WindowsMajor = 11;
    r.Updater = 1;
    r.HostProtocol = 1;
    r.StateSchema = 1;
    r.InstalledRelease = store.state.floors.release_sequence;
    r.InstalledInventory = store.state.floors.inventory_sha256;
    r.MaxArtifactBytes = 1 << 20;
    r.MaxExpandedBytes = 1 << 20;
    return r;
  }
  std::unique_ptr<Verifier> Make() {
    Result<std::unique_ptr<Verifier>> v =
        Verifier::New(Config{&clock, &store, &metadata, &reader, &publisher, Profile(), MakeRuntime()});
    EXPECT_TRUE(v) << v.error().Text();
    return std::move(*v);
  }
  Result<std::unique_ptr<Candidate>> Revalidate(Verifier& v) {
    return v.RevalidateRecovery(Context::Background(), "/updates/artifacts/" + ArtifactSHA() + "/host.msi", ArtifactSize(),
                                ArtifactSHA(), release, Inventory());
  }
};

TEST(RevalidateRecovery, TheInstalledPackageItselfPassesAndTheStateIsWrittenBackUnchanged) {
  Fixture f;
  f.Floors(5);
  State before = f.store.state;
  std::unique_ptr<Verifier> v = f.Make();
  Result<std::unique_ptr<Candidate>> c = f.Revalidate(*v);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->Release(), f.release);
  EXPECT_EQ((*c)->Inventory().size(), 3u);
  EXPECT_EQ((*c)->InventorySHA256(), f.Inventory());
  EXPECT_EQ(f.store.state, before);
  EXPECT_EQ(f.store.keys, std::vector<std::string>{"kiv-host/windows/amd64"});
  EXPECT_EQ(f.reader.closes, 0);
  EXPECT_TRUE((*c)->Close());
  EXPECT_TRUE((*c)->Close());
  EXPECT_EQ(f.reader.closes, 1);
}

TEST(RevalidateRecovery, AReleaseAboveTheFloorsPasses) {
  Fixture f;
  f.Floors(5);
  f.release = HostRelease(6);
  f.Rebuild();
  std::unique_ptr<Verifier> v = f.Make();
  EXPECT_TRUE(f.Revalidate(*v));
}

TEST(RevalidateRecovery, RollbacksAreRefusedInsideTheUpdateAndThePackageIsClosed) {
  struct Case {
    std::string what;
    void (*arrange)(Fixture&);
  };
  const std::vector<Case> cases = {
      {"one below the floors",
       [](Fixture& f) {
         f.Floors(5);
         f.release = HostRelease(4);
         f.Rebuild();
       }},
      {"floors' sequence with another package id",
       [](Fixture& f) {
         f.Floors(5);
         f.store.state.floors.package_id = "kiv-host-other";
       }},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.arrange(f);
    State before = f.store.state;
    std::unique_ptr<Verifier> v = f.Make();
    Result<std::unique_ptr<Candidate>> r = f.Revalidate(*v);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(Is(r.error(), ErrRollback())) << c.what << ": " << r.error().Text();
    EXPECT_EQ(f.store.state, before) << c.what;
    EXPECT_EQ(f.reader.closes, 1) << c.what;
  }
}

TEST(RevalidateRecovery, AStateOfAnotherInstallationIsCorrupt) {
  Fixture f;
  f.Floors(5);
  std::unique_ptr<Verifier> v = f.Make();
  f.store.state.floors.release_sequence = 4;  // moved under the verifier's runtime
  Result<std::unique_ptr<Candidate>> r = f.Revalidate(*v);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrStateCorrupt()));
  EXPECT_EQ(f.reader.closes, 1);
}

TEST(RevalidateRecovery, MismatchesBeforeOpening) {
  struct Case {
    std::string what;
    void (*mutate)(Release& release, std::string& sha, int64_t& size, std::string& inventory);
  };
  const std::vector<Case> cases = {
      {"other channel", [](Release& r, std::string&, int64_t&, std::string&) { r.channel = "beta"; }},
      {"invalid release", [](Release& r, std::string&, int64_t&, std::string&) { r.version = "1"; }},
      {"upper-case digest", [](Release&, std::string& sha, int64_t&, std::string&) { sha = std::string(64, 'A'); }},
      {"bad inventory digest", [](Release&, std::string&, int64_t&, std::string& inv) { inv = "x"; }},
      {"size 0", [](Release&, std::string&, int64_t& size, std::string&) { size = 0; }},
      {"size above the limit", [](Release&, std::string&, int64_t& size, std::string&) { size = (1 << 20) + 1; }},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.Floors(5);
    std::unique_ptr<Verifier> v = f.Make();
    Release release = f.release;
    std::string sha = f.ArtifactSHA();
    int64_t size = f.ArtifactSize();
    std::string inventory = f.Inventory();
    c.mutate(release, sha, size, inventory);
    Result<std::unique_ptr<Candidate>> r = v->RevalidateRecovery(Context::Background(), "p", size, sha, release, inventory);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(Is(r.error(), ErrPackageMismatch())) << c.what;
    EXPECT_EQ(f.reader.opens, 0) << c.what;
  }
}

TEST(RevalidateRecovery, MismatchesAfterOpeningCloseThePackage) {
  struct Case {
    std::string what;
    void (*arrange)(Fixture& f);
    const Error& (*want)();
  };
  const std::vector<Case> cases = {
      {"artifact one byte shorter", [](Fixture& f) { f.reader.files[0].bytes.pop_back(); }, ErrPackageMismatch},
      {"identity of another release",
       [](Fixture& f) {
         Release other = f.release;
         other.version = "9.9.9";
         f.publisher.identities["host-stage.msi"] = IdentityText(other, f.payload);
       },
       ErrPackageMismatch},
      {"payload file changed", [](Fixture& f) { f.reader.files[2].bytes = "{ }"; }, ErrPackageMismatch},
      {"extra unlisted file", [](Fixture& f) { f.reader.files.push_back({"extra.txt", "x"}); }, ErrPackageMismatch},
      {"signature refused", [](Fixture& f) { f.publisher.refused = "bin/KIVHostService.exe"; },
       ErrMetadataAuthentication},
      {"incompatible protocol",
       [](Fixture& f) {
         f.release.compatibility = {2, 3};
         f.Rebuild();
       },
       ErrIncompatibleRelease},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.Floors(5);
    std::unique_ptr<Verifier> v = f.Make();
    std::string inventory = f.Inventory();
    c.arrange(f);
    Result<std::unique_ptr<Candidate>> r =
        v->RevalidateRecovery(Context::Background(), "p", f.ArtifactSize(), f.ArtifactSHA(), f.release, inventory);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(Is(r.error(), c.want())) << c.what << ": " << r.error().Text();
    EXPECT_EQ(f.reader.opens, 1) << c.what;
    EXPECT_EQ(f.reader.closes, 1) << c.what;
  }
}

TEST(AuthenticatePackage, Refusals) {
  struct Case {
    std::string what;
    void (*arrange)(Fixture& f);
    int64_t budget;
  };
  const std::vector<Case> cases = {
      {"two identities",
       [](Fixture& f) { f.publisher.identities["bin/KIVHostService.exe"] = f.publisher.identities["host-stage.msi"]; },
       1 << 20},
      {"no identity", [](Fixture& f) { f.publisher.identities.clear(); }, 1 << 20},
      {"names equal without case", [](Fixture& f) { f.reader.files.push_back({"Manifest.json", "x"}); }, 1 << 20},
      {"an empty file", [](Fixture& f) { f.reader.files.push_back({"empty", ""}); }, 1 << 20},
      {"one byte over the budget", [](Fixture&) {}, -1},
      {"identity in an exe",
       [](Fixture& f) {
         f.publisher.identities = {{"bin/KIVHostService.exe", f.publisher.identities["host-stage.msi"]}};
       },
       1 << 20},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.arrange(f);
    int64_t total = 0;
    for (const MemFile& m : f.reader.files) total += static_cast<int64_t>(m.bytes.size());
    int64_t budget = c.budget < 0 ? total - 1 : c.budget;
    MemPackage package(f.reader.files, &f.reader.closes);
    Result<AuthenticatedPackage> r =
        AuthenticatePackage(Context::Background(), package, {"p", f.ArtifactSize(), f.ArtifactSHA()}, Profile(), f.publisher,
                            budget);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(Is(r.error(), ErrPackageMismatch())) << c.what << ": " << r.error().Text();
  }
  Fixture f;
  int64_t total = 0;
  for (const MemFile& m : f.reader.files) total += static_cast<int64_t>(m.bytes.size());
  MemPackage package(f.reader.files, &f.reader.closes);
  EXPECT_TRUE(AuthenticatePackage(Context::Background(), package, {"p", f.ArtifactSize(), f.ArtifactSHA()}, Profile(),
                                  f.publisher, total));
}

TEST(AuthenticateInstallation, ProvesTheInstalledPackageWithinItsLimits) {
  Fixture f;
  MemPackage package(f.reader.files, &f.reader.closes);
  Result<AuthenticatedInstallation> a =
      AuthenticateInstallation(Context::Background(), &package, &f.publisher, f.ArtifactSize(), 1 << 20, Profile());
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->release, f.release);
  EXPECT_EQ(a->primary, "host-stage.msi");
  EXPECT_EQ(a->floors, (Floors{5, 1, 1, "kiv-host-5", f.ArtifactSHA(), f.Inventory()}));
  ASSERT_EQ(a->inventory.size(), 3u);
  EXPECT_EQ(a->inventory[1].name, "bin/KIVHostService.exe");

  // One byte over the artifact limit is refused before any digest; a limit of 0 or an absent
  // publisher check is an authentication failure even for this valid package.
  Result<AuthenticatedInstallation> over =
      AuthenticateInstallation(Context::Background(), &package, &f.publisher, f.ArtifactSize() - 1, 1 << 20, Profile());
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrPackageMismatch()));
  for (int64_t limit : {int64_t{0}, int64_t{-1}}) {
    Result<AuthenticatedInstallation> r =
        AuthenticateInstallation(Context::Background(), &package, &f.publisher, limit, 1 << 20, Profile());
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrMetadataAuthentication()));
  }
  Result<AuthenticatedInstallation> none =
      AuthenticateInstallation(Context::Background(), &package, nullptr, f.ArtifactSize(), 1 << 20, Profile());
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrMetadataAuthentication()));
}

TEST(FileDigest, AFileLongerThanItsSizeIsAMismatch) {
  MemFile m{"a", "abcd"};
  File file = AsFile(m);
  file.Size = 3;
  EXPECT_TRUE(Is(FileDigest(file).error(), ErrPackageMismatch()));
  file.Size = 5;
  EXPECT_TRUE(Is(FileDigest(file).error(), ErrPackageMismatch()));
  file.Size = 4;
  EXPECT_EQ(FileDigest(file).value(), Sha256Text(AsBytes(std::string("abcd"))));
}

TEST(NeedsPublisher, ByNameOrByHeader) {
  struct Case {
    std::string name, bytes;
    bool needs;
  };
  const std::vector<Case> cases = {
      {"a.EXE", "x", true}, {"a.dll", "x", true}, {"a.msi", "x", true},
      {"a.txt", "MZ..", true}, {"a.txt", "ZM..", false}, {"a", "M", false},
  };
  for (const Case& c : cases) {
    MemFile m{c.name, c.bytes};
    EXPECT_EQ(NeedsPublisher(AsFile(m)).value(), c.needs) << c.name << " " << c.bytes;
  }
}

TEST(Profile, Validate) {
  EXPECT_TRUE(Profile().Validate());
  ATSProfile p = Profile();
  p.ProfileEKU = "1.3.6.1.4.1.311.97.1.0";
  EXPECT_FALSE(p.Validate());
  p = Profile();
  p.ProfileEKU = "1.3.6.1.4.1.311.97.01";
  EXPECT_FALSE(p.Validate());
  p = Profile();
  p.IntermediateDER_SHA256 = p.RootDER_SHA256;
  EXPECT_TRUE(Is(p.Validate().error(), ErrMetadataAuthentication()));
}

TEST(New, RuntimeChecks) {
  struct Case {
    std::string what;
    void (*mutate)(Runtime&);
  };
  const std::vector<Case> cases = {
      {"Windows 10", [](Runtime& r) { r.WindowsMajor = 10; }},
      {"no installed inventory", [](Runtime& r) { r.InstalledInventory.clear(); }},
      {"no expanded budget", [](Runtime& r) { r.MaxExpandedBytes = 0; }},
      {"other arch", [](Runtime& r) { r.Target.Arch = "arm64"; }},
  };
  Fixture f;
  f.Floors(5);
  for (const Case& c : cases) {
    Runtime r = f.MakeRuntime();
    c.mutate(r);
    Result<std::unique_ptr<Verifier>> v =
        Verifier::New(Config{&f.clock, &f.store, &f.metadata, &f.reader, &f.publisher, Profile(), r});
    ASSERT_FALSE(v) << c.what;
    EXPECT_TRUE(Is(v.error(), ErrIncompatibleRelease())) << c.what;
  }
  // Reader and publisher are needed only when a package is read.
  Result<std::unique_ptr<Verifier>> bare =
      Verifier::New(Config{&f.clock, &f.store, &f.metadata, nullptr, nullptr, Profile(), f.MakeRuntime()});
  ASSERT_TRUE(bare);
  Result<std::unique_ptr<Candidate>> r = f.Revalidate(**bare);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrPackageMismatch()));
}

// The feed side: the installed release 5 of one package, and the feed offering release
// `offered` of another, issued at the clock's time and valid for a day.
struct FeedFixture : Fixture {
  Time issued = Time::FromUnixSeconds(1'800'000'000);
  uint64_t sequence = 1;

  explicit FeedFixture(uint64_t offered = 6) {
    Floors(5);
    clock.SetWallTime(issued);
    release = HostRelease(offered);
    msi.bytes = "the signed stage package " + std::to_string(offered);
    Rebuild();
    Serve();
  }
  Artifact Offered() const {
    return {testing::ArtifactPath(ArtifactSHA(), "kiv-host.msi"), ArtifactSize(), ArtifactSHA()};
  }
  std::string Payload() const {
    return testing::ReleaseDocumentJSON(release, sequence, issued, issued + std::chrono::hours(24), Offered(),
                                        Inventory());
  }
  void Serve() { metadata.body = testing::EnvelopeJSON(Payload()); }
  void ServeNoUpdate(uint64_t seq, const std::string& channel = "stable") {
    metadata.body = testing::EnvelopeJSON(NoUpdateJSON(seq, channel));
  }
  std::string NoUpdateJSON(uint64_t seq, const std::string& channel = "stable") const {
    return testing::NoUpdateJSON({"kiv-host", channel, "windows", "amd64"}, seq, issued,
                                 issued + std::chrono::hours(24));
  }
  Result<MetadataResult> CheckMetadata(Verifier& v) { return v.CheckMetadata(Context::Background()); }
};

TEST(CheckMetadata, AnOfferDownloadedVerifiedAndCommitted) {
  FeedFixture f;
  const State installed = f.store.state;
  std::unique_ptr<Verifier> v = f.Make();
  Result<MetadataResult> m = f.CheckMetadata(*v);
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_TRUE(m->Offer);
  EXPECT_FALSE(m->NoUpdate);
  EXPECT_EQ(f.metadata.limits, std::vector<size_t>{262145});
  EXPECT_EQ(f.metadata.targets.front(), (Target{"kiv-host", "stable", "windows", "amd64"}));
  EXPECT_EQ(m->Offer->Release(), HostRelease(6));
  EXPECT_EQ(m->Offer->Artifact(), f.Offered());
  // The document is recorded in its channel alone; the floors stay.
  EXPECT_EQ(f.store.state.stable, (MetadataRecord{1, Sha256Text(AsBytes(f.Payload()))}));
  EXPECT_EQ(f.store.state.beta, installed.beta);
  EXPECT_EQ(f.store.state.floors, installed.floors);

  Result<std::unique_ptr<Candidate>> c = v->Download(Context::Background(), &*m->Offer);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(f.reader.last, f.Offered());
  EXPECT_EQ((*c)->Release(), HostRelease(6));
  EXPECT_EQ((*c)->InventorySHA256(), f.Inventory());
  EXPECT_EQ((*c)->Identity(), ToBytes(f.publisher.identities["host-stage.msi"]));
  EXPECT_EQ(f.reader.closes, 0);
  EXPECT_EQ(f.store.state.floors, installed.floors);  // nothing durable until the commit

  ASSERT_TRUE(v->CommitAfterHealth(Context::Background(), c->get()));
  EXPECT_EQ(f.store.state.floors,
            (Floors{6, 1, 1, "kiv-host-6", f.ArtifactSHA(), f.Inventory()}));
  EXPECT_EQ(f.store.state.stable.sequence, 1u);
  // This verifier's runtime still describes release 5: a second commit finds another installation.
  Status again = v->CommitAfterHealth(Context::Background(), c->get());
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrStateCorrupt()));
  ASSERT_TRUE((*c)->Close());
  Status closed = v->CommitAfterHealth(Context::Background(), c->get());
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrPackageMismatch()));
}

TEST(CheckMetadata, NoUpdateRaisesTheChannelRecordAndRepeatsUnchanged) {
  FeedFixture f;
  f.ServeNoUpdate(7, "stable");
  std::unique_ptr<Verifier> v = f.Make();
  Result<MetadataResult> m = f.CheckMetadata(*v);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(m->NoUpdate);
  EXPECT_FALSE(m->Offer);
  const State after = f.store.state;
  EXPECT_EQ(after.stable, (MetadataRecord{7, Sha256Text(AsBytes(f.NoUpdateJSON(7)))}));
  EXPECT_EQ(after.beta, MetadataRecord{});
  ASSERT_TRUE(f.CheckMetadata(*v));
  EXPECT_EQ(f.store.state, after);
}

TEST(CheckMetadata, Refusals) {
  struct Case {
    std::string what;
    std::function<void(FeedFixture&)> arrange;
    const Error& want;
  };
  const std::vector<Case> cases = {
      {"the access fails", [](FeedFixture& f) { f.metadata.body.reset(); }, ErrMetadataAuthentication()},
      {"malformed body", [](FeedFixture& f) { f.metadata.body = "{}"; }, ErrMalformedMetadata()},
      {"the other channel, stale as well",
       [](FeedFixture& f) {
         f.ServeNoUpdate(2, "beta");
         f.clock.SetWallTime(f.issued - std::chrono::seconds(1));
       },
       ErrPackageMismatch()},
      {"issued in the future",
       [](FeedFixture& f) { f.clock.SetWallTime(f.issued - std::chrono::nanoseconds(1)); }, ErrStaleMetadata()},
      {"expired at this instant",
       [](FeedFixture& f) { f.clock.SetWallTime(f.issued + std::chrono::hours(24)); }, ErrStaleMetadata()},
      {"a lower sequence",
       [](FeedFixture& f) {
         f.store.state.stable = {5, std::string(64, 'a')};
         f.ServeNoUpdate(4);
       },
       ErrRollback()},
      {"the same sequence with another payload (equivocation)",
       [](FeedFixture& f) {
         f.store.state.stable = {4, std::string(64, 'a')};
         f.ServeNoUpdate(4);
       },
       ErrRollback()},
      {"a first document above 1,024", [](FeedFixture& f) { f.ServeNoUpdate(1025); }, ErrRollback()},
      {"a state of another installation", [](FeedFixture& f) { f.store.state.floors.state_schema = 2; },
       ErrStateCorrupt()},
  };
  for (const Case& c : cases) {
    FeedFixture f;
    std::unique_ptr<Verifier> v = f.Make();
    c.arrange(f);
    const State before = f.store.state;
    Result<MetadataResult> m = f.CheckMetadata(*v);
    ASSERT_FALSE(m) << c.what;
    EXPECT_TRUE(Is(m.error(), c.want)) << c.what << ": " << m.error().Text();
    EXPECT_EQ(f.store.state, before) << c.what;
  }
  // The access's failure travels inside the wrapped error.
  FeedFixture f;
  f.metadata.body.reset();
  std::unique_ptr<Verifier> v = f.Make();
  Result<MetadataResult> m = f.CheckMetadata(*v);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Text().find("connection refused"), std::string::npos) << m.error().Text();
  // 1,024 above the record is still accepted.
  FeedFixture edge;
  edge.ServeNoUpdate(1024);
  std::unique_ptr<Verifier> ve = edge.Make();
  EXPECT_TRUE(edge.CheckMetadata(*ve));
}

TEST(Download, AnOfferDiesOnceANewerDocumentOfItsChannelWasAccepted) {
  FeedFixture f;
  std::unique_ptr<Verifier> v = f.Make();
  Result<MetadataResult> m = f.CheckMetadata(*v);
  ASSERT_TRUE(m && m->Offer);
  f.ServeNoUpdate(2);
  ASSERT_TRUE(f.CheckMetadata(*v));
  Result<std::unique_ptr<Candidate>> c = v->Download(Context::Background(), &*m->Offer);
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrRollback())) << c.error().Text();
  EXPECT_EQ(f.reader.opens, 0);
  // An offer of another verifier is refused outright.
  std::unique_ptr<Verifier> other = f.Make();
  Result<std::unique_ptr<Candidate>> foreign = other->Download(Context::Background(), &*m->Offer);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(Is(foreign.error(), ErrPackageMismatch()));
  EXPECT_EQ(f.reader.opens, 0);
}

TEST(Download, Refusals) {
  struct Case {
    std::string what;
    // Runs after the offer was taken, before the download.
    std::function<void(FeedFixture&)> arrange;
    const Error& want;
    bool opened;  // the reader was asked for the package (any package it gave was closed again)
    uint64_t offered = 6;
    std::function<void(Config&)> configure = nullptr;
    // Runs before the feed serves its offer.
    std::function<void(FeedFixture&)> before_offer = nullptr;
    // The offer handed to Download in place of the one the check gave; none hands no offer.
    std::function<std::optional<UnverifiedOffer>(const Verifier&, const UnverifiedOffer&)> offer = nullptr;
    // The error must be `want` itself, not wrapped.
    bool unchanged = false;
  };
  const Error reader_down = Error::New("artifact store unreachable");
  const std::vector<Case> cases = {
      {"no offer", nullptr, ErrPackageMismatch(), false, 6, nullptr, nullptr,
       [](const Verifier&, const UnverifiedOffer&) { return std::optional<UnverifiedOffer>(); }},
      {"profile with the reserved EKU", nullptr, ErrMetadataAuthentication(), false, 6,
       [](Config& c) { c.Profile.ProfileEKU = "1.3.6.1.4.1.311.97.1.0"; }},
      {"profile with equal certificate digests", nullptr, ErrMetadataAuthentication(), false, 6,
       [](Config& c) { c.Profile.IntermediateDER_SHA256 = c.Profile.RootDER_SHA256; }},
      {"no package reader", nullptr, ErrMetadataAuthentication(), false, 6, [](Config& c) { c.Reader = nullptr; }},
      {"no publisher verifier", nullptr, ErrMetadataAuthentication(), false, 6,
       [](Config& c) { c.Publisher = nullptr; }},
      {"release of another publisher", nullptr, ErrPackageMismatch(), false, 6, nullptr, nullptr,
       [](const Verifier& v, const UnverifiedOffer& taken) {
         FeedRelease doc = taken.document();
         doc.Release.publisher_id = "KIVOTHERPUBLISH1";
         return std::optional<UnverifiedOffer>(std::in_place, &v, doc, taken.payload_digest());
       }},
      {"artifact over the limit", nullptr, ErrPackageMismatch(), false, 6,
       [](Config& c) { c.Runtime.MaxArtifactBytes = 10; }},
      {"the reader fails", [&reader_down](FeedFixture& f) { f.reader.fail = reader_down; }, reader_down, true, 6,
       nullptr, nullptr, nullptr, true},
      {"the reader gives no package", [](FeedFixture& f) { f.reader.none = true; }, ErrPackageMismatch(), true},
      {"stale before the download", [](FeedFixture& f) { f.clock.SetWallTime(f.issued + std::chrono::hours(25)); },
       ErrStaleMetadata(), false},
      {"artifact one byte short", [](FeedFixture& f) { f.reader.files[0].bytes.pop_back(); }, ErrPackageMismatch(),
       true},
      {"artifact of another content",
       [](FeedFixture& f) { f.reader.files[0].bytes.back() = 'X'; }, ErrPackageMismatch(), true},
      {"signed release differs from the offer",
       [](FeedFixture& f) {
         Release signed_release = HostRelease(6);
         signed_release.version = "1.6.1";
         f.publisher.identities["host-stage.msi"] = IdentityText(signed_release, f.payload);
       },
       ErrPackageMismatch(), true},
      {"a payload file more than the identity lists",
       [](FeedFixture& f) { f.reader.files.push_back({"extra.txt", "x"}); }, ErrPackageMismatch(), true},
      {"the signature fails", [](FeedFixture& f) { f.publisher.refused = "host-stage.msi"; },
       ErrMetadataAuthentication(), true},
      // The floors are compared with the feed's release before the artifact is asked for.
      {"below the floors", nullptr, ErrRollback(), false, 4},
      {"the installed release sequence with another package", nullptr, ErrRollback(), false, 5},
      {"a release for a newer updater", nullptr, ErrIncompatibleRelease(), true, 6, nullptr,
       [](FeedFixture& f) {
         f.release.min_updater = 2;
         f.Rebuild();
         f.Serve();
       }},
      {"the download outlives the document",
       [](FeedFixture& f) {
         f.reader.on_open = [&f] { f.clock.SetWallTime(f.issued + std::chrono::hours(24)); };
       },
       ErrStaleMetadata(), true},
  };
  for (const Case& c : cases) {
    FeedFixture f(c.offered);
    if (c.before_offer) c.before_offer(f);
    Config config{&f.clock, &f.store, &f.metadata, &f.reader, &f.publisher, Profile(), f.MakeRuntime()};
    if (c.configure) c.configure(config);
    Result<std::unique_ptr<Verifier>> made = Verifier::New(config);
    ASSERT_TRUE(made) << c.what;
    Verifier& v = **made;
    Result<MetadataResult> m = f.CheckMetadata(v);
    ASSERT_TRUE(m && m->Offer) << c.what << ": " << (m ? "no offer" : m.error().Text());
    std::optional<UnverifiedOffer> handed;
    if (c.offer) {
      handed = c.offer(v, *m->Offer);
    } else {
      handed = *m->Offer;
    }
    if (c.arrange) c.arrange(f);
    const State before = f.store.state;
    Result<std::unique_ptr<Candidate>> got = v.Download(Context::Background(), handed ? &*handed : nullptr);
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(Is(got.error(), c.want)) << c.what << ": " << got.error().Text();
    if (c.unchanged) {
      EXPECT_TRUE(got.error().SameAs(c.want)) << c.what << ": " << got.error().Text();
    }
    EXPECT_EQ(f.reader.opens, c.opened ? 1 : 0) << c.what;
    EXPECT_EQ(f.reader.closes, f.reader.given) << c.what;
    EXPECT_EQ(f.store.state, before) << c.what;
  }
}

TEST(Check, DownloadsTheOfferOrAnswersNoUpdate) {
  FeedFixture f;
  std::unique_ptr<Verifier> v = f.Make();
  Result<std::unique_ptr<Candidate>> c = v->Check(Context::Background());
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE(*c);
  EXPECT_EQ((*c)->Release(), HostRelease(6));
  f.ServeNoUpdate(2);
  Result<std::unique_ptr<Candidate>> none = v->Check(Context::Background());
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);
  EXPECT_EQ(f.reader.opens, 1);
}

}  // namespace
}  // namespace kiv::p2p::updatefeed
