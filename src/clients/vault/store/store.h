// The vault: the client's encrypted map from record keys (text) to record values (bytes), kept in
// one file under a key derived from a passphrase.
//
// The file, all fields back to back:
//   0   8       "KIVVAULT"
//   8   1       format version, 1
//   9   16      salt, chosen at creation and never changed
//   25  12      nonce, fresh for every write
//   37  n + 16  AES-256-GCM sealing of the record document (n bytes) with bytes 0..24 as the
//               associated data, followed by the tag
// A file is read only when it is 53 to 16 MiB long; a document is written only up to 16 MiB less
// 128 bytes. The key is Argon2id over the passphrase and the salt (3 passes, 64 MiB, 2 lanes, 32
// bytes); the cost is a parameter so that tests can choose a cheaper one.
//
// The record document is a compact JSON object, members in ascending byte order of their keys,
// each value the record's bytes as padded standard base64 text, or null for a record whose value
// is absent. Keys are written by the client's standard JSON writer, so only well-formed UTF-8
// keys can be stored: a key that is not is refused when it is put, since the writer would store
// it changed.
//
// A legacy vault (any path without a "store-v2" folder) holds no managed record keys ("graph/v2",
// "local/v2", "meta", "migration/v2", alone or followed by "/"); a managed vault (below a
// "store-v2" folder) holds at least one. The operations refuse to mix the two kinds.
//
// The store holds the vault's lock file from open to Close, so one vault file is open in at most
// one store in any process. Values handed to callbacks are copies in secret memory, wiped when the
// callback returns; replaced, deleted and dropped values are wiped; Close wipes the key and every
// value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"
#include "base/durable/lock_file.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "clients/vault/privatefile/privatefile.h"

namespace kiv::clients::vault {

// Besides these, the store fails with the private file's privatefile::ErrOpenOrRecovery and
// privatefile::ErrStorageFailure.
const Error& ErrUnlockFailed();    // "vault unlock failed"
const Error& ErrLocked();          // "vault locked"
const Error& ErrRecordMissing();   // "vault record missing"
const Error& ErrManaged();         // "managed vault requires account graph coordinator"

inline constexpr std::string_view kVaultMagic = "KIVVAULT";
inline constexpr std::size_t kVaultHeaderSize = 25;   // magic, version, salt
inline constexpr std::size_t kVaultSaltSize = 16;
inline constexpr std::size_t kVaultKeySize = 32;
inline constexpr std::size_t kVaultMinFileSize = 53;
inline constexpr std::size_t kVaultMaxFileSize = 16 * 1024 * 1024;
inline constexpr std::size_t kVaultMaxDocumentSize = kVaultMaxFileSize - 128;
inline constexpr std::size_t kMaxKeySize = 512;
inline constexpr std::size_t kMaxValueSize = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxViewManyKeys = 256;

// The key derivation of the vault file.
crypto::Argon2idParams VaultKdf();

struct StoreOptions {
  crypto::Argon2idParams kdf = VaultKdf();
};

// One record's value: its bytes, or null (absent, as opposed to empty).
struct RecordValue {
  Secret bytes;
  bool null = false;
  RecordValue Clone() const { return RecordValue{bytes.Clone(), null}; }
};
// Records handed out or given in (copies, each in secret memory of its own).
using Records = std::map<std::string, RecordValue>;
// Wipes every value of a record map and empties it.
void WipeRecords(Records& records);

// The records a store holds: every value back to back in one secret buffer, so that the memory
// a vault costs follows its size, however many records it holds.
class RecordSet {
 public:
  struct Entry {
    std::size_t offset = 0;
    std::size_t size = 0;
    bool null = false;
  };
  // One record as a view into its set: the key, the bytes (empty for null) and whether it is null.
  struct Item {
    std::string_view key;
    ByteView value;
    bool null = false;
  };

  RecordSet() = default;
  // From items in ascending key order (each key once).
  static RecordSet FromItems(const std::vector<Item>& items);
  // Holding `data` itself, with the entries that lie in it (each key once).
  static RecordSet FromBuffer(Secret data, const std::vector<std::pair<std::string_view, Entry>>& entries);
  static RecordSet FromRecords(const Records& records);

  std::size_t size() const { return entries_.size(); }
  const std::map<std::string, Entry, std::less<>>& entries() const { return entries_; }
  const Entry* Find(std::string_view key) const;
  ByteView ValueOf(const Entry& entry) const { return data_.View().subspan(entry.offset, entry.size); }
  std::optional<RecordValue> Copy(std::string_view key) const;
  std::vector<Item> Items() const;
  // Wipes every value and empties the set.
  void Wipe();
  // Empties the set and hands over the buffer of its values (still holding them), for the caller to
  // wipe or use again.
  Secret TakeData();

