// The offline account cache lease's Current and Publish over the real coordinator and journal.
#include <gtest/gtest.h>

#include "clients/identity/coordinator_testing.h"
#include "clients/identity/permits.h"
#include "clients/signin/errors.h"

namespace kiv::clients::identity {
namespace {

using namespace testing;  // NOLINT: the coordinator world's fixtures

class OfflineCacheLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w.SignIn();
    w.Rebuild();  // a new process: the journal recorded account A
  }
  // Runs fn inside the cache read, with the lease it lends.
  void Read(const std::function<void(const OfflineAccountCacheLease&)>& fn) {
    ASSERT_TRUE(w.coordinator->ReadOfflineAccountCache(w.Ctx(), [&](const std::shared_ptr<OfflineAccountCacheLease>& l) {
      lease = l;
      fn(*l);
      return Ok();
    }));
  }
  CoordinatorWorld w;
  std::shared_ptr<OfflineAccountCacheLease> lease;
};

TEST_F(OfflineCacheLeaseTest, CurrentOnlyWhileTheReadRuns) {
  const Context ctx = w.Ctx();
  Read([&](const OfflineAccountCacheLease& l) {
    EXPECT_TRUE(OfflineCacheCurrent(&l, &ctx));
    EXPECT_EQ(OfflineCachePrincipal(l), std::string(kTenant) + ":" + AccountA().objectID);
    EXPECT_TRUE(OfflineCachePublish(&l, &ctx, [] { return Ok(); }));
    EXPECT_FALSE(OfflineCachePublish(&l, &ctx, nullptr));
  });
  Status after = OfflineCacheCurrent(lease.get(), &ctx);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().SameAs(signin::ErrSessionLapsed()));
  EXPECT_FALSE(OfflineCacheCurrent(nullptr, &ctx));
}

TEST_F(OfflineCacheLeaseTest, PublishBracketsItsFunctionWithTwoChecks) {
  const Context ctx = w.Ctx();
  Read([&](const OfflineAccountCacheLease& l) {
    const Error failed = Error::New("publish failed");
    const int calls = w.journal->recover_account_calls;
    EXPECT_TRUE(OfflineCachePublish(&l, &ctx, [&]() -> Status { return Fail(failed); }).error().SameAs(failed));
    EXPECT_EQ(w.journal->recover_account_calls, calls + 1) << "a second check ran after a failed publish";
    // The coordinator retires account writes while fn runs: the second check refuses.
    Status lapsed_during = OfflineCachePublish(&l, &ctx, [&] {
      w.coordinator->lockSession().owner().retireAccountWritesLocked();
      return Ok();
    });
    ASSERT_FALSE(lapsed_during);
    EXPECT_TRUE(lapsed_during.error().SameAs(signin::ErrSessionLapsed()));
  });
}

TEST_F(OfflineCacheLeaseTest, ACustodyChangeOrARetiredCacheRefuses) {
  const Context ctx = w.Ctx();
  Read([&](const OfflineAccountCacheLease& l) {
    w.custody->Set([](custodyInspection& i) { i.CacheGeneration = kCacheGeneration + 1; });
    EXPECT_FALSE(OfflineCacheCurrent(&l, &ctx)) << "another custody generation";
    w.custody->Set([](custodyInspection& i) { i.CacheGeneration = kCacheGeneration; });
    EXPECT_TRUE(OfflineCacheCurrent(&l, &ctx));
    w.custody->SetFail(true);
    EXPECT_TRUE(Is(OfflineCacheCurrent(&l, &ctx).error(), signin::ErrCustodyUnavailable()));
    w.custody->SetFail(false);
    w.coordinator->lockSession().state().offlineCacheRetired = true;
    EXPECT_FALSE(OfflineCacheCurrent(&l, &ctx));
  });
}

}  // namespace
}  // namespace kiv::clients::identity
