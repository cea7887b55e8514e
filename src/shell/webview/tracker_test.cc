#include "shell/webview/tracker.h"

#include <gtest/gtest.h>

#include <thread>

#include "shell/webview/fake_runtime_testing.h"

namespace kiv::shell::webview {
namespace {

class Tracker : public ::testing::Test {
 protected:
  // A real adapted request carrying `token` in the tracking header (none when empty).
  std::shared_ptr<Request> Arriving(const std::string& token) {
    auto args = std::make_shared<FakeResourceArgs>();
    if (!token.empty()) args->request->headers.push_back({u"x-dravo-request-id", Utf8ToUtf16Lossy(token)});
    keep.push_back(args);
    auto r = NewRequest(runtime, *args, [](const std::function<void()>& fn) { fn(); });
    EXPECT_TRUE(r);
    return *r;
  }
  static bool Cancelled(const std::shared_ptr<Request>& r) { return r->RequestContext()->Done(); }

  FakeClock clock;
  FakeRuntime runtime{clock};
  std::vector<std::shared_ptr<FakeResourceArgs>> keep;
  RequestTracker tracker{Context::Background(clock)};
};

TEST_F(Tracker, KeepaliveCap) {
  for (int i = 0; i < kMaxKeepalives; ++i) ASSERT_FALSE(tracker.StartKeepalive("keepalive:" + std::to_string(i)).empty());
  EXPECT_TRUE(tracker.StartKeepalive("keepalive:extra").empty());
  // Restarting a present id replaces it without needing room.
  EXPECT_FALSE(tracker.StartKeepalive("keepalive:0").empty());
  tracker.Cancel("keepalive:1");
  std::string token = tracker.StartKeepalive("keepalive:extra");
  EXPECT_EQ(token.size(), 26u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(tracker.keepalives(), kMaxKeepalives);
  EXPECT_TRUE(tracker.Start("").empty());
}

TEST_F(Tracker, RestartCancelsTheFirstEntry) {
  std::string first = tracker.Start("req-1");
  std::string second = tracker.Start("req-1");
  ASSERT_NE(first, second);
  EXPECT_EQ(tracker.Token("req-1"), second);
  auto stale = tracker.Wrap(Arriving(first));
  EXPECT_TRUE(Cancelled(stale));
  auto current = tracker.Wrap(Arriving(second));
  EXPECT_FALSE(Cancelled(current));
  // The header never reaches the asset server.
  EXPECT_EQ(current->Header()->count(std::string(kRequestIdHeader)), 0u);
}

TEST_F(Tracker, OneShotTokenServesOneRequest) {
  std::string token = tracker.Start("req-2");
  auto first = tracker.Wrap(Arriving(token));
  auto second = tracker.Wrap(Arriving(token));
  EXPECT_FALSE(Cancelled(first));
  EXPECT_TRUE(Cancelled(second));
  Context ctx = *first->RequestContext();
  ASSERT_TRUE(first->Close());
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(tracker.Token("req-2").empty());
}

TEST_F(Tracker, FailedKeepaliveGoesWithItsLastActiveRequest) {
  std::string token = tracker.StartKeepalive("keepalive:k");
  auto a = tracker.Wrap(Arriving(token));
  auto b = tracker.Wrap(Arriving(token));
  tracker.FailKeepalive("keepalive:k");
  EXPECT_EQ(tracker.Token("keepalive:k"), token);
  ASSERT_TRUE(a->Close());
  EXPECT_EQ(tracker.Token("keepalive:k"), token);
  EXPECT_FALSE(Cancelled(b));
  ASSERT_TRUE(b->Close());
  EXPECT_TRUE(tracker.Token("keepalive:k").empty());
  EXPECT_EQ(tracker.keepalives(), 0);
  // A failed keepalive with nothing active goes at once.
  tracker.StartKeepalive("keepalive:idle");
  tracker.FailKeepalive("keepalive:idle");
  EXPECT_TRUE(tracker.Token("keepalive:idle").empty());
}

TEST_F(Tracker, UntrackedRequestEndsWithTheTracker) {
  auto plain = tracker.Wrap(Arriving(""));
  EXPECT_FALSE(Cancelled(plain));
  auto unknown = tracker.Wrap(Arriving("UNKNOWNTOKENUNKNOWNTOKEN22"));
  EXPECT_TRUE(Cancelled(unknown));
  tracker.Close();
  EXPECT_TRUE(Cancelled(plain));
  EXPECT_TRUE(tracker.Start("late").empty());
  EXPECT_TRUE(tracker.StartKeepalive("keepalive:late").empty());
}

TEST_F(Tracker, CloseTwiceGivesTheFirstResultAndReleasesOnce) {
  std::string token = tracker.Start("req-3");
  auto wrapped = tracker.Wrap(Arriving(token));
  auto outcome = wrapped->Outcome();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->closed);
  Status first = wrapped->Close();
  Status again = wrapped->Close();
  EXPECT_TRUE(first);
  EXPECT_TRUE(again);
  EXPECT_TRUE(wrapped->Outcome()->closed);
  EXPECT_FALSE(wrapped->Outcome()->failed);
  EXPECT_EQ(keep.back()->deferral->completions, 1);
}

TEST_F(Tracker, RequestContextPrefersTheRequestsOwn) {
  std::string token = tracker.Start("req-4");
  auto wrapped = tracker.Wrap(Arriving(token));
  auto [own, release_own] = RequestContext(*wrapped, Context::Background(clock));
  release_own();
  EXPECT_FALSE(own.Done());
  auto bare = Arriving("");
  auto [fresh, release] = RequestContext(*bare, Context::Background(clock));
  EXPECT_FALSE(fresh.Done());
  release();
  EXPECT_TRUE(fresh.Done());
}

TEST_F(Tracker, ConcurrentStartsWrapsAndClose) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string id = std::to_string(t) + ":" + std::to_string(i % 7);
        std::string token = (i % 2) ? tracker.StartKeepalive(id) : tracker.Start(id);
        auto args = std::make_shared<FakeResourceArgs>();
        args->request->headers.push_back({u"X-Dravo-Request-Id", Utf8ToUtf16Lossy(token)});
        auto req = NewRequest(runtime, *args, [](const std::function<void()>& fn) { fn(); });
        auto wrapped = tracker.Wrap(*req);
        if (i % 3 == 0) tracker.FailKeepalive(id);
        if (i % 5 == 0) tracker.Cancel(id);
        (void)wrapped->Close();
      }
    });
  }
  threads.emplace_back([&] { tracker.Close(); });
  for (auto& th : threads) th.join();
  EXPECT_TRUE(tracker.Start("after").empty());
  EXPECT_EQ(tracker.keepalives(), 0);
}

}  // namespace
}  // namespace kiv::shell::webview
