#include "clients/vault/store/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/encoding/encoding.h"
#include "base/encoding/utf8.h"
#include "base/json/json.h"

namespace kiv::clients::vault {

namespace {

using privatefile::FolderOf;

constexpr std::string_view kManagedRoots[] = {"graph/v2", "local/v2", "meta", "migration/v2"};

// The client's standard JSON writer.
const json::WriteOptions kWriter{.short_escapes = true, .escape_html = true, .escape_line_separators = true};

bool IsNotFound(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::vector<std::string> KeysWithPrefix(const Records& records, std::string_view prefix) {
  std::vector<std::string> out;
  for (auto it = records.lower_bound(std::string(prefix)); it != records.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    out.push_back(it->first);
  }
  return out;
}

bool AnyManaged(const Records& records) {
  for (const auto& [key, value] : records) {
    if (ManagedRecordKey(key)) return true;
  }
  return false;
}

Records CloneRecords(const Records& records) {
  Records out;
  for (const auto& [key, value] : records) out.emplace(key, value.Clone());
  return out;
}

// The vault's lock, refusing a pending recovery unless the caller resolves it: with
// `resolvable`, a backup that is only a second name of the file is removed and a real one is
// reported in *pending, for the caller to remove once the file authenticates.
Result<durable::LockFile> Acquire(const std::string& path, bool resolvable, bool* pending) {
  if (!privatefile::VerifyPrivateVaultDir(FolderOf(path))) return Fail(ErrStorageFailure());
  Result<durable::LockFile> lock = privatefile::OpenVaultLock(path + ".lock");
  if (!lock) return Fail(lock.error());
  if (!resolvable) {
    if (Status s = privatefile::CheckVaultRecovery(path); !s) return Fail(s.error());
    return lock;
  }
  Result<bool> backup = privatefile::BackupPending(path);
  if (!backup) return Fail(backup.error());
  *pending = *backup;
  return lock;
}

Result<Secret> PassphraseKey(ByteView passphrase, ByteView salt, const crypto::Argon2idParams& kdf) {
  Result<Secret> key = crypto::Argon2id(passphrase, salt, kdf);
  if (!key) return Fail(ErrUnlockFailed());
  return key;
}

// Reads, authenticates and decodes a vault file's records.
struct Opened {
  Bytes salt;
  Secret key;
  Records records;
};
Result<Opened> ReadVault(const std::string& path, const KeyFunction& key_function) {
  Result<Secret> file = privatefile::ReadPrivateFile(path, kVaultMaxFileSize);
  if (!file) return Fail(ErrStorageFailure());
  Result<VaultFileParts> parts = ParseVaultFile(file->View());
  if (!parts) return Fail(parts.error());
  Opened out;
  out.salt.assign(parts->salt.begin(), parts->salt.end());
  Result<Secret> key = key_function(out.salt);
  if (!key || key->size() != kVaultKeySize) return Fail(ErrUnlockFailed());
  Result<Secret> plain = crypto::Aes256GcmOpen(*key, parts->nonce, parts->sealed, parts->header);
  if (!plain) return Fail(ErrUnlockFailed());
  Result<Records> records = DecodeRecordDocument(plain->View());
  if (!records) return Fail(ErrUnlockFailed());
  out.key = std::move(*key);
  out.records = std::move(*records);
  return out;
}

}  // namespace

const Error& ErrUnlockFailed() {
  static const Error err = Error::New("vault unlock failed");
  return err;
}
const Error& ErrLocked() {
  static const Error err = Error::New("vault locked");
  return err;
}
const Error& ErrRecordMissing() {
  static const Error err = Error::New("vault record missing");
  return err;
}
const Error& ErrManaged() {
  static const Error err = Error::New("managed vault requires account graph coordinator");
  return err;
}

crypto::Argon2idParams VaultKdf() {
  return crypto::Argon2idParams{.time_cost = 3, .memory_kib = 65536, .lanes = 2, .length = kVaultKeySize};
}

void WipeRecords(Records& records) {
  for (auto& [key, value] : records) value.bytes.Wipe();
  records.clear();
}

bool ManagedRecordKey(std::string_view key) {
  for (std::string_view root : kManagedRoots) {
    if (key == root) return true;
    if (key.size() > root.size() && key.substr(0, root.size()) == root && key[root.size()] == '/') return true;
  }
  return false;
}

bool ManagedPath(std::string_view path) {
  // Cleaned: empty and "." elements dropped, ".." taking the element before it away.
  std::vector<std::string_view> elements;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view element = path.substr(i, slash - i);
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (path.empty() || path[0] != '/') {
        elements.push_back(element);
      }
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    i = slash + 1;
  }
  for (std::string_view element : elements) {
    if (element.size() != 8) continue;
    bool same = true;
    for (std::size_t k = 0; k < 8; ++k) {
      char c = element[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != "store-v2"[k]) same = false;
    }
    if (same) return true;
  }
  return false;
}

Result<Secret> EncodeRecordDocument(const Records& records) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : records) {
    if (!first) out += ',';
    first = false;
    json::AppendString(out, key, kWriter);
    out += ':';
    if (value.null) {
      out += "null";
    } else {
      std::string text = encoding::Base64Encode(value.bytes.View());
      out += '"';
      out += text;
      out += '"';
      Wipe(text);
    }
  }
  out += '}';
  Secret document(AsBytes(out));
  Wipe(out);
  return document;
}

