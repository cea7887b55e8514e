// Suspension and resume, keyboard recovery, and the certificate review placement of a hide
// request for a replaced session.
#include <set>

#include "clients/canvas/coordinator.h"

namespace kiv::clients::canvas {

// ---- suspension ----

Status canvasCoordinator::Suspend() {
  return dispatch([this]() -> Status {
    std::vector<std::shared_ptr<canvasEntry>> list;
    {
      std::lock_guard g(mu_);
      for (const auto& [d, e] : entries) list.push_back(e);
    }
    for (const auto& e : list) {
      RevokeInput(e);
      mu_.ReadLock();
      std::shared_ptr<canvasSurface> surface = e->surface;
      mu_.ReadUnlock();
      if (auto* focus = dynamic_cast<InputFocusSurface*>(surface.get())) {
        {
          std::lock_guard g(mu_);
          e->regionRestoreRequired = true;
        }
        if (Status s = focus->EndInputFocus(); !s) return s;
      }
      if (surface) {
        if (Status s = ownedFrame(e, false, false, 0, 0, 1, 1, 1); !s) return s;
      }
    }
    return Ok();
  });
}

void canvasCoordinator::Resume() {
  std::vector<CanvasDocument> documents;
  {
    std::lock_guard g(mu_);
    for (const auto& [d, e] : entries) documents.push_back(d);
  }
  auto* restoration = dynamic_cast<RendererRestorationBackend*>(backend_.get());
  for (const CanvasDocument& d : documents) {
    if (!restoration) {
      refresh(d, nullptr);
      continue;
    }
    Status s = dispatch([this, restoration, d]() -> Status {
      if (!runtime_ || !runtime_->DocumentCurrent(d)) return Fail(DocumentAuthorityRevoked());
      return restoration->RequestRendererRestoration(runtime_->Window(d));
    });
    if (!s) recordCloseError(s.error());
  }
}

// ---- keyboard recovery ----

void canvasCoordinator::bindKeyboardRecovery(const CanvasDocument& document, const std::string& session, uint64_t generation,
                                             const std::shared_ptr<canvasSurface>& surface) {
  auto* binding = dynamic_cast<KeyboardRecoveryBindingSurface*>(surface.get());
  if (!binding || !runtime_) return;
  std::shared_ptr<kivsession::KeyboardRecovery> recovery = runtime_->KeyboardRecoveryFor(document, session);
  if (!recovery) return;
  std::weak_ptr<CanvasRuntime> runtime = runtime_;
  binding->SetKeyboardRecovery(recovery, generation, [runtime, document] {
    auto r = runtime.lock();
    return r && r->KeyboardNoEditable(document);
  });
}

void canvasCoordinator::PrepareKeyboardRecovery(const CanvasDocument& document, const std::string& session, uint64_t generation) {
  std::vector<std::shared_ptr<canvasSurface>> list;
  mu_.ReadLock();
  if (auto it = entries.find(document); it != entries.end() && it->second->sessionID == session && it->second->generation == generation) {
    list.push_back(it->second->surface);
  }
  for (const auto& [rid, a] : allocations) {
    const std::shared_ptr<canvasEntry>& e = a->entry;
    if (e && e->workspaceOwned && e->document == document && e->sessionID == session && e->generation == generation) list.push_back(e->surface);
  }
  mu_.ReadUnlock();
  for (const auto& s : list) {
    if (auto* p = dynamic_cast<KeyboardRecoveryPreparingSurface*>(s.get())) p->PrepareKeyboardRecovery();
  }
}

void canvasCoordinator::RestoreKeyboardRecovery(const CanvasDocument& document) {
  std::vector<std::shared_ptr<canvasSurface>> list;
  std::set<canvasSurface*> seen;
  auto add = [&](const std::shared_ptr<canvasSurface>& s) {
    if (s && seen.insert(s.get()).second) list.push_back(s);
  };
  mu_.ReadLock();
  if (auto it = entries.find(document); it != entries.end()) add(it->second->surface);
  for (const auto& [rid, a] : allocations) {
    if (a->entry && a->entry->document == document) add(a->entry->surface);
  }
  mu_.ReadUnlock();
  for (const auto& s : list) {
    if (auto* r = dynamic_cast<RepaintInputSurface*>(s.get())) r->RestoreInputAfterRepaint();
  }
}

// ---- certificate review placement ----

Result<DesktopCanvasRectResult> applyCanvasReviewPlacement(const Context& ctx, const std::shared_ptr<desktopstate::CanvasHost>& host,
                                                           const CanvasDocument& document, const CanvasRectRequest& request) {
  auto* coordinator = dynamic_cast<canvasCoordinator*>(host.get());
  // Apply is the coordinator's own: a host of another kind has no canvas to place.
  if (!coordinator) return Fail(CanvasUnavailable());
  Result<DesktopCanvasRectResult> applied = coordinator->Apply(ctx, document, request);
  if (!applied) return applied;
  DesktopCanvasRectResult result = *applied;
  if (result.Applied || request.Visible || !coordinator->has_backend()) return result;
  Status s = coordinator->ReviewHiddenPlacement(ctx, document, request, result);
  if (!s) return Fail(s.error());
  return result;
}

Status canvasCoordinator::ReviewHiddenPlacement(const Context& ctx, const CanvasDocument& document, const CanvasRectRequest& request,
                                               DesktopCanvasRectResult& result) {
  return dispatch([&]() -> Status {
    if (ctx.Err() || document.id.empty() || !runtime_ || !runtime_->DocumentCurrent(document) ||
        request.ContextGeneration != static_cast<int64_t>(document.epoch)) {
      return Fail(DocumentAuthorityRevoked());
    }
    const uint64_t generation = request.Generation > 0 ? static_cast<uint64_t>(request.Generation) : 0;
    bool allocated = false, eligible = false;
    {
      std::lock_guard g(mu_);
      for (const auto& [rid, a] : allocations) {
        if (a->document == document && a->value.Identity.SessionID == request.SessionID && a->value.Identity.SessionGeneration == generation) {
          allocated = true;
        }
      }
      auto hw = highWater.find(document);
      auto it = entries.find(document);
      eligible = !closed && !ledgerUnknown && request.LayoutGeneration > (hw == highWater.end() ? 0 : hw->second) &&
                 (it == entries.end() || (it->second->sessionID == request.SessionID && it->second->generation == generation));
    }
    if (!allocated || !eligible || runtime_->rdpCanvasGenerationCurrent(document, request.SessionID, generation)) return Ok();
    sessions::Event event;
    event.Snapshot.ID = request.SessionID;
    if (Status s = applyEvent(event); !s) return s;
    if (Status s = CloseError(); !s) return s;
    std::lock_guard g(mu_);
    if (!entries.count(document) && !closed && !ledgerUnknown && runtime_->DocumentCurrent(document) && !ctx.Err()) {
      result.Applied = true;
      result.Visible = false;
    }
    return Ok();
  });
}

}  // namespace kiv::clients::canvas
