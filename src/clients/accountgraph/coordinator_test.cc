// The purpose coordinator and the transactions beside it, over real vaults: the refusing
// operations, tokens of another store or an earlier epoch, and the clone and migration
// transactions that no plan reaches.
#include "clients/accountgraph/coordinator.h"

#include <type_traits>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/timefmt/timefmt.h"
#include "clients/accountgraph/graph_testing.h"
#include "clients/accountgraph/store_testing.h"

namespace kiv::clients::accountgraph {
namespace {

// A service operation is not an admitted operation, nor the other way round.
static_assert(!std::is_convertible_v<NativeServiceOperation, NativeAdmittedOperation>);
static_assert(!std::is_convertible_v<NativeAdmittedOperation, NativeServiceOperation>);

profile::SyncRecord TagChange(const std::string& name) {
  profile::SyncRecord r;
  r.Tag.emplace(testing::Tag(name));
  r.Tag->Revision = {};
  return r;
}

class CoordinatorTest : public testing::DataRootTest {
 protected:
  CoordinatorTest() : clock_(*timefmt::Parse("2026-03-02T10:00:00.000Z")) {}
  void SetUp() override {
    DataRootTest::SetUp();
    access_ = Create(Account(1), &clock_);
  }
  void TearDown() override { access_.Store->Close(); }
  std::string Vault() {
    std::string out;
    EXPECT_TRUE((*managedStoreForAccess(access_))->Hold([&](vault::ManagedHold& hold) {
      vault::Records r = CopyRecords(hold.records());
      for (const auto& [k, v] : r) out += k + "=" + testing::Text(r, k) + "\n";
      vault::WipeRecords(r);
      return Ok();
    }));
    return out;
  }
  FakeClock clock_;
  Access access_;
};

TEST_F(CoordinatorTest, TheAccessHoldsTheCoordinatorAndTransactionsOfItsStore) {
  ASSERT_TRUE(access_.Purpose && access_.Clone && access_.Migration);
  EXPECT_TRUE(OwnPurposeCoordinator(access_.Purpose.get(), managedStoreForAccess(access_)->get()));
}

TEST_F(CoordinatorTest, RefusingOperationsRefuseOnAWritableStore) {
  ASSERT_TRUE(access_.Purpose->PrepareLocal({{TagChange("a")}, std::nullopt}));
  EXPECT_TRUE(Is(access_.Purpose->BeginAdmitted({0, 0}).error(), ErrUnavailable()));
  EXPECT_TRUE(Is(access_.Purpose->PrepareAcknowledgement(0).error(), ErrUnavailable()));
  NativeBaselineInstall b;
  b.ETag = "e";
  EXPECT_TRUE(Is(access_.Purpose->PrepareBaseline(b, 0).error(), ErrUnavailable()));
  EXPECT_TRUE(Is(access_.Purpose->PrepareAdmitted(NativeAdmittedOperation{}, {}).error(), ErrUnavailable()));
}

TEST_F(CoordinatorTest, ALocalChangePreparedBeforeADeletionIsRefusedAfterIt) {
  Result<VerifiedLocalChangeSet> plan = access_.Purpose->PrepareLocal({{TagChange("a")}, std::nullopt});
  ASSERT_TRUE(plan);
  ASSERT_TRUE(access_.Lifecycle->BeginDeletion({"AAAAAAAAAAAAAAAAAAAAAA", std::string(64, 'd')}));
  const std::string before = Vault();
  EXPECT_TRUE(Is(access_.Local->Apply(*plan).error(), ErrUnavailable()));
  EXPECT_EQ(Vault(), before);
  EXPECT_TRUE(Is(access_.Purpose->PrepareLocal({{TagChange("b")}, std::nullopt}).error(), ErrReadOnly()));
}

TEST_F(CoordinatorTest, ATokenOfAnotherStoreIsRefused) {
  Access local = Create(Local(), &clock_);
  Result<VerifiedLocalChangeSet> plan = local.Purpose->PrepareLocal({{TagChange("a")}, std::nullopt});
  ASSERT_TRUE(plan);
  const std::string before = Vault();
  EXPECT_TRUE(Is(access_.Local->Apply(*plan).error(), ErrUnavailable()));
  EXPECT_EQ(Vault(), before);
  EXPECT_TRUE(local.Local->Apply(*plan));
  local.Store->Close();
}

TEST_F(CoordinatorTest, CloneAndMigrationTransactionsApplyNothing) {
  const std::string before = Vault();
  EXPECT_TRUE(Is(access_.Clone->Apply(VerifiedClonePlan{}).error(), ErrUnavailable()));
  EXPECT_TRUE(Is(access_.Migration->Apply(VerifiedMigrationCheckpoint{}).error(), ErrUnavailable()));
  EXPECT_EQ(Vault(), before);
}

TEST_F(CoordinatorTest, LookupCommitted) {
  EXPECT_TRUE(Is(access_.Clone->LookupCommitted("not-a-service-id").error(), ErrUnavailable()));
  Result<CloneLookup> none = access_.Clone->LookupCommitted("AAAAAAAAAAAAAAAAAAAAAA");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->found);
  ASSERT_TRUE(access_.Lifecycle->BeginDeletion({"AAAAAAAAAAAAAAAAAAAAAA", std::string(64, 'd')}));
  EXPECT_TRUE(Is(access_.Clone->LookupCommitted("AAAAAAAAAAAAAAAAAAAAAA").error(), ErrInvalidLifecycleTransition()));
  std::shared_ptr<CloneTx> clone = access_.Clone;
  access_.Store->Close();
  EXPECT_TRUE(Is(clone->LookupCommitted("AAAAAAAAAAAAAAAAAAAAAA").error(), vault::ErrLocked()));
  EXPECT_TRUE(Is(lookupCommittedClone(nullptr, "AAAAAAAAAAAAAAAAAAAAAA").error(), ErrUnavailable()));
}

}  // namespace
}  // namespace kiv::clients::accountgraph
