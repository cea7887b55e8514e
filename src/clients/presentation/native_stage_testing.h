// A stage host for tests whose registrations never enqueue a stage of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "clients/presentation/native_stage.h"

namespace kiv::clients::presentation {

struct nullStageHost : NativeStageHost {
  bool RegistrationCurrent(const nativeCanvasRegistration&) override { return true; }
  std::optional<NativeStageBasis> PlacementBasis(const nativeCanvasRegistration&, CanvasNativeStageKind) override {
    return std::nullopt;
  }
  std::uint64_t RecordCanvasOperation(const nativeCanvasRegistration&, CanvasNativeStageKind) override { return 0; }
  void SettleUnstarted(const nativeCanvasRegistration&, nativeCanvasStageTurn&, nativeCanvasStageOperation&,
                       kivsession::CanvasCompletionState) override {}
  bool StartTurn(nativeCanvasRegistration&, const std::shared_ptr<nativeCanvasStageTurn>&,
                 const std::shared_ptr<nativeCanvasStageOperation>&) override {
    return false;
  }
  bool JoinTurn(nativeCanvasRegistration&, const std::shared_ptr<nativeCanvasStageTurn>&,
                const std::shared_ptr<nativeCanvasStageOperation>&) override {
    return false;
  }
};

}  // namespace kiv::clients::presentation
