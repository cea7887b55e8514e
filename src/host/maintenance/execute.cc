#include "host/maintenance/execute.h"

#include <limits>
#include <memory>
#include <utility>

#include "base/durable/durable.h"
#include "base/json/record.h"
#include "base/timefmt/timefmt.h"
#include "host/custody/services.h"
#include "host/custody/updateservices.h"
#include "host/machineservice/refusal.h"
#include "host/maintenance/materialize.h"
#include "platform/identity/identity.h"

namespace kiv::host::maintenance {

using authority::UpdatePhase;
using custody::UpdateTransaction;
using machineservice::ErrAuthorityRefused;

namespace {

Status Refused() { return Fail(ErrAuthorityRefused()); }

bool Complete(const HostUpdateMachine& m) {
  const UpdateMachine& u = m.update;
  return u.services != nullptr && u.stop && u.start && u.rpc && u.committed && m.require_token && m.settings &&
         m.read_status && m.publish_status && m.floors && m.policy && m.self && m.random_id && m.parse_identity &&
         m.stage_layout && m.stage && m.authenticate && m.commit_after_health && m.prune;
}

// The broker's answer to operation 54, as far as the decision reads it.
struct UpdateDetail {
  std::optional<authority::UpdateApproval> approval;
  bool live = false;
  bool known = false;
  uint64_t generation = 0;
  bool serving = false;
};

Result<UpdateDetail> ReadDetail(const machineservice::PublicDetail& reply) {
  UpdateDetail d;
  if (!reply.UpdateApproval.is_null()) {
    Result<authority::UpdateApproval> approval = json::FromValue<authority::UpdateApproval>(reply.UpdateApproval);
    if (!approval) return Fail(ErrAuthorityRefused());
    d.approval = std::move(*approval);
  }
  if (!reply.UpdateStatus.is_null()) {
    Result<authority::UpdateStatus> status = json::FromValue<authority::UpdateStatus>(reply.UpdateStatus);
    if (!status) return Fail(ErrAuthorityRefused());
    d.known = status->Reason != "work-unknown";
  }
  d.live = reply.Connections != 0;
  d.generation = reply.UpdateGeneration;
  d.serving = reply.SharingResumed;
  return d;
}

// Takes the package's lifetime lock exclusively, every 100 ms until 30 s have passed.
Status TakeLifetimeWithin(const Context& ctx, custody::Package& package) {
  auto bounded = WithTimeout(ctx, kLifetimeLimit);
  const Context& wait = bounded.first;
  for (;;) {
    if (package.TakeLifetime(true)) return Ok();
    if (Status slept = wait.Sleep(kLifetimeRetry); !slept) return Refused();
  }
}

// The transaction over the journalled record, once the candidate was staged and authenticated.
class Transaction {
 public:
  Transaction(custody::Package& package, const HostUpdateMachine& m, UpdateTransaction& tx,
              authority::UpdateStatus& status, const authority::UpdateSettings& settings,
              const std::optional<authority::UpdateApproval>& approval, std::string payload)
      : package_(package), m_(m), tx_(tx), status_(status), settings_(settings), approval_(approval),
        payload_(std::move(payload)) {}

  Status Run(const Context& ctx) {
    UpdateSteps steps;
    steps.suspending = [this](const Context& c) { return Suspending(c); };
    steps.stopping = [this](const Context& c) { return Stopping(c); };
    steps.selecting = [this](const Context&) { return Selecting(); };
    steps.health = [this](const Context& c) {
      return updateHealth(c, next_ ? &*next_ : nullptr, m_.update.rpc);
    };
    steps.committing = [this](const Context& c) -> Status {
      if (Status s = m_.commit_after_health(c); !s) return s;
      tx_.Committed = true;
      return record_("committed");
    };
    steps.resuming = [this](const Context& c) -> Status {
      if (!next_) return Refused();
      Result<machineservice::PublicDetail> r = m_.update.rpc(c, *next_, machineservice::kOpUpdateComplete);
      if (!r) return Fail(r.error());
      return Ok();
    };
    Status result = runUpdateTransaction(
        ctx, [this] { return UpdateRestoreAllowed(package_); }, record_, steps,
        [this](const Context& c) { return restoreHostUpdate(c, package_, m_.update, tx_); },
        [this] { return m_.update.committed(tx_); });
    next_.reset();
    return result;
  }

 private:
  Status Suspending(const Context& ctx) {
    status_.SetPhase(UpdatePhase::kUpdating);
    (void)m_.publish_status(status_);
    Result<authority::UpdateSettings> now = m_.settings();
    if (!now || now->Revision != settings_.Revision) return Refused();
    if (approval_ && !approval_->Allows(status_.CandidateID, ctx.clock().Now(), *now)) return Refused();
    Result<machineservice::PublicDetail> r = m_.update.rpc(ctx, package_, machineservice::kOpUpdateSuspend);
    if (!r) return Fail(r.error());
    return Ok();
  }

