#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding/encoding.h"
#include "clients/nativeconnect/transport.h"

namespace kiv::clients::nativeconnect {
namespace {

const std::string kURL = "dravo://localhost/";
const std::vector<Method> kRows{{0xC3020002, "Snapshot", "desktop.snapshot", "ipc.desktop-connect-v2.snapshot"}};

class SharedWindow final : public NativeWindow {
 public:
  std::uint64_t ID() const override { return 7; }
  std::string Name() const override { return "main"; }
  void ExecJS(const std::string& script) override {
    std::lock_guard lock(mu);
    scripts.push_back(script);
  }
  void HandleMessage(const std::string&) override {}
  void Fullscreen() override {}
  void UnFullscreen() override {}
  bool IsFullscreen() override { return false; }
  bool IsWebviewWindow() const override { return true; }
  std::function<void()> OnWindowClosing(std::function<void()>) override { return [] {}; }
  std::mutex mu;
  std::vector<std::string> scripts;
};

class ReplyingProcessor final : public RuntimeCallProcessor {
 public:
  std::pair<std::optional<json::Value>, Status> HandleRuntimeCallWithIDs(const Context&,
                                                                          const RuntimeRequest&) override {
    return {json::Value(std::string(
                R"({"messageType":"reply","command":"desktop.snapshot","method":"Snapshot","requestNonce":"n-1"})")),
            Ok()};
  }
};

std::string Message(int i) {
  const std::string envelope =
      R"({"v":2,"messageType":"command","opId":"op","command":"desktop.snapshot","request":{"requestNonce":"n-1"}})";
  return R"({"object":0,"method":0,"args":{"call-id":"c-)" + std::to_string(i) + R"(","methodID":)" + std::to_string(0xC3020002u) + R"(,"args":[")" +
         encoding::Base64Encode(AsBytes(envelope)) + R"("]}})";
}

// Calls arrive through the lock-free ingress lookup while the document is revoked and registered
// again, the transport stopped and started, and calls are admitted, run and settled on threads of
// the transport's own.
TEST(DravoTransportConcurrency, CallsAgainstRevocationReRegistrationAndStop) {
  auto ok = [](std::string_view, std::string_view, ByteView, const NativeDocumentIdentity&) { return Ok(); };
  auto transport = std::move(
      *NewCatalogDravoTransport(std::move(*NewNativeCatalog(2, "e/command", kRows)), "e/reply", ok, ok));
  auto processor = std::make_shared<ReplyingProcessor>();
  ASSERT_TRUE(transport->Start(Context::Background(), processor));
  auto window = std::make_shared<SharedWindow>();
  std::atomic<int> signs{0};
  NativeReplySigner signer = [&](const NativeReplyFields& f, ByteView) -> Result<std::string> {
    signs.fetch_add(1);
    return "carrier-" + f.DeliveryID;
  };
  std::atomic<std::uint64_t> ingress{0};
  auto attach = [&] {
    NativeWindow* const w[] = {window.get()};
    auto reg = transport->registerNativeDocumentRecord(signer, w, {7, "main", kURL, "ctx", 1, 1, 1});
    if (!reg) return;
    const std::uint64_t id = registerNativeIngressForRegistration(transport, window, *reg);
    if (id != 0 && !transport->attachNativeHandleForRegistration(id, {}, *reg)) unregisterNativeIngress(id);
    ingress.store(id);
  };
  attach();
  std::atomic<bool> done{false};
  std::vector<std::thread> senders;
  for (int s = 0; s < 3; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < 300; ++i) {
        dispatchNativeIngress(ingress.load(), Message(s * 1000 + i), kURL, true, false);
        transport->HandleNativeMessage(window, {kURL, true, false}, Message(s * 1000 + i + 500));
      }
    });
  }
  std::thread churn([&] {
    for (int i = 0; i < 200 && !done.load(); ++i) {
      transport->RevokeNativeDocument(7);
      attach();
      if (i % 20 == 0) {
        ASSERT_TRUE(transport->Stop());
        ASSERT_TRUE(transport->Start(Context::Background(), processor));
        attach();
      }
      (void)transport->UpdateIdle();
    }
  });
  for (auto& t : senders) t.join();
  done.store(true);
  churn.join();
  // On a loaded machine the churn can revoke the document under every call above, so whether any of
  // them settled says nothing. Once the churn has ended, the document registered again answers a call.
  attach();
  auto settled = [&] {
    std::lock_guard lock(window->mu);
    return !window->scripts.empty();
  };
  for (int i = 0; i < 1000 && !settled(); ++i) {
    transport->HandleNativeMessage(window, {kURL, true, false}, Message(5000 + i));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(transport->Stop());
  transport.reset();  // joins every task
  std::lock_guard lock(window->mu);
  for (const std::string& s : window->scripts) {
    ASSERT_EQ(s.rfind("globalThis.__KIV_C3_V2_RAW_SETTLE__({\"id\":\"c-", 0), 0u) << s;
  }
  EXPECT_GT(window->scripts.size(), 0u);
}

