#include "clients/vault/autounlock/userprotection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/crypto/crypto.h"
#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "clients/vault/autounlock/tpmkey.h"
#include "clients/vault/privatefile/privatefile.h"
#include "platform/desktop/desktop.h"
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

namespace {

constexpr std::string_view kTPMRefPrefix = "kiv-connect-vault-auto-v1-";
constexpr std::string_view kRecordPrefix = "{\"version\":";
constexpr std::string_view kBlobHead = std::string_view("KIVDPAPI\x01\x01", 10);

// The machine id, refused when unreadable, empty or naming no machine (the user's SID is made
// of it: one made without it would name a default machine).
Result<std::string> MachineId() {
  Result<Bytes> id = durable::ReadFileBounded("/etc/machine-id", 256);
  if (!id) return Fail(ErrProtectionFailed().Because(id.error()));
  std::string machine(AsText(*id));
  while (!machine.empty() && (machine.back() == '\n' || machine.back() == ' ')) machine.pop_back();
  if (machine.empty()) return Fail(ErrProtectionFailed());
  if (Result<std::array<uint32_t, 3>> sub = platform::MachineSubAuthorities(machine); !sub) {
    return Fail(ErrProtectionFailed().Because(sub.error()));
  }
  return machine;
}

std::string SidOf(const std::string& machine) {
  // The user's SID from the id just read, not from a mapping that may have been made while the
  // id could not be read.
  platform::IdentityConfig ids = platform::DefaultFileIdentity();
  if (Result<std::array<uint32_t, 3>> sub = platform::MachineSubAuthorities(machine)) ids.machine = *sub;
  return platform::FileOwnerSID(ids, geteuid());
}

bool LowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool ValidTPMRef(std::string_view ref) {
  return ref.size() == kTPMRefPrefix.size() + 32 && ref.substr(0, kTPMRefPrefix.size()) == kTPMRefPrefix &&
         LowerHex(ref.substr(kTPMRefPrefix.size()));
}

// The compact record of a root: members in order, no whitespace. Every value is from a character
// set that needs no escape (hex digits, the mechanism names, the reference, base64).
std::string EncodeRecord(std::string_view scope, std::string_view mechanism, std::string_view ref, ByteView sealed) {
  return fmt::format("{{\"version\":1,\"scope\":\"{}\",\"mechanism\":\"{}\",\"ref\":\"{}\",\"sealed\":\"{}\"}}", scope,
                     mechanism, ref, encoding::Base64Encode(sealed));
}

// Takes `literal` off the front of `text`.
bool Take(std::string_view& text, std::string_view literal) {
  if (text.substr(0, literal.size()) != literal) return false;
  text.remove_prefix(literal.size());
  return true;
}
// Takes a quoted value up to the next '"' (none of the record's values holds one).
std::optional<std::string_view> TakeText(std::string_view& text) {
  std::size_t end = text.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view value = text.substr(0, end);
  text.remove_prefix(end + 1);
  return value;
}

struct DecodedRecord {
  std::string scope, mechanism, ref;
  Bytes sealed;
};
// Decodes a record and checks every rule; nullopt for anything but the exact encoding of a valid
// record.
std::optional<DecodedRecord> DecodeRecord(std::string_view file) {
  std::string_view rest = file;
  DecodedRecord r;
  std::optional<std::string_view> scope, mechanism, ref, sealed;
  if (!Take(rest, "{\"version\":1,\"scope\":\"") || !(scope = TakeText(rest)) || !Take(rest, ",\"mechanism\":\"") ||
      !(mechanism = TakeText(rest)) || !Take(rest, ",\"ref\":\"") || !(ref = TakeText(rest)) ||
      !Take(rest, ",\"sealed\":\"") || !(sealed = TakeText(rest)) || rest != "}") {
    return std::nullopt;
  }
  if (scope->size() != 64 || !LowerHex(*scope)) return std::nullopt;
  if (*mechanism != kMechanismTPM && *mechanism != kMechanismDPAPI) return std::nullopt;
  if (!ValidTPMRef(*ref)) return std::nullopt;
  Result<Bytes> bytes = encoding::Base64Decode(*sealed);
  if (!bytes || bytes->empty() || bytes->size() > 8192) return std::nullopt;
  if (*mechanism == kMechanismTPM && bytes->size() != 256) return std::nullopt;
  r.scope = std::string(*scope);
  r.mechanism = std::string(*mechanism);
  r.ref = std::string(*ref);
  r.sealed = std::move(*bytes);
  if (EncodeRecord(r.scope, r.mechanism, r.ref, r.sealed) != file) return std::nullopt;
  return r;
}

}  // namespace

