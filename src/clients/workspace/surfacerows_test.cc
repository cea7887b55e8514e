// Focus-lease rows and native-surface rows built from captured snapshots.
#include "clients/workspace/surfacerows.h"

#include <cmath>

#include <gtest/gtest.h>

#include "clients/workspace/placement.h"
#include "clients/workspace/workspace_testing.h"

namespace kiv::clients::workspace {
namespace {

using sessions::CompletionState;

sessions::ResourceIdentity Lease(uint64_t id, std::string session = "s1") { return {"doc", 4, std::move(session), 1, id}; }
canvas::CanvasResourceIdentity Pane(uint64_t id, std::string session = "s1") { return {"doc", 4, std::move(session), 1, id}; }

kivsession::CanvasFrameGeometry Visible() {
  kivsession::CanvasFrameGeometry g;
  g.X = 0;
  g.Y = 0;
  g.Width = 800;
  g.Height = 600;
  g.BackingScale = 1;
  g.BackingWidth = 800;
  g.BackingHeight = 600;
  g.RemoteWidth = 1280;
  g.RemoteHeight = 720;
  g.Visible = true;
  return g;
}

// An active, live pane whose every fact succeeded.
CanvasFocusAllocation LivePane(uint64_t id) {
  CanvasFocusAllocation a;
  a.allocation.Identity = Pane(id);
  a.allocation.Role = 1;
  a.allocation.Disposition = 1;
  canvas::CanvasResourceOutcome& o = a.allocation.Outcome;
  for (kivsession::CanvasCompletionFact* f : {&o.Frame, &o.Mapped, &o.Revealed, &o.Resized, &o.ObserverAttached, &o.Prepared}) *f = {id * 10, 2, {}};
  o.Geometry = Visible();
  o.HasGeometry = true;
  return a;
}

// A fenced, empty, never-granted gate: the pane's input counts as released.
CanvasFocusGateObservation QuietGate() {
  CanvasFocusGateObservation g;
  g.Qualified = true;
  g.Revision = 3;
  g.State = 1;
  return g;
}

// A granted gate and binding of an active lease on pane `id`.
void Grant(CanvasFocusAllocation& a, const sessions::ResourceIdentity& lease) { testing::GrantFocus(a, lease); }

focus::CleanupOutcome Released(const sessions::ResourceIdentity& id, uint64_t revision) {
  focus::CleanupOutcome o;
  o.Identity = id;
  o.Revision = revision;
  o.InputReleased = {70, CompletionState::kSucceeded, {}};
  o.OwnerInputReleased = sessions::CompletionFact{70, CompletionState::kSucceeded, {}};
  return o;
}

// A pane whose released lease was fenced and correlated with the pane's input release 70.
void Retire(CanvasFocusAllocation& a, const sessions::ResourceIdentity& lease) {
  a.FocusGate = QuietGate();
  a.FocusGate.EverGranted = true;
  CanvasFocusBindingObservation b;
  b.Identity = lease;
  b.Parent = a.allocation.Identity;
  b.AllocationRevision = 2;
  b.GateRevision = 4;
  b.Qualified = b.Tracked = true;
  b.GateState = 1;
  b.GateLeaseIdentity = lease;
  b.Releases = {{70, 2, {}}};
  a.FocusBindings.push_back(b);
  a.allocation.Outcome.InputReleased = {70, 2, {}};
  a.allocation.Operations.push_back({70, 6, 2});
}

CanvasFocusSnapshot Snapshot(std::vector<CanvasFocusAllocation> allocations) { return {"doc", 4, true, std::move(allocations)}; }

focus::CustodySnapshot Custody() {
  focus::CustodySnapshot c;
  c.Revision = 9;
  return c;
}

TEST(FocusRows, WithoutAnArbiter) {
  auto [p, err] = workspaceFocusOwnedDispositions("doc", 4, false, Snapshot({}), Custody());
  EXPECT_FALSE(err);
  EXPECT_TRUE(p.focusRows.empty());
  EXPECT_FALSE(p.focusComplete);
}

TEST(FocusRows, AnActiveLeaseOnItsGrantedPaneIsComplete) {
  CanvasFocusAllocation pane = LivePane(3);
  Grant(pane, Lease(11));
  focus::CustodySnapshot c = Custody();
  c.Active = Lease(11);
  c.ActiveTracked = true;
  auto [p, err] = workspaceFocusOwnedDispositions("doc", 4, true, Snapshot({pane}), c);
  ASSERT_FALSE(err) << err->Text();
  ASSERT_EQ(p.focusRows.size(), 1u);
  const v3::OwnedDisposition& r = p.focusRows[0];
  EXPECT_EQ(r.LeaseState, "active");
  EXPECT_EQ(r.CustodyRevision, 9u);
  EXPECT_EQ(r.Binding->Status, "linked");
  EXPECT_EQ(r.Binding->GateState, "current");
  EXPECT_EQ(r.Binding->Allocation->ResourceID, "3");
  EXPECT_TRUE(r.Complete);
  EXPECT_TRUE(p.focusComplete);
  EXPECT_EQ(p.parentState(3, pane.FocusGate), std::make_tuple(true, false, true));

  // The same with the pane's gate no longer visible: the binding's gate reads unknown.
  CanvasFocusAllocation hidden = pane;
  hidden.FocusGate.Visible = false;
  auto [q, err2] = workspaceFocusOwnedDispositions("doc", 4, true, Snapshot({hidden}), c);
  ASSERT_FALSE(err2);
  EXPECT_EQ(q.focusRows[0].Binding->GateState, "unknown");
  EXPECT_FALSE(q.focusRows[0].Complete);
  EXPECT_FALSE(q.focusComplete);
  // Its pane is still the lease's, but not settled by it.
  EXPECT_EQ(q.parentState(3, hidden.FocusGate), std::make_tuple(true, false, false));
}

TEST(FocusRows, ReleasedLeases) {
  struct Case {
    const char* name;
    std::function<void(CanvasFocusAllocation&, focus::CustodySnapshot&)> change;
    std::string disposition;
    bool complete;
    uint64_t revision;
  } cases[] = {
      {"a fenced, correlated release", [](CanvasFocusAllocation&, focus::CustodySnapshot&) {}, "retired", true, 4},
      {"revisions 4 and 7 in the history",
       [](CanvasFocusAllocation&, focus::CustodySnapshot& c) { c.ReleaseHistory.push_back(Released(Lease(11), 7)); }, "retired", true, 7},
      {"equal revisions with different errors",
       [](CanvasFocusAllocation&, focus::CustodySnapshot& c) {
         focus::CleanupOutcome o = Released(Lease(11), 4);
         o.InputReleased.Err = Error::New("late");
         c.ReleaseHistory.push_back(o);
       },
       "outgoing", false, 4},
      {"no owner release while linked",
       [](CanvasFocusAllocation&, focus::CustodySnapshot& c) { c.ReleaseHistory[0].OwnerInputReleased.reset(); }, "outgoing", false, 4},
      {"a release with an error",
       [](CanvasFocusAllocation&, focus::CustodySnapshot& c) { c.ReleaseHistory[0].InputReleased.Err = Error::New("stuck"); }, "failed-cleanup",
       false, 4},
      {"still unsettled", [](CanvasFocusAllocation&, focus::CustodySnapshot& c) { c.Unsettled.push_back(c.ReleaseHistory[0]); }, "outgoing", false, 4},
      {"the pane's own release not correlated",
       [](CanvasFocusAllocation& a, focus::CustodySnapshot&) { a.allocation.Operations[0].HadUnknown = true; }, "outgoing", false, 4},
  };
  for (const Case& k : cases) {
    CanvasFocusAllocation pane = LivePane(3);
    Retire(pane, Lease(11));
    focus::CustodySnapshot c = Custody();
    c.ReleaseHistory.push_back(Released(Lease(11), 4));
    k.change(pane, c);
    auto [p, err] = workspaceFocusOwnedDispositions("doc", 4, true, Snapshot({pane}), c);
    ASSERT_FALSE(err) << k.name << ": " << err->Text();
    ASSERT_EQ(p.focusRows.size(), 1u) << k.name;
    const v3::OwnedDisposition& r = p.focusRows[0];
    EXPECT_EQ(r.LeaseState, "revoked") << k.name;
    EXPECT_EQ(r.CustodyRevision, k.revision) << k.name;
    EXPECT_EQ(r.Disposition, k.disposition) << k.name;
    EXPECT_EQ(r.Complete, k.complete) << k.name;
    EXPECT_EQ(p.focusComplete, k.complete) << k.name;
    auto [active, released, settled] = p.parentState(3, pane.FocusGate);
    EXPECT_FALSE(active) << k.name;
    EXPECT_EQ(released, k.complete) << k.name;
    EXPECT_EQ(settled, k.complete) << k.name;
  }
}

TEST(FocusRows, Refusals) {
  struct Case {
    const char* name;
    std::function<void(focus::CustodySnapshot&)> change;
    bool refused;
    bool complete;
  } cases[] = {
      {"a history outcome at revision 0", [](focus::CustodySnapshot& c) { c.ReleaseHistory.push_back(Released(Lease(11), 0)); }, true, false},
      {"a lease of another document",
       [](focus::CustodySnapshot& c) {
         focus::CleanupOutcome o = Released(Lease(11), 2);
         o.Identity.Document = "other";
         c.ReleaseHistory.push_back(o);
       },
       true, false},
      {"two leases with one resource id",
       [](focus::CustodySnapshot& c) {
         c.ReleaseHistory.push_back(Released(Lease(11, "s1"), 2));
         c.ReleaseHistory.push_back(Released(Lease(11, "s2"), 2));
       },
       true, false},
      {"257 leases",
       [](focus::CustodySnapshot& c) {
         for (uint64_t i = 1; i <= 257; ++i) c.ReleaseHistory.push_back(Released(Lease(i), 2));
       },
       true, false},
      {"the active lease also released",
       [](focus::CustodySnapshot& c) {
         c.Active = Lease(11);
         c.ActiveTracked = true;
         c.ReleaseHistory.push_back(Released(Lease(11), 2));
       },
       false, false},
      {"operation ids exhausted", [](focus::CustodySnapshot& c) { c.OperationIDExhausted = true; }, false, false},
  };
  for (const Case& k : cases) {
    focus::CustodySnapshot c = Custody();
    k.change(c);
    auto [p, err] = workspaceFocusOwnedDispositions("doc", 4, true, Snapshot({}), c);
    EXPECT_EQ(err.has_value(), k.refused) << k.name;
    if (err) {
      EXPECT_TRUE(Is(*err, errWorkspaceOwnerJoinIncomplete())) << k.name;
    } else {
      EXPECT_EQ(p.focusComplete, k.complete) << k.name;
    }
  }
}

TEST(FocusRows, BindingResolution) {
  CanvasFocusAllocation pane = LivePane(3);
  Grant(pane, Lease(11));
  CanvasFocusAllocation other = LivePane(4);
  Grant(other, Lease(11, "s2"));
  other.FocusBindings[0].Parent = other.allocation.Identity;
  EXPECT_EQ(workspaceResolveFocusBinding(Lease(11), Snapshot({pane, other})).reason, "ambiguous");
  EXPECT_EQ(workspaceResolveFocusBinding(Lease(11), Snapshot({other})).reason, "stale");
  EXPECT_EQ(workspaceResolveFocusBinding(Lease(11), Snapshot({})).reason, "unavailable");
  CanvasFocusAllocation unqualified = pane;
  unqualified.FocusBindings[0].Qualified = false;
  EXPECT_EQ(workspaceResolveFocusBinding(Lease(11), Snapshot({unqualified})).reason, "unsupported");
  FocusBindingResolution found = workspaceResolveFocusBinding(Lease(11), Snapshot({pane}));
  EXPECT_TRUE(found.reason.empty());
  ASSERT_TRUE(found.observation);
}

TEST(CanvasRows, FrameGeometry) {
  kivsession::CanvasFrameGeometry g = Visible();
  EXPECT_TRUE(validWorkspaceCanvasFrameGeometry(g));
  g.BackingScale = 8;
  EXPECT_TRUE(validWorkspaceCanvasFrameGeometry(g));
  g.BackingScale = 8.5;
  EXPECT_FALSE(validWorkspaceCanvasFrameGeometry(g));
  g = Visible();
  g.RemoteWidth = 0;
  EXPECT_FALSE(validWorkspaceCanvasFrameGeometry(g)) << "0 x 720";
  g.RemoteHeight = 0;
  EXPECT_TRUE(validWorkspaceCanvasFrameGeometry(g)) << "0 x 0";
  g.X = INFINITY;
  EXPECT_FALSE(validWorkspaceCanvasFrameGeometry(g));
}

TEST(CanvasRows, Words) {
  struct Case {
    uint8_t disposition, role;
    std::string word;  // empty: refused
  } cases[] = {{1, 1, "active"}, {1, 2, ""}, {0, 4, "legacy"}, {7, 3, "outgoing"}, {0, 2, "staged"}, {3, 0, "retired"}, {3, 2, "retired"},
               {4, 1, "failed-cleanup"}, {2, 1, ""}, {0, 0, ""}};
  std::vector<v3::SessionProjection> sessions = {{"s1", 1, "rdp", "connected", true, true}};
  for (const Case& c : cases) {
    CanvasFocusAllocation a = LivePane(3);
    a.allocation.Disposition = c.disposition;
    a.allocation.Role = c.role;
    Result<CanvasOwnedRows> rows = workspaceCanvasOwnedDispositions(sessions, Snapshot({a}), {});
    if (c.word.empty()) {
      EXPECT_FALSE(rows) << int(c.disposition) << "/" << int(c.role);
      continue;
    }
    ASSERT_TRUE(rows) << int(c.disposition) << "/" << int(c.role) << ": " << rows.error().Text();
    EXPECT_EQ(rows->rows[0].Disposition, c.word) << int(c.disposition) << "/" << int(c.role);
  }
}

TEST(CanvasRows, ActivePanes) {
  struct Case {
    const char* name;
    std::function<void(CanvasFocusAllocation&, std::vector<v3::SessionProjection>&)> change;
    std::string word;
    bool complete;
    bool hidden;
  } cases[] = {
      {"a live pane whose input is released", [](CanvasFocusAllocation&, std::vector<v3::SessionProjection>&) {}, "active", true, false},
      {"a disconnected session", [](CanvasFocusAllocation&, std::vector<v3::SessionProjection>& s) { s[0].Status = "disconnected"; },
       "failed-cleanup", false, false},
      {"another generation", [](CanvasFocusAllocation&, std::vector<v3::SessionProjection>& s) { s[0].Generation = 2; }, "failed-cleanup", false,
       false},
      {"a VNC session", [](CanvasFocusAllocation&, std::vector<v3::SessionProjection>& s) { s[0].Protocol = "vnc"; }, "failed-cleanup", false, false},
      {"no remote size",
       [](CanvasFocusAllocation& a, std::vector<v3::SessionProjection>&) {
         a.allocation.Outcome.Geometry.RemoteWidth = a.allocation.Outcome.Geometry.RemoteHeight = 0;
       },
       "active", false, false},
      {"a pending operation", [](CanvasFocusAllocation& a, std::vector<v3::SessionProjection>&) { a.allocation.Operations.push_back({5, 2, 1}); },
       "active", false, false},
      {"an operation that had an unsupported step",
       [](CanvasFocusAllocation& a, std::vector<v3::SessionProjection>&) {
         canvas::CanvasOwnedOperation op{5, 2, 2};
         op.HadUnsupported = true;
         a.allocation.Operations.push_back(op);
       },
       "active", false, false},
      {"a gate that was once granted",
       [](CanvasFocusAllocation& a, std::vector<v3::SessionProjection>&) { a.FocusGate.EverGranted = true; }, "active", false, false},
      {"a visible geometry after a hide step",
       [](CanvasFocusAllocation& a, std::vector<v3::SessionProjection>&) { a.allocation.Outcome.Hidden = {9, 2, {}}; }, "active", true, false},
      {"no geometry after a hide step",
       [](CanvasFocusAllocation& a, std::vector<v3::SessionProjection>&) {
         a.allocation.Outcome.HasGeometry = false;
         a.allocation.Outcome.Hidden = {9, 2, {}};
       },
       "active", false, true},
  };
  for (const Case& k : cases) {
    CanvasFocusAllocation a = LivePane(3);
    a.FocusGate = QuietGate();
    std::vector<v3::SessionProjection> sessions = {{"s1", 1, "rdp", "connected", true, true}};
    k.change(a, sessions);
    Result<CanvasOwnedRows> rows = workspaceCanvasOwnedDispositions(sessions, Snapshot({a}), {});
    ASSERT_TRUE(rows) << k.name << ": " << rows.error().Text();
    const v3::OwnedDisposition& r = rows->rows[0];
    EXPECT_EQ(r.Issuer, "canvas-coordinator") << k.name;
    EXPECT_EQ(r.Kind, "native-surface") << k.name;
    EXPECT_EQ(r.Disposition, k.word) << k.name;
    EXPECT_EQ(r.Complete, k.complete) << k.name;
    EXPECT_EQ(rows->complete, k.complete) << k.name;
    EXPECT_EQ(*r.Hidden, k.hidden) << k.name;
  }
}

TEST(CanvasRows, AnActivePaneUnderItsCompleteLease) {
  CanvasFocusAllocation a = LivePane(3);
  Grant(a, Lease(11));
  focus::CustodySnapshot c = Custody();
  c.Active = Lease(11);
  c.ActiveTracked = true;
  auto [p, err] = workspaceFocusOwnedDispositions("doc", 4, true, Snapshot({a}), c);
  ASSERT_FALSE(err);
  std::vector<v3::SessionProjection> sessions = {{"s1", 1, "stream", "connected", true, true}};
  Result<CanvasOwnedRows> rows = workspaceCanvasOwnedDispositions(sessions, Snapshot({a}), p);
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_TRUE(rows->rows[0].Complete);
  EXPECT_FALSE(*rows->rows[0].InputReleased) << "the lease holds its input";
}

TEST(CanvasRows, OtherPanes) {
  struct Case {
    const char* name;
    std::function<void(CanvasFocusAllocation&)> change;
    bool complete;
  } cases[] = {
      {"a staged pane, hidden, nothing revealed", [](CanvasFocusAllocation&) {}, true},
      {"a staged pane whose reveal succeeded", [](CanvasFocusAllocation& a) { a.allocation.Outcome.Revealed = {8, 2, {}}; }, false},
      {"a staged pane whose preparation never settled", [](CanvasFocusAllocation& a) { a.allocation.Outcome.Prepared = {}; }, false},
      {"a staged pane under the coordinator's unsettled code", [](CanvasFocusAllocation& a) { a.allocation.Disposition = 0; }, false},
      {"a retired pane", [](CanvasFocusAllocation& a) {
         a.allocation.Disposition = 3;
         a.allocation.Outcome.Closed = {9, 2, {}};
       },
       true},
      {"a retired pane whose resize failed", [](CanvasFocusAllocation& a) {
         a.allocation.Disposition = 3;
         a.allocation.Outcome.Closed = {9, 2, {}};
         a.allocation.Outcome.Resized = {7, 2, Error::New("resize")};
       },
       false},
  };
  for (const Case& k : cases) {
    CanvasFocusAllocation a;
    a.allocation.Identity = Pane(3);
    a.allocation.Role = 2;
    a.allocation.Disposition = 2;
    a.allocation.Outcome.Hidden = {4, 2, {}};
    a.allocation.Outcome.Revealed = {0, 6, {}};
    canvas::CanvasResourceOutcome& o = a.allocation.Outcome;
    for (kivsession::CanvasCompletionFact* f : {&o.Prepared, &o.InputReleased, &o.LeaseRevoked, &o.ObserverDetached, &o.Resized}) *f = {0, 5, {}};
    a.FocusGate = QuietGate();
    k.change(a);
    std::vector<v3::SessionProjection> sessions = {{"s1", 1, "rdp", "connected", true, true}};
    Result<CanvasOwnedRows> rows = workspaceCanvasOwnedDispositions(sessions, Snapshot({a}), {});
    ASSERT_TRUE(rows) << k.name << ": " << rows.error().Text();
    EXPECT_EQ(rows->rows[0].Complete, k.complete) << k.name;
  }
}

TEST(CanvasRows, StructuralRefusals) {
  std::vector<v3::SessionProjection> sessions = {{"s1", 1, "rdp", "connected", true, true}};
  std::vector<CanvasFocusAllocation> many;
  for (uint64_t i = 1; i <= 257; ++i) many.push_back(LivePane(i));
  EXPECT_FALSE(workspaceCanvasOwnedDispositions(sessions, Snapshot(many), {}));
  EXPECT_FALSE(workspaceCanvasOwnedDispositions(sessions, Snapshot({LivePane(3), LivePane(3)}), {})) << "one resource id twice";
  std::vector<v3::SessionProjection> twice = {sessions[0], sessions[0]};
  EXPECT_FALSE(workspaceCanvasOwnedDispositions(twice, Snapshot({LivePane(3)}), {})) << "one session projected twice";
  CanvasFocusAllocation foreign = LivePane(3);
  foreign.allocation.Identity.DocumentEpoch = 5;
  Result<CanvasOwnedRows> r = workspaceCanvasOwnedDispositions(sessions, Snapshot({foreign}), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errWorkspaceOwnerJoinIncomplete()));
}

}  // namespace
}  // namespace kiv::clients::workspace
