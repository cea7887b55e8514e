#include "clients/workspace/manager_capture.h"

#include <charconv>

#include "clients/workspace/rows.h"
#include "clients/workspace/surfacerows.h"

namespace kiv::clients::workspace {

namespace {

using Captured = std::pair<std::string, workspaceManagerCapture>;

// At most this many operations on a canvas allocation proven hidden.
constexpr size_t kMaxHiddenOperations = 256;

Captured Refuse(const char* reason) { return {reason, workspaceManagerCapture{}}; }

bool CanvasProtocol(const std::string& provider) { return provider == "rdp" || provider == "stream"; }

// The pending session open of the certificate prompt's own session, as a row.
bool PromptOpenRow(const v3::OwnedDisposition& row, const desktopstate::Document* d, const std::optional<presentation::CertificatePrompt>& prompt) {
  if (!prompt || !d) return false;
  return row.Issuer == "session-manager" && row.Kind == "session-open" && row.OpenState == std::optional<std::string>("pending") &&
         row.DocumentID == d->ID && row.DocumentEpoch == d->Epoch && row.SessionID == prompt->SessionID && row.Generation == prompt->Generation;
}

bool PromptOpenRow(const v3::OwnedDisposition& row, const workspaceManagerCapture& c) {
  return PromptOpenRow(row, c.sources.document.get(), c.prompt);
}

std::optional<uint64_t> ResourceNumber(const std::string& id) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (ec != std::errc() || end != id.data() + id.size() || !v3::IsCanonicalOwnedID(id)) return std::nullopt;
  return n;
}

bool Succeeded(const kivsession::CanvasCompletionFact& f) { return f.State == canvas::kStateSucceeded && !f.Err; }

bool SessionHeld(const sessions::OwnedSnapshot& inventory, const std::string& session, uint64_t generation, bool connected) {
  for (const sessions::Snapshot& s : inventory.Sessions) {
    if (s.ID == session && s.Generation == generation && (!connected || s.State == "connected")) return true;
  }
  return false;
}

}  // namespace

void workspaceManagerHold::Release() {
  if (lifetime) {
    lifetime->Release();
    lifetime.reset();
  }
  if (core) {
    core->Release();
    core.reset();
  }
}

