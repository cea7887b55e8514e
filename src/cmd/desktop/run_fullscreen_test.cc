// The program's main window registers its full-screen key watching once it has a native handle,
// with a toggle that switches the window's full screen, and the window's close ends it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/desktop/local_fullscreen.h"
#include "cmd/desktop/run.h"
#include "cmd/desktop/run_testing.h"
#include "platform/roots/temp_root_testing.h"
#include "shell/application/app.h"

namespace kiv::cmd::desktop {
namespace {

namespace app = shell::application;

// The program run over the fake window platform in a data root of its own, on a thread of the
// test's, until the test quits it.
class FullscreenRun {
 public:
  // `adjust` may add to the run's system before it starts.
  void Start(const std::function<void(DesktopRunSystem&)>& adjust = {}) {
    Result<platform::TempRoot> made = platform::TempRoot::Make();
    ASSERT_TRUE(made);
    root_.emplace(std::move(*made));
    const std::string data = root_->path() + "/data";
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    diagnostics_ = testing::DiagnosticsTo();
    DesktopRunSystem s = testing::FakeRunSystem(diagnostics_.get(), data, running);
    s.roots = &root_->roots();
    if (adjust) adjust(s);
    runner_ = std::thread([this, s = std::move(s)]() mutable {
      taken_ = runDesktop(AssetFolder::Of({{"host.html", testing::kBlankPage}}), std::move(s));
    });
  }

  // The application's one window, none when it has none (or never ran).
  std::shared_ptr<app::Window> MainWindow() {
    app::App* a = running.load();
    if (a == nullptr) return nullptr;
    std::vector<std::shared_ptr<app::Window>> windows = a->window_manager().GetAll();
    return windows.empty() ? nullptr : windows.front();
  }

  // Quits the application and answers what the run answered.
  StartTaken Stop() {
    if (app::App* now = running.load()) now->Quit();
    if (runner_.joinable()) runner_.join();
    return taken_;
  }

  ~FullscreenRun() { (void)Stop(); }

  std::atomic<app::App*> running{nullptr};

 private:
  std::optional<platform::TempRoot> root_;
  std::unique_ptr<LifecycleDiagnostics> diagnostics_;
  std::thread runner_;
  StartTaken taken_;
};

TEST(DesktopRunFullscreenTest, TheMainWindowRegistersItsFullScreenWatchAndItsCloseEndsIt) {
  ASSERT_EQ(LocalFullscreen().Size(), 0u);
  FullscreenRun run;
  run.Start();
  const bool ran = testing::WaitFor([&run] { return testing::IsRunning(run.running); });
  EXPECT_TRUE(ran) << "the application never ran";
  std::shared_ptr<app::Window> window;
  if (ran) {
    EXPECT_TRUE(testing::WaitFor([] { return LocalFullscreen().Size() == 1; }))
        << "the main window registered no full-screen watching";
    window = run.MainWindow();
  }
  if (window) {
    void* handle = window->NativeWindow();
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(LocalFullscreen().Registered(handle));
    EXPECT_FALSE(window->IsFullscreen());
    ASSERT_TRUE(LocalFullscreen().Toggle(handle));
    EXPECT_TRUE(testing::WaitFor([&] { return window->IsFullscreen(); })) << "the toggle is not the window's";
    window->Close();
    EXPECT_TRUE(testing::WaitFor([] { return LocalFullscreen().Size() == 0; }))
        << "the close left the full-screen watching registered";
  } else {
    ADD_FAILURE() << "no main window";
  }
  EXPECT_TRUE(run.Stop().handled);
}

// The window is open before its watching is registered: a close that comes at that very moment
// (here on the registering thread, which waits until the close has gone ahead) still ends it.
TEST(DesktopRunFullscreenTest, ACloseAsSoonAsTheWatchIsRegisteredEndsIt) {
  ASSERT_EQ(LocalFullscreen().Size(), 0u);
  std::atomic<int> watched{0};
  std::atomic<bool> closed{false};
  FullscreenRun run;  // after what its run's thread writes: it is joined first
  run.Start([&](DesktopRunSystem& s) {
    s.fullscreen_watched = [&](const void* handle) {
      ++watched;
      std::shared_ptr<app::Window> window = run.MainWindow();
      if (!window || window->NativeWindow() != handle) return;
      window->Close();
      app::App* a = run.running.load();
      closed = testing::WaitFor([a] { return a->window_manager().GetAll().empty(); }, std::chrono::seconds(10));
    };
  });
  ASSERT_TRUE(testing::WaitFor([&] { return watched.load() > 0; })) << "the main window registered no watching";
  ASSERT_TRUE(testing::WaitFor([&] { return closed.load(); })) << "the close never went ahead";
  EXPECT_EQ(LocalFullscreen().Size(), 0u) << "the close left the full-screen watching registered";
  EXPECT_TRUE(run.Stop().handled);
}

// A close that goes ahead before the window's watching is registered (its hook found nothing to
// end) while an attempt to register it is under way: once the close has gone ahead, no attempt
// registers it, or it would stay registered under a handle about to be freed.
TEST(DesktopRunFullscreenTest, AnAttemptAfterTheCloseWentAheadRegistersNothing) {
  ASSERT_EQ(LocalFullscreen().Size(), 0u);
  std::atomic<bool> armed{true};
  std::atomic<bool> exercised{false};
  std::atomic<bool> approved{false};
  std::atomic<bool> attempted{false};
  std::atomic<int> watched{0};
  FullscreenRun run;  // after what its run's thread writes: it is joined first
  run.Start([&](DesktopRunSystem& s) {
    s.fullscreen_watched = [&](const void*) { ++watched; };
    s.fullscreen_attempt = [&](const std::function<void()>& attempt) {
      std::shared_ptr<app::Window> window = run.MainWindow();
      if (!window || window->NativeWindow() == nullptr || !armed.exchange(false)) {
        attempt();
        return;
      }
      // The test's hook runs after the program's, once that one has let the close go ahead, and
      // holds the close there until this attempt is over.
      (void)window->RegisterHook(app::events::kWindowClosing, [&](app::WindowEvent&) {
        approved = true;
        (void)testing::WaitFor([&] { return attempted.load(); }, std::chrono::seconds(10));
      });
      window->Close();
      if (testing::WaitFor([&] { return approved.load(); }, std::chrono::seconds(10))) {
        exercised = true;
        attempt();
      }
      attempted = true;
    };
  });
  ASSERT_TRUE(testing::WaitFor([&] { return exercised.load() && attempted.load(); }))
      << "no attempt ran after the close went ahead";
  app::App* a = run.running.load();
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(testing::WaitFor([a] { return a->window_manager().GetAll().empty(); })) << "the close never ended";
  EXPECT_EQ(watched.load(), 0) << "an attempt after the close registered the watching";
  EXPECT_EQ(LocalFullscreen().Size(), 0u) << "the close left the full-screen watching registered";
  EXPECT_TRUE(run.Stop().handled);
}

}  // namespace
}  // namespace kiv::cmd::desktop
