// Automatic unlock of the service: the sidecar files, the one-shot reservation, opening and
// creating the vault through a protection, and enrolment, recovery and disabling on an open vault.
#include <sys/stat.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/service/service.h"

namespace kiv::clients::vault {

using privatefile::ErrOpenOrRecovery;
using privatefile::ErrStorageFailure;

namespace {

namespace au = autounlock;
namespace pf = privatefile;

constexpr std::int64_t kEnvelopeLimit = 65536;
constexpr std::int64_t kPreferenceLimit = 256;
constexpr std::int64_t kRecoveryLimit = 256;
constexpr std::string_view kAutomatic = "automatic";
constexpr std::string_view kManual = "manual";

std::string PreferenceText(std::string_view mode) {
  return "{\"version\":1,\"unlockMode\":\"" + std::string(mode) + "\"}";
}

bool CanonicalPreference(ByteView bytes) {
  std::string_view text = AsText(bytes);
  return text == PreferenceText(kAutomatic) || text == PreferenceText(kManual);
}

bool ValidEnvelope(ByteView bytes) { return au::Parse(bytes).has_value(); }

bool Absent(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Status WriteAutoPreference(const std::string& vault_path, std::string_view mode) {
  std::string text = PreferenceText(mode);
  return pf::WritePrivateFile(AutoPreferencePath(vault_path), AsBytes(text));
}

// Under the guard lease: the backups an interrupted write left beside the envelope and the
// preference are resolved when those files read as valid documents of their kind.
Status ResolveSidecarBackups(const std::string& vault_path) {
  if (Status s = pf::ResolvePrivateFileBackup(AutoPath(vault_path), kEnvelopeLimit, ValidEnvelope); !s) return s;
  return pf::ResolvePrivateFileBackup(AutoPreferencePath(vault_path), kPreferenceLimit, CanonicalPreference);
}

Status CheckAutoRecovery(const std::string& vault_path) {
  Result<pf::PrivateFileInfoResult> info = pf::PrivateFileInfo(AutoRecoveryPath(vault_path));
  if (!info && Is(info.error(), pf::ErrNotFound())) return Ok();
  return Fail(ErrOpenOrRecovery());
}

// The preference as read under a held guard lease.
Result<AutoPreference> ReadAutoPreferenceHeld(const std::string& vault_path) {
  std::string path = AutoPreferencePath(vault_path);
  if (Status s = pf::CheckPrivateFileRecovery(path); !s) return Fail(s.error());
  Result<Secret> bytes = pf::ReadPrivateFile(path, kPreferenceLimit);
  if (!bytes) return Fail(bytes.error());
  std::string_view text = AsText(bytes->View());
  if (text == PreferenceText(kAutomatic)) return AutoPreference{1, std::string(kAutomatic)};
  if (text == PreferenceText(kManual)) return AutoPreference{1, std::string(kManual)};
  return Fail(au::ErrProtectionFailed());
}

// Closes a lease when the scope ends, whatever the outcome.
struct LeaseHold {
  pf::PrivateFileLease lease;
  ~LeaseHold() { (void)lease.Close(); }
};

au::Header NewHeader(ByteView salt, const std::string& scope) {
  return au::Header{1, std::string(au::kPurpose), 1, HeaderHash(salt), scope, "", "", std::string(kAutomatic)};
}

// A first-run creation writes its envelope, then the vault file, then the preference; enrolment
// needs an open vault and writes the preference as well. So an envelope standing alone (no vault
// file, no preference, no recovery record, no backup of any of them) can only be what a creation
// that ended after moving its envelope into place left. Run under the guard lease before a
// creation: such an envelope that parses, is of this protection's scope and names the root the
// protection reports (or no root is reported) is cleared, its root first, so a creation ending
// between the two leaves an envelope that is cleared the same way. Anything else stays as it is,
// and the creation's absence check refuses.
//
// A creation makes its root before it moves its envelope into place, so a creation ending
// between the two (or failing and then failing to remove its root) leaves a root standing alone:
// nothing at all in the folder but the root the protection reports for this scope. That root
// protects nothing: its scope includes the vault folder, so no envelope of another vault can be
// sealed under it, and this folder holds no envelope, vault, preference or recovery record. It
// is removed, so the creation's check for an existing root does not refuse for good.
Status ClearUnfinishedCreation(const Context& ctx, au::Protection* protection, const std::string& vault_path) {
  const std::string envelope_path = AutoPath(vault_path);
  for (const std::string& path : {vault_path, AutoRecoveryPath(vault_path), AutoPreferencePath(vault_path)}) {
    if (!Absent(path) || !Absent(durable::BackupPath(path))) return Ok();
  }
  if (!Absent(durable::BackupPath(envelope_path))) return Ok();
  if (Absent(envelope_path)) {
    Result<au::ProtectionInfo> alone = protection->Inspect(ctx);
    if (!alone) return Ok();
    return protection->Remove(ctx, alone->RootRef);
  }
  Result<Secret> envelope = pf::ReadPrivateFile(envelope_path, kEnvelopeLimit);
  if (!envelope) return Ok();
  Result<au::Parsed> parsed = au::Parse(envelope->View());
  if (!parsed || parsed->header.ProfileScopeSHA256 != protection->Scope()) return Ok();
  Result<au::ProtectionInfo> inspected = protection->Inspect(ctx);
  if (inspected) {
    if (inspected->RootRef != parsed->header.RootRef) return Ok();
    if (Status s = protection->Remove(ctx, inspected->RootRef); !s) return s;
  } else if (!Is(inspected.error(), au::ErrNotEnrolled())) {
    return Ok();
  }
  return pf::RemoveAutoPrivateFile(envelope_path);
}

}  // namespace

std::string AutoPath(const std::string& vault_path) { return vault_path + ".autounlock"; }
std::string AutoGuard(const std::string& vault_path) { return AutoPath(vault_path) + ".guard"; }
std::string AutoRecoveryPath(const std::string& vault_path) { return AutoPath(vault_path) + ".recovery"; }
std::string AutoPreferencePath(const std::string& vault_path) {
  return pf::FolderOf(vault_path) + "/vault-custody/preferences.v1.json";
}

std::string HeaderHash(ByteView salt) {
  Bytes header = ToBytes(kVaultMagic);
  header.push_back(std::byte{1});
  header.insert(header.end(), salt.begin(), salt.end());
  return encoding::HexEncode(crypto::Sha256(header));
}

Result<AutoPreference> ReadAutoPreference(const std::string& vault_path) {
  std::string path = AutoPreferencePath(vault_path);
  if (!pf::CheckPrivateFileRecovery(path)) {
    Result<pf::PrivateFileLease> lease = pf::AcquirePrivateFileLease(AutoGuard(vault_path));
    if (!lease) return Fail(lease.error());
    LeaseHold hold{std::move(*lease)};
    if (Status s = pf::ResolvePrivateFileBackup(path, kPreferenceLimit, CanonicalPreference); !s) return Fail(s.error());
    return ReadAutoPreferenceHeld(vault_path);
  }
  return ReadAutoPreferenceHeld(vault_path);
}

// ---- Reservation and attempts ---------------------------------------------------------------------

bool Service::AttemptCheckLocked(const AutomaticAttempt& attempt, bool ignore_used) const {
  return attempt.service == this && (ignore_used || !attempt.used) && !auto_suppressed_ &&
         attempt.epoch == epoch_ && attempt.generation == auto_generation_ && store_ == nullptr && !opening_ &&
         !locking_;
}

Result<AutomaticAttempt> Service::ReserveAutomatic(const Context& ctx) {
  if (ctx.Done()) return Fail(ErrLocked());
  std::lock_guard<std::mutex> hold(mu_);
  if (auto_reserved_ || auto_suppressed_ || store_ || opening_ || locking_ || epoch_ == kMaxEpoch) {
    return Fail(ErrLocked());
  }
  auto_reserved_ = true;
  ++auto_generation_;
  return AutomaticAttempt{this, auto_generation_, epoch_, false};
}

void Service::RetireAutomatic() {
  std::lock_guard<std::mutex> hold(mu_);
  ++auto_generation_;
  auto_suppressed_ = true;
}

Result<AutoUnlockResult> Service::AutoUnlock(const Context& ctx, au::Protection* protection) {
  Result<AutomaticAttempt> attempt = ReserveAutomatic(ctx);
  if (!attempt) return Fail(attempt.error());
  return OpenAutomatic(ctx, protection, &*attempt, [](const Step& step) { return step(); });
}

// ---- OpenAutomatic ----------------------------------------------------------------------------------

Result<AutoUnlockResult> Service::OpenAutomatic(const Context& ctx, au::Protection* protection,
                                                AutomaticAttempt* attempt, const CommitFunction& commit) {
  if (ctx.Done() || protection == nullptr || attempt == nullptr || !commit) return Fail(ErrLocked());
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (!AttemptCheckLocked(*attempt, false)) return Fail(ErrLocked());
    attempt->used = true;
  }
  const std::string envelope_path = AutoPath(path_);
  auto checks = [&]() -> Status {
    if (Status s = ResolveSidecarBackups(path_); !s) return s;
    if (Status s = pf::CheckPrivateFileRecovery(envelope_path); !s) return s;
    return CheckAutoRecovery(path_);
  };