UserDataProtection::UserDataProtection(platform::DataProtection protection, std::string root_path, std::string scope,
                                       TpmProtection tpm)
    : protection_(std::move(protection)),
      root_path_(std::move(root_path)),
      scope_(std::move(scope)),
      tpm_(std::move(tpm)) {}

Result<std::string> UserDataProtection::EffectiveUserSID() {
  Result<std::string> machine = MachineId();
  if (!machine) return Fail(machine.error());
  return SidOf(*machine);
}

UserMachineKeys OpenUserMachineKeys(const platform::Roots& roots, const std::string& device,
                                    const std::string& simulator) {
  Result<std::string> sid = UserDataProtection::EffectiveUserSID();
  Result<std::string> local = roots.LocalAppData();
  if (!sid || !local) return {};
  return {platform::OpenMachineKeyStorage(
              {simulator, *local + "/" + std::string(platform::kUserKeyFolder), *sid, device}),
          *sid};
}

Result<std::string> UserDataProtection::ScopeFor(const std::string& vault_folder) {
  Result<std::string> machine = MachineId();
  if (!machine) return Fail(machine.error());
  return ScopeHash({std::string(kPurpose), vault_folder, SidOf(*machine), *machine});
}

Result<std::shared_ptr<UserDataProtection>> NewVaultAutoProtection(const std::string& folder,
                                                                   platform::DataProtection protection,
                                                                   std::optional<TpmProtection> tpm) {
  if (folder.empty() || folder.front() != '/') return Fail(ErrProtectionFailed());
  if (!pf::PreparePrivateDirectory(folder)) return Fail(ErrProtectionFailed());
  std::error_code ec;
  const std::string final_path = std::filesystem::canonical(folder, ec).string();
  if (ec || final_path.empty()) return Fail(ErrProtectionFailed());
  Result<std::string> scope = UserDataProtection::ScopeFor(final_path);
  if (!scope) return Fail(ErrProtectionFailed());
  if (tpm) {
    return std::make_shared<UserDataProtection>(std::move(protection), final_path + "/vault-custody/root.v1",
                                                std::move(*scope), std::move(*tpm));
  }
  return std::make_shared<UserDataProtection>(std::move(protection), final_path + "/vault-custody/root.v1",
                                              std::move(*scope));
}

bool VaultAutoActiveUser(const std::string& sid) {
  Result<std::string> effective = UserDataProtection::EffectiveUserSID();
  if (!effective || *effective != sid) return false;
  Result<platform::desktop::DesktopRecord> desktops = platform::desktop::ReadDesktopRecord();
  return desktops && platform::desktop::DesktopName(desktops->input) == "Default";
}

bool UserDataProtection::ActiveUser() const {
  if (!tpm_) return true;
  return tpm_->active_user ? tpm_->active_user(tpm_->user_sid) : VaultAutoActiveUser(tpm_->user_sid);
}

