#include "shell/application/application_event.h"

#include <gtest/gtest.h>

#include "base/sync/worker_group.h"

#include <deque>
#include <thread>
#include <stdexcept>

namespace kiv::shell::application {
namespace {

// Tasks are kept and run when the test says, so every count is read at a known point.
class AppEvents : public ::testing::Test {
 protected:
  AppEvents()
      : custom([this](const std::shared_ptr<CustomEvent>& e) { pages.push_back(e->Name); }, Starter(), [this](std::exception_ptr) { ++panics; }),
        manager(custom, Deps()) {}

  EventProcessor::TaskStarter Starter() {
    return [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
  }
  EventManagerDeps Deps() {
    EventManagerDeps deps;
    deps.start = Starter();
    deps.on_panic = [this](std::exception_ptr) { ++panics; };
    deps.on_error = [this](const Error& err) { errors.push_back(err.Text()); };
    deps.app = &app_identity;
    deps.source_generation = [this] { return generation; };
    deps.platform_on = [this](ApplicationEventType type) { platform_on.push_back(type); };
    return deps;
  }
  void RunTasks() {
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
  }

  int app_identity = 0;
  uint64_t generation = 7;
  int panics = 0;
  std::vector<std::string> errors;
  std::vector<std::string> pages;
  std::vector<ApplicationEventType> platform_on;
  std::deque<std::function<void()>> tasks;
  EventProcessor custom;
  EventManager manager;
};

TEST_F(AppEvents, ReceiptCountsDeliveriesAndStaysReadableAfterCancel) {
  int calls = 0;
  auto [cancel, receipt] = manager.OnApplicationEventWithDispatchReceipt(events::kThemeChanged, [&](const auto&) { ++calls; });
  DispatchReceipt r = receipt();
  EXPECT_NE(r.registrationID, 0u);
  EXPECT_EQ(r.acquired, 0u);
  EXPECT_FALSE(r.closed);

  manager.handleApplicationEvent(manager.newApplicationEvent(events::kThemeChanged));
  r = receipt();
  EXPECT_EQ(r.acquired, 1u);
  EXPECT_EQ(r.outstanding, 1u);  // the listener's task has not run yet
  RunTasks();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(receipt(), (DispatchReceipt{r.registrationID, 1, 1, 0, false}));

  cancel();
  cancel();  // the second cancel changes nothing
  manager.handleApplicationEvent(manager.newApplicationEvent(events::kThemeChanged));
  RunTasks();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(receipt(), (DispatchReceipt{r.registrationID, 1, 1, 0, true}));
}

TEST_F(AppEvents, DeliveryAcquiredBeforeCancelStillRunsAndEndsOutstanding) {
  int calls = 0;
  auto [cancel, receipt] = manager.OnApplicationEventWithDispatchReceipt(events::kSystemDidWake, [&](const auto&) { ++calls; });
  manager.handleApplicationEvent(manager.newApplicationEvent(events::kSystemDidWake));
  cancel();
  DispatchReceipt r = receipt();
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.outstanding, 1u);
  RunTasks();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(receipt().outstanding, 0u);
  EXPECT_EQ(receipt().completed, 1u);
}

TEST_F(AppEvents, RegistrationIdsAreDistinctAndListenersTellThePlatform) {
  auto a = manager.OnApplicationEventWithDispatchReceipt(events::kThemeChanged, [](const auto&) {});
  auto b = manager.RegisterApplicationEventHookWithDispatchReceipt(events::kThemeChanged, [](const auto&) {});
  EXPECT_NE(a.second().registrationID, b.second().registrationID);
  RunTasks();
  // Only the listener reaches the platform's hook.
  EXPECT_EQ(platform_on, std::vector<ApplicationEventType>{events::kThemeChanged});
}

TEST_F(AppEvents, HooksRunInOrderAndACancellingHookEndsTheEvent) {
  struct Case {
    int cancelling_hook;  // -1: none
    std::vector<int> hooks_run;
    int listener_calls;
  };
  for (const Case& c : std::vector<Case>{{-1, {0, 1, 2}, 1}, {0, {0}, 0}, {1, {0, 1}, 0}, {2, {0, 1, 2}, 0}}) {
    SCOPED_TRACE(c.cancelling_hook);
    EventProcessor p([](const auto&) {}, Starter(), [](std::exception_ptr) {});
    EventManager m(p, Deps());
    std::vector<int> run;
    std::vector<std::function<DispatchReceipt()>> receipts;
    for (int i = 0; i < 3; ++i) {
      receipts.push_back(m.RegisterApplicationEventHookWithDispatchReceipt(events::kPlatformAPMSuspend, [&, i](const auto& e) {
                            run.push_back(i);
                            if (i == c.cancelling_hook) e->Cancel();
                          }).second);
    }
    int calls = 0;
    auto listener = m.OnApplicationEventWithDispatchReceipt(events::kPlatformAPMSuspend, [&](const auto&) { ++calls; });
    RunTasks();
    m.handleApplicationEvent(m.newApplicationEvent(events::kPlatformAPMSuspend));
    RunTasks();
    EXPECT_EQ(run, c.hooks_run);
    EXPECT_EQ(calls, c.listener_calls);
    // Every hook delivery acquired counts as ended, also those skipped after the cancel.
    for (const auto& receipt : receipts) {
      EXPECT_EQ(receipt().acquired, 1u);
      EXPECT_EQ(receipt().outstanding, 0u);
    }
    EXPECT_EQ(listener.second().acquired, c.cancelling_hook == -1 ? 1u : 0u);
  }
}

TEST_F(AppEvents, PanickingHookEndsTheEventWithEveryDeliveryCompleted) {
  auto first = manager.RegisterApplicationEventHookWithDispatchReceipt(events::kThemeChanged, [](const auto&) {
    throw std::runtime_error("hook");
  });
  auto second = manager.RegisterApplicationEventHookWithDispatchReceipt(events::kThemeChanged, [](const auto&) { FAIL(); });
  int calls = 0;
  manager.OnApplicationEvent(events::kThemeChanged, [&](const auto&) { ++calls; });
  RunTasks();
  manager.handleApplicationEvent(manager.newApplicationEvent(events::kThemeChanged));
  RunTasks();
  EXPECT_EQ(panics, 1);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(first.second().outstanding, 0u);
  EXPECT_EQ(second.second().acquired, 1u);
  EXPECT_EQ(second.second().outstanding, 0u);
}

TEST_F(AppEvents, ListenerPanicIsReportedAndTheOthersStillRun) {
  int calls = 0;
  auto failing = manager.OnApplicationEventWithDispatchReceipt(events::kThemeChanged, [](const auto&) { throw std::runtime_error("x"); });
  manager.OnApplicationEvent(events::kThemeChanged, [&](const auto&) { ++calls; });
  RunTasks();
  manager.handleApplicationEvent(manager.newApplicationEvent(events::kThemeChanged));
  RunTasks();
  EXPECT_EQ(panics, 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(failing.second().outstanding, 0u);
}

TEST_F(AppEvents, ListenerTaskOfAnEventCancelledMeanwhileOnlyCompletes) {
  int calls = 0;
  auto [cancel, receipt] = manager.OnApplicationEventWithDispatchReceipt(events::kThemeChanged, [&](const auto&) { ++calls; });
  RunTasks();
  auto event = manager.newApplicationEvent(events::kThemeChanged);
  manager.handleApplicationEvent(event);
  event->Cancel();
  RunTasks();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(receipt().completed, 1u);
}

TEST_F(AppEvents, StaleEventsReachNobody) {
  int other_app = 0;
  struct Case {
    const char* name;
    const void* app;
    uint64_t stamped_generation;
    bool delivered;
  };
  const Case cases[] = {
      {"current", &app_identity, 7, true},
      {"other application", &other_app, 7, false},
      {"older generation", &app_identity, 6, false},
      {"made without an application", nullptr, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int hooks = 0, listeners = 0;
    auto hook = manager.RegisterApplicationEventHook(events::kThemeChanged, [&](const auto&) { ++hooks; });
    auto listener = manager.OnApplicationEvent(events::kThemeChanged, [&](const auto&) { ++listeners; });
    auto event = std::make_shared<ApplicationEvent>(events::kThemeChanged, nullptr);
    event->nativeApp = c.app;
    event->nativeAppGeneration = c.stamped_generation;
    manager.handleApplicationEvent(event);
    RunTasks();
    EXPECT_EQ(hooks, c.delivered ? 1 : 0);
    EXPECT_EQ(listeners, c.delivered ? 1 : 0);
    hook();
    listener();
  }
}

TEST_F(AppEvents, EventMadeBeforeTheGenerationChangedIsDropped) {
  int calls = 0;
  manager.OnApplicationEvent(events::kThemeChanged, [&](const auto&) { ++calls; });
  auto event = manager.newApplicationEvent(events::kThemeChanged);
  EXPECT_EQ(event->nativeApp, &app_identity);
  EXPECT_EQ(event->nativeAppGeneration, 7u);
  generation = 8;
  manager.handleApplicationEvent(event);
  RunTasks();
  EXPECT_EQ(calls, 0);
}

TEST_F(AppEvents, CommonEventsFollowThePlatformsWithTheSameContext) {
  std::vector<std::shared_ptr<ApplicationEvent>> posted;
  setupCommonEvents(manager, [&](std::shared_ptr<ApplicationEvent> e) { posted.push_back(std::move(e)); });
  RunTasks();
  const std::pair<ApplicationEventType, ApplicationEventType> mapped[] = {
      {events::kPlatformSystemThemeChanged, events::kThemeChanged},
      {events::kPlatformApplicationStarted, events::kApplicationStarted},
      {events::kPlatformAPMSuspend, events::kSystemWillSleep},
      {events::kPlatformAPMResumeAutomatic, events::kSystemDidWake},
  };
  for (const auto& [from, to] : mapped) {
    SCOPED_TRACE(ApplicationEventName(from));
    posted.clear();
    auto event = manager.newApplicationEvent(from);
    event->Context()->data["isDarkMode"] = true;
    manager.handleApplicationEvent(event);
    RunTasks();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]->Id, to);
    EXPECT_EQ(posted[0]->nativeApp, nullptr);
    EXPECT_TRUE(posted[0]->Context()->IsDarkMode());
  }
  posted.clear();
  for (ApplicationEventType unmapped : {events::kPlatformAPMResumeSuspend, events::kPlatformAPMPowerStatusChange}) {
    manager.handleApplicationEvent(manager.newApplicationEvent(unmapped));
  }
  RunTasks();
  EXPECT_TRUE(posted.empty());
}

TEST_F(AppEvents, EmitShapesItsDataAndReportsAHookCancel) {
  std::vector<std::shared_ptr<CustomEvent>> seen;
  manager.On("e", [&](const auto& e) { seen.push_back(e); });
  EXPECT_FALSE(manager.Emit("e"));
  EXPECT_FALSE(manager.Emit("e", {std::any(5)}));
  EXPECT_FALSE(manager.Emit("e", {std::any(5), std::any(std::string("x"))}));
  RunTasks();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[0]->Data.has_value());
  EXPECT_EQ(std::any_cast<int>(seen[1]->Data), 5);
  const auto* list = std::any_cast<std::vector<std::any>>(&seen[2]->Data);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(std::any_cast<std::string>((*list)[1]), "x");
  EXPECT_EQ(pages, (std::vector<std::string>{"e", "e", "e"}));
  EXPECT_TRUE(errors.empty());

