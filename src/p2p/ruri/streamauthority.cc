#include "p2p/ruri/streamauthority.h"

#include <mutex>

#include "p2p/ruri/localadmission.h"
#include "p2p/ruri/paired.h"
#include "p2p/ruri/accessdevice.h"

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

Status hostStreamPublication(const Context& ctx, const HostConfig& c, hSession& session, bool committed,
                             const std::function<Status()>& effect, const sc::Setup& setup) {
  const Error& denied = sc::CodeError(sc::Code::kDenied);
  if (ctx.Done() || !c.StreamSecretPolicyReady || !c.StreamSecretPolicyReady(ctx)) {
    return Fail(sc::CodeError(sc::Code::kCustody));
  }
  if (!c.EnabledTargets) return Fail(denied);
  // The broker may hold the lease back for a moment (until a notice the host raised for a new
  // connection has been shown): nothing proceeds meanwhile, but the step is not refused for it.
  auto ended = [&session] {
    std::lock_guard lock(session.mu);
    return session.accessRetired || session.v3Terminal;
  };
  while (c.EnabledTargets->Paused() && !ctx.Done() && ctx.clock().Now() < setup.Deadline && !ended()) {
    if (!ctx.Sleep(kStreamTargetsPoll)) break;
  }
  // The snapshot is held across the whole effect: no publication of the targets completes
  // while it runs.
  EnabledTargetSnapshotProvider::Acquired acquired = c.EnabledTargets->AcquireSnapshot();
  struct Release {
    std::function<void()> fn;
    ~Release() {
      if (fn) fn();
    }
  } release{acquired.release};
  const std::optional<std::string> endpoint = acquired.snapshot.Endpoint("stream");
  if (!endpoint || acquired.snapshot.Version() != session.targetSnapshotVersion || *endpoint != session.target ||
      *endpoint != kStreamEndpoint) {
    return Fail(denied);
  }
  AccessDeviceManager* manager = c.AccessDevices ? c.AccessDevices->manager() : nullptr;
  StreamSessionGate gate;
  gate.store_path = manager ? manager->Store().Path : c.PairedPath;
  gate.local_admission = static_cast<bool>(c.LocalAdmission);
  gate.now = [&c] { return c.now(); };
  gate.system = &ctx.clock();
  gate.agent_generation = [](const hSession& s) -> std::optional<std::uint64_t> {
    return s.agent ? s.agent->Generation() : std::nullopt;
  };
  auto inner = [&]() { return hostStreamSessionEffect(ctx, gate, session, effect, setup); };
  if (session.admission) return session.admission->WithStreamGate(committed, c.now(), denied, inner);
  if (!c.AccessDevices) return Fail(denied);
  return c.AccessDevices->WithSessionAuthority(session, inner);
}

}  // namespace kiv::p2p::ruri
