// Native canvas registrations and their stage turns: the native side of a session asks, through
// its registration, for the preparation, mapping, reveal or geometry refresh of a pinned frame;
// the registration checks the request against its floors and enqueues it as a stage of a turn in
// the allocation's stage maps.
//
// The stage maps keep the first operation of a key for as long as the key can be asked again (a
// key below the registration's floors leaves them at the next request).
//
// Locks: a registration's `requestMu` serialises its requests (floor check, enqueue and floor
// update are one step); the stage maps' `mu` stands for the coordinator's lock and is taken alone,
// never with the placement lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "clients/contract/workspacev3/historical.h"
#include "clients/kivsession/canvas.h"
#include "clients/uiprocessor/workspace.h"

namespace kiv::clients::presentation {

namespace wv3 = contract::workspacev3;
using kivsession::CanvasNativeStageKind;
using kivsession::CanvasNativeStageRequest;
using kivsession::CanvasRequestDisposition;
using kivsession::CanvasSurfaceIdentity;
using kivsession::PinnedCanvasFrameReference;

inline constexpr CanvasNativeStageKind kStageMapping = 1;
inline constexpr CanvasNativeStageKind kStageReveal = 2;
inline constexpr CanvasNativeStageKind kStageGeometry = 3;
inline constexpr CanvasNativeStageKind kStagePreparation = 4;

// The coordinator operation kind of a stage kind (0 for any other kind).
std::uint8_t CoordinatorOperationKind(CanvasNativeStageKind kind);

struct nativeCanvasStageKey {
  std::uint64_t RegistrationID = 0;
  CanvasNativeStageKind Kind = 0;
  std::uint64_t SourceRevision = 0;
  std::uint64_t ObservationRevision = 0;
  const void* Frame = nullptr;  // compared by identity of the reference
  auto operator<=>(const nativeCanvasStageKey&) const = default;
};

struct nativeCanvasStageTurn;

struct nativeCanvasStageOperation {
  CanvasNativeStageRequest request;
  std::weak_ptr<nativeCanvasStageTurn> turn;
  std::atomic<bool> started{false};  // claimed once, inside the processor's fence
  std::atomic<bool> settled{false};  // swapped by the first settle
};

// Where a turn's stages run: on the first join of the admitted layout execution or on a joined
// layout, with the placement basis captured when the turn was made.
struct NativeStageBasis {
  bool firstJoin = false;
  const void* execution = nullptr;  // first join
  std::string offer_id;              // joined layout
  std::uint64_t gateVersion = 0;
  wv3::Head head;
  std::uint64_t intentFloor = 0;
  // Joined layout: the record's join proof instance the basis was taken on (a record replaces its
  // proof whole, so the same instance is the same proof); a reveal joins only a turn of it.
  const void* proof = nullptr;
  // The host's own record of the basis, kept with the turn (it keeps `proof` alive).
  std::shared_ptr<const void> detail;
  // The processor's fence captured with the basis: a new turn's own fence; a reveal joins only a
  // turn whose fence has the same admission as its own.
  std::optional<uiprocessor::NativeWorkspaceFence> fence;
};

struct nativeCanvasStageTurn {
  std::uint64_t registrationID = 0;
  NativeStageBasis basis;
  std::uint64_t sourceFrame = 0;
  std::uint64_t observation = 0;
  PinnedCanvasFrameReference frame;
  bool geometryOnly = false;
  std::atomic<bool> started{false};  // some stage of the turn started
  std::map<CanvasNativeStageKind, std::shared_ptr<nativeCanvasStageOperation>> stages;  // guarded by the maps' mu
  bool finished = false;                                                               // guarded by the maps' mu
  bool ready = false;                                                                  // guarded by the maps' mu
};

// The stage maps of one canvas allocation.
struct NativeStageMaps {
  std::mutex mu;
  std::map<nativeCanvasStageKey, std::uint64_t> nativeStageIDs;                   // guarded by mu
  std::map<std::uint64_t, std::shared_ptr<nativeCanvasStageTurn>> nativeTurns;    // guarded by mu
};

class nativeCanvasRegistration;

// What enqueueing needs of the host, the placement record and the coordinator's ledger.
class NativeStageHost {
 public:
  virtual ~NativeStageHost() = default;
  // The registration is the host's, active, its documents current, its profile the host's and the
  // processor's, and the processor's fence capturable.
  virtual bool RegistrationCurrent(const nativeCanvasRegistration& registration) = 0;
  // The placement basis of a request of this kind: a first join or a joined layout; none when
  // neither admits it.
  virtual std::optional<NativeStageBasis> PlacementBasis(const nativeCanvasRegistration& registration,
                                                         CanvasNativeStageKind kind) = 0;
  // Records a pending operation of the stage kind in the registration's allocation's ledger (the
  // allocation still the registration's); 0 when refused or the ledger cannot take it. Called with
  // the registration's stage maps locked.
  virtual std::uint64_t RecordCanvasOperation(const nativeCanvasRegistration& registration, CanvasNativeStageKind kind) = 0;
  // Settles a recorded operation that never started (with "WORKSPACE_MUTATION_NOT_ADMITTED").
  virtual void SettleUnstarted(const nativeCanvasRegistration& registration, nativeCanvasStageTurn& turn,
                               nativeCanvasStageOperation& operation, kivsession::CanvasCompletionState state) = 0;
  // A new turn's first stage: registered on its execution (first join) or its native mutation
  // queued (joined layout), and its task started; false when refused.
  virtual bool StartTurn(nativeCanvasRegistration& registration, const std::shared_ptr<nativeCanvasStageTurn>& turn,
                         const std::shared_ptr<nativeCanvasStageOperation>& operation) = 0;
  // A stage that joined a turn already running or waiting: registered on the first join's
  // execution, and the turn told when it became ready; false when refused.
  virtual bool JoinTurn(nativeCanvasRegistration& registration, const std::shared_ptr<nativeCanvasStageTurn>& turn,
                        const std::shared_ptr<nativeCanvasStageOperation>& operation) = 0;
};

class nativeCanvasRegistration {
 public:
  nativeCanvasRegistration(CanvasSurfaceIdentity identity, std::shared_ptr<kivsession::CanvasNativeStageSurface> surface,
                           std::shared_ptr<NativeStageMaps> maps, NativeStageHost& host);

