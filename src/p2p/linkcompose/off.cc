#include "p2p/linkcompose/off.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "p2p/hostactivation/backend.h"
#include "p2p/hostactivation/unattended_secret.h"
#include "p2p/hostadapter/activation.h"
#include "p2p/hostadapter/policysession.h"
#include "p2p/ruri/accesspolicy.h"
#include "p2p/ruri/filepolicy.h"
#include "p2p/ruri/policystore.h"

namespace kiv::p2p::linkcompose {

namespace {

Result<std::string> ComputerName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return Fail(Error::New(std::strerror(errno)));
  return std::string(name);
}

}  // namespace

OffChecks PlatformOffChecks() {
  OffChecks c;
  c.StateDir = [](const std::string& dir) {
    Result<std::shared_ptr<hostactivation::windowsFileBackend>> backend = hostactivation::PrepareStateDir(dir);
    return backend && *backend != nullptr;
  };
  c.Profile = [] { return ownerauth::ProfileAllowed(); };
  c.Custody = [](const std::string& dir) { return ownerauth::VerifyPrivilegedCustody(dir); };
  c.SecretBackend = [](const std::string& dir) { return hostactivation::NewWindowsUnattendedSecretBackend(dir); };
  c.Namespace = std::make_shared<ownerauth::platformNamespace>();
  return c;
}

Result<OffDependencies> composeOffWithChecks(std::string_view host_id, const OffChecks& checks,
                                             const linkconfig::resolvedConfig& config) {
  const OffDependencies none;
  // 1-2.
  if (config.Environment != "dev" || !config.V3 || config.V3->ReauthAuthorizationUrls.empty()) return none;
  if (!validateOffMembers(*config.V3)) return none;
  // 3.
  if (!checks.StateDir || !checks.StateDir(config.StateDir)) return none;
  if (!checks.Profile || !checks.Profile()) return none;
  // 4.
  if (!checks.Custody || !checks.Custody(config.StateDir)) return none;
  if (!checks.SecretBackend) return none;
  Result<std::shared_ptr<pairing::UnattendedSecretBackend>> store = checks.SecretBackend(config.StateDir);
  if (!store || !*store) return none;
  // 5-6.
  Result<std::map<std::string, Bytes, std::less<>>> keys = configuredPolicyKeys(config);
  if (!keys) return Fail(keys.error());
  if (host_id.empty()) return Fail(pairing::ErrUnattendedUnavailable());
  // 7-9.
  OffDependencies deps;
  deps.Grants = std::make_shared<ownerauth::Grants>(std::string(host_id), SystemClock());
  deps.Secrets = std::make_shared<pairing::UnattendedSecretManager>(std::string(host_id), *store, deps.Grants);
  deps.PolicyKeys = std::move(*keys);
  deps.AuthorizationURLs = config.V3->ReauthAuthorizationUrls;
  deps.Namespace = checks.Namespace;
  deps.Configured = true;
  return deps;
}

Result<OffDependencies> composeOffDependencies(std::string_view host_id, const linkconfig::resolvedConfig& config) {
  return composeOffWithChecks(host_id, PlatformOffChecks(), config);
}

offBootstrapServices StandardOffBootstrapServices() {
  offBootstrapServices s;
  s.Dialer = [](const hostadapter::SupervisorConfig& c) { return hostchannel::NewControlDuplexDialer(c); };
  s.Recover = [](const Context& ctx, const hostadapter::SupervisorConfig& c) {
    return hostadapter::Recover(ctx, c).second;
  };
  return s;
}

