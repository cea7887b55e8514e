#include "host/machineservice/peer.h"

#include "host/machineservice/identity.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::machineservice {

Result<platform::TokenFacts> KernelTokenSource::ProcessToken(const platform::Process& process) const {
  Result<platform::TokenFacts> token = platform::ReadProcessToken(config_, process);
  if (!token || !services_ || token->user_sid != platform::kSystemSID) return token;
  Result<std::vector<std::string>> names = services_->Names();
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) {
    Result<platform::ServiceStatus> status = services_->QueryStatus(name);
    if (!status || status->state == static_cast<uint32_t>(platform::ServiceState::kStopped)) continue;
    if (status->pid != static_cast<uint32_t>(process.pid()) || status->start != process.start()) continue;
    Result<platform::ServiceConfig> config = services_->QueryConfig(name);
    Result<platform::ServiceSettings> settings = services_->QuerySettings(name);
    if (!config || config->uid != 0 || !settings || settings->sid_type != platform::kServiceSidTypeUnrestricted) {
      continue;
    }
    Result<std::string> sid = platform::ServiceSID(name);
    if (!sid) continue;
    token->groups.push_back(
        {*sid, platform::kGroupMandatory | platform::kGroupEnabledByDefault | platform::kGroupEnabled | platform::kGroupOwner});
  }
  return token;
}

std::string KernelTokenSource::UserSIDOf(uid_t uid) const { return platform::UserSID(config_, uid); }

bool KernelTokenSource::HeldBy(uid_t uid, const platform::TokenFacts& token) const {
  return platform::HeldByUid(config_, uid, token);
}

namespace {

std::string_view OpenCheck(uint32_t access) {
  switch (access) {
    case 0x1000: return "process-open-query";
    case 0x101000: return "process-open-sync";
    case 0x101101: return "process-open-job";
    default: return "process-open";
  }
}

}  // namespace

Result<ProcessPeerResult> processPeer(const TokenSource& tokens, uint32_t pid, uint32_t extra_access,
                                      bool query_only) {
  if (pid == 0 || pid > 0x7FFFFFFFu) return Fail(IPCError("process-open", ErrAuthorityRefused()));
  const uint32_t access = kProcessQueryLimited | (query_only ? 0 : kProcessSynchronize) | extra_access;
  auto process = platform::Process::Open(static_cast<pid_t>(pid));
  if (!process) return Fail(IPCError(OpenCheck(access), process.error()));

  Peer peer;
  peer.Instance = {pid, process->start()};
  auto token = tokens.ProcessToken(*process);
  if (!token) return Fail(IPCError("process-token-open", token.error()));
  auto identity = TokenIdentity(*token);
  if (!identity) return Fail(IPCError("process-token-identity", identity.error()));
  peer.Identity = identity->identity;
  const bool elevated = identity->elevated;
  const bool admin = elevated && EnabledSID(*token, platform::kAdministratorsSID);
  peer.roles.Set(Role::Elevated, elevated);
  peer.roles.Set(Role::Admin, admin);
  if (admin && !token->linked.empty()) {
    // A failure to read the linked token leaves LinkedConsole empty; it is not an error.
    const platform::TokenFacts& linked = token->linked.front();
    if (auto twin = TokenIdentity(linked); twin && !twin->elevated && twin->identity.Valid() &&
                                           twin->identity.SID == peer.Identity.SID &&
                                           twin->identity.Session == peer.Identity.Session) {
      peer.LinkedConsole = twin->identity;
    }
  }
  const bool system = peer.Identity.SID == platform::kSystemSID;
  peer.roles.Set(Role::System, system);
  peer.roles.Set(Role::Agent, system && peer.Identity.Session != 0);
  if (peer.Instance.Start == 0) return Fail(IPCError("process-times", ErrAuthorityRefused()));
  // Liveness: the pidfd has not become readable. Query-only or not, this reads the same fact
  // (the process has not exited) without waiting.
  if (!process->Alive()) return Fail(IPCError("process-live", ErrAuthorityRefused()));
  return ProcessPeerResult{std::move(peer), std::move(*process)};
}

Result<Peer> InspectPipeMessage(const TokenSource& tokens, const std::optional<platform::PeerCredentials>& sender,
                                std::string_view owner_sid, std::string_view operator_group_sid,
                                const CurrentOperator& current_operator, const Peer& peer) {
  if (!sender || sender->pid <= 0) return Fail(ErrAuthorityRefused());
  if (static_cast<uint32_t>(sender->pid) != peer.Instance.PID) return Fail(ErrAuthorityRefused());
  auto process = platform::Process::Open(sender->pid);
  if (!process || process->start() != peer.Instance.Start) return Fail(ErrAuthorityRefused());
  auto token = tokens.ProcessToken(*process);
  if (!token) return Fail(ErrAuthorityRefused());
  // The message was written under the uid the kernel recorded; that uid must hold the token.
  if (!tokens.HeldBy(sender->uid, *token)) return Fail(ErrAuthorityRefused());
  auto identity = TokenIdentity(*token);
  if (!identity || !(identity->identity == peer.Identity) || identity->elevated != peer.Has(Role::Elevated)) {
    return Fail(ErrAuthorityRefused());
  }
  Peer out = peer;
  out.roles.Set(Role::Admin, identity->elevated && EnabledSID(*token, platform::kAdministratorsSID));
  const bool owner = !owner_sid.empty() && token->user_sid == owner_sid;
  bool op = owner || (!operator_group_sid.empty() && EnabledSID(*token, operator_group_sid));
  if (!owner) op = op && current_operator && current_operator(token->user_sid);
  out.roles.Set(Role::Operator, op);
  return out;
}

}  // namespace kiv::host::machineservice
