// The placement record's side of a joined layout's stage turns: once a layout is joined (the
// record holds a join proof and an acceptance reservation), a later frame of one of its canvases
// is mapped and revealed, or its geometry refreshed, under a native placement mutation of its own
// ("native.canvas.stage"). Here: the basis such a turn is admitted on (the record's proof and the
// reserved offer, checked against each other and against the canvas), the mutation queued for the
// turn with the placement id of the withdrawal it may need, and the wait until that mutation may
// run, which withdraws the outstanding offer first.
#pragma once

#include <cstdint>
#include <memory>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "clients/contract/workspacev3/records.h"
#include "clients/desktopstate/document.h"
#include "clients/workspace/host.h"
#include "clients/workspace/placement.h"

namespace kiv::clients::workspace {

inline constexpr const char* kNativeCanvasStageCommand = "native.canvas.stage";

// What a joined-layout turn is admitted on.
struct JoinedStageBasis {
  std::shared_ptr<placementRecord> record;
  // The record's proof as installed (a record replaces its proof whole, never edits it, so the
  // same instance is the same proof), and a copy of the reserved offer.
  std::shared_ptr<workspaceJoinProof> proof;
  v3::Offer offer;
  uint64_t gateVersion = 0;
  uint64_t version = 0;
  v3::Head head;
  uint64_t intentFloor = 0;  // the offer's renderer intent
};

// The proof's snapshot holds exactly one complete, active native surface of the canvas coordinator
// for this resource, and its layout a canvas of that session and generation.
bool nativeCanvasResourceInProof(const CanvasResourceIdentity& identity, const workspaceJoinProof& proof);

// The basis of a joined-layout request of the canvas `identity` of the document, whose native
// process is `process`: the record joined and reserved, no withdrawal, the proof operational for
// the document, the record's head and floor the proof's, the floor above the retired intents, the
// offer at that floor and head for this document, context and process, and the canvas one of the
// joined layout (the fingerprint of the proof's snapshot is the offer's, the resource in the proof).
// "WORKSPACE_MUTATION_NOT_ADMITTED" otherwise.
Result<JoinedStageBasis> JoinedLayoutStageBasis(PlacementHost& host, const std::shared_ptr<desktopstate::Document>& document, uint64_t process,
                                                const CanvasResourceIdentity& identity);

// Makes the turn's mutation (origin 2, "native.canvas.stage", id "native-canvas-…", withdrawal id
// "native-withdrawal-…", bound to `turn`) and queues it on the basis' record while that record is
// still as the basis saw it. The answer is the queued mutation (active or pending);
// "WORKSPACE_MUTATION_NOT_ADMITTED" when it was not queued.
Result<std::shared_ptr<placementMutation>> QueueJoinedStageMutation(PlacementHost& host, const JoinedStageBasis& basis,
                                                                    const std::shared_ptr<uiprocessor::NativeDocument>& native,
                                                                    const std::shared_ptr<NativeStageTurnBinding>& turn);

// Waits, within 5 s of `ctx`, until the mutation is the record's active mutation at its gate version
// with no reservation and no withdrawal. While it is the first pending mutation of an idle record
// with an offer outstanding, the offer's withdrawal is prepared under the mutation's withdrawal id
// and published ("workspace.acceptance.withdrawal"); the page's ack of it lets the mutation be
// promoted. False when the mutation finished, its record or document moved, the session ended
// (`session_done`), the time ran out or the publication failed.
bool AwaitJoinedStageMutation(PlacementHost& host, const Context& ctx, const std::shared_ptr<placementMutation>& mutation,
                              const std::shared_ptr<sync::Signal>& session_done);

}  // namespace kiv::clients::workspace