  Result<pf::PrivateFileLease> first_lease = pf::AcquirePrivateFileLease(AutoGuard(path_));
  if (!first_lease) return Fail(first_lease.error());
  std::optional<Result<AutoPreference>> preference;
  std::optional<Result<Secret>> envelope;
  {
    LeaseHold hold{std::move(*first_lease)};
    if (Status s = checks(); !s) return Fail(s.error());
    preference.emplace(ReadAutoPreferenceHeld(path_));
    envelope.emplace(pf::ReadPrivateFile(envelope_path, kEnvelopeLimit));
    if (Status s = hold.lease.Close(); !s) return Fail(s.error());
  }
  if (!*preference && !Is(preference->error(), pf::ErrNotFound())) return Fail(au::ErrProtectionFailed());
  if (*preference && (*preference)->UnlockMode != kAutomatic) return Fail(au::ErrProtectionFailed());
  if (!*envelope) return Fail(envelope->error());
  Result<au::Parsed> parsed = au::Parse((*envelope)->View());
  if (!parsed || parsed->header.ProfileScopeSHA256 != protection->Scope()) return Fail(au::ErrEnvelopeInvalid());

  // The protection may wait (on a TPM): no lock is held while it unwraps.
  Result<au::Unwrapped> unwrapped = protection->UnwrapExisting(ctx, (*envelope)->View());
  if (!unwrapped || unwrapped->vault_key.size() != kVaultKeySize || !unwrapped->info.Qualified() ||
      unwrapped->info.RootRef != parsed->header.RootRef || unwrapped->info.Mechanism != parsed->header.Mechanism) {
    return Fail(au::ErrProtectionFailed());
  }

