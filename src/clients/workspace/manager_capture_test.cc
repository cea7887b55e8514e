// The overlay manager's owner capture over the join rig (the real canvas coordinator on a fake
// backend, a document bound to presentation sources), and the hidden-row proof of a capture.
#include "clients/workspace/manager_capture.h"

#include <gtest/gtest.h>

#include "clients/workspace/join_testing.h"

namespace kiv::clients::workspace {
namespace {

using testing::FakeJoinSources;
using testing::JoinRig;

// A rig whose document has a chrome owner and whose binding's input lifetime can be stamped.
struct ManagerRig : JoinRig {
  ManagerOwners owners;
  bool prompt_pending = false;
  ManagerRig() : JoinRig(2, 2) {
    bindings.app.lifetime = true;
    sources.chrome_owner = true;
    owners.prompt_pending = [this](const desktopstate::Document&) { return prompt_pending; };
    owners.capture_pending_certificate = [](const presentation::CertificatePrompt& p) { return p.PromptID == "prompt-1"; };
  }
  std::pair<std::string, workspaceManagerCapture> Capture(canvas::canvasCoordinator* on = nullptr) {
    return captureTaskChromeOwners(sources, document, on ? on : &coordinator, owners, WorkspaceJoinCaptureRequest{});
  }
  void Protect(uint64_t depth) {
    sources.custody.Protected = true;
    sources.custody.ProtectionDepth = depth;
  }
  void Opening(const std::string& session) {
    sessions::OpenOperation open;
    open.Identity = {"doc", 4, session, 1, 300};
    sources.inventory.PendingOpens.push_back(open);
  }
};

TEST(WorkspaceManagerCapture, CapturesAndHoldsTheOwnersOfAQuietDocument) {
  ManagerRig rig;
  auto [word, c] = rig.Capture();
  ASSERT_EQ(word, "none");
  EXPECT_EQ(c.sources.document, rig.document);
  ASSERT_FALSE(c.lifetime.stamps.empty());
  // The binding's lifetime stamps close the capture's core stamps.
  EXPECT_EQ(c.sources.coreStamps.back().frontier, c.lifetime.stamps.back().frontier);
  EXPECT_EQ(c.lifetime.framework.app, &rig.bindings.app);
  EXPECT_FALSE(c.certificate);

  std::optional<workspaceManagerHold> hold = tryHoldManagerOwners(c);
  ASSERT_TRUE(hold);
  EXPECT_FALSE(currentstate::TryHold(c.sources.coreStamps)) << "the frontiers are held";
  int released = rig.sources.framework_released;
  hold->Release();
  hold->Release();
  EXPECT_EQ(rig.sources.framework_released, released + 1);

  // A frontier that moved since: no hold, and nothing left held.
  currentstate::BeginChange(c.sources.coreStamps.back().frontier).End();
  EXPECT_FALSE(tryHoldManagerOwners(c));
  std::vector<currentstate::Stamp> now = c.sources.coreStamps;
  for (currentstate::Stamp& s : now) s = *s.frontier->Capture();
  std::optional<currentstate::Hold> free = currentstate::TryHold(now);
  EXPECT_TRUE(free);
}

TEST(WorkspaceManagerCapture, ReasonWords) {
  struct Case {
    const char* name;
    std::function<void(ManagerRig&)> apply;
    std::string word;
    bool other_coordinator = false;
  };
  const Case cases[] = {
      {"no chrome owner", [](ManagerRig& r) { r.sources.chrome_owner = false; }, "stale-document"},
      {"no input lifetime", [](ManagerRig& r) { r.bindings.app.lifetime = false; }, "lifetime"},
      {"the sources cannot be captured", [](ManagerRig& r) { r.sources.missing.insert(FakeJoinSources::Frontier::kFocusArbiter); }, "owner-capture"},
      {"another coordinator", [](ManagerRig&) {}, "owner-capture", true},
      {"an incomplete inventory", [](ManagerRig& r) { r.sources.inventory.CoverageComplete = false; }, "incomplete-inventory"},
      {"a second session still opening", [](ManagerRig& r) { r.Opening("s1"); }, "pending-producers"},
      {"an unstamped canvas",
       [](ManagerRig& r) {
         for (const auto& s : r.surfaces) s->stamped = false;
       },
       "unknown-canvas"},
      {"protected without an owner", [](ManagerRig& r) { r.Protect(1); }, "protection"},
      {"an owner without protection",
       [](ManagerRig& r) {
         r.owners.pairing = std::make_shared<presentation::workspacePairingAdmission>();
         r.owners.pairing->active = true;
       },
       "protection"},
      {"an archived unproven resource", [](ManagerRig& r) { r.sources.custody.ArchivedUnproven = true; }, "unsettled-focus"},
      {"a session record the inventory does not hold",
       [](ManagerRig& r) { r.sources.metadata["s9"] = {"s9", true, "doc", 4, "rdp", "pane s9", "default", false}; }, "incomplete-inventory"},
      {"a pairing owner while a prompt is pending",
       [](ManagerRig& r) {
         r.Protect(1);
         r.owners.pairing = std::make_shared<presentation::workspacePairingAdmission>();
         r.owners.pairing->active = true;
         r.prompt_pending = true;
       },
       "prompt-owner"},
      {"a pairing owner under a second protection",
       [](ManagerRig& r) {
         r.Protect(2);
         r.owners.pairing = std::make_shared<presentation::workspacePairingAdmission>();
         r.owners.pairing->active = true;
       },
       "prompt-owner"},
      {"a task owner whose prompt is no longer pending",
       [](ManagerRig& r) {
         r.Protect(1);
         r.owners.task = std::make_shared<presentation::workspaceTaskCapture>();
         r.owners.task->session = "s0";
         r.owners.task->generation = 1;
         r.owners.task->pending = [](const std::function<bool()>&) { return false; };
       },
       "prompt-owner"},
      {"a prompt whose certificate cannot be captured",
       [](ManagerRig& r) {
         r.Protect(1);
         r.owners.prompt = presentation::CertificatePrompt{"prompt-2", "s0", 1, "attempt", "rdp", true, nullptr};
       },
       "prompt-owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerRig rig;
    c.apply(rig);
    testing::BatchRig other(1, 1);
    auto [word, captured] = rig.Capture(c.other_coordinator ? &other.coordinator : nullptr);
    EXPECT_EQ(word, c.word);
    EXPECT_EQ(captured.sources.document, nullptr) << "a refusal comes with an empty capture";
  }
}

TEST(WorkspaceManagerCapture, OwnersThatAreTheOnlyProtection) {
  {
    ManagerRig rig;
    rig.Protect(1);
    rig.owners.pairing = std::make_shared<presentation::workspacePairingAdmission>();
    rig.owners.pairing->active = true;
    EXPECT_EQ(rig.Capture().first, "none");
  }
  {
    ManagerRig rig;
    rig.Protect(1);
    rig.owners.task = std::make_shared<presentation::workspaceTaskCapture>();
    rig.owners.task->session = "s0";
    rig.owners.task->generation = 1;
    rig.owners.task->pending = [](const std::function<bool()>& fn) { return fn(); };
    EXPECT_EQ(rig.Capture().first, "none");
  }
  {
    // The prompt's own session may still be opening; its certificate is captured.
    ManagerRig rig;
    rig.Protect(1);
    rig.owners.prompt = presentation::CertificatePrompt{"prompt-1", "s1", 1, "attempt", "rdp", true, nullptr};
    rig.Opening("s1");
    auto [word, c] = rig.Capture();
    EXPECT_EQ(word, "none");
    EXPECT_TRUE(c.certificate);
    ASSERT_TRUE(c.prompt);
    EXPECT_EQ(c.prompt->PromptID, "prompt-1");
  }
}

// A capture of one hidden, released canvas pane "s0" with its fenced gate.
workspaceManagerCapture HiddenCapture(const std::shared_ptr<desktopstate::Document>& d) {
  workspaceManagerCapture c;
  c.sources.document = d;
  c.sources.historical.ContextGeneration = d->Epoch;
  c.sources.historical.Sessions = {{"s0", 1, "rdp", "connected", true, true}};
  c.sources.canvas_focus = {d->ID, d->Epoch, true, {}};
  CanvasFocusAllocation a;
  a.allocation.Identity = {d->ID, d->Epoch, "s0", 1, 9};
  a.allocation.Disposition = canvas::kDispositionLive;
  a.allocation.Outcome.Hidden = {4, canvas::kStateSucceeded, std::nullopt};
  a.allocation.Outcome.InputReleased = {5, canvas::kStateSucceeded, std::nullopt};
  a.allocation.Operations = {{4, 1, canvas::kStateSucceeded}, {5, 2, canvas::kStateSkipped}};
  a.FocusGate.Qualified = true;
  a.FocusGate.Revision = 3;
  a.FocusGate.State = 1;
  c.sources.canvas_focus.Allocations = {a};
  v3::OwnedDisposition row = testing::PhysicalRow("canvas-coordinator", "9", "native-surface", "s0", true);
  row.Hidden = true;
  row.Complete = false;
  c.sources.historical.Owned = {row};
  return c;
}

TEST(WorkspaceManagerHiddenRows, ACanvasRowIsProvenHiddenOrTheRowsAreUnavailable) {
  testing::Rig rig;
  workspaceManagerCapture base = HiddenCapture(rig.document);
  std::optional<std::vector<v3::OwnedDisposition>> rows = managerHiddenRows(base);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].Complete);
  EXPECT_FALSE(base.sources.historical.Owned[0].Complete) << "the capture's own rows are left as they were";
  EXPECT_TRUE(hiddenManagerCapture({base.sources.historical.Owned[0]}, base));

