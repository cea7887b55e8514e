#include "clients/vault/store/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "base/encoding/encoding.h"
#include "base/encoding/utf8.h"
#include "base/json/json.h"

namespace kiv::clients::vault {

using privatefile::ErrStorageFailure;

namespace {

using privatefile::FolderOf;

constexpr std::string_view kManagedRoots[] = {"graph/v2", "local/v2", "meta", "migration/v2"};

// The client's standard JSON writer.
const json::WriteOptions kWriter{.short_escapes = true, .escape_html = true, .escape_line_separators = true};

bool IsNotFound(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

template <class Map>
std::vector<std::string> KeysWithPrefix(const Map& map, std::string_view prefix) {
  std::vector<std::string> out;
  for (auto it = map.lower_bound(prefix); it != map.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    out.push_back(it->first);
  }
  return out;
}

// Whether a map sorted by key holds a managed key: for each managed root, the root itself or the
// first key at or after "root/" starting with it, so the cost is a few lookups, not a scan.
template <class Map>
bool AnyManagedKey(const Map& map) {
  for (std::string_view root : kManagedRoots) {
    if (map.find(root) != map.end()) return true;
    std::string below = std::string(root) + '/';
    auto it = map.lower_bound(below);
    if (it != map.end() && it->first.compare(0, below.size(), below) == 0) return true;
  }
  return false;
}

bool AnyManaged(const RecordSet& records) { return AnyManagedKey(records.entries()); }

std::vector<RecordSet::Item> ItemsOf(const Records& records) {
  std::vector<RecordSet::Item> items;
  items.reserve(records.size());
  for (const auto& [key, value] : records) items.push_back({key, value.bytes.View(), value.null});
  return items;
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

// `size` zero bytes in the memory of `reuse` when it holds enough, else fresh ones (`reuse` wiped).
Secret BufferFor(Secret* reuse, std::size_t size) {
  if (reuse && reuse->ReuseZeroed(size)) return std::move(*reuse);
  if (reuse) reuse->Wipe();
  return Secret::Zeroed(size);
}

// Reads, authenticates and decodes a vault file's records.
struct Opened {
  Bytes salt;
  Secret key;
  RecordSet records;
};
Result<Opened> ReadVault(const std::string& path, const KeyFunction& key_function, Secret* reuse = nullptr,
                         Secret* reuse_records = nullptr) {
  struct WipeReuse {
    Secret* buffer;
    ~WipeReuse() {
      if (buffer) buffer->Wipe();
    }
  } wipe_reuse{reuse}, wipe_reuse_records{reuse_records};
  // The sealed file is no secret: it is read into ordinary memory, its plaintext into secret memory.
  Result<Bytes> file = privatefile::ReadPrivateFileBytes(path, kVaultMaxFileSize);
  if (!file) return Fail(ErrStorageFailure());
  Result<VaultFileParts> parts = ParseVaultFile(ByteView(*file));
  if (!parts) return Fail(parts.error());
  Opened out;
  out.salt.assign(parts->salt.begin(), parts->salt.end());
  Result<Secret> key = key_function(out.salt);
  if (!key || key->size() != kVaultKeySize) return Fail(ErrUnlockFailed());
  ByteView document;
  Result<Secret> plain = Secret{};
  if (reuse && !reuse->empty() && parts->sealed.size() == reuse->size() + crypto::kAeadTagSize) {
    if (!crypto::Aes256GcmOpenInto(*key, parts->nonce, parts->sealed, parts->header, reuse->Mutable())) {
      return Fail(ErrUnlockFailed());
    }
    document = reuse->View();
  } else {
    plain = crypto::Aes256GcmOpen(*key, parts->nonce, parts->sealed, parts->header);
    if (!plain) return Fail(ErrUnlockFailed());
    document = plain->View();
  }
  Result<RecordSet> records = DecodeRecordDocument(document, reuse_records);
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

RecordSet RecordSet::FromItems(const std::vector<Item>& items) {
  RecordSet set;
  std::size_t total = 0;
  for (const Item& item : items) total += item.value.size();
  set.data_ = Secret::Zeroed(total);
  std::size_t offset = 0;
  for (const Item& item : items) {
    if (!item.value.empty()) std::memcpy(set.data_.Mutable().data() + offset, item.value.data(), item.value.size());
    set.entries_.emplace_hint(set.entries_.end(), std::string(item.key), Entry{offset, item.value.size(), item.null});
    offset += item.value.size();
  }
  return set;
}

RecordSet RecordSet::FromRecords(const Records& records) { return FromItems(ItemsOf(records)); }

RecordSet RecordSet::FromBuffer(Secret data, const std::vector<std::pair<std::string_view, Entry>>& entries) {
  RecordSet set;
  set.data_ = std::move(data);
  for (const auto& [key, entry] : entries) set.entries_.emplace(std::string(key), entry);
  return set;
}

const RecordSet::Entry* RecordSet::Find(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<RecordValue> RecordSet::Copy(std::string_view key) const {
  const Entry* entry = Find(key);
  if (entry == nullptr) return std::nullopt;
  return RecordValue{Secret(ValueOf(*entry)), entry->null};
}

std::vector<RecordSet::Item> RecordSet::Items() const {
  std::vector<Item> items;
  items.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) items.push_back({key, ValueOf(entry), entry.null});
  return items;
}

void RecordSet::Wipe() {
  data_.Wipe();
  entries_.clear();
}

Secret RecordSet::TakeData() {
  entries_.clear();
  return std::move(data_);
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

std::size_t RecordDocumentSize(const Records& records) {
  std::size_t size = 2;  // the braces
  std::string key;
  for (const auto& [name, value] : records) {
    key.clear();
    json::AppendString(key, name, kWriter);
    size += key.size() + 1 + (value.null ? 4 : (value.bytes.size() + 2) / 3 * 4 + 2);
  }
  if (records.size() > 1) size += records.size() - 1;  // the commas
  return size;
}

Result<Secret> EncodeRecordDocument(const std::vector<RecordSet::Item>& items) {
  // The document is written once, straight into locked memory of its exact size: the keys are
  // written first (they are names, not secrets) to learn their lengths.
  std::string keys;
  std::vector<std::size_t> key_ends;
  key_ends.reserve(items.size());
  std::size_t size = 2;
  for (const RecordSet::Item& item : items) {
    json::AppendString(keys, item.key, kWriter);
    key_ends.push_back(keys.size());
    size += 1 + (item.null ? 4 : (item.value.size() + 2) / 3 * 4 + 2);
  }
  size += keys.size();
  if (items.size() > 1) size += items.size() - 1;
  Secret document = Secret::Zeroed(size);
  std::span<std::byte> out = document.Mutable();
  std::size_t at = 0;
  auto put = [&](std::string_view text) -> bool {
    if (text.size() > out.size() - at) return false;
    std::memcpy(out.data() + at, text.data(), text.size());
    at += text.size();
    return true;
  };
  bool fits = put("{");
  std::size_t key_start = 0;
  for (std::size_t i = 0; i < items.size() && fits; ++i) {
    const RecordSet::Item& item = items[i];
    if (i > 0) fits = fits && put(",");
    fits = fits && put(std::string_view(keys).substr(key_start, key_ends[i] - key_start)) && put(":");
    key_start = key_ends[i];
    if (item.null) {
      fits = fits && put("null");
    } else {
      std::string text = encoding::Base64Encode(item.value);
      fits = fits && put("\"") && put(text) && put("\"");
      Wipe(text);
    }
  }
  fits = fits && put("}");
  if (!fits || at != size) return Fail(ErrStorageFailure());
  return document;
}

namespace detail {

// The form the encoder writes, read without the JSON reader: "{", then members in strictly
// ascending key order, each a key of printable ASCII without escapes, ":" and either null or a
// text without escapes, separated by "," with no white space, then "}" and nothing after it. Such
// a text reads through the JSON reader to exactly these keys and texts (no name twice, since the
// keys ascend), or the reader refuses it where a value holds a byte no base64 text holds, which
// the base64 reading here refuses too; so the records, or the refusal, are the same. Anything
// else is left to the reader (nullopt).
std::optional<Result<RecordSet>> DecodeRecordDocumentDirect(ByteView document, Secret* reuse) {
  const std::string_view text = AsText(document);
  if (text.size() < 2 || text.size() > kVaultMaxFileSize || text.front() != '{' || text.back() != '}') {
    return std::nullopt;
  }
  // A run of printable ASCII other than the quote and the backslash, closed by a quote.
  auto plain_text = [&](std::size_t& at) -> std::optional<std::string_view> {
    const std::size_t from = at;
    while (at < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[at]);
      if (c == '"') return text.substr(from, at++ - from);
      if (c < 0x20 || c >= 0x7f || c == '\\') return std::nullopt;
      ++at;
    }
    return std::nullopt;
  };
  struct Member {
    std::string_view key;
    std::optional<std::string_view> value;  // nullopt for null
  };
  std::vector<Member> members;
  std::size_t total = 0;
  std::size_t at = 1;
  if (text.size() > 2) {
    while (true) {
      if (at >= text.size() || text[at] != '"') return std::nullopt;
      ++at;
      std::optional<std::string_view> key = plain_text(at);
      if (!key || (!members.empty() && !(members.back().key < *key))) return std::nullopt;
      if (at >= text.size() || text[at] != ':') return std::nullopt;
      ++at;
      Member member{*key, std::nullopt};
      if (text.compare(at, 4, "null") == 0) {
        at += 4;
      } else if (at < text.size() && text[at] == '"') {
        // A value runs to the next quote and holds no escape. Any other byte the base64 reading
        // refuses, as it refuses what the JSON reader would give it for such a text, or the
        // reader refuses the text itself. An escape is a backslash, which base64 never holds:
        // the values are searched for one only when one does not decode (below).
        ++at;
        const std::size_t end = text.find('"', at);
        if (end == std::string_view::npos) return std::nullopt;
        member.value = text.substr(at, end - at);
        at = end + 1;
        total += member.value->size() / 4 * 3;
      } else {
        return std::nullopt;
      }
      members.push_back(member);
      if (at >= text.size()) return std::nullopt;
      if (text[at] == ',') {
        ++at;
        continue;
      }
      if (text[at] == '}' && at + 1 == text.size()) break;
      return std::nullopt;
    }
  }
  // The memory of `reuse` when it holds enough; it goes back to `reuse` if the text turns out to
  // be the reader's, which then decodes into it.
  const bool reused = reuse != nullptr && reuse->ReuseZeroed(total);
  Secret buffer = reused ? std::move(*reuse) : BufferFor(reuse, total);
  std::vector<std::pair<std::string_view, RecordSet::Entry>> entries;
  entries.reserve(members.size());
  std::size_t offset = 0;
  for (const Member& member : members) {
    RecordSet::Entry entry{offset, 0, !member.value};
    if (member.value) {
      Result<std::size_t> size = encoding::Base64DecodeInto(*member.value, buffer.Mutable().subspan(offset));
      if (!size) {
        // A value with an escape is the reader's to read (and decoded here as far as it did not).
        Wipe(buffer.Mutable());
        for (const Member& m : members) {
          if (m.value && m.value->find('\\') != std::string_view::npos) {
            if (reused) *reuse = std::move(buffer);
            return std::nullopt;
          }
        }
        buffer.Wipe();
        return Result<RecordSet>(Fail(ErrUnlockFailed()));
      }
      entry.size = *size;
      offset += *size;
    }
    entries.emplace_back(member.key, entry);
  }
  return RecordSet::FromBuffer(std::move(buffer), entries);
}

Result<RecordSet> DecodeRecordDocumentByReader(ByteView document, Secret* reuse) {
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
  // Every value decoded once into one buffer; the members are sorted by key for the set.
  std::size_t total = 0;
  for (const json::Member& member : *object) {
    if (const std::string* text = member.value.if_string()) {
      total += text->size() / 4 * 3;
    } else if (!member.value.is_null()) {
      return Fail(ErrUnlockFailed());
    }
  }
  Secret buffer = BufferFor(reuse, total);
  std::vector<std::pair<std::string_view, RecordSet::Entry>> entries;
  entries.reserve(object->size());
  std::size_t offset = 0;
  for (const json::Member& member : *object) {
    RecordSet::Entry entry{offset, 0, member.value.is_null()};
    if (const std::string* text = member.value.if_string()) {
      Result<std::size_t> size = encoding::Base64DecodeInto(*text, buffer.Mutable().subspan(offset));
      if (!size) return Fail(ErrUnlockFailed());
      entry.size = *size;
      offset += *size;
    }
    entries.emplace_back(member.name, entry);
  }
  // The reader refused a name given twice, so every key stands once; the set keeps the buffer.
  return RecordSet::FromBuffer(std::move(buffer), entries);
}

}  // namespace detail

Result<RecordSet> DecodeRecordDocument(ByteView document, Secret* reuse) {
  // What this store wrote reads directly; any other text through the JSON reader.
  if (std::optional<Result<RecordSet>> direct = detail::DecodeRecordDocumentDirect(document, reuse)) {
    return std::move(*direct);
  }
  return detail::DecodeRecordDocumentByReader(document, reuse);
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
  if (state_->base == nullptr) return std::nullopt;
  if (ManagedRecordKey(key)) {
    state_->managed_attempt = true;
    return std::nullopt;
  }
  auto it = state_->changes.find(key);
  if (it != state_->changes.end()) {
    if (it->second.deleted) return std::nullopt;
    return RecordValue{Secret(state_->ValueOf(it->second)), it->second.null};
  }
  return state_->base->Copy(key);
}

void Tx::State::Drop(Change& change) {
  if (!change.deleted && change.size > 0) {
    kiv::Wipe(data.Mutable().subspan(change.offset, change.size));
    live -= change.size;
  }
  change = Change{};
}

void Tx::State::Wipe() {
  data.Wipe();
  changes.clear();
  used = live = 0;
}

void Tx::Reserve(std::size_t size) {
  State& state = *state_;
  if (state.data.size() - state.used >= size) return;
  // A new buffer with room for the current values twice over, holding only them: the bytes of
  // replaced values are left behind, and the old buffer is wiped when it is released.
  Secret next = Secret::Zeroed(std::max<std::size_t>(4096, 2 * (state.live + size)));
  std::size_t offset = 0;
  for (auto& [key, change] : state.changes) {
    if (change.deleted || change.size == 0) continue;
    std::memcpy(next.Mutable().data() + offset, state.ValueOf(change).data(), change.size);
    change.offset = offset;
    offset += change.size;
  }
  state.data = std::move(next);
  state.used = offset;
}

Status Tx::PutValue(std::string_view key, ByteView value, bool null) {
  if (state_->base == nullptr || key.empty() || key.size() > kMaxKeySize || value.size() > kMaxValueSize ||
      !encoding::IsValidUtf8(key)) {
    return Fail(ErrStorageFailure());
  }
  if (ManagedRecordKey(key)) {
    state_->managed_attempt = true;
    return Fail(ErrManaged());
  }
  if (key == kNoPassphraseRecord && !state_->reserved_writable) {
    return Fail(privatefile::StorageError("record reserved by the vault"));
  }
  State& state = *state_;
  auto it = state.changes.find(key);
  if (it == state.changes.end()) it = state.changes.emplace(std::string(key), Change{}).first;
  // A value replaced within the transaction is wiped at once.
  Change& change = it->second;
  state.Drop(change);
  Reserve(value.size());
  if (!value.empty()) std::memcpy(state.data.Mutable().data() + state.used, value.data(), value.size());
  change = Change{state.used, value.size(), null, false};
  state.used += value.size();
  state.live += value.size();
  return Ok();
}

Status Tx::Put(std::string_view key, ByteView value) { return PutValue(key, value, false); }
Status Tx::PutNull(std::string_view key) { return PutValue(key, {}, true); }

void Tx::Delete(std::string_view key) {
  if (state_->base == nullptr) return;
  if (ManagedRecordKey(key)) {
    state_->managed_attempt = true;
    return;
  }
  // The vault's own record outlives every caller's transaction.
  if (key == kNoPassphraseRecord) return;
  State& state = *state_;
  auto it = state.changes.find(key);
  if (it == state.changes.end()) {
    state.changes.emplace(std::string(key), Change{0, 0, false, true});
    return;
  }
  state.Drop(it->second);
  it->second.deleted = true;
}

Result<std::vector<std::string>> Tx::RecordKeys(std::string_view prefix) {
  if (state_->base == nullptr || prefix.empty() || prefix.size() > kMaxKeySize || ManagedRecordKey(prefix) ||
      AnyManaged(*state_->base) || AnyManagedChange()) {
    return Fail(ErrStorageFailure());
  }
  // The keys under the prefix in the records and in the changes, merged in key order; a deleted
  // key is left out.
  const auto& base = state_->base->entries();
  const auto& changes = state_->changes;
  auto under = [&](const std::string& key) { return key.compare(0, prefix.size(), prefix) == 0; };
  auto b = base.lower_bound(prefix);
  auto c = changes.lower_bound(prefix);
  std::vector<std::string> out;
  for (;;) {
    const bool more_base = b != base.end() && under(b->first);
    const bool more_changes = c != changes.end() && under(c->first);
    if (!more_base && !more_changes) break;
    if (!more_changes || (more_base && b->first < c->first)) {
      out.push_back(b->first);
      ++b;
      continue;
    }
    if (more_base && b->first == c->first) ++b;
    if (!c->second.deleted) out.push_back(c->first);
    ++c;
  }
  return out;
}

// Put and Delete refuse managed keys, so a change never names one; checked all the same.
bool Tx::AnyManagedChange() const { return AnyManagedKey(state_->changes); }

std::vector<RecordSet::Item> Tx::Merged() const {
  std::vector<RecordSet::Item> out;
  const auto& base = state_->base->entries();
  const auto& changes = state_->changes;
  out.reserve(base.size() + changes.size());
  auto b = base.begin();
  auto c = changes.begin();
  while (b != base.end() || c != changes.end()) {
    if (c == changes.end() || (b != base.end() && b->first < c->first)) {
      out.push_back({b->first, state_->base->ValueOf(b->second), b->second.null});
      ++b;
      continue;
    }
    if (b != base.end() && b->first == c->first) ++b;
    if (!c->second.deleted) out.push_back({c->first, state_->ValueOf(c->second), c->second.null});
    ++c;
  }
  return out;
}

// ---- Store ----------------------------------------------------------------------------------------

Store::Store(std::string path, Secret key, Bytes salt, RecordSet records, durable::LockFile lock)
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
  return std::unique_ptr<Store>(new Store(path, std::move(*key), std::move(salt), RecordSet{}, std::move(*lock)));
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
    opened->records.Wipe();
    return Fail(ErrManaged());
  }
  // The file authenticated with the key given: it is the committed vault, and a backup left by an
  // interrupted commit has served its purpose.
  if (backup_pending && !privatefile::RemoveBackup(path)) {
    opened->records.Wipe();
    return Fail(ErrStorageFailure());
  }
  return std::unique_ptr<Store>(new Store(path, std::move(opened->key), std::move(opened->salt),
                                          std::move(opened->records), std::move(*lock)));
}

bool Store::HoldsManagedKey() const { return AnyManaged(records_); }

Status Store::Persist(const Records& records) {
  std::lock_guard<std::mutex> hold(mu_);
  if (closed_) return Fail(ErrLocked());
  std::vector<RecordSet::Item> items;
  items.reserve(records.size() + 1);
  for (const RecordSet::Item& item : ItemsOf(records)) {
    if (item.key != kNoPassphraseRecord) items.push_back(item);
  }
  if (const RecordSet::Entry* marker = records_.Find(kNoPassphraseRecord)) {
    RecordSet::Item kept{kNoPassphraseRecord, records_.ValueOf(*marker), marker->null};
    items.insert(std::lower_bound(items.begin(), items.end(), kept,
                                  [](const RecordSet::Item& x, const RecordSet::Item& y) { return x.key < y.key; }),
                 kept);
  }
  return PersistLocked(items);
}

Status Store::PersistLocked(const std::vector<RecordSet::Item>& items, Secret* keep) {
  Result<Secret> document = EncodeRecordDocument(items);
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
  if (keep) *keep = std::move(*document);
  return Ok();
}

Status Store::View(std::string_view key, const std::function<Status(ByteView)>& fn) {
  std::lock_guard<std::mutex> hold(mu_);
  if (closed_) return Fail(ErrLocked());
  if (ManagedRecordKey(key) || HoldsManagedKey()) return Fail(ErrManaged());
  std::optional<RecordValue> copy = records_.Copy(key);
  if (!copy) return Fail(ErrRecordMissing());
  return fn ? fn(copy->bytes.View()) : Ok();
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
    if (copies.find(key) != copies.end()) continue;
    if (std::optional<RecordValue> copy = records_.Copy(key)) copies.emplace(key, std::move(*copy));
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
  return KeysWithPrefix(records_.entries(), prefix);
}

Status Store::Update(const std::function<Status(Tx&)>& fn) { return UpdateWith(fn, false); }

Status Store::MarkNoPassphrase() {
  return UpdateWith([](Tx& tx) { return tx.Put(kNoPassphraseRecord, {}); }, true);
}

Status Store::UpdateWith(const std::function<Status(Tx&)>& fn, bool reserved_writable) {
  std::lock_guard<std::mutex> hold(mu_);
  if (closed_) return Fail(ErrLocked());
  if (HoldsManagedKey()) return Fail(ErrManaged());
  Tx tx(&records_);
  tx.state_->reserved_writable = reserved_writable;
  Status result = fn ? fn(tx) : Status(Fail(ErrStorageFailure()));
  std::vector<RecordSet::Item> merged;
  if (result && !tx.state_->managed_attempt && !tx.AnyManagedChange()) merged = tx.Merged();
  // The Tx is inactive from here; its changes are wiped when the state goes, on every path.
  struct Deactivate {
    Tx::State& state;
    ~Deactivate() {
      state.base = nullptr;
      state.Wipe();
    }
  } deactivate{*tx.state_};
  if (!result) return result;
  if (tx.state_->managed_attempt || tx.AnyManagedChange()) return Fail(ErrManaged());
  if (Status s = PersistLocked(merged); !s) {
    if (closed_) {
      key_.Wipe();
      records_.Wipe();
    }
    return s;
  }
  RecordSet next = RecordSet::FromItems(merged);
  merged.clear();
  records_.Wipe();
  records_ = std::move(next);
  return Ok();
}

void Store::CloseLocked() {
  key_.Wipe();
  records_.Wipe();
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

Status Store::WithManaged(const std::function<Status(ManagedHold&)>& fn) {
  std::lock_guard<std::mutex> hold(mu_);
  if (!fn) return Fail(ErrStorageFailure());
  if (!closed_ && !ManagedPath(path_)) return Fail(ErrManaged());
  ManagedHold managed(*this);
  return fn(managed);
}

bool ManagedHold::closed() const { return store_.closed_; }
const RecordSet& ManagedHold::records() const { return store_.records_; }
const std::string& ManagedHold::path() const { return store_.path_; }

Status ManagedHold::Persist(const Records& records) {
  if (store_.closed_) return Fail(ErrLocked());
  document_.Wipe();
  Status s = store_.PersistLocked(ItemsOf(records), &document_);
  if (!s && store_.closed_) {
    store_.key_.Wipe();
    store_.records_.Wipe();
  }
  return s;
}

Result<RecordSet> ManagedHold::ReadBack() {
  Secret held = store_.records_.TakeData();
  if (store_.closed_) {
    document_.Wipe();
    return Fail(ErrLocked());
  }
  return ReadPersistedRecords(store_.path_, store_.key_, &document_, &held);
}

void ManagedHold::Replace(RecordSet records) {
  store_.records_.Wipe();
  store_.records_ = std::move(records);
}

void ManagedHold::MarkClosed() {
  store_.closed_ = true;
  store_.key_.Wipe();
  store_.records_.Wipe();
}

Result<RecordSet> ReadPersistedRecords(const std::string& path, const Secret& key, Secret* reuse,
                                       Secret* reuse_records) {
  if (key.size() != kVaultKeySize) {
    if (reuse) reuse->Wipe();
    if (reuse_records) reuse_records->Wipe();
    return Fail(ErrLocked());
  }
  Result<Opened> opened = ReadVault(path, [&](ByteView) { return key.Clone(); }, reuse, reuse_records);
  if (!opened) return Fail(ErrStorageFailure());
  return std::move(opened->records);
}

}  // namespace kiv::clients::vault