ProtectionInfo UserDataProtection::InfoFor(const std::string& mechanism, const std::string& ref) const {
  return ProtectionInfo{std::string(kPurpose), mechanism, ref, mechanism == kMechanismTPM, true, true};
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
  if (AsText(file->View()).substr(0, kRecordPrefix.size()) == kRecordPrefix) {
    std::optional<DecodedRecord> r = DecodeRecord(AsText(file->View()));
    if (!r) return Fail(ErrProtectionFailed());
    return Record{std::move(*file), std::move(r->mechanism), std::move(r->ref), std::move(r->sealed),
                  std::move(r->scope)};
  }
  // A data-protection root: the id, then a protected blob ("KIVDPAPI", version, user scope).
  if (file->size() <= kIdSize + kBlobHead.size() || AsText(file->View().subspan(kIdSize, kBlobHead.size())) != kBlobHead) {
    return Fail(ErrProtectionFailed());
  }
  std::string ref = "dpapi-" + encoding::HexEncode(file->View().first(kIdSize));
  ByteView blob = file->View().subspan(kIdSize);
  Bytes sealed(blob.begin(), blob.end());
  return Record{std::move(*file), std::string(kMechanismDPAPI), std::move(ref), std::move(sealed), {}};
}

Result<UserDataProtection::Record> UserDataProtection::ReadRoot() const {
  Result<Record> record = ReadRootRecord();
  if (record && !record->scope.empty() && record->scope != scope_) return Fail(ErrProtectionFailed());
  return record;
}

Result<Secret> UserDataProtection::UnsealTPM(const Record& record) const {
  if (!tpm_ || !tpm_->storage) return Fail(ErrProtectionFailed());
  VaultTPM tpm(*tpm_->storage);
  // The caller learns only that the unseal failed; a key that failed its qualification says why in
  // the qualification line.
  Result<VaultTPMHandles> h = tpm.OpenVaultTPM(record.ref, tpm_->user_sid, false);
  if (!h) return Fail(ErrProtectionFailed());
  Result<Secret> key = tpm.VaultRSA(h->key, record.sealed, false);
  tpm.FreeCNG(h->key);
  tpm.FreeCNG(h->provider);
  if (!key) return Fail(ErrProtectionFailed());
  return key;
}

Result<Secret> UserDataProtection::Unseal(const Record& record) const {
  if (record.mechanism != kMechanismDPAPI) {
    Result<Secret> key = UnsealTPM(record);
    if (!key || key->size() != 32) return Fail(key ? ErrProtectionFailed() : key.error());
    return key;
  }
  Result<Secret> key = protection_.Unprotect(record.sealed, Entropy(scope_), platform::DataProtectionScope::kUser);
  if (!key || key->size() != 32) return Fail(ErrProtectionFailed());
  return key;
}

Result<UserDataProtection::Root> UserDataProtection::LoadRoot() const {
  Result<Record> record = ReadRoot();
  if (!record) return Fail(record.error());
  Result<Secret> key = Unseal(*record);
  if (!key) return Fail(key.error());
  return Root{record->mechanism, record->ref, std::move(*key), record->sealed};
}

Result<Wrapped> UserDataProtection::CreateWrap(const Context& ctx, const Header& header, const Secret& vault_key,
                                               const Mechanism& mechanism) {
  if (Status s = ctx.Check(); !s) return Fail(s.error());
  std::unique_lock<std::shared_mutex> hold(mu_);
  Result<Wrapped> wrapped = CreateWrapGuarded(ctx, header, vault_key, mechanism, false);
  if (!wrapped && mechanism == kMechanismTPM && Is(wrapped.error(), ErrTPMUnavailable())) {
    const VaultTPMFailure* f = AsTPMFailure(wrapped.error());
    tpm_reason_ = f != nullptr ? f->reason : "tpm-verification-refused";
    std::uint32_t code = f != nullptr ? f->code : 0;
    std::string line = fmt::format("KIV_VAULT_TPM state=unavailable reason={} code={}\n", tpm_reason_,
                                   code == 0 ? std::string("not-recorded") : fmt::format("{:08X}", code));
    WriteProtectionDiagnostic(line);
  }
  return wrapped;
}

namespace {

std::mutex& DiagnosticsMu() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& DiagnosticsTaker() {
  static std::function<void(std::string_view)> take;
  return take;
}

}  // namespace

void SetProtectionDiagnostics(std::function<void(std::string_view line)> take) {
  std::lock_guard<std::mutex> hold(DiagnosticsMu());
  DiagnosticsTaker() = std::move(take);
}

