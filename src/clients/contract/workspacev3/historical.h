// The workspace historical snapshot: what the core last committed for a document, and the check
// that decides whether a snapshot may be published to a page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "clients/contract/workspacev3/chrome.h"
#include "clients/contract/workspacev3/owned.h"

namespace kiv::clients::contract::workspacev3 {

const Error& ErrInvalidHistoricalSnapshot();  // "invalid historical workspace snapshot"

struct Head {
  std::uint64_t AdmittedGeneration = 0;
  std::uint64_t CommittedGeneration = 0;
  std::uint64_t AuthorityRevision = 0;
  bool operator==(const Head&) const = default;
};

struct HistoricalLayout {
  std::string Arrangement;
  std::optional<std::string> FocusedSessionID;
  double DevicePixelRatio = 1;
  bool Modal = false;
  std::vector<Canvas> Canvases;
  std::vector<Region> Regions;
};

struct HistoricalOwnerCoverage {
  std::string Status;  // "complete" or "incomplete"
  std::uint64_t Revision = 0;
  std::string ReasonCode;
};

struct HistoricalPresentationEvidence {
  std::string Status;  // "known" or "unknown"
  std::uint64_t Revision = 0;
  std::string Route;
  std::optional<bool> Foreground;
  std::optional<bool> Protected;
  std::optional<std::uint64_t> ProtectionCycle;
  std::string ReasonCode;
};

struct HistoricalGeometryEvidence {
  std::string Status;
  std::uint64_t Revision = 0;
  std::optional<double> BackingScale;
  std::optional<double> CSSToPointRatio;
  std::string ReasonCode;
};

struct HistoricalPreparationGeometry {
  std::string Status;
  std::uint64_t Revision = 0;
  std::optional<double> BackingScale;
  std::string ReasonCode;
};

struct HistoricalPlacementEvidence {
  std::string Status;
  std::uint64_t Revision = 0;
  std::optional<std::uint64_t> GeometryEpoch;
  std::optional<std::uint64_t> FrameRevision;
  std::optional<std::uint64_t> MappingRevision;
  std::string ReasonCode;
};

struct HistoricalRendererPresentation {
  std::uint64_t RendererIntent = 0;
  std::uint64_t ProtectionCycle = 0;
  std::string Route;
  bool Foreground = false;
  bool Protected = false;
};

struct HistoricalSnapshot {
  std::optional<struct ChromeEvidence> ChromeEvidence;
  bool Historical = false;
  std::string State;  // "uninitialised" or "captured"
  std::uint64_t ContextGeneration = 0;
  std::uint64_t RendererIntentFloor = 0;
  struct Head Head;
  std::uint64_t SessionRevision = 0;
  std::vector<SessionProjection> Sessions;
  std::vector<OwnedDisposition> Owned;
  HistoricalOwnerCoverage OwnerCoverage;
  HistoricalPresentationEvidence PresentationEvidence;
  HistoricalGeometryEvidence GeometryEvidence;
  HistoricalPreparationGeometry PreparationGeometry;
  std::optional<HistoricalLayout> Layout;
  std::optional<HistoricalPlacementEvidence> PlacementEvidence;
  std::optional<HistoricalRendererPresentation> AdmittedRendererPresentation;
  std::optional<bool> CompleteJoin;
};

// Every failure gives the one fixed error.
Status ValidateHistoricalSnapshot(const HistoricalSnapshot& snapshot);
// The same rules but the owned rows' own check, for a snapshot whose rows the caller has just
// checked (ValidateOwnedResources of its Owned, ContextGeneration and Sessions, which passed)
// and not changed since: the result is then the full check's.
Status ValidateHistoricalSnapshotOfCheckedRows(const HistoricalSnapshot& snapshot);

}  // namespace kiv::clients::contract::workspacev3
