#include "clients/accountgraph/author.h"

#include <string>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/timefmt/timefmt.h"
#include "clients/accountgraph/graph_testing.h"
#include "clients/accountgraph/local.h"
#include "clients/accountgraph/store_testing.h"

namespace kiv::clients::accountgraph {
namespace {

class AuthorTest : public testing::DataRootTest {
 protected:
  AuthorTest() : clock_(*timefmt::Parse("2026-03-02T10:00:00.000Z")) {}
  void SetUp() override {
    DataRootTest::SetUp();
    access_ = Create(Account(1), &clock_);
  }
  void TearDown() override {
    if (access_.Store) access_.Store->Close();
  }
  std::string Stored(std::string_view key) {
    std::string out;
    EXPECT_TRUE((*managedStoreForAccess(access_))->Hold([&](vault::ManagedHold& hold) {
      vault::Records r = CopyRecords(hold.records());
      out = testing::Text(r, key);
      vault::WipeRecords(r);
      return Ok();
    }));
    return out;
  }
  void Reopen() {
    access_.Store->Close();
    Result<Access> a = OpenManagedGraph(Account(1), testing::PassphraseBytes(), testing::Cheap(&clock_));
    ASSERT_TRUE(a) << a.error().Text();
    access_ = *a;
  }
  FakeClock clock_;
  Access access_;
};

TEST_F(AuthorTest, FirstBindingWritesTheRepository) {
  Result<std::string> local = ManagedRegisteredAuthor(access_);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->size(), 43u);
  EXPECT_EQ(*local, LocalAuthorID((*managedStoreForAccess(access_))->scopeKey));
  ASSERT_TRUE(BindManagedAccessAuthor("actor-a", access_));
  const std::string scope = (*managedStoreForAccess(access_))->scopeKey;
  EXPECT_EQ(Stored(kRepositoryKey),
            R"({"v":2,"scope":")" + scope +
                R"(","actorId":"actor-a","graphGeneration":0,"clock":{"lastWallTime":null,"counter":0},"nextSequence":0,"pending":[],"rescanRequired":false,"baseline":null})");
  std::string before = Stored(kRepositoryKey);
  EXPECT_TRUE(BindManagedAccessAuthor("actor-a", access_));
  EXPECT_EQ(Stored(kRepositoryKey), before);
  EXPECT_TRUE(Is(BindManagedAccessAuthor("actor-b", access_).error(), ErrUnavailable()));
  EXPECT_EQ(*ManagedRegisteredAuthor(access_), "actor-a");
  // A fresh open starts with the local author; the repository decides which actor binds.
  Reopen();
  EXPECT_TRUE(Is(BindManagedAccessAuthor("actor-b", access_).error(), ErrUnavailable()));
  EXPECT_TRUE(BindManagedAccessAuthor("actor-a", access_));
}

TEST_F(AuthorTest, ActorIdRefusals) {
  for (std::string id : {std::string(256, 'a'), std::string(), std::string("a\nb"), std::string("a\rb"),
                         std::string("a\0b", 3)}) {
    EXPECT_TRUE(Is(BindManagedAccessAuthor(id, access_).error(), ErrUnavailable()));
  }
  EXPECT_TRUE(BindManagedAccessAuthor(std::string(255, 'a'), access_));
}

TEST_F(AuthorTest, RetiredActorTransition) {
  ASSERT_TRUE(BindManagedAccessAuthor("actor-a", access_));
  // A change authored by actor-a, pending for push.
  profile::SyncRecord tag;
  tag.Tag.emplace(testing::Tag("t"));
  tag.Tag->Revision = {};
  Result<VerifiedLocalChangeSet> plan = prepareManagedLocal(**managedStoreForAccess(access_), {tag}, std::nullopt);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(access_.Local->Apply(*plan));
  // A transition whose retired actor is not the bound one fails and leaves the repository; spent anyway.
  std::string before = Stored(kRepositoryKey);
  auto wrong = MakeRetiredActorTransition("actor-x", "actor-b");
  EXPECT_TRUE(Is(TransitionRetiredManagedAuthor(wrong, access_).error(), ErrUnavailable()));
  EXPECT_EQ(Stored(kRepositoryKey), before);
  EXPECT_TRUE(Is(TransitionRetiredManagedAuthor(wrong, access_).error(), ErrUnavailable()));
  EXPECT_FALSE(TransitionRetiredManagedAuthor(nullptr, access_));
  auto same = MakeRetiredActorTransition("actor-a", "actor-a");
  EXPECT_FALSE(TransitionRetiredManagedAuthor(same, access_));

  auto transition = MakeRetiredActorTransition("actor-a", "actor-b");
  ASSERT_TRUE(TransitionRetiredManagedAuthor(transition, access_));
  EXPECT_TRUE(Is(TransitionRetiredManagedAuthor(transition, access_).error(), ErrUnavailable()));
  Result<managedRepositoryV2> repo =
      decodeManagedRepository(Stored(kRepositoryKey), std::nullopt, (*managedStoreForAccess(access_))->scopeKey);
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->ActorId, "actor-b");
  EXPECT_EQ(repo->NextSequence, 1u);
  EXPECT_EQ(repo->GraphGeneration, 1u);
  EXPECT_TRUE(repo->Pending.empty());
  EXPECT_EQ(repo->Clock, managedClockV2{});
  // The dropped change is still in the graph; the flag sends the successor's push to find it.
  EXPECT_TRUE(repo->RescanRequired);
  EXPECT_EQ(*ManagedRegisteredAuthor(access_), "actor-b");
}

TEST_F(AuthorTest, ATransitionWithNothingQueuedNeedsNoRescan) {
  ASSERT_TRUE(BindManagedAccessAuthor("actor-a", access_));
  ASSERT_TRUE(TransitionRetiredManagedAuthor(MakeRetiredActorTransition("actor-a", "actor-b"), access_));
  Result<managedRepositoryV2> repo =
      decodeManagedRepository(Stored(kRepositoryKey), std::nullopt, (*managedStoreForAccess(access_))->scopeKey);
  ASSERT_TRUE(repo);
  EXPECT_FALSE(repo->RescanRequired);
}

}  // namespace
}  // namespace kiv::clients::accountgraph
