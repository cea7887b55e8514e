// The historical projection of captured values and the protection evidence of the window.
#include "clients/workspace/projection.h"

#include <gtest/gtest.h>

#include <functional>

#include "clients/workspace/workspace_testing.h"

namespace kiv::clients::workspace {
namespace {

// The vector of a window fully known, live and active for the rig's document.
nativeconnect::PresentationVector KnownVector(const testing::Rig& rig) {
  nativeconnect::PresentationVector v;
  v.BindingID = 3;
  v.Identity = rig.native->TransportIdentity();
  v.NativeWindow = rig.document->Window;
  v.WindowSampleKnown = v.ProtectionKnown = v.CallbackCoverageKnown = v.RestrictiveDutyKnown = true;
  v.Window = {1, 1, true, false, true};
  v.Activity.Known = v.Activity.Supported = v.Activity.Active = true;
  v.Visible = v.Focused = true;
  return v;
}

focus::CustodySnapshot KnownCustody() {
  focus::CustodySnapshot c;
  c.Revision = 4;
  c.Foreground = true;
  c.Protected = true;
  c.ProtectionCycle = 6;
  return c;
}

struct Projection {
  testing::Rig rig;
  WorkspaceProjectionRuntime runtime{true, {true, {"rdp", "stream", "ssh", "vnc"}}, false};
  WorkspaceProjectionInput in;
  Projection() {
    in.document = rig.document;
    in.head = {2, 2, 1};
    in.rendererIntentFloor = 3;
    in.canvas.DocumentID = in.canvas_focus.DocumentID = "doc";
    in.canvas.DocumentEpoch = in.canvas_focus.DocumentEpoch = 4;
    in.canvas.CoverageRevision = 2;
    in.inventory.DocumentID = "doc";
    in.inventory.DocumentEpoch = 4;
    in.inventory.InventoryRevision = 7;
    in.inventory.CoverageComplete = in.inventory.BookkeepingComplete = true;
    Session("a", "stream", true);
    in.custody = KnownCustody();
    in.presentation.vector = KnownVector(rig);
    workspaceCommittedLayout committed;
    committed.head = in.head;
    committed.renderer_presentation = {3, 6, "session", true, false};
    committed.layout = {"tabs", "a", 1, false, {testing::NativeCanvas("a")}, {}};
    in.committed = committed;
  }
  void Session(const std::string& id, const std::string& provider, bool canvas_eligible, const std::string& state = "connected") {
    sessions::Snapshot s;
    s.ID = id;
    s.Generation = 1;
    s.State = state;
    s.Surface = std::string(engine::kSurfaceCanvas);
    s.Capabilities.Canvas = s.Capabilities.Input = true;
    in.inventory.Sessions.push_back(s);
    if (state == "connected") in.inventory.ActiveHandles.push_back({"doc", 4, id, 1, 10 + in.inventory.ActiveHandles.size()});
    in.metadata[id] = {id, true, "doc", 4, provider, id, "default", canvas_eligible};
  }
  Result<v3::HistoricalSnapshot> Project() { return workspaceHistoricalProjectionFromCaptured(runtime, in); }
};

TEST(WorkspaceHistoricalProjection, ACommittedLayout) {
  Projection p;
  Result<v3::HistoricalSnapshot> s = p.Project();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->State, "captured");
  EXPECT_EQ(s->Head, (v3::Head{2, 2, 1}));
  EXPECT_EQ(s->RendererIntentFloor, 3u);
  EXPECT_EQ(s->SessionRevision, 7u);
  EXPECT_EQ(s->OwnerCoverage.Revision, 7u) << "the inventory's, above the coverage's 2 and the custody's 4";
  EXPECT_EQ(s->OwnerCoverage.ReasonCode, "owner-incomplete");
  ASSERT_TRUE(s->ChromeEvidence);
  EXPECT_EQ(s->ChromeEvidence->Status, "unsupported");
  ASSERT_TRUE(s->PlacementEvidence);
  EXPECT_EQ(s->PlacementEvidence->ReasonCode, "source-unavailable");
  EXPECT_EQ(s->CompleteJoin, std::optional<bool>(false));
  ASSERT_EQ(s->Sessions.size(), 1u);
  EXPECT_TRUE(s->Sessions[0].Eligible && s->Sessions[0].Selected);
  ASSERT_TRUE(s->Layout && s->Layout->FocusedSessionID);
  EXPECT_EQ(*s->Layout->FocusedSessionID, "a");
  const v3::HistoricalPresentationEvidence& e = s->PresentationEvidence;
  EXPECT_EQ(e.Status, "known");
  EXPECT_EQ(e.Revision, 4u);
  EXPECT_EQ(e.Route, "session");
  EXPECT_EQ(e.Foreground, std::optional<bool>(true));
  EXPECT_EQ(e.Protected, std::optional<bool>(true));
  EXPECT_EQ(e.ProtectionCycle, std::optional<uint64_t>(6));
}

TEST(WorkspaceHistoricalProjection, WithoutACommittedLayout) {
  Projection p;
  p.in.committed.reset();
  Result<v3::HistoricalSnapshot> s = p.Project();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->State, "uninitialised");
  EXPECT_FALSE(s->Layout || s->PlacementEvidence || s->CompleteJoin || s->AdmittedRendererPresentation);
  EXPECT_EQ(s->PresentationEvidence.Status, "unknown");
  EXPECT_EQ(s->PresentationEvidence.ReasonCode, "source-unavailable") << "activity and window both supported";
  EXPECT_FALSE(s->Sessions[0].Selected) << "nothing to select against";
  p.in.presentation.vector.Window.Supported = false;
  EXPECT_EQ(p.Project()->PresentationEvidence.ReasonCode, "unsupported");
}

