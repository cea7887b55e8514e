#include "shell/application/signal_handler_posix.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "shell/application/app.h"
#include "shell/application/fake_platform_testing.h"

namespace kiv::shell::application {
namespace {

using namespace std::chrono_literals;

// Runs an application on a fake platform in this (child) process, interrupts it once the loop
// runs, and prints what came of it. Without a handler the interrupt ends the process.
[[noreturn]] void InterruptARunningApp(bool disable_handler) {
  Options options;
  options.DisableDefaultSignalHandler = disable_handler;
  options.Logger = [](int, const std::string& line) {
    fprintf(stderr, "log: %s\n", line.c_str());
    fflush(stderr);
  };
  options.OnShutdown = [] {
    fprintf(stderr, "shutdown task ran\n");
    fflush(stderr);
  };
  AppDeps deps;
  deps.platform = [](App& app) {
    auto platform = std::make_unique<FakePlatformApp>(app.dispatch());
    platform->Bind();
    return platform;
  };
  auto app = App::Make(options, deps);
  auto run = std::async(std::launch::async, [&app] { return app->Run(); });
  while (app->dispatch().platform() == nullptr) std::this_thread::sleep_for(1ms);
  app->dispatch().InvokeSync([] {});
  ::kill(::getpid(), SIGINT);
  if (run.wait_for(20s) != std::future_status::ready) {
    fprintf(stderr, "run did not end\n");
    std::_Exit(3);
  }
  Status st = run.get();
  fprintf(stderr, "run returned %s\n", st ? "ok" : st.error().Text().c_str());
  fflush(stderr);
  std::_Exit(0);
}

TEST(SignalHandlerDeathTest, AnInterruptQuitsTheApplicationThroughTheShutdown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(InterruptARunningApp(false), ::testing::ExitedWithCode(0),
              "log: Quitting application...\n(.|\n)*shutdown task ran\n(.|\n)*run returned ok\n");
}

TEST(SignalHandlerDeathTest, DisabledTheInterruptKeepsItsDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(InterruptARunningApp(true), ::testing::KilledBySignal(SIGINT), "");
}

TEST(SignalHandlerTest, OneListensAtATimeAndStopGivesTheDispositionBack) {
  SignalHandler first(nullptr, nullptr, "");
  SignalHandler second(nullptr, nullptr, "");
  ASSERT_TRUE(first.Start());
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_NE(now.sa_handler, SIG_DFL);
  EXPECT_FALSE(second.Start());
  first.Stop();
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  EXPECT_TRUE(second.Start());
}

}  // namespace
}  // namespace kiv::shell::application