  Status Stopping(const Context& ctx) {
    {
      auto bounded = WithTimeout(ctx, kUpdateServiceStopLimit);
      if (Status s = custody::StopUpdateServices(bounded.first, *m_.update.services, m_.update.stop, package_, tx_);
          !s) {
        return s;
      }
    }
    return TakeLifetimeWithin(ctx, package_);
  }

  Status Selecting() {
    if (Status s = MaterializeUpdate(package_, payload_, tx_.Next); !s) return s;
    if (Status s = PublishUpdatePending(package_, tx_.Next); !s) return s;
    Result<custody::Package> next = custody::OpenStagedPackage(*package_.environment());
    if (!next) return Fail(next.error());
    next_.emplace(std::move(*next));
    if (Status s = custody::RepointUpdateServices(*m_.update.services, package_, tx_); !s) return s;
    if (Status s = record_("publishing-pointer"); !s) return s;
    return custody::StartSelectionHealth([this] { return package_.PublishSelection(tx_.Next); },
                                         [this] { return record_("health"); },
                                         [this] { return package_.ReleaseLifetime(); },
                                         [this] {
                                           return custody::StartOwnedServices(*package_.environment(),
                                                                              *m_.update.services, m_.update.start,
                                                                              *next_);
                                         });
  }

  custody::Package& package_;
  const HostUpdateMachine& m_;
  UpdateTransaction& tx_;
  authority::UpdateStatus& status_;
  const authority::UpdateSettings& settings_;
  const std::optional<authority::UpdateApproval>& approval_;
  const std::string payload_;
  UpdatePhaseRecorder record_ = JournalPhaseRecorder(package_, tx_);
  std::optional<custody::Package> next_;
};

}  // namespace

Result<custody::FeedState> RaiseFloors(const custody::FeedState& state, const HostUpdateCandidate& candidate) {
  const custody::FeedRelease& release = candidate.release;
  custody::FeedState next = state;
  if (release.channel == "beta") {
    next.beta = candidate.metadata;
  } else if (release.channel == "stable") {
    next.stable = candidate.metadata;
  } else {
    return Fail(custody::ErrUpdateIdentityMismatch());
  }
  next.floors = {release.release_sequence, release.security_epoch,   release.state_schema,
                 release.package_id,       candidate.artifact.sha256, candidate.inventory_sha256};
  return next;
}

Status CommitAfterHealth(const Context& ctx, custody::UpdateStateStore& store, const HostUpdateCandidate& candidate) {
  return store.Update(ctx, custody::kHostUpdateTarget,
                      [&candidate](const custody::FeedState& state) { return RaiseFloors(state, candidate); });
}

Status executeHostUpdate(const Context& ctx, custody::Package& package, const HostUpdateMachine& m,
                         const HostUpdateCandidate* candidate, const std::string& candidate_root) {
  const custody::Environment* env = package.environment();
  if (candidate == nullptr || candidate_root.empty() || env == nullptr || !Complete(m) || !m.require_token()) {
    return Refused();
  }
  const custody::RecordRead<UpdateTransaction> journal = custody::ReadUpdateTransaction(package);
  if (!journal.status) {
    if (!platform::IsNotFoundError(journal.status.error())) return journal.status;
  } else {
    const std::optional<custody::UpdateTxPhase> phase = journal.record.phase();
    if (phase != custody::UpdateTxPhase::kComplete && phase != custody::UpdateTxPhase::kRestored &&
        phase != custody::UpdateTxPhase::kDeferred) {
      return Refused();
    }
  }
  const custody::Installed& installed = package.installed();
  if (installed.Release >= candidate->release.release_sequence) return Ok();

  Result<authority::UpdateSettings> settings = m.settings();
  if (!settings) return Fail(settings.error());
  Result<machineservice::PublicDetail> reply = m.update.rpc(ctx, package, machineservice::kOpUpdateDetail);
  if (!reply) return Fail(reply.error());
  Result<UpdateDetail> detail = ReadDetail(*reply);
  if (!detail) return Fail(detail.error());
  Result<authority::UpdateStatus> read_status = m.read_status();
  if (!read_status) return Fail(read_status.error());
  authority::UpdateStatus status = std::move(*read_status);

  const std::string& candidate_id = candidate->artifact.sha256;
  if (!authority::UpdateInstallAllowed(candidate_id, detail->approval, detail->live, detail->known,
                                       ctx.clock().Now(), *settings)) {
    status.SetPhase(settings->Install == "automatic-beta" ? UpdatePhase::kWaitingIdle
                                                           : UpdatePhase::kAwaitingApproval);
    return m.publish_status(status);
  }

  Result<platform::PinnedHandle> msi =
      custody::Pin(*env, candidate_root + "/" + std::string(kStageLogicalName), false, true, platform::kSystemSID);
  if (!msi) return Fail(msi.error());
  const Bytes identity_bytes = candidate->identity;
  Result<SignedIdentity> identity = m.parse_identity(identity_bytes);
  if (!identity) return Fail(identity.error());
  Result<std::string> product_code = m.stage_layout(*msi, *identity);
  if (!product_code) return Fail(product_code.error());

  Result<authority::Policy> policy = m.policy();
  if (!policy) return Fail(policy.error());
  Result<std::vector<custody::UpdateSCMPath>> scm = custody::CaptureUpdateSCM(*m.update.services, package);
  if (!scm) return Fail(scm.error());
  const authority::ID16 id = m.random_id();
  Result<custody::FeedFloors> floors = m.floors();
  if (!floors) return Fail(floors.error());

  const custody::FeedRelease& release = candidate->release;
  std::optional<std::string> manifest = ManifestDigest(candidate->inventory);
  if (!manifest || identity->PackageID != release.package_id ||
      release.state_schema > std::numeric_limits<uint32_t>::max()) {
    return Refused();
  }
  custody::Installed next = installed;
  next.PackageID = release.package_id;
  next.Release = release.release_sequence;
  next.StateSchema = static_cast<uint32_t>(release.state_schema);
  next.ManifestSHA256 = *manifest;

  Result<custody::TxInstance> self = m.self();
  if (!self) return Fail(self.error());

  UpdateTransaction tx;
  tx.Version = 1;
  tx.SetPhase(custody::UpdateTxPhase::kStaging);
  tx.ScratchProductCode = *product_code;
  tx.Helper = *self;
  tx.ID = id;
  tx.InstallationID = installed.InstallationID;
  tx.Old = installed;
  tx.Next = next;
  tx.Release = release;
  tx.Artifact = candidate->artifact;
  tx.InventorySHA256 = candidate->inventory_sha256;
  tx.Floors = *floors;
  tx.SCM = std::move(*scm);
  tx.PolicyRevision = policy->Revision;
  tx.OffRevision = policy->OffRevision;
  tx.StreamConsentVersion = policy->StreamConsentVersion;
  tx.UnattendedConsentVersion = policy->UnattendedConsentVersion;
  tx.Mode = static_cast<uint32_t>(policy->SelectedMode);
  tx.ResumeNativeRDP = policy->ResumeNativeRDP;
  tx.UnattendedStream = policy->UnattendedStream;
  tx.UpdatePolicyRevision = settings->Revision;
  tx.Generation = detail->generation;
  tx.Serving = detail->serving;
  tx.CreatedAt = timefmt::Format(ctx.clock().Now());

  if (Status s = package.PreservePrevious(); !s) return s;
  if (Status s = custody::BeginUpdateTransaction(package, tx); !s) return s;

  const std::string payload = UpdatePayloadFolder(package, next.PackageID);
  Result<bool> staged = durable::EntryExists(payload);
  if (!staged) return Fail(staged.error());
  if (!*staged) {
    if (Status s = m.stage(ctx, *msi, *identity); !s) {
      tx.SetPhase(custody::UpdateTxPhase::kRestored);
      tx.Failure = "staging-failed";
      (void)custody::SaveUpdateTransaction(package, tx);
      return s;
    }
  }
  Result<PinnedPayload> pinned = PinUpdatePayload(*env, payload, identity->Files);
  if (!pinned) return Fail(pinned.error());
  Result<custody::FeedFloors> proven = m.authenticate(ctx, *msi, *pinned);
  if (!proven) return Fail(Error::Join({ErrAuthorityRefused(), proven.error()}));
  if (proven->artifact_sha256 != candidate_id || proven->inventory_sha256 != tx.InventorySHA256) return Refused();

  if (detail->approval && detail->approval->Interrupt && detail->live) {
    status.SetPhase(UpdatePhase::kNotice);
    status.NoticeUntil = ctx.clock().Now() + kUpdateNotice;
    (void)m.publish_status(status);
    if (Status waited = ctx.Sleep(kUpdateNotice); !waited) return waited;
  }

  Transaction transaction(package, m, tx, status, *settings, detail->approval, payload);
  const Status result = transaction.Run(WithoutCancel(ctx));

  if (result) {
    status.SetPhase(UpdatePhase::kComplete);
    status.Reason.clear();
  } else {
    status.SetPhase(UpdatePhase::kRestored);
    status.Reason = "candidate-failed";
    if (m.update.committed(tx)) status.SetPhase(UpdatePhase::kRepairRequired);
    if (tx.phase() == custody::UpdateTxPhase::kFailed) status.SetPhase(UpdatePhase::kFailedOff);
  }
  (void)m.publish_status(status);
  if (result) {
    auto bounded = WithTimeout(WithoutCancel(ctx), kPruneLimit);
    (void)m.prune(bounded.first, tx);
  }
  return result;
}

}  // namespace kiv::host::maintenance