 private:
  std::map<std::string, Entry, std::less<>> entries_;
  Secret data_;
};

bool ManagedRecordKey(std::string_view key);
bool ManagedPath(std::string_view path);

// The record document of items in ascending key order, and the records of a record document
// (refused unless it is a JSON object of base64 texts and nulls; nothing decoded is kept then).
Result<Secret> EncodeRecordDocument(const std::vector<RecordSet::Item>& items);
// The size of the record document of these records, counted without writing it.
std::size_t RecordDocumentSize(const Records& records);
// With `reuse`, the records are decoded into its memory when it holds enough (it is wiped either
// way).
Result<RecordSet> DecodeRecordDocument(ByteView document, Secret* reuse = nullptr);
namespace detail {
// The two ways DecodeRecordDocument reads: the encoder's own form directly (nullopt for any other
// text, with the memory of `reuse` still its own for the reader), and every text through the JSON
// reader.
std::optional<Result<RecordSet>> DecodeRecordDocumentDirect(ByteView document, Secret* reuse = nullptr);
Result<RecordSet> DecodeRecordDocumentByReader(ByteView document, Secret* reuse = nullptr);
}  // namespace detail

// The regions of a vault file whose length, magic and version are right (ErrUnlockFailed
// otherwise).
struct VaultFileParts {
  ByteView header;  // bytes 0..24, the associated data
  ByteView salt;
  ByteView nonce;
  ByteView sealed;  // ciphertext and tag
};
Result<VaultFileParts> ParseVaultFile(ByteView file);

// A key function gets the salt read from the file and gives the 32-byte key.
using KeyFunction = std::function<Result<Secret>(ByteView salt)>;

// The record a vault made with a passphrase nobody knows carries (automatic unlock then holds its
// only key). It is the store's own: a transaction's put of it fails and its delete does nothing,
// Persist keeps the store's copy, and only MarkNoPassphrase sets it. It is stored as an ordinary
// record, so the file format is unchanged.
inline constexpr std::string_view kNoPassphraseRecord = "vault/automatic-only";

// One write transaction: the changes it makes over the store's records, applied only when its
// Update persists them. Usable only while its Update's callback runs; a copy kept past the
// callback stays safe to call and does nothing (or fails).
class Tx {
 public:
  // A copy of the value, or nullopt when the record does not exist (or the Tx is not active, or
  // the key is managed).
  std::optional<RecordValue> Get(std::string_view key);
  Status Put(std::string_view key, ByteView value);
  Status PutNull(std::string_view key);
  void Delete(std::string_view key);
  Result<std::vector<std::string>> RecordKeys(std::string_view prefix);

 private:
  friend class Store;
  // A change: the value put (its place in the state's buffer), or a delete.
  struct Change {
    std::size_t offset = 0;
    std::size_t size = 0;
    bool null = false;
    bool deleted = false;
  };
  struct State {
    const RecordSet* base = nullptr;  // null once the callback returned
    std::map<std::string, Change, std::less<>> changes;
    // Every value put, back to back in one secret buffer (as in a RecordSet), so that a
    // transaction's memory follows the size of its values, however many it puts. `used` bytes
    // are taken, `live` of them by values still current.
    Secret data;
    std::size_t used = 0;
    std::size_t live = 0;
    bool managed_attempt = false;
    bool reserved_writable = false;  // kNoPassphraseRecord may be put (MarkNoPassphrase only)
    ByteView ValueOf(const Change& change) const { return data.View().subspan(change.offset, change.size); }
    // Wipes the value of a change at once (its room is reclaimed when the buffer next grows) and
    // leaves it empty.
    void Drop(Change& change);
    // Wipes every value put and forgets every change.
    void Wipe();
  };
  explicit Tx(const RecordSet* base) : state_(std::make_shared<State>()) { state_->base = base; }
  Status PutValue(std::string_view key, ByteView value, bool null);
  // Room for `size` more bytes in the state's buffer.
  void Reserve(std::size_t size);
  // The records with the changes applied, in key order.
  std::vector<RecordSet::Item> Merged() const;
  bool AnyManagedChange() const;
  std::shared_ptr<State> state_;
};

class Store;

// The account graph store's hold on a managed vault, given only while the store's lock is held
// (Store::WithManaged): the records, a write of a whole record map, a read-back of the file with
// the vault's key, and the records replaced after a write the caller checked. Every operation of
// one managed vault runs inside one hold, so a check and the write it guards are never apart.
class ManagedHold {
 public:
  bool closed() const;
  const RecordSet& records() const;
  const std::string& path() const;
  // Writes exactly these records as the whole file; the held records are not changed. A failed
  // commit marks the store closed.
  Status Persist(const Records& records);
  // The file as it now is, decrypted with the vault's key. After a Persist in this hold the
  // document is decrypted into the locked buffer that write encoded it in (when the file's size
  // is still that document's), so a write and its read-back take one such buffer, not two. The
  // held records are given up (wiped; their buffer holds what is read, when large enough): the
  // caller then either installs records with Replace or marks the store closed.
  Result<RecordSet> ReadBack();
  // The held records become `records`; the old values are wiped.
  void Replace(RecordSet records);
  // Marks the store closed and wipes its key and records (its lock file is kept until Close).
  void MarkClosed();

