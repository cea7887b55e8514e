// The durable update-feed state in updates.json, its write journal, and the update work lock.
#include <fcntl.h>
#include <strings.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "host/custody/internal.h"
#include "host/custody/services.h"
#include "host/custody/updatestate.h"
#include "host/machineservice/refusal.h"
#include "platform/files/files.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/pinned/pinned.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::custody {

using machineservice::ErrAuthorityRefused;
using platform::PinnedHandle;

namespace {

constexpr std::string_view kRecordFile = "updates.json";
constexpr std::string_view kJournalFile = "updates.pending.json";

// Releases the update lock on every way out.
struct HeldLock {
  PinnedHandle& h;
  ~HeldLock() { UpdateStateStore::Unlock(h); }
};

Error Corrupt(const Error& cause) { return Error::Join({ErrUpdateStateCorrupt(), cause}); }

}  // namespace

const Error& ErrUpdateIdentityMismatch() {
  static const Error e = Error::New("updatefeed: package identity or inventory mismatch");
  return e;
}

bool UpdateStateStore::ValidRecord(const UpdateRecord& r) const {
  return r.Version == 1 && r.InstallationID == installation_ && ValidateState(r.State);
}

Result<UpdateRecord> UpdateStateStore::read() const {
  UpdateRecord record;
  if (Status s = ReadUpdateFile(deps_.env, root_, kRecordFile, record); !s) return Fail(Corrupt(s.error()));
  if (!ValidRecord(record)) return Fail(ErrUpdateStateCorrupt());
  return record;
}

Status UpdateStateStore::PublishState(std::string_view name, const std::string& encoded) {
  if (name != kRecordFile && name != kJournalFile) return Fail(ErrAuthorityRefused());
  if (encoded.size() > kStateFileLimit) return Fail(ErrUpdateStateCorrupt());
  auto store = FilePolicyStore::Unbound(deps_, platform::CleanPath(root_ + "/.."));
  return store->Publish(name, AsBytes(encoded));
}

Status UpdateStateStore::legacyAllows(const FeedFloors& floors) const {
  Result<Bytes> policy_bytes = ReadBrokerFile(deps_.env, root_, "policy.json");
  if (!policy_bytes) return Fail(ErrUpdateStateCorrupt());
  Result<Policy> policy = DecodePolicy(*policy_bytes);
  if (!policy || !custody::Valid(*policy) || policy->InstallationID != installation_) {
    return Fail(ErrUpdateStateCorrupt());
  }
  MaintenanceState maintenance;
  if (!ReadUpdateFile(deps_.env, root_, "maintenance.json", maintenance) || maintenance.Version != 1 ||
      AllZero(maintenance.InstallationID) || maintenance.InstallationID != installation_ ||
      maintenance.MinimumSchema == 0 || maintenance.MinimumRelease == 0) {
    return Fail(ErrUpdateStateCorrupt());
  }
  uint64_t release = std::max<uint64_t>(policy->MinimumSecurityRelease, maintenance.MinimumRelease);
  uint64_t schema = std::max<uint64_t>(policy->MinimumStateSchema, maintenance.MinimumSchema);
  if (floors.release_sequence < release || floors.state_schema < schema) return Fail(ErrUpdateRollback());
  return Ok();
}

Status UpdateStateStore::recover() {
  UpdateWriteJournal journal;
  if (Status s = ReadUpdateFile(deps_.env, root_, kJournalFile, journal); !s) {
    if (platform::IsNotFoundError(s.error())) return Ok();
    return Fail(ErrUpdateStateCorrupt());
  }
  if (journal.Version != 1 || !ValidRecord(journal.Before) || !ValidRecord(journal.After) ||
      !ValidateStateTransition(journal.Before.State, journal.After.State)) {
    return Fail(ErrUpdateStateCorrupt());
  }
  if (Status s = legacyAllows(journal.After.State.floors); !s) return s;
  Result<UpdateRecord> current = read();
  if (!current || (!(*current == journal.Before) && !(*current == journal.After))) {
    return Fail(ErrUpdateStateCorrupt());
  }
  if (!(*current == journal.After)) {
    if (Status s = publish(kRecordFile, journal.After); !s) return s;
  }
  return platform::RemoveFile(root_ + "/" + std::string(kJournalFile));
}

Status UpdateStateStore::Update(const Context& ctx, std::string_view key, const FeedStateEdit& edit) {
  if (key != kHostUpdateTarget || !edit) return Fail(ErrUpdateStateCorrupt());
  Result<PinnedHandle> lock = Lock(ctx, false);
  if (!lock) return Fail(lock.error());
  HeldLock held{*lock};
  if (Status s = recover(); !s) return s;
  Result<UpdateRecord> current = read();
  if (!current) return Fail(current.error());
  if (Status s = legacyAllows(current->State.floors); !s) return s;
  Result<FeedState> next = edit(current->State);
  if (!next) return Fail(next.error());
  if (Status s = ValidateStateTransition(current->State, *next); !s) return s;
  if (Status s = legacyAllows(next->floors); !s) return s;
  if (std::optional<Error> e = ctx.Err()) return Fail(*e);
  if (*next == current->State) return Ok();
  UpdateRecord after = *current;
  after.State = *next;
  if (Status s = publish(kJournalFile, UpdateWriteJournal{1, *current, after}); !s) return Fail(Corrupt(s.error()));
  durable::MarkStep("journal-published");
  if (Status s = publish(kRecordFile, after); !s) return Fail(Corrupt(s.error()));
  durable::MarkStep("record-published");
  if (Status s = platform::RemoveFile(root_ + "/" + std::string(kJournalFile)); !s) return Fail(Corrupt(s.error()));
  return Ok();
}

