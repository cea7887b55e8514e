// The host's v3 serving stack, composed once per serving start from the serving settings: the
// file policy provider over "policy-state.v1", the durable attempt budget
// "unattended-attempt-budget.v1", the admission source over both, and the channel supervisor
// dialling with that source. The caller owns the results and closes them with
// ServingDependencies::Close; the durable policy store and the budget file stay the caller's.
#pragma once

#include <memory>
#include <string>

#include "base/error/error.h"
#include "p2p/hostadapter/config.h"
#include "p2p/hostchannel/admission_source.h"
#include "p2p/hostchannel/supervisor.h"
#include "p2p/pairing/custody.h"
#include "p2p/ruri/admission.h"
#include "p2p/ruri/filepolicy.h"
#include "p2p/ruri/link.h"
#include "p2p/ruri/policyrecord.h"

namespace kiv::p2p::hostchannel {

inline constexpr std::string_view kDevEnvironment = "dev";

struct ServingComposition {
  std::string Environment;
  std::string StateDir;
  std::shared_ptr<AdmissionTargets> Targets;
  std::shared_ptr<ruri::PolicySnapshotVerifier> Verifier;
  std::shared_ptr<CodeDisplay> Display;
  hostadapter::SupervisorConfig Settings;
  ruri::LeaseTrust Lease;
  // The unattended secret's custodian; without one every unattended-secret operation fails.
  std::shared_ptr<pairing::UnattendedSecretManager> Secrets;
  // Proves the access device of "rdp" and "stream" sessions; may be absent.
  std::shared_ptr<ruri::AccessDeviceManagerV3> AccessDevices;
};

struct ServingDependencies {
  std::shared_ptr<ruri::FilePolicyProvider> Policy;
  std::shared_ptr<AdmissionSourceImpl> Admission;
  std::shared_ptr<Supervisor> Channels;
  // Withdraws the admission source's authority and retires every channel of the supervisor;
  // members that are absent are passed over.
  void Close();
};

// Refuses with "ruri: admission refused" unless the environment is exactly "dev" and the state
// folder, the settings' policy store and clock, the targets and the verifier are present and the
// connector key is 64 bytes, before any file is opened. Settings that do not normalise are
// "hostadapter: server agreement required"; the budget's, the random source's, the admission
// source's and the activation store's errors are returned unchanged. Leases are accepted under
// the trust's current key only.
Result<ServingDependencies> ComposeDevServing(ServingComposition in);

}  // namespace kiv::p2p::hostchannel
