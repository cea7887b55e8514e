// Rows and evidence the workspace checks' tests build their cases from.
#pragma once

#include <string>

#include "clients/contract/workspacev3/chrome.h"
#include "clients/contract/workspacev3/owned.h"

namespace kiv::clients::contract::workspacev3::testing {

// A canvas-coordinator native surface with every physical fact present.
inline OwnedDisposition NativeSurface(std::string id, std::uint64_t epoch, std::string session,
                                      std::uint64_t generation, std::string disposition) {
  OwnedDisposition r;
  r.ResourceID = std::move(id);
  r.Issuer = "canvas-coordinator";
  r.DocumentID = "doc-1";
  r.DocumentEpoch = epoch;
  r.SessionID = std::move(session);
  r.Generation = generation;
  r.Kind = "native-surface";
  r.Disposition = std::move(disposition);
  r.Hidden = false;
  r.InputReleased = false;
  r.Closed = false;
  r.ObserverDetached = false;
  return r;
}

// Known evidence in reserved mode with counters of 1, no regions and no boundary.
inline ChromeEvidence KnownEvidence(std::uint64_t geometry_epoch, std::uint64_t panes, Rect viewport) {
  ChromeEvidence e;
  e.Status = "known";
  e.TransientMode = "reserved";
  e.MaxVisibleNativePanes = panes;
  e.ChromeRevision = 1;
  e.GeometryEpoch = geometry_epoch;
  e.OwnerEpoch = 1;
  e.Viewport = viewport;
  return e;
}

}  // namespace kiv::clients::contract::workspacev3::testing
