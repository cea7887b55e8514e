#include "p2p/ruri/hostbridge.h"

#include <mutex>
#include <utility>

#include "p2p/ruri/admission.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::p2p::ruri {

namespace sc = streamcredentialv1;

Duration ContinuationInterval(const HostConfig& c) {
  return c.RenewEvery > Duration::zero() ? c.RenewEvery : std::chrono::seconds(60);
}

namespace {

Status BridgeStartCheck(hSession& hs, const HostConfig& c) {
  std::lock_guard lock(hs.mu);
  const Time now = c.now();
  if (hs.v3Terminal || hs.bridgeStarted || !ValidHostContinuationTimeV3(now) || now < hs.v3LastTime ||
      !(now < hs.deadline)) {
    return Fail(ErrAdmissionRefused());
  }
  hs.bridgeStarted = true;
  hs.v3LastTime = now;
  return Ok();
}

Status AttachContinuation(const std::shared_ptr<hSession>& hs, const HostConfig& c) {
  const Error& denied = sc::CodeError(sc::Code::kDenied);
  auto check = [&hs, &c]() { return BridgeStartCheck(*hs, c); };
  const std::shared_ptr<SessionAuthorizationAdmissionSource> source = c.SessionAuthorizationSource;
  if (!source || !source->OffersHostContinuations()) {
    if (!hs->withLiveContinuation || !hs->withLiveContinuation(check)) return Fail(denied);
    return Ok();
  }
  std::weak_ptr<hSession> weak = hs;
  HostContinuationAttachmentV3 attachment;
  attachment.Every = ContinuationInterval(c);
  attachment.Snapshot = [weak] {
    std::shared_ptr<hSession> s = weak.lock();
    return s ? s->continuationSnapshot() : HostContinuationLiveV3{{}, {}, {}, false, true};
  };
  std::function<Time()> clock = [now = c.Now] { return now ? now() : SystemClock().Now(); };
  attachment.Install = [weak, clock](const HostLeaseV3& previous, const HostLeaseV3& next,
                                     const bridge::VerifiedLeaseContext& transport, Time sent_at,
                                     Time checked_at) -> Status {
    std::shared_ptr<hSession> s = weak.lock();
    if (!s) return Fail(ErrAdmissionRefused());
    return s->installContinuation(previous, next, transport, sent_at, checked_at, clock);
  };
  Result<std::shared_ptr<HostSessionContinuationV3>> attached =
      source->AttachHostContinuationV3(hs->prepared, std::move(attachment));
  if (!attached || !*attached) return Fail(denied);
  const std::shared_ptr<HostSessionContinuationV3> continuation = *attached;
  bool terminal = false;
  {
    std::lock_guard lock(hs->mu);
    terminal = hs->v3Terminal;
    if (!terminal) hs->continuation = continuation;
  }
  if (terminal) {
    continuation->Close();
    return Fail(denied);
  }
  if (!continuation->GuardBridgeStart(check) || !continuation->Start()) return Fail(denied);
  return Ok();
}

}  // namespace

Status activateHostBridge(const std::shared_ptr<hSession>& hs, const HostConfig& c) {
  if (!hs) return Fail(sc::CodeError(sc::Code::kDenied));
  if (hs->family == kFamilyV3) {
    if (Status attached = AttachContinuation(hs, c); !attached) return attached;
  }
  auto mark = [&hs]() -> Status {
    std::lock_guard lock(hs->mu);
    if (hs->accessRetired || hs->v3Terminal) return Fail(sc::CodeError(sc::Code::kDeviceRevoked));
    hs->bridgeStarted = true;
    return Ok();
  };
  return c.AccessDevices ? c.AccessDevices->WithSessionAuthority(*hs, mark) : mark();
}

}  // namespace kiv::p2p::ruri
