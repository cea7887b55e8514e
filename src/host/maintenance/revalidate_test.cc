// Recovery's revalidation of the journal's candidate over a real update spool: the host's reader
// finds the package without downloading, the feed verifier authenticates it again and checks it
// against the durable floors.
#include "host/maintenance/revalidate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "host/custody/fixture_testing.h"
#include "host/custody/statestore.h"
#include "host/machineservice/refusal.h"
#include "host/maintenance/custodypackage.h"
#include "host/maintenance/execute.h"
#include "host/maintenance/extract_testing.h"
#include "host/maintenance/helper.h"
#include "host/maintenance/stagechecks.h"
#include "host/maintenance/staging.h"
#include "p2p/updatefeed/feed.h"
#include "p2p/outbound/outbound_testing.h"
#include "p2p/outbound/policy.h"
#include "p2p/updatefeed/feed_testing.h"
#include "p2p/updatefeed/fixture_testing.h"
#include "platform/authenticode/signing_testing.h"
#include "platform/filesecurity/filesecurity.h"

namespace kiv::host::maintenance {
namespace {

namespace fs = std::filesystem;
namespace uf = p2p::updatefeed;

using uf::testing::HostRelease;
constexpr std::string_view kPublisher = uf::testing::kTestPublisher;

// Signed files carry what `identities` names for them, others nothing; every file it saw is kept.
class Publisher final : public uf::PublisherVerifier {
 public:
  Result<Bytes> Verify(const Context&, const uf::File& file, const uf::ATSProfile&) override {
    seen.push_back(file.Name);
    auto it = identities.find(file.Name);
    return it == identities.end() ? Bytes{} : ToBytes(it->second);
  }
  std::map<std::string, std::string> identities;
  std::vector<std::string> seen;
};

class RevalidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_ = custody::testing::PackageFixture::Make();
    ASSERT_TRUE(f_);
    f_->Publish();
    Result<custody::Package> p = custody::OpenPackage(f_->env, "installed.json", false);
    ASSERT_TRUE(p) << p.error().Text();
    package_.emplace(std::move(*p));
    const std::string broker = custody::BrokerFolder(package_->roots().Data);
    fs::create_directories(broker);
    ::chmod(package_->roots().Data.c_str(), 0755);
    ::chmod(broker.c_str(), 0770);

    record_.Release = HostRelease(6);
    record_.Artifact = {"/updates/artifacts/" + uf::Sha256Text(AsBytes(msi_)) + "/kiv-host.msi", msi_.size(),
                        uf::Sha256Text(AsBytes(msi_))};
    folder_ = broker + "/update-spool/" + record_.Artifact.sha256;
    ASSERT_TRUE(custody::CreateUpdateSpool(*package_));
    Result<platform::SecurityDescriptor> sd = platform::ParseSDDL(kCandidateSDDL);
    ASSERT_TRUE(sd);
    ASSERT_TRUE(platform::CreateFolderWithSecurity(folder_, *sd, f_->env.ids));
    Put(folder_ + "/host-stage.msi", msi_);
    for (const auto& [name, bytes] : payload_) Put(folder_ + "/payload/" + name, bytes);
    Sign(record_.Release);

    std::vector<uf::InventoryEntry> inventory = {Entry("host-stage.msi", msi_)};
    for (const auto& [name, bytes] : payload_) inventory.push_back(Entry(name, bytes));
    record_.InventorySHA256 = uf::InventoryDigest(inventory).value();
    state_ = {true, {5, 1, 1, "kiv-host-5", std::string(64, 'e'), std::string(64, 'f')}, {}, {}};

