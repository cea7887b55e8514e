// The payload pinned against the inventory: exactly its files at their sizes, each pinned with
// its folders, nothing held after a refusal.
#include "host/maintenance/payload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/custody/fixture_testing.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::maintenance {
namespace {

namespace fs = std::filesystem;
using machineservice::ErrAuthorityRefused;

// The descriptors this process holds open.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class PinPayloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_ = custody::testing::PackageFixture::Make();
    ASSERT_TRUE(f_);
    payload_ = f_->root().path() + "/scratch/1.5.0-x64/payload";
    Put("manifest.json", "{}");
    Put("bin/KIVHostBroker.exe", "broker image");
    Put("bin/lib/libz.so", "zlib");
  }
  void Put(const std::string& rel, const std::string& content) {
    f_->WriteFile(payload_ + "/" + rel, content);
    inventory_.push_back({rel, static_cast<int64_t>(content.size()), custody::testing::Sha256Hex(content)});
  }
  std::unique_ptr<custody::testing::PackageFixture> f_;
  std::string payload_;
  std::vector<custody::InventoryEntry> inventory_;
};

TEST_F(PinPayloadTest, PinsEveryInventoryFileInLexicalOrder) {
  Result<PinnedPayload> pinned = PinUpdatePayload(f_->env, payload_, inventory_);
  ASSERT_TRUE(pinned) << pinned.error().Text();
  std::vector<std::string> names;
  for (const PayloadFile& file : pinned->files) {
    names.push_back(file.name);
    struct stat st {};
    ASSERT_EQ(::fstat(pinned->Reader(file).fd(), &st), 0);
    EXPECT_EQ(st.st_size, file.size) << file.name;
    struct stat on_disk {};
    ASSERT_EQ(::stat((payload_ + "/" + file.name).c_str(), &on_disk), 0);
    EXPECT_EQ(st.st_ino, on_disk.st_ino) << "the reader is the file itself";
  }
  EXPECT_EQ(names, (std::vector<std::string>{"bin/KIVHostBroker.exe", "bin/lib/libz.so", "manifest.json"}));
  EXPECT_GT(pinned->held.size(), pinned->files.size()) << "the folders down to each file are held too";
}

TEST_F(PinPayloadTest, RefusesAnythingButTheInventoryAndHoldsNothingAfterwards) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Row> rows = {
      {"an extra file", [this] { f_->WriteFile(payload_ + "/extra.txt", "x"); }},
      {"a missing file", [this] { fs::remove(payload_ + "/bin/lib/libz.so"); }},
      {"a file one byte longer", [this] { f_->WriteFile(payload_ + "/bin/lib/libz.so", "zlib!"); }},
      {"a file others may write", [this] { ::chmod((payload_ + "/bin/lib/libz.so").c_str(), 0666); }},
      {"a symbolic link",
       [this] {
         fs::remove(payload_ + "/manifest.json");
         fs::create_symlink(payload_ + "/bin/lib/libz.so", payload_ + "/manifest.json");
       }},
      {"an inventory naming a file twice", [this] { inventory_.push_back(inventory_.front()); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    inventory_.clear();
    SetUp();
    row.arrange();
    const size_t before = OpenDescriptors();
    Result<PinnedPayload> pinned = PinUpdatePayload(f_->env, payload_, inventory_);
    ASSERT_FALSE(pinned);
    EXPECT_TRUE(Is(pinned.error(), ErrAuthorityRefused())) << pinned.error().Text();
    EXPECT_EQ(OpenDescriptors(), before) << "no handle stays open";
  }
}

}  // namespace
}  // namespace kiv::host::maintenance
