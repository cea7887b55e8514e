// Workspace v3 geometry and chrome evidence: the page's account of its chrome for one geometry
// epoch, and the check that evidence fits the current layout and owned resources.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "clients/contract/workspacev3/owned.h"

namespace kiv::clients::contract::workspacev3 {

const Error& ErrInvalidNativeChromeEvidence();  // "invalid native chrome evidence"

struct Rect {
  double Left = 0;
  double Top = 0;
  double Width = 0;
  double Height = 0;
  bool operator==(const Rect&) const = default;
};

struct Canvas {
  std::string SessionID;
  std::uint64_t Generation = 0;
  std::string Kind;  // "native" or "dom"
  struct Rect Rect;
};

struct Region {
  std::string ID;
  std::string Kind;
  struct Rect Rect;
};

struct Layout {
  std::string Arrangement;
  std::string FocusedSessionID;
  double DevicePixelRatio = 1;
  bool Modal = false;
  std::vector<Canvas> Canvases;
  std::vector<Region> Regions;
};

struct ChromeRegion {
  std::string ID;
  std::string Kind;
  std::string Role;  // "reserved" or "transient"
  Rect VisualRect;
  std::optional<Rect> HitRect;
  std::optional<FocusAllocationRef> Allocation;
  bool operator==(const ChromeRegion&) const = default;
};

struct ProtectedChromeBoundary {
  std::string ID;
  std::uint64_t ProtectionCycle = 0;
  Rect VisualRect;
  Rect InputRect;
  bool operator==(const ProtectedChromeBoundary&) const = default;
};

struct ChromeEvidence {
  std::string Status;  // "known", "unknown" or "unsupported"
  std::string ReasonCode;
  std::string TransientMode;  // "reserved" or "composited"
  std::uint64_t MaxVisibleNativePanes = 0;
  std::uint64_t ChromeRevision = 0;
  std::uint64_t GeometryEpoch = 0;
  std::uint64_t OwnerEpoch = 0;
  std::optional<Rect> Viewport;
  std::vector<ChromeRegion> Regions;
  std::optional<ProtectedChromeBoundary> ProtectedBoundary;
  bool operator==(const ChromeEvidence&) const = default;
};

// Left and top finite and at least 0; width and height finite, above 0 and at most 16,384.
bool validRect(const Rect& r);

// Evidence (or none) against geometry epoch `geometry_epoch`, the owned list and the layout.
Status ValidateChromeEvidence(const std::optional<ChromeEvidence>& evidence, std::uint64_t geometry_epoch,
                              std::span<const OwnedDisposition> owned, const Layout& layout);
// The same against a layout's canvases and regions as they stand in another record.
Status ValidateChromeEvidence(const std::optional<ChromeEvidence>& evidence, std::uint64_t geometry_epoch,
                              std::span<const OwnedDisposition> owned, std::span<const Canvas> canvases,
                              std::span<const Region> regions);

// An independent copy: the records hold their members by value, so nothing is shared.
std::optional<ChromeEvidence> CloneChromeEvidence(const std::optional<ChromeEvidence>& evidence);
// Equal member by member; two absent values are equal, absent and present are not.
bool SameChromeEvidence(const std::optional<ChromeEvidence>& a, const std::optional<ChromeEvidence>& b);

}  // namespace kiv::clients::contract::workspacev3
