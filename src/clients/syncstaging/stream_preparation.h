// The preparation half of the one-time stream-profile migration: the rewritten form of every
// affected document of every compartment, with the credential cleanup the rewrite leaves, stored as
// the device snapshot's stream migration record and bound to the exact snapshot and credential
// lineage it was computed from; its status and its verification.
//
// The repository operations run in the repository's guarded section: its lock, the state.json
// lease, the snapshot refreshed from disk and the cipher made ready. A library without a wrapping
// key cannot be migrated ("invalid device library state").
#pragma once

#include <cstdint>
#include <functional>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/devicelibrary/repository.h"
#include "clients/devicelibrary/stream_migration.h"
#include "clients/syncstaging/staging.h"

namespace kiv::clients::syncstaging {

struct DeviceStreamMigrationStatus {
  bool Prepared = false;
  bool Current = false;
  bool Applied = false;
  std::int64_t Images = 0;
  std::int64_t Candidates = 0;
  std::int64_t Unresolved = 0;
  bool operator==(const DeviceStreamMigrationStatus&) const = default;
};

Result<devicelibrary::deviceStreamMigration> prepareDeviceStreamImages(const devicelibrary::DeviceLineage& lineage,
                                                                      const devicelibrary::DeviceSnapshot& snapshot);
Result<DeviceStreamMigrationStatus> deviceStreamStatus(const devicelibrary::DeviceLineage& lineage,
                                                       const devicelibrary::DeviceSnapshot& snapshot);
Status verifyDeviceStreamPreparation(const devicelibrary::DeviceLineage& lineage,
                                     const devicelibrary::DeviceSnapshot& snapshot);

Result<DeviceStreamMigrationStatus> StreamMigrationStatus(devicelibrary::DeviceRepository& repo, const Context& ctx);
Status PrepareStreamMigration(devicelibrary::DeviceRepository& repo, const Context& ctx,
                              std::uint64_t expectedGeneration, const devicelibrary::DeviceCurrentness& current);
Status VerifyStreamMigration(devicelibrary::DeviceRepository& repo, const Context& ctx,
                             std::uint64_t expectedGeneration, const devicelibrary::DeviceCurrentness& current);

}  // namespace kiv::clients::syncstaging

namespace kiv::clients::syncstaging {

// The clock of the apply's run stamp.
using DeviceNow = std::function<DeviceTime()>;

// Carries out a verified preparation in one published generation: every imaged document replaced
// by its native form, the sources kept as originals, migrated graph and candidate records made
// fresh local edits, staged predecessor uploads withdrawn, the record marked applied. On an applied
// record it checks that only the recorded baselines are left to migrate and publishes nothing.
// A legacy entry is replaced by its image; in a compartment without a graph it also becomes a
// candidate.
Status ApplyStreamMigration(devicelibrary::DeviceRepository& repo, const Context& ctx,
                            std::uint64_t expectedGeneration, const devicelibrary::DeviceCurrentness& current,
                            const DeviceNow& now = nullptr);

}  // namespace kiv::clients::syncstaging
