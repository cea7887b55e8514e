// Page requests through the application's queues on the fake platform: one window's flood of
// slow calls, every place of its lane served and more waiting, holds up neither another window's
// requests nor a cancel of one of its own calls, served or still waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "shell/application/app.h"
#include "shell/application/bindings.h"
#include "shell/application/fake_window_testing.h"
#include "shell/application/page_request_testing.h"
#include "shell/application/waiter_testing.h"

namespace kiv::shell::application {
namespace {

// A page request whose answer is read once the application has closed it.
class AnsweredRequest final : public webview::Request {
 public:
  AnsweredRequest(std::string url, webview::HeaderMap headers, std::string body) : inner_(std::move(url), std::move(headers), std::move(body)) {
    inner_.method = body.empty() ? "GET" : "POST";
  }
  Result<std::shared_ptr<webview::BodyReader>> Body() override { return inner_.Body(); }
  Status Close() override {
    std::lock_guard lock(mu_);
    answer_ = std::to_string(inner_.reply.code) + " " + inner_.reply.body;
    cv_.notify_all();
    return Ok();
  }
  Result<webview::HeaderMap> Header() override { return inner_.Header(); }
  Result<std::string> Method() override { return inner_.Method(); }
  webview::ResponseWriter& Response() override { return inner_.Response(); }
  Result<std::string> URL() override { return inner_.URL(); }
  void DeleteHeader(std::string_view name) override { inner_.DeleteHeader(name); }
  // The answer, once there (at most 5 s); empty before.
  std::string Answer() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !answer_.empty(); });
    return answer_;
  }
  bool Answered() {
    std::lock_guard lock(mu_);
    return !answer_.empty();
  }

 private:
  PageRequest inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string answer_;  // guarded by mu_
};

// A page request of the window, for the application's origin, posted as its window posts it.
std::shared_ptr<AnsweredRequest> Post(FakeWindowApp& env, const std::shared_ptr<WebviewWindow>& window, const std::string& url,
                                      const std::string& body, const std::string& call_id, bool cancel) {
  auto r = std::make_shared<AnsweredRequest>(url, webview::HeaderMap{{"X-Dravo-Window-Id", {std::to_string(window->ID())}}}, body);
  webViewAssetRequest entry{r, window->ID(), window->Name()};
  entry.call_id = call_id;
  EXPECT_TRUE(env.app().PostAssetRequest(Context::Background(), std::move(entry), cancel));
  return r;
}
std::string CallBody(const std::string& id) {
  return R"({"object":0,"method":0,"args":{"call-id":")" + id + R"(","methodName":"kiv/test.Waiter.Wait","args":[]}})";
}
std::string CancelBody(const std::string& id) { return R"({"object":10,"method":0,"args":{"call-id":")" + id + R"("}})"; }
constexpr std::string_view kRuntime = "dravo://localhost/dravo/runtime";

