#include "shell/application/screen.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace kiv::shell::application {

namespace {

constexpr int64_t kUnreachedDepth = 100;

struct Edges {
  int64_t left, right, top, bottom;
};

// L, R, T, B of two screens' Bounds: the larger lefts and tops, the smaller rights and bottoms.
Edges Meeting(const Screen& a, const Screen& b) {
  return {std::max(a.Bounds.X, b.Bounds.X), std::min(a.Bounds.X + a.Bounds.Width, b.Bounds.X + b.Bounds.Width), std::max(a.Bounds.Y, b.Bounds.Y),
          std::min(a.Bounds.Y + a.Bounds.Height, b.Bounds.Y + b.Bounds.Height)};
}

int64_t CeilDiv(int64_t v, double scale) { return static_cast<int64_t>(std::ceil(static_cast<double>(v) / scale)); }

void applyDPIScaling(Screen& s) {
  if (s.ScaleFactor == 1.0f) return;
  double scale = s.ScaleFactor;
  s.WorkArea.X = s.Bounds.X + CeilDiv(s.WorkArea.X - s.Bounds.X, scale);
  s.WorkArea.Y = s.Bounds.Y + CeilDiv(s.WorkArea.Y - s.Bounds.Y, scale);
  s.Bounds.Width = CeilDiv(s.PhysicalBounds.Width, scale);
  s.Bounds.Height = CeilDiv(s.PhysicalBounds.Height, scale);
  s.WorkArea.Width = CeilDiv(s.PhysicalWorkArea.Width, scale);
  s.WorkArea.Height = CeilDiv(s.PhysicalWorkArea.Height, scale);
  s.Size = {s.Bounds.Width, s.Bounds.Height};
}

void MoveTo(Screen& s, int64_t x, int64_t y) {
  s.WorkArea.X += x - s.X;
  s.WorkArea.Y += y - s.Y;
  s.X = s.Bounds.X = x;
  s.Y = s.Bounds.Y = y;
}

void ApplyPlacement(const ScreenPlacement& p) {
  const Screen& parent = *p.parent;
  Screen& s = *p.screen;
  int64_t pw = parent.Bounds.Width, ph = parent.Bounds.Height, sw = s.Bounds.Width, sh = s.Bounds.Height;
  if (p.alignment == kAlignTop || p.alignment == kAlignBottom) {
    int64_t off = p.offsetReference == kReferenceEnd ? pw - p.offset - sw : p.offset;
    off = std::clamp(off, -sw, pw);
    MoveTo(s, parent.Bounds.X + off, p.alignment == kAlignTop ? parent.Bounds.Y - sh : parent.Bounds.Y + ph);
  } else if (p.alignment == kAlignRight || p.alignment == kAlignLeft) {
    int64_t off = p.offsetReference == kReferenceEnd ? ph - p.offset - sh : p.offset;
    off = std::clamp(off, -sh, ph);
    MoveTo(s, p.alignment == kAlignLeft ? parent.Bounds.X - sw : parent.Bounds.X + pw, parent.Bounds.Y + off);
  }
}

bool Overlap(const Screen& a, const Screen& b) {
  Edges e = Meeting(a, b);
  return e.left < e.right && e.top < e.bottom;
}

void deIntersectScreens(const ScreenList& screens, const std::vector<ScreenPlacement>& placements, const Screen& primary) {
  std::map<std::string, std::string> parent_of;
  for (const auto& p : placements) parent_of[p.screen->ID] = p.parent->ID;
  auto depth = [&](const Screen& s) -> int64_t {
    std::string id = s.ID;
    int64_t steps = 0;
    while (id != primary.ID) {
      auto it = parent_of.find(id);
      if (it == parent_of.end()) return kUnreachedDepth;
      id = it->second;
      if (++steps >= kUnreachedDepth) return kUnreachedDepth;
    }
    return steps;
  };
  struct Entry {
    int64_t depth;
    int64_t distance;
    Screen* screen;
  };
  std::vector<Entry> order;
  for (const auto& s : screens) order.push_back({s.get() == &primary ? 0 : depth(*s), s->X * s->X + s->Y * s->Y, s.get()});
  std::stable_sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) {
    if (a.depth != b.depth) return a.depth < b.depth;
    if (a.distance != b.distance) return a.distance < b.distance;
    return a.screen->ID < b.screen->ID;
  });
  for (size_t i = 1; i < order.size(); ++i) {
    Screen& s = *order[i].screen;
    for (size_t j = 0; j < i; ++j) {
      const Screen& o = *order[j].screen;
      if (!Overlap(s, o)) continue;
      int64_t dx = s.X < 0 ? o.X - (s.X + s.Bounds.Width) : (o.X + o.Bounds.Width) - s.X;
      int64_t dy = s.Y < 0 ? o.Y - (s.Y + s.Bounds.Height) : (o.Y + o.Bounds.Height) - s.Y;
      if (std::llabs(dy) >= std::llabs(dx)) {
        MoveTo(s, s.X + dx, s.Y);
      } else {
        MoveTo(s, s.X, s.Y + dy);
      }
    }
  }
}

