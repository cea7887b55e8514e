// The operator's activation commands, development environment only: `activate` drives the
// activation forward (after one REQUIRED sync), `activation status` shows where the host stands,
// `activation provision` records the deployment and installation the host belongs to, and
// `activation repair` runs a repair confirmed by the token status showed. Each holds the state
// folder's runtime lock for its whole run.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "p2p/hostactivation/backend.h"
#include "p2p/hostactivation/store.h"
#include "host/linkcmd/statelock.h"

namespace kiv::host::linkcmd {

// "activation requires status, provision or repair".
const Error& ErrActivationVerb();
// "--config is required; unexpected arguments are refused".
const Error& ErrActivationFlags();

// The command for the verb "activate", "status", "provision" or "repair" with its flags. The
// activation result of activate, status and repair goes to `out` as its text form, also when the
// step failed.
Status cmdActivationWithState(const Context& ctx, std::string_view verb, const std::vector<std::string>& args,
                              const PrepareStateDirFunc& prepare, FILE* out, FILE* err);
// The same over the activation state folder's own preparation.
Status RunActivationCommand(const Context& ctx, std::string_view verb, const std::vector<std::string>& args, FILE* out,
                     FILE* err);

// Provisions the host of `host_key` into deployment and installation: its first local record (state
// "never", revision 1) with the matching local high-water mark and anchor, handed to the store.
Status provisionActivation(p2p::hostactivation::Store& store, const Secret& host_key, const std::string& deployment,
                           const std::string& installation);

}  // namespace kiv::host::linkcmd