Result<Records> DecodeRecordDocument(ByteView document) {
  json::Limits limits(kVaultMaxFileSize, 1, json::DepthRule{json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel0});
  Result<json::Value> value = json::DecodeStrict(AsText(document), limits);
  if (!value) return Fail(ErrUnlockFailed());
  struct WipeValue {
    json::Value& v;
    ~WipeValue() {
      if (json::Object* object = v.if_object()) {
        for (json::Member& m : *object) {
          if (std::string* s = m.value.if_string()) Wipe(*s);
        }
      }
    }
  } wipe_value{*value};
  json::Object* object = value->if_object();
  if (object == nullptr) return Fail(ErrUnlockFailed());
  Records records;
  for (json::Member& member : *object) {
    RecordValue record;
    if (member.value.is_null()) {
      record.null = true;
    } else if (const std::string* text = member.value.if_string()) {
      Result<Bytes> bytes = encoding::Base64Decode(*text);
      if (!bytes) {
        WipeRecords(records);
        return Fail(ErrUnlockFailed());
      }
      record.bytes = Secret(*bytes);
      Wipe(*bytes);
    } else {
      WipeRecords(records);
      return Fail(ErrUnlockFailed());
    }
    records.insert_or_assign(member.name, std::move(record));
  }
  return records;
}

Result<VaultFileParts> ParseVaultFile(ByteView file) {
  if (file.size() < kVaultMinFileSize || file.size() > kVaultMaxFileSize ||
      AsText(file.first(kVaultMagic.size())) != kVaultMagic || file[8] != std::byte{1}) {
    return Fail(ErrUnlockFailed());
  }
  return VaultFileParts{file.first(kVaultHeaderSize), file.subspan(9, kVaultSaltSize),
                        file.subspan(kVaultHeaderSize, crypto::kAes256GcmNonceSize),
                        file.subspan(kVaultHeaderSize + crypto::kAes256GcmNonceSize)};
}

// ---- Tx -------------------------------------------------------------------------------------------

std::optional<RecordValue> Tx::Get(std::string_view key) {
  if (state_->records == nullptr) return std::nullopt;
  if (ManagedRecordKey(key)) {
    state_->managed_attempt = true;
    return std::nullopt;
  }
  auto it = state_->records->find(std::string(key));
  if (it == state_->records->end()) return std::nullopt;
  return it->second.Clone();
}

Status Tx::PutValue(std::string_view key, ByteView value, bool null) {
  if (state_->records == nullptr || key.empty() || key.size() > kMaxKeySize || value.size() > kMaxValueSize ||
      !encoding::IsValidUtf8(key)) {
    return Fail(ErrStorageFailure());
  }
  if (ManagedRecordKey(key)) {
    state_->managed_attempt = true;
    return Fail(ErrManaged());
  }
  RecordValue& slot = (*state_->records)[std::string(key)];
  slot.bytes = Secret(value);  // the old value is wiped by the assignment
  slot.null = null;
  return Ok();
}

Status Tx::Put(std::string_view key, ByteView value) { return PutValue(key, value, false); }
Status Tx::PutNull(std::string_view key) { return PutValue(key, {}, true); }

void Tx::Delete(std::string_view key) {
  if (state_->records == nullptr) return;
  if (ManagedRecordKey(key)) {
    state_->managed_attempt = true;
    return;
  }
  auto it = state_->records->find(std::string(key));
  if (it == state_->records->end()) return;
  it->second.bytes.Wipe();
  state_->records->erase(it);
}

Result<std::vector<std::string>> Tx::RecordKeys(std::string_view prefix) {
  if (state_->records == nullptr || prefix.empty() || prefix.size() > kMaxKeySize || ManagedRecordKey(prefix) ||
      AnyManaged(*state_->records)) {
    return Fail(ErrStorageFailure());
  }
  return KeysWithPrefix(*state_->records, prefix);
}

