// The self-test entry's view of the client self-update: records narrowed without mixing the two
// versions up, the transaction's files in the store's canonical form, and the fixture's probes in
// their order.
#include "cmd/kiv-connect/client_update_feed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes/bytes.h"
#include "clients/selfupdate/selftest.h"
#include "clients/selfupdate/store.h"
#include "clients/vault/privatefile/privatefile.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::cmd::kivconnect {
namespace {

namespace su = clients::selfupdate;

constexpr std::string_view kID = "0123456789abcdef0123456789abcdef";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

su::AdmissionSystem Refusing() {
  su::AdmissionSystem s;
  s.restrict_library_search = [] { return Ok(); };
  s.install_root = []() -> Result<std::string> { return Fail(Error::New("no install root")); };
  s.publisher_id = "publisher-test-1";
  return s;
}

struct Fixture {
  platform::TempRoot root = platform::TempRoot::Make(false).value();
  std::string install = root.path() + "/inst";
  std::vector<std::pair<std::string, uint64_t>> probed;
  ClientUpdateFeed feed{Refusing(), {[this](std::string_view folder, uint64_t level) {
                                       probed.emplace_back(std::string(folder), level);
                                       return Ok();
                                     }}};
  Fixture() {
    std::filesystem::create_directories(install + "/transactions/" + std::string(kID));
    std::filesystem::permissions(install, std::filesystem::perms::owner_all);
    std::filesystem::permissions(install + "/transactions", std::filesystem::perms::owner_all);
    std::filesystem::permissions(install + "/transactions/" + std::string(kID), std::filesystem::perms::owner_all);
  }
};

TEST(ClientUpdateFeed, ThePendingTransactionReachesTheEntryWithItsVersionsInPlace) {
  su::Installation record;
  record.DataRoot = "/home/u/.local/share/KivConnect";
  EXPECT_FALSE(EntryInstallation(record).Pending);
  su::Pending pending;
  pending.ID = std::string(kID);
  pending.Old.Artifact.sha256 = std::string(64, 'a');
  pending.New.Artifact.sha256 = std::string(64, 'b');
  pending.Phase = "selected";
  record.Pending = json::Ref<su::Pending>(pending);
  const Installation entry = EntryInstallation(record);
  EXPECT_EQ(entry.DataRoot, record.DataRoot);
  ASSERT_TRUE(entry.Pending);
  EXPECT_EQ(entry.Pending->ID, kID);
  EXPECT_EQ(entry.Pending->Old.ArtifactSHA256, std::string(64, 'a'));
  EXPECT_EQ(entry.Pending->New.ArtifactSHA256, std::string(64, 'b'));
  EXPECT_EQ(entry.Pending->Phase, "selected");
}

TEST(ClientUpdateFeed, TheTransactionsFilesAreTheStoresCanonicalRecords) {
  Fixture f;
  const std::string dir = f.install + "/transactions/" + std::string(kID);
  ASSERT_TRUE(clients::vault::privatefile::WritePrivateFile(dir + "/probe.json",
                                                            AsBytes(std::string(R"({"Step":2,"Contract":"c0de"})"))));
  Result<CompatibilityControl> control = f.feed.ReadCompatibilityControl(f.install, kID);
  ASSERT_TRUE(control) << control.error().Text();
  EXPECT_EQ(control->Step, 2u);
  EXPECT_EQ(control->Contract, "c0de");

  ProbeAcknowledgement ack{std::string(kID), std::string(64, 'b'), "c0de", "5ea1", 3};
  ASSERT_TRUE(f.feed.WriteProbeAcknowledgement(f.install, kID, ack));
  EXPECT_EQ(ReadFile(dir + "/ack.json"), "{\"Transaction\":\"" + std::string(kID) + "\",\"Artifact\":\"" +
                                             std::string(64, 'b') + "\",\"Contract\":\"c0de\",\"LiveSeal\":\"5ea1\",\"Step\":3}");
  EXPECT_EQ(f.feed.CompatibilityFixture(f.install, kID), dir + "/compatibility-data");
}

TEST(ClientUpdateFeed, TheLaterProbesRunAfterTheVaultsOnTheSameFixtureAndLevel) {
  Fixture f;
  const std::string fixture = f.feed.CompatibilityFixture(f.install, kID);
  ASSERT_EQ(::mkdir(fixture.c_str(), 0700), 0);
  Status level0 = f.feed.RunCompatibilityFixture(fixture, 0);
  ASSERT_TRUE(level0) << level0.error().Text();
  ASSERT_TRUE(f.feed.RunCompatibilityFixture(fixture, 1));
  EXPECT_EQ(f.probed, (std::vector<std::pair<std::string, uint64_t>>{{fixture, 0}, {fixture, 1}}));
  // Level 4 is refused before any probe touches anything.
  const std::string other = f.install + "/transactions/" + std::string(kID) + "/other-fixture";
  Status refused = f.feed.RunCompatibilityFixture(other, 4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "client data compatibility verification failed");
  EXPECT_EQ(f.probed.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(other));
  // A level whose predecessor never ran fails in the vault's probe, and the later ones do not run.
  EXPECT_FALSE(f.feed.RunCompatibilityFixture(other, 1));
  EXPECT_EQ(f.probed.size(), 2u);
}

TEST(ClientUpdateFeed, AnAdmissionRefusedIsTheEntrysRefusal) {
  Fixture f;
  Result<ProbeAdmitted> admitted = f.feed.ProbeAdmission(kID);
  ASSERT_FALSE(admitted);
  EXPECT_EQ(admitted.error().Text(), "no install root");
  EXPECT_FALSE(f.feed.Read(f.install));  // no installation.json
}

}  // namespace
}  // namespace kiv::cmd::kivconnect
