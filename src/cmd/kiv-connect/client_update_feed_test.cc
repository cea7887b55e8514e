// The self-test entry's view of the client self-update: records narrowed without mixing the two
// versions up, the transaction's files in the store's canonical form, and the fixture's probes in
// their order.
#include "cmd/kiv-connect/client_update_feed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "clients/devicelibrary/repository.h"
#include "clients/library/probe.h"
#include "clients/ruri/probe.h"
#include "clients/selfupdate/selftest.h"
#include "clients/selfupdate/store.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/store/probe.h"
#include "clients/vault/store/store.h"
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

// The device library's generation in the fixture, or none when it cannot be read.
std::optional<uint64_t> LibraryGeneration(const std::string& fixture) {
  Result<std::unique_ptr<clients::devicelibrary::DeviceRepository>> repo = clients::devicelibrary::OpenDeviceRepository(
      Context::Background(), fixture, [](const Context&) -> Result<Secret> { return clients::library::UpdateFixtureKey(); });
  if (!repo) return std::nullopt;
  Result<clients::devicelibrary::DeviceSnapshot> s = (*repo)->Snapshot();
  (void)(*repo)->Close();
  if (!s) return std::nullopt;
  return s->Generation;
}

TEST(ClientUpdateFeed, TheBuildsProbesRunTheLibrarysAfterTheVaultsAndBeforeTheLinks) {
  Fixture f;
  ClientUpdateFeed feed{Refusing(), ClientCompatibilityProbes()};
  const std::string base = f.install + "/transactions/" + std::string(kID);

  // The whole chain over one fixture: each level finds what the previous one of every probe left.
  const std::string chain = base + "/chain";
  ASSERT_EQ(::mkdir(chain.c_str(), 0700), 0);
  for (uint64_t level = 0; level <= 3; ++level) {
    Status s = feed.RunCompatibilityFixture(chain, level);
    ASSERT_TRUE(s) << level << ": " << s.error().Text();
    EXPECT_EQ(LibraryGeneration(chain), level + 1);
  }
  EXPECT_TRUE(std::filesystem::exists(clients::devicelibrary::DeviceLibraryPath(chain)));

  // The library's refusal ends the test with its own error: the vault's probe has run, the link's
  // has not (its level 1 finds no pins of level 0).
  const std::string ahead = base + "/library-ahead";
  ASSERT_EQ(::mkdir(ahead.c_str(), 0700), 0);
  ASSERT_TRUE(clients::library::ProbeUpdateCompatibility(ahead, 0));
  Status refused = feed.RunCompatibilityFixture(ahead, 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), clients::vault::privatefile::ErrStorageFailure())) << refused.error().Text();
  EXPECT_TRUE(std::filesystem::exists(clients::vault::UpdateFixtureVaultPath(ahead)));
  EXPECT_EQ(LibraryGeneration(ahead), 1u);
  Status link = clients::ruri::ProbeUpdateCompatibility(ahead, 1);
  ASSERT_FALSE(link);
  EXPECT_TRUE(Is(link.error(), clients::vault::ErrRecordMissing())) << link.error().Text();

  // The vault's refusal comes first: the library's store is never made.
  const std::string early = base + "/vault-refuses";
  ASSERT_EQ(::mkdir(early.c_str(), 0700), 0);
  EXPECT_FALSE(feed.RunCompatibilityFixture(early, 1));
  EXPECT_FALSE(std::filesystem::exists(clients::devicelibrary::DeviceLibraryPath(early)));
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