    // The package's own checks, as the reader runs them: the stage package carries the identity.
    checks_.verify = [this](const Context&, const platform::PinnedHandle&) -> Result<Bytes> {
      return ToBytes(publisher_.identities["host-stage.msi"]);
    };
    checks_.parse = [](ByteView bytes) { return ParseHostIdentity(bytes, kPublisher); };
    checks_.stage_layout = [](const platform::PinnedHandle&, const SignedIdentity&) { return Ok(); };
    checks_.extract = [](const Context&, const platform::PinnedHandle&, const std::string&, const SignedIdentity&) {
      return Fail(Error::New("the payload is in the spool"));
    };
    with_.update = [this](const Context&, std::string_view key, const custody::FeedStateEdit& edit) -> Status {
      keys_.emplace_back(key);
      Result<custody::FeedState> next = edit(state_);
      if (!next) return Fail(next.error());
      if (Status s = uf::ValidateStateTransition(state_, *next); !s) return s;
      state_ = *next;
      return Ok();
    };
    with_.publisher = &publisher_;
    with_.profile = uf::testing::TestProfile();
    with_.clock = &clock_;
  }
  static void Put(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), 0644);
  }
  static uf::InventoryEntry Entry(const std::string& name, const std::string& bytes) {
    return {name, static_cast<int64_t>(bytes.size()), uf::Sha256Text(AsBytes(bytes))};
  }
  // The stage package's signed identity for the release over the payload.
  void Sign(const uf::Release& release) {
    uf::SignedIdentity id{1, release, "host-stage.msi", {}};
    for (const auto& [name, bytes] : payload_) id.files.push_back(Entry(name, bytes));
    publisher_.identities = {{"host-stage.msi", json::EncodeRecord(id, json::WriteOptions{})}};
  }
  Status Revalidate() {
    HostUpdateReader reader(*package_, std::nullopt, checks_, clock_);
    return revalidateJournalCandidate(Context::Background(clock_), reader, with_, record_);
  }

  FakeClock clock_;
  std::unique_ptr<custody::testing::PackageFixture> f_;
  std::optional<custody::Package> package_;
  std::string msi_ = std::string(300, 'M');
  std::map<std::string, std::string> payload_ = {{"bin/KIVHostService.exe", "MZ service"}, {"manifest.json", "{}"}};
  std::string folder_;
  custody::UpdateTransaction record_;
  custody::FeedState state_;
  CandidateChecks checks_;
  Publisher publisher_;
  JournalRevalidation with_;
  std::vector<std::string> keys_;
};

TEST_F(RevalidateTest, TheSpooledCandidateVerifiesAgainAndTheFloorsStay) {
  custody::FeedState before = state_;
  Status s = Revalidate();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(state_, before);
  EXPECT_EQ(keys_, (std::vector<std::string>{"kiv-host/windows/amd64", "kiv-host/windows/amd64"}));
  // The artifact and the executable are checked; the manifest carries no signature.
  EXPECT_EQ(publisher_.seen, (std::vector<std::string>{"host-stage.msi", "bin/KIVHostService.exe"}));
}

TEST_F(RevalidateTest, ACandidateThatNoLongerVerifiesStopsTheRepair) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    const Error& (*want)();
  };
  const std::vector<Row> rows = {
      {"a payload file changed on disk", [this] { Put(folder_ + "/payload/manifest.json", "[]"); },
       uf::ErrPackageMismatch},
      {"a journal release other than the signed one", [this] { record_.Release.version = "1.60.0"; },
       uf::ErrPackageMismatch},
      {"a release below the floors",
       [this] {
         record_.Release = HostRelease(4);
         Sign(record_.Release);
       },
       uf::ErrRollback},
      {"floors that are not a valid state", [this] { state_.initialized = false; }, uf::ErrStateCorrupt},
      {"no package in the spool, and no download", [this] { fs::remove(folder_ + "/host-stage.msi"); },
       machineservice::ErrAuthorityRefused},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    row.arrange();
    Status s = Revalidate();
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), row.want())) << s.error().Text();
  }
}