void WriteProtectionDiagnostic(std::string_view line) {
  std::lock_guard<std::mutex> hold(DiagnosticsMu());
  if (DiagnosticsTaker()) {
    DiagnosticsTaker()(line);
    return;
  }
  (void)!::write(2, line.data(), line.size());
}

std::string UserDataProtection::TPMUnavailableReason() {
  std::shared_lock<std::shared_mutex> hold(mu_);
  return tpm_reason_.empty() ? std::string("tpm-retained-dpapi") : tpm_reason_;
}

Result<Wrapped> UserDataProtection::CreateWrapGuarded(const Context& ctx, const Header& header,
                                                      const Secret& vault_key, const Mechanism& mechanism,
                                                      bool recovery) {
  if (ctx.Done() || vault_key.size() != 32 || header.ProfileScopeSHA256 != scope_) return Fail(ErrProtectionFailed());
  if (mechanism != kMechanismTPM && mechanism != kMechanismDPAPI) return Fail(ErrProtectionFailed());
  Result<pf::PrivateFileLease> lease = pf::AcquirePrivateFileLease(root_path_ + ".guard");
  if (!lease) return Fail(ErrProtectionFailed().Because(lease.error()));
  Result<Wrapped> wrapped = CreateWrapLocked(ctx, header, vault_key, mechanism, recovery);
  (void)lease->Close();
  return wrapped;
}

Status UserDataProtection::MakeTPMRoot(const std::string& ref, const Secret& wrap_key, Bytes* sealed) {
  if (!tpm_ || !tpm_->storage) return Fail(TPMFailure("tpm-provider-open-refused"));
  VaultTPM tpm(*tpm_->storage);
  Result<VaultTPMHandles> made = tpm.OpenVaultTPM(ref, tpm_->user_sid, true);
  if (!made) return Fail(made.error());
  const platform::KeyStorageHandle provider = made->provider;
  auto fail = [&](const Error& err) {
    tpm.DeleteVaultCNG(provider, ref);
    tpm.FreeCNG(provider);
    return Status(Fail(err));
  };
  Result<Secret> encrypted = tpm.VaultRSA(made->key, wrap_key.View(), true);
  tpm.FreeCNG(made->key);
  if (!encrypted) return fail(encrypted.error());
  // The key found again by name, qualified again, must give the wrap key back.
  Result<platform::KeyStorageHandle> again = tpm.OpenCNGKey(provider, ref);
  if (!again) return fail(again.error());
  Status qualified = tpm.QualifyVaultTPM(provider, *again, ref, tpm_->user_sid);
  if (!qualified) {
    tpm.FreeCNG(*again);
    return fail(qualified.error());
  }
  Result<Secret> decrypted = tpm.VaultRSA(*again, encrypted->View(), false);
  tpm.FreeCNG(*again);
  if (!decrypted) return fail(decrypted.error());
  if (!EqualKey(decrypted->View(), wrap_key.View())) return fail(TPMFailure("tpm-verification-refused"));
  tpm.FreeCNG(provider);
  sealed->assign(encrypted->View().begin(), encrypted->View().end());
  return Ok();
}