  Result<pf::PrivateFileLease> second_lease = pf::AcquirePrivateFileLease(AutoGuard(path_));
  if (!second_lease) return Fail(second_lease.error());
  LeaseHold hold{std::move(*second_lease)};
  if (Status s = checks(); !s) return Fail(s.error());
  Result<Secret> envelope_again = pf::ReadPrivateFile(envelope_path, kEnvelopeLimit);
  Result<AutoPreference> preference_again = ReadAutoPreferenceHeld(path_);
  bool same_envelope = envelope_again && envelope_again->View().size() == (*envelope)->View().size() &&
                       std::equal(envelope_again->View().begin(), envelope_again->View().end(),
                                  (*envelope)->View().begin());
  bool same_preference = *preference ? (preference_again && preference_again->Version == (*preference)->Version &&
                                        preference_again->UnlockMode == (*preference)->UnlockMode)
                                     : (!preference_again && Is(preference_again.error(), pf::ErrNotFound()));
  if (!same_envelope || !same_preference) return Fail(au::ErrProtectionFailed());

  std::uint64_t epoch = 0;
  {
    std::lock_guard<std::mutex> mu_hold(mu_);
    if (ctx.Done() || !AttemptCheckLocked(*attempt, true) || epoch_ == kMaxEpoch) return Fail(ErrLocked());
    opening_ = true;
    epoch = ++epoch_;
  }
  const std::string want_hash = parsed->header.VaultHeaderSHA256;
  const Secret& key = unwrapped->vault_key;
  Result<std::unique_ptr<Store>> store = Store::OpenAuthenticated(path_, false, [&](ByteView salt) -> Result<Secret> {
    if (HeaderHash(salt) != want_hash) return Fail(ErrUnlockFailed());
    return key.Clone();
  });
  bool ran = false;
  Status result = store ? Status(Ok()) : Status(Fail(store.error()));
  if (store) {
    result = commit([&]() -> Status {
      std::lock_guard<std::mutex> mu_hold(mu_);
      opening_ = false;
      ran = true;
      if (ctx.Done() || epoch_ != epoch || auto_generation_ != attempt->generation || auto_suppressed_ || locking_) {
        return Fail(ErrLocked());
      }
      InstallLocked(std::move(*store));
      return Ok();
    });
  }
  if (!ran) {
    std::lock_guard<std::mutex> mu_hold(mu_);
    opening_ = false;
  }
  if (!result) {
    if (store && *store) (*store)->Close();
    return Fail(result.error());
  }
  return AutoUnlockResult{unwrapped->info, epoch};
}

// ---- CreateAutomatic --------------------------------------------------------------------------------

Result<AutoUnlockResult> Service::CreateAutomatic(const Context& ctx, au::Protection* protection,
                                                  AutomaticAttempt* attempt, const CommitFunction& commit) {
  if (ctx.Done() || protection == nullptr || attempt == nullptr || !commit) return Fail(ErrLocked());
  std::uint64_t epoch = 0;
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (!AttemptCheckLocked(*attempt, false) || epoch_ == kMaxEpoch) return Fail(ErrLocked());
    attempt->used = true;
    opening_ = true;
    epoch = ++epoch_;
  }
  struct ClearOpening {
    Service* service;
    ~ClearOpening() {
      std::lock_guard<std::mutex> hold(service->mu_);
      service->opening_ = false;
    }
  } clear_opening{this};

