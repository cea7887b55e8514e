// The sign-in union of a version-3 processor: the account projection and the library sync status
// that its snapshots carry, the providers that yield them, and their checks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/error/error.h"

namespace kiv::clients::uiprocessor {

const Error& ErrLoginSnapshotProviderUnavailable();       // "login snapshot provider unavailable"
const Error& ErrLoginSnapshotProviderAlreadyInstalled();  // "login snapshot provider already installed"
const Error& ErrSyncSnapshotProviderUnavailable();        // "sync snapshot provider unavailable"
const Error& ErrSyncSnapshotProviderAlreadyInstalled();   // "sync snapshot provider already installed"
const Error& ErrLoginSnapshotUnavailable();               // "login snapshot unavailable"
const Error& ErrAIJournalUnavailable();                   // "AI journal unavailable"
const Error& ErrAIOwnerUnavailable();                     // "AI owner unavailable"
const Error& ErrAIFamilyMismatch();                       // "AI family mismatch"
const Error& ErrAIExecutionFamilyMismatch();              // "AI execution family mismatch"
const Error& ErrSignedSyncLandingUnavailable();           // "signed sync landing unavailable"

// The account member of a snapshot.
struct LoginProjection {
  std::string State;  // "signedOut", "signedIn" or "refreshRequired"
  std::uint64_t AccountEpoch = 0;
  std::string DisplayLabel;  // empty, or 1 to 256 code points
};

// The sync member of a snapshot; the account epoch is not written.
struct SyncV3Status {
  std::uint64_t AccountEpoch = 0;
  std::string State;
  bool RequestedEnabled = false;
  std::uint64_t PendingCount = 0;
  std::uint64_t ConflictCount = 0;
  std::uint64_t SnapshotGeneration = 0;
  std::optional<std::string> LastSuccessAt;
  std::optional<std::string> FailureCode;
};

using LoginSnapshotProvider = std::function<Result<LoginProjection>()>;
using SyncSnapshotProvider = std::function<Result<SyncV3Status>()>;

// "login snapshot unavailable" unless the projection keeps the rules of the account member.
Status ValidateLoginProjection(const LoginProjection& projection);
// The instants of the sync records: exactly "YYYY-MM-DDTHH:MM:SS.mmmZ", a real UTC instant. The
// parse gives none for any other text; the format writes that form.
std::optional<Time> ParseSyncV3Timestamp(std::string_view text);
bool validSyncV3Timestamp(std::string_view text);
std::string FormatSyncV3Timestamp(Time t);
// A failure code: an upper-case letter, then up to 127 of upper-case letters, digits, "_" and "-".
bool ValidSyncV3FailureCode(std::string_view text);
// "signed sync landing unavailable" unless the status keeps the rules of the sync member. The one
// check of a sync status, for the snapshot's sync member and the sync landing alike.
Status validateSyncV3Status(const SyncV3Status& status);
// What stands in for a failing or invalid sync status.
SyncV3Status DisabledSyncStatus(std::uint64_t account_epoch);

}  // namespace kiv::clients::uiprocessor
