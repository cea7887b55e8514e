// The candidate reader over a real spool: download into the spool or reuse of what is there, the
// size check before the publisher check, extraction only when the payload is missing, no
// "host-stage.msi" after a failed or killed download, and the progress reports.
#include "host/maintenance/reader.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/durable/kill_points_testing.h"
#include "host/custody/fixture_testing.h"
#include "host/custody/statestore.h"
#include "host/machineservice/refusal.h"
#include "platform/filesecurity/filesecurity.h"

namespace kiv::host::maintenance {
namespace {

namespace fs = std::filesystem;
using machineservice::ErrAuthorityRefused;

std::string Read(const std::string& path) { return custody::testing::ReadWholeFile(path); }

TEST(UpdateProgressWriter, ReportsTheFirstWriteThenAtMostOnceASecond) {
  FakeClock clock;
  std::vector<int64_t> reports;
  const std::string path = fs::temp_directory_path() / ("kiv-progress-" + std::to_string(::getpid()));
  durable::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(out.valid());
  UpdateProgressWriter writer(out.get(), [&](int64_t n) { reports.push_back(n); }, clock);
  const std::string chunk(100, 'x');
  const std::vector<Duration> steps = {Duration::zero(),          std::chrono::milliseconds(500),
                                       std::chrono::milliseconds(500), std::chrono::milliseconds(1),
                                       std::chrono::milliseconds(999), std::chrono::seconds(5)};
  for (Duration step : steps) {
    clock.Advance(step);
    Result<size_t> n = writer.Write(AsBytes(chunk));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, chunk.size());
  }
  // At 0 (first), 1.001 s (more than a second after 0), 7 s; not at 0.5, 1.0 or 2.0 s.
  EXPECT_EQ(reports, (std::vector<int64_t>{100, 400, 600}));
  EXPECT_EQ(writer.total(), 600);
  EXPECT_EQ(Read(path).size(), 600u);
  fs::remove(path);
}

class ReaderTest : public ::testing::Test {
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
    spool_ = broker + "/update-spool";
    msi_ = std::string(300, 'M');
    artifact_ = {"kiv-host-1.5.0.msi", msi_.size(), std::string(64, 'a')};
    folder_ = spool_ + "/" + artifact_.sha256;
    identity_.PackageID = "1.5.0-x64";
    identity_.Files = {{"manifest.json", 2, std::string(64, '1')}, {"bin/a.exe", 3, std::string(64, '2')}};

    checks_.verify = [this](const Context&, const platform::PinnedHandle& msi) -> Result<Bytes> {
      calls_.push_back("verify");
      EXPECT_EQ(msi.path(), folder_ + "/host-stage.msi");
      return Bytes(AsBytes("identity").begin(), AsBytes("identity").end());
    };
    checks_.parse = [this](ByteView) -> Result<SignedIdentity> { return identity_; };
    checks_.stage_layout = [this](const platform::PinnedHandle&, const SignedIdentity&) {
      calls_.push_back("layout");
      return Ok();
    };
    checks_.extract = [this](const Context&, const platform::PinnedHandle&, const std::string& candidate,
                             const SignedIdentity&) {
      calls_.push_back("extract");
      Put(candidate + "/payload/manifest.json", "{}");
      Put(candidate + "/payload/bin/a.exe", "abc");
      return Ok();
    };
  }
  // Writes a file as root, mode 0644, making only the folders that are missing.
  static void Put(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), 0644);
  }
  // Puts a package into the candidate's spool folder as an earlier run left it.
  void Spooled(const std::string& content) {
    ASSERT_TRUE(custody::CreateUpdateSpool(*package_));
    Result<platform::SecurityDescriptor> sd = platform::ParseSDDL(kCandidateSDDL);
    ASSERT_TRUE(sd);
    ASSERT_TRUE(platform::CreateFolderWithSecurity(folder_, *sd, f_->env.ids));
    Put(folder_ + "/host-stage.msi", content);
  }
  // A transport that sends the package in 100-byte pieces and fails after `cut` bytes.
  ArtifactDownload Transport(size_t cut = std::string::npos) {
    return [this, cut](const Context&, const custody::FeedArtifact& a, uint64_t limit,
                       UpdateProgressWriter& writer) -> Status {
      calls_.push_back("download");
      EXPECT_EQ(a, artifact_);
      EXPECT_EQ(limit, kArtifactLimit);
      for (size_t at = 0; at < msi_.size(); at += 100) {
        if (at >= cut) return Fail(Error::New("connection reset"));
        if (!writer.Write(AsBytes(std::string_view(msi_).substr(at, 100)))) return Fail(Error::New("write"));
      }
      return Ok();
    };
  }
  Result<HostUpdatePackage> Open(std::optional<ArtifactDownload> transport) {
    HostUpdateReader reader(*package_, std::move(transport), checks_, clock_);
    reader.SetProgress([this](int64_t n) { progress_.push_back(n); });
    Result<HostUpdatePackage> opened = reader.Open(Context::Background(clock_), artifact_);
    root_ = reader.candidate_root();
    return opened;
  }

  FakeClock clock_;
  std::unique_ptr<custody::testing::PackageFixture> f_;
  std::optional<custody::Package> package_;
  std::string spool_, folder_, msi_, root_;
  custody::FeedArtifact artifact_;
  SignedIdentity identity_;
  CandidateChecks checks_;
  std::vector<std::string> calls_;
  std::vector<int64_t> progress_;
};

