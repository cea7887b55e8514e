#include "clients/nativeconnect/presentation.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kiv::clients::nativeconnect {
namespace {

class FakeWindow final : public PresentationWindow {
 public:
  FakeWindow(std::uint64_t id, std::string name) : id_(id), name_(std::move(name)) {}
  std::uint64_t ID() const override { return id_; }
  std::string Name() const override { return name_; }
  void* NativeHandle() override { return native; }
  bool IsVisible() override { return visible; }
  bool IsFocused() override { return focused; }
  bool IsWebviewWindow() const override { return webview; }
  std::function<void()> OnWindowEventWithDispatchReceipt(PresentationWindowEvent type,
                                                         std::function<void()> handler) override {
    const int key = next_++;
    handlers[key] = {type, std::move(handler)};
    return [this, key] { handlers.erase(key); };
  }
  std::optional<NativeWindowObservation> NativeWindowInvalidationSnapshot() override { return observation; }
  void Raise(PresentationWindowEvent type) {
    auto copy = handlers;
    for (auto& [key, h] : copy) {
      if (h.first == type) h.second();
    }
  }
  void Rename(std::string name) { name_ = std::move(name); }

  void* native = this;
  bool visible = true, focused = true, webview = true;
  NativeWindowObservation observation{1, 1, false, false, false};
  std::map<int, std::pair<PresentationWindowEvent, std::function<void()>>> handlers;

 private:
  std::uint64_t id_;
  std::string name_;
  int next_ = 0;
};

class Hold final : public NativeInputLifetimeHold {
 public:
  explicit Hold(int* released) : released_(released) {}
  void Release() override {
    if (!done_) ++*released_;
    done_ = true;
  }

