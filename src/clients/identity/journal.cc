#include "clients/identity/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <span>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "base/encoding/utf8.h"
#include "base/json/json.h"
#include "clients/vault/privatefile/privatefile.h"
#include "platform/files/files.h"
#include "platform/winerror/winerror.h"

namespace kiv::clients::identity {

namespace {

constexpr std::string_view kKindFence = "fence";
constexpr std::string_view kKindPurged = "purged";
constexpr uint64_t kMaxCounter = std::numeric_limits<uint64_t>::max();

Error Blocked() { return ErrJournalBlocked(); }
Error Blocked(const Error& cause) { return Error::Join({ErrJournalBlocked(), cause}); }
Error Blocked(const Error& first, const Error& second) { return Error::Join({ErrJournalBlocked(), first, second}); }

Error SysErrorOf(std::string_view what, int e) { return platform::ErrnoError(what, e); }

template <std::size_t N>
bool AllZero(const std::array<std::byte, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

template <std::size_t N>
std::string Hex(const std::array<std::byte, N>& bytes) {
  return encoding::HexEncode(ByteView(bytes.data(), bytes.size()));
}

// The hex text of exactly N bytes, or nothing.
template <std::size_t N>
std::optional<std::array<std::byte, N>> FromHex(std::string_view text) {
  Result<Bytes> decoded = encoding::HexDecode(text);
  if (!decoded || decoded->size() != N) return std::nullopt;
  std::array<std::byte, N> out{};
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"
bool ValidObjectID(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!IsLowerHex(c)) {
      return false;
    }
  }
  if (id[14] < '1' || id[14] > '5') return false;
  return id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b';
}

bool ValidSDKIdentifier(std::string_view sdk) {
  return sdk.size() <= kMaxSDKIdentifierBytes && encoding::IsValidUtf8(sdk);
}

bool ValidFenceAccount(const sealedAccountHandle& a, const std::string& tenant) {
  return (a.tenantID.empty() || a.tenantID == tenant) && (a.objectID.empty() || ValidObjectID(a.objectID)) &&
         ValidSDKIdentifier(a.sdkIdentifier);
}

bool ValidCheckpointAccount(const sealedAccountHandle& a, const std::string& tenant) {
  return !tenant.empty() && a.tenantID == tenant && ValidObjectID(a.objectID) && !a.sdkIdentifier.empty() &&
         ValidSDKIdentifier(a.sdkIdentifier);
}

Epoch StoredEpoch(const custodyRootState& s) { return Epoch{s.EpochGeneration, s.ProcessIncarnation}; }

// Parses "^(\d{20})\.(pending|record)$" with a sequence of 1 to 2^64 - 1.
struct ParsedName {
  uint64_t sequence = 0;
  bool pending = false;
};
std::optional<ParsedName> ParseJournalName(std::string_view name) {
  constexpr std::size_t kDigits = 20;
  if (name.size() < kDigits + 1 || name[kDigits] != '.') return std::nullopt;
  const std::string_view suffix = name.substr(kDigits + 1);
  ParsedName out;
  if (suffix == "pending") {
    out.pending = true;
  } else if (suffix != "record") {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (std::size_t i = 0; i < kDigits; ++i) {
    const char c = name[i];
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (kMaxCounter - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  out.sequence = value;
  return out;
}

// Absolute, and written the way cleaning would write it: no empty, "." or ".." component and no
// trailing separator.
bool IsAbsoluteClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return path.find('\0') == std::string_view::npos;
}

std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool SameBytes(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

std::mutex& DirectoryLockFor(const std::string& resolved) {
  // Entries are made on first use and never removed; the registry lives as long as the process.
  static std::mutex registry_mu;
  static auto* registry = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::lock_guard lock(registry_mu);
  std::unique_ptr<std::mutex>& entry = (*registry)[resolved];
  if (!entry) entry = std::make_unique<std::mutex>();
  return *entry;
}

}  // namespace

bool IsMissingFile(const Error& err) {
  if (durable::IsNotFound(err)) return true;
  const platform::WinErrorCode* code = As<platform::WinErrorCode>(err);
  return code != nullptr && code->errno_value == ENOENT;
}

const json::Table<sessionJournalRecord>& sessionJournalRecord::JsonTable() {
  using R = sessionJournalRecord;
  static const json::Table<R> table{{
      json::Optional("format", &R::Format),
      json::Optional("sequence", &R::Sequence),
      json::Optional("kind", &R::Kind),
      json::Optional("epochGeneration", &R::EpochGeneration),
      json::Optional("processIncarnation", &R::ProcessIncarnation),
      json::Optional("fenceGeneration", &R::FenceGeneration),
      json::Optional("tenantId", &R::TenantID, json::kOmitEmpty),
      json::Optional("objectId", &R::ObjectID, json::kOmitEmpty),
      json::Optional("sdkIdentifier", &R::SDKIdentifier, json::kOmitEmpty),
      json::Optional("cacheGeneration", &R::CacheGeneration),
      json::Optional("previousDigest", &R::PreviousDigest, json::kOmitEmpty),
      json::Optional("authenticator", &R::Authenticator, json::kOmitEmpty),
  }};
  return table;
}

std::string EncodeJournalRecord(const sessionJournalRecord& record) {
  json::WriteOptions options;
  options.escape_html = true;
  options.escape_line_separators = true;
  return json::EncodeRecord(record, options);
}

std::string JournalFileName(uint64_t sequence, bool pending) {
  std::string digits = std::to_string(sequence);
  return std::string(20 - std::min<std::size_t>(20, digits.size()), '0') + digits + (pending ? ".pending" : ".record");
}

// ---- Construction ---------------------------------------------------------------------------------

sessionJournal::sessionJournal(std::string directory, durable::UniqueFd root, FileId info,
                               std::shared_ptr<internalCustody> custody, std::string configured_tenant,
                               std::mutex& coord)
    : directory_(std::move(directory)),
      root_(std::move(root)),
      directoryInfo_(info),
      custody_(std::move(custody)),
      configured_tenant_(std::move(configured_tenant)),
      coord_(coord) {}

namespace {

// Makes the journal directory private (created when missing) below a parent that must be a
// real directory.
Status ensurePrivateJournalDirectory(const std::string& path) {
  const std::string parent = ParentOf(path);
  Result<platform::EntryInfo> parent_info = platform::EntryOf(parent);
  if (!parent_info || parent_info->kind != platform::EntryKind::kFolder) return Fail(Blocked());
  if (Status s = vault::privatefile::PreparePrivateDirectory(path); !s) return s;
  Result<durable::UniqueFd> parent_fd = durable::OpenNoFollow(AT_FDCWD, parent, O_RDONLY | O_DIRECTORY);
  if (!parent_fd) return Fail(parent_fd.error());
  if (close(parent_fd->Release()) != 0) return Fail(Blocked(SysErrorOf("close " + parent, errno)));
  Result<platform::EntryInfo> info = platform::EntryOf(path);
  if (!info || info->kind != platform::EntryKind::kFolder) return Fail(Blocked());
  return Ok();
}

}  // namespace

Result<std::unique_ptr<sessionJournal>> sessionJournal::newSessionJournal(const std::string& path,
                                                                          std::shared_ptr<internalCustody> custody,
                                                                          std::string configured_tenant) {
  if (!IsAbsoluteClean(path) || !custody) return Fail(Blocked());
  if (Status s = ensurePrivateJournalDirectory(path); !s) return Fail(Blocked(s.error()));
  Result<std::string> resolved = platform::ResolvedPath(path);
  if (!resolved) return Fail(Blocked());
  Context ctx = Context::Background();
  if (Status s = custody->initialize(ctx); !s) return Fail(s.error());
  Result<durable::UniqueFd> root = durable::OpenNoFollow(AT_FDCWD, *resolved, O_RDONLY | O_DIRECTORY);
  if (!root) return Fail(Blocked());
  Result<platform::EntryInfo> info = platform::EntryOf(*resolved);
  if (!info || info->kind != platform::EntryKind::kFolder) return Fail(Blocked());
  std::mutex& coord = DirectoryLockFor(*resolved);
  std::unique_ptr<sessionJournal> journal(new sessionJournal(*resolved, std::move(*root),
                                                             FileId{info->device, info->inode}, std::move(custody),
                                                             std::move(configured_tenant), coord));
  std::lock_guard lock(journal->coord_);
  if (Result<custodyRootState> state = journal->recoverLocked(ctx); !state) return Fail(state.error());
  return journal;
}

// ---- File discipline -------------------------------------------------------------------------------

Status sessionJournal::verifyDirectory() const {
  if (!root_.valid()) return Fail(Blocked());
  Result<platform::EntryInfo> by_path = platform::EntryOf(directory_);
  if (!by_path || by_path->kind != platform::EntryKind::kFolder ||
      FileId{by_path->device, by_path->inode} != directoryInfo_) {
    return Fail(Blocked());
  }
  Result<platform::EntryInfo> by_handle = platform::EntryOfOpen(root_.get(), directory_);
  if (!by_handle || by_handle->kind != platform::EntryKind::kFolder ||
      FileId{by_handle->device, by_handle->inode} != directoryInfo_) {
    return Fail(Blocked());
  }
  return Ok();
}

Result<std::vector<std::string>> sessionJournal::readDirectory() const {
  if (Status s = verifyDirectory(); !s) return Fail(s.error());
  Result<platform::FolderReader> reader = platform::FolderReader::OpenAt(root_.get(), directory_);
  if (!reader) return Fail(Blocked(reader.error()));
  std::vector<std::string> names;
  while (std::optional<std::string> name = reader->Next()) names.push_back(std::move(*name));
  return names;
}

Result<durable::UniqueFd> sessionJournal::openExistingRegular(const std::string& name, int flags) const {
  if (Status s = verifyDirectory(); !s) return Fail(s.error());
  Result<platform::EntryInfo> before = platform::EntryAt(root_.get(), name, PathOf(name));
  if (!before) return Fail(before.error());
  if (before->kind != platform::EntryKind::kFile) return Fail(Blocked());
  Result<durable::UniqueFd> file = durable::OpenNoFollow(root_.get(), name, flags & ~O_CREAT);
  if (!file) return Fail(Blocked(file.error()));
  Result<platform::EntryInfo> opened = platform::EntryOfOpen(file->get(), PathOf(name));
  Result<platform::EntryInfo> after = platform::EntryAt(root_.get(), name, PathOf(name));
  const FileId id{before->device, before->inode};
  if (!opened || !after || opened->kind != platform::EntryKind::kFile || after->kind != platform::EntryKind::kFile ||
      FileId{opened->device, opened->inode} != id || FileId{after->device, after->inode} != id) {
    return Fail(Blocked());
  }
  return std::move(*file);
}

Result<Bytes> sessionJournal::readRegularFile(const std::string& name) const {
  Result<durable::UniqueFd> file = openExistingRegular(name, O_RDONLY);
  if (!file) return Fail(file.error());
  // One byte past the bound tells a file of exactly the bound from a longer one.
  Bytes bytes(kMaxRecordBytes + 1);
  std::size_t used = 0;
  std::optional<Error> read_error;
  while (used < bytes.size()) {
    Result<size_t> n = platform::ReadAt(file->get(), used, std::span(bytes).subspan(used), PathOf(name));
    if (!n) {
      read_error = n.error();
      break;
    }
    if (*n == 0) break;
    used += *n;
  }
  std::optional<Error> close_error;
  if (close(file->Release()) != 0) close_error = SysErrorOf("close " + PathOf(name), errno);
  if (read_error && close_error) return Fail(Blocked(*read_error, *close_error));
  if (read_error) return Fail(Blocked(*read_error));
  if (close_error) return Fail(Blocked(*close_error));
  if (used > kMaxRecordBytes) return Fail(Blocked());
  bytes.resize(used);
  return bytes;
}

Result<durable::UniqueFd> sessionJournal::createRegular(const std::string& name) const {
  if (Status s = verifyDirectory(); !s) return Fail(s.error());
  Result<durable::UniqueFd> file = durable::OpenNoFollow(root_.get(), name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file) return Fail(Blocked(file.error()));
  Result<platform::EntryInfo> opened = platform::EntryOfOpen(file->get(), PathOf(name));
  Result<platform::EntryInfo> named = platform::EntryAt(root_.get(), name, PathOf(name));
  if (!opened || !named || opened->kind != platform::EntryKind::kFile || named->kind != platform::EntryKind::kFile ||
      FileId{opened->device, opened->inode} != FileId{named->device, named->inode}) {
    return Fail(Blocked());
  }
  durable::MarkStep("journal-pending-created");
  return std::move(*file);
}

Status sessionJournal::removeRegular(const std::string& name) const {
  if (Status s = verifyDirectory(); !s) return s;
  Result<platform::EntryInfo> info = platform::EntryAt(root_.get(), name, PathOf(name));
  if (!info) return Fail(Blocked(info.error()));
  if (info->kind != platform::EntryKind::kFile) return Fail(Blocked());
  if (unlinkat(root_.get(), name.c_str(), 0) != 0) return Fail(Blocked(SysErrorOf("delete " + PathOf(name), errno)));
  durable::MarkStep("journal-pending-removed");
  return Ok();
}

Status sessionJournal::renameRegular(const std::string& from, const std::string& to) const {
  if (Status s = verifyDirectory(); !s) return s;
  Result<platform::EntryInfo> old_info = platform::EntryAt(root_.get(), from, PathOf(from));
  if (!old_info) return Fail(Blocked(old_info.error()));
  if (old_info->kind != platform::EntryKind::kFile) return Fail(Blocked());
  // The new name must not exist: a rename never replaces.
  Result<platform::EntryInfo> new_info = platform::EntryAt(root_.get(), to, PathOf(to));
  if (new_info || !IsMissingFile(new_info.error())) return Fail(Blocked());
  if (Status s = durable::RenameNoReplace(PathOf(from), PathOf(to), SysErrorOf); !s) return Fail(Blocked(s.error()));
  Result<platform::EntryInfo> moved = platform::EntryAt(root_.get(), to, PathOf(to));
  if (!moved || moved->kind != platform::EntryKind::kFile ||
      FileId{moved->device, moved->inode} != FileId{old_info->device, old_info->inode}) {
    return Fail(Blocked());
  }
  durable::MarkStep("journal-renamed");
  return Ok();
}

// The directory is flushed to stable storage, so that a created or renamed entry survives a
// power loss and not only a killed process.
Status sessionJournal::syncDirectory() const {
  if (Status s = verifyDirectory(); !s) return s;
  return durable::SyncEntry(directory_, /*folder=*/true, SysErrorOf);
}

// ---- Records ---------------------------------------------------------------------------------------

bool sessionJournal::validJournalRecord(const sessionJournalRecord& r) const {
  if (r.Format != 1 || r.Sequence == 0 || r.FenceGeneration == 0 || r.CacheGeneration == 0) return false;
  if (r.Kind == kKindFence) {
    if (r.EpochGeneration == 0 || r.ProcessIncarnation.size() != 32 ||
        !std::all_of(r.ProcessIncarnation.begin(), r.ProcessIncarnation.end(), IsLowerHex)) {
      return false;
    }
  } else if (r.Kind == kKindPurged) {
    if (r.EpochGeneration != 0 || !r.ProcessIncarnation.empty()) return false;
  } else {
    return false;
  }
  return ValidFenceAccount(sealedAccountHandle{r.TenantID, r.ObjectID, r.SDKIdentifier}, configured_tenant_);
}

Result<SealedRecord> sessionJournal::sealRecord(const Context& ctx, sessionJournalRecord record) const {
  record.Authenticator.clear();
  const std::string unsigned_text = EncodeJournalRecord(record);
  Result<Digest> mac = custody_->authenticate(ctx, AsBytes(unsigned_text));
  if (!mac) return Fail(mac.error());
  record.Authenticator = Hex(*mac);
  const std::string text = EncodeJournalRecord(record);
  SealedRecord out;
  out.bytes.assign(reinterpret_cast<const std::byte*>(text.data()),
                   reinterpret_cast<const std::byte*>(text.data()) + text.size());
  out.digest = crypto::Sha256(out.bytes);
  return out;
}

Result<OpenedRecord> sessionJournal::openRecord(const Context& ctx, ByteView bytes) const {
  if (bytes.empty() || bytes.size() > kMaxRecordBytes) return Fail(Blocked());
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const json::Limits limits(kMaxRecordBytes, 1, json::DepthRule{json::DepthRule::Scalars::kCount,
                                                                 json::DepthRule::Root::kLevel0});
  Result<sessionJournalRecord> record = json::DecodeRecord<sessionJournalRecord>(text, limits);
  if (!record) return Fail(Blocked(record.error()));
  std::optional<Digest> claimed = FromHex<32>(record->Authenticator);
  if (!claimed) return Fail(Blocked());
  record->Authenticator.clear();
  Result<Digest> computed = custody_->authenticate(ctx, AsBytes(EncodeJournalRecord(*record)));
  if (!computed) return Fail(Blocked(computed.error()));
  unsigned difference = 0;
  for (std::size_t i = 0; i < claimed->size(); ++i) {
    difference |= static_cast<unsigned>((*claimed)[i] ^ (*computed)[i]);
  }
  if (difference != 0) return Fail(Blocked());
  record->Authenticator = Hex(*claimed);
  if (!validJournalRecord(*record)) return Fail(Blocked());
  return OpenedRecord{std::move(*record), crypto::Sha256(bytes)};
}

// ---- Publication and recovery ----------------------------------------------------------------------

Status sessionJournal::publishRecord(uint64_t sequence, ByteView bytes) {
  const std::string record_name = JournalFileName(sequence, false);
  const std::string pending_name = JournalFileName(sequence, true);
  if (Result<Bytes> published = readRegularFile(record_name); published) {
    if (SameBytes(*published, bytes)) return Ok();
    return Fail(Blocked());
  } else if (!IsMissingFile(published.error())) {
    return Fail(Blocked(published.error()));
  }
  Result<Bytes> staged = readRegularFile(pending_name);
  if (!staged) {
    if (!IsMissingFile(staged.error())) return Fail(Blocked(staged.error()));
    Result<durable::UniqueFd> file = createRegular(pending_name);
    if (!file) return Fail(Blocked(file.error()));
    if (Status s = durable::WriteSyncClose(std::move(*file), bytes, PathOf(pending_name), SysErrorOf); !s) {
      return Fail(Blocked(s.error()));
    }
    if (Status s = syncDirectory(); !s) return Fail(Blocked(s.error()));
    if (Status s = renameRegular(pending_name, record_name); !s) return Fail(Blocked(s.error()));
    if (Status s = syncDirectory(); !s) return Fail(Blocked(s.error()));
    return Ok();
  }
  if (!staged->empty()) {
    if (!SameBytes(*staged, bytes)) return Fail(Blocked());
  } else {
    Result<durable::UniqueFd> file = openExistingRegular(pending_name, O_WRONLY);
    if (!file) return Fail(Blocked(file.error()));
    if (Status s = durable::WriteSyncClose(std::move(*file), bytes, PathOf(pending_name), SysErrorOf); !s) {
      return Fail(Blocked(s.error()));
    }
  }
  if (Status s = syncDirectory(); !s) return Fail(Blocked(s.error()));
  if (Status s = renameRegular(pending_name, record_name); !s) return Fail(Blocked(s.error()));
  return syncDirectory();
}

Result<custodyRootState> sessionJournal::recoverLocked(const Context& ctx) {
  Result<custodyRootState> loaded = custody_->loadState(ctx);
  if (!loaded) return Fail(loaded.error());
  const custodyRootState& st = *loaded;

  Result<std::vector<std::string>> names = readDirectory();
  if (!names) return Fail(Blocked(names.error()));

  struct Group {
    std::optional<journalDiskRecord> record;
    std::optional<journalDiskRecord> pending;
  };
  std::map<uint64_t, Group> groups;
  for (const std::string& name : *names) {
    std::optional<ParsedName> parsed = ParseJournalName(name);
    if (!parsed) return Fail(Blocked());
    Result<Bytes> raw = readRegularFile(name);
    if (!raw) return Fail(Blocked(raw.error()));
    Result<OpenedRecord> opened = openRecord(ctx, *raw);
    if (!opened) {
      const bool interrupted = parsed->pending && st.Pending &&
                               (parsed->sequence == st.Head || (st.Head < kMaxCounter && parsed->sequence == st.Head + 1));
      if (interrupted) continue;
      return Fail(Blocked());
    }
    if (opened->record.Sequence != parsed->sequence) return Fail(Blocked());
    journalDiskRecord disk{std::move(opened->record), opened->digest, std::move(*raw), parsed->pending};
    Group& group = groups[parsed->sequence];
    (parsed->pending ? group.pending : group.record) = std::move(disk);
  }

  // The anchor: the sequence s before the first walked record and the digest it must name.
  uint64_t s = 0;
  Digest expected{};
  Digest last_record_digest{};
  if (st.CheckpointSequence == 0) {
    if (groups.empty() || groups.begin()->first == 1) {
      s = 0;
    } else if (st.Pending) {
      if (st.Head == kMaxCounter || groups.begin()->first != st.Head + 1) return Fail(Blocked());
      expected = st.HeadDigest;
      s = st.Head;
    } else {
      if (groups.begin()->first != st.Head) return Fail(Blocked());
      const Group& head = groups.begin()->second;
      const journalDiskRecord& first = head.record ? *head.record : *head.pending;
      std::optional<Digest> previous = FromHex<32>(first.record.PreviousDigest);
      if (!previous) return Fail(Blocked());
      expected = *previous;
      s = st.Head - 1;
    }
  } else {
    const bool in_flight = st.Pending && st.Head < kMaxCounter && st.CheckpointSequence == st.Head + 1;
    if (AllZero(st.CheckpointDigest)) return Fail(Blocked());
    if (st.Head < st.CheckpointSequence && !in_flight) return Fail(Blocked());
    groups.erase(groups.begin(), groups.lower_bound(st.CheckpointSequence));
    if (groups.empty()) {
      if (in_flight && st.Head != 0 && st.FenceGeneration != 0 && st.FenceEpochGeneration != 0 &&
          !AllZero(st.FenceProcessIncarnation)) {
        return *loaded;
      }
      return Fail(Blocked());
    }
    if (groups.begin()->first != st.CheckpointSequence) return Fail(Blocked());
    expected = st.CheckpointPreviousDigest;
    s = st.CheckpointSequence - 1;
  }

  for (const auto& [q, group] : groups) {
    if (s == kMaxCounter || q != s + 1) return Fail(Blocked());
    if (group.record && group.pending && !SameBytes(group.record->raw, group.pending->raw)) return Fail(Blocked());
    const journalDiskRecord& disk = group.record ? *group.record : *group.pending;
    if (disk.record.PreviousDigest != Hex(expected)) return Fail(Blocked());
    if (q == st.CheckpointSequence && disk.digest != st.CheckpointDigest) return Fail(Blocked());
    expected = disk.digest;
    if (!disk.pending) {
      last_record_digest = disk.digest;
      s = q;
    } else if (disk.record.Kind == kKindFence) {
      const sealedAccountHandle account{disk.record.TenantID, disk.record.ObjectID, disk.record.SDKIdentifier};
      if (!st.Pending || st.Head != q || st.FenceGeneration != disk.record.FenceGeneration || st.Account != account) {
        return Fail(Blocked());
      }
    }
  }

  if (st.Pending) {
    if (st.Head == 0 || st.FenceGeneration == 0 || st.FenceEpochGeneration == 0 || AllZero(st.FenceProcessIncarnation)) {
      return Fail(Blocked());
    }
    auto head = groups.find(st.Head);
    if (head == groups.end()) return *loaded;
    for (const std::optional<journalDiskRecord>* candidate : {&head->second.record, &head->second.pending}) {
      if (!candidate->has_value()) continue;
      const journalDiskRecord& disk = **candidate;
      if (disk.digest == st.HeadDigest && disk.record.Kind == kKindFence &&
          disk.record.FenceGeneration == st.FenceGeneration && disk.record.TenantID == st.Account.tenantID &&
          disk.record.ObjectID == st.Account.objectID) {
        return *loaded;
      }
    }
    return Fail(Blocked());
  }
  if (s != st.Head || st.HeadDigest != last_record_digest) return Fail(Blocked());
  return *loaded;
}

Status sessionJournal::store(const Context& ctx, custodyRootState& state, const custodyRootState& next_fields) {
  custodyRootState next = next_fields;
  next.Revision = state.Revision + 1;
  if (Status s = custody_->storeState(ctx, state, next); !s) return s;
  state = next;
  durable::MarkStep("journal-root-stored");
  return Ok();
}

Result<bool> sessionJournal::finalizeFenceStaging(const Context& ctx, const custodyRootState& st) {
  const std::string pending_name = JournalFileName(st.Head, true);
  const std::string record_name = JournalFileName(st.Head, false);
  Result<Bytes> pending = readRegularFile(pending_name);
  if (!pending) {
    if (!IsMissingFile(pending.error())) return Fail(Blocked(pending.error()));
    Result<Bytes> published = readRegularFile(record_name);
    if (!published) {
      if (IsMissingFile(published.error())) return false;
      return Fail(Blocked(published.error()));
    }
    Result<OpenedRecord> opened = openRecord(ctx, *published);
    if (!opened) return Fail(opened.error());
    return opened->digest == st.HeadDigest && opened->record.Kind == kKindFence;
  }
  Result<OpenedRecord> opened = openRecord(ctx, *pending);
  const bool matching = opened && opened->digest == st.HeadDigest && opened->record.Kind == kKindFence &&
                        opened->record.FenceGeneration == st.FenceGeneration &&
                        opened->record.TenantID == st.Account.tenantID && opened->record.ObjectID == st.Account.objectID;
  if (matching) {
    Result<Bytes> published = readRegularFile(record_name);
    if (!published) {
      if (!IsMissingFile(published.error())) return Fail(Blocked(published.error()));
      if (Status s = renameRegular(pending_name, record_name); !s) return Fail(Blocked(s.error()));
    } else {
      if (!SameBytes(*published, *pending)) return Fail(Blocked());
      if (Status s = removeRegular(pending_name); !s) return Fail(Blocked(s.error()));
    }
  } else {
    if (Status s = removeRegular(pending_name); !s) return Fail(Blocked(s.error()));
  }
  if (Status s = syncDirectory(); !s) return Fail(s.error());
  return matching;
}

// An earlier attempt at this purge may have left its file. One holding other bytes than this
// attempt's is refused before anything is stored: a checkpoint naming this attempt's record
// would otherwise stand beside a published record it can never match, and the journal would
// stay blocked for good. A ".pending" that does not open as a record (torn by an interrupted
// write) is removed, as the fence's is, so that the publication can go ahead.
Status sessionJournal::ClearEarlierPurge(const Context& ctx, uint64_t sequence, ByteView bytes) {
  const std::string record_name = JournalFileName(sequence, false);
  const std::string pending_name = JournalFileName(sequence, true);
  if (Result<Bytes> published = readRegularFile(record_name); published) {
    return SameBytes(*published, bytes) ? Ok() : Fail(Blocked());
  } else if (!IsMissingFile(published.error())) {
    return Fail(Blocked(published.error()));
  }
  Result<Bytes> staged = readRegularFile(pending_name);
  if (!staged) return IsMissingFile(staged.error()) ? Ok() : Fail(Blocked(staged.error()));
  if (staged->empty() || SameBytes(*staged, bytes)) return Ok();
  if (openRecord(ctx, *staged)) return Fail(Blocked());
  if (Status s = removeRegular(pending_name); !s) return Fail(Blocked(s.error()));
  return syncDirectory();
}

// ---- The fence, epoch and purge protocol -----------------------------------------------------------

Result<Epoch> sessionJournal::RecoverEpoch(const Context& ctx, const Epoch& requested) {
  if (requested.Generation == 0 || AllZero(requested.ProcessIncarnation)) return Fail(Blocked());
  std::lock_guard lock(coord_);
  Result<custodyRootState> st = recoverLocked(ctx);
  if (!st) return Fail(st.error());
  if (st->EpochGeneration != 0 && st->ProcessIncarnation == requested.ProcessIncarnation) return StoredEpoch(*st);
  Epoch next = requested;
  if (st->EpochGeneration != 0) {
    if (st->EpochGeneration == kMaxCounter) return Fail(Blocked());
    if (requested.Generation < st->EpochGeneration + 1) next.Generation = st->EpochGeneration + 1;
  }
  custodyRootState changed = *st;
  changed.EpochGeneration = next.Generation;
  changed.ProcessIncarnation = next.ProcessIncarnation;
  if (Status s = store(ctx, *st, changed); !s) return Fail(s.error());
  return next;
}

Result<Epoch> sessionJournal::RetireEpoch(const Context& ctx, const Epoch& epoch) {
  if (epoch.Generation == 0 || epoch.Generation == kMaxCounter || AllZero(epoch.ProcessIncarnation)) {
    return Fail(Blocked());
  }
  std::lock_guard lock(coord_);
  Result<custodyRootState> st = recoverLocked(ctx);
  if (!st) return Fail(st.error());
  if (StoredEpoch(*st) != epoch) return Fail(ErrCustodyStateConflict());
  custodyRootState changed = *st;
  changed.EpochGeneration = epoch.Generation + 1;
  if (Status s = store(ctx, *st, changed); !s) return Fail(s.error());
  return Epoch{epoch.Generation + 1, epoch.ProcessIncarnation};
}

Result<revocationFence> sessionJournal::PersistFence(const Context& ctx, const Epoch& epoch,
                                                     const sealedAccountHandle& account) {
  if (epoch.Generation == 0 || !ValidFenceAccount(account, configured_tenant_)) return Fail(Blocked());
  std::lock_guard lock(coord_);
  Result<custodyRootState> st = recoverLocked(ctx);
  if (!st) return Fail(st.error());
  if (st->Pending) {
    if (st->Account == account) {
      return revocationFence{st->FenceGeneration, Epoch{st->FenceEpochGeneration, st->FenceProcessIncarnation}};
    }
    return Fail(signin::ErrPurgePending());
  }
  if (st->EpochGeneration != 0) {
    if (StoredEpoch(*st) != epoch) return Fail(ErrCustodyStateConflict());
  } else {
    custodyRootState adopted = *st;
    adopted.EpochGeneration = epoch.Generation;
    adopted.ProcessIncarnation = epoch.ProcessIncarnation;
    if (Status s = store(ctx, *st, adopted); !s) return Fail(s.error());
  }
  if (st->FenceGeneration == kMaxCounter || st->Head == kMaxCounter) return Fail(Blocked());

  sessionJournalRecord record;
  record.Format = 1;
  record.Kind = kKindFence;
  record.Sequence = st->Head + 1;
  record.EpochGeneration = epoch.Generation;
  record.ProcessIncarnation = Hex(epoch.ProcessIncarnation);
  record.FenceGeneration = st->FenceGeneration + 1;
  record.TenantID = account.tenantID;
  record.ObjectID = account.objectID;
  record.SDKIdentifier = account.sdkIdentifier;
  record.CacheGeneration = st->CacheGeneration;
  record.PreviousDigest = Hex(st->HeadDigest);
  Result<SealedRecord> sealed = sealRecord(ctx, record);
  if (!sealed) return Fail(sealed.error());

  custodyRootState staged = *st;
  staged.Head = st->Head + 1;
  staged.HeadDigest = sealed->digest;
  staged.Pending = true;
  staged.FenceGeneration = st->FenceGeneration + 1;
  staged.FenceEpochGeneration = epoch.Generation;
  staged.FenceProcessIncarnation = epoch.ProcessIncarnation;
  staged.Account = account;
  if (Status s = store(ctx, *st, staged); !s) return Fail(s.error());
  if (Status s = publishRecord(record.Sequence, sealed->bytes); !s) return Fail(s.error());
  return revocationFence{record.FenceGeneration, epoch};
}

Result<FenceRecovery> sessionJournal::RecoverFence(const Context& ctx, const Epoch& epoch) {
  std::lock_guard lock(coord_);
  Result<custodyRootState> st = recoverLocked(ctx);
  if (!st) return Fail(st.error());
  if (StoredEpoch(*st) != epoch) return Fail(Blocked());
  FenceRecovery out;
  if (st->Pending) {
    out.fence = revocationFence{st->FenceGeneration, Epoch{st->FenceEpochGeneration, st->FenceProcessIncarnation}};
    out.account = st->Account;
    out.pending = true;
  }
  return out;
}

Status sessionJournal::CompletePurge(const Context& ctx, const revocationFence& fence, uint64_t cache_generation) {
  if (fence.generation == 0 || cache_generation == 0) return Fail(Blocked());
  std::lock_guard lock(coord_);
  Result<custodyRootState> st = recoverLocked(ctx);
  if (!st) return Fail(st.error());
  if (!st->Pending || st->FenceGeneration != fence.generation || st->FenceEpochGeneration != fence.epoch.Generation ||
      st->FenceProcessIncarnation != fence.epoch.ProcessIncarnation) {
    return Fail(ErrCustodyStateConflict());
  }
  if (st->Head == kMaxCounter) return Fail(Blocked());

  sessionJournalRecord record;
  record.Format = 1;
  record.Kind = kKindPurged;
  record.Sequence = st->Head + 1;
  record.EpochGeneration = 0;
  record.FenceGeneration = fence.generation;
  record.TenantID = st->Account.tenantID;
  record.ObjectID = st->Account.objectID;
  record.SDKIdentifier = st->Account.sdkIdentifier;
  record.CacheGeneration = cache_generation;
  record.PreviousDigest = Hex(st->HeadDigest);
  Result<SealedRecord> sealed = sealRecord(ctx, record);
  if (!sealed) return Fail(sealed.error());

  if (Status s = ClearEarlierPurge(ctx, record.Sequence, sealed->bytes); !s) return s;
  Result<bool> on_disk = finalizeFenceStaging(ctx, *st);
  if (!on_disk) return Fail(on_disk.error());
  if (!*on_disk) {
    custodyRootState checkpoint = *st;
    checkpoint.CheckpointSequence = st->Head + 1;
    checkpoint.CheckpointPreviousDigest = st->HeadDigest;
    checkpoint.CheckpointDigest = sealed->digest;
    if (Status s = store(ctx, *st, checkpoint); !s) return s;
  }
  if (Status s = publishRecord(record.Sequence, sealed->bytes); !s) return s;

  custodyRootState cleared = *st;
  cleared.Head = st->Head + 1;
  cleared.HeadDigest = sealed->digest;
  cleared.Pending = false;
  cleared.FenceEpochGeneration = 0;
  cleared.FenceProcessIncarnation = Incarnation{};
  cleared.Account = sealedAccountHandle{};
  cleared.LastAccount = sealedAccountHandle{};
  cleared.CacheGeneration = cache_generation;
  return store(ctx, *st, cleared);
}

Status sessionJournal::CheckpointAccount(const Context& ctx, const Epoch& epoch, const sealedAccountHandle& account) {
  if (!ValidCheckpointAccount(account, configured_tenant_)) return Fail(Blocked());
  std::lock_guard lock(coord_);
  Result<custodyRootState> st = recoverLocked(ctx);
  if (!st) return Fail(Blocked());
  if (st->Pending || StoredEpoch(*st) != epoch) return Fail(Blocked());
  custodyRootState changed = *st;
  changed.LastAccount = account;
  return store(ctx, *st, changed);
}

Result<std::optional<sealedAccountHandle>> sessionJournal::RecoverAccount(const Context& ctx, const Epoch& epoch) {
  std::lock_guard lock(coord_);
  Result<custodyRootState> st = recoverLocked(ctx);
  if (!st) return Fail(Blocked());
  if (st->Pending || StoredEpoch(*st) != epoch) return Fail(Blocked());
  if (st->LastAccount.sdkIdentifier.empty()) return std::optional<sealedAccountHandle>{};
  return std::optional<sealedAccountHandle>(st->LastAccount);
}

}  // namespace kiv::clients::identity