// The host's feed over the update service fixture: the feed read over HTTPS with the enrolled
// credential, the artifact downloaded into the spool, the payload laid out, the floors committed.
class HostFeedTest : public RevalidateTest {
 protected:
  void SetUp() override {
    RevalidateTest::SetUp();
    fs::remove_all(folder_);  // nothing spooled yet
    issued_ = Time::FromUnixSeconds(1'800'000'000);
    clock_.SetWallTime(issued_ + std::chrono::minutes(1));
    checks_.extract = [this](const Context&, const platform::PinnedHandle&, const std::string& candidate,
                             const SignedIdentity&) {
      ++extractions_;
      for (const auto& [name, bytes] : payload_) Put(candidate + "/payload/" + name, bytes);
      return Ok();
    };
    Serve(6, 1);
  }
  // The feed offers the spool's candidate as release `sequence` in metadata document `metadata`.
  void Serve(uint64_t sequence, uint64_t metadata) {
    record_.Release = HostRelease(sequence);
    Sign(record_.Release);
    artifact_ = service_.PublishArtifact("kiv-host.msi", msi_);
    service_.PublishFeed({"kiv-host", "stable", "windows", "amd64"},
                         uf::testing::ReleaseDocumentJSON(record_.Release, metadata, issued_,
                                                          issued_ + std::chrono::hours(24), artifact_,
                                                          record_.InventorySHA256));
  }
  Result<std::unique_ptr<HostUpdateVerifier>> Build(uint64_t windows_build = 22000) {
    UpdateVerifierSetup setup;
    setup.clock = &clock_;
    setup.update = with_.update;
    setup.credential = [this](const Context&) -> Result<Secret> {
      ++credential_reads_;
      return Secret(AsBytes(std::string("feed-read-key")));
    };
    setup.https.base = service_.Base();
    setup.https.roots = p2p::outbound::RootSet{pki_.ca_pem()};
    setup.https.proxy = p2p::outbound::Policy();
    setup.publisher = publisher_check_ != nullptr ? publisher_check_ : &publisher_;
    setup.profile = uf::testing::TestProfile();
    setup.checks = checks_;
    setup.windows_build = [windows_build] { return windows_build; };
    authority::UpdateSettings settings;
    settings.Channel = "stable";
    return updateVerifier(Context::Background(clock_), *package_, settings, std::move(setup));
  }
  std::unique_ptr<HostUpdateFeed> Feed() {
    Result<std::unique_ptr<HostUpdateVerifier>> built = Build();
    EXPECT_TRUE(built) << built.error().Text();
    return built ? std::make_unique<HostUpdateFeed>(std::move(*built)) : nullptr;
  }
  bool Spooled() const { return fs::exists(folder_ + "/host-stage.msi"); }

  p2p::outbound::testing::TestPKI pki_;
  p2p::outbound::testing::TestPKI::Leaf leaf_ = pki_.Issue({}, {"127.0.0.1"});
  uf::testing::UpdateService service_{leaf_, "feed-read-key"};
  Time issued_;
  uf::Artifact artifact_;
  int extractions_ = 0;
  int credential_reads_ = 0;
  // The package files' publisher check the verifier uses instead of publisher_, when set.
  uf::PublisherVerifier* publisher_check_ = nullptr;
};

TEST_F(HostFeedTest, TheOfferIsDownloadedIntoTheSpoolVerifiedAndCommitted) {
  std::unique_ptr<HostUpdateFeed> feed = Feed();
  ASSERT_TRUE(feed);
  const Context ctx = Context::Background(clock_);
  Result<std::optional<FeedOffer>> offer = feed->CheckMetadata(ctx);
  ASSERT_TRUE(offer) << offer.error().Text();
  ASSERT_TRUE(*offer);
  EXPECT_EQ((*offer)->version, "1.6.0");
  EXPECT_EQ((*offer)->sha256, artifact_.sha256);
  EXPECT_EQ((*offer)->size, artifact_.size);
  EXPECT_EQ((*offer)->release, 6u);
  EXPECT_EQ(state_.stable.sequence, 1u);
  std::vector<int64_t> progress;
  feed->SetProgress([&progress](int64_t n) { progress.push_back(n); });
  Status got = feed->Download(ctx, **offer);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(feed->candidate());
  EXPECT_EQ(feed->candidate()->Release(), HostRelease(6));
  EXPECT_EQ(feed->metadata().sequence, 1u);
  EXPECT_EQ(progress, std::vector<int64_t>{artifact_.size});
  EXPECT_TRUE(Spooled());
  EXPECT_EQ(extractions_, 1);
  EXPECT_EQ(service_.Requests().size(), 2u);
  EXPECT_EQ(credential_reads_, 2);
  ASSERT_TRUE(feed->CommitAfterHealth(ctx));
  EXPECT_EQ(state_.floors, (custody::FeedFloors{6, 1, 1, "kiv-host-6", artifact_.sha256, record_.InventorySHA256}));
  feed->CloseCandidate();
  EXPECT_FALSE(feed->candidate());

  // A later run finds the spooled candidate: nothing is downloaded or extracted again.
  std::unique_ptr<HostUpdateFeed> again = Feed();
  ASSERT_TRUE(again);
  Serve(6, 2);
  Result<std::optional<FeedOffer>> repeat = again->CheckMetadata(ctx);
  ASSERT_TRUE(repeat && *repeat);
  again->ForbidDownload();
  Status reused = again->Download(ctx, **repeat);
  // The floors are release 6 now: this verifier's runtime describes it, and release 6 is that one.
  ASSERT_TRUE(reused) << reused.error().Text();
  EXPECT_EQ(extractions_, 1);
  EXPECT_EQ(service_.Requests().size(), 3u);
}

TEST_F(HostFeedTest, TheApplyTakesTheCandidateAndCommitsThroughTheFeed) {
  std::unique_ptr<HostUpdateFeed> feed = Feed();
  ASSERT_TRUE(feed);
  const Context ctx = Context::Background(clock_);
  HostUpdateMachine machine;
  feed->Bind(machine);
  EXPECT_FALSE(feed->ApplyCandidate());
  Result<custody::FeedFloors> before = machine.floors();
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_EQ(*before, state_.floors);
  Result<std::optional<FeedOffer>> offer = feed->CheckMetadata(ctx);
  ASSERT_TRUE(offer && *offer);
  ASSERT_TRUE(feed->Download(ctx, **offer));
  std::optional<HostUpdateCandidate> candidate = feed->ApplyCandidate();
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->release, HostRelease(6));
  EXPECT_EQ(candidate->artifact, (custody::FeedArtifact{artifact_.path, static_cast<uint64_t>(artifact_.size),
                                                        artifact_.sha256}));
  EXPECT_EQ(candidate->inventory_sha256, record_.InventorySHA256);
  EXPECT_EQ(candidate->inventory.size(), 3u);
  EXPECT_EQ(candidate->metadata, (custody::FeedChannel{1, state_.stable.digest}));
  Result<SignedIdentity> identity = machine.parse_identity(candidate->identity);
  ASSERT_TRUE(identity) << identity.error().Text();
  ASSERT_TRUE(machine.commit_after_health(ctx));
  Result<custody::FeedFloors> after = machine.floors();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->release_sequence, 6u);
  EXPECT_EQ(after->artifact_sha256, artifact_.sha256);
  feed->CloseCandidate();
  EXPECT_FALSE(feed->ApplyCandidate());
  Status closed = machine.commit_after_health(ctx);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), uf::ErrPackageMismatch()));
}