Captured captureTaskChromeOwners(WorkspaceJoinSources& sources, const std::shared_ptr<desktopstate::Document>& d,
                                 canvas::canvasCoordinator* coordinator, const ManagerOwners& owners, const WorkspaceJoinCaptureRequest& request) {
  // 1-2. The document, its chrome owner and binding, and the binding's input lifetime.
  std::shared_ptr<nativeconnect::PresentationBinding> binding = d ? d->PresentationBinding() : nullptr;
  if (!d || !sources.HasChromeOwner(d) || !binding || !d->native || d->native->PresentationBinding() != binding) return Refuse("stale-document");
  std::optional<nativeconnect::BindingLifetimeCapture> lifetime = binding->CaptureInputLifetime(d->ID, d->Epoch, d->Window);
  if (!lifetime) return Refuse("lifetime");
  // 3-4. One capture of the join sources, on the chrome owner's coordinator.
  Result<workspaceSourceCapture> captured = captureWorkspaceJoinSourcesOnce(sources, d, request, nativeconnect::PresentationCurrentness{});
  if (!captured) return Refuse("owner-capture");
  workspaceSourceCapture& c = *captured;
  c.coreStamps.insert(c.coreStamps.end(), lifetime->stamps.begin(), lifetime->stamps.end());
  if (!coordinator || c.coordinator != coordinator) return Refuse("owner-capture");
  // 5-6. The inventory, and no session being opened but the prompt's own.
  if (!c.inventory.CoverageComplete) return Refuse("incomplete-inventory");
  sessions::OwnedSnapshot inventory = c.inventory;
  for (const sessions::OpenOperation& open : inventory.PendingOpens) {
    const sessions::ResourceIdentity& id = open.Identity;
    auto meta = c.metadata.find(id.Session);
    bool own = owners.prompt && meta != c.metadata.end() && CanvasProtocol(meta->second.provider) && id.Document == d->ID &&
               id.DocumentEpoch == d->Epoch && id.Session == owners.prompt->SessionID && id.SessionGeneration == owners.prompt->Generation;
    if (!own) return Refuse("pending-producers");
  }
  // Only the prompt's own opens are left; the rows below are made without them.
  inventory.PendingOpens.clear();
  // 7-9. The canvases, the protection and the focus.
  if (!c.canvas.CoverageComplete || !c.canvasCovered) return Refuse("unknown-canvas");
  const bool owned = owners.prompt || owners.pairing || owners.task;
  if (c.custody.Protected != owned) return Refuse("protection");
  if (c.custody.ArchivedUnproven) return Refuse("unsettled-focus");
  // 10-12. The session manager's rows, the focus rows and the canvas stamps.
  std::map<std::string, ManagerSessionMeta> meta;
  for (const auto& [key, m] : c.metadata) meta[key] = {m.id, m.provider, m.has_document, m.documentID, m.documentEpoch};
  Result<OwnedRows> manager = workspaceManagerOwnedDispositions(meta, c.historical.Sessions, inventory);
  if (!manager || !manager->complete || c.metadata.size() != inventory.Sessions.size()) return Refuse("incomplete-inventory");
  auto [focus_rows, focus_err] = workspaceFocusOwnedDispositions(d->ID, d->Epoch, sources.Runtime().focus_arbiter, c.canvas_focus, c.custody);
  if (focus_err) return Refuse("unsettled-focus");
  if (c.canvasStamps.empty()) return Refuse("unknown-canvas");
  // 13-14. A pairing or task owner is the only protection and no prompt is pending.
  auto prompt_pending = [&] { return !owners.prompt_pending || owners.prompt_pending(*d); };
  if (owners.pairing && (!owners.pairing->active.load() || c.custody.ProtectionDepth != 1 || prompt_pending())) return Refuse("prompt-owner");
  if (owners.task && (!SessionHeld(c.inventory, owners.task->session, owners.task->generation, true) || c.custody.ProtectionDepth != 1 ||
                      prompt_pending() || !owners.task->withPending([] { return true; }))) {
    return Refuse("prompt-owner");
  }
  // 15-16. The capture, with the prompt's pending certificate.
  workspaceManagerCapture out;
  out.sources = std::move(c);
  out.lifetime = *lifetime;
  out.prompt = owners.prompt;
  out.pairing = owners.pairing;
  out.task = owners.task;
  if (owners.prompt) {
    if (!SessionHeld(out.sources.inventory, owners.prompt->SessionID, owners.prompt->Generation, false) || !owners.capture_pending_certificate ||
        !owners.capture_pending_certificate(*owners.prompt)) {
      return Refuse("prompt-owner");
    }
    out.certificate = true;
  }
  // 17. Everything still holds; the caller holds again later.
  std::optional<workspaceManagerHold> hold = tryHoldManagerOwners(out);
  if (!hold) return Refuse("final-hold");
  hold->Release();
  return {"none", std::move(out)};
}

std::optional<workspaceManagerHold> tryHoldManagerOwners(const workspaceManagerCapture& capture) {
  const workspaceSourceCapture& c = capture.sources;
  if (c.coreStamps.empty()) return std::nullopt;
  workspaceManagerHold hold;
  hold.core = currentstate::TryHold(c.coreStamps);
  if (!hold.core) return std::nullopt;
  if (!c.coordinator || !c.document || !c.sources ||
      !c.coordinator->workspaceChildrenCurrent(canvas::CanvasDocument{c.document->ID, c.document->Epoch}, c.children)) {
    hold.Release();
    return std::nullopt;
  }
  hold.lifetime = c.sources->HoldInputLifetime(capture.lifetime.framework);
  if (!hold.lifetime) {
    hold.Release();
    return std::nullopt;
  }
  return hold;
}

