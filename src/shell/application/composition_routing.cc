#include "shell/application/composition_routing.h"

#include <algorithm>
#include <mutex>

namespace kiv::shell::application {

std::optional<uint32_t> webviewCompositionMouseEventKind(uint32_t message) {
  if ((message >= wm::kMouseMove && message <= wm::kMouseHWheel) || message == wm::kMouseLeave) return message;
  return std::nullopt;
}

ChromePoint LParamPoint(intptr_t lparam) {
  auto bits = static_cast<uint64_t>(lparam);
  return {static_cast<int16_t>(bits & 0xffff), static_cast<int16_t>((bits >> 16) & 0xffff)};
}

void CompositionInputRouter::set(const std::vector<nonClientHitTestRegion>& regions) {
  std::unique_lock lock(regions_mu_);
  regions_ = regions;
}

std::vector<nonClientHitTestRegion> CompositionInputRouter::snapshot() const {
  std::shared_lock lock(regions_mu_);
  return regions_;
}

std::optional<uint32_t> CompositionInputRouter::nonClientHitTestFromScreen(int32_t x, int32_t y) {
  auto regions = snapshot();
  for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
    auto clamp = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
    auto tl = platform_.client_to_screen({clamp(it->Left), clamp(it->Top)});
    auto br = platform_.client_to_screen({clamp(it->Right), clamp(it->Bottom)});
    if (!tl || !br) continue;
    if (x < tl->first || x >= br->first || y < tl->second || y >= br->second) continue;
    if (it->Kind == "caption") return wm::kHtCaption;
    if (it->Kind == "minimize") return wm::kHtMinButton;
    if (it->Kind == "maximize") return wm::kHtMaxButton;
    if (it->Kind == "close") return wm::kHtClose;
  }
  if (!non_client_region_support_) return std::nullopt;
  auto client = platform_.screen_to_client({x, y});
  if (!client) return std::nullopt;
  auto kind = platform_.region_at(*client);
  if (!kind || !*kind) return std::nullopt;
  switch (**kind) {
    case wm::kHtCaption:
    case wm::kHtMinButton:
    case wm::kHtMaxButton:
    case wm::kHtClose:
      return **kind;
    default:
      return std::nullopt;
  }
}

int32_t CompositionInputRouter::systemMetricForDPI(int32_t index, uint32_t dpi) {
  if (dpi != 0) {
    if (auto scaled = platform_.metric_for_dpi(index, dpi)) return *scaled;
  }
  return platform_.metric(index);
}

std::optional<uint32_t> CompositionInputRouter::resizeBorderHitTest(int32_t px, int32_t py) {
  if (disable_resize_ || platform_.maximised() || platform_.fullscreen()) return std::nullopt;
  auto rect = platform_.window_rect();
  if (!rect) return std::nullopt;
  int64_t w = int64_t{rect->Right} - rect->Left, h = int64_t{rect->Bottom} - rect->Top;
  if (w <= 0 || h <= 0) return std::nullopt;
  if (px < rect->Left || px >= rect->Right || py < rect->Top || py >= rect->Bottom) return std::nullopt;
  int64_t x = int64_t{px} - rect->Left, y = int64_t{py} - rect->Top;
  uint32_t dpi = platform_.dpi();
  int64_t padded = systemMetricForDPI(wm::kSmCxPaddedBorder, dpi);
  int64_t bx = std::max<int64_t>(1, systemMetricForDPI(wm::kSmCxSizeFrame, dpi) + padded);
  int64_t by = std::max<int64_t>(1, systemMetricForDPI(wm::kSmCySizeFrame, dpi) + padded);
  bool left = x < bx, right = x >= w - bx, top = y < by, bottom = y >= h - by;
  if (left && top) return wm::kHtTopLeft;
  if (right && top) return wm::kHtTopRight;
  if (bottom && left) return wm::kHtBottomLeft;
  if (bottom && right) return wm::kHtBottomRight;
  if (top) return wm::kHtTop;
  if (bottom) return wm::kHtBottom;
  if (left) return wm::kHtLeft;
  if (right) return wm::kHtRight;
  return std::nullopt;
}

std::pair<intptr_t, bool> CompositionInputRouter::routeNonClientInput(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  switch (message) {
    case wm::kNcHitTest: {
      auto [result, handled] = platform_.dwm(message, wparam, lparam);
      if (handled && result != 0 && result != 1) return {result, true};
      auto [x, y] = LParamPoint(lparam);
      if (auto border = resizeBorderHitTest(x, y)) return {*border, true};
      if (auto hit = nonClientHitTestFromScreen(x, y)) return {*hit, true};
      return {0, false};
    }
    case wm::kNcMouseMove: {
      auto hit = HitTestLParam(lparam);
      if (!hit || *hit != wparam) return {0, false};
      trackCompositionMouseLeave(true);
      if (auto client = platform_.screen_to_client(LParamPoint(lparam))) {
        (void)platform_.send_mouse(wm::kMouseMove, 0, 0, client->first, client->second);
      }
      return platform_.dwm(message, wparam, lparam);
    }
    case wm::kNcLButtonDown:
    case wm::kNcLButtonUp:
    case wm::kNcLButtonDblClk:
      if (wparam != wm::kHtMinButton && wparam != wm::kHtMaxButton && wparam != wm::kHtClose) return {0, false};
      if (forwardFrontendNonClientButtonInput(message, wparam, lparam)) return {0, true};
      return {0, false};
    case wm::kNcRButtonUp: {
      if (wparam != wm::kHtCaption && wparam != wm::kHtSysMenu) return {0, false};
      auto hit = HitTestLParam(lparam);
      if (!hit || *hit != wm::kHtCaption) return {0, false};
      auto [x, y] = LParamPoint(lparam);
      if (showCaptionSystemMenu(x, y)) return {0, true};
      return {0, false};
    }
    case wm::kNcMouseLeave:
      if (platform_.has_capture() && activeNonClientButton_ != 0) return {0, true};
      (void)platform_.send_mouse(wm::kMouseLeave, 0, 0, 0, 0);
      return {0, false};
    default:
      return {0, false};
  }
}

