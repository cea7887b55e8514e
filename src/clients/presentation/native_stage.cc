#include "clients/presentation/native_stage.h"

#include <limits>

namespace kiv::clients::presentation {

namespace {

bool ZeroPlacement(const kivsession::CanvasFrameGeometry& g) { return g == kivsession::CanvasFrameGeometry{}; }

const char* AdmissionStage(CanvasNativeStageKind kind) {
  if (kind == kStageReveal) return "reveal-admission";
  if (kind == kStageMapping) return "mapping-admission";
  return "preparation-admission";
}

}  // namespace

std::uint8_t CoordinatorOperationKind(CanvasNativeStageKind kind) {
  switch (kind) {
    case kStageMapping:
      return 2;
    case kStageReveal:
      return 4;
    case kStageGeometry:
      return 5;
    case kStagePreparation:
      return 11;
    default:
      return 0;
  }
}

nativeCanvasRegistration::nativeCanvasRegistration(CanvasSurfaceIdentity id,
                                                   std::shared_ptr<kivsession::CanvasNativeStageSurface> s,
                                                   std::shared_ptr<NativeStageMaps> maps, NativeStageHost& host)
    : identity(std::move(id)), surface(std::move(s)), maps_(std::move(maps)), host_(host) {}

CanvasRequestDisposition nativeCanvasRegistration::RequestPreparation(const PinnedCanvasFrameReference& frame,
                                                                      std::uint64_t source) {
  return requestFrame(kStagePreparation, frame, source);
}
CanvasRequestDisposition nativeCanvasRegistration::RequestMapping(const PinnedCanvasFrameReference& frame,
                                                                  std::uint64_t source) {
  return requestFrame(kStageMapping, frame, source);
}
CanvasRequestDisposition nativeCanvasRegistration::RequestReveal(const PinnedCanvasFrameReference& frame,
                                                                 std::uint64_t source) {
  return requestFrame(kStageReveal, frame, source);
}

CanvasRequestDisposition nativeCanvasRegistration::requestFrame(CanvasNativeStageKind kind,
                                                                const PinnedCanvasFrameReference& frame,
                                                                std::uint64_t source) {
  std::string reason = "owner";
  CanvasRequestDisposition disposition;
  auto emit = [&] {
    kivsession::CanvasQualifiedReceipt row;
    row.Stage = AdmissionStage(kind);
    row.Reason = reason;
    row.Publication = source;
    row.Operation = disposition.OperationID;
    row.State = disposition.State;
    row.Epoch = frame.ref ? frame.SurfaceEpoch() : 0;
    row.Floor = latestFrame.load();
    diagnostics.Emit(row);
  };
  if (source == 0 || !frame.ref || (kind != kStageMapping && kind != kStageReveal && kind != kStagePreparation) ||
      state.load() != 2) {
    emit();
    return disposition;
  }
  {
    std::lock_guard lock(requestMu);
    reason = "source-floor";
    const std::uint64_t floor = latestFrame.load();
    if (source < floor || (source == floor && latestFrameRef.ref && frame.ref != latestFrameRef.ref &&
                           !frame.ReplaysAtNewerEpoch(latestFrameRef))) {
      disposition = {};
    } else {
      reason = "admission";
      CanvasNativeStageRequest request;
      request.Identity = identity;
      request.Kind = kind;
      request.SourceRevision = source;
      request.Frame = frame;
      disposition = enqueueNativeCanvasStage(*this, request);
      if (disposition.State == 1 || disposition.State == 2) {
        latestFrame.store(source);
        latestFrameRef = frame;
        reason = "none";
      }
    }
  }
  emit();
  return disposition;
}

CanvasRequestDisposition nativeCanvasRegistration::RequestGeometryRefresh(std::uint64_t observation) {
  if (observation == 0 || state.load() != 2) return {};
  std::lock_guard lock(requestMu);
  if (observation < latestObservation.load()) return {};
  CanvasNativeStageRequest request;
  request.Identity = identity;
  request.Kind = kStageGeometry;
  request.ObservationRevision = observation;
  CanvasRequestDisposition disposition = enqueueNativeCanvasStage(*this, request);
  if (disposition.State == 1 || disposition.State == 2) latestObservation.store(observation);
  return disposition;
}

CanvasRequestDisposition enqueueNativeCanvasStage(nativeCanvasRegistration& registration,
                                                  const CanvasNativeStageRequest& request) {
  const CanvasNativeStageKind kind = request.Kind;
  if (registration.state.load() != 2 || !registration.profile.Selected() || !(request.Identity == registration.identity) ||
      !registration.surface || !registration.maps_ || !registration.host_.RegistrationCurrent(registration)) {
    return {};
  }
  // Request shape; a placement is computed when the stage runs, never taken from the request.
  if (kind == kStageGeometry) {
    if (request.SourceRevision != 0 || request.ObservationRevision == 0 || request.Frame.ref) return {};
  } else if (kind == kStageMapping || kind == kStageReveal || kind == kStagePreparation) {
    if (request.SourceRevision == 0 || request.ObservationRevision != 0 || !request.Frame.ref) return {};
  } else {
    return {};
  }
  if (!ZeroPlacement(request.Placement)) return {};
  if (kind == kStagePreparation) {
    auto [shape, valid] = request.Frame.PreparationShape(registration.surface, request.SourceRevision, registration.identity);
    if (!valid || shape.Width < 1 || shape.Width > 16384 || shape.Height < 1 || shape.Height > 16384 ||
        shape.SurfaceEpoch == 0) {
      return {};
    }
  }
  auto basis = registration.host_.PlacementBasis(registration, kind);
  if (!basis || !basis->fence) return {};
  // Preparation only on a first join; geometry refresh only on a joined layout.
  if ((kind == kStagePreparation && !basis->firstJoin) || (kind == kStageGeometry && basis->firstJoin)) return {};

  NativeStageMaps& maps = *registration.maps_;
  const nativeCanvasStageKey key{registration.identity.RegistrationID, kind, request.SourceRevision,
                                 request.ObservationRevision, request.Frame.ref.get()};
  std::shared_ptr<nativeCanvasStageTurn> turn;
  bool new_turn = false;
  std::shared_ptr<nativeCanvasStageOperation> operation;
  std::uint64_t id = 0;
  bool ready = false;
  {
    std::lock_guard lock(maps.mu);
    // A key below the registration's floors is never asked again (its request is refused before
    // it reaches the maps): it leaves them, so they hold only what can still be answered.
    const std::uint64_t frame_floor = registration.latestFrame.load(), observation_floor = registration.latestObservation.load();
    for (auto it = maps.nativeStageIDs.begin(); it != maps.nativeStageIDs.end();) {
      const bool below = it->first.Kind == kStageGeometry ? it->first.ObservationRevision < observation_floor
                                                          : it->first.SourceRevision < frame_floor;
      if (!below) {
        ++it;
        continue;
      }
      maps.nativeTurns.erase(it->second);
      it = maps.nativeStageIDs.erase(it);
    }
    if (auto it = maps.nativeStageIDs.find(key); it != maps.nativeStageIDs.end() && maps.nativeTurns.count(it->second)) {
      return {2, it->second};
    }
    if (kind == kStageReveal) {
      // A reveal joins an unfinished mapping turn of the same frame and the same admission; it
      // never starts one.
      for (const auto& [op, candidate] : maps.nativeTurns) {
        if (candidate->finished || candidate->geometryOnly || candidate->basis.firstJoin != basis->firstJoin ||
            (basis->firstJoin && candidate->basis.execution != basis->execution) ||
            candidate->registrationID != registration.identity.RegistrationID ||
            candidate->sourceFrame != request.SourceRevision || candidate->frame.ref != request.Frame.ref ||
            !candidate->stages.count(kStageMapping) || candidate->stages.count(kStageReveal) ||
            candidate->basis.gateVersion != basis->gateVersion ||
            (!basis->firstJoin && (candidate->basis.offer_id != basis->offer_id || candidate->basis.proof != basis->proof)) ||
            !candidate->basis.fence || !candidate->basis.fence->SameAdmission(*basis->fence)) {
          continue;
        }
        turn = candidate;
        break;
      }
      if (!turn) return {};
    } else {
      turn = std::make_shared<nativeCanvasStageTurn>();
      turn->registrationID = registration.identity.RegistrationID;
      turn->basis = *basis;
      turn->sourceFrame = request.SourceRevision;
      turn->observation = request.ObservationRevision;
      turn->frame = request.Frame;
      turn->geometryOnly = kind == kStageGeometry;
      new_turn = true;
    }
    if (turn->stages.count(kind)) return {};
    id = registration.host_.RecordCanvasOperation(registration, kind);
    if (id == 0) return {};
    operation = std::make_shared<nativeCanvasStageOperation>();
    operation->request = request;
    operation->request.OperationID = id;
    operation->turn = turn;
    turn->stages[kind] = operation;
    maps.nativeStageIDs[key] = id;
    maps.nativeTurns[id] = turn;
    // A joined-layout mapping waits for its reveal before the turn runs.
    ready = turn->geometryOnly ? kind == kStageGeometry : (kind == kStageReveal || basis->firstJoin);
    if (ready) turn->ready = true;
  }
  const bool placed = new_turn ? registration.host_.StartTurn(registration, turn, operation)
                               : registration.host_.JoinTurn(registration, turn, operation);
  if (!placed) {
    registration.host_.SettleUnstarted(registration, *turn, *operation, 6);
    if (new_turn) {
      std::lock_guard lock(maps.mu);
      turn->finished = true;
    }
    return {};
  }
  return {1, id};
}

}  // namespace kiv::clients::presentation