kiv::Status ComputeDip(const ScreenList& screens, std::shared_ptr<Screen>& primary) {
  primary = nullptr;
  ScreenList remaining;
  for (const auto& s : screens) {
    if (s->IsPrimary) {
      primary = s;
    } else {
      remaining.push_back(s);
    }
  }
  if (!primary) return Fail(Error::New("no primary screen found"));
  if (screens.size() != remaining.size() + 1) return Fail(Error::New("invalid primary screen found"));
  std::vector<ScreenPlacement> placements;
  ScreenList stack{primary};
  while (!stack.empty()) {
    std::shared_ptr<Screen> parent = stack.back();
    stack.pop_back();
    ScreenList touching, rest;
    for (const auto& s : remaining) (areScreensTouching(*s, *parent) ? touching : rest).push_back(s);
    remaining = std::move(rest);
    for (const auto& s : touching) {
      placements.push_back(calculateScreenPlacement(s, parent));
      stack.push_back(s);
    }
  }
  applyDPIScaling(*primary);
  for (const auto& p : placements) {
    applyDPIScaling(*p.screen);
    ApplyPlacement(p);
  }
  deIntersectScreens(screens, placements, *primary);
  return Ok();
}

int64_t DistanceSquared(const Rect& r, const Rect& b) {
  Rect overlap = r.Intersect(b);
  if (!overlap.IsEmpty()) return -(overlap.Width * overlap.Height);
  int64_t dx = std::max({r.X - (b.X + b.Width), b.X - (r.X + r.Width), int64_t{0}});
  int64_t dy = std::max({r.Y - (b.Y + b.Height), b.Y - (r.Y + r.Height), int64_t{0}});
  return dx * dx + dy * dy;
}

}  // namespace

Rect Rect::Intersect(const Rect& other) const {
  if (IsEmpty() || other.IsEmpty()) return {};
  int64_t l = std::max(X, other.X), r = std::min(X + Width, other.X + other.Width);
  int64_t t = std::max(Y, other.Y), b = std::min(Y + Height, other.Y + other.Height);
  if (l >= r || t >= b) return {};
  return {l, t, r - l, b - t};
}

bool areScreensTouching(const Screen& a, const Screen& b) {
  Edges e = Meeting(a, b);
  if (e.left == e.right) return e.bottom >= e.top;
  if (e.top == e.bottom) return e.right >= e.left;
  return false;
}

Alignment getScreenAlignment(const Screen& s, const Screen& parent) {
  Edges e = Meeting(s, parent);
  if (e.left == e.right && e.top == e.bottom) {
    if (s.Bounds.Y == e.top) return kAlignBottom;
    if (parent.Bounds.X == e.left) return kAlignLeft;
    return kAlignTop;
  }
  if (e.left == e.right) return s.Bounds.X == e.left ? kAlignRight : kAlignLeft;
  if (e.top == e.bottom) return s.Bounds.Y == e.top ? kAlignBottom : kAlignTop;
  return kAlignNone;
}