  CanvasRequestDisposition RequestPreparation(const PinnedCanvasFrameReference& frame, std::uint64_t source);
  CanvasRequestDisposition RequestMapping(const PinnedCanvasFrameReference& frame, std::uint64_t source);
  CanvasRequestDisposition RequestReveal(const PinnedCanvasFrameReference& frame, std::uint64_t source);
  CanvasRequestDisposition RequestGeometryRefresh(std::uint64_t observation);
  // The common body of the three frame requests; also used by turns for the next stage of a frame.
  CanvasRequestDisposition requestFrame(CanvasNativeStageKind kind, const PinnedCanvasFrameReference& frame,
                                        std::uint64_t source);

  const CanvasSurfaceIdentity identity;
  const std::shared_ptr<kivsession::CanvasNativeStageSurface> surface;
  // The workspace profile the registration was made under, set by its maker before it is active;
  // stages are asked for only under a selected profile (2 or 3) that is still the processor's.
  uiprocessor::NativeWorkspaceProfile profile;
  std::atomic<std::uint32_t> state{0};  // 2: active
  std::atomic<std::uint64_t> presentedFrame{0};
  std::atomic<std::uint64_t> latestFrame{0};
  std::atomic<std::uint64_t> latestObservation{0};
  kivsession::CanvasQualifiedDiagnostics diagnostics;
  // The stage maps; their lock also guards the turns' `stages`, `finished` and `ready`.
  const std::shared_ptr<NativeStageMaps>& maps() const { return maps_; }

 private:
  friend CanvasRequestDisposition enqueueNativeCanvasStage(nativeCanvasRegistration& registration,
                                                           const CanvasNativeStageRequest& request);
  std::mutex requestMu;
  PinnedCanvasFrameReference latestFrameRef;  // guarded by requestMu
  const std::shared_ptr<NativeStageMaps> maps_;
  NativeStageHost& host_;
};

// Admits one stage request of a registration; see the registration's request operations.
CanvasRequestDisposition enqueueNativeCanvasStage(nativeCanvasRegistration& registration,
                                                  const CanvasNativeStageRequest& request);

}  // namespace kiv::clients::presentation
