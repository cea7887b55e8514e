// Page messages, scripts and window events of a running window on the fake platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

#include "base/sync/signal.h"
#include "shell/application/fake_window_testing.h"
#include "shell/application/window.h"

namespace kiv::shell::application {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct Running {
  explicit Running(WebviewWindowOptions options = {}, std::function<void(Options&)> adjust = nullptr) : env(std::move(adjust)) {
    if (options.Name.empty()) options.Name = "w";
    window = env.app().window_manager().NewWithOptions(std::move(options));
    EXPECT_TRUE(env.WaitFor([&] { return env.Impl(window->ID()) != nullptr; }));
    impl = env.Impl(window->ID());
    env.OnUI([] {});
    impl->ClearCalls();
  }
  // Announces the page runtime and waits for its own event to reach the page, then forgets the
  // calls so far.
  void Ready() {
    window->HandleMessage("dravo:runtime:ready");
    EXPECT_TRUE(env.WaitFor([&] {
      for (const auto& s : Scripts()) {
        if (s.find("common:WindowRuntimeReady") != std::string::npos) return true;
      }
      return false;
    }));
    impl->ClearCalls();
  }
  // The scripts the page was given.
  std::vector<std::string> Scripts() {
    env.OnUI([] {});
    std::vector<std::string> out;
    for (auto& call : impl->CallsOf("execJS ")) out.push_back(call.substr(7));
    return out;
  }
  // The same without the event deliveries, which reach the page from the UI thread's drain in
  // their own order.
  std::vector<std::string> PlainScripts() {
    std::vector<std::string> out;
    for (auto& s : Scripts()) {
      if (s.rfind("if(window._dravo&&window._dravo.dispatchDravoEvent)", 0) != 0) out.push_back(s);
    }
    return out;
  }
  FakeWindowApp env;
  std::shared_ptr<WebviewWindow> window;
  FakeWindowImpl* impl = nullptr;
};

TEST(PageMessages, TheGrammar) {
  struct Case {
    std::string message;
    bool fullscreen;
    bool simple_emit;
    std::vector<std::string> calls;   // of the platform half, besides queries
    std::vector<std::string> errors;  // through the application's error handling
  };
  const Case cases[] = {
      {"dravo:drag", false, false, {"startDrag"}, {}},
      {"dravo:drag", true, false, {}, {}},
      {"dravo:drag:doubleclick", false, false, {}, {}},
      {"dravo:resize:top-left", false, false, {"startResize top-left"}, {}},
      {"dravo:resize:top-left", true, false, {}, {}},
      {"dravo:resize:a:b", false, false, {}, {"in window 'w': unknown message returned from dispatcher: dravo:resize:a:b"}},
      {"dravo:event:emit:ping", false, false, {}, {"in window 'w': dravo:event:emit received but AllowSimpleEventEmit is not set on this window: dravo:event:emit:ping"}},
      {"dravo:event:emit:", false, true, {}, {"in window 'w': empty event name in dravo:event:emit"}},
      {"dravo:bogus", false, false, {}, {"in window 'w': unknown message sent via 'invoke' on frontend: dravo:bogus"}},
  };
  for (const auto& c : cases) {
    WebviewWindowOptions options;
    options.AllowSimpleEventEmit = c.simple_emit;
    Running r(options);
    r.impl->With([&](FakeWindowState& s) { s.fullscreen = c.fullscreen; });
    r.window->HandleMessage(c.message);
    r.env.OnUI([] {});
    EXPECT_EQ(r.impl->Calls(), c.calls) << c.message;
    EXPECT_EQ(r.env.Errors(), c.errors) << c.message;
  }
}

TEST(PageMessages, AFailedDragIsLoggedWithItsCause) {
  Running r;
  r.impl->With([](FakeWindowState& s) { s.drag = Fail(Error::New("no pointer grab")); });
  r.window->HandleMessage("dravo:drag");
  EXPECT_THAT(r.env.Errors(), ElementsAre("in window 'w': failed to start drag: no pointer grab"));
}

TEST(PageMessages, SimpleEmitSendsANamedEventFromTheWindow) {
  WebviewWindowOptions options;
  options.AllowSimpleEventEmit = true;
  Running r(options);
  std::promise<std::string> got;
  r.env.app().CustomEvents().Once("ping", [&](const std::shared_ptr<CustomEvent>& e) { got.set_value(e->Name + "/" + e->Sender); });
  r.window->HandleMessage("dravo:event:emit:ping");
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get(), "ping/w");
}

