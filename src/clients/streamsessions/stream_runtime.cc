#include "clients/streamsessions/stream_runtime.h"

#include "clients/ruri/errors.h"
#include "clients/streamsecretpolicy/policy.h"

namespace kiv::clients::streamsessions {

Status ConfigureRuzOzarSessions(desktopstate::Runtime& runtime, StreamControlFunc stream_control,
                                const RuzOzarStreamV3Dependencies* stream_v3, CaptureFunc capture) {
  auto deps = std::make_shared<RuzOzarSessionDependencies>();
  deps->StreamControl = std::move(stream_control);
  deps->Capture = std::move(capture);
  if (!deps->Capture) return Fail(ruri::ErrUnavailable());
  if (!runtime.nativeEngineEligible()) return Fail(desktopstate::ErrSessionEngineUnavailable());
  runtime.mu.Lock();
  if (runtime.closed || runtime.ruzOzar || !runtime.documents.empty() || !runtime.records.empty()) {
    runtime.mu.Unlock();
    return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  }
  if (stream_v3 != nullptr) deps->StreamV3 = std::make_shared<const RuzOzarStreamV3Dependencies>(*stream_v3);
  runtime.ruzOzar = std::move(deps);
  runtime.sessionUnavailable.erase("stream");
  runtime.mu.Unlock();
  return Ok();
}

std::shared_ptr<const RuzOzarSessionDependencies> InstalledRuzOzar(desktopstate::Runtime& runtime) {
  runtime.mu.Lock();
  auto deps = std::static_pointer_cast<const RuzOzarSessionDependencies>(runtime.ruzOzar);
  runtime.mu.Unlock();
  return deps;
}

bool ruriSessionAvailable(desktopstate::Runtime& runtime) {
  (void)runtime.RDPState();
  runtime.mu.Lock();
  runtime.mu.Unlock();
  return runtime.nativeEngineEligible();
}

bool StreamAvailable(desktopstate::Runtime& runtime) {
  if (!streamsecretpolicy::Policy::Ready(runtime.streamSecretPolicy.get())) return false;
  return ruriSessionAvailable(runtime);
}

}  // namespace kiv::clients::streamsessions
