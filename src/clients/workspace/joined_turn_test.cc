// Whether a canvas belongs to a joined layout's proof, row by row.
#include "clients/workspace/joined_turn.h"

#include <gtest/gtest.h>

#include <functional>

namespace kiv::clients::workspace {
namespace {

CanvasResourceIdentity Pane() { return {"doc", 4, "s-1", 2, 11}; }

v3::OwnedDisposition Surface() {
  v3::OwnedDisposition row;
  row.Issuer = "canvas-coordinator";
  row.Kind = "native-surface";
  row.ResourceID = "11";
  row.DocumentID = "doc";
  row.DocumentEpoch = 4;
  row.SessionID = "s-1";
  row.Generation = 2;
  row.Complete = true;
  row.Disposition = "active";
  return row;
}

workspaceJoinProof Proof() {
  workspaceJoinProof p;
  p.historical.Owned = {Surface()};
  v3::HistoricalLayout layout;
  layout.Canvases = {{"s-1", 2, "native", {0, 0, 800, 600}}};
  p.historical.Layout = layout;
  return p;
}

TEST(NativeCanvasResourceInProof, OneCompleteActiveSurfaceOfTheCanvasInTheLayout) {
  EXPECT_TRUE(nativeCanvasResourceInProof(Pane(), Proof()));
  struct Case {
    const char* name;
    std::function<void(workspaceJoinProof&)> change;
  };
  const Case cases[] = {
      {"not complete", [](workspaceJoinProof& p) { p.historical.Owned[0].Complete = false; }},
      {"staged", [](workspaceJoinProof& p) { p.historical.Owned[0].Disposition = "staged"; }},
      {"another issuer", [](workspaceJoinProof& p) { p.historical.Owned[0].Issuer = "focus-arbiter"; }},
      {"another kind", [](workspaceJoinProof& p) { p.historical.Owned[0].Kind = "session-handle"; }},
      {"another resource", [](workspaceJoinProof& p) { p.historical.Owned[0].ResourceID = "12"; }},
      {"another generation", [](workspaceJoinProof& p) { p.historical.Owned[0].Generation = 3; }},
      {"another document epoch", [](workspaceJoinProof& p) { p.historical.Owned[0].DocumentEpoch = 5; }},
      {"two rows of the resource", [](workspaceJoinProof& p) { p.historical.Owned.push_back(Surface()); }},
      {"no layout", [](workspaceJoinProof& p) { p.historical.Layout.reset(); }},
      {"the layout without the canvas", [](workspaceJoinProof& p) { p.historical.Layout->Canvases[0].Generation = 3; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workspaceJoinProof p = Proof();
    c.change(p);
    EXPECT_FALSE(nativeCanvasResourceInProof(Pane(), p));
  }
}

}  // namespace
}  // namespace kiv::clients::workspace
