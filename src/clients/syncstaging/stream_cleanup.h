// Around the one-time stream migration: its entry point (EnsureStreamMigration), the device
// credentials the predecessor stream documents used and that the purge worker deletes
// (StreamCleanup, FinishStreamCleanup), and whether a stream profile must be saved again by the
// user (DeviceStreamResaveRequired).
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/devicelibrary/editor.h"
#include "clients/devicelibrary/repository.h"

namespace kiv::clients::syncstaging {

inline constexpr std::string_view kStreamCleanupText = "Stream cleanup responsibility";

// One device credential to delete; formats as a fixed text so that the ids never reach a log.
struct DeviceStreamCleanup {
  std::string Principal;
  std::string Scope;
  std::string LogicalID;
  std::string DeviceID;
  bool operator==(const DeviceStreamCleanup&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const DeviceStreamCleanup&) { return os << kStreamCleanupText; }
};

Status EnsureStreamMigration(devicelibrary::DeviceRepository& repo, const Context& ctx,
                             const devicelibrary::DeviceCurrentness& current);
struct StreamCleanupList {
  std::vector<DeviceStreamCleanup> cleanup;
  bool unknown = false;
};
Result<StreamCleanupList> StreamCleanup(devicelibrary::DeviceRepository& repo, const Context& ctx);
// Runs `effect` (the deletion of the credential) inside the transaction that removes it from the
// list; an error of `effect` publishes nothing.
Status FinishStreamCleanup(devicelibrary::DeviceRepository& repo, const Context& ctx, std::uint64_t expectedGeneration,
                           const std::function<Status()>& effect, const DeviceStreamCleanup& cleanup);

// The device library's answers (editor.h), here for the purge worker's callers.
using devicelibrary::DeviceStreamResaveRequired;
using devicelibrary::deviceStreamOriginalRequiresResave;

}  // namespace kiv::clients::syncstaging

template <>
struct fmt::formatter<kiv::clients::syncstaging::DeviceStreamCleanup> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kiv::clients::syncstaging::DeviceStreamCleanup&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(kiv::clients::syncstaging::kStreamCleanupText, ctx);
  }
};