TEST(AssetLanes, AFloodOfOneWindowsCallsHoldsUpNeitherAnotherWindowNorItsOwnCancels) {
  constexpr int kCalls = static_cast<int>(kAssetRequestQueueCapacity) + 40;  // every place served, 40 waiting
  auto calls = std::make_shared<Waiter>();
  FakeWindowApp env([&](Options& o) {
    o.Services.push_back(Service{calls, {}});
    o.Assets.Handler = [](webview::Request& r) {
      r.Response().WriteHeader(200);
      (void)r.Response().Write(std::as_bytes(std::span(std::string_view("page"))));
    };
  });
  WebviewWindowOptions wo;
  wo.Name = "flooded";
  auto flooded = env.app().window_manager().NewWithOptions(wo);
  wo.Name = "other";
  auto other = env.app().window_manager().NewWithOptions(wo);
  ASSERT_TRUE(env.WaitFor([&] { return env.Impl(flooded->ID()) != nullptr && env.Impl(other->ID()) != nullptr; }));
  auto post = [&](const std::shared_ptr<WebviewWindow>& window, const std::string& url, const std::string& body, const std::string& call_id,
                  bool cancel) { return Post(env, window, url, body, call_id, cancel); };
  auto call = CallBody;
  auto cancel = CancelBody;
  const std::string runtime(kRuntime);
  std::vector<std::shared_ptr<AnsweredRequest>> slow;
  for (int i = 0; i < kCalls; ++i) slow.push_back(post(flooded, runtime, call("s" + std::to_string(i)), "s" + std::to_string(i), false));
  ASSERT_TRUE(calls->AwaitEntered(static_cast<int>(kAssetRequestQueueCapacity)));
  EXPECT_EQ(env.app().AssetRequestsQueued(), 40u);

  // Another window's page is served while every place of the flooded window's lane is held.
  auto page = post(other, "dravo://localhost/index.html", "", "", false);
  EXPECT_EQ(page->Answer(), "200 page");
  // A cancel of a call being served, and of one still waiting: both reach their calls; the one
  // that never began is refused without its method running.
  auto served = post(flooded, runtime, cancel("s7"), "", true);
  auto waiting = post(flooded, runtime, cancel("s" + std::to_string(kCalls - 3)), "", true);
  EXPECT_EQ(served->Answer(), "200 {}");
  EXPECT_EQ(waiting->Answer(), "200 {}");
  ASSERT_TRUE(env.WaitFor([&] {
    calls->Poke();
    return slow[7]->Answered();
  }));
  EXPECT_EQ(slow[7]->Answer(), "200 cancelled");
  EXPECT_EQ(slow[kCalls - 3]->Answer(), "422 Binding call failed: call cancelled before it began");
  // The cancelled waiting call left its place, and the place s7 freed took the next call.
  EXPECT_TRUE(env.WaitFor([&] { return env.app().AssetRequestsQueued() == 38u; })) << env.app().AssetRequestsQueued();
  // A cancel of a call of another window, or of an id nobody uses, ends nothing.
  auto foreign = post(other, runtime, cancel("s" + std::to_string(kCalls - 2)), "", true);
  EXPECT_EQ(foreign->Answer(), "200 {}");
  EXPECT_EQ(env.app().AssetRequestsQueued(), 38u);

  calls->Release();
  int done = 0;
  for (auto& r : slow) done += r->Answer() == "200 released";
  EXPECT_EQ(done, kCalls - 2);
  // Every call noted as it was queued is forgotten once its request was served.
  EXPECT_TRUE(env.WaitFor([&] { return env.app().Processor().ComingCalls() == 0; })) << env.app().Processor().ComingCalls();
}