// ---- Store ----------------------------------------------------------------------------------------

Store::Store(std::string path, Secret key, Bytes salt, Records records, durable::LockFile lock)
    : path_(std::move(path)), key_(std::move(key)), salt_(std::move(salt)), records_(std::move(records)),
      lock_(std::move(lock)) {}

Store::~Store() { Close(); }

Result<std::unique_ptr<Store>> Store::PrepareCreateWithMode(const std::string& path, ByteView passphrase,
                                                            bool managed, const StoreOptions& options) {
  if (managed != ManagedPath(path)) return Fail(ErrManaged());
  if (passphrase.size() < 12 || passphrase.size() > 4096) return Fail(ErrUnlockFailed());
  Result<durable::LockFile> lock = Acquire(path, false, nullptr);
  if (!lock) return Fail(lock.error());
  // An existing vault is never overwritten by a creation.
  if (!IsNotFound(path)) return Fail(ErrStorageFailure());
  Bytes salt = crypto::RandomBytes(kVaultSaltSize);
  Result<Secret> key = PassphraseKey(passphrase, salt, options.kdf);
  if (!key) return Fail(key.error());
  return std::unique_ptr<Store>(new Store(path, std::move(*key), std::move(salt), Records{}, std::move(*lock)));
}

Result<std::unique_ptr<Store>> Store::Create(const std::string& path, ByteView passphrase,
                                             const StoreOptions& options) {
  Result<std::unique_ptr<Store>> store = PrepareCreateWithMode(path, passphrase, false, options);
  if (!store) return store;
  if (Status s = (*store)->Persist(Records{}); !s) {
    (*store)->Close();
    return Fail(s.error());
  }
  return store;
}

Result<std::unique_ptr<Store>> Store::OpenWithMode(const std::string& path, ByteView passphrase, bool managed,
                                                   const StoreOptions& options) {
  if (managed != ManagedPath(path)) return Fail(ErrManaged());
  if (passphrase.empty() || passphrase.size() > 4096) return Fail(ErrUnlockFailed());
  crypto::Argon2idParams kdf = options.kdf;
  return OpenAuthenticated(path, managed, [&](ByteView salt) { return PassphraseKey(passphrase, salt, kdf); });
}

Result<std::unique_ptr<Store>> Store::OpenAuthenticated(const std::string& path, bool managed,
                                                        const KeyFunction& key_function) {
  if (managed != ManagedPath(path)) return Fail(ErrManaged());
  bool backup_pending = false;
  Result<durable::LockFile> lock = Acquire(path, true, &backup_pending);
  if (!lock) return Fail(lock.error());
  Result<Opened> opened = ReadVault(path, key_function);
  if (!opened) return Fail(opened.error());
  if (AnyManaged(opened->records) != managed) {
    WipeRecords(opened->records);
    return Fail(ErrManaged());
  }
  // The file authenticated with the key given: it is the committed vault, and a backup left by an
  // interrupted commit has served its purpose.
  if (backup_pending && !privatefile::RemoveBackup(path)) {
    WipeRecords(opened->records);
    return Fail(ErrStorageFailure());
  }
  return std::unique_ptr<Store>(new Store(path, std::move(opened->key), std::move(opened->salt),
                                          std::move(opened->records), std::move(*lock)));
}

bool Store::HoldsManagedKey() const { return AnyManaged(records_); }

Status Store::Persist(const Records& records) {
  std::lock_guard<std::mutex> hold(mu_);
  if (closed_) return Fail(ErrLocked());
  return PersistLocked(records);
}