TEST_F(HostFeedTest, Refusals) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    const Error& (*want)();
    std::string reason;
    bool spooled = false;  // the download itself succeeded and stays in the spool
  };
  const std::vector<Row> rows = {
      {"a document below the channel's record", [this] { state_.stable = {5, std::string(64, 'a')}; },
       uf::ErrRollback, "rollback-refused"},
      {"a stale document", [this] { clock_.SetWallTime(issued_ + std::chrono::hours(25)); }, uf::ErrStaleMetadata,
       "stale"},
      // Refused from the feed's release alone: its artifact is never asked for.
      {"a release below the floors", [this] { Serve(4, 1); }, uf::ErrRollback, "rollback-refused"},
      {"an artifact of other bytes", [this] { service_.Publish(artifact_.path, std::string(msi_.size(), 'X')); },
       uf::ErrPackageMismatch, "verification-or-download"},
      {"a cut download", [this] { service_.SetReply(artifact_.path, {.cut_after = 10}); }, nullptr,
       "verification-or-download"},
      {"a redirect", [this] { service_.SetReply(artifact_.path, {.status = 302, .location = "https://127.0.0.2/"}); },
       uf::ErrMetadataAuthentication, "verification-or-download"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    row.arrange();
    std::unique_ptr<HostUpdateFeed> feed = Feed();
    ASSERT_TRUE(feed);
    const Context ctx = Context::Background(clock_);
    Status s = [&]() -> Status {
      Result<std::optional<FeedOffer>> offer = feed->CheckMetadata(ctx);
      if (!offer) return Fail(offer.error());
      if (!*offer) return Fail(Error::New("no offer"));
      return feed->Download(ctx, **offer);
    }();
    ASSERT_FALSE(s);
    if (row.want) {
      EXPECT_TRUE(Is(s.error(), row.want())) << s.error().Text();
    }
    EXPECT_EQ(updateReason(s.error()), row.reason) << s.error().Text();
    EXPECT_EQ(Spooled(), row.spooled);  // a failed or refused download leaves no package
    EXPECT_FALSE(feed->candidate());
  }
}

