#include "cmd/common/shell_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/encoding/encoding.h"
#include "clients/nativeconnect/catalog.h"
#include "shell/application/fake_platform_testing.h"
#include "shell/application/window.h"
#include "shell/application/window_event.h"

namespace kiv::cmd {
namespace {

namespace nc = clients::nativeconnect;
namespace app = shell::application;
using namespace std::chrono_literals;

std::shared_ptr<nc::DravoTransport> NewTransport() {
  std::vector<nc::Method> rows{{0xC3020002, "Snapshot", "desktop.snapshot", "ipc.desktop-connect-v2.snapshot"}};
  auto catalog = nc::NewNativeCatalog(2, "entries/desktop-connect/v2/command", rows);
  EXPECT_TRUE(catalog);
  auto ok = [](std::string_view, std::string_view, ByteView, const nc::NativeDocumentIdentity&) { return Ok(); };
  auto made = nc::NewCatalogDravoTransport(std::move(*catalog), "entries/desktop-connect/v2/reply", ok, ok);
  EXPECT_TRUE(made);
  return made ? *made : nullptr;
}

TEST(ShellTransportTest, ApplicationOptionsInstallTheTransportAndDropTheRawHandler) {
  app::Options given;
  given.Name = "host manager";
  given.RawMessageHandler = [](app::Window&, const std::string&, const app::OriginInfo&) {};
  app::Options got = ApplicationOptions(NewTransport(), given);
  EXPECT_EQ(got.Name, "host manager");
  EXPECT_FALSE(got.RawMessageHandler);
  ASSERT_NE(got.Transport, nullptr);
  EXPECT_NE(dynamic_cast<ShellTransport*>(got.Transport.get()), nullptr);
  EXPECT_EQ(got.Transport->JSClient(), "");
}

// The application starts the transport when it is made and stops it at shutdown, which revokes
// its documents; a shutdown fence that refuses is reported and keeps them.
TEST(ShellTransportTest, TheApplicationStartsAndStopsTheTransport) {
  for (bool fenced : {false, true}) {
    SCOPED_TRACE(fenced ? "fenced" : "unfenced");
    std::shared_ptr<nc::DravoTransport> transport = NewTransport();
    std::mutex mu;
    std::vector<std::string> revoked, errors;
    ASSERT_TRUE(transport->SetDocumentLifecycle([](const nc::NativeDocumentIdentity&) { return Ok(); },
                                                [&](const nc::NativeDocumentIdentity& id) {
                                                  std::lock_guard lock(mu);
                                                  revoked.push_back(id.ContextID);
                                                }));
    if (fenced) transport->SetShutdownFence([] { return Status(Fail(Error::New("update running"))); });
    app::Options options;
    options.ErrorHandler = [&](const Error& e) {
      std::lock_guard lock(mu);
      errors.push_back(e.Text());
    };
    FakeClock clock;
    app::AppDeps deps;
    deps.clock = &clock;
    deps.platform = [](app::App& a) {
      auto platform = std::make_unique<app::FakePlatformApp>(a.dispatch());
      platform->Bind();
      return platform;
    };
    auto application = app::App::Make(ApplicationOptions(transport, options), deps);
    ASSERT_TRUE(transport->RegisterNativeSignedDocument(
        {7, "main", "dravo://localhost/", "ctx-1", 1, 2, 3},
        [](const nc::NativeReplyFields&, ByteView) -> Result<std::string> { return std::string("c"); }));
    auto run = std::async(std::launch::async, [&] { return application->Run(); });
    while (application->dispatch().platform() == nullptr) {
      ASSERT_NE(run.wait_for(1ms), std::future_status::ready);
    }
    application->dispatch().InvokeSync([] {});
    application->Quit();
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
    run.get();
    std::lock_guard lock(mu);
    if (fenced) {
      EXPECT_TRUE(revoked.empty());
      EXPECT_EQ(transport->Documents(), 1u);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0], "failed to stop custom transport: update running");
    } else {
      EXPECT_EQ(revoked, std::vector<std::string>{"ctx-1"});
      EXPECT_EQ(transport->Documents(), 0u);
      EXPECT_TRUE(errors.empty()) << errors[0];
    }
  }
}

class FakeWindow final : public nc::NativeWindow {
 public:
  std::uint64_t ID() const override { return 7; }
  std::string Name() const override { return "main"; }
  void ExecJS(const std::string& script) override { scripts.push_back(script); }
  void HandleMessage(const std::string&) override {}
  void Fullscreen() override {}
  void UnFullscreen() override {}
  bool IsFullscreen() override { return false; }
  bool IsWebviewWindow() const override { return true; }
  std::function<void()> OnWindowClosing(std::function<void()>) override { return [] {}; }
  std::vector<std::string> scripts;
};