ScreenPlacement calculateScreenPlacement(const std::shared_ptr<Screen>& s, const std::shared_ptr<Screen>& parent) {
  ScreenPlacement out{s, parent, getScreenAlignment(*s, *parent), 0, kReferenceBegin};
  int64_t p_start = 0, p_end = 0, s_start = 0, s_end = 0;
  if (out.alignment == kAlignTop || out.alignment == kAlignBottom) {
    p_start = parent->Bounds.X, p_end = parent->Bounds.X + parent->Bounds.Width;
    s_start = s->Bounds.X, s_end = s->Bounds.X + s->Bounds.Width;
  } else if (out.alignment == kAlignRight || out.alignment == kAlignLeft) {
    p_start = parent->Bounds.Y, p_end = parent->Bounds.Y + parent->Bounds.Height;
    s_start = s->Bounds.Y, s_end = s->Bounds.Y + s->Bounds.Height;
  }
  int64_t p_len = p_end - p_start;
  s_start -= p_start;
  s_end -= p_start;
  // Single precision, two quotients and then their product, as the layout has always computed.
  auto floor_of = [](float v) { return static_cast<int64_t>(std::floor(static_cast<double>(v))); };
  if (s_end == p_len) {
    out.offsetReference = kReferenceEnd;
  } else if (s_start >= 0) {
    float a = static_cast<float>(p_len) / parent->ScaleFactor;
    float b = static_cast<float>(s_start) / static_cast<float>(p_len);
    out.offset = floor_of(a * b);
  } else if (s_end > p_len) {
    int64_t s_len = s_end - s_start;
    float a = static_cast<float>(s_len) / s->ScaleFactor;
    float b = static_cast<float>(s_start) / static_cast<float>(s_len);
    out.offset = floor_of(a * b);
  } else {
    out.offsetReference = kReferenceEnd;
    float a = static_cast<float>(p_len) / parent->ScaleFactor;
    float b = static_cast<float>(p_len - s_end) / static_cast<float>(p_len);
    out.offset = floor_of(a * b);
  }
  return out;
}

kiv::Status ScreenManager::LayoutScreens(ScreenList screens) {
  if (screens.empty()) return Fail(Error::New("screens parameter is nil or empty"));
  for (const auto& s : screens) {
    if (!s) return Fail(Error::New("screens parameter is nil or empty"));
  }
  std::unique_lock lock(mu_);
  auto previous = screens_;
  auto previous_primary = primary_;
  auto list = std::make_shared<const ScreenList>(std::move(screens));
  screens_ = list;
  if (auto st = ComputeDip(*list, primary_); !st) {
    screens_ = previous;
    primary_ = previous_primary;
    return st;
  }
  return Ok();
}

ScreenManager::Snapshot ScreenManager::Current() const {
  std::shared_lock lock(mu_);
  return {screens_, primary_};
}

std::shared_ptr<const ScreenList> ScreenManager::GetAll() const { return Current().screens; }
std::shared_ptr<Screen> ScreenManager::GetPrimary() const { return Current().primary; }

std::shared_ptr<Screen> ScreenManager::GetByID(const std::string& id) const {
  for (const auto& s : *Current().screens) {
    if (s->ID == id) return s;
  }
  return nullptr;
}

std::shared_ptr<Screen> ScreenManager::GetByIndex(int64_t index) const {
  auto list = Current().screens;
  if (index < 0 || index >= static_cast<int64_t>(list->size())) return nullptr;
  return (*list)[static_cast<size_t>(index)];
}

std::shared_ptr<Screen> ScreenManager::NearestPoint(const Snapshot& snap, int64_t x, int64_t y, bool dip) {
  for (const auto& s : *snap.screens) {
    if ((dip ? s->Bounds : s->PhysicalBounds).Contains(x, y)) return s;
  }
  return snap.primary;
}

std::shared_ptr<Screen> ScreenManager::NearestRect(const Snapshot& snap, const Rect& rect, bool dip) {
  std::set<std::string> excluded;
  for (;;) {
    std::shared_ptr<Screen> best;
    int64_t best_distance = 0;
    for (const auto& s : *snap.screens) {
      if (excluded.count(s->ID) != 0) continue;
      int64_t d = DistanceSquared(rect, dip ? s->Bounds : s->PhysicalBounds);
      if (!best || d < best_distance) best = s, best_distance = d;
    }
    if (!best || !dip) return best;
    if (excluded.size() + 1 >= snap.screens->size()) return best;
    if (NearestRect(snap, DipRectToPhysical(*best, rect), false) == best) return best;
    excluded.insert(best->ID);
  }
}

