// Operations on the paired store that stand apart from its loading and migration: listing and
// removing first-form entries, and aborting an expired enrolment waiting in the outbox.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/directorystore/directorystore.h"
#include "p2p/registry/ledger.h"
#include "p2p/ruri/hostaccess.h"
#include "p2p/ruri/paired.h"

namespace kiv::p2p::ruri {

const Error& ErrStaleSelection() {
  static const Error e = Error::New("ruri: stale or ambiguous phone selection");
  return e;
}

Result<std::vector<PairedEntry>> PairedStore::Entries() const {
  if (access) return Fail(ErrStorageDisabled());
  return entries;  // a copy: every entry with its own key bytes
}

std::string PairedEntryFingerprint(const PairedEntry& entry) {
  const crypto::Sha256Digest digest = crypto::Sha256(entry.DevicePub);
  return encoding::HexEncode(ByteView(digest.data(), digest.size()));
}

Result<PairedStore> RemovePairedEntry(const std::string& path, const std::string& principal,
                                      const std::string& fingerprint) {
  // Declared in this order so that the writer lock is released before the mutex.
  std::unique_lock<std::mutex> mu(PairedStoreMu());
  Result<std::unique_ptr<directorystore::Lock>> lock = directorystore::AcquireLock(path);
  if (!lock) return Fail(lock.error());
  struct Release {
    directorystore::Lock& lock;
    ~Release() { (void)lock.Release(); }
  } release{**lock};

  Result<PairedStore> store = LoadPairedStore(path);
  if (!store) return Fail(store.error());
  if (store->access) return Fail(ErrStorageDisabled());
  std::vector<PairedEntry> kept;
  int matched = 0;
  for (const PairedEntry& e : store->entries) {
    if (e.Principal == principal && PairedEntryFingerprint(e) == fingerprint) {
      ++matched;
    } else {
      kept.push_back(e);
    }
  }
  if (matched != 1) return Fail(ErrStaleSelection());
  if (Status s = writePairedStoreAtomic(path, kept); !s) return Fail(s.error());
  return LoadPairedStore(path);
}

Status HostAccessStore::AbortExpiredEnrollment(const std::string& transaction_id, Time now) const {
  Result<PairedStore> done = mutate([&](pairedFileV2& file) -> Status {
    for (HostOutboxItem& item : file.Outbox) {
      if (item.Event.TransactionID == transaction_id && item.Phase == kPhasePendingSignal && item.Authorization &&
          !(item.Authorization->Request.ExpiresAt > now.UnixSeconds())) {
        item.Phase = kPhaseAbortedSignal;
        return Ok();
      }
    }
    return Fail(registry::ErrInvalidAuthority());
  });
  if (!done) return Fail(done.error());
  return Ok();
}

}  // namespace kiv::p2p::ruri
