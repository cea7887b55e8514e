// The client update self-test with the programs' own parts, under an Xvfb of this binary: the
// identity runtime's and the platform share's probes over a real fixture folder, the private
// folder step, and the health window as a web view window of the window shell's GTK application.
// The update service (admission, records, seals, acknowledgement) is the test's.
#include "cmd/common/update_parts.h"

#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/updatefeed/feed.h"
#include "platform/roots/temp_root_testing.h"
#include "shell/webview/display_testing.h"

namespace kiv::cmd {
namespace {

namespace fs = std::filesystem;

class XServer : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(display_.Start(), ""); }
  void TearDown() override { display_.Stop(); }

 private:
  shell::webview::TestDisplay display_;
};
[[maybe_unused]] auto* const kXServer = ::testing::AddGlobalTestEnvironment(new XServer);

const std::string kTx = "0123456789abcdef0123456789abcdef";
const std::string kOld = std::string(64, 'a');
const std::string kNew = std::string(64, 'b');

// The update service of one pending transaction in phase "selected" under `root`.
class Feed final : public UpdateFeed {
 public:
  explicit Feed(std::string root) : root_(std::move(root)) {
    installation.DataRoot = root_ + "/data";
    installation.Pending = PendingTransaction{kTx, {kOld}, {kNew}, "selected"};
  }
  Result<ProbeAdmitted> ProbeAdmission(std::string_view) override {
    return ProbeAdmitted{root_, [] {}, installation};
  }
  Result<CompatibilityControl> ReadCompatibilityControl(std::string_view, std::string_view) override {
    return CompatibilityControl{step, ""};
  }
  std::string CompatibilityFixture(std::string_view root, std::string_view tx) override {
    return std::string(root) + "/transactions/" + std::string(tx) + "/compatibility-data";
  }
  // The fixture folder as the vault's probe leaves it: a private folder.
  Status RunCompatibilityFixture(std::string_view folder, uint64_t) override {
    fs::create_directories(std::string(folder));
    for (fs::path p = folder; p.string().size() > root_.size(); p = p.parent_path()) ::chmod(p.c_str(), 0700);
    return Ok();
  }
  Result<std::string> LiveDataSeal(std::string_view) override {
    if (seals.empty()) return Fail(Error::New("seal failed"));
    std::string s = seals.front();
    seals.pop_front();
    return s;
  }
  Result<Installation> Read(std::string_view) override { return installation; }
  Status WriteProbeAcknowledgement(std::string_view, std::string_view, const ProbeAcknowledgement& a) override {
    ack = a;
    return Ok();
  }
  std::string Text(std::string_view key) override { return key == "health" ? "Checking Kiv Connect" : ""; }

  Installation installation;
  uint64_t step = 0;
  std::deque<std::string> seals;
  std::optional<ProbeAcknowledgement> ack;

 private:
  std::string root_;
};

class ClientUpdateParts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((root_.path() + "/upd").c_str(), 0700), 0);
    deps_.feed = &feed_;
    deps_.executable = [this]() -> Result<std::string> {
      return root_.path() + "/upd/versions/" + kNew + "/payload/KivConnect.exe";
    };
    BindClientUpdateParts(deps_, root_.roots());
  }
  Status Run(const std::string& option) {
    feed_.ack.reset();
    deps_.args = {option, kTx};
    StartTaken taken = runClientUpdateEntry(deps_);
    EXPECT_TRUE(taken.handled);
    return taken.error;
  }
  std::string Fixture() const { return root_.path() + "/upd/transactions/" + kTx + "/compatibility-data"; }

  platform::TempRoot root_ = platform::TempRoot::Make(false).value();
  Feed feed_{root_.path() + "/upd"};
  UpdateEntryDeps deps_;
};

// The health test: the window opens, is visible when its page calls back, and the live data did
// not change: the acknowledgement carries the seal. A seal that changed while the window ran
// fails the test, and nothing is acknowledged.
TEST_F(ClientUpdateParts, TheHealthWindowPassesAndAChangedSealFails) {
  const std::string seal(64, '1');
  feed_.seals = {seal, seal};
  Status passed = Run("--kiv-update-health");
  ASSERT_TRUE(passed) << passed.error().Text();
  ASSERT_TRUE(feed_.ack);
  EXPECT_EQ(feed_.ack->LiveSeal, seal);
  EXPECT_EQ(feed_.ack->Artifact, kNew);
  struct stat st {};
  const std::string webview = root_.path() + "/upd/transactions/" + kTx + "/health-webview";
  ASSERT_EQ(::stat(webview.c_str(), &st), 0) << "the window's private folder";
  EXPECT_EQ(st.st_mode & 0077, 0u);

  feed_.seals = {seal, std::string(64, '2')};
  Status failed = Run("--kiv-update-health");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), p2p::updatefeed::ErrIncompatibleRelease())) << failed.error().Text();
  EXPECT_FALSE(feed_.ack);
}

// The compatibility test: level 0 writes the probes' fixtures, level 1 reads them back and
// passes; a fixture that the level before left changed fails the next level.
TEST_F(ClientUpdateParts, TheCompatibilityProbesPassOverTheirFixturesAndAChangedOneFails) {
  for (uint64_t step : {0, 1}) {
    feed_.step = step;
    Status s = Run("--kiv-update-compat");
    ASSERT_TRUE(s) << "level " << step << ": " << s.error().Text();
    ASSERT_TRUE(feed_.ack);
    EXPECT_EQ(feed_.ack->Step, step);
  }
  EXPECT_TRUE(fs::exists(Fixture() + "/identity/update-fixture.record"));
  EXPECT_TRUE(fs::exists(Fixture() + "/ruzozar/wrapped-seed"));
  // The platform share's device-seed wrap, one byte changed.
  const std::string seed = Fixture() + "/ruzozar/wrapped-seed";
  std::string bytes;
  {
    std::ifstream in(seed, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(bytes.empty());
  bytes[bytes.size() / 2] ^= 1;
  std::ofstream(seed, std::ios::binary | std::ios::trunc) << bytes;
  feed_.step = 2;
  Status failed = Run("--kiv-update-compat");
  EXPECT_FALSE(failed) << "a changed fixture passed";
  EXPECT_FALSE(feed_.ack);
}

}  // namespace
}  // namespace kiv::cmd
