// The identity session journal: the durable, tamper-evident record of sign-out fences and
// purges. Two halves that always agree: the custody root state (custody.h) names the newest
// record, and a private directory holds the record files, each one JSON record authenticated
// with the custody key and chained to its predecessor by SHA-256.
//
// Every operation takes the directory lock, re-proves that the directory holds exactly the chain
// the root state names (recovery), does its work and releases the lock. When the two halves do
// not agree every operation fails with ErrJournalBlocked() and nothing changes.
//
// File discipline: every entry is named relative to the directory handle opened at construction;
// the directory is re-checked to be that same real directory before each step, and every file
// read, written, renamed or removed must be a regular file that stays the same object between
// the checks and the step. Each file step is flushed before the next: a record is written and
// synced as "<n>.pending", the directory synced, renamed to "<n>.record", the directory synced.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/durable/durable.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "clients/identity/custody.h"
#include "clients/identity/errors.h"
#include "clients/signin/errors.h"
#include "clients/signin/records.h"

namespace kiv::clients::identity {

using signin::Epoch;
using signin::revocationFence;
using signin::sealedAccountHandle;

// One record file's content, members in this order.
struct sessionJournalRecord {
  int64_t Format = 0;
  uint64_t Sequence = 0;
  std::string Kind;  // "fence" or "purged"
  uint64_t EpochGeneration = 0;
  std::string ProcessIncarnation;  // lowercase hex of 16 bytes for a fence, empty for a purge
  uint64_t FenceGeneration = 0;
  std::string TenantID;
  std::string ObjectID;
  std::string SDKIdentifier;
  uint64_t CacheGeneration = 0;
  std::string PreviousDigest;  // lowercase hex of the predecessor's digest
  std::string Authenticator;   // hex of the 32-byte HMAC over the record encoded without it
  static const json::Table<sessionJournalRecord>& JsonTable();
  friend bool operator==(const sessionJournalRecord&, const sessionJournalRecord&) = default;
};

// The bounds of a record file and of its account's library identifier.
inline constexpr std::size_t kMaxRecordBytes = 16384;
inline constexpr std::size_t kMaxSDKIdentifierBytes = 4096;

// The compact encoding records are written and authenticated in.
std::string EncodeJournalRecord(const sessionJournalRecord& record);
// "%020d" of the sequence followed by ".pending" or ".record".
std::string JournalFileName(uint64_t sequence, bool pending);

struct SealedRecord {
  Bytes bytes;
  Digest digest{};
};
struct OpenedRecord {
  sessionJournalRecord record;
  Digest digest{};
};

// A recovered fence: what RecoverFence reports. A failure of RecoverFence counts as pending.
struct FenceRecovery {
  revocationFence fence;
  sealedAccountHandle account;
  bool pending = false;
};

// The journal operations the sign-in coordinator uses for fences and epochs.
class fenceStore {
 public:
  virtual ~fenceStore() = default;
  virtual Status CompletePurge(const Context& ctx, const revocationFence& fence, uint64_t cache_generation) = 0;
  virtual Result<revocationFence> PersistFence(const Context& ctx, const Epoch& epoch,
                                               const sealedAccountHandle& account) = 0;
  virtual Result<Epoch> RecoverEpoch(const Context& ctx, const Epoch& requested) = 0;
  virtual Result<FenceRecovery> RecoverFence(const Context& ctx, const Epoch& epoch) = 0;
  virtual Result<Epoch> RetireEpoch(const Context& ctx, const Epoch& epoch) = 0;
};

// The journal operations that remember the last signed-in account; nullopt is no account.
class accountCheckpointStore {
 public:
  virtual ~accountCheckpointStore() = default;
  virtual Status CheckpointAccount(const Context& ctx, const Epoch& epoch, const sealedAccountHandle& account) = 0;
  virtual Result<std::optional<sealedAccountHandle>> RecoverAccount(const Context& ctx, const Epoch& epoch) = 0;
};

class sessionJournal final : public fenceStore, public accountCheckpointStore {
 public:
  // Opens (creating it private when missing) the journal directory at `path`, absolute and
  // clean, whose parent must be a real directory; initialises the custody and recovers once.
  // `configured_tenant` is the tenant id every recorded account must carry.
  static Result<std::unique_ptr<sessionJournal>> newSessionJournal(const std::string& path,
                                                                   std::shared_ptr<internalCustody> custody,
                                                                   std::string configured_tenant);

  Status CompletePurge(const Context& ctx, const revocationFence& fence, uint64_t cache_generation) override;
  Result<revocationFence> PersistFence(const Context& ctx, const Epoch& epoch,
                                       const sealedAccountHandle& account) override;
  Result<Epoch> RecoverEpoch(const Context& ctx, const Epoch& requested) override;
  Result<FenceRecovery> RecoverFence(const Context& ctx, const Epoch& epoch) override;
  Result<Epoch> RetireEpoch(const Context& ctx, const Epoch& epoch) override;

  Status CheckpointAccount(const Context& ctx, const Epoch& epoch, const sealedAccountHandle& account) override;
  Result<std::optional<sealedAccountHandle>> RecoverAccount(const Context& ctx, const Epoch& epoch) override;

  // Record primitives; they take no lock.
  Result<SealedRecord> sealRecord(const Context& ctx, sessionJournalRecord record) const;
  Result<OpenedRecord> openRecord(const Context& ctx, ByteView bytes) const;
  bool validJournalRecord(const sessionJournalRecord& record) const;

  const std::string& directory() const { return directory_; }

 private:
  struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
  };
  struct journalDiskRecord {
    sessionJournalRecord record;
    Digest digest{};
    Bytes raw;
    bool pending = false;  // the name's suffix: ".pending" rather than ".record"
  };
  struct FinalizedFence {
    bool on_disk = false;
  };

  sessionJournal(std::string directory, durable::UniqueFd root, FileId info,
                 std::shared_ptr<internalCustody> custody, std::string configured_tenant, std::mutex& coord);

  Result<custodyRootState> recoverLocked(const Context& ctx);
  Status publishRecord(uint64_t sequence, ByteView bytes);
  Result<bool> finalizeFenceStaging(const Context& ctx, const custodyRootState& state);
  Status ClearEarlierPurge(const Context& ctx, uint64_t sequence, ByteView bytes);
  Status store(const Context& ctx, custodyRootState& state, const custodyRootState& next);

  // The file discipline.
  Status verifyDirectory() const;
  Result<std::vector<std::string>> readDirectory() const;
  Result<Bytes> readRegularFile(const std::string& name) const;
  Result<durable::UniqueFd> openExistingRegular(const std::string& name, int flags) const;
  Result<durable::UniqueFd> createRegular(const std::string& name) const;
  Status removeRegular(const std::string& name) const;
  Status renameRegular(const std::string& from, const std::string& to) const;
  Status syncDirectory() const;
  std::string PathOf(const std::string& name) const { return directory_ + "/" + name; }

  const std::string directory_;
  const durable::UniqueFd root_;
  const FileId directoryInfo_;
  const std::shared_ptr<internalCustody> custody_;
  const std::string configured_tenant_;
  std::mutex& coord_;
};

// Whether an error is the system's "no such file" (what a read of a missing record gives).
bool IsMissingFile(const Error& err);

}  // namespace kiv::clients::identity