  Result<pf::PrivateFileLease> lease = pf::AcquirePrivateFileLease(AutoGuard(path_));
  if (!lease) return Fail(lease.error());
  LeaseHold hold{std::move(*lease)};
  const std::string envelope_path = AutoPath(path_);
  if (Status s = ClearUnfinishedCreation(ctx, protection, path_); !s) return Fail(au::ErrProtectionFailed());
  for (const std::string& path : {path_, envelope_path, AutoRecoveryPath(path_), AutoPreferencePath(path_)}) {
    if (!Absent(path)) return Fail(au::ErrProtectionFailed());
  }
  Result<au::ProtectionInfo> inspected = protection->Inspect(ctx);
  if (inspected || !Is(inspected.error(), au::ErrNotEnrolled())) return Fail(au::ErrProtectionFailed());

  Secret passphrase = Secret::Random(32);
  Result<std::unique_ptr<Store>> store = Store::PrepareCreateWithMode(path_, passphrase.View(), false, options_);
  passphrase.Wipe();
  if (!store) return Fail(store.error());
  Result<Store::KeyLoan> loan = (*store)->LendKey();
  if (!loan) {
    (*store)->Close();
    return Fail(loan.error());
  }
  au::Header header = NewHeader(loan->salt, protection->Scope());

  Result<au::Wrapped> wrapped = protection->CreateWrap(ctx, header, loan->key, std::string(au::kMechanismTPM));
  if (!wrapped && Is(wrapped.error(), au::ErrTPMUnavailable())) {
    wrapped = protection->CreateWrap(ctx, header, loan->key, std::string(au::kMechanismDPAPI));
  }
  if (!wrapped) {
    (*store)->Close();
    return Fail(wrapped.error());
  }

