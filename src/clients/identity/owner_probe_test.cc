#include "clients/identity/owner_probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/durable/durable.h"
#include "clients/identity/custodykey.h"
#include "clients/identity/errors.h"
#include "clients/identity/journal.h"
#include "clients/vault/privatefile/privatefile.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::identity {
namespace {

namespace pf = vault::privatefile;

constexpr std::string_view kTenant = "8f3e2a10-4b5c-4d6e-8f70-1a2b3c4d5e6f";

class UpdateProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempRoot> root = platform::TempRoot::Make();
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    folder_ = root_->path() + "/probe";
    ASSERT_TRUE(pf::PreparePrivateDirectory(folder_));
  }
  Status Step(uint64_t n, const std::string& folder = "") {
    return ProbeUpdateCompatibility(folder.empty() ? folder_ : folder, n, std::string(kTenant),
                                    platform::DataProtection(root_->roots()));
  }
  custodyRootState State() {
    auto custody = newWindowsInternalCustody(folder_ + "/identity/custody.dpapi", kProductNamespace,
                                             kSDKAccessibility, platform::DataProtection(root_->roots()));
    EXPECT_TRUE(custody);
    Result<custodyRootState> s = (*custody)->loadState(Context::Background());
    EXPECT_TRUE(s);
    return s ? *s : custodyRootState{};
  }
  std::string Fixture() const { return folder_ + "/identity/update-fixture.record"; }
  std::optional<platform::TempRoot> root_;
  std::string folder_;
};

TEST_F(UpdateProbeTest, StepsFollowOneAnother) {
  ASSERT_TRUE(Step(0)) << Step(0).error().Text();
  EXPECT_EQ(State().LastAccount.sdkIdentifier, "1");
  EXPECT_EQ(State().LastAccount.objectID, kFixtureObjectID);
  Result<Bytes> record = durable::ReadFileBounded(Fixture(), 16384);
  ASSERT_TRUE(record);
  EXPECT_NE(std::string(AsText(*record)).find("\"sequence\":1"), std::string::npos);

  Status one = Step(1);
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(State().LastAccount.sdkIdentifier, "2");
  record = durable::ReadFileBounded(Fixture(), 16384);
  ASSERT_TRUE(record);
  EXPECT_NE(std::string(AsText(*record)).find("\"sequence\":2"), std::string::npos);
}

TEST_F(UpdateProbeTest, SkippingAStepIsBlocked) {
  ASSERT_TRUE(Step(0));
  Status two = Step(2);
  ASSERT_FALSE(two);
  EXPECT_TRUE(two.error().SameAs(ErrJournalBlocked())) << two.error().Text();
}

TEST_F(UpdateProbeTest, AFixtureOfAnotherKindOrCustodyIsBlocked) {
  ASSERT_TRUE(Step(0));
  const Bytes good = *durable::ReadFileBounded(Fixture(), 16384);
  std::string text(AsText(good));
  text.replace(text.find("\"fence\""), 7, "\"purge\"");
  ASSERT_TRUE(pf::WritePrivateFile(Fixture(), AsBytes(text)));
  Status changed = Step(1);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().SameAs(ErrJournalBlocked()));

  // A record sealed under another custody key: step 0 of another folder.
  const std::string other = root_->path() + "/other";
  ASSERT_TRUE(pf::PreparePrivateDirectory(other));
  ASSERT_TRUE(Step(0, other));
  Result<Bytes> foreign = durable::ReadFileBounded(other + "/identity/update-fixture.record", 16384);
  ASSERT_TRUE(foreign);
  ASSERT_TRUE(pf::WritePrivateFile(Fixture(), *foreign));
  Status sealed_elsewhere = Step(1);
  ASSERT_FALSE(sealed_elsewhere);
  EXPECT_TRUE(sealed_elsewhere.error().SameAs(ErrJournalBlocked())) << sealed_elsewhere.error().Text();
}

TEST_F(UpdateProbeTest, ADeletedCustodyKeyBlocksTheNextStep) {
  ASSERT_TRUE(Step(0));
  ASSERT_EQ(::unlink((folder_ + "/identity/custody.dpapi").c_str()), 0);
  Status next = Step(1);
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().SameAs(ErrJournalBlocked())) << next.error().Text();
}

}  // namespace
}  // namespace kiv::clients::identity
