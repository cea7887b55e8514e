// The screen model: one Screen per monitor with its physical rectangles and a device-independent
// (DIP) layout worked out here, so that screens of different scale factors sit edge to edge in
// one DIP space: the primary keeps its physical origin, and every screen reached from it through
// touching edges takes its physical size divided by its scale (rounded up), placed against the
// screen it touches.
#pragma once

#include <cstdint>
#include <utility>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace kiv::shell::application {

struct Point {
  int64_t X = 0;
  int64_t Y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  int64_t Width = 0;
  int64_t Height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;

  Point Origin() const { return {X, Y}; }
  // The exclusive corner.
  Point Corner() const { return {X + Width, Y + Height}; }
  // The last pixel.
  Point InsideCorner() const { return {X + Width - 1, Y + Height - 1}; }
  application::Size Size() const { return {Width, Height}; }
  bool IsEmpty() const { return Width <= 0 || Height <= 0; }
  bool Contains(int64_t x, int64_t y) const { return X <= x && x < X + Width && Y <= y && y < Y + Height; }
  // The overlap; the zero rectangle when either is empty or they share no positive area.
  Rect Intersect(const Rect& other) const;
  bool operator==(const Rect&) const = default;
};

struct Screen {
  std::string ID;
  std::string Name;
  float ScaleFactor = 1;
  int64_t X = 0;
  int64_t Y = 0;
  application::Size Size;
  Rect Bounds;
  Rect PhysicalBounds;
  Rect WorkArea;
  Rect PhysicalWorkArea;
  bool IsPrimary = false;
  float Rotation = 0;

  Point Origin() const { return {X, Y}; }
};

using Alignment = int64_t;        // 0 top, 1 right, 2 bottom, 3 left, -1 not touching
using OffsetReference = int64_t;  // 0 from the parent's begin edge, 1 from its end edge
inline constexpr Alignment kAlignTop = 0, kAlignRight = 1, kAlignBottom = 2, kAlignLeft = 3, kAlignNone = -1;
inline constexpr OffsetReference kReferenceBegin = 0, kReferenceEnd = 1;

struct ScreenPlacement {
  std::shared_ptr<Screen> screen;
  std::shared_ptr<Screen> parent;
  Alignment alignment = kAlignNone;
  int64_t offset = 0;
  OffsetReference offsetReference = kReferenceBegin;
};

// The layout's steps, on the screens' current Bounds.
bool areScreensTouching(const Screen& a, const Screen& b);
Alignment getScreenAlignment(const Screen& s, const Screen& parent);
ScreenPlacement calculateScreenPlacement(const std::shared_ptr<Screen>& s, const std::shared_ptr<Screen>& parent);

using ScreenList = std::vector<std::shared_ptr<Screen>>;

class ScreenManager {
 public:
  // Installs and lays out a new list; on a refusal the previous list and primary stay.
  kiv::Status LayoutScreens(ScreenList screens);
  // The current list itself, shared; callers only read it.
  std::shared_ptr<const ScreenList> GetAll() const;
  std::shared_ptr<Screen> GetPrimary() const;
  std::shared_ptr<Screen> GetByID(const std::string& id) const;
  std::shared_ptr<Screen> GetByIndex(int64_t index) const;

  // The first screen containing the point, else the primary.
  std::shared_ptr<Screen> ScreenNearestPhysicalPoint(int64_t x, int64_t y) const;
  std::shared_ptr<Screen> ScreenNearestDipPoint(int64_t x, int64_t y) const;
  std::shared_ptr<Screen> ScreenNearestPhysicalRect(const Rect& rect) const;
  std::shared_ptr<Screen> ScreenNearestDipRect(const Rect& rect) const;
  // Conversions with the screen nearest to the input; the input unchanged with no screens.
  Point DipToPhysicalPoint(int64_t x, int64_t y) const;
  Point PhysicalToDipPoint(int64_t x, int64_t y) const;
  Rect DipToPhysicalRect(const Rect& rect) const;
  Rect PhysicalToDipRect(const Rect& rect) const;

 private:
  struct Snapshot {
    std::shared_ptr<const ScreenList> screens;
    std::shared_ptr<Screen> primary;
  };
  Snapshot Current() const;
  static std::shared_ptr<Screen> NearestPoint(const Snapshot& s, int64_t x, int64_t y, bool dip);
  static std::shared_ptr<Screen> NearestRect(const Snapshot& s, const Rect& rect, bool dip);

  mutable std::shared_mutex mu_;
  std::shared_ptr<const ScreenList> screens_ = std::make_shared<const ScreenList>();  // guarded by mu_
  std::shared_ptr<Screen> primary_;                                                   // guarded by mu_
};

// Conversions with a given screen; a corner converts the exclusive edge.
Point dipToPhysicalPoint(const Screen& screen, int64_t x, int64_t y, bool corner);
Point physicalToDipPoint(const Screen& screen, int64_t x, int64_t y, bool corner);
Rect DipRectToPhysical(const Screen& screen, const Rect& rect);
Rect PhysicalRectToDip(const Screen& screen, const Rect& rect);

// A window's DPI from its toolkit scale factor and the screen's font resolution per logical
// pixel (on X11 Xft.dpi, which GDK divides by the scale; unset or unreadable: 96); 0 when the
// scale is not known.
uint32_t WindowDPI(int scale_factor, double resolution);
// Device-independent sizes at a window's DPI: w × dpi_x / 96 and h × dpi_y / 96, truncated.
std::pair<int64_t, int64_t> scaleWithWindowDPI(int64_t w, int64_t h, uint32_t dpi_x, uint32_t dpi_y);

}  // namespace kiv::shell::application