bool CompositionInputRouter::forwardFrontendNonClientButtonInput(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  auto hit = HitTestLParam(lparam);
  if (!hit || *hit != wparam) return false;
  auto client = platform_.screen_to_client(LParamPoint(lparam));
  if (!client) return false;
  uint32_t kind = wm::kLButtonDown, keys = wm::kMkLButton;
  if (message == wm::kNcLButtonUp) {
    kind = wm::kLButtonUp;
    keys = 0;
  } else if (message == wm::kNcLButtonDblClk) {
    kind = wm::kLButtonDblClk;
  }
  if (!platform_.send_mouse(kind, keys, 0, client->first, client->second)) return false;
  if (message != wm::kNcLButtonUp) {
    activeNonClientButton_ = static_cast<uint32_t>(wparam);
    activeNonClientButtonHovered_ = true;
  }
  updateCompositionMouseCapture(message);
  return true;
}

bool CompositionInputRouter::showCaptionSystemMenu(int32_t x, int32_t y) {
  if (!platform_.has_system_menu()) return false;
  platform_.foreground();
  uint32_t command = platform_.track_menu({x, y});
  platform_.post_null();
  if (command != 0) platform_.sys_command(command);
  return true;
}

std::optional<ChromePoint> CompositionInputRouter::compositionMouseClientPoint(uint32_t message, intptr_t lparam) {
  if (message == wm::kMouseWheel || message == wm::kMouseHWheel) return platform_.screen_to_client(LParamPoint(lparam));
  if (message == wm::kMouseLeave) return ChromePoint{0, 0};
  return LParamPoint(lparam);
}

bool CompositionInputRouter::routeCompositionMouseInput(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  auto kind = webviewCompositionMouseEventKind(message);
  if (!kind) return false;
  if (message == wm::kMouseMove) trackCompositionMouseLeave(false);
  auto point = compositionMouseClientPoint(message, lparam);
  if (!point) return false;
  uint32_t data = 0;
  auto high = static_cast<uint16_t>((static_cast<uint64_t>(wparam) >> 16) & 0xffff);
  if (message == wm::kMouseWheel || message == wm::kMouseHWheel) {
    data = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(high)));
  } else if (message == wm::kXButtonDown || message == wm::kXButtonUp || message == wm::kXButtonDblClk) {
    data = high;
  }
  auto keys = static_cast<uint32_t>(wparam & 0xffff);
  if (message == wm::kMouseMove && activeNonClientButton_ != 0 && platform_.has_capture() && !updateActiveNonClientButtonHover()) {
    return true;
  }
  if (!platform_.send_mouse(*kind, keys, data, point->first, point->second)) return false;
  updateCompositionMouseCapture(message);
  return true;
}

void CompositionInputRouter::trackCompositionMouseLeave(bool non_client) { platform_.track_leave(non_client); }

void CompositionInputRouter::updateCompositionMouseCapture(uint32_t message) {
  switch (message) {
    case wm::kNcLButtonDown:
    case wm::kNcLButtonDblClk:
    case wm::kLButtonDown:
    case wm::kRButtonDown:
    case wm::kMButtonDown:
    case wm::kXButtonDown:
      if (!platform_.has_capture()) platform_.set_capture();
      return;
    case wm::kNcLButtonUp:
    case wm::kLButtonUp:
    case wm::kRButtonUp:
    case wm::kMButtonUp:
    case wm::kXButtonUp:
      if (platform_.has_capture()) platform_.release_capture();
      activeNonClientButton_ = 0;
      activeNonClientButtonHovered_ = false;
      return;
    default:
      return;
  }
}

bool CompositionInputRouter::updateActiveNonClientButtonHover() {
  auto cursor = platform_.cursor_pos();
  if (!cursor) return true;
  auto hit = nonClientHitTestFromScreen(cursor->first, cursor->second);
  if (hit && *hit == activeNonClientButton_) {
    activeNonClientButtonHovered_ = true;
    return true;
  }
  if (activeNonClientButtonHovered_) {
    (void)platform_.send_mouse(wm::kMouseLeave, 0, 0, 0, 0);
    activeNonClientButtonHovered_ = false;
  }
  return false;
}

bool CompositionInputRouter::routeLeasedCompositionMouseInput(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  std::shared_ptr<EmbeddedChromeLeaseCore> lease = platform_.lease ? platform_.lease() : nullptr;
  if (!lease) return routeCompositionMouseInput(message, wparam, lparam);
  if (!webviewCompositionMouseEventKind(message)) return false;
  EmbeddedChromeMouse m{message, wparam, lparam};
  auto [routed, err] = lease->RouteMouse(m);
  if (!routed || (err && !Is(*err, ErrEmbeddedChromeForwarding()))) {
    std::tie(routed, err) = lease->RouteRecoveryMouse(m);
  }
  if (platform_.log_leased) platform_.log_leased(m, *lease, routed, err);
  return true;
}

void CompositionInputRouter::applyCompositionCursor(uint64_t cursor, uint32_t system_cursor_id) {
  if (cursor == 0 && system_cursor_id != 0) cursor = platform_.load_cursor(system_cursor_id);
  if (cursor == 0) return;
  compositionCursor_ = cursor;
  platform_.set_cursor(cursor);
}

}  // namespace kiv::shell::application
