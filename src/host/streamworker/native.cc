#include "host/streamworker/native.h"

#include <mutex>
#include <string>

#include "host/authority/authority.h"
#include "p2p/streamcredentialv1/streamcredential.h"
#include "p2p/streamhost/provider.h"

namespace kiv::host::streamworker {

using p2p::streamcredentialv1::Code;
using p2p::streamcredentialv1::CodeError;

uint32_t NativeLibrary::FailureCodeLocked() const {
  if (owner_ == 0 || exports_.failure == nullptr) return 0;
  return static_cast<uint32_t>(exports_.failure(owner_));
}

uint32_t NativeLibrary::FailureCode() const {
  std::lock_guard lock(control_);
  return FailureCodeLocked();
}

bool NativeLibrary::Alive() {
  std::lock_guard lock(control_);
  return owner_ != 0 && exports_.alive != nullptr && exports_.alive(owner_) != 0;
}

void NativeLibrary::Fence() {
  std::lock_guard lock(control_);
  if (owner_ != 0 && exports_.fence != nullptr) (void)exports_.fence(owner_);
}

uintptr_t NativeLibrary::owner() const {
  std::lock_guard lock(control_);
  return owner_;
}

void NativeLibrary::Adopt(uintptr_t owner) {
  std::lock_guard lock(control_);
  owner_ = owner;
}

uintptr_t NativeLibrary::WithOwner(const std::function<uintptr_t(uintptr_t owner)>& call) {
  std::lock_guard lock(control_);
  if (owner_ == 0 || !call) return 0;
  return call(owner_);
}

Status NativeLibrary::Join(const Context& ctx, const std::function<bool()>& custody_doubt) {
  const Error& custody = CodeError(Code::kCustody);
  while (!ctx.Done()) {
    if (custody_doubt && custody_doubt()) return Fail(custody);
    {
      std::lock_guard lock(control_);
      if (FailureCodeLocked() != 0) return Fail(custody);
      if (owner_ == 0) return Ok();
      if (exports_.destroy != nullptr && exports_.destroy(owner_) != 0) {
        owner_ = 0;
        return Ok();
      }
    }
    if (!ctx.Sleep(kDestroyRetry)) break;
  }
  return Fail(custody);
}

std::string_view NativeFailureCheck(uint32_t code) {
  switch (code) {
    case 1: return "stream-worker-native-header";
    case 2: return "stream-worker-native-cursor";
    case 3: return "stream-worker-native-pointer";
    default: return "stream-worker-native-alive";
  }
}

bool LivenessTick(const LivenessHooks& hooks) {
  if (const uint32_t code = hooks.failure_code(); code != 0) {
    hooks.report(NativeFailureCheck(code), Error::New("stream worker library failure code " + std::to_string(code)));
    hooks.fail_closed();
    return false;
  }
  if (!hooks.security_current()) {
    if (hooks.security_fault()) {
      hooks.fail_closed();
    } else {
      hooks.stop_effects();
    }
    return false;
  }
  switch (hooks.retirement()) {
    case RetirementState::kDisconnectNoted:
    case RetirementState::kRetiring:
    case RetirementState::kRetired:
    case RetirementState::kUnconfirmed:
      return true;  // a retirement has begun: the library is being let go
    default:
      break;
  }
  if (!hooks.alive()) {
    hooks.report(NativeFailureCheck(0), Error::New("stream worker library not alive"));
    hooks.stop_effects();
    return false;
  }
  return true;
}

void RunLivenessMonitor(const Context& ctx, const LivenessHooks& hooks) {
  while (ctx.Sleep(kLivenessInterval)) {
    if (!LivenessTick(hooks)) return;
  }
}

namespace {

bool Superseded(const Error& err) {
  return Is(err, CodeError(Code::kGenerationChanged)) || Is(err, CodeError(Code::kNotReady));
}

}  // namespace

Status AdjustConnectorResult(const Status& result, bool context_done, workerRetirement& retirement) {
  if (result) return result;
  const Error& err = result.error();
  if (authority::IsStreamSessionDisconnect(err) || p2p::streamhost::AsRetirementError(err) != nullptr) return result;
  if (Superseded(err)) return Fail(p2p::streamhost::retirementError{"connector-superseded", ID16{}, err}.AsError());
  if (!context_done) retirement.Latch();
  return result;
}

ConnectorOutcome JudgeConnectorResult(const Status& adjusted, bool context_done, bool handoff_current) {
  if (adjusted) return ConnectorOutcome::kNext;
  const Error& err = adjusted.error();
  if (authority::IsStreamSessionDisconnect(err)) return ConnectorOutcome::kRetire;
  if (p2p::streamhost::AsRetirementError(err) != nullptr || context_done || !handoff_current) {
    return ConnectorOutcome::kStop;
  }
  return ConnectorOutcome::kFail;
}

}  // namespace kiv::host::streamworker