// A transport whose fence kept it started through the shutdown, called after the application
// (and its processor) went: the call is refused, it never reaches the gone processor.
TEST(ShellTransportTest, ACallAfterTheApplicationWentReachesNoProcessor) {
  std::shared_ptr<nc::DravoTransport> transport = NewTransport();
  transport->SetTaskRunner([](std::function<void()> task) { task(); });
  transport->SetShutdownFence([] { return Status(Fail(Error::New("update running"))); });
  FakeClock clock;
  app::AppDeps deps;
  deps.clock = &clock;
  deps.platform = [](app::App& a) {
    auto platform = std::make_unique<app::FakePlatformApp>(a.dispatch());
    platform->Bind();
    return platform;
  };
  app::Options options = ApplicationOptions(transport, app::Options{});
  std::shared_ptr<app::Transport> kept = options.Transport;
  {
    auto application = app::App::Make(options, deps);
    options = app::Options{};
    auto run = std::async(std::launch::async, [&] { return application->Run(); });
    while (application->dispatch().platform() == nullptr) {
      ASSERT_NE(run.wait_for(1ms), std::future_status::ready);
    }
    application->dispatch().InvokeSync([] {});
    application->Quit();
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
    run.get();
  }
  ASSERT_TRUE(transport->RegisterNativeSignedDocument(
      {7, "main", "dravo://localhost/", "ctx-1", 1, 2, 3},
      [](const nc::NativeReplyFields&, ByteView) -> Result<std::string> { return std::string("c"); }));
  auto window = std::make_shared<FakeWindow>();
  const std::string envelope =
      R"({"v":2,"messageType":"command","opId":"op-1","command":"desktop.snapshot","request":{"contextGeneration":2,"requestNonce":"n-1"}})";
  transport->HandleNativeMessage(window, {"dravo://localhost/", true, false},
                                 R"({"object":0,"method":0,"args":{"call-id":"c-1","methodID":3271688194,"args":[")" +
                                     encoding::Base64Encode(AsBytes(envelope)) + R"("]}})");
  ASSERT_EQ(window->scripts.size(), 1u);
  EXPECT_NE(window->scripts[0].find(R"("ok":false,"error":"runtime call rejected")"), std::string::npos)
      << window->scripts[0];
}

// The shell's hook over the transport's: the transport's hook is handed the shell window as its
// window (id, name and closing event the shell window's), and its document hook is installed as
// it is; a refusal passes through.
TEST(ShellTransportTest, ThePreNavigationHookHandsOverTheShellWindow) {
  app::WebviewWindowOptions wo;
  wo.Name = "product";
  std::shared_ptr<app::WebviewWindow> window = app::WebviewWindow::newWindowWithApp(nullptr, wo);
  std::shared_ptr<nc::NativeWindow> seen;
  std::vector<std::string> calls;
  nc::PreNavigationHook transport_hook = [&](const std::shared_ptr<nc::NativeWindow>& w) -> Result<nc::WindowsDocumentHook> {
    seen = w;
    if (w->Name() != "product") return Fail(Error::New("no document for this window"));
    nc::WindowsDocumentHook d;
    d.Navigate = [&](std::string_view url, bool redirected, std::uint64_t id) {
      calls.push_back("navigate " + std::string(url) + (redirected ? " redirected " : " ") + std::to_string(id));
      return url == "dravo://localhost/";
    };
    d.Source = "the script";
    d.Message = [&](std::string_view message, std::string_view url) {
      calls.push_back("message " + std::string(message) + " from " + std::string(url));
    };
    d.Invalidate = [&] { calls.push_back("invalidate"); };
    return d;
  };
  auto hook = ShellPreNavigationHook(transport_hook);
  auto installed = hook(*window);
  ASSERT_TRUE(installed) << installed.error().Text();
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->ID(), window->ID());
  EXPECT_EQ(seen->Name(), "product");
  EXPECT_TRUE(seen->IsWebviewWindow());
  EXPECT_TRUE(installed->Navigate("dravo://localhost/", false, 4));
  EXPECT_FALSE(installed->Navigate("https://example.invalid/", true, 5));
  EXPECT_EQ(installed->Source, "the script");
  installed->Message("hello", "dravo://localhost/");
  installed->Invalidate();
  EXPECT_EQ(calls, (std::vector<std::string>{"navigate dravo://localhost/ 4",
                                             "navigate https://example.invalid/ redirected 5",
                                             "message hello from dravo://localhost/", "invalidate"}));
  // The closing event the transport listens for is the shell window's own.
  int closing = 0;
  auto cancel = seen->OnWindowClosing([&] { ++closing; });
  window->HandleWindowEvent(app::events::kWindowClosing);
  EXPECT_EQ(closing, 1);
  cancel();
  window->HandleWindowEvent(app::events::kWindowClosing);
  EXPECT_EQ(closing, 1);

  const std::shared_ptr<nc::NativeWindow> product = seen;
  wo.Name = "other";
  std::shared_ptr<app::WebviewWindow> other = app::WebviewWindow::newWindowWithApp(nullptr, wo);
  auto refused = hook(*other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "no document for this window");

  // The shell lets a closed window go while a call the transport queued still holds the adapter:
  // the adapter keeps the window's id and name and touches nothing (ASan saw the freed window).
  const std::uint64_t id = window->ID();
  window.reset();
  EXPECT_EQ(product->ID(), id);
  EXPECT_EQ(product->Name(), "product");
  product->ExecJS("settle()");
  product->Fullscreen();
  EXPECT_FALSE(product->IsFullscreen());
  product->OnWindowClosing([&] { ++closing; })();
  EXPECT_EQ(closing, 1);
}

}  // namespace
}  // namespace kiv::cmd