TEST_F(HostFeedTest, ACutDownloadIsFetchedAgainByTheNextRun) {
  service_.SetReply(artifact_.path, {.cut_after = 100});
  const Context ctx = Context::Background(clock_);
  {
    std::unique_ptr<HostUpdateFeed> feed = Feed();
    Result<std::optional<FeedOffer>> offer = feed->CheckMetadata(ctx);
    ASSERT_TRUE(offer && *offer);
    ASSERT_FALSE(feed->Download(ctx, **offer));
    EXPECT_FALSE(Spooled());
  }
  service_.SetReply(artifact_.path, {});
  std::unique_ptr<HostUpdateFeed> feed = Feed();
  Result<std::optional<FeedOffer>> offer = feed->CheckMetadata(ctx);
  ASSERT_TRUE(offer && *offer);
  Status s = feed->Download(ctx, **offer);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(Spooled());
}

TEST_F(HostFeedTest, WithoutDownloadTheReaderRefusesAndAnOldWindowsBuildIsIncompatible) {
  const Context ctx = Context::Background(clock_);
  std::unique_ptr<HostUpdateFeed> feed = Feed();
  Result<std::optional<FeedOffer>> offer = feed->CheckMetadata(ctx);
  ASSERT_TRUE(offer && *offer);
  feed->ForbidDownload();
  Status s = feed->Download(ctx, **offer);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), machineservice::ErrAuthorityRefused())) << s.error().Text();
  EXPECT_EQ(service_.Requests().size(), 1u);  // the feed only
  EXPECT_FALSE(Spooled());

  Result<std::unique_ptr<HostUpdateVerifier>> old = Build(21999);
  ASSERT_FALSE(old);
  EXPECT_TRUE(Is(old.error(), uf::ErrIncompatibleRelease()));
  EXPECT_EQ(updateReason(old.error()), "incompatible");
  EXPECT_TRUE(Build(22000));
}

// The update helper's feed verbs over the host's feed: the installed package as custody opens
// it, the statuses kept in memory, the verifier built over the update service fixture.
class FeedVerbsTest : public HostFeedTest {
 protected:
  class Store final : public HelperStore {
   public:
    authority::UpdateSettings settings;
    std::vector<authority::UpdateStatus> published;
    Status EnsureSettings(const Context&) override { return Ok(); }
    Status WithWork(const Context&, const std::function<Status()>& fn) override { return fn(); }
    Result<authority::UpdateSettings> Settings() override { return settings; }
    Result<authority::UpdateStatus> ReadStatus() override { return Fail(Error::New("no status yet")); }
    Status PublishStatus(const authority::UpdateStatus& status) override {
      published.push_back(status);
      return Ok();
    }
    Status EnrollCredential(Bytes&, Time) override { return Fail(machineservice::ErrAuthorityRefused()); }
    void Close() override {}
  };
  class Host final : public HelperHost {
   public:
    explicit Host(FeedVerbsTest& t) : t_(t) {}
    Status SafeDLLSearch() override { return Ok(); }
    Status RequireMaintenanceToken() override { return Ok(); }
    Status AllowServiceIdentityQueries() override { return Ok(); }
    Result<PackageRef> OpenMaintenancePackage() override {
      Result<custody::Package> p = custody::OpenPackage(t_.f_->env, "installed.json", false);
      if (!p) return Fail(p.error());
      return PackageRef(std::make_unique<CustodyPackage>(std::move(*p)));
    }
    Status RequireMember(const OpenedPackage&, std::string_view) override { return Ok(); }
    Result<std::string> SelfImage() override { return t_.package_->Directory() + "/" + std::string(kMaintenanceImage); }
    Result<std::shared_ptr<HelperStore>> OpenUpdateStateStore(const OpenedPackage&) override { return store; }
    Result<Bytes> ReadInput(size_t) override { return Bytes{}; }
    Result<std::shared_ptr<UpdateFeed>> UpdateVerifier(const OpenedPackage&, HelperStore&) override {
      Result<std::unique_ptr<HostUpdateVerifier>> built = t_.Build();
      if (!built) return Fail(built.error());
      return std::shared_ptr<UpdateFeed>(std::make_shared<HostUpdateFeed>(std::move(*built)));
    }
    Status ExecuteHostUpdate(const Context&, OpenedPackage&, HelperStore&, UpdateFeed& feed) override {
      auto* host_feed = dynamic_cast<HostUpdateFeed*>(&feed);
      applied = host_feed ? host_feed->ApplyCandidate() : std::nullopt;
      return Ok();
    }
    Status RequireOwnedServicesStopped(const OpenedPackage&) override { return Ok(); }
    Result<AcquisitionInstaller> SelectAcquisitionMSI(const OpenedPackage&) override {
      return Fail(machineservice::ErrAuthorityRefused());
    }
    Result<std::vector<IdentityEntry>> VerifyIdentity(const AcquisitionInstaller&) override {
      return Fail(machineservice::ErrAuthorityRefused());
    }
    Status AuthenticateAndInitialize(const Context&, OpenedPackage&, HelperStore&, const AcquisitionInstaller&,
                                     const std::vector<IdentityEntry>&) override {
      return Fail(machineservice::ErrAuthorityRefused());
    }
    std::string OriginalInstallerPath(const OpenedPackage&) override { return {}; }
    Result<durable::UniqueFd> CreateUpdateFile(const std::string&) override {
      return Fail(machineservice::ErrAuthorityRefused());
    }
    std::shared_ptr<Store> store = std::make_shared<Store>();
    std::optional<HostUpdateCandidate> applied;