// Seeded random cancels while one window's lane is full and more of its calls wait, and another
// window has calls of its own: a cancel of a call of its own window, served or waiting, reaches
// it (it ends "cancelled", or is refused before its method ran), one for another window's call
// or an id nobody uses ends nothing, every cancel is answered at once, and once the rest are
// let go every call is answered and nothing is left queued or noted.
TEST(AssetLanes, RandomCancelsReachTheirCallsOrEndNothing) {
  constexpr int kPlaces = static_cast<int>(kAssetRequestQueueCapacity);
  constexpr int kFlooded = kPlaces + 64;
  constexpr int kOther = 12;
  constexpr int kCancels = 40;
  const std::string cancelled = "200 cancelled";
  const std::string refused = "422 Binding call failed: call cancelled before it began";
  for (uint32_t seed = 1; seed <= 2; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    auto calls = std::make_shared<Waiter>();
    FakeWindowApp env([&](Options& o) { o.Services.push_back(Service{calls, {}}); });
    WebviewWindowOptions wo;
    wo.Name = "flooded";
    auto flooded = env.app().window_manager().NewWithOptions(wo);
    wo.Name = "other";
    auto other = env.app().window_manager().NewWithOptions(wo);
    ASSERT_TRUE(env.WaitFor([&] { return env.Impl(flooded->ID()) != nullptr && env.Impl(other->ID()) != nullptr; }));
    struct Call {
      std::string id;
      std::shared_ptr<WebviewWindow> window;
      std::shared_ptr<AnsweredRequest> request;
      bool cancelled = false;
    };
    std::vector<Call> all;
    std::mt19937 rng(seed);
    int posted_flooded = 0, posted_other = 0;
    while (posted_flooded < kFlooded || posted_other < kOther) {
      const bool to_other = posted_other < kOther && (posted_flooded == kFlooded || rng() % 8 == 0);
      const std::string id = (to_other ? "o" : "f") + std::to_string(to_other ? posted_other++ : posted_flooded++);
      auto window = to_other ? other : flooded;
      all.push_back(Call{id, window, Post(env, window, std::string(kRuntime), CallBody(id), id, false)});
    }
    ASSERT_TRUE(calls->AwaitEntered(static_cast<int>(kAssetRequestQueueCapacity) + kOther));
    std::vector<size_t> flooded_calls;
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].window == flooded) flooded_calls.push_back(i);
    }
    for (int i = 0; i < kCancels; ++i) {
      // Half of them for the flooded window's calls that wait behind its places, so that more
      // wait than the cancels of served calls let begin.
      size_t pick = rng() % (all.size() + 4);
      if (rng() % 2 == 0) pick = flooded_calls[static_cast<size_t>(kPlaces) + rng() % (kFlooded - kPlaces)];
      std::shared_ptr<AnsweredRequest> answer;
      if (pick >= all.size()) {
        // An id nobody uses, from either window.
        answer = Post(env, pick % 2 == 0 ? flooded : other, std::string(kRuntime), CancelBody("none" + std::to_string(i)), "", true);
      } else {
        Call& c = all[pick];
        // From its own window mostly; now and then from the other, which ends nothing.
        const bool foreign = rng() % 5 == 0;
        auto from = foreign ? (c.window == flooded ? other : flooded) : c.window;
        // Whether the call was still unanswered is read before the cancel: the cancel may answer
        // it before it is itself answered.
        const bool unanswered = !c.request->Answered();
        answer = Post(env, from, std::string(kRuntime), CancelBody(c.id), "", true);
        if (!foreign && unanswered) c.cancelled = true;
      }
      EXPECT_EQ(answer->Answer(), "200 {}") << "cancel " << i;
    }
    // Every call cancelled while it was not yet answered ends so.
    EXPECT_TRUE(env.WaitFor([&] {
      calls->Poke();
      return std::all_of(all.begin(), all.end(), [](const Call& c) { return !c.cancelled || c.request->Answered(); });
    }));
    // The flooded window's calls still in flight hold its places, and only those beyond wait.
    size_t in_flight = 0;
    for (const Call& c : all) in_flight += c.window == flooded && !c.request->Answered() ? 1 : 0;
    const size_t beyond = in_flight > static_cast<size_t>(kPlaces) ? in_flight - static_cast<size_t>(kPlaces) : 0;
    EXPECT_TRUE(env.WaitFor([&] { return env.app().AssetRequestsQueued() == beyond; }))
        << env.app().AssetRequestsQueued() << " queued, " << beyond << " beyond the places";
    calls->Release();
    for (Call& c : all) {
      const std::string got = c.request->Answer();
      if (c.cancelled) {
        EXPECT_TRUE(got == cancelled || got == refused) << c.id << ": " << got;
      } else {
        EXPECT_EQ(got, "200 released") << c.id;
      }
    }
    EXPECT_TRUE(env.WaitFor([&] { return env.app().Processor().ComingCalls() == 0; })) << env.app().Processor().ComingCalls();
    EXPECT_EQ(env.app().AssetRequestsQueued(), 0u);
  }
}

}  // namespace
}  // namespace kiv::shell::application