 private:
  int* released_;
  bool done_ = false;
};

class FakeApp final : public PresentationApp {
 public:
  bool HasManagers() const override { return managers; }
  PresentationWindow* GetByID(std::uint64_t id) override {
    auto it = windows.find(id);
    return it == windows.end() ? nullptr : it->second;
  }
  std::optional<NativeActivityObservation> NativeActivitySnapshot() override { return activity; }
  bool CaptureNativeCurrentness() override { return currentness; }
  std::optional<NativeInputLifetimeStamp> CaptureNativeInputLifetime() override {
    if (during_capture) during_capture();
    if (!input_open) return std::nullopt;
    return NativeInputLifetimeStamp{this, this, 3};
  }
  std::unique_ptr<NativeInputLifetimeHold> TryHold(const NativeInputLifetimeStamp&) override {
    if (!input_holdable) return nullptr;
    return std::make_unique<Hold>(&released);
  }
  bool managers = true, currentness = false, input_open = true, input_holdable = true;
  std::optional<NativeActivityObservation> activity = NativeActivityObservation{4, 2, 1, true, true, false, false};
  std::map<std::uint64_t, PresentationWindow*> windows;
  std::function<void()> during_capture;
  int released = 0;
};

const std::string kURL = "dravo://localhost/";
NativeDocumentIdentity Identity(std::uint64_t window = 3, std::string name = "main") {
  return {window, std::move(name), kURL, "ctx-p", 1, 2, 1};
}

struct Rig {
  FakeApp app;
  FakeWindow window{3, "main"};
  std::shared_ptr<PresentationSources> sources;
  explicit Rig(std::shared_ptr<LifecycleCoordinator> shared = nullptr)
      : sources(std::make_shared<PresentationSources>(std::move(shared))) {
    app.windows[3] = &window;
    EXPECT_TRUE(sources->InstallApp(&app));
  }
  std::shared_ptr<PresentationBinding> Bind(std::uint64_t generation = 0) {
    auto b = sources->BindWindow(&window, generation, Identity());
    EXPECT_TRUE(b) << (b ? "" : b.error().Text());
    return b ? *b : nullptr;
  }
};

std::string Text(const Status& s) { return s ? "ok" : s.error().Text(); }

TEST(PresentationSources, InstallAppOnce) {
  FakeApp app;
  PresentationSources sources;
  EXPECT_EQ(Text(sources.InstallApp(nullptr)), "native presentation source unavailable");
  app.managers = false;
  EXPECT_EQ(Text(sources.InstallApp(&app)), "native presentation source unavailable");
  app.managers = true;
  EXPECT_EQ(Text(sources.InstallApp(&app)), "ok");
  EXPECT_EQ(Text(sources.InstallApp(&app)), "native presentation source unavailable");
  EXPECT_TRUE(sources.AppInstalled());
  EXPECT_TRUE(sources.NativeActivityAvailable());
  PresentationSources closed;
  closed.Close();
  EXPECT_EQ(Text(closed.InstallApp(&app)), "native presentation source unavailable");
}

TEST(PresentationSources, BindWindowRefusals) {
  struct Row {
    const char* name;
    std::function<void(Rig&, FakeWindow& other, NativeDocumentIdentity&, std::uint64_t& generation)> change;
  };
  const Row rows[] = {
      {"another name", [](Rig& r, FakeWindow&, NativeDocumentIdentity&, std::uint64_t&) { r.window.Rename("x"); }},
      {"the id maps to another window",
       [](Rig& r, FakeWindow& other, NativeDocumentIdentity&, std::uint64_t&) { r.app.windows[3] = &other; }},
      {"no native handle", [](Rig& r, FakeWindow&, NativeDocumentIdentity&, std::uint64_t&) { r.window.native = nullptr; }},
      {"not a web-view window", [](Rig& r, FakeWindow&, NativeDocumentIdentity&, std::uint64_t&) { r.window.webview = false; }},
      {"context generation 0", [](Rig&, FakeWindow&, NativeDocumentIdentity& id, std::uint64_t&) { id.ContextGeneration = 0; }},
      {"a foreign document", [](Rig&, FakeWindow&, NativeDocumentIdentity& id, std::uint64_t&) { id.DocumentURL = "https://x/"; }},
      {"a generation without a shared coordinator", [](Rig&, FakeWindow&, NativeDocumentIdentity&, std::uint64_t& g) { g = 1; }},
      {"terminal activity",
       [](Rig& r, FakeWindow&, NativeDocumentIdentity&, std::uint64_t&) { r.app.activity->Terminal = true; }},
      {"closed sources", [](Rig& r, FakeWindow&, NativeDocumentIdentity&, std::uint64_t&) { r.sources->Close(); }},
  };
  for (const Row& row : rows) {
    Rig rig;
    FakeWindow other(3, "main");
    NativeDocumentIdentity id = Identity();
    std::uint64_t generation = 0;
    row.change(rig, other, id, generation);
    auto b = rig.sources->BindWindow(&rig.window, generation, id);
    EXPECT_EQ(b ? "ok" : b.error().Text(), "native presentation source unavailable") << row.name;
  }
  // A shared coordinator: only its live generation binds.
  auto shared = NewLifecycleCoordinator();
  Rig rig(shared);
  EXPECT_FALSE(rig.sources->BindWindow(&rig.window, 1, Identity()));
  const BeginResult begun = shared->Begin();
  ASSERT_TRUE(begun.ok);
  EXPECT_TRUE(rig.sources->BindWindow(&rig.window, begun.generation, Identity()));
  // The binding-id counter exhausted: refused, and the per-window generation retired again.
  Rig spent;
  SetBindingIDCounterForTesting(std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(spent.sources->BindWindow(&spent.window, 0, Identity()));
  SetBindingIDCounterForTesting(100);
  EXPECT_TRUE(spent.Bind());
}

TEST(PresentationSources, PerWindowCoordinatorsAndTheirBound) {
  Rig rig;
  auto first = rig.Bind();
  ASSERT_TRUE(first);
  // The same window again: its coordinator is reused, and Begin fails while the first is live.
  EXPECT_FALSE(rig.sources->BindWindow(&rig.window, 0, Identity()));
  first->Close();
  EXPECT_TRUE(rig.Bind());
  // The 4,097th distinct window is refused.
  std::vector<std::unique_ptr<FakeWindow>> windows;
  for (std::uint64_t i = 0; i + 1 < kMaxPresentationWindows; ++i) {
    windows.push_back(std::make_unique<FakeWindow>(100 + i, "w"));
    rig.app.windows[100 + i] = windows.back().get();
    ASSERT_TRUE(rig.sources->BindWindow(windows.back().get(), 0, Identity(100 + i, "w"))) << i;
  }
  FakeWindow extra(99, "w");
  rig.app.windows[99] = &extra;
  EXPECT_FALSE(rig.sources->BindWindow(&extra, 0, Identity(99, "w")));
}

TEST(PresentationBinding, VectorMatchesUntilAnythingMoves) {
  Rig rig;
  auto b = rig.Bind();
  ASSERT_TRUE(b);
  const PresentationVector v = b->Vector();
  EXPECT_NE(v.BindingID, 0u);
  EXPECT_EQ(v.BindingRevision, 1u);
  EXPECT_EQ(v.Identity, Identity());
  EXPECT_EQ(v.NativeWindow, &rig.window);
  EXPECT_EQ(v.Activity.Generation, 4u);
  EXPECT_TRUE(v.Activity.Known);
  EXPECT_FALSE(v.Window.Known);  // a window that does not know its invalidation
  EXPECT_FALSE(v.RestrictiveDutyKnown);  // no driver
  EXPECT_FALSE(v.Eligible());
  EXPECT_TRUE(b->Matches(v));
  PresentationVector sampled = v;
  sampled.Visible = true;
  EXPECT_FALSE(b->Matches(sampled));
  EXPECT_TRUE(b->LifetimeCurrent());
  b->Vector();  // queries move nothing
  EXPECT_TRUE(b->Matches(v));
  rig.app.activity->Revision = 3;
  EXPECT_FALSE(b->Matches(v));
  // An activity whose last restrictive revision passes its revision is not known.
  rig.app.activity->LastRestrictiveRevision = 9;
  EXPECT_FALSE(b->Vector().Activity.Known);
}

TEST(PresentationBinding, LifetimeCurrentFollowsEverythingItPinned) {
  struct Row {
    const char* name;
    std::function<void(Rig&, PresentationBinding&)> change;
  };
  const Row rows[] = {
      {"closed", [](Rig&, PresentationBinding& b) { b.Close(); }},
      {"sources closed", [](Rig& r, PresentationBinding&) { r.sources->Close(); }},
      {"window retired", [](Rig& r, PresentationBinding&) { r.window.observation.Retired = true; }},
      {"another window generation", [](Rig& r, PresentationBinding&) { r.window.observation.Generation = 2; }},
      {"terminal activity", [](Rig& r, PresentationBinding&) { r.app.activity->Terminal = true; }},
      {"another activity generation", [](Rig& r, PresentationBinding&) { r.app.activity->Generation = 5; }},
  };
  for (const Row& row : rows) {
    Rig rig;
    auto b = rig.Bind();
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->LifetimeCurrent()) << row.name;
    ASSERT_TRUE(b->SampleRemotePane()) << row.name;
    row.change(rig, *b);
    EXPECT_FALSE(b->LifetimeCurrent()) << row.name;
    EXPECT_FALSE(b->RemotePaneVisible()) << row.name;
    EXPECT_FALSE(b->MatchesWindow(&rig.window)) << row.name;
  }
}

TEST(PresentationBinding, RemotePaneSamplesAndWindowEvents) {
  Rig rig;
  auto b = rig.Bind();
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->RemotePaneVisible());  // not sampled yet
  rig.window.Raise(PresentationWindowEvent::kFocus);
  EXPECT_TRUE(b->RemotePaneVisible());
  rig.window.Raise(PresentationWindowEvent::kLostFocus);
  EXPECT_FALSE(b->RemotePaneVisible());
  rig.window.focused = false;
  EXPECT_FALSE(b->SampleRemotePane());  // visible, unfocused
  rig.window.focused = true;
  rig.window.visible = false;
  EXPECT_FALSE(b->SampleRemotePane());  // hidden
  rig.window.visible = true;
  rig.window.Raise(PresentationWindowEvent::kShow);
  EXPECT_TRUE(b->RemotePaneVisible());
  rig.window.Raise(PresentationWindowEvent::kClosing);
  EXPECT_FALSE(b->RemotePaneVisible());
  EXPECT_TRUE(b->MatchesWindow(&rig.window));
  FakeWindow other(3, "main");
  EXPECT_FALSE(b->MatchesWindow(&other));
  // Closed: the vector says so, and window events no longer reach it.
  b->Close();
  const PresentationVector v = b->Vector();
  EXPECT_TRUE(v.Closed);
  EXPECT_EQ(v.BindingRevision, 2u);
  EXPECT_FALSE(b->Matches(v));
  EXPECT_TRUE(rig.window.handlers.empty());
  const std::uint64_t revision = b->Frontier()->Capture()->revision;
  b->Close();  // a later Close still moves the binding's frontier
  EXPECT_GT(b->Frontier()->Capture()->revision, revision);
}