   private:
    FeedVerbsTest& t_;
  };

  std::vector<std::string> Phases() const {
    std::vector<std::string> out;
    for (const authority::UpdateStatus& s : host_.store->published) out.push_back(s.Phase);
    return out;
  }
  Host host_{*this};
};

TEST_F(FeedVerbsTest, CheckPublishesTheFeedsOfferAndApplyInstallsTheVerifiedCandidate) {
  host_.store->settings.Channel = "stable";
  ASSERT_TRUE(RunUpdateHelper(host_, clock_, "check-update"));
  EXPECT_EQ(Phases(), (std::vector<std::string>{"checking", "unverified-offer"}));
  EXPECT_EQ(host_.store->published.back().CandidateVersion, "1.6.0");
  EXPECT_EQ(host_.store->published.back().TotalBytes, artifact_.size);
  EXPECT_FALSE(Spooled());

  host_.store->published.clear();
  host_.store->settings.AutoDownload = true;
  Serve(6, 2);
  ASSERT_TRUE(RunUpdateHelper(host_, clock_, "apply-update"));
  EXPECT_EQ(Phases(), (std::vector<std::string>{"checking", "downloading", "downloading", "staged"}));
  const authority::UpdateStatus& staged = host_.store->published.back();
  EXPECT_TRUE(staged.Verified);
  EXPECT_EQ(staged.CandidateID, artifact_.sha256);
  EXPECT_EQ(staged.Release, 6u);
  ASSERT_TRUE(host_.applied);
  EXPECT_EQ(host_.applied->release, HostRelease(6));
  EXPECT_EQ(host_.applied->metadata.sequence, 2u);
  EXPECT_TRUE(Spooled());
}

TEST_F(FeedVerbsTest, AHostileFeedFailsTheVerbWithItsReason) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"a replayed older document", [this] { state_.stable = {3, std::string(64, 'a')}; }, "rollback-refused"},
      {"an expired document", [this] { clock_.SetWallTime(issued_ + std::chrono::hours(30)); }, "stale"},
      {"a redirected feed",
       [this] {
         service_.SetReply("/updates/v1/stable/kiv-host/windows/amd64/feed.json",
                           {.status = 302, .location = "https://127.0.0.2/feed.json"});
       },
       "verification-or-download"},
      {"an artifact of another digest", [this] { service_.Publish(artifact_.path, std::string(msi_.size(), 'Y')); },
       "verification-or-download"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    host_.store->published.clear();
    host_.store->settings.Channel = "stable";
    host_.store->settings.AutoDownload = true;
    row.arrange();
    EXPECT_FALSE(RunUpdateHelper(host_, clock_, "download-update"));
    ASSERT_FALSE(host_.store->published.empty());
    EXPECT_EQ(host_.store->published.back().Phase, "failed");
    EXPECT_EQ(host_.store->published.back().Reason, row.reason);
    EXPECT_FALSE(Spooled());
  }
}

