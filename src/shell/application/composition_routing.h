// Non-client hit testing and composition mouse routing for a frameless window whose web view is
// hosted through a composition controller: the window answers the system's hit tests from the
// page's regions and its resize borders, forwards the page-drawn caption buttons' presses into
// the composition, and hands every client mouse message to the composition (or to the window's
// embedded-chrome lease while one is installed). The window's own calls are a table of
// functions, so the routing runs the same over any window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "shell/application/embedded_chrome_lease.h"
#include "shell/application/window.h"

namespace kiv::shell::application {

namespace wm {
inline constexpr uint32_t kNcHitTest = 132, kNcMouseMove = 160, kNcLButtonDown = 161, kNcLButtonUp = 162, kNcLButtonDblClk = 163,
                          kNcRButtonUp = 165, kNcMouseLeave = 674, kMouseLeave = 675, kSysCommand = 274, kMouseMove = 512,
                          kLButtonDown = 513, kLButtonUp = 514, kLButtonDblClk = 515, kRButtonDown = 516, kRButtonUp = 517,
                          kRButtonDblClk = 518, kMButtonDown = 519, kMButtonUp = 520, kMButtonDblClk = 521, kMouseWheel = 522,
                          kXButtonDown = 523, kXButtonUp = 524, kXButtonDblClk = 525, kMouseHWheel = 526;
inline constexpr uint32_t kHtCaption = 2, kHtSysMenu = 3, kHtMinButton = 8, kHtMaxButton = 9, kHtLeft = 10, kHtRight = 11, kHtTop = 12,
                          kHtTopLeft = 13, kHtTopRight = 14, kHtBottom = 15, kHtBottomLeft = 16, kHtBottomRight = 17, kHtClose = 20;
inline constexpr int32_t kSmCxSizeFrame = 32, kSmCySizeFrame = 33, kSmCxPaddedBorder = 92;
inline constexpr uint32_t kMkLButton = 0x0001;
}  // namespace wm

using ChromePoint = std::pair<int32_t, int32_t>;

// What the routing asks of its window.
struct CompositionWindowPlatform {
  // The desktop window manager's own handling of a message: its result and whether it handled it.
  std::function<std::pair<intptr_t, bool>(uint32_t message, uintptr_t wparam, intptr_t lparam)> dwm;
  std::function<std::optional<ChromePoint>(ChromePoint client)> client_to_screen;
  std::function<std::optional<ChromePoint>(ChromePoint screen)> screen_to_client;
  std::function<std::optional<ChromeRect>()> window_rect;  // screen coordinates
  std::function<bool()> maximised;
  std::function<bool()> fullscreen;
  std::function<uint32_t()> dpi;
  // The per-DPI system metric; none when the system has no per-DPI function.
  std::function<std::optional<int32_t>(int32_t index, uint32_t dpi)> metric_for_dpi;
  std::function<int32_t(int32_t index)> metric;
  std::function<bool()> has_capture;
  std::function<void()> set_capture;
  std::function<void()> release_capture;
  std::function<std::optional<ChromePoint>()> cursor_pos;
  std::function<void(bool non_client)> track_leave;
  // One mouse event into the composition controller.
  std::function<Status(uint32_t kind, uint32_t keys, uint32_t data, int32_t x, int32_t y)> send_mouse;
  // The web view's own non-client region kind at a client point.
  std::function<Result<std::optional<uint32_t>>(ChromePoint client)> region_at;
  // The caption menu: whether the window has one, bring it to the front, track it (the command
  // chosen, 0 for none), post an empty message, send a system command.
  std::function<bool()> has_system_menu;
  std::function<void()> foreground;
  std::function<uint32_t(ChromePoint screen)> track_menu;
  std::function<void()> post_null;
  std::function<void(uint32_t command)> sys_command;
  std::function<uint64_t(uint32_t id)> load_cursor;
  std::function<void(uint64_t cursor)> set_cursor;
  // The installed embedded-chrome lease, read under the window's resource lock (none: no lease).
  std::function<std::shared_ptr<EmbeddedChromeLeaseCore>()> lease;
  // The leased-mouse diagnostic for a message handed to the lease.
  std::function<void(const EmbeddedChromeMouse&, EmbeddedChromeLeaseCore&, bool routed, const std::optional<Error>& err)> log_leased;
};

// The composition event kind of a client mouse message (the same number), none for others.
std::optional<uint32_t> webviewCompositionMouseEventKind(uint32_t message);

// A message's point: two signed 16-bit halves of lParam.
ChromePoint LParamPoint(intptr_t lparam);

class CompositionInputRouter {
 public:
  CompositionInputRouter(CompositionWindowPlatform platform, bool disable_resize, bool non_client_region_support)
      : platform_(std::move(platform)), disable_resize_(disable_resize), non_client_region_support_(non_client_region_support) {}

  // The page's regions (later ones lie on top); an empty list clears them.
  void set(const std::vector<nonClientHitTestRegion>& regions);
  std::vector<nonClientHitTestRegion> snapshot() const;

  std::optional<uint32_t> nonClientHitTestFromScreen(int32_t x, int32_t y);
  std::optional<uint32_t> resizeBorderHitTest(int32_t x, int32_t y);
  int32_t systemMetricForDPI(int32_t index, uint32_t dpi);

  // The window procedure's result and whether the message was handled.
  std::pair<intptr_t, bool> routeNonClientInput(uint32_t message, uintptr_t wparam, intptr_t lparam);
  bool forwardFrontendNonClientButtonInput(uint32_t message, uintptr_t wparam, intptr_t lparam);
  bool showCaptionSystemMenu(int32_t x, int32_t y);
  bool routeCompositionMouseInput(uint32_t message, uintptr_t wparam, intptr_t lparam);
  std::optional<ChromePoint> compositionMouseClientPoint(uint32_t message, intptr_t lparam);
  void trackCompositionMouseLeave(bool non_client);
  void updateCompositionMouseCapture(uint32_t message);
  bool updateActiveNonClientButtonHover();
  bool routeLeasedCompositionMouseInput(uint32_t message, uintptr_t wparam, intptr_t lparam);
  void applyCompositionCursor(uint64_t cursor, uint32_t system_cursor_id);

  uint32_t activeNonClientButton() const { return activeNonClientButton_; }
  bool activeNonClientButtonHovered() const { return activeNonClientButtonHovered_; }
  uint64_t compositionCursor() const { return compositionCursor_; }

 private:
  std::optional<uint32_t> HitTestLParam(intptr_t lparam) {
    auto [x, y] = LParamPoint(lparam);
    return nonClientHitTestFromScreen(x, y);
  }

  const CompositionWindowPlatform platform_;
  const bool disable_resize_;
  const bool non_client_region_support_;
  mutable std::shared_mutex regions_mu_;
  std::vector<nonClientHitTestRegion> regions_;
  // UI thread only.
  uint32_t activeNonClientButton_ = 0;
  bool activeNonClientButtonHovered_ = false;
  uint64_t compositionCursor_ = 0;
};

}  // namespace kiv::shell::application
