#include "host/custody/maintenance.h"

#include "base/encoding/casefold.h"
#include "host/machineservice/identity.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "platform/process/spawn.h"
#include "platform/roots/roots.h"
#include "platform/sessionzero/sessionzero.h"

namespace kiv::host::custody {

using machineservice::ErrAuthorityRefused;
using machineservice::IPCError;

bool IsMaintenanceVerb(std::string_view verb) {
  return verb == "uninstall-state" || verb == "repair-installation" || verb == "stop-owned-services" ||
         verb == "install-stream-state";
}

Result<bool> RunMaintenanceInSessionZero(const Context& ctx, const SessionZeroDeps& deps,
                                                    std::string_view verb) {
  std::string stage = "maintenance-launch-token";
  auto fail = [&stage](const Error& err) -> Result<bool> { return Fail(IPCError(stage, err)); };
  if (!IsMaintenanceVerb(verb) || !deps.env.process_token) return fail(ErrAuthorityRefused());
  Result<platform::TokenFacts> token = deps.env.process_token();
  if (!token) return fail(token.error());
  Result<machineservice::TokenIdentityResult> identity = machineservice::TokenIdentity(*token);
  if (!identity) return fail(identity.error());
  if (identity->identity.Session == 0 || identity->identity.SID != platform::kSystemSID) return false;
  if (identity->identity.Logon != platform::kSystemLogon || identity->identity.LogonSID.empty() || !identity->elevated ||
      token->token_type != 1 || !machineservice::EnabledSID(*token, platform::kAdministratorsSID)) {
    return fail(ErrAuthorityRefused());
  }

  stage = "maintenance-launch-package";
  Result<Package> package = OpenPackage(deps.env, "installed.json", false);
  if (!package) return fail(package.error());
  std::string broker = package->Directory() + "/KIVHostBroker.exe";
  Result<std::string> self = deps.self_image ? deps.self_image() : Result<std::string>(Fail(ErrAuthorityRefused()));
  if (!self || !encoding::EqualAsciiFold(*self, broker)) return fail(ErrAuthorityRefused());
  if (Status s = package->RequireMember("KIVHostBroker.exe"); !s) return fail(s.error());
  const platform::PinnedHandle* program = package->Member("KIVHostBroker.exe");
  if (!program || !program->Recheck()) return fail(ErrAuthorityRefused());

  stage = "maintenance-launch-primary";
  // The copy runs in the package folder the package holds, entered through its descriptor: a
  // folder that took its name since is refused, and one that takes it later is not where the
  // copy runs.
  const platform::PinnedHandle* dir = package->Folder();
  if (!dir) return fail(ErrAuthorityRefused());
  // The machine-only environment: the system's folders, nothing of the login session, and the
  // platform root the copy works under (passed here, not inherited: the caller's own
  // environment may have lost it to the service secret scrub).
  std::vector<std::string> env = {"SystemRoot=" + deps.env.roots.Root(),
                                  "ProgramFiles=" + deps.env.roots.ProgramFiles(),
                                  "ProgramData=" + deps.env.roots.ProgramData(),
                                  std::string(platform::kPlatformRootVariable) + "=" + deps.env.roots.Root()};

  stage = "maintenance-launch-create";
  Result<platform::SessionZeroChild> child = platform::StartInSessionZero(
      {program->fd(), dir->fd(), {broker, std::string(verb)}, env, deps.cgroup_parent});
  if (!child) return fail(child.error());
  auto abandon = [&child, &ctx]() {
    (void)child->job.Terminate();
    // Reap what the kill left behind, waiting at most three seconds on the caller's clock.
    auto [reap, cancel] = WithTimeout(Context::Background(ctx.clock()), std::chrono::seconds(3));
    if (child->process.WaitExit(reap)) (void)platform::ReapChildIfEnded(child->process.pid());
  };

  stage = "maintenance-launch-peer";
  {
    if (!deps.tokens) {
      abandon();
      return fail(ErrAuthorityRefused());
    }
    Result<machineservice::ProcessPeerResult> peer =
        machineservice::processPeer(*deps.tokens, static_cast<uint32_t>(child->process.pid()), 0, false);
    Result<bool> in_job = child->job.Contains(child->process);
    if (!peer || !peer->peer.Has(machineservice::Role::System) || peer->peer.Identity.Session != 0 || !in_job ||
        !*in_job) {
      abandon();
      return fail(peer ? ErrAuthorityRefused() : peer.error());
    }
  }

  stage = "maintenance-launch-exit";
  // The copy has two minutes; a copy still running then is killed with its job.
  auto [bounded, cancel] = WithTimeout(ctx, kSessionZeroExitLimit);
  Result<int> code = platform::WaitSessionZero(bounded, *child);
  // A copy that failed or ran out of time takes whatever it started with it.
  if (!code) {
    abandon();
    return fail(ctx.Done() ? code.error() : ErrAuthorityRefused());
  }
  if (*code != 0) {
    abandon();
    return fail(ErrAuthorityRefused().WithPayload(static_cast<uint32_t>(*code)));
  }
  return true;
}

}  // namespace kiv::host::custody
