// The overlay manager's dispatch and the ordinary manager over the real chrome lease on the
// scripted shell lease: routing, the document and sequence checks, "state" and "keyboard-focus",
// the bounded controls row by row, and the ordinary "prepare", "visible", "session-map" and
// "revoke" with their outcome words.
#include "clients/presentation/manager_dispatch.h"

#include <gtest/gtest.h>

#include "clients/presentation/presentation_testing.h"

namespace kiv::clients::presentation {
namespace {

wv3::ChromeRegion Control(const std::string& id, const std::string& kind, wv3::Rect visual,
                          const std::string& role = "reserved") {
  wv3::ChromeRegion r;
  r.ID = id;
  r.Kind = kind;
  r.Role = role;
  r.VisualRect = visual;
  return r;
}

TEST(BoundedControlsTest, TheRulesRowByRow) {
  const app::EmbeddedChromeSample sample = PaneSample();
  const wv3::ChromeRegion strip = Control("strip-1", "strip", {0, 0, 800, 40});
  auto ok = boundedControls({strip}, false, sample);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].Visual, (app::ChromeRect{0, 0, 800, 40}));
  // One pixel short of the whole bounds is still a control.
  EXPECT_TRUE(boundedControls({Control("a", "hud", {0, 0, 800, 599})}, false, sample));
  EXPECT_TRUE(boundedControls({Control("m", "menu", {0, 0, 10, 10}, "transient")}, true, sample));
  EXPECT_TRUE(boundedControls({Control("t", "toast", {0, 0, 10, 10})}, true, sample));

  std::vector<wv3::ChromeRegion> many;
  for (int i = 0; i < 33; ++i) many.push_back(Control("c" + std::to_string(i), "hud", {0, 0, 10, 10}));
  wv3::ChromeRegion allocated = strip;
  allocated.Allocation = wv3::FocusAllocationRef{};
  wv3::ChromeRegion hit_outside = strip;
  hit_outside.HitRect = wv3::Rect{0, 0, 800, 41};
  app::EmbeddedChromeSample zoomed = sample;
  zoomed.Zoom = 1.25;
  struct Case {
    const char* name;
    std::vector<wv3::ChromeRegion> regions;
    bool transient;
    app::EmbeddedChromeSample sample;
  };
  const Case cases[] = {
      {"none", {}, true, sample},
      {"33 regions", many, true, sample},
      {"duplicate id", {strip, strip}, true, sample},
      {"empty id", {Control("", "strip", {0, 0, 10, 10})}, true, sample},
      {"id of 257 bytes", {Control(std::string(257, 'x'), "strip", {0, 0, 10, 10})}, true, sample},
      {"allocation", {allocated}, true, sample},
      {"transient without transient controls", {Control("m", "hud", {0, 0, 10, 10}, "transient")}, false, sample},
      {"menu without transient controls", {Control("m", "menu", {0, 0, 10, 10})}, false, sample},
      {"toast without transient controls", {Control("t", "toast", {0, 0, 10, 10})}, false, sample},
      {"unknown kind", {Control("p", "prompt", {0, 0, 10, 10})}, true, sample},
      {"whole bounds", {Control("w", "library", {0, 0, 800, 600})}, true, sample},
      {"outside the bounds", {Control("o", "hud", {700, 0, 101, 10})}, true, sample},
      {"hit outside the visual", {hit_outside}, true, sample},
      {"zoomed page", {strip}, true, zoomed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = boundedControls(c.regions, c.transient, c.sample);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "native RDP canvas unavailable");
  }
}

struct fakeDispatchHost : ManagerDispatchHost {
  std::shared_ptr<workspaceChromeOwner> owner;
  bool bound = true, selected = true;
  std::vector<std::string> sessions{"s-1"};
  std::vector<std::vector<std::string>> cancelled;
  int restored = 0;
  std::vector<ManagerDiagnosticLine> lines;

  std::shared_ptr<workspaceChromeOwner> ChromeOwner() override { return owner; }
  bool ProcessorBound() override { return bound; }
  bool ProfileSelected() override { return selected; }
  std::vector<std::string> DocumentSessions() override { return sessions; }
  void CancelKeyboardRecovery(const std::vector<std::string>& s) override { cancelled.push_back(s); }
  void RestoreKeyboardRecovery() override { ++restored; }
  void ManagerDiagnostic(const ManagerDiagnosticLine& line) override { lines.push_back(line); }
  std::vector<std::string> Stages() const {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.stage + ":" + l.reason);
    return out;
  }
};

