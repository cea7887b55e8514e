#include "clients/accountcomposition/stream_upgrade.h"

#include <optional>
#include <utility>

#include "base/crypto/crypto.h"
#include "clients/accountcomposition/device_audit.h"
#include "clients/accountcomposition/library_scopes.h"
#include "clients/credentials/lease.h"
#include "clients/credentials/records.h"
#include "clients/library/library.h"
#include "clients/vault/store/store.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::clients::accountcomposition {

namespace {

namespace scv1 = p2p::streamcredentialv1;

Error Custody() { return scv1::CodeError(scv1::Code::kCustody); }

// What the local vault held when an entry's handling began.
struct CleanupGuard {
  std::uint64_t epoch = 0;
  MonoTime start;
  crypto::Sha256Digest library{};
  std::uint64_t generation = 0;
};

Result<std::uint64_t> GenerationOfBytes(ByteView bytes) {
  if (bytes.size() != 8) return Fail(Custody());
  std::uint64_t value = 0;
  for (std::byte b : bytes) value = (value << 8) | std::to_integer<std::uint64_t>(b);
  return value;
}

// The digest of "library/v1" through the store's view (of empty content when absent).
Result<crypto::Sha256Digest> LibraryDigest(vault::Store& store) {
  std::optional<crypto::Sha256Digest> digest;
  Status viewed = store.View(library::kLibraryRecord, [&](ByteView bytes) -> Status {
    digest = crypto::Sha256(bytes);
    return Ok();
  });
  if (!viewed) {
    if (!Is(viewed.error(), vault::ErrRecordMissing())) return Fail(viewed.error());
    digest = crypto::Sha256(ByteView());
  }
  return *digest;
}

Result<std::uint64_t> StoredGeneration(vault::Store& store) {
  std::optional<std::uint64_t> value;
  Status viewed = store.View(credentials::kGenerationKey, [&](ByteView bytes) -> Status {
    Result<std::uint64_t> read = GenerationOfBytes(bytes);
    if (!read) return Fail(read.error());
    value = *read;
    return Ok();
  });
  if (!viewed) {
    if (!Is(viewed.error(), vault::ErrRecordMissing())) return Fail(viewed.error());
    value = 0;
  }
  return *value;
}

Result<CleanupGuard> CaptureGuard(const Context& ctx, vault::Service* local) {
  if (!local) return Fail(Custody());
  CleanupGuard guard;
  guard.epoch = local->State().Epoch;
  guard.start = ctx.clock().Monotonic();
  Status digest = local->Read(guard.epoch, [&](vault::Store& store) -> Status {
    Result<crypto::Sha256Digest> read = LibraryDigest(store);
    if (!read) return Fail(read.error());
    guard.library = *read;
    return Ok();
  });
  if (!digest) return Fail(Custody());
  Status generation = local->Read(guard.epoch, [&](vault::Store& store) -> Status {
    Result<std::uint64_t> read = StoredGeneration(store);
    if (!read) return Fail(read.error());
    guard.generation = *read;
    return Ok();
  });
  if (!generation) return Fail(Custody());
  return guard;
}

bool Expired(const Context& ctx, const CleanupGuard& guard) {
  return ctx.Done() || ctx.clock().Monotonic() - guard.start > kStreamCleanupLimit;
}

// Finishes the entry in the device library; inside that guarded change one local-vault update at
// the captured epoch checks that nothing changed and, with remove, deletes the credential.
Status FinishEntry(const Context& ctx, const StreamUpgradeParts& parts, const syncstaging::DeviceStreamCleanup& entry,
                   const CleanupGuard& guard, bool remove, const devicelibrary::DeviceSnapshot& audited) {
  if (Expired(ctx, guard)) return Fail(Custody());
  std::optional<Error> own;  // a failing delete's own error
  Status finished = parts.authority->with(ctx, [&](const std::shared_ptr<devicelibrary::DeviceRepository>& repo) {
    if (repo != parts.repository) return Status(Fail(Custody()));
    return syncstaging::FinishStreamCleanup(*repo, ctx, audited.Generation, [&]() -> Status {
      return parts.local->Update(guard.epoch, [&](vault::Tx& tx) -> Status {
        std::optional<vault::RecordValue> record = tx.Get(library::kLibraryRecord);
        crypto::Sha256Digest digest = crypto::Sha256(record && !record->null ? record->bytes.View() : ByteView());
        if (record) record->bytes.Wipe();
        Result<std::uint64_t> generation = credentials::RevisionInTransaction(&tx);
        if (!generation || *generation != guard.generation || digest != guard.library || Expired(ctx, guard)) {
          return Fail(Custody());
        }
        if (!remove) return Ok();
        std::optional<vault::RecordValue> credential = tx.Get("credential/" + entry.DeviceID);
        if (!credential) return Ok();
        credential->bytes.Wipe();
        if (Status deleted = credentials::DeleteInTransaction(&tx, entry.DeviceID); !deleted) {
          own = deleted.error();
          return deleted;
        }
        credentials::Retire(parts.local, entry.DeviceID);
        return Ok();
      });
    }, entry);
  });
  if (finished) return finished;
  if (own && Is(finished.error(), *own)) return finished;
  return Fail(Custody());
}

}  // namespace