std::optional<std::vector<v3::OwnedDisposition>> managerHiddenRows(const workspaceManagerCapture& capture) {
  const workspaceSourceCapture& c = capture.sources;
  if (!c.document) return std::nullopt;
  auto [focus, focus_err] = workspaceFocusOwnedDispositions(c.document->ID, c.document->Epoch, true, c.canvas_focus, c.custody);
  if (focus_err || !focus.focusComplete || c.custody.Active || !c.custody.Unsettled.empty()) return std::nullopt;
  for (const v3::SessionProjection& s : c.historical.Sessions) {
    if (!CanvasProtocol(s.Protocol) && s.Status != "disconnected" && s.Status != "failed") return std::nullopt;
  }
  std::vector<v3::OwnedDisposition> rows = cloneWorkspaceOwnedDispositions(c.historical.Owned);
  for (v3::OwnedDisposition& row : rows) {
    if (row.Issuer != "canvas-coordinator") {
      if (!row.Complete && !PromptOpenRow(row, capture)) return std::nullopt;
      continue;
    }
    std::optional<uint64_t> number = ResourceNumber(row.ResourceID);
    const CanvasFocusAllocation* found = nullptr;
    for (const CanvasFocusAllocation& a : c.canvas_focus.Allocations) {
      const canvas::CanvasResourceIdentity& id = a.allocation.Identity;
      if (number && id.ResourceID == *number && id.DocumentID == row.DocumentID && id.DocumentEpoch == row.DocumentEpoch &&
          id.SessionID == row.SessionID && id.SessionGeneration == row.Generation) {
        found = &a;
      }
    }
    if (!found) return std::nullopt;
    auto [active, released, settled] = focus.parentState(*number, found->FocusGate);
    if (!released || !settled) return std::nullopt;
    const canvas::CanvasOwnedAllocation& a = found->allocation;
    if (a.Operations.size() > kMaxHiddenOperations) return std::nullopt;
    for (const canvas::CanvasOwnedOperation& op : a.Operations) {
      bool done = op.State == canvas::kStateSucceeded || op.State == canvas::kStateSkipped || op.State == canvas::kStateRefused;
      if (op.ID == 0 || op.HadUnknown || op.HadUnsupported || !done) return std::nullopt;
    }
    const CanvasFocusGateObservation& g = found->FocusGate;
    if (!g.Qualified || g.State != 1 || g.Visible || g.Enabled || g.Installing) return std::nullopt;
    if (!Succeeded(a.Outcome.Hidden) || !Succeeded(a.Outcome.InputReleased) || (a.Outcome.HasGeometry && a.Outcome.Geometry.Visible))
      return std::nullopt;
    row.Complete = true;
  }
  return rows;
}

bool hiddenLocalChromeOwners(const std::shared_ptr<desktopstate::Document>& d, const std::vector<v3::OwnedDisposition>& required,
                             const std::optional<presentation::CertificatePrompt>& prompt, const v3::HistoricalSnapshot& snapshot) {
  if (!d || snapshot.ContextGeneration != d->Epoch) return false;
  auto succeeded = [](const std::optional<v3::OwnedCompletionFact>& f) { return f && f->State == "succeeded"; };
  for (const v3::OwnedDisposition& r : snapshot.Owned) {
    if (r.DocumentID != d->ID || r.DocumentEpoch != d->Epoch) return false;
    if (!r.Complete && !PromptOpenRow(r, d.get(), prompt)) return false;
    if (r.Issuer == "focus-arbiter" &&
        (r.LeaseState != "revoked" || !succeeded(r.Release) || !succeeded(r.OwnerRelease) || !r.Binding || r.Binding->GateState != "fenced")) {
      return false;
    }
    if (r.Issuer == "canvas-coordinator" && (r.Hidden != std::optional<bool>(true) || r.InputReleased != std::optional<bool>(true))) return false;
  }
  for (const v3::OwnedDisposition& want : required) {
    bool present = false;
    for (const v3::OwnedDisposition& r : snapshot.Owned) {
      present = present ||
                (r.Issuer == want.Issuer && r.ResourceID == want.ResourceID && r.DocumentID == want.DocumentID &&
                 r.DocumentEpoch == want.DocumentEpoch && r.SessionID == want.SessionID && r.Generation == want.Generation && r.Kind == want.Kind);
    }
    if (!present) return false;
  }
  return true;
}

bool hiddenManagerCapture(const std::vector<v3::OwnedDisposition>& required, const workspaceManagerCapture& capture) {
  std::optional<std::vector<v3::OwnedDisposition>> rows = managerHiddenRows(capture);
  if (!rows) return false;
  v3::HistoricalSnapshot snapshot = capture.sources.historical;
  snapshot.Owned = std::move(*rows);
  return hiddenLocalChromeOwners(capture.sources.document, required, capture.prompt, snapshot);
}

}  // namespace kiv::clients::workspace
