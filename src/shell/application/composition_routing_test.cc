#include "shell/application/composition_routing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

namespace kiv::shell::application {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

intptr_t Point(int32_t x, int32_t y) {
  return static_cast<intptr_t>((static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16) | static_cast<uint16_t>(x));
}

struct Sent {
  uint32_t kind, keys, data;
  int32_t x, y;
  bool operator==(const Sent&) const = default;
};

// A window at screen (100, 200), 400 x 300, 96 DPI unless a test says otherwise.
struct FakeFrame {
  ChromeRect rect{100, 200, 500, 500};
  bool maximised = false, fullscreen = false, perDPI = true, capture = false, menu = true, sendOK = true;
  uint32_t dpi = 96, chosen = 0;
  std::optional<ChromePoint> cursor;
  std::optional<uint32_t> webviewRegion;
  std::pair<intptr_t, bool> dwmAnswer{0, false};
  std::vector<Sent> sent;
  std::vector<std::string> calls;
  uint64_t cursorSet = 0;

  CompositionWindowPlatform Platform() {
    CompositionWindowPlatform p;
    p.dwm = [this](uint32_t, uintptr_t, intptr_t) { return dwmAnswer; };
    p.client_to_screen = [this](ChromePoint c) { return std::optional(ChromePoint{c.first + rect.Left, c.second + rect.Top}); };
    p.screen_to_client = [this](ChromePoint s) { return std::optional(ChromePoint{s.first - rect.Left, s.second - rect.Top}); };
    p.window_rect = [this] { return std::optional(rect); };
    p.maximised = [this] { return maximised; };
    p.fullscreen = [this] { return fullscreen; };
    p.dpi = [this] { return dpi; };
    p.metric_for_dpi = [this](int32_t, uint32_t d) -> std::optional<int32_t> {
      if (!perDPI) return std::nullopt;
      return static_cast<int32_t>(4 * d / 96);  // each frame metric
    };
    p.metric = [](int32_t index) { return index == wm::kSmCxPaddedBorder ? 1 : 2; };
    p.has_capture = [this] { return capture; };
    p.set_capture = [this] {
      capture = true;
      calls.push_back("capture");
    };
    p.release_capture = [this] {
      capture = false;
      calls.push_back("release");
    };
    p.cursor_pos = [this] { return cursor; };
    p.track_leave = [this](bool nc) { calls.push_back(nc ? "track-nc" : "track"); };
    p.send_mouse = [this](uint32_t kind, uint32_t keys, uint32_t data, int32_t x, int32_t y) -> Status {
      if (!sendOK) return Fail(Error::New("send failed"));
      sent.push_back({kind, keys, data, x, y});
      return Ok();
    };
    p.region_at = [this](ChromePoint) -> Result<std::optional<uint32_t>> { return webviewRegion; };
    p.has_system_menu = [this] { return menu; };
    p.foreground = [this] { calls.push_back("foreground"); };
    p.track_menu = [this](ChromePoint at) {
      calls.push_back("menu " + std::to_string(at.first) + "," + std::to_string(at.second));
      return chosen;
    };
    p.post_null = [this] { calls.push_back("null"); };
    p.sys_command = [this](uint32_t c) { calls.push_back("syscommand " + std::to_string(c)); };
    p.load_cursor = [](uint32_t id) { return uint64_t{0x1000} + id; };
    p.set_cursor = [this](uint64_t c) { cursorSet = c; };
    return p;
  }
};

std::vector<nonClientHitTestRegion> Regions() {
  return {{"caption", 0, 0, 400, 30}, {"close", 360, 0, 400, 30}, {"bogus", 300, 0, 340, 30}};
}

TEST(CompositionRouting, HitTestTable) {
  FakeFrame f;
  CompositionInputRouter r(f.Platform(), false, false);
  r.set(Regions());
  struct Case {
    int32_t x, y;
    std::optional<uint32_t> want;
  } cases[] = {
      {100 + 370, 200 + 10, wm::kHtClose},    // the later region wins
      {100 + 310, 200 + 10, wm::kHtCaption},  // an unknown kind lets the caption answer
      {100 + 399, 200 + 29, wm::kHtClose},
      {100 + 400, 200 + 10, std::nullopt},  // right edge is outside
      {100 + 10, 200 + 30, std::nullopt},   // bottom edge is outside
      {100 + 0, 200 + 0, wm::kHtCaption},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(r.nonClientHitTestFromScreen(c.x, c.y), c.want);
  }
  r.set({});
  EXPECT_THAT(r.snapshot(), IsEmpty());
  EXPECT_EQ(r.nonClientHitTestFromScreen(110, 210), std::nullopt);

  // The web view's own regions answer only with their support on, and only the four kinds.
  CompositionInputRouter own(f.Platform(), false, true);
  for (auto [kind, want] : std::vector<std::pair<std::optional<uint32_t>, std::optional<uint32_t>>>{
           {2, wm::kHtCaption}, {8, wm::kHtMinButton}, {9, wm::kHtMaxButton}, {20, wm::kHtClose}, {1, std::nullopt}, {std::nullopt, std::nullopt}}) {
    f.webviewRegion = kind;
    EXPECT_EQ(own.nonClientHitTestFromScreen(150, 250), want);
  }
}

TEST(CompositionRouting, ResizeBorders) {
  // At 96 DPI the per-DPI metrics give 4 + 4 = 8 pixels each way; without them 2 + 1 = 3.
  struct Case {
    std::string name;
    uint32_t dpi;
    bool perDPI, disable, maximised, fullscreen;
    int32_t x, y;  // relative to the window
    std::optional<uint32_t> want;
  } cases[] = {
      {"top-left", 96, true, false, false, false, 7, 7, wm::kHtTopLeft},
      {"top beside the corner", 96, true, false, false, false, 8, 7, wm::kHtTop},
      {"top-right", 96, true, false, false, false, 392, 0, wm::kHtTopRight},
      {"bottom-left", 96, true, false, false, false, 0, 292, wm::kHtBottomLeft},
      {"bottom-right", 96, true, false, false, false, 399, 299, wm::kHtBottomRight},
      {"bottom", 96, true, false, false, false, 200, 292, wm::kHtBottom},
      {"left", 96, true, false, false, false, 7, 100, wm::kHtLeft},
      {"right", 96, true, false, false, false, 392, 100, wm::kHtRight},
      {"inside", 96, true, false, false, false, 8, 8, std::nullopt},
      {"outside", 96, true, false, false, false, 400, 100, std::nullopt},
      {"144 DPI", 144, true, false, false, false, 11, 100, wm::kHtLeft},
      {"144 DPI inside", 144, true, false, false, false, 12, 100, std::nullopt},
      {"plain metrics", 144, false, false, false, false, 2, 100, wm::kHtLeft},
      {"plain metrics inside", 144, false, false, false, false, 3, 100, std::nullopt},
      {"resize disabled", 96, true, true, false, false, 0, 0, std::nullopt},
      {"maximised", 96, true, false, true, false, 0, 0, std::nullopt},
      {"full screen", 96, true, false, false, true, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFrame f;
    f.dpi = c.dpi;
    f.perDPI = c.perDPI;
    f.maximised = c.maximised;
    f.fullscreen = c.fullscreen;
    CompositionInputRouter r(f.Platform(), c.disable, false);
    EXPECT_EQ(r.resizeBorderHitTest(100 + c.x, 200 + c.y), c.want);
  }
}

TEST(CompositionRouting, NonClientHitTestOrder) {
  FakeFrame f;
  CompositionInputRouter r(f.Platform(), false, false);
  r.set(Regions());
  f.dwmAnswer = {wm::kHtClose + 100, true};
  EXPECT_EQ(r.routeNonClientInput(wm::kNcHitTest, 0, Point(300, 300)), (std::pair<intptr_t, bool>{wm::kHtClose + 100, true}));
  f.dwmAnswer = {1, true};  // HTCLIENT from the window manager does not count
  EXPECT_EQ(r.routeNonClientInput(wm::kNcHitTest, 0, Point(102, 300)), (std::pair<intptr_t, bool>{wm::kHtLeft, true}));
  EXPECT_EQ(r.routeNonClientInput(wm::kNcHitTest, 0, Point(100 + 370, 200 + 10)), (std::pair<intptr_t, bool>{wm::kHtClose, true}));
  EXPECT_FALSE(r.routeNonClientInput(wm::kNcHitTest, 0, Point(300, 300)).second);
  EXPECT_FALSE(r.routeNonClientInput(wm::kSysCommand, 0, 0).second);
}

TEST(CompositionRouting, PressingThePagesCloseButton) {
  FakeFrame f;
  CompositionInputRouter r(f.Platform(), false, false);
  r.set(Regions());
  intptr_t on = Point(100 + 370, 200 + 10);
  // A caption press is the system's (it moves the window).
  EXPECT_FALSE(r.routeNonClientInput(wm::kNcLButtonDown, wm::kHtCaption, Point(110, 210)).second);
  // A down whose hit test does not match wParam is not forwarded.
  EXPECT_FALSE(r.routeNonClientInput(wm::kNcLButtonDown, wm::kHtMinButton, on).second);
  EXPECT_THAT(f.sent, IsEmpty());

  EXPECT_EQ(r.routeNonClientInput(wm::kNcLButtonDown, wm::kHtClose, on), (std::pair<intptr_t, bool>{0, true}));
  EXPECT_THAT(f.sent, ElementsAre(Sent{wm::kLButtonDown, wm::kMkLButton, 0, 370, 10}));
  EXPECT_TRUE(f.capture);
  EXPECT_EQ(r.activeNonClientButton(), wm::kHtClose);
  // While pressed and captured the non-client leave is swallowed.
  EXPECT_EQ(r.routeNonClientInput(wm::kNcMouseLeave, 0, 0), (std::pair<intptr_t, bool>{0, true}));

  // Off the button: one leave, then the moves are swallowed until the pointer returns.
  f.sent.clear();
  f.cursor = ChromePoint{100 + 200, 200 + 100};
  EXPECT_TRUE(r.routeCompositionMouseInput(wm::kMouseMove, 0, Point(200, 100)));
  EXPECT_TRUE(r.routeCompositionMouseInput(wm::kMouseMove, 0, Point(201, 100)));
  EXPECT_THAT(f.sent, ElementsAre(Sent{wm::kMouseLeave, 0, 0, 0, 0}));
  EXPECT_FALSE(r.activeNonClientButtonHovered());
  f.cursor = ChromePoint{100 + 380, 200 + 5};
  EXPECT_TRUE(r.routeCompositionMouseInput(wm::kMouseMove, 0, Point(380, 5)));
  EXPECT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(f.sent.back(), (Sent{wm::kMouseMove, 0, 0, 380, 5}));
  EXPECT_TRUE(r.activeNonClientButtonHovered());

  // The up releases the capture and clears the pressed button.
  EXPECT_TRUE(r.routeCompositionMouseInput(wm::kLButtonUp, 0, Point(380, 5)));
  EXPECT_FALSE(f.capture);
  EXPECT_EQ(r.activeNonClientButton(), 0u);
  EXPECT_FALSE(r.activeNonClientButtonHovered());
  // Now a leave goes to the page and the message stays the system's.
  f.sent.clear();
  EXPECT_FALSE(r.routeNonClientInput(wm::kNcMouseLeave, 0, 0).second);
  EXPECT_THAT(f.sent, ElementsAre(Sent{wm::kMouseLeave, 0, 0, 0, 0}));
}

TEST(CompositionRouting, CaptionMenuAndNonClientMoves) {
  FakeFrame f;
  CompositionInputRouter r(f.Platform(), false, false);
  r.set(Regions());
  f.chosen = 0xF060;
  EXPECT_EQ(r.routeNonClientInput(wm::kNcRButtonUp, wm::kHtCaption, Point(150, 210)), (std::pair<intptr_t, bool>{0, true}));
  EXPECT_THAT(f.calls, ElementsAre("foreground", "menu 150,210", "null", "syscommand 61536"));
  f.calls.clear();
  EXPECT_FALSE(r.routeNonClientInput(wm::kNcRButtonUp, wm::kHtCaption, Point(100 + 370, 210)).second) << "over the close button";
  f.menu = false;
  EXPECT_FALSE(r.routeNonClientInput(wm::kNcRButtonUp, wm::kHtSysMenu, Point(150, 210)).second);
  EXPECT_THAT(f.calls, IsEmpty());

  f.dwmAnswer = {0, false};
  EXPECT_FALSE(r.routeNonClientInput(wm::kNcMouseMove, wm::kHtCaption, Point(150, 210)).second);
  EXPECT_THAT(f.calls, ElementsAre("track-nc"));
  EXPECT_THAT(f.sent, ElementsAre(Sent{wm::kMouseMove, 0, 0, 50, 10}));
  f.sent.clear();
  EXPECT_FALSE(r.routeNonClientInput(wm::kNcMouseMove, wm::kHtClose, Point(150, 210)).second);
  EXPECT_THAT(f.sent, IsEmpty()) << "a move whose hit test differs from wParam is not sent";
}

TEST(CompositionRouting, ClientMessagesReachTheComposition) {
  FakeFrame f;
  CompositionInputRouter r(f.Platform(), false, false);
  // A wheel carries a screen point and its signed delta.
  EXPECT_TRUE(r.routeCompositionMouseInput(wm::kMouseWheel, (uintptr_t{0xFF88} << 16) | 0x0008, Point(130, 240)));
  EXPECT_EQ(f.sent.back(), (Sent{wm::kMouseWheel, 8, static_cast<uint32_t>(-120), 30, 40}));
  EXPECT_TRUE(r.routeCompositionMouseInput(wm::kXButtonDown, uintptr_t{2} << 16, Point(-5, 7)));
  EXPECT_EQ(f.sent.back(), (Sent{wm::kXButtonDown, 0, 2, -5, 7}));
  EXPECT_TRUE(f.capture);
  EXPECT_TRUE(r.routeCompositionMouseInput(wm::kMouseLeave, 0, Point(9, 9)));
  EXPECT_EQ(f.sent.back(), (Sent{wm::kMouseLeave, 0, 0, 0, 0}));
  EXPECT_FALSE(r.routeCompositionMouseInput(0x100, 0, 0)) << "a key message";
  f.sendOK = false;
  EXPECT_FALSE(r.routeCompositionMouseInput(wm::kLButtonDown, 0, 0)) << "a failed send is not consumed";

  r.applyCompositionCursor(0, 32512);
  EXPECT_EQ(r.compositionCursor(), 0x1000u + 32512);
  EXPECT_EQ(f.cursorSet, 0x1000u + 32512);
  r.applyCompositionCursor(0x77, 0);
  EXPECT_EQ(f.cursorSet, 0x77u);
}

// A lease whose backend refuses or routes as the test says.
struct LeasedFrame : FakeFrame {
  FakeClock clock;
  bool routeOK = false;
  int routed = 0;
  std::vector<std::string> lines;
  std::shared_ptr<EmbeddedChromeLeaseCore> lease;
  std::unique_ptr<CompositionInputRouter> router;

  LeasedFrame() {
    EmbeddedChromeSample s;
    s.ControllerVisible = s.Ready = true;
    s.OwnerEpoch = 2;
    s.DocumentEpoch = 3;
    s.Bounds = s.ClientBounds = {0, 0, 400, 300};
    s.DPI = 96;
    s.RasterizationScale = s.Zoom = 1;
    EmbeddedChromeBackend b;
    b.sample = [s] { return std::pair{s, std::optional<Error>()}; };
    b.submit = []() -> Result<std::shared_ptr<EmbeddedChromeCompletion>> { return Fail(Error::New("no submit here")); };
    b.route = [this](const EmbeddedChromeMouse&) { return ++routed, routeOK; };
    b.point = [](const EmbeddedChromeMouse& m) { return std::optional(LParamPoint(m.LParam)); };
    b.captured = [] { return false; };
    b.cancelCapture = [] {};
    b.focus = [] { return Ok(); };
    b.release = [] { return Ok(); };
    b.retire = [](EmbeddedChromeLeaseCore*) {};
    b.dispatch = [](std::function<void()> fn) { fn(); };
    lease = *EmbeddedChromeLeaseCore::New(std::move(b), s, clock);
    auto p = Platform();
    p.lease = [this] { return lease; };
    p.log_leased = [this](const EmbeddedChromeMouse& m, EmbeddedChromeLeaseCore& l, bool ok, const std::optional<Error>& err) {
      LeasedMouseFacts facts;
      facts.message = m.Message;
      facts.client = LParamPoint(m.LParam);
      LogLeasedMouse(facts, l, ok, err, [this](const std::string& line) { lines.push_back(line); });
    };
    router = std::make_unique<CompositionInputRouter>(std::move(p), false, false);
  }
};

TEST(CompositionRouting, ALeaseConsumesEveryMouseMessageAndNoKey) {
  LeasedFrame f;
  EXPECT_FALSE(f.router->routeLeasedCompositionMouseInput(0x100, 0, 0));
  EXPECT_TRUE(f.lines.empty());
  // No live layout: the lease refuses, yet the message never reaches the default handling.
  EXPECT_TRUE(f.router->routeLeasedCompositionMouseInput(wm::kLButtonDown, 1, Point(5, 5)));
  EXPECT_TRUE(f.router->routeLeasedCompositionMouseInput(wm::kMouseMove, 0, Point(6, 5)));
  EXPECT_THAT(f.sent, IsEmpty()) << "nothing went around the lease into the composition";
  ASSERT_EQ(f.lines.size(), 1u) << "only left-button messages are described";

  // The first 96 left-button messages of the process are described, the 97th is not.
  for (int i = 1; i < 96; ++i) f.router->routeLeasedCompositionMouseInput(i % 2 ? wm::kLButtonUp : wm::kLButtonDown, 0, Point(5, 5));
  EXPECT_EQ(f.lines.size(), 96u);
  EXPECT_TRUE(f.router->routeLeasedCompositionMouseInput(wm::kLButtonDown, 1, Point(5, 5)));
  EXPECT_EQ(f.lines.size(), 96u);

  // Without a lease the window's own routing answers.
  f.lease.reset();
  EXPECT_TRUE(f.router->routeLeasedCompositionMouseInput(wm::kLButtonDown, 1, Point(5, 5)));
  EXPECT_EQ(f.sent.size(), 1u);
}

}  // namespace
}  // namespace kiv::shell::application
