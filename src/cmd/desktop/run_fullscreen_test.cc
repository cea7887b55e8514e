// The program's main window registers its full-screen key watching once it has a native handle,
// with a toggle that switches the window's full screen, and the window's close ends it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/desktop/local_fullscreen.h"
#include "cmd/desktop/run.h"
#include "cmd/desktop/run_testing.h"
#include "platform/roots/temp_root_testing.h"
#include "shell/application/app.h"

namespace kiv::cmd::desktop {
namespace {

namespace app = shell::application;

TEST(DesktopRunFullscreenTest, TheMainWindowRegistersItsFullScreenWatchAndItsCloseEndsIt) {
  auto root = platform::TempRoot::Make();
  ASSERT_TRUE(root);
  const std::string data = root->path() + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  std::unique_ptr<LifecycleDiagnostics> diagnostics = testing::DiagnosticsTo();
  std::atomic<app::App*> running{nullptr};
  DesktopRunSystem s = testing::FakeRunSystem(diagnostics.get(), data, running);
  s.roots = &root->roots();
  ASSERT_EQ(LocalFullscreen().Size(), 0u);
  StartTaken taken;
  std::thread runner(
      [&] { taken = runDesktop(AssetFolder::Of({{"host.html", testing::kBlankPage}}), std::move(s)); });
  const bool ran = testing::WaitFor([&running] { return testing::IsRunning(running); });
  EXPECT_TRUE(ran) << "the application never ran";
  app::App* a = running.load();
  std::shared_ptr<app::Window> window;
  if (ran && a != nullptr) {
    EXPECT_TRUE(testing::WaitFor([] { return LocalFullscreen().Size() == 1; }))
        << "the main window registered no full-screen watching";
    std::vector<std::shared_ptr<app::Window>> windows = a->window_manager().GetAll();
    if (!windows.empty()) window = windows.front();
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
  if (app::App* now = running.load()) now->Quit();
  runner.join();
  EXPECT_TRUE(taken.handled);
}

}  // namespace
}  // namespace kiv::cmd::desktop
