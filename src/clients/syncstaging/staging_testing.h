// Test helpers of sync staging: a repository in a temporary data root, seeded with one account
// compartment, folder records of any name and revision, candidates, and fixed times.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "clients/devicelibrary/graph_testing.h"
#include "clients/devicelibrary/records.h"
#include "clients/syncstaging/staging.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::syncstaging::testing {

using devicelibrary::testing::kAccountA;
using devicelibrary::testing::kScope;

inline constexpr std::string_view kActor = "actor-1";
inline constexpr std::string_view kOther = "actor-2";
inline constexpr std::string_view kCreated = "2026-01-01T00:00:00.000Z";

// 2026-03-01T09:15:00.000Z plus an offset.
inline DeviceTime Now(std::chrono::milliseconds offset = std::chrono::milliseconds(0)) {
  using namespace std::chrono;
  return sys_days{year{2026} / March / 1} + hours(9) + minutes(15) + offset;
}
inline std::string At(std::chrono::milliseconds offset = std::chrono::milliseconds(0)) {
  return FormatDeviceTime(Now(offset));
}

inline Revision Rev(std::string wall, std::int64_t counter = 0, std::string actor = std::string(kOther)) {
  return Revision{std::move(wall), counter, std::move(actor)};
}

// A folder record: its document's updatedAt is `updated` (the revision's wall time when empty).
SyncRecord Folder(const std::string& id, const std::string& name, const Revision& revision,
                  const std::string& parent = {}, std::string updated = {});
SyncRecord FolderTombstone(const std::string& id, const Revision& revision);
SyncRecord CredentialTombstone(const std::string& id, const Revision& revision);
SyncRecord Credential(const std::string& id, const Revision& revision, const std::string& kind = "password");

DeviceCandidate Candidate(const SyncRecord& record, const std::string& edited, std::uint64_t sequence,
                          std::optional<Revision> base = std::nullopt);

// A pulled head of the service holding `records` (encoded as the service sends them).
NativeBaselineInstall Head(const std::vector<SyncRecord>& records, std::uint64_t generation = 8,
                           std::uint64_t epoch = 3);

// Maps a record key that the compartment's graph does not hold.
void MapOnly(DeviceCompartment& c, const std::string& kind, const std::string& id);
DeviceCompartment Account();

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Replaces the account compartment (indexes rebuilt) and raises the sequence to at least 20.
  void Seed(DeviceCompartment c);
  DeviceCompartment Get();
  std::uint64_t Generation();
  Status Stage(DeviceTime now = Now(), std::string actor = std::string(kActor));
  devicelibrary::DeviceRepository& repo() { return *repo_; }

  std::optional<platform::TempRoot> root_;
  std::string data_;
  std::unique_ptr<devicelibrary::DeviceRepository> repo_;
};

}  // namespace kiv::clients::syncstaging::testing