// The slots of a transport's calls are all given back whatever happens to the document meanwhile:
// once every task has ended no call is in flight.
TEST(DravoTransportConcurrency, EverySlotIsReleased) {
  auto ok = [](std::string_view, std::string_view, ByteView, const NativeDocumentIdentity&) { return Ok(); };
  auto transport = std::move(
      *NewCatalogDravoTransport(std::move(*NewNativeCatalog(2, "e/command", kRows)), "e/reply", ok, ok));
  std::mutex tasks_mu;
  std::vector<std::thread> tasks;
  transport->SetTaskRunner([&](std::function<void()> task) {
    std::lock_guard lock(tasks_mu);
    tasks.emplace_back(std::move(task));
  });
  ASSERT_TRUE(transport->Start(Context::Background(), std::make_shared<ReplyingProcessor>()));
  auto window = std::make_shared<SharedWindow>();
  NativeReplySigner signer = [](const NativeReplyFields&, ByteView) -> Result<std::string> { return std::string("c"); };
  ASSERT_TRUE(transport->RegisterNativeSignedDocument({7, "main", kURL, "ctx", 1, 1, 1}, signer));
  std::thread revoker([&] {
    for (int i = 0; i < 100; ++i) {
      transport->RevokeNativeDocument(7);
      (void)transport->RegisterNativeSignedDocument({7, "main", kURL, "ctx", 1, 1, 1}, signer);
    }
  });
  for (int i = 0; i < 400; ++i) transport->HandleNativeMessage(window, {kURL, true, false}, Message(i));
  revoker.join();
  std::vector<std::thread> started;
  {
    std::lock_guard lock(tasks_mu);
    started.swap(tasks);
  }
  for (auto& t : started) t.join();
  EXPECT_GT(started.size(), 0u);
  EXPECT_TRUE(transport->UpdateIdle());
}

// Side messages posted from several threads at once on the transport's own worker threads: no
// more of one document's side tasks run at a time than the bound, and every one that ran answered.
TEST(DravoTransportConcurrency, SideTasksStayWithinTheBoundAcrossSenders) {
  class CountingWindow final : public NativeWindow {
   public:
    std::uint64_t ID() const override { return 7; }
    std::string Name() const override { return "main"; }
    void ExecJS(const std::string&) override { answered.fetch_add(1); }
    void HandleMessage(const std::string&) override {}
    void Fullscreen() override {}
    void UnFullscreen() override {}
    bool IsFullscreen() override {
      const int now = running.fetch_add(1) + 1;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::yield();
      running.fetch_sub(1);
      entered.fetch_add(1);
      return false;
    }
    bool IsWebviewWindow() const override { return true; }
    std::function<void()> OnWindowClosing(std::function<void()>) override { return [] {}; }
    std::atomic<int> running{0}, most{0}, entered{0}, answered{0};
  };
  auto ok = [](std::string_view, std::string_view, ByteView, const NativeDocumentIdentity&) { return Ok(); };
  auto transport = std::move(
      *NewCatalogDravoTransport(std::move(*NewNativeCatalog(2, "e/command", kRows)), "e/reply", ok, ok));
  ASSERT_TRUE(transport->Start(Context::Background(), std::make_shared<ReplyingProcessor>()));
  auto window = std::make_shared<CountingWindow>();
  NativeReplySigner signer = [](const NativeReplyFields&, ByteView) -> Result<std::string> { return std::string("c"); };
  ASSERT_TRUE(transport->RegisterNativeSignedDocument({7, "main", kURL, "ctx", 1, 1, 1}, signer));
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        transport->HandleNativeMessage(window, {kURL, true, false},
                                       R"(kiv-connect:session-window-v1:{"id":"w","method":13})");
      }
    });
  }
  for (auto& t : senders) t.join();
  transport.reset();  // joins every task
  EXPECT_LE(window->most.load(), kSideChannelTaskLimit);
  EXPECT_GT(window->entered.load(), 0);
  EXPECT_EQ(window->answered.load(), window->entered.load());
}

}  // namespace
}  // namespace kiv::clients::nativeconnect