  // From here on this call has made a root, and maybe an envelope, a vault file and a preference:
  // a failure removes each of them again, under the guard lease, so a later creation is not
  // refused by what this one left. Each of those names was absent under this lease (the vault's
  // under its own lock too), so from the moment a write to one starts, whatever stands there is
  // this call's: a write that fails after its move has still made the file.
  bool envelope_started = false, vault_started = false, preference_started = false, installed = false;
  auto undo = [&](const Error& err) -> Error {
    if (!installed) {
      if (store && *store) (*store)->Close();
      if (preference_started) (void)pf::RemovePrivateFile(AutoPreferencePath(path_));
      if (vault_started) (void)pf::RemovePrivateFile(path_);
      if (envelope_started) (void)pf::RemovePrivateFile(envelope_path);
      (void)protection->Remove(Context::Background(), wrapped->info.RootRef);
    }
    return err;
  };
  auto verify = [&](ByteView envelope) -> bool {
    Result<au::Parsed> parsed = au::Parse(envelope);
    if (!parsed || parsed->header.VaultHeaderSHA256 != header.VaultHeaderSHA256 ||
        parsed->header.ProfileScopeSHA256 != header.ProfileScopeSHA256 ||
        parsed->header.RootRef != wrapped->info.RootRef || parsed->header.Mechanism != wrapped->info.Mechanism) {
      return false;
    }
    Result<au::Unwrapped> back = protection->UnwrapExisting(ctx, envelope);
    return back && au::EqualKey(back->vault_key.View(), loan->key.View()) && back->info == wrapped->info;
  };
  auto guarded = [&](const std::function<Status()>& inner) -> Status {
    return commit([&]() -> Status {
      std::lock_guard<std::mutex> mu_hold(mu_);
      if (ctx.Done() || epoch_ != epoch || auto_generation_ != attempt->generation || auto_suppressed_ || locking_) {
        return Fail(ErrLocked());
      }
      return inner();
    });
  };

  if (!wrapped->info.Qualified() || !verify(wrapped->envelope)) return Fail(undo(au::ErrProtectionFailed()));
  if (Status s = guarded([&]() -> Status {
        envelope_started = true;
        return pf::WritePrivateFile(envelope_path, wrapped->envelope);
      });
      !s) {
    return Fail(undo(s.error()));
  }
  Result<Secret> back = pf::ReadPrivateFile(envelope_path, kEnvelopeLimit);
  if (!back || !std::equal(back->View().begin(), back->View().end(), wrapped->envelope.begin(),
                           wrapped->envelope.end()) ||
      !verify(back->View())) {
    return Fail(undo(au::ErrProtectionFailed()));
  }
  if (Status s = guarded([&]() -> Status {
        // The passphrase of this vault is known to nobody: the vault says so itself.
        vault_started = true;
        if (Status u = (*store)->MarkNoPassphrase(); !u) return u;
        preference_started = true;
        if (Status p = WriteAutoPreference(path_, kAutomatic); !p) return p;
        InstallLocked(std::move(*store));
        installed = true;
        return Ok();
      });
      !s) {
    return Fail(undo(s.error()));
  }
  return AutoUnlockResult{wrapped->info, epoch};
}

// ---- Enrolment, recovery and disabling -----------------------------------------------------------------

Result<Store::KeyLoan> Service::LendAutoKey(std::uint64_t epoch) {
  std::optional<Store::KeyLoan> loan;
  Status s = Read(epoch, [&](Store& store) -> Status {
    Result<Store::KeyLoan> lent = store.LendKey();
    if (!lent) return Fail(lent.error());
    loan.emplace(std::move(*lent));
    return Ok();
  });
  if (!s) return Fail(s.error());
  return std::move(*loan);
}

Status Service::RunStep(const CommitFunction& commit, const Context& ctx, std::uint64_t epoch,
                        const std::function<Status(Store&)>& inner) {
  return commit([&]() -> Status {
    return Read(epoch, [&](Store& store) -> Status {
      if (Status s = ctx.Check(); !s) return s;
      return inner(store);
    });
  });
}

