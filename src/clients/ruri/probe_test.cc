#include "clients/ruri/probe.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "clients/ruri/custody.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/records.h"
#include "clients/vault/store/probe.h"
#include "clients/vault/store/store.h"
#include "clients/vault/store/store_testing.h"

namespace kiv::clients::ruri {
namespace {

const std::string kPin1 = "00000000-0000-4000-8000-000000000001";
const std::string kPin2 = "00000000-0000-4000-8000-000000000002";

class RuriUpdateProbeTest : public vault::testing::VaultFolderTest {
 protected:
  void SetUp() override {
    VaultFolderTest::SetUp();
    ASSERT_TRUE(vault::ProbeUpdateCompatibility(dir_, 0));
  }

  std::string Key(const std::string& ref) { return *principalPrefix(kUpdateFixturePrincipal) + "pin/" + ref; }

  // Runs `fn` over the fixture vault's open store.
  void WithStore(const std::function<void(vault::Store&)>& fn) {
    Result<std::unique_ptr<vault::Store>> s = vault::Store::OpenWithMode(
        vault::UpdateFixtureVaultPath(dir_), AsBytes(vault::kUpdateFixturePassphrase), false);
    ASSERT_TRUE(s) << s.error().Text();
    fn(**s);
    ASSERT_TRUE((*s)->Close());
  }

  HostPinRecord Read(const std::string& ref) {
    HostPinRecord pin;
    WithStore([&](vault::Store& s) {
      EXPECT_TRUE(s.View(Key(ref), [&](ByteView v) { return decodeJSON(AsText(v), pin); }));
    });
    return pin;
  }
};

TEST_F(RuriUpdateProbeTest, EachLevelReadsThePreviousOnesRevisionAndWritesTheNext) {
  ASSERT_TRUE(ProbeUpdateCompatibility(dir_, 0));
  HostPinRecord one = Read(kPin1), two = Read(kPin2);
  EXPECT_EQ(one.LocalRevision, 1U);
  EXPECT_EQ(two.LocalRevision, 1U);
  EXPECT_EQ(one.State, PinState::kServing);
  EXPECT_EQ(two.State, PinState::kRevocationRetained);
  EXPECT_EQ(one.Principal, kUpdateFixturePrincipal);
  EXPECT_TRUE(validRecord(PinState::kServing, one));
  EXPECT_EQ(one.KeyRef, keyReference(one.Enrollment.DevicePub));
  // The synthetic keys are the same at every level: the rewrite keeps the binding.
  const std::string binding = one.BindingSigB64;

  ASSERT_TRUE(vault::ProbeUpdateCompatibility(dir_, 1));
  ASSERT_TRUE(ProbeUpdateCompatibility(dir_, 1));
  EXPECT_EQ(Read(kPin1).LocalRevision, 2U);
  EXPECT_EQ(Read(kPin2).LocalRevision, 2U);
  EXPECT_EQ(Read(kPin1).BindingSigB64, binding);

  // Level 1 again finds revision 2; level 3 before level 2 finds it too.
  for (std::uint64_t level : {1, 3}) {
    Status again = ProbeUpdateCompatibility(dir_, level);
    ASSERT_FALSE(again) << level;
    EXPECT_TRUE(again.error().SameAs(ErrUnavailable())) << again.error().Text();
  }
  ASSERT_TRUE(ProbeUpdateCompatibility(dir_, 2));
  EXPECT_EQ(Read(kPin2).LocalRevision, 3U);
}

TEST_F(RuriUpdateProbeTest, Refusals) {
  ASSERT_TRUE(ProbeUpdateCompatibility(dir_, 0));
  // Pin 2 stored serving where the fixture expects revocation retained: pin 1 still advances.
  HostPinRecord two = Read(kPin2);
  two.State = PinState::kServing;
  ASSERT_TRUE(validRecord(PinState::kServing, two));
  WithStore([&](vault::Store& s) {
    ASSERT_TRUE(s.Update([&](vault::Tx& tx) { return tx.Put(Key(kPin2), AsBytes(*encodeJSON(two))); }));
  });
  Status wrong_state = ProbeUpdateCompatibility(dir_, 1);
  ASSERT_FALSE(wrong_state);
  EXPECT_TRUE(wrong_state.error().SameAs(ErrUnavailable()));
  EXPECT_EQ(Read(kPin1).LocalRevision, 2U);

  // Another principal in the stored record.
  HostPinRecord one = Read(kPin1);
  one.LocalRevision = 1;
  one.Principal = "00000000-0000-0000-0000-000000000001:00000000-0000-0000-0000-000000000003";
  WithStore([&](vault::Store& s) {
    ASSERT_TRUE(s.Update([&](vault::Tx& tx) { return tx.Put(Key(kPin1), AsBytes(*encodeJSON(one))); }));
  });
  EXPECT_TRUE(ProbeUpdateCompatibility(dir_, 1).error().SameAs(ErrUnavailable()));

  // A missing pin is the vault's error.
  WithStore([&](vault::Store& s) {
    ASSERT_TRUE(s.Update([&](vault::Tx& tx) {
      tx.Delete(Key(kPin1));
      return Ok();
    }));
  });
  Status missing = ProbeUpdateCompatibility(dir_, 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), vault::ErrRecordMissing())) << missing.error().Text();

  // No fixture vault at all.
  Status none = ProbeUpdateCompatibility(dir_ + "/absent", 0);
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace kiv::clients::ruri
