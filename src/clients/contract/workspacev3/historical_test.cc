#include "clients/contract/workspacev3/historical.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "clients/contract/workspacev3/owned.h"
#include "clients/contract/workspacev3/workspace_testing.h"

namespace kiv::clients::contract::workspacev3 {
namespace {

// A captured snapshot that passes, with a complete join.
HistoricalSnapshot Captured() {
  HistoricalSnapshot h;
  h.Historical = true;
  h.State = "captured";
  h.ContextGeneration = 4;
  h.Sessions = {{"s1", 3, "rdp", "connected", true, true}};
  OwnedDisposition surface = testing::NativeSurface("9", 4, "s1", 3, "active");
  surface.Complete = true;
  h.Owned = {surface};
  h.OwnerCoverage = {"complete", 1, ""};
  h.PresentationEvidence = {"known", 1, "session", true, false, 0, ""};
  h.GeometryEvidence = {"known", 1, 2.0, 1.0, ""};
  h.PreparationGeometry = {"known", 1, 2.0, ""};
  h.Layout = HistoricalLayout{"tabs", "s1", 2.0, false, {{"s1", 3, "native", {0, 0, 800, 600}}},
                              {{"", "strip", {0, 600, 800, 40}}, {"", "toast", {0, 650, 100, 20}}}};
  h.PlacementEvidence = HistoricalPlacementEvidence{"known", 1, 5, 1, 1, ""};
  h.AdmittedRendererPresentation = HistoricalRendererPresentation{1, 0, "session", true, false};
  ChromeEvidence e = testing::KnownEvidence(5, 1, Rect{0, 0, 800, 700});
  e.Regions = {{"strip", "strip", "reserved", {0, 600, 800, 40}, std::nullopt, std::nullopt}};
  h.ChromeEvidence = e;
  h.CompleteJoin = true;
  return h;
}

void Uninitialised(HistoricalSnapshot& h) {
  h.State = "uninitialised";
  h.Layout.reset();
  h.PlacementEvidence.reset();
  h.AdmittedRendererPresentation.reset();
  h.CompleteJoin.reset();
  h.ChromeEvidence = ChromeEvidence{"unknown", "not-initialized"};
}

TEST(WorkspaceHistoricalTest, SnapshotTable) {
  using Mutate = std::function<void(HistoricalSnapshot&)>;
  struct Case {
    const char* name;
    Mutate mutate;
    bool valid;
  };
  const Case cases[] = {
      {"captured, complete join", [](auto&) {}, true},
      {"captured, no complete join", [](auto& h) { h.CompleteJoin = false; }, true},
      {"not historical", [](auto& h) { h.Historical = false; }, false},
      {"context generation 0", [](auto& h) { h.ContextGeneration = 0; }, false},
      {"other state", [](auto& h) { h.State = "uninitialized"; }, false},
      {"coverage complete with revision 0", [](auto& h) { h.OwnerCoverage.Revision = 0; }, false},
      {"coverage complete with a reason", [](auto& h) { h.OwnerCoverage.ReasonCode = "retired"; }, false},
      {"coverage incomplete, no join", [](auto& h) { h.OwnerCoverage = {"incomplete", 0, "owner-incomplete"}; h.CompleteJoin = false; }, true},
      {"coverage incomplete with a complete join", [](auto& h) { h.OwnerCoverage = {"incomplete", 0, "owner-incomplete"}; }, false},
      {"coverage incomplete, reason other", [](auto& h) { h.OwnerCoverage = {"incomplete", 0, "stale"}; h.CompleteJoin = false; }, false},
      {"presentation route other", [](auto& h) { h.PresentationEvidence.Route = "overlay"; }, false},
      {"presentation without a cycle", [](auto& h) { h.PresentationEvidence.ProtectionCycle.reset(); }, false},
      {"presentation unknown, clean", [](auto& h) { h.PresentationEvidence = {"unknown", 0, "", std::nullopt, std::nullopt, std::nullopt, "retired"}; h.CompleteJoin = false; }, true},
      {"presentation unknown with a route", [](auto& h) { h.PresentationEvidence = {"unknown", 0, "session", std::nullopt, std::nullopt, std::nullopt, "retired"}; h.CompleteJoin = false; }, false},
      {"backing scale 8", [](auto& h) { h.GeometryEvidence.BackingScale = 8.0; }, true},
      {"backing scale above 8", [](auto& h) { h.GeometryEvidence.BackingScale = 8.01; }, false},
      {"ratio NaN", [](auto& h) { h.GeometryEvidence.CSSToPointRatio = std::numeric_limits<double>::quiet_NaN(); }, false},
      {"geometry unknown with a scale", [](auto& h) { h.GeometryEvidence = {"unknown", 0, 1.0, std::nullopt, "retired"}; h.CompleteJoin = false; }, false},
      {"preparation revision 0", [](auto& h) { h.PreparationGeometry.Revision = 0; }, false},
      {"preparation unknown, revision 2^53-1", [](auto& h) { h.PreparationGeometry = {"unknown", 9007199254740991u, std::nullopt, "retired"}; }, true},
      {"preparation unknown, revision 2^53", [](auto& h) { h.PreparationGeometry = {"unknown", 9007199254740992u, std::nullopt, "retired"}; }, false},
      {"duplicate session", [](auto& h) { h.Sessions.push_back(h.Sessions[0]); }, false},
      {"session protocol other", [](auto& h) { h.Sessions[0].Protocol = "spice"; }, false},
      {"owned row of another epoch", [](auto& h) { h.Owned[0].DocumentEpoch = 3; }, false},
      {"owned row incomplete with a complete join", [](auto& h) { h.Owned[0].Complete = false; }, false},
      {"owned row incomplete, no join", [](auto& h) { h.Owned[0].Complete = false; h.CompleteJoin = false; }, true},
      {"focused canvas of another generation", [](auto& h) { h.Layout->Canvases[0].Generation = 2; h.Owned[0].Disposition = "staged"; }, false},
      {"focused session not selected", [](auto& h) { h.Sessions[0].Selected = false; }, false},
      {"focused session connecting", [](auto& h) { h.Sessions[0].Status = "connecting"; }, false},
      {"focused session unknown", [](auto& h) { h.Layout->FocusedSessionID = "s9"; }, false},
      {"focused empty", [](auto& h) { h.Layout->FocusedSessionID = ""; }, false},
      {"no focused session", [](auto& h) { h.Layout->FocusedSessionID.reset(); }, true},
      {"arrangement other", [](auto& h) { h.Layout->Arrangement = "3x1"; }, false},
      {"ratio 0", [](auto& h) { h.Layout->DevicePixelRatio = 0; }, false},
      {"region kind other", [](auto& h) { h.Layout->Regions[1].Kind = "banner"; }, false},
      {"named regions repeated", [](auto& h) { h.Layout->Regions[0].ID = "r"; h.Layout->Regions[1].ID = "r"; }, false},
      {"region id of 257 bytes", [](auto& h) { h.Layout->Regions[1].ID = std::string(257, 'r'); }, false},
      {"five canvases", [](auto& h) { h.Layout->Canvases.resize(5, h.Layout->Canvases[0]); }, false},
      {"no placement", [](auto& h) { h.PlacementEvidence.reset(); }, false},
      {"placement frame revision 0", [](auto& h) { h.PlacementEvidence->FrameRevision = 0; }, false},
      {"placement unknown with an epoch", [](auto& h) { h.PlacementEvidence = HistoricalPlacementEvidence{"unknown", 0, 5, std::nullopt, std::nullopt, "retired"}; h.CompleteJoin = false; }, false},
      {"placement unknown, evidence unknown",
       [](auto& h) { h.PlacementEvidence = HistoricalPlacementEvidence{"unknown", 0, std::nullopt, std::nullopt, std::nullopt, "retired"}; h.ChromeEvidence = ChromeEvidence{"unknown", "retired"}; h.CompleteJoin = false; h.Layout->Regions.resize(1); }, true},
      {"placement unknown, evidence known", [](auto& h) { h.PlacementEvidence = HistoricalPlacementEvidence{"unknown", 0, std::nullopt, std::nullopt, std::nullopt, "retired"}; h.CompleteJoin = false; }, false},
      {"chrome evidence of another epoch", [](auto& h) { h.ChromeEvidence->GeometryEpoch = 6; }, false},
      {"no chrome evidence with a complete join", [](auto& h) { h.ChromeEvidence.reset(); h.Layout->Regions.resize(1); h.Layout->Regions[0].Rect.Top = 601; }, false},
      {"renderer intent 0", [](auto& h) { h.AdmittedRendererPresentation->RendererIntent = 0; }, false},
      {"uninitialised, unknown evidence", [](auto& h) { Uninitialised(h); }, true},
      {"uninitialised, no evidence", [](auto& h) { Uninitialised(h); h.ChromeEvidence.reset(); }, true},
      {"uninitialised, known evidence", [](auto& h) { auto e = h.ChromeEvidence; Uninitialised(h); h.ChromeEvidence = e; }, false},
      {"uninitialised with a layout", [](auto& h) { auto l = h.Layout; Uninitialised(h); h.Layout = l; }, false},
      {"uninitialised with a complete join flag", [](auto& h) { Uninitialised(h); h.CompleteJoin = false; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoricalSnapshot h = Captured();
    c.mutate(h);
    Status r = ValidateHistoricalSnapshot(h);
    EXPECT_EQ(r.has_value(), c.valid);
    if (!r) {
      EXPECT_EQ(r.error().Text(), "invalid historical workspace snapshot");
    }
    // Given rows that pass their own check, the check that skips it answers as the full one;
    // given rows that fail it, it answers on the rest alone.
    bool rows = ValidateOwnedResources(h.Owned, h.ContextGeneration, h.Sessions).has_value();
    Status checked = ValidateHistoricalSnapshotOfCheckedRows(h);
    if (rows) {
      EXPECT_EQ(checked.has_value(), c.valid);
    }
    if (!checked) {
      EXPECT_EQ(checked.error().Text(), "invalid historical workspace snapshot");
    }
  }
}

}  // namespace
}  // namespace kiv::clients::contract::workspacev3