OffBootstrapResult bootstrapOffWithServices(const Context& ctx, const Secret& host_key,
                                      std::shared_ptr<hostactivation::Store> activation,
                                      const linkconfig::resolvedConfig& config, const OffDependencies& off,
                                      std::shared_ptr<ruri::MutableEnabledTargetProvider> targets,
                                      std::shared_ptr<hostchannel::CodeDisplay> display,
                                      const offBootstrapServices& services) {
  OffBootstrapResult out;
  const Clock* clock = services.Now ? services.Now : &SystemClock();
  // 1.
  Result<std::shared_ptr<ruri::PinnedPolicySnapshotVerifier>> verifier =
      ruri::PinnedPolicySnapshotVerifier::New(off.PolicyKeys);
  if (!verifier) {
    out.Err = Fail(ruri::ErrPolicyUnavailable());
    return out;
  }
  // 2.
  if (!config.V3) {
    out.Err = Fail(ErrV3Refusal());
    return out;
  }
  Result<Bytes> frame = v3PublicKey(config.V3->FramePubBase64);
  if (!frame) {
    out.Err = Fail(ErrV3Refusal());
    return out;
  }
  // 3. Shared by the activation and serving steps, which the bootstrap runs one after the other.
  auto settings = std::make_shared<hostadapter::SupervisorConfig>();
  auto recorded = std::make_shared<v3Dependencies>();
  // 4.
  hostadapter::OffBootstrapConfig req;
  req.StateDir = config.StateDir;
  req.Secrets = off.Secrets;
  req.Grants = off.Grants;
  req.Namespace = off.Namespace;
  req.ExpectedUID = services.ExpectedUID;
  hostadapter::PolicyControlConfig& control = req.Control;
  control.PolicyVerifier = *verifier;
  control.HostPriv = host_key.Clone();
  control.FrameKeys.emplace(config.V3->FrameKid, std::move(*frame));
  control.PolicyKeys = off.PolicyKeys;
  control.AuthorizationURLs = off.AuthorizationURLs;
  control.Now = [clock] { return clock->Now(); };
  control.Metadata = [targets]() -> Result<hostadapter::PolicyHostFacts> {
    hostadapter::PolicyHostFacts facts;
    facts.HostOS = "windows";
    if (targets) facts.Targets = targets->Snapshot().EffectiveTargets();
    Result<std::string> name = ComputerName();
    if (!name) return Fail(name.error());
    facts.HostName = std::move(*name);
    return facts;
  };
  req.NewDialer = [&host_key, activation, settings, clock, &config, &services](
                      std::shared_ptr<ruri::DurablePolicyStore> store,
                      std::shared_ptr<pairing::UnattendedSecretManager> secrets)
      -> Result<std::shared_ptr<hostchannel::ControlDuplexDialer>> {
    Result<hostadapter::SupervisorConfig> made =
        activationConfigWithPolicy(host_key, activation, std::move(store), std::move(secrets), config);
    if (!made) return Fail(made.error());
    *settings = std::move(*made);
    settings->Now = hostadapter::NowOf(*clock);
    if (!services.Dialer) return Fail(ErrV3Refusal());
    Result<std::unique_ptr<hostchannel::ControlDuplexDialer>> dialer = services.Dialer(*settings);
    if (!dialer) return Fail(dialer.error());
    return std::shared_ptr<hostchannel::ControlDuplexDialer>(std::move(*dialer));
  };
  req.NewServing = [&ctx, settings, recorded, targets, display, &config, &services](
                       std::shared_ptr<ruri::DurablePolicyStore> store,
                       std::shared_ptr<pairing::UnattendedSecretManager> secrets) -> hostadapter::ServingProvider {
    hostadapter::ServingProvider serving;
    serving.err = Ok();
    if (services.Recover) {
      if (Status s = services.Recover(ctx, *settings); !s) {
        serving.err = s;
        return serving;
      }
    }
    if (!targets) {
      serving.err = Fail(ErrV3Refusal());
      return serving;
    }
    Result<v3Dependencies> deps = composeV3WithConfig(display, config, *settings, targets, std::move(secrets));
    if (!deps) {
      serving.err = Fail(deps.error());
      return serving;
    }
    deps->Policy = std::move(store);
    *recorded = *deps;
    serving.provider = std::dynamic_pointer_cast<ruri::FilePolicyProvider>(deps->Access);
    serving.cleanup = deps->Close;
    return serving;
  };
  Result<std::unique_ptr<hostadapter::OffRuntime>> runtime = hostadapter::BootstrapOff(ctx, std::move(req));
  // 5.
  out.Deps = *recorded;
  if (!runtime) {
    out.Err = Fail(runtime.error());
    return out;
  }
  out.Runtime = std::move(*runtime);
  out.Err = Ok();
  return out;
}

OffBootstrapResult bootstrapOff(const Context& ctx, const Secret& host_key, std::shared_ptr<hostactivation::Store> activation,
                          const linkconfig::resolvedConfig& config, const OffDependencies& off,
                          std::shared_ptr<ruri::MutableEnabledTargetProvider> targets,
                          std::shared_ptr<hostchannel::CodeDisplay> display) {
  return bootstrapOffWithServices(ctx, host_key, std::move(activation), config, off, std::move(targets),
                                  std::move(display), StandardOffBootstrapServices());
}

}  // namespace kiv::p2p::linkcompose
