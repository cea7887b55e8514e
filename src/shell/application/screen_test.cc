#include "shell/application/screen.h"

#include <gtest/gtest.h>

namespace kiv::shell::application {
namespace {

std::shared_ptr<Screen> Monitor(std::string id, Rect physical, float scale, bool primary = false, std::optional<Rect> work = std::nullopt) {
  auto s = std::make_shared<Screen>();
  s->ID = std::move(id);
  s->Name = "\\\\.\\DISPLAY" + s->ID;
  s->ScaleFactor = scale;
  s->X = physical.X;
  s->Y = physical.Y;
  s->Size = {physical.Width, physical.Height};
  s->Bounds = s->PhysicalBounds = physical;
  s->WorkArea = s->PhysicalWorkArea = work.value_or(physical);
  s->IsPrimary = primary;
  return s;
}

TEST(ScreenLayout, SingleScreenAt150Percent) {
  ScreenManager m;
  ASSERT_TRUE(m.LayoutScreens({Monitor("1", {0, 0, 2560, 1440}, 1.5f, true, Rect{0, 0, 2560, 1400})}));
  auto s = m.GetPrimary();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Bounds, (Rect{0, 0, 1707, 960}));
  EXPECT_EQ(s->Size, (Size{1707, 960}));
  EXPECT_EQ(s->WorkArea, (Rect{0, 0, 1707, 934}));
  EXPECT_EQ(s->PhysicalBounds, (Rect{0, 0, 2560, 1440}));
}

TEST(ScreenLayout, PlacementsAgainstThePrimary) {
  struct Row {
    const char* name;
    Rect physical;
    float scale;
    Alignment alignment;
    OffsetReference reference;
    int64_t offset;
    Rect dip;
  };
  Row rows[] = {
      // Right of a 150 % primary, top edges aligned.
      {"right", {2560, 0, 1920, 1080}, 1.0f, kAlignRight, kReferenceBegin, 0, {1707, 0, 1920, 1080}},
      // Meeting only at the primary's bottom-right corner.
      {"corner", {2560, 1440, 1000, 1000}, 2.0f, kAlignBottom, kReferenceBegin, 1706, {1706, 960, 500, 500}},
      // Below, its right edge on the primary's: placed from the end.
      {"below from the end", {1280, 1440, 1280, 1024}, 1.0f, kAlignBottom, kReferenceEnd, 0, {427, 960, 1280, 1024}},
      // Above and sticking out at both ends: 1500 x (-200 / 3000) in single precision lies just
      // below -100, so the offset is -101.
      {"above, wider", {-200, -1000, 3000, 1000}, 2.0f, kAlignTop, kReferenceBegin, -101, {-101, -500, 1500, 500}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto primary = Monitor("1", {0, 0, 2560, 1440}, 1.5f, true);
    auto other = Monitor("2", row.physical, row.scale);
    ScreenPlacement p = calculateScreenPlacement(other, primary);
    EXPECT_EQ(p.alignment, row.alignment);
    EXPECT_EQ(p.offsetReference, row.reference);
    EXPECT_EQ(p.offset, row.offset);
    ScreenManager m;
    ASSERT_TRUE(m.LayoutScreens({primary, other}));
    EXPECT_EQ(m.GetByID("2")->Bounds, row.dip);
    EXPECT_EQ(m.GetByID("2")->Origin(), (Point{row.dip.X, row.dip.Y}));
  }
}

TEST(ScreenLayout, UnconnectedScreenKeepsItsPhysicalRectangle) {
  ScreenManager m;
  ASSERT_TRUE(m.LayoutScreens({Monitor("1", {0, 0, 2560, 1440}, 1.5f, true), Monitor("2", {5000, 5000, 1000, 1000}, 2.0f)}));
  EXPECT_EQ(m.GetByID("2")->Bounds, (Rect{5000, 5000, 1000, 1000}));
}

TEST(ScreenLayout, OverlapsAreRemovedInDepthDistanceAndIdOrder) {
  // Two screens at depth 1, equally far from the origin, overlap once scaled: the one whose id
  // sorts later moves, by the shorter of its two moves.
  struct Row {
    const char* right_id;
    const char* below_id;
    Rect right;
    Rect below;
  };
  Row rows[] = {
      {"a", "b", {1000, 0, 4000, 2000}, {0, 2000, 2000, 4000}},  // the lower one moves down
      {"b", "a", {2000, 0, 4000, 2000}, {0, 1000, 2000, 4000}},  // the right one moves right
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.right_id);
    ScreenManager m;
    ASSERT_TRUE(m.LayoutScreens({Monitor("p", {0, 0, 1000, 1000}, 1.0f, true), Monitor(row.right_id, {1000, 0, 1000, 500}, 0.25f),
                                 Monitor(row.below_id, {0, 1000, 500, 1000}, 0.25f)}));
    auto right = m.GetByID(row.right_id);
    auto below = m.GetByID(row.below_id);
    EXPECT_EQ(right->Bounds, row.right);
    EXPECT_EQ(below->Bounds, row.below);
    EXPECT_EQ(right->WorkArea, row.right);
    EXPECT_EQ(below->Origin(), (Point{row.below.X, row.below.Y}));
  }
}

TEST(ScreenLayout, RefusalsKeepThePreviousLayout) {
  ScreenManager m;
  auto empty = m.LayoutScreens({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "screens parameter is nil or empty");
  ASSERT_TRUE(m.LayoutScreens({Monitor("1", {0, 0, 1920, 1080}, 1.0f, true)}));
  struct Row {
    ScreenList screens;
    const char* error;
  };
  Row rows[] = {
      {{Monitor("2", {0, 0, 800, 600}, 1.0f)}, "no primary screen found"},
      {{Monitor("3", {0, 0, 800, 600}, 1.0f, true), Monitor("4", {800, 0, 800, 600}, 1.0f, true)}, "invalid primary screen found"},
  };
  for (const Row& row : rows) {
    auto st = m.LayoutScreens(row.screens);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), row.error);
    ASSERT_EQ(m.GetAll()->size(), 1u);
    EXPECT_EQ(m.GetPrimary()->ID, "1");
  }
}