// The stage package as the release build makes it: built by the installer toolchain with the
// release's signed identity over its payload and signed by the pinned publisher, then offered by
// the update service. Built once per test binary.
class SignedStageTest : public FeedVerbsTest {
 protected:
  struct Packages {
    std::unique_ptr<platform::testing::SigningFolder> folder;
    std::string signed_msi;     // signed by the pinned publisher
    std::string unsigned_msi;   // the same package, unsigned
    std::string wrong_signer;   // signed by another organizational unit
    std::string changed;        // signed, then one table value changed
  };
  static const std::map<std::string, std::string>& StagePayload() {
    static const std::map<std::string, std::string> payload = {{"lib/readme.txt", "staged text"},
                                                               {"manifest.json", "{\"release\":6}"}};
    return payload;
  }
  static const Packages& Built() {
    static const std::unique_ptr<Packages> built = [] {
      auto p = std::make_unique<Packages>();
      p->folder = platform::testing::MakeSigningFolder();
      if (p->folder == nullptr) return p;
      uf::SignedIdentity id{1, HostRelease(6), "host-stage.msi", {}};
      for (const auto& [name, bytes] : StagePayload()) id.files.push_back(Entry(name, bytes));
      testing::StagePackageRecipe recipe;
      recipe.package_id = id.release.package_id;
      recipe.files = StagePayload();
      recipe.queries = {"UPDATE `Property` SET `Value` = '" + json::EncodeRecord(id, json::WriteOptions{}) +
                      "' WHERE `Property` = 'KIV_UPDATE_IDENTITY'"};
      const std::string dir = p->folder->dir();
      Result<std::string> msi = testing::BuildStagePackage(dir, recipe, "unsigned.msi");
      if (!msi) {
        ADD_FAILURE() << msi.error().Text();
        return p;
      }
      if (!p->folder->pki->SignPE("unsigned.msi", "host-stage.msi", "leaf", "sha256", false) ||
          !p->folder->pki->SignPE("unsigned.msi", "wrongou.msi", "wrongou", "sha256", false)) {
        return p;
      }
      p->unsigned_msi = platform::testing::ReadFile(*msi);
      p->signed_msi = platform::testing::ReadFile(dir + "/host-stage.msi");
      p->wrong_signer = platform::testing::ReadFile(dir + "/wrongou.msi");
      p->changed = p->signed_msi;
      const size_t at = p->changed.find("1.2.3");
      if (at == std::string::npos || p->changed.find("1.2.3", at + 1) != std::string::npos) {
        ADD_FAILURE() << "the package's version is not there once";
        p->changed.clear();
        return p;
      }
      p->changed[at + 4] = '4';
      return p;
    }();
    return *built;
  }
  void SetUp() override { Offer(Built().signed_msi); }
  // The update service offers `msi` as release 6 over the stage payload; the verifier checks it
  // with the program's own checks under the test signers' profile.
  void Offer(const std::string& msi) {
    ASSERT_FALSE(msi.empty());
    msi_ = msi;
    payload_ = StagePayload();
    FeedVerbsTest::SetUp();
    pinned_.emplace(Built().folder->pki->Profile());
    publisher_check_ = &*pinned_;
    checks_ = StageCandidateChecks(f_->env, Built().folder->pki->Profile());
    host_.store->published.clear();
    host_.store->settings.Channel = "stable";
    host_.store->settings.AutoDownload = true;
  }
  bool Extracted() const { return fs::exists(folder_ + "/payload"); }

  std::optional<PinnedFilePublisher> pinned_;
};

TEST_F(SignedStageTest, TheSignedPackageIsDownloadedAuthenticatedAndItsPayloadExtracted) {
  ASSERT_TRUE(RunUpdateHelper(host_, clock_, "apply-update"));
  EXPECT_EQ(Phases(), (std::vector<std::string>{"checking", "downloading", "downloading", "staged"}));
  EXPECT_TRUE(host_.store->published.back().Verified);
  ASSERT_TRUE(host_.applied);
  EXPECT_EQ(host_.applied->release, HostRelease(6));
  EXPECT_EQ(host_.applied->inventory_sha256, record_.InventorySHA256);
  EXPECT_EQ(host_.applied->inventory.size(), 3u);
  EXPECT_EQ(platform::testing::ReadFile(folder_ + "/host-stage.msi"), Built().signed_msi);
  // Exactly the staged files, as the package holds them; the copied cabinet is gone.
  EXPECT_EQ(testing::FilesBelow(folder_ + "/payload"), StagePayload());
  EXPECT_FALSE(fs::exists(folder_ + "/acquisition.cab"));
  EXPECT_FALSE(fs::exists(folder_ + "/payload.partial"));

  // The next run finds the spooled candidate and authenticates it again without downloading.
  host_.store->published.clear();
  host_.applied.reset();
  Serve(6, 2);
  ASSERT_TRUE(RunUpdateHelper(host_, clock_, "apply-update"));
  ASSERT_TRUE(host_.applied);
  EXPECT_EQ(host_.applied->release, HostRelease(6));
  EXPECT_EQ(service_.Requests().size(), 3u);  // two feeds, one download
}

