// The local sync repository: in the account's vault, beside the library, what the client still
// owes the sync service (a queue of pending records stamped by a hybrid clock) and the last
// server baseline it installed. Every change is made in the same vault transaction as the
// library edit that caused it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "clients/profile/library.h"
#include "clients/profile/sync.h"
#include "clients/sync/scheduler.h"
#include "clients/vault/store/store.h"

namespace kiv::clients::sync {

inline constexpr std::string_view kRepositoryKey = "sync/v1/repository";
inline constexpr std::string_view kBaselineBodyKey = "sync/v1/baseline-body";
inline constexpr int kMaxPendingRecords = 1'024;

struct PendingRecord {
  uint64_t Sequence = 0;
  profile::Revision Revision;
  std::string Record;  // the normalised record, JSON
  bool operator==(const PendingRecord&) const = default;
};

struct PendingSnapshot {
  uint64_t Through = 0;
  std::vector<PendingRecord> Records;
  bool RescanRequired = false;
};

struct Baseline {
  Bytes Blob;
  std::string ETag;
  uint64_t Generation = 0;
  uint64_t ConfigEpoch = 0;
  bool Empty = false;
};

struct BaselineInstall {
  sync::Baseline Baseline;
  uint64_t acknowledged_through = 0;
  bool clears_rescan = false;
};

using Mutation = profile::SyncRecord;

// The library's edit: in one vault update, the stored library snapshot handed to the function,
// then stored again. Another component's; the repository takes it as a port.
class LibraryEditor {
 public:
  virtual ~LibraryEditor() = default;
  virtual Status Edit(vault::Store& store,
                      const std::function<Status(profile::LibrarySnapshot&, vault::Tx&)>& fn) = 0;
};

using MutationFunction = std::function<Result<std::vector<Mutation>>(profile::LibrarySnapshot&, vault::Tx&,
                                                                     const profile::Revision&)>;
// A library edit made through the repository: the snapshot to change in place and the open
// transaction.
using EditFunction = std::function<Status(profile::LibrarySnapshot&, vault::Tx&)>;

class Repository final : public MutationNotifierSource {
 public:
  Repository(vault::Store* store, std::shared_ptr<LibraryEditor> library, std::string scope, std::string actor_id,
             std::function<Time()> clock, int pending_limit);

  // Records the mutations fn returns; an empty list is refused.
  Status Mutate(const MutationFunction& fn);
  // Runs the library edit and records what it changed in the library's sync projection: every
  // record made, changed or removed, then the metadata of each credential a changed record names,
  // read in the same transaction. An edit that changes no sync record (one that touches only
  // members the safe forms drop, say) commits the library and records nothing.
  Status Edit(const EditFunction& fn);
  Status SetMutationNotifier(std::function<void()> notifier) override;
  Result<PendingSnapshot> Pending();
  Status Acknowledge(uint64_t through);
  Result<sync::Baseline> GetBaseline();
  Status InstallBaseline(const BaselineInstall& install);

 private:
  struct repositoryState;
  // One library edit around fn, the mutations it returns recorded in the same transaction; an
  // empty list is refused, or with empty_records_nothing a success that writes nothing.
  Status transact(const MutationFunction& fn, bool empty_records_nothing);
  Result<repositoryState> load(vault::Tx& tx) const;
  Result<repositoryState> decode(ByteView raw) const;
  Status save(vault::Tx& tx, const repositoryState& state) const;
  Result<profile::Revision> nextRevision(const repositoryState& state) const;
  Status validateBaseline(ByteView blob) const;

  vault::Store* const store_;
  const std::shared_ptr<LibraryEditor> library_;
  const std::string scope_;
  const std::string actorID_;
  const std::function<Time()> clock_;
  const int pending_limit_;
  std::shared_mutex notifier_mu_;
  std::function<void()> notifier_;  // guarded by notifier_mu_
};

// The record with the transaction's revision, encoded; refused without exactly a known member,
// with another type or an id outside 1 to 255 bytes.
Result<std::string> normalizeRecord(const Mutation& record, const profile::Revision& revision);

}  // namespace kiv::clients::sync
