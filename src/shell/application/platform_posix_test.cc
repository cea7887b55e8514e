// UI-thread dispatch over the GTK3 loop, under an Xvfb of this test binary. The loop runs on the
// test's main thread, as a program's does.
#include "shell/application/platform_posix.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "shell/application/app.h"
#include "shell/webview/display_testing.h"

namespace kiv::shell::application {
namespace {

// One X display for the binary, the web view tests' own (Xvfb, openbox, GTK set up there).
class Display : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string failed = display_.Start();
    ASSERT_TRUE(failed.empty()) << failed;
  }
  void TearDown() override { display_.Stop(); }

 private:
  webview::TestDisplay display_;
};

[[maybe_unused]] auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new Display);

AppDeps GtkDeps() {
  AppDeps deps;
  deps.platform = GtkPlatform();
  return deps;
}

TEST(GtkLoop, OffThreadCallsRunOnTheLoopInIdOrderAndQuitEndsTheRun) {
  Options options;
  std::vector<std::string> post;
  options.PostShutdown = [&] { post.push_back("post shutdown"); };
  auto app = App::Make(options, GtkDeps());
  std::thread::id main_thread = std::this_thread::get_id();
  auto other = std::async(std::launch::async, [&] {
    while (app->dispatch().platform() == nullptr) std::this_thread::yield();
    std::vector<int> order;
    sync::Signal gate, entered;
    app->dispatch().InvokeAsync([&] {
      entered.Fire();
      (void)gate.Wait(Context::Background());
    });
    (void)entered.Wait(Context::Background());
    for (int i = 0; i < 3; ++i) app->dispatch().InvokeAsync([&, i] { order.push_back(i); });
    gate.Fire();
    bool on_main = app->dispatch().InvokeSyncWithResult<bool>([&] { return std::this_thread::get_id() == main_thread; });
    int settled = 0;
    Status st = app->dispatch().InvokeSyncWithContext(Context::Background(), [&]() -> Status {
      ++settled;
      return Ok();
    });
    app->Quit();
    return std::make_tuple(order, on_main, settled, st.has_value());
  });
  Status run = app->Run();
  ASSERT_TRUE(run);
  auto [order, on_main, settled, st_ok] = other.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(on_main);
  EXPECT_EQ(settled, 1);
  EXPECT_TRUE(st_ok);
  EXPECT_EQ(post, std::vector<std::string>{"post shutdown"});
  EXPECT_TRUE(app->dispatch().LoopEnded());
}

TEST(GtkLoop, UiThreadWaiterRunsOnlyTheTable) {
  auto app = App::Make(Options{}, GtkDeps());
  bool idle_ran_inside = true;
  bool waited = false;
  std::atomic<bool> idle_ran{false};
  auto other = std::async(std::launch::async, [&] {
    while (app->dispatch().platform() == nullptr) std::this_thread::yield();
    app->dispatch().InvokeSync([&] {
      // Another source of the loop, ready at once: the waiter must not run it.
      g_idle_add(
          [](gpointer flag) -> gboolean {
            static_cast<std::atomic<bool>*>(flag)->store(true);
            return G_SOURCE_REMOVE;
          },
          &idle_ran);
      sync::Signal done;
      std::thread poster([&] { app->dispatch().InvokeAsync([&] { done.Fire(); }); });
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
      waited = app->dispatch().AwaitMainThreadSettlement(ctx, done).has_value();
      poster.join();
      idle_ran_inside = idle_ran.load();
    });
    app->Quit();
  });
  ASSERT_TRUE(app->Run());
  other.get();
  EXPECT_TRUE(waited);
  EXPECT_FALSE(idle_ran_inside);
  EXPECT_TRUE(idle_ran.load());
}

}  // namespace
}  // namespace kiv::shell::application
