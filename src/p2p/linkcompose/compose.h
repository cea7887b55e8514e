// The link's serving composition: the serving loop's configuration put together from a resolved
// link configuration, the host key and the paired store, and the host information the link shows
// devices.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/secret/secret.h"
#include "p2p/linkcompose/v3.h"
#include "p2p/linkconfig/linkconfig.h"
#include "p2p/pairing/hostinfo.h"
#include "p2p/ruri/host.h"
#include "p2p/ruri/enabledtargets.h"
#include "p2p/ruri/paired.h"
#include "p2p/ruri/servingbaseline.h"

namespace kiv::p2p::linkcompose {

// The enabled-target provider over a resolved configuration's first snapshot (its epoch, or this
// process's own when it names none).
Result<std::shared_ptr<ruri::MutableEnabledTargetProvider>> EnabledTargetProvider(
    const linkconfig::resolvedConfig& config);

// The lease trust of a resolved configuration as serving checks leases against it.
ruri::LeaseTrust LeaseTrustOf(const linkconfig::resolvedConfig& config);

// The serving configuration of a resolved configuration: signalling and STUN endpoints, the
// targets ("127.0.0.1:<port>" by name) and an enabled-target provider over the enabled ones (the
// v3 dependencies', else `targets`, else a new one), the lease trust, the approval policy, the
// legacy-dev mode and token, the development fault, the host key (64 bytes, seed then public
// key) and the paired store with its path. The baseline legacy-m1c composes nothing of v3. "v3"
// needs the environment "dev" (else the refusal "v3-composition-incomplete") and takes the
// admission and the given v3 dependencies, or composes them now from the configuration's state
// folder (composeV3Dependencies), whose error is returned. Any other baseline is the refusal
// "baseline-invalid".
Result<ruri::HostConfig> composeHostConfigWithV3(const Secret& host_key, ruri::PairedStore paired,
                                                 std::string paired_path, const linkconfig::resolvedConfig& config,
                                                 ruri::ServingBaseline baseline,
                                                 const ruri::ServingV3Admission& admission = {},
                                                 const std::string& dev_fault = {},
                                                 const v3Dependencies* v3 = nullptr,
                                                 std::shared_ptr<ruri::MutableEnabledTargetProvider> targets = nullptr);

// The host OS word ("windows"; "darwin" is "macos"; "linux"; else "unknown") and the host name
// as NormalizeHostNameV2 gives it, empty when it cannot be read or normalised.
pairing::HostInfo runtimeHostMetadata(std::string_view os, const std::function<Result<std::string>()>& host_name);

}  // namespace kiv::p2p::linkcompose
