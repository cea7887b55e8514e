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
#include "p2p/linkconfig/linkconfig.h"
#include "p2p/pairing/hostinfo.h"
#include "p2p/ruri/host.h"
#include "p2p/ruri/paired.h"

namespace kiv::p2p::linkcompose {

// The serving configuration of a resolved configuration: signalling and STUN endpoints, the
// targets ("127.0.0.1:<port>" by name) and an enabled-target provider over the enabled ones, the
// lease trust, the approval policy, the host key (64 bytes, seed then public key) and the paired
// store with its path. The baseline legacy-m1c composes nothing of v3; "v3" needs v3 dependencies
// this composition has none of, and is refused with "v3-composition-incomplete". Any other
// baseline is refused as invalid.
Result<ruri::HostConfig> composeHostConfigWithV3(const Secret& host_key, ruri::PairedStore paired,
                                                 std::string paired_path, const linkconfig::resolvedConfig& config,
                                                 ruri::ServingBaseline baseline);

// The host OS word ("windows"; "darwin" is "macos"; "linux"; else "unknown") and the host name
// as NormalizeHostNameV2 gives it, empty when it cannot be read or normalised.
pairing::HostInfo runtimeHostMetadata(std::string_view os, const std::function<Result<std::string>()>& host_name);

}  // namespace kiv::p2p::linkcompose