  struct Case {
    const char* name;
    std::function<void(workspaceManagerCapture&)> change;
  };
  const Case cases[] = {
      {"257 operations",
       [](workspaceManagerCapture& c) {
         auto& ops = c.sources.canvas_focus.Allocations[0].allocation.Operations;
         ops.clear();
         for (uint64_t i = 1; i <= 257; ++i) ops.push_back({i, 1, canvas::kStateSucceeded});
       }},
      {"a failed operation",
       [](workspaceManagerCapture& c) { c.sources.canvas_focus.Allocations[0].allocation.Operations[1].State = canvas::kStateFailed; }},
      {"an operation once unknown",
       [](workspaceManagerCapture& c) { c.sources.canvas_focus.Allocations[0].allocation.Operations[0].HadUnknown = true; }},
      {"a visible gate", [](workspaceManagerCapture& c) { c.sources.canvas_focus.Allocations[0].FocusGate.Visible = true; }},
      {"input not released", [](workspaceManagerCapture& c) { c.sources.canvas_focus.Allocations[0].allocation.Outcome.InputReleased.State = 1; }},
      {"a visible geometry",
       [](workspaceManagerCapture& c) {
         auto& o = c.sources.canvas_focus.Allocations[0].allocation.Outcome;
         o.HasGeometry = true;
         o.Geometry.Visible = true;
       }},
      {"no such allocation", [](workspaceManagerCapture& c) { c.sources.historical.Owned[0].ResourceID = "10"; }},
      {"a focused resource",
       [](workspaceManagerCapture& c) {
         c.sources.custody.Active = sessions::ResourceIdentity{"doc", 4, "s0", 1, 77};
       }},
      {"a vnc session still connected",
       [](workspaceManagerCapture& c) {
         c.sources.historical.Sessions.push_back({"s1", 1, "vnc", "connected", true, true});
       }},
      {"an incomplete row of another owner",
       [](workspaceManagerCapture& c) {
         v3::OwnedDisposition open = testing::OwnedRow("session-manager", "2", "session-open", "s0");
         open.Complete = false;
         open.OpenState = "pending";
         c.sources.historical.Owned.push_back(open);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    workspaceManagerCapture c = HiddenCapture(rig.document);
    k.change(c);
    EXPECT_FALSE(managerHiddenRows(c));
    EXPECT_FALSE(hiddenManagerCapture({}, c));
  }
}

TEST(WorkspaceManagerHiddenRows, TheProofNeedsEveryRequiredRowAndAFencedRevokedLease) {
  testing::Rig rig;
  workspaceManagerCapture c = HiddenCapture(rig.document);
  v3::OwnedDisposition required = c.sources.historical.Owned[0];
  v3::OwnedDisposition other = required;
  other.ResourceID = "10";
  EXPECT_FALSE(hiddenManagerCapture({required, other}, c));
  c.sources.historical.ContextGeneration = 5;
  EXPECT_FALSE(hiddenManagerCapture({required}, c)) << "a snapshot of another epoch";

  // A focus lease stands only revoked, released and fenced.
  workspaceManagerCapture leased = HiddenCapture(rig.document);
  v3::OwnedDisposition lease = testing::OwnedRow("focus-arbiter", "1", "lease", "s0");
  lease.LeaseState = "revoked";
  lease.Release = v3::OwnedCompletionFact{"succeeded", "6"};
  lease.OwnerRelease = v3::OwnedCompletionFact{"succeeded", "7"};
  lease.Binding = v3::FocusBinding{"linked", "", std::nullopt, 1, 2, "fenced"};
  leased.sources.historical.Owned.push_back(lease);
  EXPECT_TRUE(hiddenManagerCapture({required}, leased));
  leased.sources.historical.Owned.back().LeaseState = "active";
  EXPECT_FALSE(hiddenManagerCapture({required}, leased));
  leased.sources.historical.Owned.back().LeaseState = "revoked";
  leased.sources.historical.Owned.back().Binding->GateState = "current";
  EXPECT_FALSE(hiddenManagerCapture({required}, leased));

  // A prompt's own pending open is the one incomplete row allowed.
  workspaceManagerCapture prompt = HiddenCapture(rig.document);
  prompt.prompt = presentation::CertificatePrompt{"prompt-1", "s0", 1, "attempt", "rdp", true, nullptr};
  v3::OwnedDisposition open = testing::OwnedRow("session-manager", "3", "session-open", "s0");
  open.DocumentEpoch = rig.document->Epoch;
  open.Complete = false;
  open.OpenState = "pending";
  prompt.sources.historical.Owned.push_back(open);
  EXPECT_TRUE(hiddenManagerCapture({required}, prompt));
  prompt.prompt->Generation = 2;
  EXPECT_FALSE(hiddenManagerCapture({required}, prompt));
}

}  // namespace
}  // namespace kiv::clients::workspace

namespace kiv::clients::workspace {
namespace {

TEST(WorkspaceManagerHiddenRows, ALocalSnapshotIsProvenOnItsOwnRows) {
  testing::Rig rig;
  v3::HistoricalSnapshot s;
  s.ContextGeneration = rig.document->Epoch;
  v3::OwnedDisposition surface = testing::PhysicalRow("canvas-coordinator", "9", "native-surface", "s0", true);
  surface.Hidden = true;
  s.Owned = {surface};
  EXPECT_TRUE(hiddenLocalChromeOwners(rig.document, {surface}, std::nullopt, s));
  s.Owned[0].InputReleased = false;
  EXPECT_FALSE(hiddenLocalChromeOwners(rig.document, {surface}, std::nullopt, s)) << "a surface still holding input";
  s.Owned[0].InputReleased = true;
  s.Owned[0].Complete = false;
  EXPECT_FALSE(hiddenLocalChromeOwners(rig.document, {surface}, std::nullopt, s)) << "an incomplete row";
  s.Owned[0].Complete = true;
  s.Owned[0].DocumentID = "other";
  EXPECT_FALSE(hiddenLocalChromeOwners(rig.document, {}, std::nullopt, s)) << "a row of another document";
}

}  // namespace
}  // namespace kiv::clients::workspace