struct dispatchWorld {
  dispatchWorld() { host.owner = f.chrome; }
  OverlayManagerRequest Request(const std::string& op, uint64_t sequence) {
    auto r = f.Request(op);
    r.Sequence = sequence;
    return r;
  }
  OverlayManagerReceipt Send(const OverlayManagerRequest& r) { return WorkspaceManagerNative(host, r); }
  presentationFixture f;
  fakeDispatchHost host;
};

TEST(ManagerDispatchTest, RequestsOutsideTheDocumentOrSequenceAreStale) {
  struct Case {
    const char* name;
    std::function<void(OverlayManagerRequest&)> change;
  };
  const Case cases[] = {
      {"sequence 0", [](OverlayManagerRequest& r) { r.Sequence = 0; }},
      {"sequence past the bound", [](OverlayManagerRequest& r) { r.Sequence = kMaxPageCounter + 1; }},
      {"another document", [](OverlayManagerRequest& r) { r.DocumentID = "doc-2"; }},
      {"another epoch", [](OverlayManagerRequest& r) { r.ContextGeneration = 5; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dispatchWorld w;
    auto request = w.Request("prepare", 1);
    c.change(request);
    auto r = w.Send(request);
    EXPECT_FALSE(r.Ready);
    EXPECT_EQ(r.Refusal, "stale-document");
    EXPECT_EQ(w.host.Stages(), (std::vector<std::string>{"handler-entered:none", "native-result:stale-document"}));
    EXPECT_EQ(w.f.chrome->manager.sequence, 0u);
  }
  // "diagnostic" is refused and still produces both lines.
  dispatchWorld w;
  EXPECT_EQ(w.Send(w.Request("diagnostic", 1)).Refusal, "stale-document");
  EXPECT_EQ(w.host.Stages(), (std::vector<std::string>{"handler-entered:none", "native-result:stale-document"}));
}

TEST(ManagerDispatchTest, WithoutAnOwnerProcessorOrProfileEverythingIsRefused) {
  for (int i = 0; i < 3; ++i) {
    dispatchWorld w;
    if (i == 0) w.host.owner = nullptr;
    if (i == 1) w.host.bound = false;
    if (i == 2) w.host.selected = false;
    EXPECT_EQ(w.Send(w.Request("state", 1)).Refusal, "stale-document");
    EXPECT_EQ(w.host.Stages(), std::vector<std::string>{"native-result:stale-document"});
    // The owner paths answer the empty receipt and write no line.
    EXPECT_TRUE(w.Send(w.Request("owner-registry", 1)).empty());
    EXPECT_TRUE(w.Send(w.Request("protected-state", 1)).empty());
    EXPECT_EQ(w.host.lines.size(), 1u);
  }
}

TEST(ManagerDispatchTest, OwnerPathsAreRoutedAndReturnedUnchanged) {
  dispatchWorld w;
  auto r = w.Send(w.Request("owner-registry", 1));
  EXPECT_FALSE(r.Surfaces.empty());
  EXPECT_TRUE(r.Refusal.empty());
  EXPECT_TRUE(w.host.lines.empty());
}

TEST(ManagerDispatchTest, StateIsAnsweredWhileClosingAndEverythingElseIsNot) {
  dispatchWorld w;
  w.f.chrome->manager.closing = true;
  auto r = w.Send(w.Request("state", 3));
  EXPECT_TRUE(r.OwnerStateKnown);
  EXPECT_TRUE(r.OwnerUsable);
  EXPECT_FALSE(r.Ready);
  EXPECT_EQ(r.Refusal, "none");
  EXPECT_EQ(r.DocumentID, "doc-1");
  EXPECT_EQ(w.Send(w.Request("prepare", 4)).Refusal, "closing");
  EXPECT_EQ(w.host.lines.back().reason, "closing");
}

OverlayManagerRequest Keyboard(dispatchWorld& w, uint64_t sequence, bool local, bool editable, uint64_t revision) {
  auto r = w.Request("keyboard-focus", sequence);
  r.LocalKeyboard = local;
  r.EditableFocused = editable;
  r.LocalFocusRevision = revision;
  return r;
}

TEST(ManagerDispatchTest, KeyboardFocusTakesOnlyNewerSequencesAndRestoresRecovery) {
  dispatchWorld w;
  auto& doc = *w.f.document;
  EXPECT_EQ(w.Send(Keyboard(w, 1, false, true, 1)).Refusal, "stale-document");
  auto missing = Keyboard(w, 1, true, true, 1);
  missing.EditableFocused.reset();
  EXPECT_EQ(w.Send(missing).Refusal, "stale-document");

  auto r = w.Send(Keyboard(w, 2, true, true, 3));
  EXPECT_EQ(r.Refusal, "none");
  EXPECT_EQ(r.DocumentID, "doc-1");
  EXPECT_EQ(doc.keyboardFocusSequence, 2u);
  EXPECT_EQ(doc.keyboardFocusRevision, 3u);
  EXPECT_FALSE(doc.keyboardNoEditable);
  EXPECT_EQ(w.host.cancelled.size(), 1u);

  // An older or equal sequence is ignored, still answered "none".
  EXPECT_EQ(w.Send(Keyboard(w, 2, false, false, 4)).Refusal, "none");
  EXPECT_EQ(doc.keyboardFocusRevision, 3u);
  EXPECT_EQ(w.host.restored, 0);

  // The same revision: accepted without cancelling recovery; both off restores it.
  EXPECT_EQ(w.Send(Keyboard(w, 3, false, false, 3)).Refusal, "none");
  EXPECT_EQ(doc.keyboardFocusSequence, 3u);
  EXPECT_TRUE(doc.keyboardNoEditable);
  EXPECT_EQ(w.host.cancelled.size(), 1u);
  EXPECT_EQ(w.host.restored, 1);
  // An older revision is refused.
  EXPECT_EQ(w.Send(Keyboard(w, 4, true, false, 2)).Refusal, "none");
  EXPECT_EQ(doc.keyboardFocusSequence, 3u);
}

TEST(ManagerDispatchTest, ACanvasPresentedRoutesToTheNativeManager) {
  dispatchWorld w;
  w.f.document->canvasPresentation = 1;
  EXPECT_EQ(w.Send(w.Request("session-map", 1)).Refusal, "stale-document");
  // The native manager's own words come back: here its invalidation check.
  auto prepare = w.Request("prepare", 2);
  prepare.Invalidation = 1;
  EXPECT_EQ(w.Send(prepare).Refusal, "owner-invalidation");
  EXPECT_EQ(w.host.lines.back().reason, "owner-invalidation");
  EXPECT_EQ(w.f.chrome->manager.sequence, 0u);
}

TEST(OrdinaryManagerTest, PrepareHidesTheCanvasCommitsTheManagerMapAndVisibleConfirmsIt) {
  dispatchWorld w;
  auto prepare = w.Request("prepare", 5);
  prepare.ControlGeneration = 9;
  prepare.RetiredThroughIntent = 3;
  auto r = w.Send(prepare);
  ASSERT_TRUE(r.Ready) << r.Refusal;
  EXPECT_TRUE(r.Refusal.empty());
  EXPECT_EQ(r.Scope, "manager-hidden-owners-v1");
  EXPECT_EQ(r.Sequence, 5u);
  EXPECT_EQ(r.ControlGeneration, 9u);
  EXPECT_EQ(r.RetiredThroughIntent, 3u);
  EXPECT_EQ(r.MapRevision, 1u);
  EXPECT_EQ(r.ReceiptID.rfind("manager-", 0), 0u);
  EXPECT_TRUE(w.f.chrome->manager.enabled);
  EXPECT_EQ(w.f.neighbours->hidden_canvases, 1);
  ASSERT_TRUE(w.f.shell->last);
  ASSERT_EQ(w.f.shell->last->Regions.size(), 1u);
  EXPECT_EQ(w.f.shell->last->Regions[0].ID, "manager");
  EXPECT_EQ(w.f.shell->last->Regions[0].Visual, (app::ChromeRect{0, 0, 800, 600}));
  EXPECT_TRUE(w.f.shell->BeforeInput());
  EXPECT_EQ(w.host.lines.back().reason, "none");

  // The same sequence cannot prepare again.
  EXPECT_EQ(w.Send(prepare).Refusal, "superseded");

  auto observer = std::make_shared<managerStartupObserver>(Context::Background(SystemClock()),
                                                           std::make_shared<sync::Signal>());
  w.f.chrome->SetManagerStartupObserver(observer);
  auto visible = w.Request("visible", 5);
  visible.ReceiptID = r.ReceiptID;
  auto seen = w.Send(visible);
  EXPECT_TRUE(seen.Ready);
  EXPECT_EQ(seen.ReceiptID, r.ReceiptID);
  EXPECT_TRUE(w.f.chrome->manager.startupReady);
  EXPECT_EQ(observer->StopReason(), "ready");
  auto stale = w.Request("visible", 4);
  stale.ReceiptID = r.ReceiptID;
  EXPECT_EQ(w.Send(stale).Refusal, "superseded");

  // A newer admission disables the map: its input is refused and "visible" no longer confirms it.
  EXPECT_TRUE(w.Send(w.Request("revoke", 6)).Ready);
  EXPECT_FALSE(w.f.shell->BeforeInput());
  visible.Sequence = 5;
  EXPECT_EQ(w.Send(visible).Refusal, "superseded");
}

TEST(OrdinaryManagerTest, RevokeAndAnEmptySessionMapRestrictTheLease) {
  dispatchWorld w;
  auto r = w.Send(w.Request("revoke", 1));
  EXPECT_TRUE(r.Ready);
  EXPECT_TRUE(r.ReceiptID.empty());
  EXPECT_EQ(r.MapRevision, 0u);
  EXPECT_TRUE(w.f.lease.Restricted());
  EXPECT_FALSE(w.f.shell->last);
  EXPECT_TRUE(w.Send(w.Request("session-map", 2)).Ready);
}

TEST(OrdinaryManagerTest, ASessionMapCommitsItsControlsWithoutStoringThem) {
  dispatchWorld w;
  auto map = w.Request("session-map", 1);
  map.Regions = {Control("menu-1", "menu", {10, 10, 100, 100}, "transient")};
  auto r = w.Send(map);
  ASSERT_TRUE(r.Ready) << r.Refusal;
  EXPECT_EQ(r.MapRevision, 1u);
  EXPECT_TRUE(r.ReceiptID.empty());
  EXPECT_FALSE(w.f.chrome->manager.enabled);
  ASSERT_TRUE(w.f.shell->last);
  EXPECT_EQ(w.f.shell->last->Regions[0].ID, "menu-1");
  std::lock_guard lock(w.f.chrome->managerMu);
  EXPECT_TRUE(w.f.chrome->managerReceipt.empty());
}

TEST(OrdinaryManagerTest, AFailedMapRefusesASessionMapButNotAPrepare) {
  dispatchWorld w;
  w.f.shell->now.Zoom = 1.25;
  auto map = w.Request("session-map", 1);
  map.Regions = {Control("strip-1", "strip", {0, 0, 800, 40})};
  auto r = w.Send(map);
  EXPECT_FALSE(r.Ready);
  EXPECT_EQ(r.Refusal, "map-commit");
  EXPECT_TRUE(w.f.lease.Restricted());
  // The placeholder's controls on a zoomed page: "prepare" carries on without a map.
  auto prepare = w.Request("prepare", 2);
  prepare.SurfaceID = 38;
  prepare.Regions = map.Regions;
  r = w.Send(prepare);
  EXPECT_TRUE(r.Ready);
  EXPECT_EQ(r.MapRevision, 0u);
  EXPECT_FALSE(r.ReceiptID.empty());
  EXPECT_TRUE(w.f.chrome->manager.enabled);
  std::lock_guard lock(w.f.neighbours->mu);
  ASSERT_EQ(w.f.neighbours->engine_lines.size(), 2u);
  EXPECT_EQ(w.f.neighbours->engine_lines[0],
            "chrome.ordinary operation=session-map warning=map-unavailable error=native RDP canvas unavailable");
  EXPECT_EQ(w.f.neighbours->engine_lines[1].rfind("chrome.ordinary operation=prepare warning=map-unavailable", 0), 0u);
}

TEST(OrdinaryManagerTest, PrepareNeedsARecordACoordinatorAndAHiddenCanvas) {
  struct Case {
    const char* name;
    std::function<void(dispatchWorld&)> change;
  };
  const Case cases[] = {
      {"no placement record", [](dispatchWorld& w) { w.f.neighbours->record.reset(); }},
      {"no coordinator", [](dispatchWorld& w) { w.f.neighbours->coordinator = false; }},
      {"dispatch failed", [](dispatchWorld& w) { w.f.neighbours->hide_ok = false; }},
      {"document retired", [](dispatchWorld& w) { w.f.document->Revoke(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dispatchWorld w;
    c.change(w);
    auto r = w.Send(w.Request("prepare", 1));
    EXPECT_FALSE(r.Ready);
    EXPECT_EQ(r.Refusal, "superseded");
    EXPECT_FALSE(w.f.chrome->manager.enabled);
    EXPECT_FALSE(w.f.shell->last);
  }
}

}  // namespace
}  // namespace kiv::clients::presentation
