#include "clients/accountcomposition/device_purge_pass.h"

#include <sys/stat.h>

#include <utility>
#include <vector>

#include "clients/accountcomposition/device_audit.h"
#include "clients/accountcomposition/profile_delete.h"
#include "clients/accountcomposition/stream_upgrade.h"
#include "clients/credentials/lease.h"
#include "clients/credentials/records.h"
#include "clients/devicelibrary/model.h"
#include "clients/vault/service/service.h"
#include "clients/vault/store/store.h"

namespace kiv::clients::accountcomposition {

namespace {

constexpr int kRemovalAttempts = 3;
constexpr Duration kAttemptLimit = std::chrono::seconds(5);

// The profile's deleting mark and the credential's lock, released together.
class MarkAndLock {
 public:
  MarkAndLock(desktopstate::Runtime& runtime, const devicelibrary::DevicePurgeIntent& intent)
      : runtime_(runtime), profile_(intent.ProfileHandle) {
    if (!beginProfileDelete(runtime_, profile_)) return;
    marked_ = true;
    unlock_ = lockCredential(runtime_, intent.DeviceCredentialID);
  }
  ~MarkAndLock() { Release(); }
  bool held() const { return marked_; }
  void Release() {
    if (unlock_) std::exchange(unlock_, nullptr)();
    if (marked_) {
      marked_ = false;
      endProfileDelete(runtime_, profile_);
    }
  }
  MarkAndLock(const MarkAndLock&) = delete;
  MarkAndLock& operator=(const MarkAndLock&) = delete;

