// The update vocabulary the broker, the maintenance program, the badge and the host manager
// exchange, and the pure rules that decide whether a settings change or an install may go ahead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "host/machineservice/publicdetail.h"
#include "host/authority/policy.h"
#include "host/machineservice/peer.h"

namespace kiv::host::authority {

struct UpdateSettings {
  uint32_t Version = 0;
  ID16 InstallationID{};
  uint64_t Revision = 0;
  std::string Channel;
  bool AutoCheck = false;
  bool AutoDownload = false;
  std::string Install;
  std::string Principal;
  uint32_t BetaConsentVersion = 0;

  bool Valid() const;
  bool operator==(const UpdateSettings&) const = default;
  static const json::Table<UpdateSettings>& JsonTable();
};

// The defaults the maintenance program writes when no settings exist yet.
UpdateSettings DefaultUpdateSettings(const ID16& installation);

struct UpdateRequest {
  std::string Action;
  std::string CandidateID;
  std::optional<UpdateSettings> Settings;  // omitted from the JSON when absent
  bool Valid() const;
  static const json::Table<UpdateRequest>& JsonTable();
};

struct UpdateApproval {
  ID16 InstallationID{};
  std::string CandidateID;
  uint64_t PolicyRevision = 0;
  Time ExpiresAt;
  bool Interrupt = false;

  bool Allows(std::string_view candidate, Time now, const UpdateSettings& settings) const;
  static const json::Table<UpdateApproval>& JsonTable();
};

// The phases of the update status, each with its one text, the one its "Phase" member holds. The
// maintenance program writes all but the last; the broker answers "unavailable" when it cannot
// read the status.
enum class UpdatePhase : uint8_t {
  kChecking,          // "checking"
  kEndpointChecked,   // "endpoint-checked"
  kUnverifiedOffer,   // "unverified-offer"
  kDownloading,       // "downloading"
  kStaged,            // "staged"
  kFailed,            // "failed"
  kWaitingIdle,       // "waiting-idle": live work would be interrupted
  kAwaitingApproval,  // "awaiting-approval"
  kNotice,            // "notice"
  kUpdating,          // "updating"
  kComplete,          // "complete"
  kRestored,          // "restored"
  kRepairRequired,    // "repair-required"
  kFailedOff,         // "failed-off"
  kUnavailable,       // "unavailable": the broker's answer when no status can be read
};

std::string_view UpdatePhaseText(UpdatePhase phase);
// The phase a text names, if any.
std::optional<UpdatePhase> UpdatePhaseOf(std::string_view text);

// The update state shown to clients; also the record of the update status file, which the
// maintenance program writes and the broker completes.
struct UpdateStatus {
  uint32_t Version = 0;
  ID16 InstallationID{};
  UpdateSettings Settings;
  std::string InstalledVersion;
  std::string CandidateID;
  std::string CandidateVersion;
  // The phase's text as written; one no phase has is kept as read.
  std::string Phase;
  std::string Reason;
  bool LiveSessions = false;
  bool Suspended = false;
  bool Verified = false;
  int64_t DownloadedBytes = 0;
  int64_t TotalBytes = 0;
  Time NoticeUntil;
  Time LastCheck;
  uint64_t Release = 0;
  bool operator==(const UpdateStatus&) const = default;
  // The form in the broker pipe's JSON body.
  static const json::Table<UpdateStatus>& JsonTable();
  // The phase the text names, if any.
  std::optional<UpdatePhase> phase() const { return UpdatePhaseOf(Phase); }
  void SetPhase(UpdatePhase phase) { Phase = std::string(UpdatePhaseText(phase)); }
};

// 64 lower-case hexadecimal digits.
bool updateDigest(std::string_view candidate);

// A settings change: both valid, the same installation, the revision exactly one higher, and a
// peer that is neither agent nor worker and is either SYSTEM in session 0 or an elevated
// administrator. Otherwise the refusal.
Status UpdateSettingsChange(const UpdateSettings& current, const UpdateSettings& next, const machineservice::Peer& peer);

Status UpdateInstallAllowed(std::string_view candidate, const std::optional<UpdateApproval>& approval, bool interrupt,
                            bool ready, Time now, const UpdateSettings& settings);

}  // namespace kiv::host::authority
