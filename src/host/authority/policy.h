// The durable sharing policy and its validity rules.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/machineservice/operations.h"

namespace kiv::host::authority {

inline constexpr machineservice::Mode kModeLocalVNC = machineservice::kModeLocalVNC;
inline constexpr machineservice::Mode kModeNativeRDP = machineservice::kModeNativeRDP;
inline constexpr machineservice::Mode kModeStream = machineservice::kModeStream;

inline constexpr std::string_view kScopeFreshDevNativeRDP = "fresh-dev-native-rdp-v1";
inline constexpr std::string_view kScopeAttendedStream = "attended-service-stream-v1";
inline constexpr std::string_view kScopeUnattendedStream = "unattended-service-stream-v1";

using Digest = std::array<uint8_t, 32>;
using ID16 = std::array<uint8_t, 16>;

struct Policy {
  std::string Scope;
  uint32_t Version = 0;
  ID16 InstallationID{};
  uint64_t Revision = 0;
  std::string OwnerSID;
  std::string OperatorGroupSID;
  machineservice::Mode SelectedMode = machineservice::kModeNone;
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

// The policy follows its scope's rule and every general rule.
bool Valid(const Policy& p);

// The unattended consent text the owner agrees to (437 bytes).
std::string_view UnattendedConsentText();
// SHA-256 of the consent text, computed over the text at each call.
Digest UnattendedConsentDigest();

}  // namespace kiv::host::authority
