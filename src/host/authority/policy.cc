#include "host/authority/policy.h"

#include <algorithm>
#include <cstring>

#include "base/crypto/crypto.h"

namespace kiv::host::authority {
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

bool ScopeRule(const Policy& p) {
  if (p.Scope == kScopeFreshDevNativeRDP) {
    return p.Version == 1 && !p.StreamEnabled && p.StreamConsentVersion == 0 && !p.UnattendedStream &&
           p.UnattendedConsentVersion == 0;
  }
  if (p.Scope == kScopeAttendedStream) {
    return p.Version == 2 && p.StreamConsentVersion <= 1 && (!p.StreamEnabled || p.StreamConsentVersion == 1) &&
           !p.UnattendedStream && p.UnattendedConsentVersion == 0;
  }
  if (p.Scope == kScopeUnattendedStream) {
    if (p.Version != 3 || p.MinimumStateSchema < 3 || p.MinimumSecurityRelease < 20261016) return false;
    if (p.StreamConsentVersion > 1 || (p.StreamEnabled && p.StreamConsentVersion != 1)) return false;
    if (!p.UnattendedStream) return p.UnattendedConsentVersion == 0;
    return p.UnattendedConsentVersion == 1 && p.SelectedMode == kModeStream &&
           p.NotificationPolicyDigest == UnattendedConsentDigest();
  }
  return false;
}

}  // namespace

std::string_view UnattendedConsentText() { return kConsentText; }

Digest UnattendedConsentDigest() {
  crypto::Sha256Digest d = crypto::Sha256(AsBytes(kConsentText));
  Digest out{};
  std::memcpy(out.data(), d.data(), out.size());
  return out;
}

bool Valid(const Policy& p) {
  if (!ScopeRule(p)) return false;
  if (AllZero(p.InstallationID) || p.Revision == 0 || p.OwnerSID.empty() || p.OperatorGroupSID.empty()) return false;
  bool stream_scope = p.Scope == kScopeAttendedStream || p.Scope == kScopeUnattendedStream;
  bool mode_ok = p.SelectedMode == kModeNativeRDP || p.SelectedMode == kModeLocalVNC ||
                 (p.SelectedMode == kModeStream && stream_scope);
  if (!mode_ok) return false;
  if (p.ResumeNativeRDP && p.SelectedMode != kModeNativeRDP) return false;
  if (p.Revision < p.OffRevision) return false;
  if (AllZero(p.NotificationPolicyDigest)) return false;
  return p.MinimumStateSchema != 0 && p.MinimumSecurityRelease != 0;
}

}  // namespace kiv::host::authority
