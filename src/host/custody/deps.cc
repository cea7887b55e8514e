#include "host/custody/deps.h"

#include <algorithm>

#include "base/crypto/crypto.h"

namespace kiv::host::custody {
namespace {

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& a) {
  return std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
}

constexpr std::string_view kConsentText =
    "Allow unattended Stream, including Windows sign-in, lock and UAC screens; resume after a clean reboot. "
    "Paired controllers may enter Windows credentials and deliberately approve or deny elevation prompts. "
    "Windows still authenticates users. KIV shows a live sharing indicator and records sessions for a later "
    "summary. Stop clears this permission and prevents restart.\n"
    "notice-policy:live-badge-or-secure-indicator;durable-summary;stop-off/1";

}  // namespace

bool IsStreamScope(std::string_view scope) {
  return scope == kScopeAttendedStream || scope == kScopeUnattendedStream;
}

Digest UnattendedConsentDigest() {
  crypto::Sha256Digest d = crypto::Sha256(AsBytes(kConsentText));
  Digest out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(d[i]);
  return out;
}

bool Valid(const Policy& p) {
  bool stream_ok = p.StreamConsentVersion <= 1 && (!p.StreamEnabled || p.StreamConsentVersion == 1);
  if (p.Scope == kScopeFreshDevNativeRDP) {
    if (p.Version != 1 || p.StreamEnabled || p.StreamConsentVersion != 0 || p.UnattendedStream ||
        p.UnattendedConsentVersion != 0) {
      return false;
    }
  } else if (p.Scope == kScopeAttendedStream) {
    if (p.Version != 2 || !stream_ok || p.UnattendedStream || p.UnattendedConsentVersion != 0) return false;
  } else if (p.Scope == kScopeUnattendedStream) {
    if (p.Version != 3 || p.MinimumStateSchema < 3 || p.MinimumSecurityRelease < 20261016 || !stream_ok) return false;
    if (!p.UnattendedStream && p.UnattendedConsentVersion != 0) return false;
    if (p.UnattendedStream && (p.UnattendedConsentVersion != 1 || p.SelectedMode != kModeStream ||
                               p.NotificationPolicyDigest != UnattendedConsentDigest())) {
      return false;
    }
  } else {
    return false;
  }
  if (AllZero(p.InstallationID) || p.Revision == 0 || p.OwnerSID.empty() || p.OperatorGroupSID.empty()) return false;
  bool mode_ok = p.SelectedMode == kModeNativeRDP || p.SelectedMode == kModeLocalVNC ||
                 (p.SelectedMode == kModeStream && IsStreamScope(p.Scope));
  if (!mode_ok) return false;
  if (p.ResumeNativeRDP && p.SelectedMode != kModeNativeRDP) return false;
  if (p.Revision < p.OffRevision) return false;
  if (AllZero(p.NotificationPolicyDigest)) return false;
  return p.MinimumStateSchema != 0 && p.MinimumSecurityRelease != 0;
}

}  // namespace kiv::host::custody

#include <limits>

#include "host/machineservice/refusal.h"

namespace kiv::host::custody {

bool ValidSettings(const UpdateSettings& s) {
  bool zero = std::all_of(s.InstallationID.begin(), s.InstallationID.end(), [](uint8_t b) { return b == 0; });
  if (s.Version != 1 || zero || s.Revision < 1 || (s.Channel != "beta" && s.Channel != "stable")) return false;
  if (s.Install == "ask") return s.BetaConsentVersion == 0;
  return s.Install == "automatic-beta" && s.Channel == "beta" && s.BetaConsentVersion == 1 && !s.Principal.empty();
}

Status UpdateSettingsChange(const UpdateSettings& current, const UpdateSettings& next, const machineservice::Peer& peer) {
  using machineservice::Role;
  bool ok = ValidSettings(current) && ValidSettings(next) && current.InstallationID == next.InstallationID &&
            current.Revision < std::numeric_limits<uint64_t>::max() && next.Revision == current.Revision + 1 &&
            !peer.Has(Role::Agent) && !peer.Has(Role::Worker) &&
            ((peer.Has(Role::System) && peer.Identity.Session == 0) || (peer.Has(Role::Admin) && peer.Has(Role::Elevated)));
  if (!ok) return Fail(machineservice::ErrAuthorityRefused());
  return Ok();
}

}  // namespace kiv::host::custody