 private:
  friend class Store;
  explicit ManagedHold(Store& store) : store_(store) {}
  Store& store_;
  // The record document the last Persist wrote (plaintext, wiped when the hold ends or the next
  // ReadBack has decrypted into it).
  Secret document_;
};

class Store {
 public:
  // A new legacy vault, written at once.
  static Result<std::unique_ptr<Store>> Create(const std::string& path, ByteView passphrase,
                                               const StoreOptions& options = {});
  // A new store in memory with its lock held; nothing is written.
  static Result<std::unique_ptr<Store>> PrepareCreateWithMode(const std::string& path, ByteView passphrase,
                                                              bool managed, const StoreOptions& options = {});
  static Result<std::unique_ptr<Store>> OpenWithMode(const std::string& path, ByteView passphrase, bool managed,
                                                     const StoreOptions& options = {});
  static Result<std::unique_ptr<Store>> OpenAuthenticated(const std::string& path, bool managed,
                                                          const KeyFunction& key_function);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Writes exactly these records as the whole file (kNoPassphraseRecord as the store holds it, not
  // as given); the store's own map is not replaced. A failed commit marks the store closed.
  Status Persist(const Records& records);
  Status View(std::string_view key, const std::function<Status(ByteView)>& fn);
  Status ViewMany(std::span<const std::string> keys, const std::function<Status(const Records&)>& fn);
  Result<std::vector<std::string>> RecordKeys(std::string_view prefix);
  Status Update(const std::function<Status(Tx&)>& fn);
  // Commits kNoPassphraseRecord (empty) with the store's other records.
  Status MarkNoPassphrase();
  Status Close();
  // Runs fn with the store's lock held and a hold on a managed vault; ErrManaged for a vault
  // outside a "store-v2" folder. A closed store is handed over too (hold.closed() says so), so
  // that the caller reports it in its own terms.
  Status WithManaged(const std::function<Status(ManagedHold&)>& fn);

  // Copies of the key and the salt of an open legacy vault, for automatic unlock.
  struct KeyLoan {
    Secret key;
    Bytes salt;
  };
  Result<KeyLoan> LendKey();

  const std::string& path() const { return path_; }

  KIV_REDACTED_AS(Store, "vault.Store")

 private:
  friend class ManagedHold;
  Store(std::string path, Secret key, Bytes salt, RecordSet records, durable::LockFile lock);
  // With `keep`, the encoded document is handed over there once the file is committed.
  Status PersistLocked(const std::vector<RecordSet::Item>& items, Secret* keep = nullptr);
  Status UpdateWith(const std::function<Status(Tx&)>& fn, bool reserved_writable);
  bool HoldsManagedKey() const;
  void CloseLocked();

  std::mutex mu_;
  std::string path_;
  Secret key_;
  Bytes salt_;
  RecordSet records_;
  std::optional<durable::LockFile> lock_;
  bool closed_ = false;
};

// Reads and decrypts a vault file with the key of a vault the caller holds open; no lock is taken
// and the salt is not compared. With `reuse` (a buffer the size of the expected document), the
// document is decrypted into it when the file's plaintext is exactly that size; it is wiped on
// every way out; so is `reuse_records`, a buffer the records are decoded into when large enough.
Result<RecordSet> ReadPersistedRecords(const std::string& path, const Secret& key, Secret* reuse = nullptr,
                                       Secret* reuse_records = nullptr);

}  // namespace kiv::clients::vault
