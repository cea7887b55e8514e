// What kiv-link-client's commands run on: the link client's parts composed as the desktop client
// composes them, over a vault of this device's own and the development host's signalling service.
//
// The signalling URL and the lease key come from the run-host folder's link/ruzozar.json (the
// configuration the host's link run reads), the roots its certificate is checked against from
// link/roots.pem. The device's data folder (by default KIV/LinkClient in the user's local
// application data) is the user's alone: the vault ("credentials.vault", opened by automatic
// unlock under the user's data protection, made on first use) and the user-scope root of the
// device keys. Signalling tokens are the development service's: it takes any bearer and names
// one principal in every lease, so every lease here names that principal.
#pragma once

#include <cstdio>

#include "base/context/context.h"
#include "cmd/kiv-link-client/arguments.h"

namespace kiv::cmd::linkclient {

// Runs the command until it ends or ctx is cancelled. Results go to `out`, progress and the one
// line of a failure ("kiv-link-client: <why>") to `err`. The exit code: 0 done, 1 failed.
int RunCommand(const Context& ctx, const Arguments& args, std::FILE* out, std::FILE* err);

}  // namespace kiv::cmd::linkclient
