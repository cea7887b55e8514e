// What the sync landing and the UI show of an account's sync state in the device library: the
// pending operations and baseline of a principal, and every record conflict and migration review
// awaiting the user, each with a display name and the actions the UI may offer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "clients/accountcomposition/sync_account.h"
#include "clients/devicelibrary/model.h"
#include "clients/sync/coordinator.h"

namespace kiv::clients::accountcomposition {

struct SyncV3MappingTarget {
  std::string ID;
  std::string Label;
  bool operator==(const SyncV3MappingTarget&) const = default;
};

// One element of the landing's conflicts page.
struct SyncV3ConflictSummary {
  std::string review_kind;  // "migration", or empty for a record conflict
  std::vector<SyncV3MappingTarget> mapping_targets;
  std::string ID;
  std::string Kind;  // "concurrent" or "graph"
  std::string CreatedAt;
  std::optional<std::string> RecordType;
  std::optional<std::string> DisplayName;
  std::vector<std::string> AllowedActions;
  bool operator==(const SyncV3ConflictSummary&) const = default;
};

inline constexpr std::size_t kMaxMappingTargets = 32;
inline constexpr std::size_t kSafeNameBound = 180;

// The whole device library, taken through the custody's device-metadata access.
Result<devicelibrary::DeviceSnapshot> deviceSnapshot(SyncCustodyPort* custody, const std::string& principal);
std::vector<SyncV3ConflictSummary> deviceConflictSummaries(const std::string& principal,
                                                           const devicelibrary::DeviceSnapshot& snapshot);
std::string safeDeviceName(const profile::SyncRecord& record, const std::string& fallback);
profile::Revision syncRecordRevision(const profile::SyncRecord& record);
profile::SyncRecord devicePresentationRecord(const std::string& kind, const std::string& id,
                                             const devicelibrary::DeviceCompartment& compartment);

// The sync view and the conflict view of one principal.
class deviceSyncReader final : public sync::ConflictReader {
 public:
  deviceSyncReader(SyncCustodyPort* custody, std::string principal)
      : custody_(custody), principal_(std::move(principal)) {}
  Result<devicelibrary::SyncSnapshot> SyncSnapshot();
  Result<sync::ConflictSnapshot> Snapshot() override;

 private:
  SyncCustodyPort* const custody_;
  const std::string principal_;
};

}  // namespace kiv::clients::accountcomposition