Status Service::VerifyRecovery(const Context& ctx, std::uint64_t epoch, ByteView passphrase) {
  if (ctx.Done() || passphrase.empty() || passphrase.size() > 4096) return Fail(ErrUnlockFailed());
  Result<Store::KeyLoan> loan = LendAutoKey(epoch);
  if (!loan) return Fail(loan.error());
  Result<Secret> derived = crypto::Argon2id(passphrase, loan->salt, options_.kdf);
  if (!derived || !au::EqualKey(derived->View(), loan->key.View())) return Fail(ErrUnlockFailed());
  return Read(epoch, [&](Store&) { return ctx.Check(); });
}

Result<au::ProtectionInfo> Service::EnrollAutomatic(const Context& ctx, std::uint64_t epoch,
                                                    au::Protection* protection, const au::Mechanism& mechanism,
                                                    const CommitFunction& commit) {
  return EnrollAutomaticImpl(ctx, epoch, protection, mechanism, commit, false);
}

Result<au::ProtectionInfo> Service::RecoverAutomatic(const Context& ctx, std::uint64_t epoch,
                                                     au::Protection* protection, const au::Mechanism& mechanism,
                                                     const CommitFunction& commit, ByteView passphrase) {
  if (Status s = VerifyRecovery(ctx, epoch, passphrase); !s) return Fail(s.error());
  return EnrollAutomaticImpl(ctx, epoch, protection, mechanism, commit, true);
}

Result<au::ProtectionInfo> Service::EnrollAutomaticImpl(const Context& ctx, std::uint64_t epoch,
                                                        au::Protection* protection, const au::Mechanism& mechanism,
                                                        const CommitFunction& commit, bool recovery) {
  if (ctx.Done() || protection == nullptr || !commit) return Fail(ErrLocked());
  Result<pf::PrivateFileLease> lease = pf::AcquirePrivateFileLease(AutoGuard(path_));
  if (!lease) return Fail(lease.error());
  LeaseHold hold{std::move(*lease)};
  const std::string envelope_path = AutoPath(path_);
  if (Status s = ResolveSidecarBackups(path_); !s) return Fail(s.error());
  if (Status s = pf::CheckPrivateFileRecovery(envelope_path); !s) return Fail(s.error());
  Result<Store::KeyLoan> loan = LendAutoKey(epoch);
  if (!loan) return Fail(loan.error());
  if (Status s = RunStep(commit, ctx, epoch, [](Store&) { return Ok(); }); !s) return Fail(s.error());
  if (Status s = CheckAutoRecovery(path_); !s) return Fail(s.error());
  au::Header header = NewHeader(loan->salt, protection->Scope());

  au::Wrapped wrapped;
  std::unique_ptr<au::RecoveryWrap> staged;
  struct CloseStaged {
    std::unique_ptr<au::RecoveryWrap>& wrap;
    ~CloseStaged() {
      if (wrap) (void)wrap->Close();
    }
  } close_staged{staged};
  std::function<Result<au::Unwrapped>(ByteView)> unwrap;
  if (!recovery) {
    Result<au::Wrapped> made = protection->CreateWrap(ctx, header, loan->key, mechanism);
    if (!made) return Fail(made.error());
    wrapped = std::move(*made);
    unwrap = [&](ByteView envelope) { return protection->UnwrapExisting(ctx, envelope); };
  } else {
    auto* recoverable = dynamic_cast<au::RecoveryProtection*>(protection);
    if (recoverable == nullptr) return Fail(au::ErrProtectionFailed());
    Result<std::unique_ptr<au::RecoveryWrap>> prepared = recoverable->PrepareRecovery(ctx, header, loan->key, mechanism);
    if (!prepared) return Fail(prepared.error());
    staged = std::move(*prepared);
    wrapped = staged->Envelope();
    unwrap = [&](ByteView envelope) { return staged->UnwrapCandidate(ctx, envelope); };
  }
  if (!wrapped.info.Qualified()) return Fail(au::ErrProtectionFailed());
  auto verify = [&](ByteView envelope) {
    Result<au::Unwrapped> back = unwrap(envelope);
    return back && au::EqualKey(back->vault_key.View(), loan->key.View()) && back->info == wrapped.info;
  };
  if (!verify(wrapped.envelope)) return Fail(au::ErrProtectionFailed());

  std::string record;
  if (recovery) {
    Result<Secret> current = pf::ReadPrivateFile(envelope_path, kEnvelopeLimit);
    if (!current && !Is(current.error(), pf::ErrNotFound())) return Fail(ErrStorageFailure());
    std::string digest = encoding::HexEncode(crypto::Sha256(wrapped.envelope));
    record = "{\"version\":1,\"envelopeSHA256\":\"" + digest + "\"}";
    std::string replaced_path = envelope_path + ".recovery-" + digest;
    if (Status s = RunStep(commit, ctx, epoch, [&](Store&) -> Status {
          if (current) {
            if (Absent(replaced_path)) {
              if (!pf::WritePrivateFile(replaced_path, current->View())) return Fail(ErrStorageFailure());
            } else {
              Result<Secret> kept = pf::ReadPrivateFile(replaced_path, kEnvelopeLimit);
              if (!kept || !(*kept == *current)) return Fail(ErrStorageFailure());
            }
          }
          if (!pf::WritePrivateFile(AutoRecoveryPath(path_), AsBytes(record))) return Fail(ErrStorageFailure());
          return Ok();
        });
        !s) {
      return Fail(s.error());
    }
    if (Status s = RunStep(commit, ctx, epoch, [&](Store&) { return staged->Commit(ctx); }); !s) return Fail(s.error());
  }
  if (Status s = RunStep(commit, ctx, epoch, [&](Store&) { return pf::WritePrivateFile(envelope_path, wrapped.envelope); });
      !s) {
    return Fail(s.error());
  }
  Result<Secret> back = pf::ReadPrivateFile(envelope_path, kEnvelopeLimit);
  if (!back ||
      !std::equal(back->View().begin(), back->View().end(), wrapped.envelope.begin(), wrapped.envelope.end()) ||
      !verify(back->View())) {
    return Fail(au::ErrProtectionFailed());
  }
  Status final_step = RunStep(commit, ctx, epoch, [&](Store&) -> Status {
    if (Status s = WriteAutoPreference(path_, kAutomatic); !s) return s;
    if (!recovery) return Ok();
    if (Status s = staged->Finalize(ctx); !s) return s;
    Result<Secret> kept = pf::ReadPrivateFile(AutoRecoveryPath(path_), kRecoveryLimit);
    if (!kept || AsText(kept->View()) != record) return Fail(ErrStorageFailure());
    return pf::RemoveAutoPrivateFile(AutoRecoveryPath(path_));
  });
  if (!final_step) return Fail(final_step.error());
  return wrapped.info;
}