Status UserDataProtection::MakeRoot(const Context& ctx, const Mechanism& mechanism, Root* root) {
  Bytes id = crypto::RandomBytes(kIdSize);
  Secret wrap_key = Secret::Random(32);
  Bytes file;
  Bytes sealed;
  std::string ref;
  if (mechanism == kMechanismDPAPI) {
    Result<Bytes> blob = protection_.Protect(wrap_key.View(), Entropy(scope_), platform::DataProtectionScope::kUser);
    if (!blob) return Fail(ErrProtectionFailed().Because(blob.error()));
    // The blob must open again to the same key before anything names it.
    Result<Secret> back = protection_.Unprotect(*blob, Entropy(scope_), platform::DataProtectionScope::kUser);
    if (!back || !EqualKey(back->View(), wrap_key.View())) return Fail(ErrProtectionFailed());
    ref = "dpapi-" + encoding::HexEncode(id);
    file = id;
    file.insert(file.end(), blob->begin(), blob->end());
    sealed = std::move(*blob);
  } else {
    ref = std::string(kTPMRefPrefix) + encoding::HexEncode(id);
    if (Status s = MakeTPMRoot(ref, wrap_key, &sealed); !s) return s;
    file = ToBytes(EncodeRecord(scope_, mechanism, ref, sealed));
  }
  if (ctx.Done()) return Fail(ErrProtectionFailed());
  if (Status s = pf::WritePrivateFile(root_path_, file); !s) return Fail(ErrProtectionFailed().Because(s.error()));
  *root = Root{mechanism, std::move(ref), std::move(wrap_key), std::move(sealed)};
  return Ok();
}

Result<Wrapped> UserDataProtection::CreateWrapLocked(const Context& ctx, const Header& header,
                                                     const Secret& vault_key, const Mechanism& mechanism,
                                                     bool recovery) {
  Result<Root> root = LoadRoot();
  if (!root) {
    if (!Is(root.error(), ErrNotEnrolled())) return Fail(root.error());
    // An envelope without a root is given a new root only by a recovery.
    if (!recovery && !Absent(EnvelopePath())) return Fail(ErrProtectionFailed());
    Root made;
    if (Status s = MakeRoot(ctx, mechanism, &made); !s) return Fail(s.error());
    root = std::move(made);
  }
  Header sealed_header = header;
  sealed_header.Mechanism = root->mechanism;
  sealed_header.RootRef = root->ref;
  Result<Bytes> envelope = Seal(sealed_header, root->wrap_key, vault_key);
  if (!envelope) return Fail(envelope.error());
  if (ctx.Done()) return Fail(ErrProtectionFailed());
  // The root the envelope was sealed under is still the one on disk.
  Result<Record> again = ReadRoot();
  if (!again || again->ref != root->ref || again->mechanism != root->mechanism || again->sealed != root->sealed) {
    return Fail(ErrProtectionFailed());
  }
  return Wrapped{std::move(*envelope), InfoFor(root->mechanism, root->ref)};
}

Result<ProtectionInfo> UserDataProtection::Inspect(const Context& ctx) {
  if (Status s = ctx.Check(); !s) return Fail(s.error());
  Result<Record> record = ReadRoot();
  if (!record) return Fail(record.error());
  return InfoFor(record->mechanism, record->ref);
}

Status UserDataProtection::Remove(const Context& ctx, const std::string& root_ref) {
  if (Status s = ctx.Check(); !s) return s;
  std::unique_lock<std::shared_mutex> hold(mu_);
  Result<pf::PrivateFileLease> lease = pf::AcquirePrivateFileLease(root_path_ + ".guard");
  if (!lease) return Fail(ErrProtectionFailed().Because(lease.error()));
  Result<Record> record = ReadRoot();
  if (!record) return Is(record.error(), ErrNotEnrolled()) ? Ok() : Status(Fail(record.error()));
  if (record->ref != root_ref) return Fail(ErrProtectionFailed());
  if (record->mechanism == kMechanismTPM) {
    // The key goes first, then the file that names it. A key deleted outside counts as gone; a
    // key that no longer qualifies is not deleted, and the root stays.
    if (!tpm_ || !tpm_->storage) return Fail(ErrProtectionFailed());
    VaultTPM tpm(*tpm_->storage);
    Result<VaultTPMHandles> h = tpm.OpenVaultTPM(record->ref, tpm_->user_sid, false);
    if (h) {
      Status deleted = tpm.DeleteOwnedCNG(h->key);
      if (!deleted) tpm.FreeCNG(h->key);
      tpm.FreeCNG(h->provider);
      if (!deleted) return Fail(ErrProtectionFailed());
    } else if (!Is(h.error(), ErrTPMKeyMissing())) {
      return Fail(ErrProtectionFailed());
    }
  }
  if (Status s = pf::RemovePrivateFile(root_path_); !s) return Fail(ErrProtectionFailed().Because(s.error()));
  return Ok();
}

