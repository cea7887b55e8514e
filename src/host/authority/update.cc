#include "host/authority/update.h"

#include <algorithm>

#include "base/enumtext/enumtext.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::authority {

using machineservice::ErrAuthorityRefused;
using machineservice::Role;

namespace {

using U = UpdatePhase;
constexpr auto kUpdatePhases = enumtext::MakeTable<UpdatePhase>({
    {U::kChecking, "checking"},
    {U::kEndpointChecked, "endpoint-checked"},
    {U::kUnverifiedOffer, "unverified-offer"},
    {U::kDownloading, "downloading"},
    {U::kStaged, "staged"},
    {U::kFailed, "failed"},
    {U::kWaitingIdle, "waiting-idle"},
    {U::kAwaitingApproval, "awaiting-approval"},
    {U::kNotice, "notice"},
    {U::kUpdating, "updating"},
    {U::kComplete, "complete"},
    {U::kRestored, "restored"},
    {U::kRepairRequired, "repair-required"},
    {U::kFailedOff, "failed-off"},
    {U::kUnavailable, "unavailable"},
});
static_assert(static_cast<size_t>(UpdatePhase::kUnavailable) + 1 == kUpdatePhases.size());

}  // namespace

std::string_view UpdatePhaseText(UpdatePhase phase) { return kUpdatePhases.TextOf(phase); }

std::optional<UpdatePhase> UpdatePhaseOf(std::string_view text) { return kUpdatePhases.ParseOf(text); }

bool UpdateSettings::Valid() const {
  if (Version != 1) return false;
  if (std::all_of(InstallationID.begin(), InstallationID.end(), [](uint8_t b) { return b == 0; })) return false;
  if (Revision < 1) return false;
  if (Channel != "beta" && Channel != "stable") return false;
  if (Install == "ask") return BetaConsentVersion == 0;
  return Install == "automatic-beta" && Channel == "beta" && BetaConsentVersion == 1 && !Principal.empty();
}

UpdateSettings DefaultUpdateSettings(const ID16& installation) {
  UpdateSettings s;
  s.Version = 1;
  s.InstallationID = installation;
  s.Revision = 1;
  s.Channel = "beta";
  s.AutoCheck = true;
  s.AutoDownload = true;
  s.Install = "ask";
  return s;
}

bool updateDigest(std::string_view candidate) {
  if (candidate.size() != 64) return false;
  return std::all_of(candidate.begin(), candidate.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool UpdateRequest::Valid() const {
  static constexpr std::string_view kPlain[] = {"check", "health", "resume", "status", "suspend", "approval",
                                                "download"};
  for (std::string_view a : kPlain) {
    if (Action == a) return CandidateID.empty() && !Settings;
  }
  if (Action == "install" || Action == "install-now") return updateDigest(CandidateID) && !Settings;
  if (Action == "settings") return CandidateID.empty() && Settings && Settings->Valid();
  return false;
}

bool UpdateApproval::Allows(std::string_view candidate, Time now, const UpdateSettings& settings) const {
  if (!settings.Valid()) return false;
  if (InstallationID != settings.InstallationID || PolicyRevision != settings.Revision) return false;
  if (candidate != CandidateID || !updateDigest(candidate)) return false;
  return now < ExpiresAt && ExpiresAt - now <= Duration(std::chrono::seconds(600));
}

Status UpdateSettingsChange(const UpdateSettings& current, const UpdateSettings& next, const machineservice::Peer& peer) {
  bool ok = current.Valid() && next.Valid() && current.InstallationID == next.InstallationID &&
            current.Revision < ~uint64_t{0} && next.Revision == current.Revision + 1 && !peer.Has(Role::Agent) &&
            !peer.Has(Role::Worker) &&
            ((peer.Has(Role::System) && peer.Identity.Session == 0) ||
             (peer.Has(Role::Admin) && peer.Has(Role::Elevated)));
  if (!ok) return Fail(ErrAuthorityRefused());
  return Ok();
}

Status UpdateInstallAllowed(std::string_view candidate, const std::optional<UpdateApproval>& approval, bool interrupt,
                            bool ready, Time now, const UpdateSettings& settings) {
  if (!settings.Valid() || !updateDigest(candidate) || !ready) return Fail(ErrAuthorityRefused());
  if (approval) {
    if (approval->Allows(candidate, now, settings) && (!interrupt || approval->Interrupt)) return Ok();
    return Fail(ErrAuthorityRefused());
  }
  if (settings.Install == "automatic-beta" && !interrupt) return Ok();
  return Fail(ErrAuthorityRefused());
}

}  // namespace kiv::host::authority
