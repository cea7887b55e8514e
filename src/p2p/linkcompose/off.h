// Policy OFF for the console commands: whether this host can offer OFF at all (the OFF trust
// material in the configuration, a LocalSystem process, a state folder whose custody verifies and
// a working unattended secret store), and, when it can, the host brought up through the OFF
// bootstrap with the three callbacks it asks for (host facts, activation, serving).
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "p2p/hostactivation/store.h"
#include "p2p/hostadapter/config.h"
#include "p2p/hostadapter/policybootstrap.h"
#include "p2p/hostchannel/control.h"
#include "p2p/linkcompose/v3.h"
#include "p2p/linkconfig/linkconfig.h"
#include "p2p/ownerauth/grants.h"
#include "p2p/ownerauth/namespace.h"
#include "p2p/pairing/custody.h"
#include "p2p/ruri/enabledtargets.h"

namespace kiv::p2p::linkcompose {

// What OFF runs on; only `Configured` is set when OFF cannot be offered.
struct OffDependencies {
  std::shared_ptr<pairing::UnattendedSecretManager> Secrets;
  std::shared_ptr<ownerauth::Grants> Grants;
  std::map<std::string, Bytes, std::less<>> PolicyKeys;
  std::vector<std::string> AuthorizationURLs;
  std::shared_ptr<ownerauth::NamespaceVerifier> Namespace;
  bool Configured = false;
};

// The local checks the OFF decision asks, each replaceable in tests.
struct OffChecks {
  // Whether the state folder is prepared and usable.
  std::function<bool(const std::string& state_dir)> StateDir;
  // Whether the process runs as LocalSystem.
  std::function<bool()> Profile;
  // The custody verdict on the state folder.
  std::function<Status(const std::string& state_dir)> Custody;
  // Opens the unattended secret store of the state folder.
  std::function<Result<std::shared_ptr<pairing::UnattendedSecretBackend>>(const std::string& state_dir)> SecretBackend;
  std::shared_ptr<ownerauth::NamespaceVerifier> Namespace;
};
// The platform's checks: the activation state folder, LocalSystem, privileged custody, the
// platform secret store and the platform owner namespace.
OffChecks PlatformOffChecks();

// The OFF decision. Not configured, without error, unless the environment is "dev" with a v3
// object naming at least one re-authentication base, its OFF members check out, the state folder
// is usable, the profile is LocalSystem, the custody verifies and the secret store opens. Then
// the policy keys' error is returned as is, an empty host id is "p2p/pairing: unattended secret
// unavailable", and the grants and the secret manager of the host are made.
Result<OffDependencies> composeOffWithChecks(std::string_view host_id, const OffChecks& checks,
                                             const linkconfig::resolvedConfig& config);
Result<OffDependencies> composeOffDependencies(std::string_view host_id, const linkconfig::resolvedConfig& config);

// What the bootstrap reaches outside this module.
struct offBootstrapServices {
  std::function<Result<std::unique_ptr<hostchannel::ControlDuplexDialer>>(const hostadapter::SupervisorConfig&)> Dialer;
  std::function<Status(const Context&, const hostadapter::SupervisorConfig&)> Recover;
  const Clock* Now = nullptr;  // the system clock when null
  std::optional<uid_t> ExpectedUID;
};
offBootstrapServices StandardOffBootstrapServices();

// The bootstrap's outcome: the runtime (closed by the caller when serving ends) when Err is
// success, and the v3 serving dependencies the serving step recorded, also on failure.
struct OffBootstrapResult {
  std::unique_ptr<hostadapter::OffRuntime> Runtime;
  v3Dependencies Deps;
  Status Err;
};

// Brings the host up under the OFF-capable policy runtime. `targets` is the enabled-target
// provider serving reads (the v3 refusal when null, once serving is composed); connect codes are
// shown on `display`. The policy keys must make a pinned verifier ("ruri: policy unavailable"),
// the frame key must decode (the v3 refusal).
OffBootstrapResult bootstrapOffWithServices(const Context& ctx, const Secret& host_key,
                                      std::shared_ptr<hostactivation::Store> activation,
                                      const linkconfig::resolvedConfig& config, const OffDependencies& off,
                                      std::shared_ptr<ruri::MutableEnabledTargetProvider> targets,
                                      std::shared_ptr<hostchannel::CodeDisplay> display,
                                      const offBootstrapServices& services);
OffBootstrapResult bootstrapOff(const Context& ctx, const Secret& host_key, std::shared_ptr<hostactivation::Store> activation,
                          const linkconfig::resolvedConfig& config, const OffDependencies& off,
                          std::shared_ptr<ruri::MutableEnabledTargetProvider> targets,
                          std::shared_ptr<hostchannel::CodeDisplay> display);

}  // namespace kiv::p2p::linkcompose
