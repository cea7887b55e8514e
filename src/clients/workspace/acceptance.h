// The pieces of a join that the commit and the acceptance share: the deep equality of a join
// proof and its historical snapshot, the native presentation sample installed with a commit,
// the proposal of the frame, mapping and native presentation revisions, and the reservation of
// an acceptance offer on a record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "clients/canvas/coordinator.h"
#include "clients/contract/workspacev3/records.h"
#include "clients/focus/arbiter.h"
#include "clients/nativeconnect/presentation.h"
#include "clients/workspace/host.h"
#include "clients/workspace/placement.h"
#include "clients/workspace/producer.h"

namespace kiv::clients::workspace {

// Equal in every member, lists element by element, optional members present alike.
bool SameHistoricalSnapshot(const v3::HistoricalSnapshot& a, const v3::HistoricalSnapshot& b);
// The same document and binding instances, and every other member equal.
bool SameWorkspaceJoinProof(const workspaceJoinProof& a, const workspaceJoinProof& b);

// What a join's native presentation is sampled from: the presentation sample's binding, vector
// and native geometry, and the focus arbiter's custody of the document.
struct FactSources {
  std::shared_ptr<nativeconnect::PresentationBinding> binding;
  nativeconnect::PresentationVector vector;
  canvas::CanvasNativeGeometry geometry;
  focus::CustodySnapshot custody;
};

workspaceNativePresentationSample NativePresentationOf(const FactSources& sources, const std::string& route);

struct FactRevisions {
  uint64_t frame = 0;
  uint64_t mapping = 0;
  uint64_t nativePresentation = 0;
  uint64_t record_version = 0;
  workspaceNativePresentationSample sample;
};

// The revisions a commit of these facts would install: each starts from the record's and grows
// by one where the record's facts (or its native presentation) differ. Takes placementMu.
Result<FactRevisions> proposeWorkspaceFactRevisions(PlacementHost& host, const std::vector<workspaceFactCanvas>& frame_facts,
                                                             const std::vector<workspaceFactCanvas>& mapping_facts, const workspaceExecutionCopy& copy,
                                                             const FactSources& sources);

// What the acceptance prepares before it reserves: the offer, the record's joined proof it was
// built from, the record version it was built at, its fingerprint and the reservation to install.
struct PreparedAcceptance {
  v3::Offer offer;
  std::shared_ptr<workspaceJoinProof> joined;
  uint64_t record_version = 0;
  v3::Fingerprint fingerprint;
  std::optional<acceptanceReservation> reservation;
  bool ready = false;
};

// Installs the prepared reservation when every rule of the lane holds; answers the offer and
// true, or an empty offer and false with the record unchanged. placementMu held.
std::pair<v3::Offer, bool> reserveWorkspaceLocked(placementRecord* record, const placementMutation* mutation, const std::string& offer_id,
                                                  const std::vector<PreparedAcceptance>& prepared, const v3::AcceptanceIntent& intent,
                                                  const workspaceJoinProof& proof);

}  // namespace kiv::clients::workspace