TEST(PresentationCurrentness, CapturesOfTheBindingsFrontiers) {
  Rig rig;
  auto b = rig.Bind();
  ASSERT_TRUE(b);
  // The shell gives no currentness stamp: coverage unavailable, after every capture passed.
  auto none = b->CaptureCurrentness();
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrPresentationCurrentnessCoverageUnavailable()));
  rig.app.currentness = true;
  auto got = b->CaptureCurrentness();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->CoreStamps().size(), 3u);  // sources, binding, coordinator: no driver
  EXPECT_EQ(got->CoreStamps()[0].frontier, rig.sources->Frontier());
  EXPECT_EQ(got->CoreStamps()[1].frontier, b->Frontier());
  // A change in progress on a covered frontier: changed.
  currentstate::Change open = currentstate::BeginChange(b->Frontier());
  auto changed = b->CaptureCurrentness();
  ASSERT_FALSE(changed);
  EXPECT_TRUE(Is(changed.error(), ErrPresentationCurrentnessChanged()));
  open.End();
  b->Close();
  auto closed = b->CaptureCurrentness();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrPresentationCurrentnessCoverageUnavailable()));
}

TEST(PresentationCurrentness, InputLifetimeCaptureAndExecution) {
  Rig rig;
  auto b = rig.Bind();
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->CaptureInputLifetime("CTX-P", 2, &rig.window));
  EXPECT_FALSE(b->CaptureInputLifetime("ctx-p", 1, &rig.window));
  EXPECT_FALSE(b->CaptureInputLifetime("ctx-p", 2, nullptr));
  auto capture = b->CaptureInputLifetime("ctx-p", 2, &rig.window);
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->CoreStamps().size(), 3u);
  EXPECT_EQ(capture->CoreStamps()[0].frontier, rig.sources->Frontier());
  auto copy = capture->CoreStamps();
  copy.clear();
  EXPECT_EQ(capture->CoreStamps().size(), 3u);

  int ran = 0;
  auto body = [&] {
    ++ran;
    return true;
  };
  EXPECT_TRUE(b->ExecuteInputLifetime("ctx-p", 2, &rig.window, body));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(rig.app.released, 1);
  EXPECT_FALSE(b->ExecuteInputLifetime("ctx-p", 2, &rig.window, nullptr));
  // A Lock section on a covered frontier after the stamps were taken: the hold fails.
  auto coordinator_frontier = capture->CoreStamps()[2].frontier;
  rig.app.during_capture = [&] { currentstate::BeginChange(coordinator_frontier).End(); };
  EXPECT_FALSE(b->ExecuteInputLifetime("ctx-p", 2, &rig.window, body));
  EXPECT_EQ(ran, 1);
  rig.app.during_capture = nullptr;
  // The shell's input lifetime cannot be held: nothing runs, nothing stays held.
  rig.app.input_holdable = false;
  EXPECT_FALSE(b->ExecuteInputLifetime("ctx-p", 2, &rig.window, body));
  EXPECT_EQ(ran, 1);
  rig.app.input_holdable = true;
  EXPECT_TRUE(b->ExecuteInputLifetime("ctx-p", 2, &rig.window, [] { return false; }) == false);
  EXPECT_TRUE(b->ExecuteInputLifetime("ctx-p", 2, &rig.window, body));
  EXPECT_EQ(ran, 2);
  // Holds released by an exception too.
  EXPECT_THROW(b->ExecuteInputLifetime("ctx-p", 2, &rig.window, []() -> bool { throw 1; }), int);
  EXPECT_TRUE(b->ExecuteInputLifetime("ctx-p", 2, &rig.window, body));
  EXPECT_EQ(ran, 3);
}

}  // namespace
}  // namespace kiv::clients::nativeconnect

