// `kiv-link pair`: pairs one device with this host while an operator watches its console (or
// the host manager, or, in a machine pairing, the broker's user). It loads the configuration,
// takes the state folder's runtime lock, loads or creates the host key, and runs the
// access-device ceremony (the default) or the diagnostic single-device ceremony.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "p2p/linkconfig/linkconfig.h"
#include "host/linkpair/console.h"
#include "host/linkpair/options.h"
#include "host/linkruntime/pairservice.h"
#include "p2p/pairing/code.h"
#include "p2p/pairing/hostinfo.h"

namespace kiv::host::linkpair {

// "machine sharing authority refused"
const Error& ErrMachineSharingRefused();
// "preview output refused"
const Error& ErrPreviewOutputRefused();
// "No supported desktop service"
const Error& ErrNoDesktopService();

// The pair command with its arguments, the console input descriptor (-1: none) and the
// caller's options; see the file comment. Every lock, lease and connection it takes is released
// when it returns, and the key bytes are wiped.
Status cmdPairWithOptions(const Context& ctx, const std::vector<std::string>& args, int input, pairOptions options);
// The command line's form: standard input and empty options.
Status cmdPair(const Context& ctx, const std::vector<std::string>& args);

// The access-device ceremony of a loaded configuration (the default path of cmdPairWithOptions).
struct AccessPairing {
  const Secret* host_key = nullptr;  // 64 bytes
  std::string approval_policy;
  int input = -1;
  const p2p::linkconfig::resolvedConfig* config = nullptr;
  p2p::pairing::HostInfo info;
  std::function<Status()> current;
  std::string qr_path, code_path;
  const pairOptions* options = nullptr;
};
Status cmdPairAccess(const Context& ctx, const AccessPairing& p);

// The display code with its QR payload encoded again as version 2 naming the signal URL.
Result<p2p::pairing::DisplayCode> accessDevicePairCode(std::string_view rendezvous, std::string_view secret,
                                                  std::string_view typed, std::string_view qr,
                                                  std::string_view signal_url);

// The machine service's ceremony hook: the pair command with the options over the enrolment's
// fence, its stage observer, and its publisher as the process's preview publisher for the
// pairing.
Status PairMachineCeremony(const Context& ctx, const std::vector<std::string>& args,
                      linkruntime::MachineEnrollment& enrollment);

}  // namespace kiv::host::linkpair