Status finishStreamUpgrade(const Context& ctx, const StreamUpgradeParts& parts,
                           const syncstaging::DeviceStreamCleanup& entry) {
  if (!parts.custody || !parts.authority || !parts.repository || !parts.local || !parts.guards) {
    return Fail(Custody());
  }
  std::function<void()> unlock = parts.guards->lockCredential(entry.DeviceID);
  struct Release {
    std::function<void()>& fn;
    ~Release() {
      if (fn) fn();
    }
  } release{unlock};
  Result<CleanupGuard> guard = CaptureGuard(ctx, parts.local);
  if (!guard) return Fail(guard.error());

  devicelibrary::DevicePurgeIntent intent;
  intent.Principal = entry.Principal;
  intent.Scope = entry.Scope;
  intent.CredentialLogicalID = entry.LogicalID;
  intent.DeviceCredentialID = entry.DeviceID;
  std::optional<Status> deleted;
  DeviceAuditOutcome outcome = auditDeviceCredentialWithFinish(
      ctx, *parts.repository, *parts.custody, {true},
      [&](const devicelibrary::DeviceSnapshot& audited) {
        deleted = FinishEntry(ctx, parts, entry, *guard, true, audited);
        return *deleted;
      },
      intent, parts.local);
  if (outcome.verdict == kAuditExclusive) return Ok();
  if (outcome.verdict == kAuditDeferred) return FinishEntry(ctx, parts, entry, *guard, false, outcome.snapshot);
  // A failing delete inside the finish check keeps its own error; anything else is refused.
  if (deleted && !*deleted && !Is(deleted->error(), Custody())) return *deleted;
  return Fail(Custody());
}

Status processStreamUpgrade(const Context& ctx, const StreamUpgradeParts& parts) {
  if (!parts.custody || !parts.authority) return Fail(Custody());
  Status ensured = parts.authority->with(ctx, [&](const std::shared_ptr<devicelibrary::DeviceRepository>& repo) {
    if (repo != parts.repository) return Status(Fail(Custody()));
    return syncstaging::EnsureStreamMigration(*repo, ctx, nullptr);
  });
  if (!ensured) return Fail(Custody());
  if (!parts.repository) return Fail(Custody());
  Result<syncstaging::StreamCleanupList> list = syncstaging::StreamCleanup(*parts.repository, ctx);
  if (!list || list->unknown) return Fail(Custody());
  for (const syncstaging::DeviceStreamCleanup& entry : list->cleanup) {
    if (Status done = finishStreamUpgrade(ctx, parts, entry); !done) return done;
  }
  return Ok();
}

bool streamResaveRequired(desktopstate::Runtime& runtime, const Context& ctx, const std::string& profile_id) {
  runtime.mu.ReadLock();
  std::shared_ptr<desktopstate::LibraryScopes> installed = runtime.libraryScopes;
  runtime.mu.ReadUnlock();
  auto scopes = std::dynamic_pointer_cast<syncLibraryScopes>(installed);
  if (!scopes) return true;
  Result<DeviceAccess> access = scopes->deviceAccess(ctx);
  if (!access) return true;
  const DeviceLibraryRoles* roles = DeviceRolesOf(access->access);
  if (!roles) return true;
  devicelibrary::DeviceResaveAnswer answer = roles->editor().StreamResaveRequired(profile_id);
  return !answer.status || answer.required;
}

}  // namespace kiv::clients::accountcomposition