Status UpdateStateStore::Initialize(const Context& ctx, const Package* package,
                                    const AuthenticatedInstallation* installation,
                                    const platform::ServiceManager& services) {
  if (!RequireMaintenanceToken(deps_.env) || !package || !package->environment() || !package->holds_lifetime() ||
      !package->exclusive() || !installation || package->installed().InstallationID != installation_ ||
      BrokerFolder(package->roots().Data) != root_) {
    return Fail(ErrAuthorityRefused());
  }
  if (!RequireOwnedServicesStopped(*package->environment(), services, *package)) return Fail(ErrAuthorityRefused());
  const FeedRelease& release = installation->release;
  const Installed& installed = package->installed();
  if (release.product != "kiv-host" || release.os != "windows" || release.arch != "amd64" ||
      release.package_id != installed.PackageID || release.release_sequence != installed.Release ||
      release.state_schema != installed.StateSchema) {
    return Fail(ErrUpdateIdentityMismatch());
  }
  const FeedFloors& floors = installation->floors;
  if (Status s = legacyAllows(floors); !s) return s;
  bool created = false;
  Result<PinnedHandle> lock = Lock(ctx, false);
  if (!lock && platform::IsNotFoundError(lock.error())) {
    lock = Lock(ctx, true);
    created = true;
  }
  if (!lock) return Fail(lock.error());
  HeldLock held{*lock};
  if (Status s = recover(); !s) return s;
  Result<UpdateRecord> current = read();
  if (current) {
    if (current->State.floors == floors) return Ok();
    return Fail(ErrUpdateStateCorrupt());
  }
  if (!created || !platform::IsNotFoundError(current.error())) return Fail(Corrupt(current.error()));
  if (Status s = legacyAllows(floors); !s) return s;
  if (Status s = bindInstalledUpdateBytes(*package, *installation); !s) return s;
  if (std::optional<Error> e = ctx.Err()) return Fail(*e);
  UpdateRecord record{1, installation_, FeedState{true, floors, {}, {}}};
  return publish(kRecordFile, record);
}

Status UpdateStateStore::WithWork(const Context& ctx, const std::function<Status()>& fn) {
  const std::string path = root_ + "/updates-work.lock";
  {
    Result<platform::SecurityDescriptor> sd = platform::ParseSDDL(kBrokerStateSDDL);
    if (!sd) return Fail(sd.error());
    Result<durable::UniqueFd> made = platform::CreateFileWithSecurity(path, *sd, 0, deps_.env.ids);
    if (!made && durable::Errno(made.error()) != EEXIST) return Fail(made.error());
  }
  Result<PinnedHandle> pinned = Pin(deps_.env, path, false, false, kSystem);
  if (!pinned) return Fail(pinned.error());
  // An exclusive lock needs write access: the same object, opened again for writing.
  Result<PinnedHandle> lock = PinnedHandle::Open(path, false, PinnedHandle::Access::kReadWrite);
  if (!lock) return Fail(lock.error());
  if (!platform::SameObject(lock->opened(), pinned->opened())) return Fail(ErrAuthorityRefused());
  if (Status s = lock->LockByte0(true); !s) return s;
  HeldLock held{*lock};
  if (std::optional<Error> e = ctx.Err()) return Fail(*e);
  return fn();
}

Status bindInstalledUpdateBytes(const Package& package, const AuthenticatedInstallation& installation) {
  const std::string& dir = package.Directory();
  std::map<std::string, bool> names;
  for (const InventoryEntry& entry : installation.inventory) {
    if (entry.name == installation.primary) continue;
    if (!ValidPackagePath(entry.name) || entry.size < 0) return Fail(ErrUpdateIdentityMismatch());
    names[entry.name] = true;
    const std::string want = dir + "/" + entry.name;
    const PinnedHandle* file = nullptr;
    for (const PinnedHandle& h : package.held()) {
      if (strcasecmp(h.path().c_str(), want.c_str()) == 0) file = &h;
    }
    if (!file) return Fail(ErrUpdateIdentityMismatch());
    Result<platform::PinnedInfo> info = file->Info();
    if (!info || !info->regular || info->size != static_cast<uint64_t>(entry.size)) {
      return Fail(ErrUpdateIdentityMismatch());
    }
    crypto::Sha256Hasher hasher;
    std::vector<std::byte> buf(64 * 1024);
    uint64_t done = 0;
    while (done < info->size) {
      size_t want_bytes = static_cast<size_t>(std::min<uint64_t>(buf.size(), info->size - done));
      Result<size_t> n = platform::ReadAt(file->fd(), done, std::span(buf.data(), want_bytes), entry.name);
      if (!n || *n == 0) return Fail(ErrUpdateIdentityMismatch());
      hasher.Update(ByteView(buf.data(), *n));
      done += *n;
    }
    crypto::Sha256Digest digest = hasher.Digest();
    if (encoding::HexEncode(digest) != entry.sha256) return Fail(ErrUpdateIdentityMismatch());
  }
  size_t count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
    std::string rel = std::filesystem::relative(it->path(), dir, ec).generic_string();
    if (ec || !names.count(rel)) return Fail(ErrUpdateIdentityMismatch());
    ++count;
  }
  if (ec || count != names.size()) return Fail(ErrUpdateIdentityMismatch());
  return Ok();
}

}  // namespace kiv::host::custody
