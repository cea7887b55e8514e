// The staged payload copied into the new package folder: the manifest last, subfolders made,
// refusals before anything is written; the pending selection it publishes.
#include "host/maintenance/materialize.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "base/durable/durable.h"
#include "base/durable/kill_points_testing.h"
#include "host/custody/fixture_testing.h"
#include "host/custody/records.h"
#include "host/machineservice/refusal.h"
#include "platform/files/files.h"

namespace kiv::host::maintenance {
namespace {

namespace fs = std::filesystem;
using machineservice::ErrAuthorityRefused;

std::string Read(const std::string& path) { return custody::testing::ReadWholeFile(path); }

// What the step observer saw: whether the manifest was there after each file was copied.
std::vector<bool> manifest_seen;
std::string observed_manifest;

class MaterializeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_ = custody::testing::PackageFixture::Make();
    ASSERT_TRUE(f_);
    f_->Publish();
    Result<custody::Package> p = custody::OpenPackage(f_->env, "installed.json", false);
    ASSERT_TRUE(p) << p.error().Text();
    package_.emplace(std::move(*p));
    ASSERT_TRUE(package_->TakeLifetime(true));
    next_ = f_->installed;
    next_.PackageID = "1.5.0-x64";
    next_.Release = f_->installed.Release + 1;
    payload_ = UpdatePayloadFolder(*package_, next_.PackageID);
    target_ = f_->install + "/bin/1.5.0-x64";
  }
  void Put(const std::string& rel, const std::string& content) { f_->WriteFile(payload_ + "/" + rel, content); }
  Status Run() { return MaterializeUpdate(*package_, payload_, next_); }

  std::unique_ptr<custody::testing::PackageFixture> f_;
  std::optional<custody::Package> package_;
  custody::Installed next_;
  std::string payload_, target_;
};

TEST_F(MaterializeTest, CopiesEveryFileWithSubfoldersAndTheManifestLast) {
  Put("manifest.json", "{\"m\":1}");
  Put("KIVHostBroker.exe", "broker");
  Put("shadow/lib/libz.so", "zlib");
  Put("a.txt", "a");
  Status s = Run();
  ASSERT_TRUE(s) << s.error().Text();
  for (const char* rel : {"manifest.json", "KIVHostBroker.exe", "shadow/lib/libz.so", "a.txt"}) {
    EXPECT_EQ(Read(target_ + "/" + rel), Read(payload_ + "/" + rel)) << rel;
  }
  EXPECT_TRUE(fs::is_directory(target_ + "/shadow/lib"));
  EXPECT_EQ(fs::status(target_ + "/a.txt").permissions() & fs::perms::others_write, fs::perms::none);
}

TEST_F(MaterializeTest, TheManifestIsWrittenAfterEveryOtherFile) {
  Put("manifest.json", "{}");
  Put("z.txt", "z");
  Put("b/c.txt", "c");
  observed_manifest = f_->install + "/bin/.building-1.5.0-x64/manifest.json";
  manifest_seen.clear();
  durable::internal::SetStepObserverForTest([](std::string_view step) {
    if (step == "payload-file-copied") manifest_seen.push_back(fs::exists(observed_manifest));
  });
  Status s = Run();
  durable::internal::SetStepObserverForTest(nullptr);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(manifest_seen, (std::vector<bool>{false, false, true}));
}

TEST_F(MaterializeTest, APayloadWithoutManifestCopiesTheRestThenFails) {
  Put("one.txt", "1");
  Put("two/three.txt", "3");
  Status s = Run();
  ASSERT_FALSE(s);
  const std::string building = f_->install + "/bin/.building-1.5.0-x64";
  EXPECT_EQ(Read(building + "/one.txt"), "1");
  EXPECT_EQ(Read(building + "/two/three.txt"), "3");
  EXPECT_FALSE(fs::exists(building + "/manifest.json"));
  EXPECT_FALSE(fs::exists(target_)) << "an incomplete package never takes its name";
}

