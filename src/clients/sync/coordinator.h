// The sync coordinator: the account's SyncCycle as the scheduler sees it. It forwards to the
// composition's cycle and keeps the account's open sync conflicts in memory (concurrent ones
// found by reconciling two versions, graph ones reported by the service as merge conflicts),
// readable as a versioned snapshot. Also the gate through which a verified pull is installed
// into the device library.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/sync/rebase.h"
#include "clients/sync/scheduler.h"
#include "clients/sync/transport.h"

namespace kiv::clients::sync {

const Error& ErrConflictSourceUnavailable();  // "native conflict source unavailable"

// The account graph's conflict summary, as far as the coordinator fills it.
struct ConflictSummaryV3 {
  std::string ID;
  std::string Kind;  // "concurrent" or "graph"
  std::optional<std::string> RecordType;
  std::optional<std::string> DisplayName;
  std::vector<std::string> AllowedActions;
  std::string CreatedAt;
  bool operator==(const ConflictSummaryV3&) const = default;
};

// The account graph's check of a summary (its `Validate`).
class ConflictSummaryValidator {
 public:
  virtual ~ConflictSummaryValidator() = default;
  virtual Status Validate(const ConflictSummaryV3& summary) const = 0;
};

struct ConflictRecord {
  std::string ID;
  std::string RecordType;
  std::string DisplayName;
};

struct ConflictSnapshot {
  uint64_t Generation = 0;
  std::vector<ConflictSummaryV3> Conflicts;  // ascending by id
};

class ConflictReader {
 public:
  virtual ~ConflictReader() = default;
  virtual Result<ConflictSnapshot> Snapshot() = 0;
};

class NativeCoordinator final : public SyncCycle, public ConflictReader {
 public:
  NativeCoordinator(std::shared_ptr<SyncCycle> cycle, std::function<Time()> now,
                    std::shared_ptr<const ConflictSummaryValidator> validator);

  Status Push(const Context& ctx) override;
  Result<bool> RefreshAndPull(const Context& ctx) override;
  Result<RebaseResult> Reconcile(const ConflictRecord& record, const Candidate& left, const Candidate& right);
  Status ResolveConflict(const std::string& id);
  Result<ConflictSnapshot> Snapshot() override;

  // The same id for the same record and versions (exposed for its test).
  static Result<std::string> conflictID(const ConflictRecord& record, const Candidate& left, const Candidate& right);

 private:
  struct nativeConflict {
    ConflictSummaryV3 summary;
    std::optional<Candidate> loser;
  };
  Status observeServiceFailure(const Error& err);
  Status admitEmptySnapshot();
  Status storeConflict(ConflictSummaryV3 summary, std::optional<Candidate> loser);
  Error AfterFailure(const Error& inner);

  const std::shared_ptr<SyncCycle> cycle_;
  const std::function<Time()> now_;
  const std::shared_ptr<const ConflictSummaryValidator> validator_;
  std::mutex mu_;
  bool initialized_ = false;                           // guarded by mu_
  uint64_t generation_ = 0;                            // guarded by mu_
  std::map<std::string, nativeConflict> conflicts_;   // guarded by mu_
};

// What the device library offers for a pulled head.
namespace devicelibrary {

struct BaselineInstall {
  std::string ETag;
  uint64_t Generation = 0;
  uint64_t ConfigEpoch = 0;
  bool Empty = false;
  Bytes Body;
};

class DeviceRepository {
 public:
  virtual ~DeviceRepository() = default;
  virtual Status InstallDeviceHead(const Context& ctx, const std::string& principal, const std::string& scope_key,
                                   bool install_option, const BaselineInstall& baseline) = 0;
};

}  // namespace devicelibrary

Status AdmitDevicePull(const Context& ctx, devicelibrary::DeviceRepository* repository, const std::string& principal,
                       const std::string& scope_key, const std::string& actor_id, uint64_t credential_epoch,
                       const std::shared_ptr<VerifiedPullResponse>& response, bool install_option);

}  // namespace kiv::clients::sync