Status Service::DisableAutomatic(const Context& ctx, std::uint64_t epoch, au::Protection* protection,
                                 const CommitFunction& commit) {
  if (protection == nullptr || !commit) return Fail(ErrLocked());
  Result<pf::PrivateFileLease> lease = pf::AcquirePrivateFileLease(AutoGuard(path_));
  if (!lease) return Fail(lease.error());
  LeaseHold hold{std::move(*lease)};
  // A backup an interrupted write left beside the envelope or the preference is settled before
  // either is written or removed, so no backup outlives its file.
  if (Status s = ResolveSidecarBackups(path_); !s) return s;
  if (Status s = RunStep(commit, ctx, epoch, [&](Store& store) -> Status {
        // Without a passphrase of the user's, the envelope is the only key to this vault.
        Status marker = store.View(kNoPassphraseRecord, [](ByteView) { return Ok(); });
        if (marker) return Fail(ErrNoPassphrase());
        if (!Is(marker.error(), ErrRecordMissing())) return marker;
        return WriteAutoPreference(path_, kManual);
      });
      !s) {
    return s;
  }
  Result<au::ProtectionInfo> inspected = protection->Inspect(ctx);
  if (!inspected && !Is(inspected.error(), au::ErrNotEnrolled())) return Fail(inspected.error());
  if (Status s = pf::RemoveAutoPrivateFile(AutoPath(path_)); !s) return s;
  if (inspected && !inspected->RootRef.empty()) {
    if (Status s = protection->Remove(ctx, inspected->RootRef); !s) return s;
  }
  return RunStep(commit, ctx, epoch, [](Store&) { return Ok(); });
}

}  // namespace kiv::clients::vault
