#include "p2p/ruriclient/lease.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::p2p::ruriclient {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Time kT0 = Time::FromUnixSeconds(1'700'000'000);

bridge::VerifiedLeaseContext Lease(Time iat, Duration life, std::int64_t epoch = 1) {
  bridge::VerifiedLeaseContext l;
  l.ok = true;
  l.sid = "s";
  l.epoch = epoch;
  l.iat = iat;
  l.exp = iat + life;
  return l;
}

ReqIDSource Ids(std::vector<std::string> ids) {
  auto next = std::make_shared<std::size_t>(0);
  return [ids, next]() -> Result<std::string> { return ids.at((*next)++); };
}

// Whatever the service clock says and however late the lease arrives, a 300 s lease is due at
// the send time plus 299 s, and it counts as lapsed from 250 ms before that.
TEST(ClientSessTest, DeadlineFollowsTheSendTimeNotTheServiceClock) {
  for (Duration skew : {seconds(-3600), seconds(0), seconds(42), seconds(7200)}) {
    clientSess s;
    EXPECT_FALSE(s.isLapsed(kT0 + seconds(10'000)));  // nothing anchored: never lapses
    s.anchorInitial(kT0, Lease(kT0 + skew, seconds(300)));
    EXPECT_EQ(s.deadlineSnapshot(), kT0 + seconds(299));
    EXPECT_FALSE(s.isLapsed(kT0 + seconds(299) - milliseconds(251)));
    EXPECT_TRUE(s.isLapsed(kT0 + seconds(299) - milliseconds(250)));
  }
  clientSess invalid;
  invalid.anchorInitial(kT0, bridge::VerifiedLeaseContext{});
  EXPECT_FALSE(invalid.OffsetAndDeadline().first);
  EXPECT_FALSE(invalid.isLapsed(kT0 + seconds(1'000'000)));
}

TEST(ClientSessTest, AnsweringTheSecondOldestReanchorsOnItsSendTime) {
  clientSess s;
  s.anchorInitial(kT0, Lease(kT0, seconds(300)));
  auto ids = Ids({"r1", "r2", "r3"});
  ASSERT_EQ(s.armOwnRenew(kT0 + seconds(60), ids).value(), "r1");
  ASSERT_EQ(s.armOwnRenew(kT0 + seconds(120), ids).value(), "r2");
  ASSERT_EQ(s.armOwnRenew(kT0 + seconds(180), ids).value(), "r3");
  const Time service_iat = kT0 + seconds(500);  // the service clock runs far ahead
  auto r = s.applyLease("r2", Lease(service_iat, seconds(300), 2));
  EXPECT_TRUE(r.correlated);
  EXPECT_TRUE(r.offsetKnown);
  EXPECT_EQ(r.offsetUpper, (service_iat + seconds(1)) - (kT0 + seconds(120)));
  EXPECT_EQ(r.deadline, kT0 + seconds(120) + seconds(299));
  auto left = s.outstanding();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "r3");
}

TEST(ClientSessTest, AnUnknownRequestIdMovesOnlyTheExpiry) {
  clientSess s;
  s.anchorInitial(kT0, Lease(kT0 + seconds(5), seconds(300)));
  ASSERT_TRUE(s.armOwnRenew(kT0 + seconds(60), Ids({"r1"})));
  auto r = s.applyLease("other", Lease(kT0 + seconds(65), seconds(300), 2));
  EXPECT_FALSE(r.correlated);
  // Old anchor (sent kT0, iat kT0+5) against the new exp kT0+365: kT0 + 360 - 1.
  EXPECT_EQ(r.deadline, kT0 + seconds(359));
  EXPECT_EQ(s.outstanding().size(), 1u);
  EXPECT_EQ(s.getLease().epoch, 2);
  // An invalid lease is stored but moves nothing.
  auto bad = s.applyLease("r1", bridge::VerifiedLeaseContext{});
  EXPECT_FALSE(bad.correlated);
  EXPECT_EQ(bad.deadline, kT0 + seconds(359));
  EXPECT_EQ(s.outstanding().size(), 1u);
}

TEST(ClientSessTest, FiveUnansweredRenewalsKeepTheFourNewest) {
  clientSess s;
  auto ids = Ids({"a", "b", "c", "d", "e"});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.armOwnRenew(kT0 + seconds(i), ids));
  auto left = s.outstanding();
  ASSERT_EQ(left.size(), 4u);
  EXPECT_EQ(left.front().id, "b");
  EXPECT_EQ(left.back().id, "e");
  // A failing id source changes nothing.
  auto failed = s.armOwnRenew(kT0, [] () -> Result<std::string> { return Fail(Error::New("no entropy")); });
  EXPECT_FALSE(failed);
  EXPECT_EQ(s.outstanding().size(), 4u);
  auto id = randReqID().value();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(LeaseTasksTest, WatchdogFiresOnTheTickAfterTheMargin) {
  FakeClock clock(kT0);
  clientSess s;
  s.anchorInitial(kT0, Lease(kT0, seconds(300)));
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  std::atomic<int> fired{0};
  std::thread t([&, c = ctx] { runClientLeaseWatchdog(c, s, [&] { fired.fetch_add(1); }); });
  // 299 s - 250 ms is a whole number of 250 ms ticks: nothing before it, the lapse on it.
  const int ticks_before = static_cast<int>((seconds(299) - milliseconds(250)) / milliseconds(250)) - 1;
  for (int i = 0; i < ticks_before; ++i) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(milliseconds(250));
  }
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(fired.load(), 0);
  clock.Advance(milliseconds(250));
  t.join();
  EXPECT_EQ(fired.load(), 1);
}

TEST(LeaseTasksTest, RenewTickerIntervals) {
  for (Duration every : {Duration::zero(), Duration(seconds(10))}) {
    const Duration want = every > Duration::zero() ? every : seconds(60);
    FakeClock clock(kT0);
    clientSess s;
    auto [ctx, cancel] = WithCancel(Context::Background(clock));
    std::mutex mu;
    std::vector<Time> sent;
    int skipped = 0;
    auto ids = std::make_shared<int>(0);
    ReqIDSource src = [ids]() -> Result<std::string> {
      if (++*ids == 2) return Fail(Error::New("no id"));
      return std::to_string(*ids);
    };
    std::thread t([&, c = ctx] {
      runClientRenewTicker(c, s, every, src, [&](const std::string&) {
        std::lock_guard<std::mutex> l(mu);
        sent.push_back(clock.Now());
      }, [&] {
        std::lock_guard<std::mutex> l(mu);
        ++skipped;
      });
    });
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(want - milliseconds(1));
    {
      std::lock_guard<std::mutex> l(mu);
      EXPECT_TRUE(sent.empty());
    }
    clock.Advance(milliseconds(1));
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(clock.WaitForTimers(1));
      clock.Advance(want);
    }
    ASSERT_TRUE(clock.WaitForTimers(1));
    cancel();
    t.join();
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(sent.size(), 2u);  // the second tick's id draw failed
    EXPECT_EQ(skipped, 1);
    EXPECT_EQ(sent[0], kT0 + want);
    EXPECT_EQ(sent[1], kT0 + 3 * want);
    EXPECT_EQ(s.outstanding().size(), 2u);
  }
}

}  // namespace
}  // namespace kiv::p2p::ruriclient