std::shared_ptr<Screen> ScreenManager::ScreenNearestPhysicalPoint(int64_t x, int64_t y) const { return NearestPoint(Current(), x, y, false); }
std::shared_ptr<Screen> ScreenManager::ScreenNearestDipPoint(int64_t x, int64_t y) const { return NearestPoint(Current(), x, y, true); }
std::shared_ptr<Screen> ScreenManager::ScreenNearestPhysicalRect(const Rect& rect) const { return NearestRect(Current(), rect, false); }
std::shared_ptr<Screen> ScreenManager::ScreenNearestDipRect(const Rect& rect) const { return NearestRect(Current(), rect, true); }

Point ScreenManager::DipToPhysicalPoint(int64_t x, int64_t y) const {
  auto s = ScreenNearestDipPoint(x, y);
  return s ? dipToPhysicalPoint(*s, x, y, false) : Point{x, y};
}

Point ScreenManager::PhysicalToDipPoint(int64_t x, int64_t y) const {
  auto s = ScreenNearestPhysicalPoint(x, y);
  return s ? physicalToDipPoint(*s, x, y, false) : Point{x, y};
}

Rect ScreenManager::DipToPhysicalRect(const Rect& rect) const {
  auto s = ScreenNearestDipRect(rect);
  return s ? DipRectToPhysical(*s, rect) : rect;
}

Rect ScreenManager::PhysicalToDipRect(const Rect& rect) const {
  auto s = ScreenNearestPhysicalRect(rect);
  return s ? PhysicalRectToDip(*s, rect) : rect;
}

Point dipToPhysicalPoint(const Screen& screen, int64_t x, int64_t y, bool corner) {
  double scale = screen.ScaleFactor;
  int64_t rx = x - screen.Bounds.X, ry = y - screen.Bounds.Y;
  auto px = static_cast<int64_t>(std::floor(static_cast<double>(rx) * scale));
  auto py = static_cast<int64_t>(std::floor(static_cast<double>(ry) * scale));
  int64_t e = corner ? 0 : 1;
  if (rx == screen.Bounds.Width - e) px = screen.PhysicalBounds.Width - e;
  if (ry == screen.Bounds.Height - e) py = screen.PhysicalBounds.Height - e;
  return {screen.PhysicalBounds.X + px, screen.PhysicalBounds.Y + py};
}

Point physicalToDipPoint(const Screen& screen, int64_t x, int64_t y, bool corner) {
  double scale = screen.ScaleFactor;
  int64_t rx = x - screen.PhysicalBounds.X, ry = y - screen.PhysicalBounds.Y;
  int64_t dx = CeilDiv(rx, scale), dy = CeilDiv(ry, scale);
  int64_t e = corner ? 0 : 1;
  if (rx == screen.PhysicalBounds.Width - e) dx = screen.Bounds.Width - e;
  if (ry == screen.PhysicalBounds.Height - e) dy = screen.Bounds.Height - e;
  return {screen.Bounds.X + dx, screen.Bounds.Y + dy};
}

Rect DipRectToPhysical(const Screen& screen, const Rect& rect) {
  Point o = dipToPhysicalPoint(screen, rect.X, rect.Y, false);
  Point c = dipToPhysicalPoint(screen, rect.X + rect.Width, rect.Y + rect.Height, true);
  return {o.X, o.Y, c.X - o.X, c.Y - o.Y};
}

Rect PhysicalRectToDip(const Screen& screen, const Rect& rect) {
  Point o = physicalToDipPoint(screen, rect.X, rect.Y, false);
  Point c = physicalToDipPoint(screen, rect.X + rect.Width, rect.Y + rect.Height, true);
  return {o.X, o.Y, c.X - o.X, c.Y - o.Y};
}

uint32_t WindowDPI(int scale_factor, double resolution) {
  if (scale_factor <= 0) return 0;
  double per_pixel = resolution > 0 ? resolution : 96.0;
  return static_cast<uint32_t>(std::lround(per_pixel * scale_factor));
}

std::pair<int64_t, int64_t> scaleWithWindowDPI(int64_t w, int64_t h, uint32_t dpi_x, uint32_t dpi_y) {
  return {w * static_cast<int64_t>(dpi_x) / 96, h * static_cast<int64_t>(dpi_y) / 96};
}

}  // namespace kiv::shell::application
