// The "pairedHost" way of "library.rdpProfile.save": an RDP profile for a host already paired in
// this account's link custody (the page names a saved link profile of that host), carried over
// the link and bound to a saved password credential; or, when the library already holds an RDP
// link profile of that host, that profile.
//
// Locks: the Runtime's source lock is held only to read the link runtime and to take the
// credential's gate; the gate is held across the commit, which nests the Document's commit, the
// account write permit's, the vault lifetime, the link authority's lock, one vault read and the
// write permit's pinned device-editor access.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "clients/contract/desktopconnectv2/command.h"
#include "clients/desktopstate/document.h"
#include "clients/desktopstate/runtime.h"
#include "clients/library/library.h"
#include "clients/uiprocessor/journal.h"

namespace kiv::clients::desktop {

// "PAIRED_HOST_RDP_NOT_ADVERTISED"
const Error& ErrPairedHostRDPNotAdvertised();
// "PAIRED_HOST_RDP_CREDENTIAL_REQUIRED"
const Error& ErrPairedHostRDPCredentialRequired();

// How many characters of the source profile's name the RDP profile's name keeps.
inline constexpr std::size_t kPairedHostNameCharacters = 250;

// The RDP profile's name: the source profile's without surrounding blanks, cut to its first 250
// characters (whole UTF-8 sequences), then " · RDP".
std::string PairedHostRDPName(std::string_view source_name);

// Saves the RDP link profile of the paired host behind the action's source profile, or answers
// the one the library already has at the unchanged revision. Refusals:
// - "DOCUMENT_AUTHORITY_REVOKED": the Document not admitted (its own refusal), an action not of
//   the paired-host shape, a permit that is not this Document's affiliated device-library write,
//   no account-write retirement subscription, an account write permit of another principal or
//   epoch than the affiliation, a source profile that is not a live link profile of a pinned
//   device, a pin whose host differs from the pinned map's;
// - "ruri unavailable": no link runtime or no account write source, the custody's refusals,
//   an existing profile not in the library read, an unexpected save outcome;
// - "LIBRARY_REVISION_CONFLICT": a revision other than the expected one, before or in the commit;
// - "PAIRED_HOST_RDP_NOT_ADVERTISED": the host does not publish "rdp" (pairing stale) and its pin
//   did not list it;
// - "PAIRED_HOST_RDP_CREDENTIAL_REQUIRED": no RDP profile of the host yet and no credential id;
// - "invalid or unavailable credential": no usable RDP password with a secret in the vault;
// - "ruri authority retired" (or the Document's refusal): a sign-out, a vault lock or the
//   Document's retirement before the commit.
// The errors of the vault, the account write permit, the custody, the library reads and the
// credential attachment are answered unchanged. Nothing is written before the commit; a created
// profile is reported to the library scope selector for sync.
library::SaveResult SavePairedHostRDP(desktopstate::Runtime& runtime,
                                      const std::shared_ptr<desktopstate::Document>& document,
                                      const std::shared_ptr<uiprocessor::LibraryWritePermit>& permit,
                                      const contract::desktopconnectv2::DesktopSaveRdpProfileAction& action,
                                      Clock& clock = SystemClock());

}  // namespace kiv::clients::desktop