TEST(WorkspaceHistoricalProjection, Sessions) {
  struct Case {
    const char* name;
    std::function<void(Projection&)> change;
    std::string status;
    bool eligible, selected, focused;
  } cases[] = {
      {"a stream session whose canvas handle was not had", [](Projection& p) { p.in.metadata["a"].workspaceCanvasEligible = false; }, "connected",
       false, false, false},
      {"the provider switched off", [](Projection& p) { p.runtime.providers.enabled.erase("stream"); }, "connected", false, false, false},
      {"no provider set", [](Projection& p) { p.runtime.providers.configured = false; }, "connected", false, false, false},
      {"a terminal surface", [](Projection& p) { p.in.inventory.Sessions[0].Surface = std::string(engine::kSurfaceTerminal); }, "connected", false,
       false, false},
      {"no input capability", [](Projection& p) { p.in.inventory.Sessions[0].Capabilities.Input = false; }, "connected", false, false, false},
      {"a canvas of another generation", [](Projection& p) { p.in.committed->layout.Canvases[0].Generation = 2; }, "connected", true, false, false},
      {"the caller's layout without the session", [](Projection& p) { p.in.layout = v3::Layout{"tabs", "", 1, false, {}, {}}; }, "connected", true,
       false, false},
  };
  for (const Case& k : cases) {
    Projection p;
    k.change(p);
    Result<v3::HistoricalSnapshot> s = p.Project();
    ASSERT_TRUE(s) << k.name << ": " << s.error().Text();
    EXPECT_EQ(s->Sessions[0].Status, k.status) << k.name;
    EXPECT_EQ(s->Sessions[0].Eligible, k.eligible) << k.name;
    EXPECT_EQ(s->Sessions[0].Selected, k.selected) << k.name;
    EXPECT_EQ(s->Layout->FocusedSessionID.has_value(), k.focused) << k.name;
  }
  EXPECT_EQ(SessionStatusWord("cancelled"), "failed");
  EXPECT_EQ(SessionStatusWord("closed"), "disconnected");
  EXPECT_EQ(SessionStatusWord("disconnecting"), "disconnecting");

  Projection terminal;
  terminal.in.committed.reset();
  terminal.Session("t", "terminal", false);
  Result<v3::HistoricalSnapshot> t = terminal.Project();
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_FALSE(t->Sessions[1].Eligible) << "a terminal is never eligible";
}

TEST(WorkspaceHistoricalProjection, Refusals) {
  struct Case {
    const char* name;
    std::function<void(Projection&)> change;
  } cases[] = {
      {"no runtime", [](Projection& p) { p.runtime.present = false; }},
      {"a retired document", [](Projection& p) { p.rig.document->Revoke(); }},
      {"an inventory of another epoch", [](Projection& p) { p.in.inventory.DocumentEpoch = 5; }},
      {"a canvas snapshot of another document", [](Projection& p) { p.in.canvas.DocumentID = "other"; }},
      {"a session without its record", [](Projection& p) { p.in.metadata.clear(); }},
      {"a record of another document", [](Projection& p) { p.in.metadata["a"].documentID = "other"; }},
      {"an unknown provider", [](Projection& p) { p.in.metadata["a"].provider = "telnet"; }},
      {"an empty provider", [](Projection& p) { p.in.metadata["a"].provider.clear(); }},
      // Rows only the owned rows' own check refuses: a generation past 2^53 - 1.
      {"a canvas pane of a generation past the counters' range",
       [](Projection& p) {
         CanvasFocusAllocation a;
         a.allocation.Identity = {"doc", 4, "a", uint64_t(1) << 53, 30};
         a.allocation.Role = canvas::kRoleActive;
         a.allocation.Disposition = canvas::kDispositionLive;
         p.in.canvas_focus.Allocations.push_back(a);
       }},
      {"a retired handle of a generation past the counters' range",
       [](Projection& p) {
         sessions::RetiredHandle h;
         h.Identity = {"doc", 4, "a", uint64_t(1) << 53, 40};
         h.Disposition = "outgoing";
         p.in.inventory.RetiredHandles.push_back(h);
       }},
  };
  for (const Case& k : cases) {
    Projection p;
    k.change(p);
    Result<v3::HistoricalSnapshot> s = p.Project();
    ASSERT_FALSE(s) << k.name;
    EXPECT_TRUE(Is(s.error(), errWorkspaceOwnerJoinIncomplete())) << k.name << ": " << s.error().Text();
  }
}