Status Store::PersistLocked(const Records& records) {
  Result<Secret> document = EncodeRecordDocument(records);
  if (!document) return Fail(ErrStorageFailure());
  if (document->size() > kVaultMaxDocumentSize) return Fail(ErrStorageFailure());
  if (key_.size() != kVaultKeySize) return Fail(ErrLocked());
  Bytes file(kVaultMagic.size());
  std::memcpy(file.data(), kVaultMagic.data(), kVaultMagic.size());
  file.push_back(std::byte{1});
  file.insert(file.end(), salt_.begin(), salt_.end());
  Bytes nonce = crypto::RandomBytes(crypto::kAes256GcmNonceSize);
  Result<Bytes> sealed = crypto::Aes256GcmSeal(key_, nonce, document->View(), ByteView(file));
  if (!sealed) return Fail(ErrLocked());
  file.insert(file.end(), nonce.begin(), nonce.end());
  file.insert(file.end(), sealed->begin(), sealed->end());

  Result<privatefile::VaultTemp> temp = privatefile::CreateVaultTemp(FolderOf(path_));
  if (!temp) return Fail(ErrStorageFailure());
  struct RemoveTemp {
    std::string path;
    ~RemoveTemp() { unlink(path.c_str()); }
  } remove_temp{temp->path};
  privatefile::detail::ObserveCommitStep("temp-created");
  if (!privatefile::VerifyPrivateVaultFile(temp->path)) return Fail(ErrStorageFailure());
  if (!durable::WriteSyncClose(std::move(temp->file), file, temp->path)) return Fail(ErrStorageFailure());
  privatefile::detail::ObserveCommitStep("temp-written");
  if (!privatefile::CommitVaultTemp(temp->path, path_)) {
    closed_ = true;
    return Fail(ErrStorageFailure());
  }
  return Ok();
}

Status Store::View(std::string_view key, const std::function<Status(ByteView)>& fn) {
  std::lock_guard<std::mutex> hold(mu_);
  if (closed_) return Fail(ErrLocked());
  if (ManagedRecordKey(key) || HoldsManagedKey()) return Fail(ErrManaged());
  auto it = records_.find(std::string(key));
  if (it == records_.end()) return Fail(ErrRecordMissing());
  Secret copy = it->second.bytes.Clone();
  return fn ? fn(copy.View()) : Ok();
}

Status Store::ViewMany(std::span<const std::string> keys, const std::function<Status(const Records&)>& fn) {
  std::lock_guard<std::mutex> hold(mu_);
  if (closed_) return Fail(ErrLocked());
  if (keys.size() > kMaxViewManyKeys || !fn) return Fail(ErrStorageFailure());
  if (HoldsManagedKey()) return Fail(ErrManaged());
  for (const std::string& key : keys) {
    if (ManagedRecordKey(key)) return Fail(ErrManaged());
  }
  Records copies;
  for (const std::string& key : keys) {
    auto it = records_.find(key);
    if (it != records_.end() && copies.find(key) == copies.end()) copies.emplace(key, it->second.Clone());
  }
  Status result = fn(copies);
  WipeRecords(copies);
  return result;
}

Result<std::vector<std::string>> Store::RecordKeys(std::string_view prefix) {
  std::lock_guard<std::mutex> hold(mu_);
  if (closed_) return Fail(ErrLocked());
  if (ManagedRecordKey(prefix) || HoldsManagedKey()) return Fail(ErrManaged());
  if (prefix.empty() || prefix.size() > kMaxKeySize) return Fail(ErrStorageFailure());
  return KeysWithPrefix(records_, prefix);
}

Status Store::Update(const std::function<Status(Tx&)>& fn) {
  std::lock_guard<std::mutex> hold(mu_);
  if (closed_) return Fail(ErrLocked());
  if (HoldsManagedKey()) return Fail(ErrManaged());
  Records working = CloneRecords(records_);
  Tx tx(&working);
  Status result = fn ? fn(tx) : Status(Fail(ErrStorageFailure()));
  tx.state_->records = nullptr;
  if (!result) {
    WipeRecords(working);
    return result;
  }
  if (tx.state_->managed_attempt || AnyManaged(working)) {
    WipeRecords(working);
    return Fail(ErrManaged());
  }
  if (Status s = PersistLocked(working); !s) {
    if (closed_) {
      key_.Wipe();
      WipeRecords(records_);
    }
    WipeRecords(working);
    return s;
  }
  WipeRecords(records_);
  records_ = std::move(working);
  return Ok();
}

void Store::CloseLocked() {
  key_.Wipe();
  WipeRecords(records_);
  closed_ = true;
  path_.clear();
  lock_.reset();
}

Status Store::Close() {
  std::lock_guard<std::mutex> hold(mu_);
  CloseLocked();
  return Ok();
}

Result<Store::KeyLoan> Store::LendKey() {
  std::lock_guard<std::mutex> hold(mu_);
  if (closed_ || ManagedPath(path_)) return Fail(ErrLocked());
  return KeyLoan{key_.Clone(), salt_};
}

Result<Records> ReadPersistedRecords(const std::string& path, const Secret& key) {
  if (key.size() != kVaultKeySize) return Fail(ErrLocked());
  Result<Opened> opened = ReadVault(path, [&](ByteView) { return key.Clone(); });
  if (!opened) return Fail(ErrStorageFailure());
  return std::move(opened->records);
}

}  // namespace kiv::clients::vault
