// The desktop program's run as its tests drive it: runDesktop over the fake window platform with
// nothing installed, on a thread of the test's own, until its application runs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error/error.h"
#include "cmd/common/lifecycle.h"
#include "cmd/common/page_assets.h"
#include "cmd/desktop/run.h"
#include "shell/application/app.h"
#include "shell/application/fake_platform_testing.h"
#include "shell/application/fake_window_testing.h"

namespace kiv::cmd::desktop::testing {

inline constexpr char kBlankPage[] = "<!doctype html><html><head></head><body></body></html>";

// Polls `pred` each millisecond until it holds (true) or `limit` has passed (false).
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Lifecycle diagnostics whose lines go to `sink` (by default nowhere), with no streams to flush.
inline std::unique_ptr<LifecycleDiagnostics> DiagnosticsTo(std::function<void(std::string_view)> sink =
                                                               [](std::string_view) {}) {
  LifecycleDeps d;
  d.sink = std::move(sink);
  d.sync_streams = [] {};
  return std::make_unique<LifecycleDiagnostics>(std::move(d));
}

// The run's system with nothing installed: its lines to `lines`, the data root `data`, the update
// runtime lease always taken, the fake window platform, no client update service ("not
// installed") and no standard log. `running` holds the application while it exists.
inline DesktopRunSystem FakeRunSystem(LifecycleDiagnostics* lines, std::string data,
                                      std::atomic<shell::application::App*>& running) {
  DesktopRunSystem s;
  s.lines = lines;
  s.data_root = [data = std::move(data)]() -> Result<std::string> { return data; };
  s.acquire_update_runtime = [](const std::string&) -> Result<std::function<void()>> {
    return std::function<void()>([] {});
  };
  s.app_deps = [] {
    shell::application::AppDeps deps;
    deps.platform = [](shell::application::App& a) {
      auto platform = std::make_unique<shell::application::FakePlatformApp>(a.dispatch());
      platform->Bind();
      return platform;
    };
    deps.window = [](shell::application::WebviewWindow&) {
      return std::make_unique<shell::application::FakeWindowImpl>();
    };
    return deps;
  };
  s.app_made = [&running](shell::application::App* a) { running.store(a); };
  s.open_client_updates = [](const std::string&, clients::vault::Service*)
      -> Result<std::pair<std::unique_ptr<clients::selfupdate::Service>, std::function<Status()>>> {
    return Fail(Error::New("not installed"));
  };
  s.log = [](const std::string&) {};
  return s;
}

// Whether the application `running` holds has started running.
inline bool IsRunning(const std::atomic<shell::application::App*>& running) {
  shell::application::App* a = running.load();
  return a != nullptr && a->Running();
}

// Runs the program over `s` (whose app_made fills `running`, as FakeRunSystem's does) with a blank
// page until its application runs, then quits it; answers what the run answered.
inline StartTaken RunUntilItRuns(DesktopRunSystem s, std::atomic<shell::application::App*>& running) {
  StartTaken taken;
  std::thread runner([&] { taken = runDesktop(AssetFolder::Of({{"host.html", kBlankPage}}), std::move(s)); });
  const bool ran = WaitFor([&running] { return IsRunning(running); });
  if (shell::application::App* a = running.load()) a->Quit();
  runner.join();
  EXPECT_TRUE(ran) << "the application never ran";
  return taken;
}

}  // namespace kiv::cmd::desktop::testing
