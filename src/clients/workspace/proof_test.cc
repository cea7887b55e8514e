#include "clients/workspace/proof.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "clients/workspace/workspace_testing.h"

namespace kiv::clients::workspace {
namespace {

using testing::Panes;
using testing::OperationalProof;

TEST(WorkspacePaneOwners, ALayoutWithItsOwnersInPlace) {
  Panes p;
  Status valid = v3::ValidateOwnedResources(p.rows, 4, p.sessions);
  ASSERT_TRUE(valid) << valid.error().Text();
  EXPECT_TRUE(p.Operational());
}

TEST(WorkspacePaneOwners, WhatMakesALayoutNotOperational) {
  struct Case {
    const char* name;
    std::function<void(Panes&)> change;
    bool want;
  } cases[] = {
      {"a focused ssh session",
       [](Panes& p) {
         p.sessions[0].Protocol = "ssh";
         p.sessions[1].Protocol = "rdp";
       },
       false},
      {"a second active lease",
       [](Panes& p) {
         v3::OwnedDisposition again = p.lease();
         again.ResourceID = "2";
         p.rows.insert(p.rows.begin() + 4, again);
       },
       false},
      {"a lease on the other session", [](Panes& p) { p.lease().SessionID = "b"; }, false},
      {"a lease not tracked", [](Panes& p) { p.lease().Tracked = false; }, false},
      {"a lease whose gate is not current", [](Panes& p) { p.lease().Binding->GateState = "stale"; }, false},
      {"a lease naming another surface", [](Panes& p) { p.lease().Binding->Allocation->ResourceID = "8"; }, false},
      {"an incomplete lease", [](Panes& p) { p.lease().Complete = false; }, false},
      {"no lease and the focused input held",
       [](Panes& p) { p.rows.erase(p.rows.begin() + 3); },
       false},
      {"no lease and the focused input released",
       [](Panes& p) {
         p.rows.erase(p.rows.begin() + 3);
         p.surface().InputReleased = true;
       },
       true},
      {"the lease and the focused input released", [](Panes& p) { p.surface().InputReleased = true; }, false},
      {"a hidden surface", [](Panes& p) { p.surface().Hidden = true; }, false},
      {"a surface whose observer state is unknown", [](Panes& p) { p.surface().ObserverDetached.reset(); }, false},
      {"a live vnc session without its transport owner", [](Panes& p) { p.rows.pop_back(); }, false},
      {"an unselected vnc session without its transport owner",
       [](Panes& p) {
         p.rows.pop_back();
         p.sessions[1].Selected = false;
       },
       true},
      {"an incomplete vnc transport", [](Panes& p) { p.vnc().Complete = false; }, false},
      {"an incomplete session handle", [](Panes& p) { p.rows[1].Complete = false; }, true},
      {"an incomplete native surface", [](Panes& p) { p.surface().Complete = false; }, true},
      {"a live session without its handle", [](Panes& p) { p.rows.erase(p.rows.begin() + 1); }, false},
      {"a row of another document", [](Panes& p) { p.vnc().DocumentID = "other"; }, false},
      {"no focused session", [](Panes& p) { p.layout.FocusedSessionID.clear(); }, false},
      {"a focused session that is connecting", [](Panes& p) { p.sessions[0].Status = "connecting"; }, false},
  };
  for (const Case& k : cases) {
    Panes p;
    k.change(p);
    EXPECT_EQ(p.Operational(), k.want) << k.name;
    // Rows a projection checked whole give the same answer without the pane rows' own check.
    if (v3::ValidateOwnedResources(p.rows, 4, p.sessions)) {
      EXPECT_EQ(operationalWorkspaceOwnedDispositions("doc", p.sessions, p.rows, p.layout, true), k.want) << k.name << " (rows checked)";
    }
  }
}

TEST(WorkspacePaneOwners, RowsOfOtherPanesAreDropped) {
  Panes p;
  v3::OwnedDisposition elsewhere = testing::PhysicalRow("vnc-transport-owner", "5", "vnc-transport", "c", true);
  elsewhere.Complete = false;  // would refuse the layout if it were a pane's
  p.rows.push_back(elsewhere);
  p.sessions.push_back({"c", 1, "vnc", "connected", false, true});
  EXPECT_TRUE(p.Operational());
  EXPECT_FALSE(operationalPaneOwners("doc", p.sessions, p.rows, p.layout)) << "the same rows kept whole";
  ASSERT_TRUE(v3::ValidateOwnedResources(p.rows, 4, p.sessions));
  EXPECT_TRUE(operationalWorkspaceOwnedDispositions("doc", p.sessions, p.rows, p.layout, true)) << "the other pane's row dropped unchecked";
}

canvas::CanvasNativeGeometry Geometry() {
  canvas::CanvasNativeGeometry g;
  g.State = 2;
  g.ContentX = 0;
  g.ContentY = 0;
  g.ContentWidth = g.WebWidth = 1600;
  g.ContentHeight = g.WebHeight = 900;
  g.BackingScale = 2;
  g.Visible = g.Focused = g.TopLeft = true;
  return g;
}

TEST(WorkspaceGeometryPlacement, VisibilityAndFocusNeverMakeThemDiffer) {
  canvas::CanvasNativeGeometry g = Geometry(), p = Geometry();
  ASSERT_TRUE(canvas::validCanvasNativeGeometry(g));
  EXPECT_TRUE(workspaceGeometryPlacementMatches(g, p));
  p.Visible = false;
  p.Focused = false;
  EXPECT_TRUE(workspaceGeometryPlacementMatches(g, p));
  p.WebWidth += 1;
  EXPECT_FALSE(workspaceGeometryPlacementMatches(g, p)) << "one pixel of web width";
  canvas::CanvasNativeGeometry flipped = Geometry();
  flipped.TopLeft = false;
  EXPECT_FALSE(workspaceGeometryPlacementMatches(g, flipped));
}

TEST(WorkspaceSessionBookkeeping, ClearForTheLayoutsPanes) {
  v3::Layout layout{"1x2", "a", 1, false, {testing::NativeCanvas("a", 0), testing::NativeCanvas("b", 800)}, {}};
  struct Case {
    const char* name;
    std::function<void(sessions::OwnedSnapshot&)> change;
    bool want;
  } cases[] = {
      {"complete and clear", [](sessions::OwnedSnapshot&) {}, true},
      {"incomplete", [](sessions::OwnedSnapshot& s) { s.BookkeepingComplete = false; }, false},
      {"a pending open of a pane", [](sessions::OwnedSnapshot& s) { s.PendingOpens.push_back({{"doc", 4, "b", 1, 7}, {}}); }, false},
      {"a pending open of another generation", [](sessions::OwnedSnapshot& s) { s.PendingOpens.push_back({{"doc", 4, "b", 2, 7}, {}}); }, true},
      {"a pending open of another session", [](sessions::OwnedSnapshot& s) { s.PendingOpens.push_back({{"doc", 4, "c", 1, 7}, {}}); }, true},
      {"an unidentified cleanup of a pane", [](sessions::OwnedSnapshot& s) { s.UnidentifiedCleanup.push_back({"doc", 4, "a", 1, 0}); }, false},
  };
  for (const Case& k : cases) {
    sessions::OwnedSnapshot s;
    s.BookkeepingComplete = true;
    k.change(s);
    EXPECT_EQ(workspaceSessionBookkeepingCurrent(s, layout), k.want) << k.name;
  }
}

// Pane "a" focused with its lease granted through one binding, pane "b" fenced.
struct FocusPanes {
  CanvasResourceIdentity a{"doc", 4, "a", 1, 9}, b{"doc", 4, "b", 1, 10};
  sessions::ResourceIdentity lease{"doc", 4, "a", 1, 1};
  CanvasFocusSnapshot canvas;
  focus::CustodySnapshot custody;
  FocusPanes() {
    custody.Active = lease;
    custody.ActiveTracked = true;
    CanvasFocusAllocation fa;
    fa.allocation.Identity = a;
    fa.FocusGate = {true, false, 3, 2, lease, true, true, true};
    CanvasFocusBindingObservation o;
    o.Identity = lease;
    o.Parent = a;
    o.GateRevision = 3;
    o.Qualified = o.Tracked = true;
    o.GateState = 2;
    o.GateLeaseIdentity = lease;
    o.GateEnabled = o.GateVisible = true;
    fa.FocusBindings = {o};
    CanvasFocusAllocation fb;
    fb.allocation.Identity = b;
    fb.FocusGate = {true, false, 4, 1, {}, false, false, false};
    canvas.Allocations = {fa, fb};
  }
  bool Focused(bool physical = false) const { return workspaceExecutionFocusedOrFenced(a, "a", canvas, custody, physical); }
  bool Fenced(bool physical = false) const { return workspaceExecutionFocusedOrFenced(b, "a", canvas, custody, physical); }
};

TEST(WorkspaceFocusedOrFenced, TheFocusedPaneHoldsTheLeaseAndTheOthersAreFenced) {
  FocusPanes p;
  EXPECT_TRUE(p.Focused());
  EXPECT_TRUE(p.Fenced());
  struct Case {
    const char* name;
    std::function<void(FocusPanes&)> change;
    bool focused, fenced;
  } cases[] = {
      {"a lease not tracked", [](FocusPanes& p) { p.custody.ActiveTracked = false; }, false, true},
      {"a lease of another generation", [](FocusPanes& p) { p.custody.Active->SessionGeneration = 2; }, false, true},
      {"a binding whose gate is only fenced", [](FocusPanes& p) { p.canvas.Allocations[0].FocusBindings[0].GateState = 1; }, false, true},
      {"a binding not visible", [](FocusPanes& p) { p.canvas.Allocations[0].FocusBindings[0].GateVisible = false; }, false, true},
      {"two qualifying bindings",
       [](FocusPanes& p) { p.canvas.Allocations[0].FocusBindings.push_back(p.canvas.Allocations[0].FocusBindings[0]); }, false, true},
      {"an other pane whose gate is enabled", [](FocusPanes& p) { p.canvas.Allocations[1].FocusGate.Enabled = true; }, true, false},
      {"an other pane whose gate is visible", [](FocusPanes& p) { p.canvas.Allocations[1].FocusGate.Visible = true; }, true, false},
      {"an other pane with two allocations", [](FocusPanes& p) { p.canvas.Allocations.push_back(p.canvas.Allocations[1]); }, true, false},
  };
  for (const Case& k : cases) {
    FocusPanes x;
    k.change(x);
    EXPECT_EQ(x.Focused(), k.focused) << k.name;
    EXPECT_EQ(x.Fenced(), k.fenced) << k.name;
  }
}

TEST(WorkspaceFocusedOrFenced, WhilePhysicalInputIsRequiredEveryPaneIsFenced) {
  FocusPanes p;
  EXPECT_FALSE(p.Focused(true)) << "a busy custody";
  p.custody.Active.reset();
  EXPECT_FALSE(p.Focused(true)) << "a focused pane that is granted, not fenced";
  p.canvas.Allocations[0].FocusGate = {true, false, 3, 1, {}, false, false, false};
  EXPECT_TRUE(p.Focused(true));
  p.custody.ArchivedUnproven = true;
  EXPECT_FALSE(p.Focused(true));
  EXPECT_TRUE(p.Fenced(true));
}

TEST(WorkspaceJoinProofShape, OperationalUntilOneMemberIsMissing) {
  testing::Rig rig;
  workspaceJoinProof proof = OperationalProof(*rig.document);
  Status valid = v3::ValidateHistoricalSnapshot(proof.historical);
  ASSERT_TRUE(valid) << valid.error().Text();
  ASSERT_TRUE(operationalForShape(proof, rig.document.get()));
  struct Case {
    const char* name;
    std::function<void(workspaceJoinProof&)> change;
  } cases[] = {
      {"a snapshot not captured", [](workspaceJoinProof& x) { x.historical.State = "uninitialised"; }},
      {"placement evidence without its mapping revision", [](workspaceJoinProof& x) { x.historical.PlacementEvidence->MappingRevision.reset(); }},
      {"a join not settled", [](workspaceJoinProof& x) { x.settled = false; }},
      {"no owner revision", [](workspaceJoinProof& x) { x.ownerRevision = 0; }},
      {"another context generation", [](workspaceJoinProof& x) { x.historical.ContextGeneration += 1; }},
      {"another document", [](workspaceJoinProof& x) { x.documentID = "other"; }},
      {"a geometry ratio that is not finite", [](workspaceJoinProof& x) { x.historical.GeometryEvidence.CSSToPointRatio = INFINITY; }},
      {"no session revision", [](workspaceJoinProof& x) { x.historical.SessionRevision = 0; }},
      {"a pane without its owners", [](workspaceJoinProof& x) { x.historical.Owned.pop_back(); }},
  };
  for (const Case& k : cases) {
    workspaceJoinProof x = proof;
    k.change(x);
    EXPECT_FALSE(operationalForShape(x, rig.document.get())) << k.name;
  }
  EXPECT_FALSE(operationalForShape(proof, nullptr));
}

TEST(WorkspaceJoinProofShape, OperationalForTheDocumentThatStillOwnsThePresentation) {
  struct {
    std::shared_ptr<uiprocessor::NativeDocument> native;
    std::shared_ptr<desktopstate::Document> document;
  } rig;
  uiprocessor::NativeDocumentOptions o;
  o.ContextID = "doc";
  o.ProcessGeneration = 1;
  o.ContextGeneration = 4;
  o.SubscriptionGeneration = 1;
  rig.native = *uiprocessor::newNativeDocumentForTarget(std::make_shared<uiprocessor::testing::FakeWindow>(7, "main"), "dravo://localhost/", o);
  rig.document = desktopstate::DocumentForNative(rig.native);
  testing::Bindings bindings;
  bindings.first.handle = bindings.second.handle = rig.document->Window;
  std::shared_ptr<nativeconnect::PresentationBinding> b = bindings.Bind(bindings.first, rig.native->TransportIdentity());
  ASSERT_TRUE(b);
  rig.document->presentationBinding = b;
  rig.native->SetPresentationBinding(b);
  workspaceJoinProof proof = OperationalProof(*rig.document);
  proof.document = rig.document;
  proof.presentationBinding = b;
  proof.presentationVector = b->Vector();
  ASSERT_TRUE(workspaceOwnerCurrent(rig.document.get(), b, proof.presentationVector));
  EXPECT_TRUE(operationalFor(proof, rig.document.get()));

  workspacePresentationSample sample;
  sample.document = rig.document;
  sample.binding = b;
  sample.vector = proof.presentationVector;
  sample.geometry = sample.placementGeometry = Geometry();
  sample.placementGeometry.Focused = false;
  EXPECT_TRUE(sample.canPresent()) << "focus never makes the placement differ";
  workspacePresentationSample hidden = sample;
  hidden.geometry.Visible = hidden.placementGeometry.Visible = false;
  EXPECT_FALSE(hidden.canPresent());
  workspacePresentationSample moved = sample;
  moved.placementGeometry.WebWidth += 1;
  EXPECT_FALSE(moved.canPresent());
  workspacePresentationSample failed = sample;
  failed.geometry.Err = Error::New("backend gone");
  EXPECT_FALSE(failed.canPresent());

  workspaceJoinProof stranger = proof;
  stranger.document = testing::Rig().document;
  EXPECT_FALSE(operationalFor(stranger, rig.document.get())) << "another document's proof";
  nativeconnect::PresentationVector closed = proof.presentationVector;
  closed.Closed = true;
  EXPECT_FALSE(workspaceOwnerCurrent(rig.document.get(), b, closed));
  nativeconnect::PresentationVector renamed = proof.presentationVector;
  renamed.Identity.SubscriptionGeneration += 1;
  EXPECT_FALSE(workspaceOwnerCurrent(rig.document.get(), b, renamed));
  // A binding replaced on the document: the proof's binding no longer owns the presentation.
  testing::Bindings others;
  others.first.handle = rig.document->Window;
  rig.document->presentationBinding = others.Bind(others.first, rig.native->TransportIdentity());
  ASSERT_TRUE(rig.document->presentationBinding);
  EXPECT_FALSE(operationalFor(proof, rig.document.get()));
  rig.document->presentationBinding = b;
  b->Close();
  EXPECT_FALSE(operationalFor(proof, rig.document.get())) << "a closed binding";
}

}  // namespace
}  // namespace kiv::clients::workspace
