#include "host/machinemanager/pairing.h"

#include "host/authority/offcause.h"
#include "host/linkpipes/pairdiagnostics.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::machinemanager {
namespace ms = host::machineservice;

std::string_view PairTarget(int preview_mode) {
  switch (preview_mode) {
    case 1: return "console";
    case 3: return "vnc";
    default: return "windows-rdp";
  }
}

Status renewPairInvitation(const Context& ctx, const std::function<Status()>& attempt,
                           const std::function<Status(const Context&)>& wait) {
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    Status result = attempt();
    if (result || !Is(result.error(), authority::ErrPairInvitationExpired())) return result;
    if (Status waited = wait(ctx); !waited) return waited;
  }
}

Status machinePairAttempt(const MachinePairing& pairing, const Context& ctx, int preview_mode,
                          const PreviewRuntime& runtime, const MachinePackage& package) {
  if (!pairing.user_sid || !pairing.start) return Fail(ms::ErrAuthorityRefused());
  Result<std::string> sid = pairing.user_sid();
  if (!sid) return Fail(sid.error());
  ConnectorStart start;
  start.bundle = package.Directory();
  start.user_sid = *sid;
  start.runtime = &runtime;
  start.program = package.Directory() + "/" + std::string(kLinkProgram);
  start.args = {"machine-pair", std::string(PairTarget(preview_mode))};
  auto child = pairing.start(ctx, start);
  if (!child) return Fail(child.error());

  Status result = Ok();
  if (std::optional<ConnectorExit> exit = (*child)->Wait(ctx)) {
    if (exit->code == kPairExitExpired) {
      result = Fail(authority::ErrPairInvitationExpired());
    } else if (exit->code == kPairExitSaved && !exit->err) {
      result = Ok();
    } else if (exit->err) {
      result = Fail(*exit->err);
    } else {
      result = Fail(ms::ErrAuthorityRefused());
    }
  } else {
    result = Fail(ctx.Err().value_or(Canceled()));
  }
  auto bounded_cancel = WithTimeout(Context::Background(ctx.clock()), kConnectorStopLimit);
  const Context& bounded = bounded_cancel.first;
  if (Status stopped = (*child)->Stop(bounded); !stopped) return stopped;
  return result;
}

Status machinePair(const MachinePairing& pairing, const Context& ctx, int preview_mode, const PreviewRuntime& runtime,
                   const MachinePackage& package) {
  return renewPairInvitation(
      ctx, [&] { return machinePairAttempt(pairing, ctx, preview_mode, runtime, package); },
      [](const Context& c) { return c.Sleep(kPairRenewWait); });
}

MachinePairFirst PairFirst(const MachinePairing& pairing) {
  return [&pairing](const Context& ctx, int preview_mode, const PreviewRuntime& runtime,
                    const MachinePackage& package) { return machinePair(pairing, ctx, preview_mode, runtime, package); };
}

Status MachinePairStandby(const MachineSystem& sys, const MachinePairing& pairing, const Context& ctx,
                          int preview_mode, const PreviewRuntime* runtime) {
  std::string_view stage = "pair-manager-admission";
  Status result = [&]() -> Status {
    if (Status pre = MachinePreflight(sys, ctx, preview_mode, runtime); !pre) return pre;
    stage = "pair-manager-status";
    Result<ms::Frame> status = MachineStatusContext(sys, ctx);
    if (!status) return Fail(status.error());
    stage = "pair-manager-eligibility";
    const bool off = status->Value == 1 && !(status->Flags & ms::kFlagServing);
    const bool waiting = status->Mode == BrokerModeOf(preview_mode) && (status->Value == 5 || status->Value == 9) &&
                         (status->Flags & ms::kFlagPairingAllowed);
    if (!off && !waiting) return Fail(ms::ErrAuthorityRefused());
    stage = "pair-manager-package";
    if (!sys.open_package) return Fail(ms::ErrAuthorityRefused());
    auto package = sys.open_package();
    if (!package) return Fail(package.error());
    stage = "pair-manager-child";
    return machinePair(pairing, ctx, preview_mode, *runtime, **package);
  }();
  if (result) return result;
  Error tagged = linkpipes::PairError(stage, result.error());
  if (pairing.report_failure) pairing.report_failure(tagged);
  return Fail(tagged);
}

}  // namespace kiv::host::machinemanager
