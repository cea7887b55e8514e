// The paired store "paired.json": which client devices may reach this host. Its first form is a
// version-1 list of entries, one device key per principal; its second form is the paired-access
// file (pairedaccess.h). LoadPairedStore tells the two apart.
//
// Every writer of the store, in either form, takes PairedStoreMu() and then the store's writer
// lock (directorystore), holds both for the whole read-modify-write and releases them in reverse
// order. Readers take neither: a new file appears only by a rename, so a reader sees the whole
// old file or the whole new one.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "p2p/ruri/records.h"

namespace kiv::p2p::ruri {

// "ruri: Host access storage activation disabled"
const Error& ErrStorageDisabled();

// The process-wide mutex every paired-store writer takes before the writer lock.
std::mutex& PairedStoreMu();

// The largest store file read, in either form; larger ones fail to read ("file too large"). The
// paired-access file and the migration take no more than this either, and reading costs an index
// entry per JSON value, so the bound also bounds what a damaged file costs in memory.
inline constexpr std::size_t kMaxPairedStoreBytes = 1u << 20;

bool ValidApprovalPolicy(std::string_view policy);

// The loaded store of either form: a snapshot that is never changed and shares nothing with the
// file's reader or with other loads. In the second form `access` is set and `entries` empty; a
// store loaded from an absent file has neither. Queries return copies.
struct PairedStore {
  std::vector<PairedEntry> entries;
  std::optional<pairedFileV2> access;

  // The single entry of a principal (a device migrated from the first form, in the second).
  std::optional<PairedEntry> Lookup(std::string_view principal) const;
  bool HasBinding() const;
  std::optional<UserHostBinding> LookupBinding(std::string_view principal, std::string_view host_id) const;
  std::optional<registry::DeviceEnrollment> LookupActiveDevice(std::string_view principal, std::string_view host_id,
                                                               std::string_view device_id) const;
  Result<std::size_t> HostCustodyDeviceCount(ByteView connector_pub) const;
  Status ValidateHostCustody(ByteView connector_pub) const;
  std::vector<HostOutboxItem> PendingHostAccess() const;
  std::optional<HostOutboxItem> HostAccessOutbox(std::string_view transaction_id) const;
  // A copy of every first-form entry (none for a store without a list); ErrStorageDisabled in
  // the second form.
  Result<std::vector<PairedEntry>> Entries() const;
};

// Reads and decodes the store file; an absent file is an empty store.
Result<PairedStore> LoadPairedStore(const std::string& path);
// Decodes a store image of either form; `name` stands for the file in error texts.
Result<PairedStore> decodePairedStore(std::string_view bytes, std::string_view name);
// The lenient probe of the member "v" alone (any letter case; missing reads as 0).
Result<std::int64_t> ProbePairedVersion(std::string_view bytes);

// Durably adds or replaces the principal's entry (under the mutex and the writer lock) and
// returns the entries as stored. An entry equal to the one stored (key, policy and label; the
// pairing time is not compared) writes nothing.
Result<std::vector<PairedEntry>> AppendPairedEntry(const std::string& path, const std::string& principal,
                                                   ByteView device_pub, const std::string& label,
                                                   std::int64_t paired_at, const std::string& approval_policy);
// "ruri: stale or ambiguous phone selection"
const Error& ErrStaleSelection();
// A phone's fingerprint: the SHA-256 of its device key as 64 lower-case hexadecimal digits.
std::string PairedEntryFingerprint(const PairedEntry& entry);
// Removes the one first-form entry of `principal` whose fingerprint is exactly `fingerprint`,
// under the mutex and the writer lock (taken without waiting: another writer's lock fails at
// once), and returns the store as loaded again. None or several matches are ErrStaleSelection,
// the second form ErrStorageDisabled; nothing is written then.
Result<PairedStore> RemovePairedEntry(const std::string& path, const std::string& principal,
                                      const std::string& fingerprint);
// Writes a first-form file in one step: a new ".paired-<random>.tmp" (mode 0600) in the store's
// folder, written, flushed, closed and renamed over the store.
Status writePairedStoreAtomic(const std::string& path, const std::vector<PairedEntry>& entries);

}  // namespace kiv::p2p::ruri
