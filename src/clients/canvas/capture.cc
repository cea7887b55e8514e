// Workspace capture: one consistent picture of a document's canvases and the stamps that prove
// nothing has moved since.
#include <typeinfo>

#include "clients/canvas/coordinator.h"

namespace kiv::clients::canvas {

const Error& CurrentnessSourceUnavailable() {
  static const Error e = Error::New("canvas currentness source unavailable");
  return e;
}

bool sameWorkspaceSurface(const std::shared_ptr<canvasSurface>& a, const std::shared_ptr<canvasSurface>& b) {
  if (!a || !b) return !a && !b;
  return typeid(*a) == typeid(*b) && a.get() == b.get();
}

std::optional<currentstate::Stamp> canvasCoordinator::CanvasCurrentnessStamp() {
  if (!mu_.Frontier()) return std::nullopt;
  return mu_.Frontier()->Capture();
}

Result<std::vector<workspaceCanvasChild>> canvasCoordinator::workspaceChildren(const CanvasDocument& document) {
  std::vector<workspaceCanvasChild> children;
  bool missing = false;
  mu_.ReadLock();
  for (const auto& [rid, a] : allocations) {
    if (a->document != document) continue;
    if (!a->entry) {
      missing = true;
      break;
    }
    children.push_back({a, a->entry, a->entry->input, a->entry->surface});
  }
  mu_.ReadUnlock();
  if (missing || children.size() > kMaxWorkspaceChildren) return Fail(CurrentnessSourceUnavailable());
  return children;
}

bool canvasCoordinator::workspaceChildrenCurrent(const CanvasDocument& document, const std::vector<workspaceCanvasChild>& children) {
  if (!mu_.TryReadLock()) return false;
  size_t matched = 0;
  bool all = true;
  for (const auto& [rid, a] : allocations) {
    if (a->document != document) continue;
    bool found = false;
    for (const workspaceCanvasChild& c : children) {
      if (c.allocation == a && a->entry && c.entry == a->entry && c.gate == a->entry->input &&
          sameWorkspaceSurface(c.surface, a->entry->surface)) {
        found = true;
        break;
      }
    }
    if (!found) {
      all = false;
      break;
    }
    ++matched;
  }
  mu_.ReadUnlock();
  return all && matched == children.size();
}

std::pair<WorkspaceCanvasCapture, Status> canvasCoordinator::captureWorkspaceCanvas(const CanvasDocument& document) {
  auto refuse = [](const Error& e) { return std::pair{WorkspaceCanvasCapture{}, Status(Fail(e))}; };
  if (document.id.empty() || !runtime_ || !runtime_->DocumentCurrent(document) || !mu_.Frontier()) return refuse(CurrentnessSourceUnavailable());
  for (int attempt = 0; attempt < kCaptureAttempts; ++attempt) {
    std::optional<currentstate::Stamp> own = CanvasCurrentnessStamp();
    if (!own) continue;
    Result<std::vector<workspaceCanvasChild>> children = workspaceChildren(document);
    if (!children) return refuse(children.error());
    WorkspaceCanvasCapture capture;
    capture.stamps.push_back(*own);
    bool complete = true, abandoned = false;
    for (const workspaceCanvasChild& c : *children) {
      if (c.gate) {
        auto* authority = dynamic_cast<ArbiterInputAuthority*>(c.gate.get());
        if (!authority || !authority->frontier()) {
          complete = false;
        } else if (std::optional<currentstate::Stamp> s = authority->frontier()->Capture()) {
          capture.stamps.push_back(*s);
        } else {
          abandoned = true;
          break;
        }
      }
      auto* completion = dynamic_cast<kivsession::CanvasCompletionSurface*>(c.surface.get());
      if (!completion) {
        complete = false;
        continue;
      }
      auto [stamps, reported] = completion->CanvasCurrentnessStamps();
      if (!reported) {
        complete = false;
        continue;
      }
      if (stamps.empty()) {
        abandoned = true;
        break;
      }
      if (stamps.size() != 2) return refuse(CurrentnessSourceUnavailable());
      for (const currentstate::Stamp& s : stamps) {
        if (!s.Valid()) return refuse(CurrentnessSourceUnavailable());
        capture.stamps.push_back(s);
      }
    }
    if (abandoned) continue;
    Result<CanvasOwnedSnapshot> snapshot = OwnedSnapshot(document);
    if (!snapshot) return refuse(snapshot.error());
    capture.snapshot = std::move(*snapshot);
    capture.children = std::move(*children);
    bool stable = false;
    if (std::optional<currentstate::Hold> hold = currentstate::TryHold(capture.stamps)) {
      stable = workspaceChildrenCurrent(document, capture.children);
    }
    if (!stable) continue;
    if (!complete) return {std::move(capture), Fail(CurrentnessSourceUnavailable())};
    return {std::move(capture), Ok()};
  }
  return refuse(CurrentnessChanged());
}

std::pair<std::pair<std::vector<currentstate::Stamp>, CanvasOwnedSnapshot>, Status> canvasCoordinator::CanvasOwnedSnapshotWithCurrentness(
    const CanvasDocument& document) {
  auto [capture, err] = captureWorkspaceCanvas(document);
  return {{std::move(capture.stamps), std::move(capture.snapshot)}, err};
}

}  // namespace kiv::clients::canvas
