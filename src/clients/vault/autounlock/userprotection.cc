#include "clients/vault/autounlock/userprotection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include "base/crypto/crypto.h"
#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "clients/vault/privatefile/privatefile.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/identity/identity.h"

namespace kiv::clients::vault::autounlock {

namespace pf = privatefile;

namespace {

constexpr std::size_t kIdSize = 16;
constexpr std::int64_t kRootLimit = 4096;

Bytes Entropy(const std::string& scope) {
  Bytes out = ToBytes(kPurpose);
  out.push_back(std::byte{0});
  Bytes s = ToBytes(scope);
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

bool Absent(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool SameBytes(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

}  // namespace

Result<std::string> UserDataProtection::ScopeFor(const std::string& vault_folder) {
  Result<Bytes> id = durable::ReadFileBounded("/etc/machine-id", 256);
  if (!id) return Fail(ErrProtectionFailed().Because(id.error()));
  std::string machine(AsText(*id));
  while (!machine.empty() && (machine.back() == '\n' || machine.back() == ' ')) machine.pop_back();
  if (machine.empty()) return Fail(ErrProtectionFailed());
  // The user's SID from the id just read, not from a mapping that may have been made while the
  // id could not be read.
  platform::IdentityConfig ids = platform::DefaultFileIdentity();
  if (Result<std::array<uint32_t, 3>> sub = platform::MachineSubAuthorities(machine)) ids.machine = *sub;
  return ScopeHash({std::string(kPurpose), vault_folder, platform::FileOwnerSID(ids, geteuid()), machine});
}

ProtectionInfo UserDataProtection::InfoFor(const std::string& ref) const {
  return ProtectionInfo{std::string(kPurpose), std::string(kMechanismDPAPI), ref, false, true, true};
}

std::string UserDataProtection::EnvelopePath() const {
  return pf::FolderOf(pf::FolderOf(root_path_)) + "/credentials.vault.autounlock";
}

Result<UserDataProtection::Record> UserDataProtection::ReadRootRecord() const {
  Result<Secret> file = pf::ReadPrivateFile(root_path_, kRootLimit);
  if (!file) {
    if (Is(file.error(), pf::ErrNotFound())) return Fail(ErrNotEnrolled());
    return Fail(ErrProtectionFailed().Because(file.error()));
  }
  if (file->size() <= kIdSize) return Fail(ErrProtectionFailed());
  std::string ref = "dpapi-" + encoding::HexEncode(file->View().first(kIdSize));
  return Record{std::move(*file), std::move(ref)};
}

Result<Secret> UserDataProtection::Unseal(const Record& record) const {
  Result<Secret> key = protection_.Unprotect(record.raw.View().subspan(kIdSize), Entropy(scope_),
                                             platform::DataProtectionScope::kUser);
  if (!key || key->size() != 32) return Fail(ErrProtectionFailed());
  return key;
}

Result<UserDataProtection::Root> UserDataProtection::LoadRoot() const {
  Result<Record> record = ReadRootRecord();
  if (!record) return Fail(record.error());
  Result<Secret> key = Unseal(*record);
  if (!key) return Fail(key.error());
  return Root{record->ref, std::move(*key)};
}

Result<Wrapped> UserDataProtection::CreateWrap(const Context& ctx, const Header& header, const Secret& vault_key,
                                               const Mechanism& mechanism) {
  if (Status s = ctx.Check(); !s) return Fail(s.error());
  if (mechanism == kMechanismTPM) return Fail(ErrTPMUnavailable());
  if (mechanism != kMechanismDPAPI) return Fail(ErrProtectionFailed());
  std::unique_lock<std::shared_mutex> hold(mu_);
  return CreateWrapLocked(header, vault_key, false);
}

Result<Wrapped> UserDataProtection::CreateWrapLocked(const Header& header, const Secret& vault_key, bool recovery) {
  Result<Root> root = LoadRoot();
  if (!root) {
    if (!Is(root.error(), ErrNotEnrolled())) return Fail(root.error());
    // An envelope without a root is given a new root only by a recovery.
    if (!recovery && !Absent(EnvelopePath())) return Fail(ErrProtectionFailed());
    Bytes id = crypto::RandomBytes(kIdSize);
    Secret wrap_key = Secret::Random(32);
    Result<Bytes> blob = protection_.Protect(wrap_key.View(), Entropy(scope_), platform::DataProtectionScope::kUser);
    if (!blob) return Fail(ErrProtectionFailed().Because(blob.error()));
    Bytes file = id;
    file.insert(file.end(), blob->begin(), blob->end());
    if (Status s = pf::WritePrivateFile(root_path_, file); !s) return Fail(ErrProtectionFailed().Because(s.error()));
    root = Root{"dpapi-" + encoding::HexEncode(id), std::move(wrap_key)};
  }
  Header sealed_header = header;
  sealed_header.Mechanism = std::string(kMechanismDPAPI);
  sealed_header.RootRef = root->ref;
  Result<Bytes> envelope = Seal(sealed_header, root->wrap_key, vault_key);
  if (!envelope) return Fail(envelope.error());
  return Wrapped{std::move(*envelope), InfoFor(root->ref)};
}

Result<ProtectionInfo> UserDataProtection::Inspect(const Context& ctx) {
  if (Status s = ctx.Check(); !s) return Fail(s.error());
  Result<Record> record = ReadRootRecord();
  if (!record) return Fail(record.error());
  return InfoFor(record->ref);
}

Status UserDataProtection::Remove(const Context& ctx, const std::string& root_ref) {
  if (Status s = ctx.Check(); !s) return s;
  std::unique_lock<std::shared_mutex> hold(mu_);
  Result<Record> record = ReadRootRecord();
  if (!record) return Is(record.error(), ErrNotEnrolled()) ? Ok() : Status(Fail(record.error()));
  if (record->ref != root_ref) return Fail(ErrProtectionFailed());
  if (Status s = pf::RemovePrivateFile(root_path_); !s) return Fail(ErrProtectionFailed().Because(s.error()));
  return Ok();
}

Result<Unwrapped> UserDataProtection::OpenWith(const Root& root, ByteView envelope) const {
  Result<Opened> opened = Open(envelope, root.wrap_key);
  if (!opened) return Fail(opened.error());
  if (opened->header.RootRef != root.ref || opened->header.Mechanism != kMechanismDPAPI ||
      opened->header.ProfileScopeSHA256 != scope_) {
    return Fail(ErrProtectionFailed());
  }
  return Unwrapped{std::move(opened->vault_key), InfoFor(root.ref)};
}

Result<Unwrapped> UserDataProtection::UnwrapExisting(const Context& ctx, ByteView envelope) {
  if (Status s = ctx.Check(); !s) return Fail(s.error());
  std::shared_lock<std::shared_mutex> hold(mu_);
  Result<Root> root = LoadRoot();
  if (!root) return Fail(root.error());
  return OpenWith(*root, envelope);
}

// ---- Recovery -------------------------------------------------------------------------------------

Result<ProtectionInfo> UserDataProtection::InspectRecovery(const Context& ctx) {
  if (ctx.Done()) return Fail(ErrProtectionFailed());
  Result<Record> record = ReadRootRecord();
  if (!record && !Is(record.error(), ErrNotEnrolled())) return Fail(ErrProtectionFailed());
  std::optional<Parsed> envelope;
  Result<Secret> bytes = pf::ReadPrivateFile(EnvelopePath(), kMaxEnvelopeSize);
  if (bytes) {
    Result<Parsed> parsed = Parse(bytes->View());
    if (!parsed) return Fail(ErrProtectionFailed());
    envelope.emplace(std::move(*parsed));
  } else if (!Is(bytes.error(), pf::ErrNotFound())) {
    return Fail(ErrProtectionFailed());
  }
  if (!record) {
    if (!envelope) return Fail(ErrNotEnrolled());
    const Header& h = envelope->header;
    return ProtectionInfo{std::string(kPurpose), h.Mechanism, h.RootRef, h.Mechanism == kMechanismTPM, true, true};
  }
  if (envelope && (envelope->header.RootRef != record->ref || envelope->header.Mechanism != kMechanismDPAPI)) {
    return Fail(ErrProtectionFailed());
  }
  return InfoFor(record->ref);
}

// The staged recovery of a UserDataProtection: it holds its owner's lock and guard lease from
// PrepareRecovery to Close.
class UserRecoveryWrap final : public RecoveryWrap {
 public:
  UserRecoveryWrap(UserDataProtection* owner, std::unique_lock<std::shared_mutex> lock, pf::PrivateFileLease lease)
      : owner_(owner), lock_(std::move(lock)), lease_(std::move(lease)) {}
  ~UserRecoveryWrap() override { (void)Close(); }

  Status Close() override {
    if (closed_) return Ok();
    closed_ = true;
    Status removed = Ok();
    if (created_ && !touched_) removed = staged_->Remove(Context::Background(), info_.RootRef);
    Status released = lease_.Close();
    if (lock_.owns_lock()) lock_.unlock();
    if (!removed) return removed;
    return released;
  }

  Wrapped Envelope() override { return Wrapped{raw_, info_}; }

  Result<Unwrapped> UnwrapCandidate(const Context& ctx, ByteView envelope) override {
    if (closed_ || ctx.Done()) return Fail(ErrProtectionFailed());
    UserDataProtection& staged = created_ ? *staged_ : *owner_;
    Result<Secret> file = pf::ReadPrivateFile(staged.root_path_, kRootLimit);
    if (!file || !SameBytes(file->View(), root_raw_.View())) return Fail(ErrProtectionFailed());
    Result<UserDataProtection::Root> root = staged.LoadRoot();
    if (!root || root->ref != info_.RootRef) return Fail(ErrProtectionFailed());
    Result<Unwrapped> opened = staged.OpenWith(*root, envelope);
    if (!opened || ctx.Done()) return Fail(ErrProtectionFailed());
    return opened;
  }

  Status Commit(const Context& ctx) override {
    if (closed_ || ctx.Done()) return Fail(ErrProtectionFailed());
    if (!CurrentRootUnchanged()) return Fail(ErrProtectionFailed());
    if (!created_) return Ok();
    touched_ = true;
    if (!pf::WritePrivateFile(owner_->root_path_, root_raw_.View())) return Fail(ErrProtectionFailed());
    Result<Secret> back = pf::ReadPrivateFile(owner_->root_path_, kRootLimit);
    if (!back || !SameBytes(back->View(), root_raw_.View())) return Fail(ErrProtectionFailed());
    return Ok();
  }

  Status Finalize(const Context& ctx) override {
    if (closed_ || ctx.Done()) return Fail(ErrProtectionFailed());
    if (!created_) return Ok();
    Result<Secret> installed = pf::ReadPrivateFile(owner_->root_path_, kRootLimit);
    if (!touched_ || !installed || !SameBytes(installed->View(), root_raw_.View())) return Fail(ErrProtectionFailed());
    return pf::RemoveAutoPrivateFile(staged_->root_path_);
  }

 private:
  friend class UserDataProtection;

  // The owner's root file is as PrepareRecovery found it (absent when there was none).
  bool CurrentRootUnchanged() const {
    Result<Secret> current = pf::ReadPrivateFile(owner_->root_path_, kRootLimit);
    if (!original_) return !current && Is(current.error(), pf::ErrNotFound());
    return current && SameBytes(current->View(), original_->View());
  }

  UserDataProtection* owner_;
  std::unique_lock<std::shared_mutex> lock_;
  pf::PrivateFileLease lease_;
  std::unique_ptr<UserDataProtection> staged_;  // the staged root's protection, when one was made
  std::optional<Secret> original_;
  Bytes raw_;
  Secret root_raw_;
  ProtectionInfo info_;
  bool created_ = false;
  bool touched_ = false;
  bool closed_ = false;
};

Result<std::unique_ptr<RecoveryWrap>> UserDataProtection::PrepareRecovery(const Context& ctx, const Header& header,
                                                                          const Secret& vault_key,
                                                                          const Mechanism& mechanism) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (ctx.Done() || vault_key.size() != 32 || header.ProfileScopeSHA256 != scope_) return Fail(ErrProtectionFailed());
  Result<pf::PrivateFileLease> lease = pf::AcquirePrivateFileLease(root_path_ + ".guard");
  if (!lease) return Fail(ErrProtectionFailed().Because(lease.error()));
  // On every failure below the half-built wrap is closed, which releases the lease and the lock.
  auto wrap = std::make_unique<UserRecoveryWrap>(this, std::move(lock), std::move(*lease));
  Result<ProtectionInfo> inspected = InspectRecovery(ctx);
  if (!inspected && !Is(inspected.error(), ErrNotEnrolled())) return Fail(inspected.error());
  // A recovery never moves a TPM root to the data protection.
  if (inspected && inspected->Mechanism == kMechanismTPM && mechanism != kMechanismTPM) {
    return Fail(ErrProtectionFailed());
  }
  Result<Record> record = ReadRootRecord();
  if (!record && !Is(record.error(), ErrNotEnrolled())) return Fail(ErrProtectionFailed());
  if (record) {
    wrap->original_.emplace(record->raw.Clone());
    if (Result<Secret> key = Unseal(*record)) {
      Header sealed_header = header;
      sealed_header.Mechanism = std::string(kMechanismDPAPI);
      sealed_header.RootRef = record->ref;
      Result<Bytes> envelope = Seal(sealed_header, *key, vault_key);
      if (!envelope) return Fail(envelope.error());
      wrap->raw_ = std::move(*envelope);
      wrap->info_ = InfoFor(record->ref);
      wrap->root_raw_ = record->raw.Clone();
      return std::unique_ptr<RecoveryWrap>(std::move(wrap));
    }
  }
  // The root is missing or no longer unseals: a new one is staged beside it.
  const std::string staged_path = root_path_ + ".next";
  if (!Absent(staged_path)) return Fail(ErrProtectionFailed());
  if (mechanism == kMechanismTPM) return Fail(ErrTPMUnavailable());
  if (mechanism != kMechanismDPAPI) return Fail(ErrProtectionFailed());
  wrap->staged_ = std::make_unique<UserDataProtection>(protection_, staged_path, scope_);
  Result<Wrapped> made = wrap->staged_->CreateWrapLocked(header, vault_key, true);
  if (!made) return Fail(made.error());
  wrap->created_ = true;
  wrap->raw_ = std::move(made->envelope);
  wrap->info_ = made->info;
  Result<Secret> staged_raw = pf::ReadPrivateFile(staged_path, kRootLimit);
  if (!staged_raw) return Fail(ErrProtectionFailed());
  wrap->root_raw_ = std::move(*staged_raw);
  if (wrap->original_) {
    std::string copy = root_path_ + ".recovery-" + encoding::HexEncode(crypto::Sha256(ToBytes(wrap->info_.RootRef)));
    if (!Absent(copy) || !pf::WritePrivateFile(copy, wrap->original_->View())) return Fail(ErrProtectionFailed());
  }
  return std::unique_ptr<RecoveryWrap>(std::move(wrap));
}

}  // namespace kiv::clients::vault::autounlock
