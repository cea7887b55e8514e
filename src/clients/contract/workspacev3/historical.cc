#include "clients/contract/workspacev3/historical.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <vector>

namespace kiv::clients::contract::workspacev3 {
namespace {

template <std::size_t N>
bool OneOf(std::string_view v, const std::array<std::string_view, N>& set) {
  for (std::string_view s : set) {
    if (s == v) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 6> kReasons{"retired", "unsupported", "not-initialized",
                                                   "owner-incomplete", "measurement-failed", "source-unavailable"};
constexpr std::array<std::string_view, 4> kRoutes{"manager", "session", "background", "closing"};
constexpr std::array<std::string_view, 5> kProtocols{"ssh", "vnc", "rdp", "stream", "terminal"};
constexpr std::array<std::string_view, 5> kStatuses{"connecting", "connected", "disconnecting", "disconnected",
                                                    "failed"};
constexpr std::array<std::string_view, 4> kArrangements{"tabs", "2x1", "1x2", "2x2"};
constexpr std::array<std::string_view, 10> kRegionKinds{"hud",     "menu",     "strip",      "toast",       "prompt",
                                                        "library", "edge-bar", "task-tools", "edge-handle", "pane-header"};

bool validReasonCode(const std::string& reason) { return OneOf(std::string_view(reason), kReasons); }
bool validRoute(const std::string& route) { return OneOf(std::string_view(route), kRoutes); }

bool Scale(const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0 && *v <= 8; }

bool validOwnerCoverage(const HistoricalOwnerCoverage& c) {
  if (c.Status == "complete") return c.Revision >= 1 && c.ReasonCode.empty();
  return c.Status == "incomplete" && validReasonCode(c.ReasonCode);
}

bool ValidPresentation(const HistoricalPresentationEvidence& p) {
  if (p.Status == "known") {
    return p.Revision >= 1 && validRoute(p.Route) && p.Foreground && p.Protected && p.ProtectionCycle &&
           p.ReasonCode.empty();
  }
  return p.Status == "unknown" && validReasonCode(p.ReasonCode) && p.Route.empty() && !p.Foreground && !p.Protected &&
         !p.ProtectionCycle;
}

bool ValidGeometry(const HistoricalGeometryEvidence& g) {
  if (g.Status == "known") return g.Revision >= 1 && Scale(g.BackingScale) && Scale(g.CSSToPointRatio) && g.ReasonCode.empty();
  return g.Status == "unknown" && validReasonCode(g.ReasonCode) && !g.BackingScale && !g.CSSToPointRatio;
}

bool ValidPreparation(const HistoricalPreparationGeometry& g) {
  if (g.Status == "known") {
    return g.Revision >= 1 && g.Revision <= kMaxCounter && Scale(g.BackingScale) && g.ReasonCode.empty();
  }
  return g.Status == "unknown" && g.Revision <= kMaxCounter && validReasonCode(g.ReasonCode) && !g.BackingScale;
}

bool ValidPlacement(const HistoricalPlacementEvidence& p) {
  if (p.Status == "known") {
    return p.Revision >= 1 && p.GeometryEpoch && p.FrameRevision && *p.FrameRevision != 0 && p.MappingRevision &&
           *p.MappingRevision != 0 && p.ReasonCode.empty();
  }
  return p.Status == "unknown" && validReasonCode(p.ReasonCode) && !p.GeometryEpoch && !p.FrameRevision &&
         !p.MappingRevision;
}

bool ValidSessions(const std::vector<SessionProjection>& sessions) {
  std::vector<std::string_view> ids;
  ids.reserve(sessions.size());
  for (const SessionProjection& s : sessions) {
    if (s.SessionID.empty() || s.Generation == 0 || !OneOf(std::string_view(s.Protocol), kProtocols) ||
        !OneOf(std::string_view(s.Status), kStatuses)) {
      return false;
    }
    ids.push_back(s.SessionID);
  }
  std::sort(ids.begin(), ids.end());
  return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

bool validHistoricalLayout(const HistoricalLayout& l, const std::vector<SessionProjection>& sessions) {
  if (!OneOf(std::string_view(l.Arrangement), kArrangements) || !std::isfinite(l.DevicePixelRatio) ||
      l.DevicePixelRatio <= 0 || l.DevicePixelRatio > 8 || l.Canvases.size() > 4 || l.Regions.size() > 32) {
    return false;
  }
  // At most 4 canvases and 32 regions: a repeat is looked for among the earlier ones.
  for (std::size_t i = 0; i < l.Canvases.size(); ++i) {
    const Canvas& c = l.Canvases[i];
    if (c.SessionID.empty() || c.Generation == 0 || (c.Kind != "native" && c.Kind != "dom") || !validRect(c.Rect)) {
      return false;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (l.Canvases[j].SessionID == c.SessionID) return false;
    }
  }
  for (std::size_t i = 0; i < l.Regions.size(); ++i) {
    const Region& r = l.Regions[i];
    if (r.ID.size() > 256 || !OneOf(std::string_view(r.Kind), kRegionKinds) || !validRect(r.Rect)) return false;
    for (std::size_t j = 0; !r.ID.empty() && j < i; ++j) {
      if (l.Regions[j].ID == r.ID) return false;
    }
  }
  if (!l.FocusedSessionID) return true;
  const std::string& focused = *l.FocusedSessionID;
  if (focused.empty()) return false;
  for (const SessionProjection& s : sessions) {
    if (s.SessionID != focused) continue;
    if (s.Generation == 0 || !s.Selected || !s.Eligible || s.Status != "connected") return false;
    for (const Canvas& c : l.Canvases) {
      if (c.SessionID == focused && c.Generation == s.Generation) return true;
    }
    return false;
  }
  return false;
}

bool allOwnedComplete(const std::vector<OwnedDisposition>& owned) {
  for (const OwnedDisposition& r : owned) {
    if (!r.Complete) return false;
  }
  return true;
}

bool Valid(const HistoricalSnapshot& h, bool rows_checked) {
  if (!h.Historical || h.ContextGeneration == 0) return false;
  if (!validOwnerCoverage(h.OwnerCoverage) || !ValidPresentation(h.PresentationEvidence) ||
      !ValidGeometry(h.GeometryEvidence) || !ValidPreparation(h.PreparationGeometry) || !ValidSessions(h.Sessions)) {
    return false;
  }
  if (!rows_checked && !ValidateOwnedResources(h.Owned, h.ContextGeneration, h.Sessions)) return false;
  if (h.State == "uninitialised") {
    if (h.ChromeEvidence && !ValidateChromeEvidence(h.ChromeEvidence, 0, h.Owned, Layout{})) return false;
    return !h.Layout && !h.PlacementEvidence && !h.AdmittedRendererPresentation && !h.CompleteJoin;
  }
  if (h.State != "captured") return false;
  if (!h.Layout || !h.PlacementEvidence || !h.AdmittedRendererPresentation || !h.CompleteJoin) return false;
  if (!validHistoricalLayout(*h.Layout, h.Sessions) || !ValidPlacement(*h.PlacementEvidence)) return false;
  const HistoricalRendererPresentation& renderer = *h.AdmittedRendererPresentation;
  if (renderer.RendererIntent == 0 || !validRoute(renderer.Route)) return false;
  const std::uint64_t epoch = h.PlacementEvidence->GeometryEpoch.value_or(0);
  if (!ValidateChromeEvidence(h.ChromeEvidence, epoch, h.Owned, h.Layout->Canvases, h.Layout->Regions)) return false;
  if (*h.CompleteJoin) {
    return h.ChromeEvidence && h.ChromeEvidence->Status == "known" && h.OwnerCoverage.Status == "complete" &&
           h.PresentationEvidence.Status == "known" && h.GeometryEvidence.Status == "known" &&
           h.PlacementEvidence->Status == "known" && allOwnedComplete(h.Owned);
  }
  return true;
}

}  // namespace

const Error& ErrInvalidHistoricalSnapshot() {
  static const Error err = Error::New("invalid historical workspace snapshot");
  return err;
}

Status ValidateHistoricalSnapshot(const HistoricalSnapshot& snapshot) {
  if (!Valid(snapshot, false)) return Fail(ErrInvalidHistoricalSnapshot());
  return Ok();
}

Status ValidateHistoricalSnapshotOfCheckedRows(const HistoricalSnapshot& snapshot) {
  if (!Valid(snapshot, true)) return Fail(ErrInvalidHistoricalSnapshot());
  return Ok();
}

}  // namespace kiv::clients::contract::workspacev3
