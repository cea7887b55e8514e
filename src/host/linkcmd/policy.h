// `policy install-required --config <file> --snapshot <file>`: installs a signed REQUIRED policy
// snapshot from a file into the state folder's durable policy store. Laboratory use only (it says
// so when run): `activate` and `run` sync REQUIRED over the control channel.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "p2p/linkconfig/linkconfig.h"

namespace kiv::host::linkcmd {

const Error& ErrPolicyVerb();          // "policy requires install-required"
const Error& ErrPolicyFlags();         // "--config and --snapshot are required"
const Error& ErrInvalidPolicySnapshot();  // "invalid policy snapshot"

// At most this many bytes of the snapshot file are read.
inline constexpr std::size_t kPolicySnapshotLimit = 8193;

// The command: the verb and flag checks, the configuration (environment "dev", else the V3
// refusal), the lab-only notice on `err`, the state folder prepared and its runtime lock held
// throughout, the host key, then installRequiredSnapshot.
Status cmdPolicy(const Context& ctx, const std::vector<std::string>& args, FILE* err);

// Decodes one SignedPolicyStateSnapshot (no other members) from the first kPolicySnapshotLimit
// bytes of the file, nothing but white space after it, and installs it through the store, which
// verifies it first. A file that is not a regular one (a FIFO, a pipe, a device) is refused
// with "not a regular file: <path>", unread.
Status installRequiredSnapshot(const Secret& host_key, const std::string& path,
                               const p2p::linkconfig::resolvedConfig& config);

}  // namespace kiv::host::linkcmd
