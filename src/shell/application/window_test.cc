#include "shell/application/window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "shell/application/fake_window_testing.h"

namespace kiv::shell::application {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A window of a running fake application, made through the window manager so that it runs.
struct Running {
  explicit Running(WebviewWindowOptions options = {}, std::function<void(Options&)> adjust = nullptr) : env(std::move(adjust)) {
    window = env.app().window_manager().NewWithOptions(std::move(options));
    EXPECT_TRUE(env.WaitFor([&] { return env.Impl(window->ID()) != nullptr; }));
    impl = env.Impl(window->ID());
    impl->ClearCalls();
  }
  FakeWindowApp env;
  std::shared_ptr<WebviewWindow> window;
  FakeWindowImpl* impl = nullptr;
};

TEST(WebviewWindowDeathTest, FirstWindowsOfAProcessGetIdsOneAndTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto a = WebviewWindow::newWindowWithApp(nullptr, {});
        auto b = WebviewWindow::newWindowWithApp(nullptr, {});
        std::exit(a->ID() == 1 && b->ID() == 2 && a->Name() == "window-1" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(WebviewWindow, EmptyOptionsGetTheDefaults) {
  auto w = WebviewWindow::newWindowWithApp(nullptr, {});
  auto o = w->options();
  EXPECT_EQ(o.Width, 800);
  EXPECT_EQ(o.Height, 600);
  EXPECT_EQ(o.URL, "/");
  EXPECT_EQ(o.Name, "window-" + std::to_string(w->ID()));
  auto next = WebviewWindow::newWindowWithApp(nullptr, {});
  EXPECT_EQ(next->ID(), w->ID() + 1);
}

TEST(WebviewWindow, AWindowThatNeverRanAnswersEmptyValuesAndStoresStates) {
  FakeWindowApp env;
  auto w = WebviewWindow::newWindowWithApp(&env.app(), {});
  EXPECT_EQ(w->Size(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(w->Position(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(w->Bounds(), Rect{});
  EXPECT_EQ(w->GetZoom(), 1.0);
  EXPECT_EQ(w->GetBorderSizes(), LRTB{});
  EXPECT_FALSE(w->IsVisible());
  EXPECT_TRUE(w->Print());
  w->Maximise();
  EXPECT_EQ(w->options().StartState, kWindowStateMaximised);
  w->SetRelativePosition(5, 7);
  w->Center();
  EXPECT_EQ(w->options().InitialPosition, 0);
  EXPECT_EQ(w->options().X, 5);
  w->SetContentProtection(true);
  EXPECT_TRUE(w->options().ContentProtectionEnabled);
}

TEST(WebviewWindow, LimitsSetBeforeTheWindowRunsCompareWithTheStoredSize) {
  FakeWindowApp env;
  auto w = WebviewWindow::newWindowWithApp(&env.app(), {});
  w->SetMinSize(300, 200);  // fits 800 x 600: the size stays
  EXPECT_EQ(w->options().Width, 800);
  EXPECT_EQ(w->options().Height, 600);
  w->SetMinSize(900, 0);  // wider than stored: the width grows
  EXPECT_EQ(w->options().Width, 900);
  EXPECT_EQ(w->options().Height, 600);
  w->SetMaxSize(0, 500);
  EXPECT_EQ(w->options().Height, 500);
  EXPECT_EQ(w->options().MaxHeight, 500);
}

TEST(WebviewWindow, SetSizeWidensMaximumAndNarrowsMinimumBeforeResizing) {
  struct Case {
    int64_t min_w, min_h, max_w, max_h;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      // The limit change first fits the window (800 x 600 now) to the new limit.
      {0, 0, 300, 0, {"setSize 500x600", "setMaxSize 500x0", "setSize 500x400"}},
      {0, 600, 0, 0, {"setMinSize 0x400", "setSize 500x400"}},
      {900, 0, 0, 700, {"setMaxSize 0x700", "setMinSize 500x0", "setSize 500x400"}},
      {0, 0, 0, 0, {"setSize 500x400"}},
  };
  for (const auto& c : cases) {
    WebviewWindowOptions options;
    options.MinWidth = c.min_w, options.MinHeight = c.min_h, options.MaxWidth = c.max_w, options.MaxHeight = c.max_h;
    Running r(options);
    r.impl->ClearCalls();
    r.window->SetSize(500, 400);
    std::vector<std::string> calls;
    for (const auto& call : r.impl->Calls()) {
      if (call.rfind("set", 0) == 0) calls.push_back(call);
    }
    EXPECT_EQ(calls, c.calls) << c.min_h << " " << c.max_w;
    // What is stored is the size asked for, not the one a limit change fitted on the way.
    EXPECT_EQ(r.window->options().Width, 500);
    EXPECT_EQ(r.window->options().Height, 400);
  }
}

TEST(WebviewWindow, SetSizeWhileFullscreenChangesNothing) {
  Running r;
  r.impl->With([](FakeWindowState& s) { s.fullscreen = true; });
  r.window->SetSize(10, 10);
  EXPECT_EQ(r.window->options().Width, 800);
  EXPECT_THAT(r.impl->CallsOf("setSize"), IsEmpty());
}

TEST(WebviewWindow, MaximiseLiftsLimitsAndUnMaximiseRestoresTheFirstSaved) {
  WebviewWindowOptions options;
  options.MinWidth = 200, options.MinHeight = 100, options.MaxWidth = 1000, options.MaxHeight = 900;
  Running r(options);
  r.window->Maximise();
  EXPECT_THAT(r.impl->Calls(), ElementsAre("setMinSize 0x0", "setMaxSize 0x0", "maximise"));
  // A second lift before the restore keeps the values saved first.
  r.window->DisableSizeConstraints();
  r.impl->ClearCalls();
  r.window->UnMaximise();
  EXPECT_THAT(r.impl->CallsOf("set"), ElementsAre("setMinSize 200x100", "setMaxSize 1000x900"));
  EXPECT_THAT(r.impl->CallsOf("unmaximise"), ElementsAre("unmaximise"));
  auto o = r.window->options();
  EXPECT_EQ(o.MinWidth, 200);
  EXPECT_EQ(o.MaxHeight, 900);
}

TEST(WebviewWindow, RestoreLeavesTheStrongestStateFirst) {
  Running r;
  r.impl->With([](FakeWindowState& s) { s.minimised = s.fullscreen = s.maximised = true; });
  r.window->Restore();
  r.window->Restore();
  r.window->Restore();
  r.window->Restore();
  EXPECT_THAT(r.impl->CallsOf("un"), ElementsAre("unminimise", "unfullscreen", "unmaximise"));
}

TEST(WebviewWindow, ContentProtectionOnARunningWindowLeavesTheOption) {
  Running r;
  r.window->SetContentProtection(true);
  EXPECT_FALSE(r.window->options().ContentProtectionEnabled);
  EXPECT_THAT(r.impl->CallsOf("setContentProtection"), ElementsAre("setContentProtection 1"));
}

TEST(WebviewWindow, AttachModalIgnoresWindowsOfAnotherKind) {
  Running r;
  auto other = r.env.app().window_manager().New();
  ASSERT_TRUE(r.env.WaitFor([&] { return r.env.Impl(other->ID()) != nullptr; }));
  r.window->AttachModal(*other);
  EXPECT_THAT(r.impl->CallsOf("attachModal"), ElementsAre("attachModal " + std::to_string(other->ID())));
}

TEST(WebviewWindow, OpenContextMenuOfAnUnknownIdLogsWithTheWindowPrefix) {
  WebviewWindowOptions options;
  options.Name = "main";
  Running r(options);
  r.window->OpenContextMenu(ContextMenuData{"nope", 1, 2, "d"});
  EXPECT_THAT(r.env.Errors(), ElementsAre("in window 'main': no context menu found for id: nope"));
  auto menu = Menu::NewMenu();
  auto item = menu->Add("x");
  r.env.app().ContextMenus().Add("ctx", menu);
  r.window->OpenContextMenu(ContextMenuData{"ctx", 1, 2, "payload"});
  EXPECT_THAT(r.impl->CallsOf("openContextMenu"), ElementsAre("openContextMenu ctx"));
  ASSERT_TRUE(item->contextMenuData());
  EXPECT_EQ(item->contextMenuData()->Data, "payload");
}

TEST(WebviewWindow, SetURLResolvesPathsAgainstTheDocumentBase) {
  struct Case {
    const char* in;
    const char* stored;
  };
  const Case cases[] = {{"/index.html", "dravo://localhost/index.html"},
                        {"page?a=1", "dravo://localhost/page?a=1"},
                        {"https://example.test/x", "https://example.test/x"},
                        {"http://[bad", ""}};
  auto w = WebviewWindow::newWindowWithApp(nullptr, {});
  for (const auto& c : cases) {
    EXPECT_EQ(&w->SetURL(c.in), w.get());
    EXPECT_EQ(w->options().URL, c.stored) << c.in;
  }
}

// ---- close

TEST(WebviewWindow, AVetoingHookKeepsTheWindowOpen) {
  Running r;
  std::atomic<int> hooks{0};
  auto cancel = r.window->RegisterHook(events::kWindowClosing, [&](WindowEvent& e) {
    ++hooks;
    e.Cancel();
  });
  r.window->Close();
  ASSERT_TRUE(r.env.WaitFor([&] { return hooks.load() == 1; }));
  r.env.OnUI([] {});  // let anything the event started settle on the UI thread
  EXPECT_FALSE(r.window->isDestroyed());
  EXPECT_EQ(r.window->CloseLatch(), 0);
  EXPECT_THAT(r.impl->CallsOf("close"), IsEmpty());
  EXPECT_TRUE(r.env.app().window_manager().GetByID(r.window->ID()).second);

  // Once the hook is gone the same close goes through, once however often it is asked.
  cancel();
  r.window->Close();
  r.window->Close();
  ASSERT_TRUE(r.env.WaitFor([&] { return !r.env.app().window_manager().GetByID(r.window->ID()).second; }));
  EXPECT_TRUE(r.window->isDestroyed());
  EXPECT_EQ(r.window->CloseLatch(), 1);
  r.env.OnUI([] {});
  EXPECT_THAT(r.impl->CallsOf("close"), ElementsAre("close"));
  // A destroyed window refuses scripts and is not shown again.
  EXPECT_FALSE(r.window->enqueueEventJS("x"));
  r.impl->ClearCalls();
  r.window->Show();
  r.window->ExecJS("late()");
  EXPECT_THAT(r.impl->Calls(), IsEmpty());
}

TEST(WebviewWindow, ThePlatformHalfOfAWindowDroppedOffTheUiThreadIsReleasedOnIt) {
  std::mutex mu;
  std::optional<std::thread::id> released_on;
  FakeWindowApp env(nullptr, true, [&](AppDeps& deps) {
    deps.window = [&, make = deps.window](WebviewWindow& w) {
      auto impl = make(w);
      static_cast<FakeWindowImpl*>(impl.get())->on_release = [&] {
        std::lock_guard lock(mu);
        released_on = std::this_thread::get_id();
      };
      return impl;
    };
  });
  auto window = env.app().window_manager().NewWithOptions({});
  ASSERT_TRUE(env.WaitFor([&] { return env.Impl(window->ID()) != nullptr; }));
  const std::thread::id ui = env.app().dispatch().InvokeSyncWithResult<std::thread::id>([] { return std::this_thread::get_id(); });
  window->Close();
  ASSERT_TRUE(env.WaitFor([&] { return !env.app().window_manager().GetByID(window->ID()).second; }));
  env.OnUI([] {});
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(released_on) << "released while the window is still held";
  }
  window.reset();
  ASSERT_TRUE(env.WaitFor([&] {
    std::lock_guard lock(mu);
    return released_on.has_value();
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(*released_on, ui);
  EXPECT_NE(*released_on, std::this_thread::get_id());
}

TEST(WebviewWindow, ACloseWhoseResourcesNeverDrainReopensTheWindow) {
  Running r;
  r.env.SetDrained(false);
  r.window->Close();
  // The drain's 5 s limit and its first 5 ms check.
  ASSERT_TRUE(r.env.clock().WaitForTimers(2));
  EXPECT_EQ(r.window->CloseLatch(), 2);
  r.env.clock().Advance(std::chrono::seconds(5) + std::chrono::milliseconds(1));
  ASSERT_TRUE(r.env.WaitFor([&] { return !r.env.Errors().empty(); }));
  EXPECT_THAT(r.env.Errors(), ElementsAre("dravo: original resource drain unresolved"));
  ASSERT_TRUE(r.env.WaitFor([&] { return r.window->CloseLatch() == 0; }));
  EXPECT_FALSE(r.window->isDestroyed());
  EXPECT_THAT(r.impl->CallsOf("close"), IsEmpty());

  // A later close starts over and, with the resources gone, ends the window.
  r.env.SetDrained(true);
  r.window->Close();
  ASSERT_TRUE(r.env.WaitFor([&] { return !r.impl->CallsOf("close").empty(); }));
  EXPECT_TRUE(r.window->isDestroyed());
  EXPECT_EQ(r.window->CloseLatch(), 1);
}

TEST(DocumentScript, CSSTravelsAsAStringLiteralWhateverItHolds) {
  EXPECT_EQ(DocumentCreatedScript("go();", ""), "go();");
  EXPECT_EQ(DocumentCreatedScript("", "a{b:\"c\"}\\\n"),
            "\n; addEventListener(\"DOMContentLoaded\", (event) => { document.head.appendChild(document.createElement('style'))"
            ".innerHTML=\"a{b:\\\"c\\\"}\\\\\\n\"; });");
  // A script ending in a line comment leaves the style's listener on the next line.
  std::string commented = DocumentCreatedScript("go(); // done", "a{}");
  EXPECT_EQ(commented.substr(0, commented.find('\n')), "go(); // done");
  EXPECT_EQ(commented.find("; addEventListener"), commented.find('\n') + 1);
  // A line separator and a closing tag stay inside the literal too.
  std::string script = DocumentCreatedScript("x();", "p:after{content:'\u2028'}</style></script>");
  EXPECT_EQ(script.find("</"), std::string::npos);
  EXPECT_NE(script.find("\\u2028"), std::string::npos);
}

TEST(WindowsProductStartup, NavigatesOnceOnlyAfterASuccessfulInstallAndReadyCancellation) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // "ok", "fail", "ready", "close"
    int navigations;
  };
  const Case cases[] = {
      {"fail then ready", {"fail", "ready"}, 0},
      {"ok then fail keeps ok", {"ok", "fail", "ready"}, 1},
      {"ready twice", {"ok", "ready", "ready"}, 1},
      {"ready before install", {"ready", "ok"}, 0},
      {"ready before and after install", {"ready", "ok", "ready"}, 1},
      {"closed window", {"ok", "close", "ready"}, 0},
  };
  for (const auto& c : cases) {
    bool closed = false;
    int navigations = 0;
    windowsProductStartup gate([&] { return closed; }, [&] { ++navigations; });
    for (const auto& step : c.steps) {
      if (step == "ok") gate.productCompleted(true);
      if (step == "fail") gate.productCompleted(false);
      if (step == "ready") gate.cancellationReady();
      if (step == "close") closed = true;
    }
    EXPECT_EQ(navigations, c.navigations) << c.name;
  }
}

}  // namespace
}  // namespace kiv::shell::application
