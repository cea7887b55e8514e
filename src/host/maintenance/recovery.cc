#include "host/maintenance/recovery.h"

#include "host/custody/updateservices.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::maintenance {

using custody::UpdateTransaction;
using machineservice::ErrAuthorityRefused;

namespace {

Status Refuse() { return Fail(ErrAuthorityRefused()); }

Status Forward(const Context& ctx, custody::Package& previous, const UpdateRecovery& recovery, UpdateTransaction& tx) {
  const UpdateMachine& m = recovery.machine;
  tx.Committed = true;
  if (Status s = custody::RecordUpdatePhase(previous, tx, "committed-repair-required"); !s) return s;
  if (Status s = custody::StopUpdateServices(ctx, *m.services, m.stop, previous, tx); !s) return s;
  if (Status s = previous.TakeLifetime(true); !s) return s;
  Result<custody::Package> next = custody::OpenStagedPackage(*previous.environment());
  if (!next) return Fail(next.error());
  if (!(next->installed() == tx.Next)) return Refuse();
  if (Status s = recovery.revalidate(ctx, *next, tx); !s) return s;
  if (Status s = custody::ForwardRepairUpdateServices(*m.services, previous, tx); !s) return s;
  if (Status s = previous.PublishSelection(tx.Next); !s) return s;
  (void)previous.ReleaseLifetime();
  if (Status s = custody::RecordUpdatePhase(previous, tx, "committed"); !s) return s;
  if (Status s = custody::StartOwnedServices(*previous.environment(), *m.services, m.start, *next); !s) return s;
  if (Status s = updateHealth(ctx, &*next, m.rpc); !s) return s;
  if (Result<machineservice::PublicDetail> r = m.rpc(ctx, *next, machineservice::kOpUpdateComplete); !r) {
    return Fail(r.error());
  }
  return custody::RecordUpdatePhase(previous, tx, "complete");
}

Status Restore(const Context& ctx, custody::Package& previous, const UpdateRecovery& recovery, UpdateTransaction& tx) {
  if (Status s = custody::RecordUpdatePhase(previous, tx, "restoring"); !s) return s;
  Status restored = restoreHostUpdate(ctx, previous, recovery.machine, tx);
  if (!restored) {
    UpdateTransaction failed = tx;
    failed.Failure = "previous-health-failed";
    (void)custody::RecordUpdatePhase(previous, failed, "failed");
    tx = failed;
    (void)custody::StopUpdateServices(WithoutCancel(ctx), *recovery.machine.services, recovery.machine.stop, previous,
                                      tx);
    return restored;
  }
  return custody::RecordUpdatePhase(previous, tx, "restored");
}

}  // namespace

Status RecoverUpdateWork(const Context& ctx, custody::Package& previous, const UpdateRecovery& recovery) {
  const UpdateMachine& m = recovery.machine;
  if (previous.environment() == nullptr || m.services == nullptr || !m.committed || !recovery.recover_record ||
      !recovery.self || !recovery.revalidate) {
    return Refuse();
  }
  if (Status s = recovery.recover_record(ctx); !s) return s;
  custody::RecordRead<UpdateTransaction> read = custody::ReadUpdateTransaction(previous);
  if (!read.status) return Refuse();
  UpdateTransaction tx = read.record;
  if (!(tx.Old == previous.installed())) return Refuse();
  Result<custody::TxInstance> self = recovery.self();
  if (!self) return Fail(self.error());
  tx.Helper = *self;
  if (Status s = custody::SaveUpdateTransaction(previous, tx); !s) return s;
  Result<bool> fenced = custody::UpdateEntryFenced(previous);
  if (!fenced) return Fail(fenced.error());
  if (!*fenced) return Ok();
  if (m.committed(tx)) return Forward(ctx, previous, recovery, tx);
  return Restore(ctx, previous, recovery, tx);
}

Status RecoverHostUpdate(RecoveryHost& host, Clock& clock) {
  if (!host.SafeDLLSearch() || !host.RequireMaintenanceToken() || !host.AllowServiceIdentityQueries()) return Refuse();
  Result<custody::Package> previous = host.OpenPreviousPackage();
  if (!previous) return Fail(previous.error());
  Result<std::string> image = host.SelfImage();
  if (!image || *image != previous->Directory() + "/KIVHostMaintenance.exe") return Refuse();
  auto bounded = WithTimeout(Context::Background(clock), kRecoveryLimit);
  const Context& ctx = bounded.first;
  const UpdateRecovery recovery = host.Recovery(*previous);
  return host.WithWork(ctx, *previous, [&] { return RecoverUpdateWork(ctx, *previous, recovery); });
}

}  // namespace kiv::host::maintenance