namespace kiv::clients::nativeconnect {
namespace {

// With a lifecycle driver: bindings need the generation live in the driver's coordinator too,
// captures cover its frontier, and the restrictive duty is never known (the activity source does
// not support it).
TEST(PresentationCurrentness, WithALifecycleDriver) {
  auto coordinator = NewLifecycleCoordinator();
  auto driver = std::make_shared<LifecycleDriver>(coordinator, LifecycleDriverHooks{});
  FakeApp app;
  FakeWindow window(3, "main");
  app.windows[3] = &window;
  auto sources = std::make_shared<PresentationSources>(coordinator, driver);
  ASSERT_TRUE(sources->InstallApp(&app));
  // A driver of another coordinator, where the generation is not live: refused.
  auto elsewhere = std::make_shared<PresentationSources>(coordinator, std::make_shared<LifecycleDriver>(
                                                                          NewLifecycleCoordinator(), LifecycleDriverHooks{}));
  ASSERT_TRUE(elsewhere->InstallApp(&app));
  const BeginResult direct = coordinator->Begin();
  ASSERT_TRUE(direct.ok);
  EXPECT_FALSE(elsewhere->BindWindow(&window, direct.generation, Identity()));
  ASSERT_TRUE(coordinator->Retire(direct.generation));
  const BeginResult admitted = driver->Admit();
  ASSERT_TRUE(admitted.ok);
  auto b = sources->BindWindow(&window, admitted.generation, Identity());
  ASSERT_TRUE(b);
  EXPECT_FALSE((*b)->Vector().RestrictiveDutyKnown);
  auto capture = (*b)->CaptureInputLifetime("ctx-p", 2, &window);
  ASSERT_TRUE(capture);
  ASSERT_EQ(capture->CoreStamps().size(), 4u);
  EXPECT_EQ(capture->CoreStamps()[3].frontier, driver->Frontier());
  EXPECT_TRUE((*b)->LifetimeCurrent());
  driver->Close();
  EXPECT_FALSE((*b)->LifetimeCurrent());
}

}  // namespace
}  // namespace kiv::clients::nativeconnect