TEST(PageMessages, NonClientRegionsKeepTheValidOnesLowerCased) {
  Running r;
  r.window->HandleMessage(
      R"(dravo:non-client-region:{"version":1,"Extra":true,"regions":[{"kind":"Caption","left":0,"top":0,"right":100,"bottom":30},)"
      R"({"kind":"close","left":5,"top":0,"right":5,"bottom":9},{"kind":"menu","left":0,"top":0,"right":1,"bottom":1}]})");
  auto regions = r.impl->With([](FakeWindowState& s) { return s.regions; });
  EXPECT_EQ(regions, (std::vector<nonClientHitTestRegion>{{"caption", 0, 0, 100, 30}}));
  EXPECT_THAT(r.env.Errors(), ElementsAre("in window 'w': region 1: invalid rectangle", "in window 'w': region 2: unknown region kind \"menu\""));

  // Text that is not the message leaves the regions as they were; an empty list clears them.
  r.window->HandleMessage("dravo:non-client-region:{not json");
  EXPECT_EQ(r.impl->With([](FakeWindowState& s) { return s.regions.size(); }), 1u);
  EXPECT_THAT(r.env.Errors().back(), HasSubstr("in window 'w': failed to parse non-client regions: "));
  r.window->HandleMessage(R"(dravo:non-client-region:{"regions":[]})");
  EXPECT_EQ(r.impl->With([](FakeWindowState& s) { return s.regions.size(); }), 0u);
}

TEST(PageScripts, HeldUntilTheRuntimeIsReadyThenRunInOrder) {
  Running r;
  std::atomic<int> ready_events{0};
  r.window->OnWindowEvent(events::kWindowRuntimeReady, [&](WindowEvent&) { ++ready_events; });
  r.window->ExecJS("one()");
  r.window->InitiateFrontendDropProcessing({"/tmp/a \"b\".txt"}, 3, 4);
  r.window->ExecJS("two()");
  EXPECT_THAT(r.PlainScripts(), IsEmpty());
  r.window->HandleMessage("dravo:runtime:ready");
  EXPECT_THAT(r.PlainScripts(), ElementsAre("one()", R"(window._dravo.handlePlatformFileDrop(["/tmp/a \"b\".txt"], 3, 4);)", "two()"));
  EXPECT_THAT(r.impl->CallsOf("setResizable"), ElementsAre("setResizable 1"));
  ASSERT_TRUE(r.env.WaitFor([&] { return ready_events.load() == 1; }));
  r.impl->ClearCalls();
  r.window->ExecJS("three()");
  EXPECT_THAT(r.PlainScripts(), ElementsAre("three()"));
}

TEST(PageScripts, AtMostTheBoundWaitsForTheRuntimeAndTheRestIsDroppedAndReported) {
  Running r;
  for (size_t i = 0; i <= kPendingScriptBound; ++i) r.window->ExecJS("s" + std::to_string(i) + "()");
  r.window->InitiateFrontendDropProcessing({"/x"}, 1, 2);
  EXPECT_THAT(r.env.Errors(), ElementsAre("in window 'w': 1024 scripts wait for the page runtime already; script dropped",
                                          "in window 'w': 1024 scripts wait for the page runtime already; script dropped"));
  r.window->HandleMessage("dravo:runtime:ready");
  std::vector<std::string> run = r.PlainScripts();
  ASSERT_EQ(run.size(), kPendingScriptBound);
  EXPECT_EQ(run.front(), "s0()");
  EXPECT_EQ(run.back(), "s" + std::to_string(kPendingScriptBound - 1) + "()");
  r.impl->ClearCalls();
  r.window->ExecJS("later()");
  EXPECT_THAT(r.PlainScripts(), ElementsAre("later()")) << "a ready page takes every script";
}

