// The OFF-capable policy runtime: the durable policy store opened and settled, the policy control
// session running and agreed with the service, the serving policy provider handed to it, and the
// owner socket open. The caller closes it when serving ends.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "p2p/hostadapter/policysession.h"
#include "p2p/hostchannel/control.h"
#include "p2p/ownerauth/grants.h"
#include "p2p/ownerauth/namespace.h"
#include "p2p/ownerauth/server.h"
#include "p2p/pairing/custody.h"
#include "p2p/ruri/filepolicy.h"
#include "p2p/ruri/policystore.h"

namespace kiv::p2p::hostadapter {

// What NewServing gives: the provider and its clean-up are kept even when err is set.
struct ServingProvider {
  std::shared_ptr<ruri::FilePolicyProvider> provider;
  std::function<void()> cleanup;
  Status err;
};

struct OffBootstrapConfig {
  std::string StateDir;
  std::shared_ptr<pairing::UnattendedSecretBackend> SecretBackend;  // used only without Secrets
  std::shared_ptr<pairing::UnattendedSecretManager> Secrets;
  std::shared_ptr<ownerauth::Grants> Grants;
  std::shared_ptr<ownerauth::NamespaceVerifier> Namespace;
  std::optional<uid_t> ExpectedUID;
  PolicyControlConfig Control;  // its Dialer, Store and Secrets are filled in here
  std::function<Result<std::shared_ptr<hostchannel::ControlDuplexDialer>>(
      std::shared_ptr<ruri::DurablePolicyStore>, std::shared_ptr<pairing::UnattendedSecretManager>)>
      NewDialer;
  std::function<ServingProvider(std::shared_ptr<ruri::DurablePolicyStore>,
                                std::shared_ptr<pairing::UnattendedSecretManager>)>
      NewServing;
};

class OffRuntime {
 public:
  OffRuntime() = default;
  OffRuntime(const OffRuntime&) = delete;
  OffRuntime& operator=(const OffRuntime&) = delete;
  ~OffRuntime() { Close(); }

  // Owner socket, then the session (waiting for it to end), then the serving clean-up; once.
  void Close();

  std::shared_ptr<ruri::DurablePolicyStore> Store;
  std::shared_ptr<pairing::UnattendedSecretManager> Secrets;
  std::shared_ptr<PolicyControlSession> Session;
  std::shared_ptr<ruri::FilePolicyProvider> Provider;
  std::shared_ptr<ownerauth::Server> Owner;

 private:
  friend Result<std::unique_ptr<OffRuntime>> BootstrapOff(const Context& ctx, OffBootstrapConfig config);
  std::optional<Canceler> cancel_;
  std::shared_ptr<sync::BoundedQueue<Status>> final_;
  std::function<void()> cleanup_;
  std::once_flag once_;
  std::thread session_task_;
  std::thread owner_task_;
};

// "hostadapter: server agreement required", "p2p/pairing: unattended secret unavailable",
// "secret-unavailable", "policy-recovery-required" or "disconnected", or the failure of a step
// (the dialer, the session, the serving provider, the owner socket) or of ctx, unchanged.
Result<std::unique_ptr<OffRuntime>> BootstrapOff(const Context& ctx, OffBootstrapConfig config);

}  // namespace kiv::p2p::hostadapter
