// A composition-hosted window over the fake web view runtime, for tests of the embedded-chrome
// lease and of what runs over it: the window's resource state, a UI queue the test runs, and the
// mouse events the composition received.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "shell/application/composition_routing.h"
#include "shell/application/embedded_chrome_acquisition.h"
#include "shell/webview/fake_runtime_testing.h"

namespace kiv::shell::application {

struct ChromeWindowEnv {
  FakeClock clock;
  webview::FakeRuntime runtime{clock};
  std::unique_ptr<webview::Chromium> host;
  std::mutex resource;
  bool closed = false;
  uint64_t generation = 5;
  std::shared_ptr<EmbeddedChromeLeaseCore> installed;
  uintptr_t hwnd = 7;
  bool capture = false, foreground = true;
  int detaches = 0, focuses = 0;
  std::vector<uint32_t> sent;
  std::mutex uiMu;
  std::deque<std::function<void()>> ui;
  std::function<void()> onSample;
  std::unique_ptr<CompositionInputRouter> router;
  EmbeddedChromeOwner owner;

  void Init() {
    runtime.environment3 = true;
    host = std::make_unique<webview::Chromium>(runtime);
    host->SetExitFunction([](int code) { ADD_FAILURE() << "start-up ended the process with " << code; });
    host->SetLogFunction([](const std::string&) {});
    host->SetErrorCallback([](const Error&) {});
    host->DataPath = "/data";
    host->CompositionControllerEnabled = true;
    webview::ProductDocumentOptions o;
    o.Source = "bootstrap()";
    o.Navigate = [](const std::string&, bool, uint64_t) { return true; };
    o.Message = [](const std::string&, const std::string&) {};
    o.Invalidate = [] {};
    ASSERT_TRUE(host->ConfigureProductDocument(std::move(o)));
    ASSERT_TRUE(host->Embed({7}));
    ASSERT_TRUE(host->CompositionControllerReady());
    runtime.bounds = {0, 0, 800, 600};

    CompositionWindowPlatform p;
    p.has_capture = [this] { return capture; };
    p.set_capture = [this] { capture = true; };
    p.release_capture = [this] { capture = false; };
    p.track_leave = [](bool) {};
    p.send_mouse = [this](uint32_t kind, uint32_t, uint32_t, int32_t, int32_t) -> Status {
      sent.push_back(kind);
      return Ok();
    };
    p.screen_to_client = [](ChromePoint s) { return std::optional(s); };
    router = std::make_unique<CompositionInputRouter>(std::move(p), false, false);

    owner.lock = [this] { return std::unique_lock(resource); };
    owner.state_locked = [this] {
      EmbeddedChromeOwnerState s;
      s.owner_closed = closed;
      s.duplicate = installed != nullptr;
      s.owner_epoch = generation;
      return s;
    };
    owner.install_locked = [this](std::shared_ptr<EmbeddedChromeLeaseCore> l) { installed = std::move(l); };
    owner.host = [this] { return host.get(); };
    owner.handle = [this] { return hwnd; };
    owner.sample = [this] {
      if (onSample) onSample();
      return SampleChromeHost(*host, generation, 96);
    };
    owner.router = router.get();
    owner.has_capture = [this] { return capture; };
    owner.release_capture = [this] { capture = false; };
    owner.is_foreground = [this] { return foreground; };
    owner.focus_webview = [this] {
      ++focuses;
      return Ok();
    };
    owner.detach = [this](EmbeddedChromeLeaseCore* l) {
      ++detaches;
      std::lock_guard lock(resource);
      if (installed.get() == l) installed.reset();
    };
    owner.dispatch = [this](std::function<void()> f) {
      std::lock_guard lock(uiMu);
      ui.push_back(std::move(f));
    };
    owner.clock = &clock;
    owner.settle = [](std::function<Status()> f) { return f(); };
  }

  Result<std::shared_ptr<UIEmbeddedChromeLease>> Acquire(std::string* lines) {
    testing::internal::CaptureStderr();
    auto got = AcquireEmbeddedChromeSteps(owner);
    *lines = testing::internal::GetCapturedStderr();
    return got;
  }
  bool RunUI() {
    bool ran = false;
    for (;;) {
      std::function<void()> f;
      {
        std::lock_guard lock(uiMu);
        if (ui.empty()) return ran;
        f = std::move(ui.front());
        ui.pop_front();
      }
      f();
      ran = true;
    }
  }
  // Waits (bounded) for the fence's waiter to queue the settlement, then runs it.
  void SettleWhenQueued() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!RunUI()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the settlement never reached the UI thread";
      std::this_thread::yield();
    }
  }
  EmbeddedChromeCommit CommitOf(const EmbeddedChromeSample& s, uint64_t revision) {
    EmbeddedChromeCommit c;
    c.OwnerEpoch = s.OwnerEpoch;
    c.DocumentEpoch = s.DocumentEpoch;
    c.GeometryEpoch = 1;
    c.ChromeRevision = revision;
    c.Sample = s;
    c.Regions.push_back({"hud", "hud", "reserved", {0, 0, 10, 10}, ChromeRect{0, 0, 10, 10}});
    return c;
  }
};

}  // namespace kiv::shell::application
