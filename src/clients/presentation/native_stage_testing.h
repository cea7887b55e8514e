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
  std::uint64_t RecordCanvasOperation(std::uint8_t) override { return 0; }
  void SettleUnstarted(std::uint64_t, kivsession::CanvasCompletionState) override {}
  bool StartTurn(const std::shared_ptr<nativeCanvasStageTurn>&, std::uint64_t) override { return false; }
};

}  // namespace kiv::clients::presentation
