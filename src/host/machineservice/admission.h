// Request admission: which operations an endpoint carries, the role rules, and the full check
// with the IPC check names. Which operations an endpoint carries, with which Mode, and the role
// rule of each, are the rows of the operation table (operations.h).
//
// All functions are pure. Peer and console facts come in as plain records: peer identity turns
// an authenticated process into an AdmissionPeer, the console observation into an
// AdmissionConsole.
#pragma once

#include <optional>
#include <string_view>

#include "base/error/error.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/roles.h"

namespace kiv::host::machineservice {

// The SID of the stream worker service's virtual account ("KIVHostStreamWorker"): a peer
// running under it is admitted on the Status endpoint only.
inline constexpr std::string_view kStreamWorkerServiceSID =
    "S-1-5-80-1645509633-4008749941-1390182937-3319597082-985853582";

inline constexpr std::string_view kLocalSystemSID = "S-1-5-18";

// What admission reads of an authenticated peer.
struct AdmissionPeer {
  ConsoleIdentity Identity;       // of the process token
  ConsoleIdentity LinkedConsole;  // the limited twin of an elevated administrator, or empty
  RoleFlags roles;
};

// What admission reads of the console observation.
struct AdmissionConsole {
  ConsoleIdentity Identity;
  bool Usable = false;
  bool Certain = false;
};

// The endpoint filter: whether the endpoint carries this operation at all, with the shape checks
// on Mode (and for operation 3 on Value and Flags). `endpoint` is the raw number; 0 and anything
// above 7 carry nothing.
bool InFreshScope(int endpoint, const Frame& request);

// Whether the peer counts as the console user.
bool IsConsoleUser(const AdmissionPeer& peer, const AdmissionConsole& console);

// The filter plus the role rules; Ok or ErrAuthorityRefused().
Status Authorize(int endpoint, const Frame& request, const Frame& hello, const AdmissionPeer& peer,
                 const AdmissionConsole& console);

// Full admission. Each failure is an IPC failure wrapping ErrAuthorityRefused():
//   "request-nonce"            RequestID zero, or Epoch/Challenge/Revision/Generation not the hello's
//   "request-stale-epoch"      the hello's Epoch is not the current epoch
//   "request-authorize-denied" Authorize refused (its refusal is the cause)
//   "request-stale-generation" the current generation is not the hello's (not for 26 on Ruri)
//   "request-stale-revision"   the current revision is not the hello's (not for 26 or 7 on Ruri)
Status AuthorizeRequest(int endpoint, const Frame& request, const Frame& hello, const Nonce& current_epoch,
                        uint64_t current_revision, uint64_t current_generation, const AdmissionPeer& peer,
                        const AdmissionConsole& console);

}  // namespace kiv::host::machineservice
