#include "p2p/ruri/streamauthority.h"

#include <mutex>

#include "p2p/ruri/localadmission.h"
#include "p2p/ruri/paired.h"

namespace kiv::p2p::ruri {

namespace sc = streamcredentialv1;

Status hostStreamSessionEffect(const Context& ctx, const StreamSessionGate& gate, hSession& session,
                               const std::function<Status()>& effect, const sc::Setup& setup) {
  const Error denied = sc::CodeError(sc::Code::kDenied);
  if (!effect || !gate.now || !gate.system) return Fail(denied);
  Result<PairedStore> store = LoadPairedStore(gate.store_path);
  if (!store) return Fail(denied);
  std::optional<UserHostBinding> binding = store->LookupBinding(session.principal, setup.HostID);
  if (!binding || binding->Access.Revision < setup.AccessRevision) {
    return Fail(sc::CodeError(sc::Code::kGenerationChanged));
  }
  std::lock_guard lock(session.mu);
  const Time now = gate.now();
  const bool held =
      !ctx.Done() && !session.accessRetired && !session.v3Terminal && session.offsetKnown &&
      now < session.deadline && gate.system->Now() < setup.Deadline && gate.agent_generation &&
      gate.agent_generation(session) == setup.CancellationEpoch && setup.SID == session.sid &&
      setup.DeviceID == session.deviceID && setup.EnrollmentID == session.enrollmentID &&
      (!gate.local_admission || (session.localAdmission && !session.localAdmission->closed()));
  if (!held) return Fail(denied);
  return effect();
}

}  // namespace kiv::p2p::ruri
