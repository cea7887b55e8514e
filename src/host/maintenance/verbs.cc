#include "host/maintenance/verbs.h"

#include <array>
#include <regex>
#include <utility>

#include "base/context/context.h"
#include "base/crypto/crypto.h"
#include "host/machineservice/refusal.h"
#include "host/maintenance/closing.h"

namespace kiv::host::maintenance {

namespace {

using machineservice::ErrAuthorityRefused;

constexpr Duration kChallengeLifetime = std::chrono::seconds(10);
constexpr int64_t kOutstandingChallenges = 8;
constexpr Duration kVerbBudget = std::chrono::seconds(30);
constexpr std::string_view kPending = "maintenance-pending";

Status Refused() { return Fail(ErrAuthorityRefused()); }
Status Refused(const Error& cause) { return Fail(Error::Join({ErrAuthorityRefused(), cause})); }

bool AllZero(const custody::ID16& id) {
  for (uint8_t b : id) {
    if (b != 0) return false;
  }
  return true;
}

// The maintenance process's own session: local, never over a pipe, with the proof it was given.
class MaintenanceSession final : public Session {
 public:
  MaintenanceSession(MaintenanceHost& host, const OpenedPackage& package, ProcessFacts self)
      : host_(host), package_(package), self_(std::move(self)) {}

  void SetProof(Bytes proof) { proof_ = std::move(proof); }

  std::string Endpoint() override { return std::string(kAdminEndpoint); }

  Result<maintenance::Peer> Peer() override {
    Result<ProcessFacts> fresh = host_.ProcessPeer(self_.ProcessID);
    if (!fresh) return Fail(Error::Join({ErrAuthorityRefused(), fresh.error()}));
    const ProcessFacts& f = *fresh;
    if (f.ProcessID != self_.ProcessID || f.ProcessStart != self_.ProcessStart || f.UserSID != self_.UserSID ||
        f.LogonSID != self_.LogonSID || f.SessionID != self_.SessionID || f.logon_id != self_.logon_id ||
        !(f.Elevated || f.System)) {
      return Fail(ErrAuthorityRefused());
    }
    if (Status s = host_.RequireMaintenanceToken(); !s) return Fail(Error::Join({ErrAuthorityRefused(), s.error()}));
    if (!equalMaintenancePath(f.Image, package_.Directory() + "/" + std::string(kMaintenanceImage))) {
      return Fail(ErrAuthorityRefused());
    }
    maintenance::Peer peer;
    peer.Principal = f.UserSID;
    peer.ProcessID = f.ProcessID;
    peer.ProcessStart = f.ProcessStart;
    peer.Credential = MaintenanceCredential(f.UserSID, f.LogonSID, package_.installed().ManifestSHA256);
    return peer;
  }

  Status Authorize(const Context& ctx, const Authorization& authorization, ByteView proof) override {
    if (ctx.Done() || proof_.size() != 64 || proof.size() != proof_.size() ||
        !std::equal(proof.begin(), proof.end(), proof_.begin())) {
      return Refused();
    }
    Result<maintenance::Peer> peer = Peer();
    if (!peer || !(*peer == authorization.peer)) return Refused();
    return Ok();
  }

  // A maintenance session never binds a connector.
  Status AuthorizeConnector() override { return Refused(); }
  Status Close() override { return Ok(); }

 private:
  MaintenanceHost& host_;
  const OpenedPackage& package_;
  ProcessFacts self_;
  Bytes proof_;
};

class VerbExecutor final : public Executor {
 public:
  VerbExecutor(MaintenanceHost& host, PackageRef& package, std::string verb)
      : host_(host), package_(package), verb_(std::move(verb)) {}
  // The verb it was built for decides the work, not the mutation.
  Status Execute(const Context&, const Mutation&) override { return performMaintenance(host_, package_, verb_); }

