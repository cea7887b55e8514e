#include "clients/desktop/profile_summaries.h"

#include <algorithm>
#include <cctype>

#include "base/timefmt/timefmt.h"
#include "clients/credentials/records.h"
#include "clients/desktop/display.h"
#include "clients/profile/metadata.h"
#include "clients/resolver/resolver.h"

namespace kiv::clients::desktop {

namespace v2 = contract::desktopconnectv2;

namespace {

constexpr std::int64_t kRDPPort = 3389;
constexpr std::int64_t kVNCPort = 5900;

// The profile's credential id when its credential member holds a non-empty one.
std::string CredentialIDOf(const profile::ConnectionProfileFields& fields) {
  if (!fields.Credential.has_value()) return {};
  return fields.Credential.value().CredentialID;
}

// The map's credential for the id, an empty record when it has none.
profile::CredentialMetadata CredentialFor(const CredentialsByID& credentials, const std::string& id) {
  auto it = credentials.find(id);
  return it == credentials.end() ? profile::CredentialMetadata{} : it->second;
}

std::string Trimmed(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return s.substr(b, e - b);
}

bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

v2::DesktopRdpProfileSummary projectRDPProfile(const profile::ConnectionProfile& p, const CredentialsByID& credentials,
                                               bool available, Time now) {
  const profile::RDPConnectionProfile& rdp = *p.RDP;
  v2::DesktopRdpProfileSummary s;
  bool resolved = false;
  if (rdp.Target.Kind() == "ruri") {
    s.Host = boundedDisplay(rdp.Name, "Windows RDP through KIV Ruri", kHostBound);
    s.Port = kRDPPort;
    s.Transport = "ruri";
    resolved = static_cast<bool>(resolver::ResolveRDPOverRuri(p));
  } else {
    resolved = static_cast<bool>(resolver::ResolveDirectRDP(p));
    if (rdp.Target.Direct) {
      s.Host = rdp.Target.Direct->Host;
      s.Port = rdp.Target.Direct->Port;
    } else {
      s.Host = boundedDisplay(rdp.Name, "Windows RDP through KIV Ruri", kHostBound);
      s.Port = kRDPPort;
    }
  }
  s.Provider = "rdp";
  s.ID = rdp.ID;
  s.Name = boundedDisplay(rdp.Name, kUnnamedProfile, kNameBound);
  s.Available = resolved && available;
  s.CredentialID = CredentialIDOf(rdp);
  if (!s.Available) s.UnavailableCode = "RDP_CONFIGURATION_UNAVAILABLE";
  const profile::CredentialMetadata credential = CredentialFor(credentials, s.CredentialID);
  if (!s.CredentialID.empty() && credentials::UsableRDP(now, credential)) {
    s.Username = credential.Username.value();
  } else {
    s.Available = false;
    s.UnavailableCode = "CREDENTIAL_UNAVAILABLE";
  }
  if (!s.Available) s.Host = boundedDisplay(s.Host, kInvalidTarget, kHostBound);
  return s;
}

v2::DesktopVncProfileSummary projectVNCProfile(const profile::ConnectionProfile& p, const CredentialsByID& credentials,
                                               bool available, Time now) {
  const profile::VNCConnectionProfile& vnc = *p.VNC;
  v2::DesktopVncProfileSummary s;
  if (vnc.Target.Kind() == "ruri") {
    s.Host = boundedDisplay(vnc.Name, "VNC", kHostBound);
    s.Port = kVNCPort;
    s.Transport = "ruri";
  } else if (vnc.Target.Direct) {
    s.Host = vnc.Target.Direct->Host;
    s.Port = vnc.Target.Direct->Port;
  } else {
    s.Host = boundedDisplay(vnc.Name, "VNC", kHostBound);
    s.Port = kVNCPort;
  }
  Result<resolver::VNC> resolved = resolver::ResolveVNC(p);
  s.Encryption = "require";
  s.Authentication = "vncAuth";
  s.CertificateVerification = "system";
  s.Shared = true;
  s.ViewOnly = false;
  s.Clipboard = "disabled";
  s.ID = vnc.ID;
  s.Name = boundedDisplay(vnc.Name, kUnnamedProfile, kNameBound);
  s.Available = resolved && available;
  if (vnc.Settings.VNC.has_value()) {
    const profile::VncSettings& stored = vnc.Settings.VNC.value();
    if (stored.Shared.has_value()) s.Shared = stored.Shared.value();
    if (stored.ViewOnly.has_value()) s.ViewOnly = stored.ViewOnly.value();
  }
  if (vnc.Settings.Clipboard.has_value()) {
    const profile::ClipboardBlock& clipboard = vnc.Settings.Clipboard.value();
    if (clipboard.Enabled.has_value() && clipboard.Enabled.value() && clipboard.Direction.has_value()) {
      const std::string& direction = clipboard.Direction.value();
      if (direction == "both" || direction == "toLocal" || direction == "toRemote") s.Clipboard = direction;
    }
  }
  s.CredentialID = CredentialIDOf(vnc);
  if (!resolved) {
    s.UnavailableCode = "VNC_CONFIGURATION_UNAVAILABLE";
  } else {
    s.Shared = resolved->Shared;
    s.ViewOnly = resolved->ViewOnly;
    s.Clipboard = resolved->Clipboard;
    if (!available) s.UnavailableCode = "VNC_CONFIGURATION_UNAVAILABLE";
  }
  if (s.CredentialID.empty() || !credentials::UsableVNC(now, CredentialFor(credentials, s.CredentialID))) {
    s.Available = false;
    s.UnavailableCode = "CREDENTIAL_UNAVAILABLE";
  }
  if (!s.Available) s.Host = boundedDisplay(s.Host, kInvalidTarget, kHostBound);
  return s;
}

std::string streamProfileUnavailableCode(const profile::ConnectionProfile& p, bool stream_available,
                                         bool needs_resave) {
  if (!profile::ConnectionProfileMetadataOf(&p) || !resolver::ResolveStreamOverRuri(p) || needs_resave) {
    return "STREAM_CREDENTIAL_UNSUPPORTED";
  }
  if (stream_available) return {};
  return "STREAM_CREDENTIAL_CUSTODY_NATIVE_UNAVAILABLE";
}

v2::DesktopStreamProfileSummary projectStreamProfile(const profile::ConnectionProfile& p, bool stream_available,
                                                     bool needs_resave) {
  v2::DesktopStreamProfileSummary s;
  if (Result<profile::ConnectionProfileMetadata> m = profile::ConnectionProfileMetadataOf(&p)) {
    s.ID = m->ID;
    s.Name = boundedDisplay(m->Name, "KIV Stream", kNameBound);
  } else {
    s.Name = boundedDisplay("", "KIV Stream", kNameBound);
  }
  s.HostName = s.Name;
  s.Provider = "stream";
  s.Transport = "ruri";
  s.CredentialSource = "kiv-link-ephemeral-v1";
  s.UnavailableCode = streamProfileUnavailableCode(p, stream_available, needs_resave);
  s.Available = s.UnavailableCode.empty();
  return s;
}

std::map<std::string, v2::DesktopRuriPairing> projectRuriPairingPins(
    const std::string& principal, const std::map<std::string, PairingDisplayMetadata>& by_device,
    const profile::LibrarySnapshot& library) {
  std::map<std::string, v2::DesktopRuriPairing> out;
  for (const profile::ConnectionProfile& p : library.Profiles) {
    Result<profile::ConnectionProfileMetadata> m = profile::ConnectionProfileMetadataOf(&p);
    if (!m || !m->Target.Ruri) continue;
    auto found = by_device.find(m->Target.Ruri->DeviceID);
    if (found == by_device.end()) continue;
    const PairingDisplayMetadata& display = found->second;
    if (display.Principal != principal || display.HostID.size() != 32 || display.PairedAt <= 0) continue;
    Result<std::string> paired = timefmt::FormatUnixSeconds(display.PairedAt);
    if (!paired) continue;
    v2::DesktopRuriPairing badge;
    const std::string name = Trimmed(display.HostName);
    for (const auto& [device, other] : by_device) {
      if (other.Principal != display.Principal || other.HostID == display.HostID) continue;
      if (name.empty() || !SameNameIgnoringCase(name, Trimmed(other.HostName))) continue;
      if (display.PublicationOrder && other.PublicationOrder && *display.PublicationOrder < *other.PublicationOrder) {
        badge.Older = true;
      }
    }
    badge.PairedAt = *paired;
    badge.HostSuffix = display.HostID.substr(display.HostID.size() - 8);
    out[m->ID] = badge;
  }
  return out;
}

}  // namespace kiv::clients::desktop