TEST(PageScripts, EventsUpToTheInlineBoundTravelInlineAndLargerOnesAreFetched) {
  Running r;
  r.Ready();
  for (size_t size : {size_t{10}, kInlineEventBytes, kInlineEventBytes + 1}) {
    auto e = std::make_shared<CustomEvent>();
    e->Name = "big";
    std::string json_prefix = R"({"name":"big","data":")";
    e->Data = std::string(size > json_prefix.size() + 2 ? size - json_prefix.size() - 2 : 1, 'x');
    std::string json = ToJSON(*e);
    if (size > 10) {
      ASSERT_EQ(json.size(), size);
    }
    r.window->DispatchDravoEvent(e);
    auto scripts = r.Scripts();
    ASSERT_FALSE(scripts.empty());
    if (size <= kInlineEventBytes) {
      EXPECT_TRUE(r.window->ResourceUnknown()) << "an inline event leaves the window's resources unaccounted";
      EXPECT_THAT(scripts.back(), HasSubstr("w.dispatchDravoEvent(" + json + ");"));
      EXPECT_THAT(scripts.back(), ::testing::StartsWith("if(window._dravo&&window._dravo.dispatchDravoEvent){var w=window._dravo;if(w.__eq)"));
      continue;
    }
    // Parked: the script fetches the payload by its id and dispatches what it fetched.
    EXPECT_THAT(scripts.back(), ::testing::MatchesRegex(
                                    "if\\(window\\._dravo&&window\\._dravo\\.dispatchDravoEvent\\)\\{var w=window\\._dravo;w\\.__eq=\\(w\\.__eq\\|\\|"
                                    "Promise\\.resolve\\(\\)\\)\\.then\\(function\\(\\)\\{return fetch\\(\"/dravo/eventpayload/[0-9a-f]{32}\",\\{cache:'no-store'\\}\\).*"));
    EXPECT_THAT(scripts.back(), ::testing::Not(HasSubstr("xxxx")));
    EXPECT_EQ(r.env.app().EventPayloads().records(), 1u);
  }
}