TEST_F(SignedStageTest, APackageNotSignedByThePinnedPublisherIsRefusedAndNotExtracted) {
  struct Row {
    const char* name;
    const std::string& msi;
  };
  const std::vector<Row> rows = {
      {"unsigned", Built().unsigned_msi},
      {"signed by another organizational unit", Built().wrong_signer},
      {"changed after signing", Built().changed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Offer(row.msi);
    EXPECT_FALSE(RunUpdateHelper(host_, clock_, "apply-update"));
    ASSERT_FALSE(host_.store->published.empty());
    EXPECT_EQ(host_.store->published.back().Phase, "failed");
    EXPECT_EQ(host_.store->published.back().Reason, "verification-or-download");
    EXPECT_FALSE(host_.applied);
    EXPECT_FALSE(Extracted());
  }
}

TEST_F(SignedStageTest, RecoveryProvesTheSpooledCandidateAgainWithTheSameChecks) {
  ASSERT_TRUE(RunUpdateHelper(host_, clock_, "download-update"));
  ASSERT_TRUE(Extracted());
  record_.Artifact = {artifact_.path, static_cast<uint64_t>(artifact_.size), artifact_.sha256};
  with_.publisher = &*pinned_;
  const size_t requests = service_.Requests().size();
  auto revalidate = [this] {
    HostUpdateReader reader(*package_, std::nullopt, checks_, clock_);
    return revalidateJournalCandidate(Context::Background(clock_), reader, with_, record_);
  };
  Status proven = revalidate();
  ASSERT_TRUE(proven) << proven.error().Text();
  EXPECT_EQ(service_.Requests().size(), requests);  // nothing read from the update service

  // A staged file changed after extraction, its size kept.
  Put(folder_ + "/payload/lib/readme.txt", "STAGED TEXT");
  Status changed = revalidate();
  ASSERT_FALSE(changed);
  EXPECT_TRUE(Is(changed.error(), uf::ErrPackageMismatch())) << changed.error().Text();
}

TEST_F(SignedStageTest, OnlyFilesReadThroughTheirPinnedHandleAreChecked) {
  // The same signed bytes, but handed over by a reader that is not a pinned file.
  const std::string path = folder_ + "-plain.msi";
  Put(path, Built().signed_msi);
  Result<platform::PinnedHandle> handle = platform::OpenRetained(path);
  ASSERT_TRUE(handle) << handle.error().Text();
  const int fd = handle->fd();
  const uf::File plain{"host-stage.msi", static_cast<int64_t>(Built().signed_msi.size()),
                       [fd](int64_t offset, std::span<std::byte> out) -> Result<size_t> {
                         ssize_t n = ::pread(fd, out.data(), out.size(), offset);
                         if (n < 0) return Fail(Error::New("read"));
                         return static_cast<size_t>(n);
                       }};
  Result<Bytes> refused = pinned_->Verify(Context::Background(), plain, uf::testing::TestProfile());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), uf::ErrMetadataAuthentication())) << refused.error().Text();

  const uf::File pinned{"host-stage.msi", plain.Size, PinnedFileReader{&*handle}};
  Result<Bytes> identity = pinned_->Verify(Context::Background(), pinned, uf::testing::TestProfile());
  ASSERT_TRUE(identity) << identity.error().Text();
  Result<SignedIdentity> parsed = ParseHostIdentity(*identity, kPublisher);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->Release, HostRelease(6));
  // A size other than the file's is the identity failure.
  const uf::File short_size{"host-stage.msi", plain.Size - 1, PinnedFileReader{&*handle}};
  Result<Bytes> mismatch = pinned_->Verify(Context::Background(), short_size, uf::testing::TestProfile());
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(Is(mismatch.error(), uf::ErrPackageMismatch())) << mismatch.error().Text();
}

}  // namespace
}  // namespace kiv::host::maintenance
