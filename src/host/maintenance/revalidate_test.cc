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
#include "host/maintenance/staging.h"
#include "p2p/updatefeed/feed.h"
#include "p2p/updatefeed/feed_testing.h"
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
  const std::string msi_ = std::string(300, 'M');
  const std::map<std::string, std::string> payload_ = {{"bin/KIVHostService.exe", "MZ service"},
                                                       {"manifest.json", "{}"}};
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

}  // namespace
}  // namespace kiv::host::maintenance
