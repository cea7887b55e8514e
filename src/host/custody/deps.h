// Stand-ins for types of the sharing authority that are not available to this component yet.
//
// Policy, Valid and the unattended consent digest stand for the authority's durable sharing
// policy (host/authority). They carry exactly the members and rules the custody and state-store
// code relies on, in the authority's shape, so the authority's own type can replace them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::host::custody {

inline constexpr std::string_view kScopeFreshDevNativeRDP = "fresh-dev-native-rdp-v1";
inline constexpr std::string_view kScopeAttendedStream = "attended-service-stream-v1";
inline constexpr std::string_view kScopeUnattendedStream = "unattended-service-stream-v1";

using Digest = std::array<uint8_t, 32>;
using ID16 = std::array<uint8_t, 16>;

inline constexpr uint32_t kModeNativeRDP = 1;
inline constexpr uint32_t kModeStream = 2;
inline constexpr uint32_t kModeLocalVNC = 3;

// Stands for authority::Policy.
struct Policy {
  std::string Scope;
  uint32_t Version = 0;
  ID16 InstallationID{};
  uint64_t Revision = 0;
  std::string OwnerSID;
  std::string OperatorGroupSID;
  uint32_t SelectedMode = 0;
  bool ResumeNativeRDP = false;
  bool StreamEnabled = false;
  uint32_t StreamConsentVersion = 0;
  bool UnattendedStream = false;
  uint32_t UnattendedConsentVersion = 0;
  uint64_t OffRevision = 0;
  Digest NotificationPolicyDigest{};
  uint32_t MinimumStateSchema = 0;
  uint64_t MinimumSecurityRelease = 0;
  bool RunDirty = false;
  bool MigrationIncomplete = false;

  bool operator==(const Policy&) const = default;
};

// Stands for authority::Valid: the scope's own rule and every general rule of the policy.
bool Valid(const Policy& p);

bool IsStreamScope(std::string_view scope);

// Stands for authority::UnattendedConsentDigest: SHA-256 of the 437-byte consent text.
Digest UnattendedConsentDigest();

}  // namespace kiv::host::custody

#include <functional>

#include "base/error/error.h"

namespace kiv::host::custody {

// Stands for the authority's OFF diagnostic reporting (event 606 of type error under the source
// KIVHostBroker, with a cause holding only a path and an error). The implementation writes the
// event from a task of its own, so callers never wait for the event log.
using OffReport = std::function<void(const std::string& path, const Error& err)>;

}  // namespace kiv::host::custody

#include "host/machineservice/peer.h"

namespace kiv::host::custody {

// Stands for the authority's update settings (the administrator's update choices).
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
  bool operator==(const UpdateSettings&) const = default;
};

// Stands for the authority's update status record.
struct UpdateStatus {
  uint32_t Version = 0;
  ID16 InstallationID{};
  UpdateSettings Settings;
  std::string InstalledVersion;
  std::string CandidateID;
  std::string CandidateVersion;
  std::string Phase;
  std::string Reason;
  bool LiveSessions = false;
  bool Suspended = false;
  bool Verified = false;
  int64_t DownloadedBytes = 0;
  int64_t TotalBytes = 0;
  std::string NoticeUntil;  // RFC 3339 text
  std::string LastCheck;    // RFC 3339 text
  uint64_t Release = 0;
  bool operator==(const UpdateStatus&) const = default;
};

// Stand for the authority's settings rules: Valid, and the change rule.
bool ValidSettings(const UpdateSettings& s);
Status UpdateSettingsChange(const UpdateSettings& current, const UpdateSettings& next, const machineservice::Peer& peer);

}  // namespace kiv::host::custody
