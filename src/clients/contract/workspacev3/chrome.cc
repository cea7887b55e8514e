#include "clients/contract/workspacev3/chrome.h"

#include <array>
#include <cmath>
#include <set>
#include <string_view>

namespace kiv::clients::contract::workspacev3 {
bool validRect(const Rect& r) {
  return std::isfinite(r.Left) && std::isfinite(r.Top) && std::isfinite(r.Width) && std::isfinite(r.Height) &&
         r.Left >= 0 && r.Top >= 0 && r.Width > 0 && r.Width <= 16384 && r.Height > 0 && r.Height <= 16384;
}

namespace {

bool rectInside(const Rect& a, const Rect& b) {
  return validRect(a) && validRect(b) && a.Left >= b.Left && a.Top >= b.Top && b.Left + b.Width >= a.Left + a.Width &&
         b.Top + b.Height >= a.Top + a.Height;
}

// Touching edges do not overlap.
bool rectOverlap(const Rect& a, const Rect& b) {
  return a.Left < b.Left + b.Width && b.Left < a.Left + a.Width && a.Top < b.Top + b.Height && b.Top < a.Top + a.Height;
}

bool chromeCounter(std::uint64_t v) { return v >= 1 && v <= kMaxCounter; }

bool IdBytes(const std::string& id) { return !id.empty() && id.size() <= 256; }

bool validProtectedChromeBoundary(const ProtectedChromeBoundary& b) {
  return IdBytes(b.ID) && chromeCounter(b.ProtectionCycle) && rectInside(b.VisualRect, b.InputRect);
}

constexpr std::array<std::string_view, 6> kReasonCodes{"retired", "unsupported", "not-initialized",
                                                       "owner-incomplete", "measurement-failed", "source-unavailable"};

template <std::size_t N>
bool OneOf(std::string_view v, const std::array<std::string_view, N>& set) {
  for (std::string_view s : set) {
    if (s == v) return true;
  }
  return false;
}

// The two lists of a layout the chrome evidence is checked against.
struct LayoutLists {
  std::span<const Canvas> Canvases;
  std::span<const Region> Regions;
};

// No layout region over a native canvas.
bool LayoutKeepsClearOfNativeCanvases(const LayoutLists& layout) {
  for (const Region& region : layout.Regions) {
    for (const Canvas& canvas : layout.Canvases) {
      if (canvas.Kind == "native" && rectOverlap(region.Rect, canvas.Rect)) return false;
    }
  }
  return true;
}

bool RoleFitsKind(std::string_view kind, std::string_view role) {
  if (kind == "hud" || kind == "menu" || kind == "toast") return role == "reserved" || role == "transient";
  constexpr std::array<std::string_view, 6> kReservedOnly{"strip", "library", "edge-bar", "task-tools", "edge-handle",
                                                          "pane-header"};
  return OneOf(kind, kReservedOnly) && role == "reserved";
}

bool AllocationHolds(const FocusAllocationRef& a, std::span<const OwnedDisposition> owned, const LayoutLists& layout) {
  int matches = 0;
  for (const OwnedDisposition& r : owned) {
    if (r.Issuer != a.Issuer || r.ResourceID != a.ResourceID || r.DocumentID != a.DocumentID ||
        r.DocumentEpoch != a.DocumentEpoch || r.SessionID != a.SessionID || r.Generation != a.Generation) {
      continue;  // another resource, or the same one of another generation
    }
    if (r.Disposition != "active") return false;
    ++matches;
  }
  if (matches != 1 || a.Issuer != "canvas-coordinator") return false;
  for (const Canvas& c : layout.Canvases) {
    if (c.SessionID == a.SessionID && c.Generation == a.Generation) return true;
  }
  return false;
}

bool Known(const ChromeEvidence& e, std::uint64_t geometry_epoch, std::span<const OwnedDisposition> owned,
           const LayoutLists& layout) {
  if (!e.ReasonCode.empty() || !chromeCounter(e.OwnerEpoch) || !chromeCounter(e.ChromeRevision) ||
      !chromeCounter(e.GeometryEpoch) || e.GeometryEpoch != geometry_epoch || e.MaxVisibleNativePanes < 1 ||
      e.MaxVisibleNativePanes > 4 || !e.Viewport || !validRect(*e.Viewport) || e.Regions.size() > 32) {
    return false;
  }
  const bool composited = e.TransientMode == "composited";
  if (!(composited || e.TransientMode == "reserved") || (composited && e.MaxVisibleNativePanes > 2)) return false;
  const Rect& viewport = *e.Viewport;
  std::uint64_t native = 0;
  for (const Canvas& c : layout.Canvases) {
    if (!rectInside(c.Rect, viewport)) return false;
    native += c.Kind == "native" ? 1 : 0;
  }
  if (native > e.MaxVisibleNativePanes) return false;
  const ProtectedChromeBoundary* boundary = e.ProtectedBoundary ? &*e.ProtectedBoundary : nullptr;
  if (boundary != nullptr && (!composited || !validProtectedChromeBoundary(*boundary) ||
                              !rectInside(boundary->VisualRect, viewport) || !(boundary->InputRect == viewport))) {
    return false;
  }
  for (const Region& r : layout.Regions) {
    if (r.Kind == "prompt" && (boundary == nullptr || !rectInside(r.Rect, boundary->VisualRect))) return false;
  }
  std::set<std::string> ids;
  for (const ChromeRegion& r : e.Regions) {
    if (!IdBytes(r.ID) || !ids.insert(r.ID).second || !RoleFitsKind(r.Kind, r.Role)) return false;
    if (!rectInside(r.VisualRect, viewport) || (r.HitRect && !rectInside(*r.HitRect, r.VisualRect))) return false;
    if (boundary != nullptr &&
        (r.ID == boundary->ID || (r.Role == "transient" && rectOverlap(r.VisualRect, boundary->VisualRect)))) {
      return false;
    }
    if (r.Allocation && !AllocationHolds(*r.Allocation, owned, layout)) return false;
    for (const Canvas& c : layout.Canvases) {
      if (c.Kind == "native" && rectOverlap(r.VisualRect, c.Rect) && (r.Role == "reserved" || !composited)) return false;
    }
  }
  return true;
}

}  // namespace

const Error& ErrInvalidNativeChromeEvidence() {
  static const Error err = Error::New("invalid native chrome evidence");
  return err;
}

Status ValidateChromeEvidence(const std::optional<ChromeEvidence>& evidence, std::uint64_t geometry_epoch,
                              std::span<const OwnedDisposition> owned, const Layout& layout) {
  return ValidateChromeEvidence(evidence, geometry_epoch, owned, layout.Canvases, layout.Regions);
}

Status ValidateChromeEvidence(const std::optional<ChromeEvidence>& evidence, std::uint64_t geometry_epoch,
                              std::span<const OwnedDisposition> owned, std::span<const Canvas> canvases,
                              std::span<const Region> regions) {
  const LayoutLists layout{canvases, regions};
  bool ok = false;
  if (!evidence) {
    ok = LayoutKeepsClearOfNativeCanvases(layout);
  } else if (evidence->Status != "known") {
    const ChromeEvidence& e = *evidence;
    ok = (e.Status == "unknown" || e.Status == "unsupported") && OneOf(std::string_view(e.ReasonCode), kReasonCodes) &&
         e.TransientMode.empty() && e.ChromeRevision == 0 && e.GeometryEpoch == 0 && e.OwnerEpoch == 0 &&
         e.MaxVisibleNativePanes == 0 && !e.Viewport && e.Regions.empty() && !e.ProtectedBoundary &&
         LayoutKeepsClearOfNativeCanvases(layout);
  } else {
    ok = Known(*evidence, geometry_epoch, owned, layout);
  }
  if (!ok) return Fail(ErrInvalidNativeChromeEvidence());
  return Ok();
}

std::optional<ChromeEvidence> CloneChromeEvidence(const std::optional<ChromeEvidence>& evidence) { return evidence; }

bool SameChromeEvidence(const std::optional<ChromeEvidence>& a, const std::optional<ChromeEvidence>& b) {
  return a == b;
}

}  // namespace kiv::clients::contract::workspacev3
