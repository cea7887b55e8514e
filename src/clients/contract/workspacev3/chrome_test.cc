#include "clients/contract/workspacev3/chrome.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "clients/contract/workspacev3/workspace_testing.h"

namespace kiv::clients::contract::workspacev3 {
namespace {

constexpr std::uint64_t kGeometry = 5;

struct Scene {
  Layout layout;
  std::optional<ChromeEvidence> evidence;
  std::vector<OwnedDisposition> owned;

  Scene() {
    layout.Arrangement = "2x1";
    layout.Canvases = {{"s1", 3, "native", {0, 0, 800, 600}}, {"s2", 1, "dom", {800, 0, 400, 600}}};
    layout.Regions = {{"bar", "strip", {0, 600, 1200, 40}}};
    ChromeEvidence e = testing::KnownEvidence(kGeometry, 2, Rect{0, 0, 1200, 700});
    e.Regions = {{"strip-1", "strip", "reserved", {0, 600, 1200, 40}, Rect{0, 600, 100, 40}, std::nullopt},
                 {"toast-1", "toast", "transient", {900, 100, 200, 50}, std::nullopt, std::nullopt}};
    evidence = e;
    owned = {testing::NativeSurface("9", 4, "s1", 3, "active")};
  }
  ChromeEvidence& e() { return *evidence; }
  ChromeRegion& toast() { return evidence->Regions[1]; }
  void Protect() {
    e().TransientMode = "composited";
    e().ProtectedBoundary = ProtectedChromeBoundary{"guard", 2, {300, 200, 400, 200}, *e().Viewport};
  }
};

TEST(WorkspaceChromeTest, EvidenceTable) {
  using Mutate = std::function<void(Scene&)>;
  const FocusAllocationRef allocation{"canvas-coordinator", "9", "doc-1", 4, "s1", 3};
  struct Case {
    const char* name;
    Mutate mutate;
    bool valid;
  };
  const Case cases[] = {
      {"known", [](Scene&) {}, true},
      {"geometry epoch one more", [](Scene& s) { s.e().GeometryEpoch = kGeometry + 1; }, false},
      {"geometry epoch one less", [](Scene& s) { s.e().GeometryEpoch = kGeometry - 1; }, false},
      {"reason code with known", [](Scene& s) { s.e().ReasonCode = "retired"; }, false},
      {"chrome revision 0", [](Scene& s) { s.e().ChromeRevision = 0; }, false},
      {"owner epoch 2^53", [](Scene& s) { s.e().OwnerEpoch = 9007199254740992u; }, false},
      {"no viewport", [](Scene& s) { s.e().Viewport.reset(); }, false},
      {"pane count 0", [](Scene& s) { s.e().MaxVisibleNativePanes = 0; }, false},
      {"pane count 5", [](Scene& s) { s.e().MaxVisibleNativePanes = 5; }, false},
      {"composited with 3 panes", [](Scene& s) { s.e().TransientMode = "composited"; s.e().MaxVisibleNativePanes = 3; }, false},
      {"composited with 2 panes", [](Scene& s) { s.e().TransientMode = "composited"; }, true},
      {"other transient mode", [](Scene& s) { s.e().TransientMode = "floating"; }, false},
      {"more native canvases than panes", [](Scene& s) { s.e().MaxVisibleNativePanes = 1; s.layout.Canvases[1].Kind = "native"; s.layout.Canvases[1].Generation = 1; }, false},
      {"canvas outside the viewport", [](Scene& s) { s.layout.Canvases[1].Rect.Width = 401; }, false},
      {"33 regions", [](Scene& s) { s.e().Regions.resize(33, s.e().Regions[0]); }, false},
      {"strip transient", [](Scene& s) { s.e().Regions[0].Role = "transient"; }, false},
      {"unknown kind", [](Scene& s) { s.toast().Kind = "prompt"; }, false},
      {"toast over native, reserved mode", [](Scene& s) { s.toast().VisualRect = {700, 100, 200, 50}; }, false},
      {"toast over native, composited", [](Scene& s) { s.toast().VisualRect = {700, 100, 200, 50}; s.e().TransientMode = "composited"; }, true},
      {"reserved menu over native, composited", [](Scene& s) { s.toast().Kind = "menu"; s.toast().Role = "reserved"; s.toast().VisualRect = {700, 100, 200, 50}; s.e().TransientMode = "composited"; }, false},
      {"toast touching native along an edge", [](Scene& s) { s.toast().VisualRect = {800, 100, 200, 50}; }, true},
      {"same id twice", [](Scene& s) { s.toast().ID = "strip-1"; }, false},
      {"id of 257 bytes", [](Scene& s) { s.toast().ID = std::string(257, 'i'); }, false},
      {"id of 256 bytes", [](Scene& s) { s.toast().ID = std::string(256, 'i'); }, true},
      {"hit rectangle sticking out", [](Scene& s) { s.e().Regions[0].HitRect = Rect{0, 600, 100, 41}; }, false},
      {"region outside the viewport", [](Scene& s) { s.toast().VisualRect = {1100, 100, 101, 50}; }, false},
      {"region with a NaN", [](Scene& s) { s.toast().VisualRect.Left = std::numeric_limits<double>::quiet_NaN(); }, false},
      {"layout region over a native canvas without evidence", [](Scene& s) { s.evidence.reset(); s.layout.Regions[0].Rect = {0, 590, 1200, 40}; }, false},
      {"no evidence, layout clear", [](Scene& s) { s.evidence.reset(); }, true},
      {"unknown owner-incomplete", [](Scene& s) { s.evidence = ChromeEvidence{"unknown", "owner-incomplete"}; }, true},
      {"unsupported source-unavailable", [](Scene& s) { s.evidence = ChromeEvidence{"unsupported", "source-unavailable"}; }, true},
      {"unknown with a member", [](Scene& s) { s.evidence = ChromeEvidence{"unknown", "retired"}; s.e().ChromeRevision = 1; }, false},
      {"unknown with another reason", [](Scene& s) { s.evidence = ChromeEvidence{"unknown", "stale"}; }, false},
      {"other status", [](Scene& s) { s.evidence = ChromeEvidence{"partial", "retired"}; }, false},
      {"boundary", [](Scene& s) { s.Protect(); }, true},
      {"boundary in reserved mode", [](Scene& s) { s.Protect(); s.e().TransientMode = "reserved"; }, false},
      {"boundary input off the viewport", [](Scene& s) { s.Protect(); s.e().ProtectedBoundary->InputRect.Height -= 0.5; }, false},
      {"boundary cycle 0", [](Scene& s) { s.Protect(); s.e().ProtectedBoundary->ProtectionCycle = 0; }, false},
      {"boundary sharing a region id", [](Scene& s) { s.Protect(); s.e().ProtectedBoundary->ID = "toast-1"; }, false},
      {"transient over the boundary", [](Scene& s) { s.Protect(); s.toast().VisualRect = {600, 250, 200, 50}; }, false},
      {"prompt without a boundary", [](Scene& s) { s.layout.Regions.push_back({"p", "prompt", {900, 300, 100, 100}}); }, false},
      {"prompt inside the boundary", [](Scene& s) { s.Protect(); s.layout.Regions.push_back({"p", "prompt", {350, 250, 100, 100}}); }, true},
      {"prompt outside the boundary", [](Scene& s) { s.Protect(); s.layout.Regions.push_back({"p", "prompt", {900, 300, 100, 100}}); }, false},
      {"allocation of an active surface", [&](Scene& s) { s.toast().Allocation = allocation; }, true},
      {"allocation of a staged surface", [&](Scene& s) { s.toast().Allocation = allocation; s.owned[0].Disposition = "staged"; }, false},
      {"allocation of a surface of another generation", [&](Scene& s) { s.toast().Allocation = allocation; s.owned[0].Generation = 2; }, false},
      {"allocation with a stale row beside the current one",
       [&](Scene& s) { s.toast().Allocation = allocation; s.owned.push_back(s.owned[0]); s.owned[1].Generation = 2; s.owned[1].Disposition = "retired"; }, true},
      {"allocation matched twice", [&](Scene& s) { s.toast().Allocation = allocation; s.owned.push_back(s.owned[0]); }, false},
      {"allocation of a session without a canvas", [&](Scene& s) {
         s.toast().Allocation = allocation; s.layout.Canvases[0].Generation = 4; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    c.mutate(s);
    Status r = ValidateChromeEvidence(s.evidence, kGeometry, s.owned, s.layout);
    EXPECT_EQ(r.has_value(), c.valid);
    if (!r) {
      EXPECT_EQ(r.error().Text(), "invalid native chrome evidence");
    }
  }
}

TEST(WorkspaceChromeTest, CloneAndSame) {
  Scene s;
  std::optional<ChromeEvidence> copy = CloneChromeEvidence(s.evidence);
  EXPECT_TRUE(SameChromeEvidence(copy, s.evidence));
  ASSERT_TRUE(copy->Regions[0].HitRect);
  EXPECT_NE(&*copy->Regions[0].HitRect, &*s.evidence->Regions[0].HitRect);
  s.evidence->Regions[0].HitRect->Width = 50;  // the copy keeps its own numbers
  EXPECT_EQ(copy->Regions[0].HitRect->Width, 100);
  EXPECT_FALSE(SameChromeEvidence(copy, s.evidence));
  EXPECT_TRUE(SameChromeEvidence(std::nullopt, std::nullopt));
  EXPECT_FALSE(SameChromeEvidence(std::nullopt, copy));
  EXPECT_FALSE(CloneChromeEvidence(std::nullopt));
}

}  // namespace
}  // namespace kiv::clients::contract::workspacev3