 private:
  MaintenanceHost& host_;
  PackageRef& package_;
  std::string verb_;
};

// Operations 20 and 21 on the broker's Admin pipe; with no broker answering, only a stopped
// broker lets the verb go on.
Status FenceBroker(MaintenanceHost& host, std::string_view verb) {
  Result<std::unique_ptr<AdminClient>> client = host.ConnectAdmin();
  if (!client) {
    if (host.BrokerStopped()) return Ok();
    return Fail(client.error());
  }
  std::unique_ptr<AdminClient> admin = std::move(*client);
  Closing<AdminClient> closing{admin.get()};
  Result<std::optional<Bytes>> reply = admin->RequestProof(verb);
  if (!reply || !reply->has_value()) return Refused();
  return admin->PresentProof(**reply);
}

bool MeetsFloors(const custody::MaintenanceState& state, const custody::Installed& installed) {
  return state.Version == 1 && !AllZero(state.InstallationID) && state.MinimumSchema != 0 &&
         state.MinimumRelease != 0 && installed.StateSchema >= state.MinimumSchema &&
         installed.Release >= state.MinimumRelease;
}

Status SwitchTo(MaintenanceHost& host, PolicyStore& store, const authority::Policy& policy,
                custody::MaintenanceState& state, PackageRef& current, OpenedPackage& target, bool upgrade) {
  const custody::Installed& next = target.installed();
  if (next.InstallationID != policy.InstallationID || !MeetsFloors(state, next)) return Refused();
  const custody::Installed& now = current->installed();
  // An upgrade whose staging yielded the running package (a stale pending selection) switches to
  // nothing: it must not report success.
  if (upgrade && next.PackageID == now.PackageID && next.ManifestSHA256 == now.ManifestSHA256) return Refused();
  state.Previous = json::Field<custody::Selection>(
      custody::Selection{now.PackageID, now.ManifestSHA256, now.Release, now.StateSchema});
  if (Status s = store.CommitMaintenance(state); !s) return s;
  if (upgrade) {
    if (Status s = host.PreservePrevious(*current); !s) return s;
  }
  if (Status s = host.RepointServices(*current, target); !s) return s;
  if (Status s = host.PublishSelection(*current, next); !s) return s;
  state.MinimumSchema = std::max(state.MinimumSchema, next.StateSchema);
  state.MinimumRelease = std::max(state.MinimumRelease, next.Release);
  Result<authority::Policy> off = host.PackagePolicyOFF(policy, next);
  if (!off) return Fail(off.error());
  off->MinimumStateSchema = state.MinimumSchema;
  off->MinimumSecurityRelease = state.MinimumRelease;
  if (Status s = store.Commit(*off); !s) return s;
  state.Phase = "off";
  state.CrashCount = 0;
  if (Status s = store.CommitMaintenance(state); !s) return s;
  current->Close();
  return host.StartOwnedServices(target);
}

Status Removal(MaintenanceHost& host, PolicyStore& store, const authority::Policy& policy,
               custody::MaintenanceState& state, PackageRef& package, bool remove) {
  std::unique_ptr<MachineRemoval> inventory;
  if (remove) {
    Result<std::unique_ptr<MachineRemoval>> planned = host.PlanMachineRemoval();
    if (!planned) return Fail(planned.error());
    inventory = std::move(*planned);
  }
  Closing<MachineRemoval> closing{inventory.get()};
  Result<std::string> group = host.LocalGroupSID(kOperatorGroupName);
  if (!group) return Refused(group.error());
  if (*group != policy.OperatorGroupSID) return Refused();
  if (remove) {
    if (Status s = host.CleanupServiceCustody(*package); !s) return s;
  }
  if (Status s = host.DeleteOwnedServices(*package); !s) return s;
  if (Status s = host.RemoveOwnedOperatorGroup(policy); !s) return s;
  if (remove) {
    if (Status s = inventory->Remove(); !s) return s;
  }
  state.Phase = remove ? "removed" : "kept";
  if (Status s = store.CommitMaintenance(state); !s) return s;
  static const std::regex kProductCode("^\\{[A-Fa-f0-9-]{36}\\}$");
  const std::string product = package->installed().ProductCode;
  if (!std::regex_match(product, kProductCode)) return Refused();
  package->Close();
  return host.RunInstaller({"/x", product, "/qn", "/norestart"});
}

// After a failed repair, upgrade or rollback that took the lifetime lock: whatever package is now
// installed goes back to "off" and its services start again.
void Recover(MaintenanceHost& host, PolicyStore& store, PackageRef& current) {
  current->Close();
  Result<PackageRef> reopened = host.OpenMaintenancePackage();
  if (!reopened) {
    host.ReportIPCFailure("KIVHostBroker", kMaintenanceIPCEndpoint, kStartMaintenanceCheck);
    return;
  }
  PackageRef package = std::move(*reopened);
  Closing<OpenedPackage> closing{package.get()};
  Status result = [&]() -> Status {
    Result<custody::MaintenanceState> state = store.Maintenance();
    if (!state) return Fail(state.error());
    if (!MeetsFloors(*state, package->installed())) return Refused();
    state->Phase = "off";
    if (Status s = store.CommitMaintenance(*state); !s) return s;
    return host.StartOwnedServices(*package);
  }();
  if (!result) host.ReportIPCFailure("KIVHostBroker", kMaintenanceIPCEndpoint, kStartMaintenanceCheck);
}

}  // namespace

std::optional<VerbRequest> MaintenanceRequest(std::string_view verb) {
  static const std::array<std::pair<std::string_view, VerbRequest>, 5> kTable = {{
      {"repair", {std::string(kRepair), "current-installation"}},
      {"upgrade", {std::string(kApplyUpdate), "stable"}},
      {"rollback", {std::string(kRollback), "current-installation"}},
      {"keep", {std::string(kUninstall), "current-installation"}},
      {"remove", {std::string(kUninstall), "current-installation"}},
  }};
  for (const auto& [name, request] : kTable) {
    if (name == verb) return request;
  }
  return std::nullopt;
}

bool equalMaintenancePath(std::string_view a, std::string_view b) { return CleanPath(a) == CleanPath(b); }

Id32 MaintenanceCredential(std::string_view user_sid, std::string_view logon_sid, std::string_view manifest) {
  const std::string text = std::string(user_sid) + "/" + std::string(logon_sid) + "/" + std::string(manifest);
  const crypto::Sha256Digest digest = crypto::Sha256(AsBytes(text));
  Id32 out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

Result<std::unique_ptr<Boundary>> maintenanceBoundary(MaintenanceHost& host, const OpenedPackage& package,
                                                      const Clock& clock) {
  const std::string root = package.InstallRoot();
  BoundaryConfig config;
  config.policy = InstallationPolicy(root);
  config.ttl = kChallengeLifetime;
  config.maxChallenges = kOutstandingChallenges;
  config.now = [&clock] { return clock.Now(); };
  config.validatePaths = [&host, root](const Paths&) -> Status {
    Result<MutationCloser> pin = host.PinInstallRoot(root);
    if (!pin) return Fail(pin.error());
    if (*pin) (*pin)();
    return Ok();
  };
  config.guardMutation = [&host, root](const Mutation&) { return host.PinInstallRoot(root); };
  return NewBoundary(std::move(config));
}

Status performMaintenance(MaintenanceHost& host, PackageRef& package, std::string_view verb) {
  const bool remove = verb == "remove";
  if (remove && !host.ConfirmRemove(kRemoveCaption, kRemoveText, kRemoveStyle)) return Refused();
  Result<std::unique_ptr<PolicyStore>> opened = host.OpenPolicyStore();
  if (!opened) return Fail(opened.error());
  std::unique_ptr<PolicyStore> store = std::move(*opened);
  Closing<PolicyStore> closing{store.get()};

  bool locked = false;
  const bool recovers = verb == "repair" || verb == "upgrade" || verb == "rollback";
  Status result = [&]() -> Status {
    Result<custody::MaintenanceState> state = store->EnsureMaintenance(store->Current());
    if (!state) return Fail(state.error());
    Result<authority::Policy> policy = store->ForceMaintenanceOFF(store->Current());
    if (!policy) return Fail(policy.error());
    if (Status s = FenceBroker(host, verb); !s) return s;
    if (Status s = host.StopOwnedServices(*package); !s) return s;
    if (Status s = package->TakeLifetime(true); !s) return s;
    locked = true;
    state->Phase = std::string(kPending);
    if (Status s = store->CommitMaintenance(*state); !s) return s;

    if (verb == "repair") {
      if (Status s = host.RepairOwnedInstallation(*package, *store, *state); !s) return s;
      package->Close();
      return host.StartOwnedServices(*package);
    }
    if (verb == "upgrade" || verb == "rollback") {
      Result<PackageRef> target = verb == "upgrade" ? host.StageUpgrade(*package) : host.OpenPreviousPackage();
      if (!target) return Fail(target.error());
      PackageRef held = std::move(*target);
      Closing<OpenedPackage> closing_target{held.get()};
      return SwitchTo(host, *store, *policy, *state, package, *held, verb == "upgrade");
    }
    return Removal(host, *store, *policy, *state, package, remove);
  }();
  if (!result && locked && recovers) Recover(host, *store, package);
  return result;
}

Status RunMaintenance(MaintenanceHost& host, Clock& clock, std::string_view verb) {
  std::optional<VerbRequest> request = MaintenanceRequest(verb);
  if (!request) return Refused();
  if (Status s = host.SafeDLLSearch(); !s) return Refused(s.error());
  if (Status s = host.RequireMaintenanceToken(); !s) return Refused(s.error());
  Result<PackageRef> opened = host.OpenMaintenancePackage();
  if (!opened) return Fail(opened.error());
  PackageRef package = std::move(*opened);
  Closing<OpenedPackage> closing{package.get()};
  Result<ProcessFacts> self = host.ProcessPeer(host.SelfProcessID());
  if (!self) return Fail(self.error());
  auto session = std::make_shared<MaintenanceSession>(host, *package, *self);
  Result<std::unique_ptr<Boundary>> boundary = maintenanceBoundary(host, *package, clock);
  if (!boundary) return Fail(boundary.error());

  auto [ctx, cancel] = WithTimeout(Context::Background(clock), kVerbBudget);
  Result<Challenge> challenge = (*boundary)->Challenge(ctx, session, request->operation, request->argument);
  if (!challenge) return Fail(challenge.error());
  Bytes proof(challenge->Nonce.begin(), challenge->Nonce.end());
  proof.insert(proof.end(), challenge->Digest.begin(), challenge->Digest.end());
  session->SetProof(proof);
  VerbExecutor executor(host, package, std::string(verb));
  return (*boundary)->Invoke(ctx, session, request->operation, request->argument, *challenge, proof, &executor);
}

void BindMaintenance(Verbs& verbs, MaintenanceHost& host, Clock& clock) {
  verbs.maintenance = [&host, &clock](std::string_view verb) { return RunMaintenance(host, clock, verb); };
}

}  // namespace kiv::host::maintenance