TEST(WorkspaceProtectionEvidence, KnownOnlyWhileEverythingIsKnown) {
  struct Case {
    const char* name;
    std::function<void(nativeconnect::PresentationVector&, focus::CustodySnapshot&, std::string&)> change;
    bool known;
    bool foreground;
  } cases[] = {
      {"everything known", [](auto&, auto&, auto&) {}, true, true},
      {"the window not visible", [](nativeconnect::PresentationVector& v, auto&, auto&) { v.Visible = false; }, true, false},
      {"the window not focused", [](nativeconnect::PresentationVector& v, auto&, auto&) { v.Focused = false; }, true, false},
      {"the custody in the background", [](auto&, focus::CustodySnapshot& c, auto&) { c.Foreground = false; }, true, false},
      {"the manager's route", [](auto&, auto&, std::string& r) { r = "manager"; }, true, true},
      {"another route", [](auto&, auto&, std::string& r) { r = "task"; }, false, false},
      {"custody at revision 0", [](auto&, focus::CustodySnapshot& c, auto&) { c.Revision = 0; }, false, false},
      {"custody past 2^53-1", [](auto&, focus::CustodySnapshot& c, auto&) { c.Revision = kCounterLimit + 1; }, false, false},
      {"the protection cycle exhausted", [](auto&, focus::CustodySnapshot& c, auto&) { c.ProtectionCycleExhausted = true; }, false, false},
      {"another window", [](nativeconnect::PresentationVector& v, auto&, auto&) { v.NativeWindow = &v; }, false, false},
      {"another subscription", [](nativeconnect::PresentationVector& v, auto&, auto&) { v.Identity.SubscriptionGeneration += 1; }, false, false},
      {"a closed binding", [](nativeconnect::PresentationVector& v, auto&, auto&) { v.Closed = true; }, false, false},
      {"activity terminal", [](nativeconnect::PresentationVector& v, auto&, auto&) { v.Activity.Terminal = true; }, false, false},
      {"the window retired", [](nativeconnect::PresentationVector& v, auto&, auto&) { v.Window.Retired = true; }, false, false},
      {"the lifecycle dead", [](nativeconnect::PresentationVector& v, auto&, auto&) { v.Lifecycle.Dead = true; }, false, false},
      {"protection unknown", [](nativeconnect::PresentationVector& v, auto&, auto&) { v.ProtectionKnown = false; }, false, false},
  };
  for (const Case& k : cases) {
    testing::Rig rig;
    nativeconnect::PresentationVector v = KnownVector(rig);
    focus::CustodySnapshot c = KnownCustody();
    std::string route = "session";
    k.change(v, c, route);
    v3::HistoricalPresentationEvidence e = nativeWorkspaceProtectionEvidence(rig.document.get(), route, v, c);
    if (!k.known) {
      EXPECT_EQ(e.Status, "unknown") << k.name;
      EXPECT_EQ(e.ReasonCode, "source-unavailable") << k.name;
      EXPECT_EQ(e.Revision, 0u) << k.name;
      EXPECT_FALSE(e.Foreground || e.Protected || e.ProtectionCycle) << k.name;
      EXPECT_TRUE(e.Route.empty()) << k.name;
      continue;
    }
    EXPECT_EQ(e.Status, "known") << k.name;
    EXPECT_EQ(e.Route, route) << k.name;
    EXPECT_EQ(e.Foreground, std::optional<bool>(k.foreground)) << k.name;
    EXPECT_EQ(e.Protected, std::optional<bool>(true)) << k.name;
  }
}

TEST(WorkspaceProtectionCurrent, TheCycleItWasIssuedUnder) {
  testing::Rig rig{"dravo://localhost/"};
  testing::Bindings bindings;
  bindings.first.handle = rig.document->Window;
  rig.document->presentationBinding = bindings.Bind(bindings.first, rig.native->TransportIdentity());
  rig.native->SetPresentationBinding(rig.document->presentationBinding);
  workspacePresentationSample s;
  s.document = rig.document;
  s.binding = rig.document->presentationBinding;
  s.vector = s.binding->Vector();
  s.custody = KnownCustody();
  EXPECT_TRUE(workspaceProtectionCurrent(6, s));
  EXPECT_FALSE(workspaceProtectionCurrent(5, s)) << "one below the custody's cycle";
  s.custody.EpochExhausted = true;
  EXPECT_FALSE(workspaceProtectionCurrent(6, s));
  s.custody = KnownCustody();
  s.custody.Protected = false;
  EXPECT_FALSE(workspaceProtectionCurrent(6, s));
  s.custody = KnownCustody();
  rig.document->Revoke();
  EXPECT_FALSE(workspaceProtectionCurrent(6, s)) << "the owner is no longer current";
}

}  // namespace
}  // namespace kiv::clients::workspace