TEST_F(MaterializeTest, RefusesUnsafePayloadsAndRecords) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    bool folder_made;  // the new package folder exists afterwards
  };
  const std::vector<Row> rows = {
      {"a symbolic link", [this] { fs::create_symlink("/etc/passwd", payload_ + "/passwd"); }, false},
      {"a name with a colon", [this] { Put("a:b.txt", "x"); }, false},
      {"a file over 2 GiB",
       [this] {
         Put("big.bin", "");
         ASSERT_EQ(::truncate((payload_ + "/big.bin").c_str(), static_cast<off_t>(kPayloadFileLimit) + 1), 0);
       },
       false},
      {"an existing package folder of other files", [this] { f_->WriteFile(target_ + "/other.txt", "o"); }, true},
      {"an existing package folder of other bytes", [this] { f_->WriteFile(target_ + "/manifest.json", "{ }"); },
       true},
      {"another state schema", [this] { next_.StateSchema += 1; }, false},
      {"no newer release", [this] { next_.Release = f_->installed.Release; }, false},
      {"another installation", [this] { next_.InstallationID[0] ^= 1; }, false},
      {"no exclusive lifetime lock", [this] { ASSERT_TRUE(package_->ReleaseLifetime()); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(f_->install + "/maintenance/scratch");
    fs::remove_all(target_);
    SetUp();
    Put("manifest.json", "{}");
    row.arrange();
    Status s = Run();
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused())) << s.error().Text();
    EXPECT_EQ(fs::exists(target_), row.folder_made);
    EXPECT_NE(Read(target_ + "/manifest.json"), "{}") << "nothing is copied after the refusal";
  }
}

TEST_F(MaterializeTest, AKilledCopyLeavesNoPackageOrTheWholeOneAndTheNextRunFinishes) {
  Put("manifest.json", "{\"m\":2}");
  Put("KIVHostBroker.exe", "broker");
  Put("shadow/lib/libz.so", "zlib");
  auto complete = [this] {
    for (const char* rel : {"manifest.json", "KIVHostBroker.exe", "shadow/lib/libz.so"}) {
      if (Read(target_ + "/" + rel) != Read(payload_ + "/" + rel)) return false;
    }
    return true;
  };
  int kills = 0;
  for (int kill_at = 1; kill_at < 100; ++kill_at) {
    fs::remove_all(target_);
    fs::remove_all(f_->install + "/bin/.building-1.5.0-x64");
    std::optional<std::string> at = durable::testing::RunKilledAt(kill_at, [this] { return static_cast<bool>(Run()); });
    EXPECT_TRUE(!fs::exists(target_) || complete()) << "killed at " << at.value_or("the end");
    Status again = Run();
    ASSERT_TRUE(again) << "killed at " << at.value_or("the end") << ": " << again.error().Text();
    EXPECT_TRUE(complete());
    EXPECT_FALSE(fs::exists(f_->install + "/bin/.building-1.5.0-x64"));
    if (!at) break;
    ++kills;
  }
  EXPECT_GE(kills, 6) << "each file, each folder flush and the link are boundaries";
}

TEST_F(MaterializeTest, PendingSelectionNamesTheNextRecord) {
  ASSERT_TRUE(PublishUpdatePending(*package_, next_));
  EXPECT_EQ(Read(f_->install + "/maintenance/pending/installed.json"),
            custody::EncodeDurable(next_, custody::Installed::JsonTable()));
  next_.Release += 1;
  ASSERT_TRUE(PublishUpdatePending(*package_, next_)) << "an existing pending folder is fine";
  EXPECT_EQ(Read(f_->install + "/maintenance/pending/installed.json"),
            custody::EncodeDurable(next_, custody::Installed::JsonTable()));

  custody::Installed other = next_;
  other.InstallationID[3] ^= 1;
  EXPECT_TRUE(Is(PublishUpdatePending(*package_, other).error(), ErrAuthorityRefused()));
}

}  // namespace
}  // namespace kiv::host::maintenance