Result<Unwrapped> UserDataProtection::OpenWith(const Root& root, ByteView envelope) const {
  Result<Opened> opened = Open(envelope, root.wrap_key);
  if (!opened) return Fail(opened.error());
  if (opened->header.RootRef != root.ref || opened->header.Mechanism != root.mechanism ||
      opened->header.ProfileScopeSHA256 != scope_) {
    return Fail(ErrProtectionFailed());
  }
  return Unwrapped{std::move(opened->vault_key), InfoFor(root.mechanism, root.ref)};
}

Result<Unwrapped> UserDataProtection::UnwrapExisting(const Context& ctx, ByteView envelope) {
  if (Status s = ctx.Check(); !s) return Fail(s.error());
  std::shared_lock<std::shared_mutex> hold(mu_);
  Result<Parsed> parsed = Parse(envelope);
  if (!parsed || parsed->header.ProfileScopeSHA256 != scope_) return Fail(ErrProtectionFailed());
  // Not on the secure desktop, nor under another user's token: the TPM is not even asked.
  if (!ActiveUser()) return Fail(ErrProtectionFailed());
  Result<Record> before = ReadRoot();
  if (!before) return Fail(before.error());
  if (parsed->header.RootRef != before->ref || parsed->header.Mechanism != before->mechanism) {
    return Fail(ErrProtectionFailed());
  }
  Result<Secret> key = Unseal(*before);
  if (!key) return Fail(key.error());
  Result<Unwrapped> opened = OpenWith(Root{before->mechanism, before->ref, std::move(*key), before->sealed}, envelope);
  if (!opened) return Fail(opened.error());
  Result<Record> after = ReadRoot();
  if (!after || after->ref != before->ref || after->mechanism != before->mechanism ||
      after->sealed != before->sealed || ctx.Done() || !ActiveUser()) {
    return Fail(ErrProtectionFailed());
  }
  return opened;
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
  if (envelope && (envelope->header.RootRef != record->ref || envelope->header.Mechanism != record->mechanism)) {
    return Fail(ErrProtectionFailed());
  }
  return InfoFor(record->mechanism, record->ref);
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
    if (!staged.ActiveUser()) return Fail(ErrProtectionFailed());
    Result<UserDataProtection::Root> root = staged.LoadRoot();
    if (!root || root->ref != info_.RootRef || root->mechanism != info_.Mechanism) return Fail(ErrProtectionFailed());
    Result<Unwrapped> opened = staged.OpenWith(*root, envelope);
    if (!opened || ctx.Done() || !staged.ActiveUser()) return Fail(ErrProtectionFailed());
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
    Result<Secret> key = record->scope.empty() || record->scope == scope_ ? Unseal(*record)
                                                                          : Result<Secret>(Fail(ErrProtectionFailed()));
    if (key) {
      Header sealed_header = header;
      sealed_header.Mechanism = record->mechanism;
      sealed_header.RootRef = record->ref;
      Result<Bytes> envelope = Seal(sealed_header, *key, vault_key);
      if (!envelope) return Fail(envelope.error());
      wrap->raw_ = std::move(*envelope);
      wrap->info_ = InfoFor(record->mechanism, record->ref);
      wrap->root_raw_ = record->raw.Clone();
      return std::unique_ptr<RecoveryWrap>(std::move(wrap));
    }
  }
  // The root is missing or no longer unseals: a new one is staged beside it.
  const std::string staged_path = root_path_ + ".next";
  if (!Absent(staged_path)) return Fail(ErrProtectionFailed());
  wrap->staged_ = tpm_ ? std::make_unique<UserDataProtection>(protection_, staged_path, scope_, *tpm_)
                       : std::make_unique<UserDataProtection>(protection_, staged_path, scope_);
  Result<Wrapped> made = wrap->staged_->CreateWrapGuarded(ctx, header, vault_key, mechanism, true);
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