TEST_F(ReaderTest, DownloadsLaysOutAndPinsThenReusesTheSpool) {
  Result<HostUpdatePackage> opened = Open(Transport());
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(calls_, (std::vector<std::string>{"download", "verify", "layout", "extract"}));
  EXPECT_EQ(Read(folder_ + "/host-stage.msi"), msi_);
  EXPECT_FALSE(fs::exists(folder_ + "/host-stage.msi.partial"));
  EXPECT_EQ(root_, folder_);
  EXPECT_EQ(progress_, (std::vector<int64_t>{100, 300}))
      << "the first write reports; the clock did not move; the end gives the count downloaded";
  std::vector<std::string> names;
  for (const PayloadFile& file : opened->pinned.files) names.push_back(file.name);
  EXPECT_EQ(names, (std::vector<std::string>{"host-stage.msi", "bin/a.exe", "manifest.json"}));
  EXPECT_EQ(opened->artifact().size, static_cast<int64_t>(msi_.size()));
  struct stat st {};
  ASSERT_EQ(::fstat(opened->pinned.Reader(opened->pinned.files[1]).fd(), &st), 0);
  EXPECT_EQ(st.st_size, 3);

  // A later run finds both in the spool: no download, no extraction, and no transport needed.
  calls_.clear();
  progress_.clear();
  Result<HostUpdatePackage> again = Open(std::nullopt);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(calls_, (std::vector<std::string>{"verify", "layout"}));
  EXPECT_EQ(progress_, std::vector<int64_t>{300}) << "the spooled package stands whole";
}

TEST_F(ReaderTest, APackageWithoutPayloadIsExtractedWithoutDownloading) {
  Spooled(msi_);
  Result<HostUpdatePackage> opened = Open(std::nullopt);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(calls_, (std::vector<std::string>{"verify", "layout", "extract"}));
}

TEST_F(ReaderTest, RefusalsAndFailedDownloadsLeaveNoPackage) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::optional<ArtifactDownload> transport;
    std::vector<std::string> calls;
    bool refused;      // ErrAuthorityRefused (else the transport's error)
    bool msi_remains;  // host-stage.msi is in the spool afterwards
  };
  const std::vector<Row> rows = {
      {"no transport and nothing in the spool", [] {}, std::nullopt, {}, true, false},
      {"a download cut short", [] {}, Transport(150), {"download"}, false, false},
      {"a spool package one byte short",
       [this] { Spooled(msi_.substr(1)); }, Transport(), {}, true, true},
      {"a digest that is no digest", [this] { artifact_.sha256 = "../../../../etc"; }, Transport(), {}, true, false},
      {"a payload of another inventory",
       [this] { identity_.Files.push_back({"extra.dll", 1, std::string(64, '3')}); }, Transport(),
       {"download", "verify", "layout", "extract"}, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    calls_.clear();
    row.arrange();
    Result<HostUpdatePackage> opened = Open(row.transport);
    ASSERT_FALSE(opened);
    EXPECT_EQ(Is(opened.error(), ErrAuthorityRefused()), row.refused) << opened.error().Text();
    EXPECT_EQ(calls_, row.calls);
    EXPECT_EQ(fs::exists(folder_ + "/host-stage.msi"), row.msi_remains);
    EXPECT_FALSE(fs::exists(folder_ + "/host-stage.msi.partial"));
    EXPECT_FALSE(fs::exists(spool_ + "/etc"));
  }
  // After the cut download the next run downloads again.
  SetUp();
  progress_.clear();
  ASSERT_FALSE(Open(Transport(150)));
  EXPECT_EQ(progress_, (std::vector<int64_t>{100, 200})) << "a cut download reports what it wrote";
  calls_.clear();
  Result<HostUpdatePackage> again = Open(Transport());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(calls_.front(), "download");
}

TEST_F(ReaderTest, AKilledDownloadLeavesNoPackageOrTheWholeOne) {
  int kills = 0;
  for (int kill_at = 1; kill_at < 50; ++kill_at) {
    fs::remove_all(folder_);
    std::optional<std::string> at =
        durable::testing::RunKilledAt(kill_at, [this] { return static_cast<bool>(Open(Transport())); });
    if (fs::exists(folder_ + "/host-stage.msi")) {
      EXPECT_EQ(Read(folder_ + "/host-stage.msi"), msi_) << "killed at " << at.value_or("the end");
    }
    calls_.clear();
    Result<HostUpdatePackage> again = Open(Transport());
    ASSERT_TRUE(again) << "killed at " << at.value_or("the end") << ": " << again.error().Text();
    EXPECT_EQ(Read(folder_ + "/host-stage.msi"), msi_);
    if (!at) break;
    ++kills;
  }
  EXPECT_GE(kills, 3) << "written, flushed and linked are boundaries";
}

}  // namespace
}  // namespace kiv::host::maintenance
