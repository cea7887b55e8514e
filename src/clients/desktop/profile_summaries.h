// The library page's summaries of RDP, VNC and Stream profiles, the link pairing badges of the
// profiles that reach a paired host over the link, and the stream profiles' unavailable codes.
// A summary never fails: a profile that does not resolve, or whose credential is missing or
// unusable, is summarised as unavailable with its code.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "clients/contract/desktopconnectv2/state.h"
#include "clients/profile/library.h"
#include "clients/profile/profile.h"
#include "base/clock/clock.h"

namespace kiv::clients::desktop {

// Vault credential metadata by credential id.
using CredentialsByID = std::map<std::string, profile::CredentialMetadata>;

contract::desktopconnectv2::DesktopRdpProfileSummary projectRDPProfile(const profile::ConnectionProfile& p,
                                                                       const CredentialsByID& credentials,
                                                                       bool available, Time now);
contract::desktopconnectv2::DesktopVncProfileSummary projectVNCProfile(const profile::ConnectionProfile& p,
                                                                       const CredentialsByID& credentials,
                                                                       bool available, Time now);
contract::desktopconnectv2::DesktopStreamProfileSummary projectStreamProfile(const profile::ConnectionProfile& p,
                                                                             bool stream_available,
                                                                             bool needs_resave);
// "STREAM_CREDENTIAL_UNSUPPORTED" for a profile without a valid metadata view, one that does not
// resolve as a stream over the link, or one that needs resaving; else empty while stream sessions
// are available, "STREAM_CREDENTIAL_CUSTODY_NATIVE_UNAVAILABLE" otherwise.
std::string streamProfileUnavailableCode(const profile::ConnectionProfile& p, bool stream_available,
                                         bool needs_resave);

// What the link custody tells of one paired host.
struct PairingDisplayMetadata {
  std::string Principal;
  std::string HostID;
  std::string HostName;
  std::int64_t PairedAt = 0;  // seconds since 1970-01-01 UTC
  std::optional<std::uint64_t> PublicationOrder;
};

// The badges of the library's link profiles whose pairing belongs to `principal`, by profile id.
std::map<std::string, contract::desktopconnectv2::DesktopRuriPairing> projectRuriPairingPins(
    const std::string& principal, const std::map<std::string, PairingDisplayMetadata>& by_device,
    const profile::LibrarySnapshot& library);

}  // namespace kiv::clients::desktop