  manager.On("stopped", [&](const auto& e) { seen.push_back(e); });
  custom.RegisterHook("stopped", [](const auto& e) { e->Cancel(); });
  EXPECT_TRUE(manager.Emit("stopped"));
  RunTasks();
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(pages.size(), 3u);

  manager.Reset();
  EXPECT_FALSE(manager.Emit("e"));
  RunTasks();
  EXPECT_EQ(seen.size(), 3u);
}

// Listeners on real tasks while another thread cancels: every delivery acquired ends, none is
// acquired after the cancel, and the receipt's numbers agree with the callbacks that ran.
TEST(AppEventsConcurrent, CancelRacingDeliveriesLeavesAConsistentReceipt) {
  sync::WorkerGroup group;
  EventProcessor custom([](const auto&) {}, [&](std::function<void()> t) { group.Go([t](const Context&) { t(); }); },
                        [](std::exception_ptr) {});
  EventManagerDeps deps;
  deps.start = [&](std::function<void()> t) { group.Go([t](const Context&) { t(); }); };
  EventManager manager(custom, deps);
  std::atomic<uint64_t> calls{0};
  auto [cancel, receipt] = manager.OnApplicationEventWithDispatchReceipt(events::kThemeChanged, [&](const auto&) { ++calls; });
  std::thread emitter([&] {
    for (int i = 0; i < 200; ++i) manager.handleApplicationEvent(std::make_shared<ApplicationEvent>(events::kThemeChanged, nullptr));
  });
  std::thread canceller([&] {
    while (receipt().acquired < 50) std::this_thread::yield();
    cancel();
  });
  emitter.join();
  canceller.join();
  uint64_t acquired_at_end = receipt().acquired;
  group.Close();
  DispatchReceipt r = receipt();
  EXPECT_TRUE(r.closed);
  EXPECT_GE(r.acquired, 50u);
  EXPECT_LE(r.acquired, 200u);
  EXPECT_EQ(r.acquired, acquired_at_end);
  EXPECT_EQ(r.completed, r.acquired);
  EXPECT_EQ(r.outstanding, 0u);
  EXPECT_EQ(calls.load(), r.acquired);
}

TEST(ApplicationEventContextTest, AccessorsGiveEmptyForAbsentOrMistypedKeys) {
  ApplicationEventContext ctx;
  EXPECT_FALSE(ctx.IsDarkMode());
  EXPECT_EQ(ctx.URL(), "");
  ctx.data["isDarkMode"] = std::string("true");
  ctx.data["filename"] = 3;
  ctx.data["url"] = 4;
  ctx.data["openedFiles"] = std::vector<std::string>{"/a", "/b"};
  EXPECT_FALSE(ctx.IsDarkMode());
  EXPECT_EQ(ctx.Filename(), "");
  EXPECT_EQ(ctx.URL(), "");
  EXPECT_EQ(ctx.OpenedFiles(), (std::vector<std::string>{"/a", "/b"}));
  ctx.setURL("dravo://x");
  EXPECT_EQ(ctx.URL(), "dravo://x");
  EXPECT_EQ(ApplicationEventName(events::kThemeChanged), "common:ThemeChanged");
  EXPECT_EQ(ApplicationEventName(events::kPlatformSystemThemeChanged), "windows:SystemThemeChanged");
  EXPECT_EQ(ApplicationEventName(1300), "");
}

}  // namespace
}  // namespace kiv::shell::application
