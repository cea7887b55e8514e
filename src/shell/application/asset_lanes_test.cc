// Page requests through the application's queues on the fake platform: one window's flood of
// slow calls, every place of its lane served and more waiting, holds up neither another window's
// requests nor a cancel of one of its own calls, served or still waiting.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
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
                  bool cancel) {
    auto r = std::make_shared<AnsweredRequest>(url, webview::HeaderMap{{"X-Dravo-Window-Id", {std::to_string(window->ID())}}}, body);
    webViewAssetRequest entry{r, window->ID(), window->Name()};
    entry.call_id = call_id;
    EXPECT_TRUE(env.app().PostAssetRequest(Context::Background(), std::move(entry), cancel));
    return r;
  };
  auto call = [](const std::string& id) {
    return R"({"object":0,"method":0,"args":{"call-id":")" + id + R"(","methodName":"kiv/test.Waiter.Wait","args":[]}})";
  };
  auto cancel = [](const std::string& id) { return R"({"object":10,"method":0,"args":{"call-id":")" + id + R"("}})"; };
  const std::string runtime = "dravo://localhost/dravo/runtime";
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

}  // namespace
}  // namespace kiv::shell::application