TEST(PageScripts, AProducerBlockedOnAFullQueueWakesWithFalseWhenTheWindowIsDestroyed) {
  Running r;
  // Hold the UI thread so that the queue is not drained.
  sync::Signal release;
  sync::Signal holding;
  r.env.app().dispatch().InvokeAsync([&] {
    holding.Fire();
    (void)release.Wait(Context::Background());
  });
  ASSERT_TRUE(holding.Wait(Context::Background()));
  for (size_t i = 0; i < kEventQueueBound; ++i) ASSERT_TRUE(r.window->enqueueEventJS("s" + std::to_string(i)));
  auto blocked = std::async(std::launch::async, [&] { return r.window->enqueueEventJS("one too many"); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  r.window->markAsDestroyed();
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  EXPECT_EQ(r.window->eventQueueHigh(), kEventQueueBound);
  release.Fire();
  r.env.OnUI([] {});
  EXPECT_THAT(r.Scripts(), IsEmpty());  // the queued scripts went with the window
}

// Once the loop has ended nothing drains the queue: senders are refused rather than left
// waiting for room that never comes.
TEST(PageScripts, SendersAfterTheLoopEndedAreRefusedAndNeverWait) {
  Running r;
  r.Ready();
  r.env.app().Quit();
  ASSERT_TRUE(r.env.WaitFor([&] { return r.env.app().dispatch().LoopEnded(); }));
  auto senders = std::async(std::launch::async, [&] {
    int accepted = 0;
    for (size_t i = 0; i <= kEventQueueBound; ++i) accepted += r.window->enqueueEventJS("late" + std::to_string(i)) ? 1 : 0;
    return accepted;
  });
  bool returned = senders.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  if (!returned) r.window->markAsDestroyed();  // frees the waiting sender so the test can end
  ASSERT_TRUE(returned);
  EXPECT_EQ(senders.get(), 0);
}

TEST(PageScripts, DragOverIsSentOnlyAfterAMoveOfFivePixels) {
  Running r;
  r.Ready();
  r.env.OnUI([&] {
    r.window->HandleDragEnter();
    r.window->HandleDragOver(3, 4);
    r.window->HandleDragOver(5, 0);
    r.window->HandleDragOver(9, 4);
    r.window->HandleDragLeave();
  });
  EXPECT_THAT(r.Scripts(), ElementsAre("window._dravo.handleDragEnter();", "window._dravo.handleDragOver(5,0)", "window._dravo.handleDragLeave();"));
}

// ---- window events

TEST(WindowEvents, HooksRunInOrderAndACancelStopsListenersAndThePage) {
  Running r;
  r.Ready();
  std::vector<std::string> order;
  std::mutex mu;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    order.push_back(std::move(s));
  };
  bool veto = true;
  auto [cancel_a, receipt_a] = r.window->RegisterHookWithDispatchReceipt(events::kWindowFocus, [&](WindowEvent&) { note("a"); });
  r.window->RegisterHook(events::kWindowFocus, [&](WindowEvent& e) {
    note("b");
    if (veto) e.Cancel();
  });
  r.window->RegisterHook(events::kWindowFocus, [&](WindowEvent&) { note("c"); });
  std::atomic<int> heard{0};
  auto [cancel_l, receipt_l] = r.window->OnWindowEventWithDispatchReceipt(events::kWindowFocus, [&](WindowEvent&) { ++heard; });
  EXPECT_THAT(r.impl->CallsOf("on "), ::testing::Contains("on " + std::to_string(events::kWindowFocus)));
  r.impl->ClearCalls();

  r.window->HandleWindowEvent(events::kWindowFocus);
  EXPECT_THAT(order, ElementsAre("a", "b"));
  EXPECT_THAT(r.Scripts(), IsEmpty());
  EXPECT_EQ(heard.load(), 0);
  EXPECT_EQ(receipt_l().acquired, 0u);

  veto = false;
  r.window->HandleWindowEvent(events::kWindowFocus);
  EXPECT_THAT(order, ElementsAre("a", "b", "a", "b", "c"));
  ASSERT_TRUE(r.env.WaitFor([&] { return receipt_l().completed == 1; }));
  EXPECT_EQ(heard.load(), 1);
  auto scripts = r.Scripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_THAT(scripts[0], HasSubstr(R"({"name":"common:WindowFocus","data":null})"));

  DispatchReceipt a = receipt_a();
  EXPECT_NE(a.registrationID, 0u);
  EXPECT_EQ(a.acquired, 2u);
  EXPECT_EQ(a.completed, 2u);
  EXPECT_EQ(a.outstanding, 0u);
  EXPECT_FALSE(a.closed);
  cancel_a();
  cancel_a();
  r.window->HandleWindowEvent(events::kWindowFocus);
  EXPECT_EQ(receipt_a(), (DispatchReceipt{a.registrationID, 2, 2, 0, true}));
  cancel_l();
  EXPECT_TRUE(receipt_l().closed);
}

TEST(WindowEvents, APlatformEventRaisesItsCommonEvent) {
  Running r;
  std::atomic<int> lost{0};
  r.window->OnWindowEvent(events::kWindowLostFocus, [&](WindowEvent&) { ++lost; });
  // Two platform events map onto the lost focus; each raises it once.
  r.window->HandleWindowEvent(events::kPlatformWindowKillFocus);
  r.window->HandleWindowEvent(events::kPlatformWindowInactive);
  ASSERT_TRUE(r.env.WaitFor([&] { return lost.load() == 2; }));
}

TEST(WindowEvents, HideOnFocusLostAndHideOnEscape) {
  WebviewWindowOptions options;
  options.HideOnFocusLost = true;
  options.HideOnEscape = true;
  Running r(options);
  r.window->HandleWindowEvent(events::kPlatformWindowKillFocus);
  ASSERT_TRUE(r.env.WaitFor([&] { return r.window->options().Hidden; }));
  r.window->Show();
  EXPECT_FALSE(r.window->options().Hidden);
  EXPECT_TRUE(r.window->processKeyBinding("ESCAPE"));
  ASSERT_TRUE(r.env.WaitFor([&] { return r.window->options().Hidden; }));
}

TEST(WindowEvents, DroppedFilesReachListenersOnlyWithTheirContext) {
  Running r;
  std::vector<std::string> files;
  bool hooked = false;
  r.window->RegisterHook(events::kWindowFilesDropped, [&](WindowEvent&) { hooked = true; });
  r.window->OnWindowEvent(events::kWindowFilesDropped, [&](WindowEvent& e) { files = e.Context()->DroppedFiles(); });
  r.window->handleDragAndDropMessage({"/a", "/b"}, std::nullopt);
  EXPECT_THAT(files, ElementsAre("/a", "/b"));
  EXPECT_FALSE(hooked);
  EXPECT_THAT(r.Scripts(), IsEmpty());
}

TEST(KeyBindings, MenuBeforeWindowBeforeApplication) {
  std::atomic<int> app_runs{0};
  Running r({}, [&](Options& o) { o.KeyBindings["ctrl+k"] = [&](Window&) { ++app_runs; }; });
  std::atomic<int> window_runs{0}, menu_runs{0};
  r.window->RegisterKeyBinding("CmdOrCtrl+K", [&](Window&) { ++window_runs; });
  auto menu = Menu::NewMenu();
  auto item = menu->Add("k");
  item->OnClick([&](const ClickContext&) { ++menu_runs; });
  r.window->addMenuBinding("Ctrl+K", item);

  EXPECT_TRUE(r.window->processKeyBinding("Ctrl+K"));
  ASSERT_TRUE(r.env.WaitFor([&] { return menu_runs.load() == 1; }));
  r.window->removeMenuBinding("ctrl+k");
  EXPECT_TRUE(r.window->processKeyBinding("Ctrl+K"));
  ASSERT_TRUE(r.env.WaitFor([&] { return window_runs.load() == 1; }));
  EXPECT_EQ(menu_runs.load(), 1);
  EXPECT_EQ(app_runs.load(), 0);

  Running bare({}, [&](Options& o) { o.KeyBindings["ctrl+k"] = [&](Window&) { ++app_runs; }; });
  EXPECT_TRUE(bare.window->processKeyBinding("Ctrl+K"));
  EXPECT_EQ(app_runs.load(), 1);
  EXPECT_FALSE(bare.window->processKeyBinding("Ctrl+J"));

  bare.window->RegisterKeyBinding("Ctrl+Nope", [](Window&) {});
  EXPECT_THAT(bare.env.Errors(), ElementsAre("invalid keybinding: 'Nope' is not a valid key"));
}

// ---- the application's queues

TEST(MessageRouting, ShellMessagesToTheWindowOthersToTheRawHandler) {
  std::mutex mu;
  std::vector<std::string> raw;
  Running r({}, [&](Options& o) {
    o.RawMessageHandler = [&](Window& w, const std::string& m, const OriginInfo& origin) {
      std::lock_guard lock(mu);
      raw.push_back(std::to_string(w.ID()) + " " + m + " " + origin.Origin);
    };
  });
  auto ctx = Context::Background();
  ASSERT_TRUE(r.env.app().PostWindowMessage(ctx, {r.window->ID(), "hello", std::make_shared<OriginInfo>(OriginInfo{"dravo://localhost", "", true})}));
  ASSERT_TRUE(r.env.app().PostWindowMessage(ctx, {r.window->ID(), "dravo:resize:left", nullptr}));
  ASSERT_TRUE(r.env.app().PostWindowMessage(ctx, {r.window->ID() + 1000, "lost", nullptr}));
  ASSERT_TRUE(r.env.WaitFor([&] { return !r.impl->CallsOf("startResize").empty() && !r.env.Warnings().empty(); }));
  ASSERT_TRUE(r.env.WaitFor([&] {
    std::lock_guard lock(mu);
    return !raw.empty();
  }));
  std::lock_guard lock(mu);
  EXPECT_THAT(raw, ElementsAre(std::to_string(r.window->ID()) + " hello dravo://localhost"));
  EXPECT_THAT(r.env.Warnings(), ElementsAre("WebviewWindow #" + std::to_string(r.window->ID() + 1000) + " not found"));
}

// Handlers that wait: a flood of messages fills the queue and holds its producer instead of
// starting a handler per message.
TEST(MessageRouting, AtMostAQueueOfHandlersRunAtOnceAndAFloodHoldsItsProducer) {
  constexpr int kMessages = 10'000;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0, peak = 0, handled = 0;
  Running r({}, [&](Options& o) {
    o.RawMessageHandler = [&](Window&, const std::string&, const OriginInfo&) {
      std::unique_lock lock(mu);
      peak = std::max(peak, ++running);
      cv.wait(lock, [&] { return open; });
      --running;
      ++handled;
    };
  });
  std::atomic<int> posted{0};
  std::thread producer([&] {
    for (int i = 0; i < kMessages; ++i) {
      if (!r.env.app().PostWindowMessage(Context::Background(), {r.window->ID(), "m", nullptr})) return;
      ++posted;
    }
  });
  ASSERT_TRUE(r.env.WaitFor([&] {
    std::lock_guard lock(mu);
    return running >= static_cast<int>(kWindowMessageQueueCapacity) && posted.load() >= static_cast<int>(2 * kWindowMessageQueueCapacity);
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(peak, static_cast<int>(kWindowMessageQueueCapacity));
  }
  EXPECT_LE(posted.load(), static_cast<int>(2 * kWindowMessageQueueCapacity) + 1) << "the producer went on past a full queue";
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  producer.join();
  ASSERT_TRUE(r.env.WaitFor([&] {
    std::lock_guard lock(mu);
    return handled == kMessages;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(peak, static_cast<int>(kWindowMessageQueueCapacity));
}

// The UI thread posting into a full queue keeps its dispatch running, so handlers waiting for
// the UI thread end and make room.
TEST(MessageRouting, AUiThreadProducerOfAFloodRunsTheHandlersCallsWhileItWaits) {
  constexpr int kMessages = 1'000;
  std::atomic<int> handled{0};
  App* app = nullptr;
  Running r({}, [&](Options& o) {
    o.RawMessageHandler = [&](Window&, const std::string&, const OriginInfo&) {
      app->dispatch().InvokeSync([] {});
      ++handled;
    };
  });
  app = &r.env.app();
  int posted = 0;
  r.env.OnUI([&] {
    for (int i = 0; i < kMessages; ++i) {
      if (!app->PostWindowMessage(Context::Background(), {r.window->ID(), "m", nullptr})) return;
      ++posted;
    }
  });
  EXPECT_EQ(posted, kMessages);
  EXPECT_TRUE(r.env.WaitFor([&] { return handled.load() == kMessages; }));
}

TEST(MessageRouting, WindowEventsByIdOrByRaiserAndCompleteAlwaysRuns) {
  Running r;
  std::atomic<int> focus{0};
  r.window->OnWindowEvent(events::kWindowFocus, [&](WindowEvent&) { ++focus; });
  std::atomic<int> completed{0};
  auto complete = [&] { ++completed; };
  App& app = r.env.app();
  app.PostWindowEvent({r.window->ID(), events::kWindowFocus, kOriginById, nullptr, 0, false, complete});
  app.PostWindowEvent({r.window->ID() + 1000, events::kWindowFocus, kOriginById, nullptr, 0, false, complete});
  app.PostWindowEvent({0, events::kWindowFocus, kOriginWindow, r.window, r.window->sourceGeneration(), false, complete});
  // A stale incarnation and an unknown origin are not delivered.
  app.PostWindowEvent({0, events::kWindowFocus, kOriginWindow, r.window, r.window->sourceGeneration() + 1, false, complete});
  app.PostWindowEvent({r.window->ID(), events::kWindowFocus, 3, r.window, r.window->sourceGeneration(), false, complete});
  ASSERT_TRUE(r.env.WaitFor([&] { return completed.load() == 5; }));
  ASSERT_TRUE(r.env.WaitFor([&] { return focus.load() == 2; }));
  r.env.OnUI([] {});
  EXPECT_EQ(focus.load(), 2);
}

TEST(MessageRouting, KeyEventsAndDropsReachTheirWindow) {
  Running r;
  std::atomic<int> drops{0};
  r.window->OnWindowEvent(events::kWindowFilesDropped, [&](WindowEvent&) { ++drops; });
  auto ctx = Context::Background();
  ASSERT_TRUE(r.env.app().PostWindowKeyEvent(ctx, {r.window->ID(), "Ctrl+S"}));
  ASSERT_TRUE(r.env.app().PostDragAndDrop(ctx, {r.window->ID(), {"/x"}, 1, 2, std::nullopt}));
  ASSERT_TRUE(r.env.app().PostWindowKeyEvent(ctx, {999999, "Ctrl+S"}));
  ASSERT_TRUE(r.env.WaitFor([&] { return !r.impl->CallsOf("handleKeyEvent").empty() && drops.load() == 1 && !r.env.Warnings().empty(); }));
  EXPECT_THAT(r.impl->CallsOf("handleKeyEvent"), ElementsAre("handleKeyEvent Ctrl+S"));
  EXPECT_THAT(r.env.Warnings(), ElementsAre("WebviewWindow #999999 not found"));
}

}  // namespace
}  // namespace kiv::shell::application
