// The embedded cabinet copied out of a real installer database: whole within its limit, refused one
// byte over, ended by a done context with the partial file left, never written over.
#include "host/maintenance/cabinet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host/custody/fixture_testing.h"
#include "host/machineservice/refusal.h"
#include "platform/msi/msi_testing.h"

namespace kiv::host::maintenance {
namespace {

namespace fs = std::filesystem;
using machineservice::ErrAuthorityRefused;

class CabinetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_ = custody::testing::PackageFixture::Make();
    ASSERT_TRUE(f_);
    for (int i = 0; i < 200000; ++i) content_ += static_cast<char>('A' + i % 23);
    const std::string source = f_->root().path() + "/payload.cab";
    std::ofstream(source, std::ios::binary) << content_;
    msi_ = f_->root().path() + "/host-stage.msi";
    ASSERT_TRUE(platform::testing::MakeStreamDatabase(msi_, "payload.cab", source));
    candidate_ = f_->root().path() + "/candidate";
    fs::create_directories(candidate_);
    cab_ = candidate_ + "/acquisition.cab";
  }
  Status Copy(const Context& ctx, std::string_view name, uint64_t limit) {
    return CopyStageCabinet(ctx, f_->env, msi_, name, candidate_, limit);
  }
  std::unique_ptr<custody::testing::PackageFixture> f_;
  std::string content_, msi_, candidate_, cab_;
};

TEST_F(CabinetTest, CopiesTheWholeCabinetAtItsLimitAndRefusesOneByteMore) {
  ASSERT_TRUE(Copy(Context::Background(), "payload.cab", content_.size()));
  EXPECT_EQ(custody::testing::ReadWholeFile(cab_), content_);
  EXPECT_EQ(fs::status(cab_).permissions() & fs::perms::others_read, fs::perms::none);

  Status again = Copy(Context::Background(), "payload.cab", content_.size());
  ASSERT_FALSE(again) << "an existing cabinet is never written over";
  EXPECT_EQ(custody::testing::ReadWholeFile(cab_), content_);

  fs::remove(cab_);
  Status over = Copy(Context::Background(), "payload.cab", content_.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrAuthorityRefused())) << over.error().Text();
}

TEST_F(CabinetTest, RefusesUnsafeNamesMissingStreamsAndWhatIsNoDatabase) {
  for (const char* name : {"a'b.cab", "x]", "[x", "a/b", "a\\b", ""}) {
    Status s = Copy(Context::Background(), name, kCabinetLimit);
    ASSERT_FALSE(s) << name;
    EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused())) << name;
    EXPECT_FALSE(fs::exists(cab_)) << name << ": refused before anything is created";
  }
  Status missing = Copy(Context::Background(), "other.cab", kCabinetLimit);
  EXPECT_TRUE(Is(missing.error(), ErrAuthorityRefused()));
  fs::remove(cab_);
  std::ofstream(msi_, std::ios::binary | std::ios::trunc) << "not a database";
  Status broken = Copy(Context::Background(), "payload.cab", kCabinetLimit);
  EXPECT_TRUE(Is(broken.error(), ErrAuthorityRefused()));
  EXPECT_FALSE(fs::exists(cab_));
}

TEST_F(CabinetTest, ADoneContextEndsTheCopyWithItsErrorAndLeavesThePartialFile) {
  auto cancelled = WithCancel(Context::Background());
  cancelled.second();
  Status s = Copy(cancelled.first, "payload.cab", kCabinetLimit);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), Canceled())) << s.error().Text();
  EXPECT_TRUE(fs::exists(cab_));
  EXPECT_LT(custody::testing::ReadWholeFile(cab_).size(), content_.size());
}

}  // namespace
}  // namespace kiv::host::maintenance