 private:
  desktopstate::Runtime& runtime_;
  const std::string profile_;
  bool marked_ = false;
  std::function<void()> unlock_;
};

bool StillRecorded(const Context& ctx, devicelibrary::DeviceRepository& repo,
                   const devicelibrary::DevicePurgeIntent& intent) {
  Result<std::vector<devicelibrary::DevicePurgeIntent>> intents = repo.PurgeIntents(ctx);
  if (!intents) return false;
  for (const devicelibrary::DevicePurgeIntent& recorded : *intents) {
    if (recorded == intent) return true;
  }
  return false;
}

// The credential found absent: under the fence at the judged generation, using it must fail with
// "vault record missing"; then the intent goes.
devicePurgeResult RemoveAbsent(const Context& ctx, const DevicePurgeParts& parts,
                               const devicelibrary::DevicePurgeIntent& intent, std::uint64_t generation) {
  vault::Service* vault = parts.runtime->Vault.get();
  if (!vault) return PurgePendingResult();
  Status fenced = parts.repository->WithGenerationFence(ctx, generation, [&]() -> Status {
    const std::uint64_t epoch = vault->State().Epoch;
    Status used = vault->Read(epoch, [&](vault::Store& store) {
      return credentials::Use(&store, intent.DeviceCredentialID,
                              [](const credentials::Material&, const profile::CredentialMetadata&) { return Ok(); });
    });
    if (!used && Is(used.error(), vault::ErrRecordMissing())) return Ok();
    return Fail(ErrCredentialCleanupPending());
  });
  if (!fenced) return PurgePendingResult();
  if (!parts.repository->RemovePurgeIntent(ctx, intent)) return PurgePendingResult();
  return PurgeNotPresentResult();
}

// One audit and, when nothing else references the credential, its removal. None: the next
// attempt (the library's generation changed under the removal).
std::optional<devicePurgeResult> RemovalAttempt(const Context& ctx, const DevicePurgeParts& parts,
                                                const devicelibrary::DevicePurgeIntent& intent) {
  vault::Service* vault = parts.runtime->Vault.get();
  const MonoTime start = ctx.clock().Monotonic();
  auto expired = [&] { return ctx.Done() || ctx.clock().Monotonic() - start > kAttemptLimit; };
  DeviceAuditOutcome outcome =
      auditDeviceCredentialWithFinish(ctx, *parts.repository, *parts.custody, {}, nullptr, intent, vault);
  Result<devicelibrary::PurgeDecision> judged = devicelibrary::DeviceIntentCommitted(outcome.snapshot, intent);
  if (!judged || !judged->committed || outcome.verdict == kAuditIncomplete || expired()) return PurgePendingResult();
  if (outcome.verdict == kAuditWaiting) return PurgeWaitingResult();
  if (outcome.verdict == kAuditDeferred) return PurgeDeferredResult();
  if (outcome.verdict != kAuditExclusive || !vault) return PurgePendingResult();

  MarkAndLock held(*parts.runtime, intent);
  if (!held.held()) return PurgePendingResult();
  bool removed = false;
  Status fenced = parts.repository->WithGenerationFence(ctx, outcome.snapshot.Generation, [&]() -> Status {
    if (expired()) return Fail(ErrCredentialCleanupPending());
    return vault->Update(vault->State().Epoch, [&](vault::Tx& tx) -> Status {
      if (expired()) return Fail(ErrCredentialCleanupPending());
      std::optional<vault::RecordValue> record = tx.Get("credential/" + intent.DeviceCredentialID);
      if (!record) return Ok();
      record->bytes.Wipe();
      if (Status deleted = credentials::DeleteInTransaction(&tx, intent.DeviceCredentialID); !deleted) return deleted;
      credentials::Retire(vault, intent.DeviceCredentialID);
      removed = true;
      return Ok();
    });
  });
  if (!fenced) {
    if (Is(fenced.error(), devicelibrary::ErrGenerationChanged())) return std::nullopt;
    return PurgePendingResult();
  }
  if (!parts.repository->RemovePurgeIntent(ctx, intent)) return PurgePendingResult();
  return removed ? PurgeRemovedResult() : PurgeNotPresentResult();
}

}  // namespace

std::function<void()> RuntimeCredentialGuards::lockCredential(const std::string& id) {
  return accountcomposition::lockCredential(runtime_, id);
}

Result<bool> RuntimeCredentialGuards::credentialPresent(const std::string& id) {
  return accountcomposition::credentialPresent(runtime_.Vault.get(), id);
}

devicePurgeResult evaluateIntent(const Context& ctx, const DevicePurgeParts& parts,
                                            const devicelibrary::DevicePurgeIntent& intent) {
  if (!parts.runtime || !parts.custody || !parts.repository) return PurgePendingResult();
  MarkAndLock held(*parts.runtime, intent);
  if (!held.held()) return PurgePendingResult();
  if (!StillRecorded(ctx, *parts.repository, intent)) return PurgePendingResult();
  Result<devicelibrary::DeviceSnapshot> snapshot = parts.repository->Snapshot();
  if (!snapshot) return PurgePendingResult();
  Result<devicelibrary::PurgeDecision> judged = devicelibrary::DeviceIntentCommitted(*snapshot, intent);
  if (!judged || (!judged->committed && !judged->live)) return PurgePendingResult();
  if (judged->live) {
    if (!parts.repository->RemoveLivePurgeIntent(ctx, intent)) return PurgePendingResult();
    return PurgeLiveResult();
  }
  Result<bool> present = credentialPresent(parts.runtime->Vault.get(), intent.DeviceCredentialID);
  if (!present) return PurgePendingResult();
  if (!*present) return RemoveAbsent(ctx, parts, intent, snapshot->Generation);
  // The audit reads every library of the device: neither the mark nor the lock is held across it.
  held.Release();
  for (int attempt = 0; attempt < kRemovalAttempts; ++attempt) {
    if (std::optional<devicePurgeResult> result = RemovalAttempt(ctx, parts, intent)) return *result;
  }
  return PurgePendingResult();
}

DevicePurgePassInput DevicePurgePass(const Context& ctx, desktopstate::Runtime& runtime,
                                     const DeviceForgetRecovery& forgets) {
  DevicePurgePassInput input;
  // borrow
  runtime.mu.ReadLock();
  std::shared_ptr<desktopstate::LibraryScopes> installed = runtime.libraryScopes;
  runtime.mu.ReadUnlock();
  auto scopes = std::dynamic_pointer_cast<syncLibraryScopes>(installed);
  std::shared_ptr<syncAccountCustody> custody = scopes ? scopes->custody() : nullptr;
  std::shared_ptr<deviceAuthority> authority = custody ? custody->device() : nullptr;
  if (!authority) {
    input.repository_failed = true;
    return input;
  }
  deviceAuthority::Peek peeked = authority->peek();
  std::shared_ptr<devicelibrary::DeviceRepository> repo;
  if (!peeked.ok) {
    input.repository_failed = true;  // the authority is busy: try again later
    return input;
  }
  if (peeked.repo) {
    repo = peeked.repo;
  } else {
    const std::string state = authority->dataDir() + "/store-v3/device-library/state.json";
    struct stat st{};
    if (::lstat(state.c_str(), &st) != 0) {  // no device library yet: nothing obtained
      input.repository_failed = true;
      return input;
    }
    Status opened = custody->withDeviceMetadata(ctx, [&](const std::shared_ptr<devicelibrary::DeviceRepository>& open) {
      repo = open;
      return Ok();
    });
    if (!opened || !repo) {
      input.repository_failed = true;
      return input;
    }
  }
  RuntimeCredentialGuards guards(runtime);
  StreamUpgradeParts upgrade{custody.get(), authority.get(), repo, runtime.Vault.get(), &guards};
  input.stream_failed = !processStreamUpgrade(ctx, upgrade);
  if (forgets) input.forgets = forgets(ctx, repo.get());
  Result<std::vector<devicelibrary::DevicePurgeIntent>> intents = repo->PurgeIntents(ctx);
  if (!intents) {
    input.repository_failed = true;
    return input;
  }
  DevicePurgeParts parts{&runtime, custody.get(), repo};
  for (devicelibrary::DevicePurgeIntent& intent : *intents) {
    std::string profile = intent.ProfileHandle;
    input.intents.push_back({std::move(profile), [ctx, parts, intent = std::move(intent)]() {
                               return evaluateIntent(ctx, parts, intent);
                             }});
  }
  return input;
}

std::shared_ptr<devicePurgeWorker> newDevicePurgeWorker(desktopstate::Runtime& runtime, DeviceForgetRecovery forgets,
                                                        Clock& clock) {
  desktopstate::Runtime* held = &runtime;
  return std::make_shared<devicePurgeWorker>(
      [held, forgets = std::move(forgets)](const Context& ctx) { return DevicePurgePass(ctx, *held, forgets); },
      clock);
}

}  // namespace kiv::clients::accountcomposition