TEST(ScreenLayout, LookupsAndConversions) {
  ScreenManager m;
  ASSERT_TRUE(m.LayoutScreens({Monitor("1", {0, 0, 2560, 1440}, 1.25f, true), Monitor("2", {2560, 0, 1920, 1080}, 1.0f)}));
  EXPECT_EQ(m.GetByIndex(-1), nullptr);
  EXPECT_EQ(m.GetByIndex(2), nullptr);
  EXPECT_EQ(m.GetByIndex(1)->ID, "2");
  EXPECT_EQ(m.GetByID("3"), nullptr);
  EXPECT_EQ(m.ScreenNearestDipPoint(100000, 100000)->ID, "1");
  EXPECT_EQ(m.ScreenNearestPhysicalPoint(3000, 10)->ID, "2");
  EXPECT_EQ(m.ScreenNearestDipPoint(2048, 10)->ID, "2");
  // The last DIP pixel maps to the last physical pixel, not to floor(2047 x 1.25) = 2558.
  EXPECT_EQ(m.DipToPhysicalPoint(2047, 1151), (Point{2559, 1439}));
  EXPECT_EQ(m.DipToPhysicalPoint(100, 100), (Point{125, 125}));
  EXPECT_EQ(m.PhysicalToDipPoint(125, 125), (Point{100, 100}));
  // A screen's whole physical rectangle converts to exactly its DIP bounds, and back.
  for (const auto& s : *m.GetAll()) {
    EXPECT_EQ(m.PhysicalToDipRect(s->PhysicalBounds), s->Bounds) << s->ID;
    EXPECT_EQ(m.DipToPhysicalRect(s->Bounds), s->PhysicalBounds) << s->ID;
  }
  // A rectangle straddling both screens goes to the one it overlaps most.
  EXPECT_EQ(m.ScreenNearestPhysicalRect({2500, 0, 400, 100})->ID, "2");
  EXPECT_EQ(m.ScreenNearestPhysicalRect({2300, 0, 400, 100})->ID, "1");
  EXPECT_EQ(m.ScreenNearestDipRect({9000, 9000, 10, 10})->ID, "2");
}

TEST(ScreenLayout, RectOperations) {
  Rect r{10, 20, 30, 40};
  EXPECT_EQ(r.Corner(), (Point{40, 60}));
  EXPECT_EQ(r.InsideCorner(), (Point{39, 59}));
  EXPECT_TRUE(r.Contains(10, 20));
  EXPECT_FALSE(r.Contains(40, 20));
  EXPECT_EQ(r.Intersect({30, 50, 100, 100}), (Rect{30, 50, 10, 10}));
  EXPECT_EQ(r.Intersect({40, 20, 10, 10}), Rect{});
  EXPECT_EQ(r.Intersect({0, 0, 0, 100}), Rect{});
  EXPECT_TRUE((Rect{0, 0, 0, 5}).IsEmpty());
}

TEST(WindowDPI, ScaleTimesFontResolutionAndSizesScaledByIt) {
  struct Case {
    int scale;
    double resolution;
    uint32_t dpi;
  };
  for (const Case& c : {Case{1, 96, 96}, Case{2, 96, 192}, Case{1, 144, 144}, Case{2, -1, 192}, Case{1, 0, 96}, Case{1, 120.4, 120},
                        Case{0, 96, 0}, Case{-1, 96, 0}}) {
    EXPECT_EQ(WindowDPI(c.scale, c.resolution), c.dpi) << c.scale << " " << c.resolution;
  }
  EXPECT_EQ(scaleWithWindowDPI(300, 200, 144, 144), (std::pair<int64_t, int64_t>{450, 300}));
  EXPECT_EQ(scaleWithWindowDPI(101, 7, 120, 96), (std::pair<int64_t, int64_t>{126, 7}));  // 126.25 truncated
  EXPECT_EQ(scaleWithWindowDPI(-101, 5, 120, 0), (std::pair<int64_t, int64_t>{-126, 0}));  // toward zero
}

}  // namespace
}  // namespace kiv::shell::application
