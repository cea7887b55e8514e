#include "clients/accountcomposition/sync_landing.h"

#include <algorithm>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/sync/transport.h"

namespace kiv::clients::accountcomposition {

namespace {

constexpr std::string_view kSignedIn = "signedIn";

Error refused() { return ErrLandingUnavailable(); }

}  // namespace

Error syncActivationLandingError(const Error& err) {
  if (std::optional<std::string> code = SyncV3FailureStage(err)) return syncStageError(*code, refused());
  return refused();
}

SyncLandingRuntime::SyncLandingRuntime(Parts parts)
    : parts_(std::move(parts)), clock_(parts_.clock != nullptr ? *parts_.clock : SystemClock()) {}

Status SyncLandingRuntime::bindSignedInAccount(const std::string& state, std::uint64_t epoch) {
  if (state != kSignedIn || epoch == 0 || epoch > kMaxSafeGeneration) return Fail(refused());
  std::lock_guard hold(mu_);
  if (boundEpoch_ == 0) boundEpoch_ = epoch;
  if (epoch != boundEpoch_) return Fail(refused());
  return Ok();
}

Status SyncLandingRuntime::requireSignedInAccount() {
  if (!parts_.account) return Fail(refused());
  auto [state, epoch] = parts_.account();
  return bindSignedInAccount(state, epoch);
}

Result<SyncLandingRuntime::Snapshots> SyncLandingRuntime::snapshots() {
  if (!parts_.graph || !parts_.conflicts) return Fail(refused());
  Snapshots out;
  Result<devicelibrary::SyncSnapshot> graph = parts_.graph->SyncSnapshot();
  if (!graph) return Fail(graph.error());
  Result<sync::ConflictSnapshot> conflicts = parts_.conflicts->Snapshot();
  if (!conflicts) return Fail(conflicts.error());
  const std::string fingerprint = std::to_string(graph->GraphGeneration) + ":" + std::to_string(graph->PendingThrough) +
                                  ":" + std::to_string(conflicts->Generation) + ":" +
                                  (graph->RescanRequired ? "true" : "false");
  {
    std::lock_guard hold(mu_);
    if (fingerprint != fingerprint_) {
      if (generation_ >= kMaxSafeGeneration) return Fail(refused());
      ++generation_;
      fingerprint_ = fingerprint;
    }
    out.generation = generation_;
  }
  out.graph = std::move(*graph);
  out.conflicts = std::move(*conflicts);
  return out;
}

Result<SyncV3Status> SyncLandingRuntime::SyncStatus(const Context& /*ctx*/) {
  if (!parts_.account || !parts_.preference || !parts_.state) return Fail(refused());
  auto [state, epoch] = parts_.account();
  Result<bool> enabled = parts_.preference->Enabled();
  if (!enabled) return Fail(refused());
  if (state != kSignedIn) return SyncV3Status{epoch, "signedOut", *enabled, 0, 0, 1, std::nullopt, std::nullopt};
  if (Status s = bindSignedInAccount(state, epoch); !s) return Fail(s.error());
  Result<Snapshots> snap = snapshots();
  if (!snap) return Fail(snap.error());
  Result<SyncStateView> view = parts_.state->State();
  if (!view) return Fail(refused());
  SyncV3Status out;
  out.AccountEpoch = epoch;
  out.State = *enabled ? view->state : "disabled";
  out.RequestedEnabled = *enabled;
  out.PendingCount = snap->graph.Pending.value().size();
  out.ConflictCount = snap->conflicts.Conflicts.size();
  out.SnapshotGeneration = snap->generation;
  out.LastSuccessAt = view->lastSuccessAt;
  out.FailureCode = view->failureCode;
  return out;
}

Result<SyncV3Page> SyncLandingRuntime::SyncPage(const Context& /*ctx*/, const std::string& kind,
                                                const std::string& cursor, std::uint64_t snapshot_generation) {
  if (Status s = requireSignedInAccount(); !s) return Fail(s.error());
  Result<Snapshots> snap = snapshots();
  if (!snap || !cursor.empty() || snapshot_generation != snap->generation) return Fail(refused());
  SyncV3Page page;
  page.Kind = kind;
  page.SnapshotGeneration = snapshot_generation;
  if (kind == "pending") {
    const auto& pending = snap->graph.Pending.value();
    page.Count = pending.size();
    for (std::size_t i = 0; i < pending.size() && i < kSyncPageSize; ++i) {
      page.Pending.push_back({pending[i].ID, pending[i].RecordType, pending[i].Operation, pending[i].UpdatedAt});
    }
  } else if (kind == "conflicts") {
    const auto& conflicts = snap->conflicts.Conflicts;
    page.Count = conflicts.size();
    page.Conflicts.assign(conflicts.begin(), conflicts.begin() + std::min(conflicts.size(), kSyncPageSize));
  } else {
    return Fail(refused());
  }
  return page;
}

Result<SyncV3PreparedIntent> SyncLandingRuntime::SyncPrepare(const Context& ctx, const std::string& action,
                                                             const std::vector<std::string>& selection) {
  if (action == "cloneLocal") return Fail(refused());
  if (Status s = requireSignedInAccount(); !s) return Fail(s.error());
  if (action == "enable" || action == "disable") {
    const std::string id = encoding::Base64UrlEncode(crypto::RandomBytes(16));
    const std::string summary = action == "enable" ? "Turn on sync after checking the latest account library"
                                                   : "Turn off sync and keep all local and queued changes";
    return SyncV3PreparedIntent{id, action, sync::FormatTimestamp(clock_.Now() + kIntentLifetime), summary};
  }
  if (!parts_.actions) return Fail(refused());
  return parts_.actions->Prepare(ctx, action, selection);
}

Status SyncLandingRuntime::RunCycle(const Context& ctx) {
  if (!parts_.cycle) return Fail(refused());
  Result<bool> ready = parts_.cycle->RefreshAndPull(ctx);
  if (!ready) return Fail(ready.error());
  if (*ready) return parts_.cycle->Push(ctx);
  return Ok();
}

Result<SyncV3SettleOutcome> SyncLandingRuntime::SyncSettle(const Context& ctx, const std::string& intent_id,
                                                           const std::string& action, const std::string& decision) {
  if (action == "cloneLocal") return Fail(refused());
  if (decision == "cancel") return SyncV3SettleOutcome{action, true};
  if (Status s = requireSignedInAccount(); !s) return Fail(s.error());
  if (action == "enable") {
    if (!parts_.preference || !parts_.preference->SetEnabled(true)) {
      return Fail(syncStageError("SYNC_ACTIVATION_PREFERENCE_FAILED", refused()));
    }
    if (Status s = RunCycle(ctx); !s) {
      (void)parts_.preference->SetEnabled(false);
      return Fail(syncActivationLandingError(s.error()));
    }
    return SyncV3SettleOutcome{action, false};
  }
  if (action == "disable") {
    if (!parts_.preference || !parts_.preference->SetEnabled(false)) return Fail(refused());
    return SyncV3SettleOutcome{action, false};
  }
  if (!parts_.actions) return Fail(refused());
  return parts_.actions->Settle(ctx, intent_id, action);
}

Result<SyncV3Status> SyncLandingRuntime::SyncNow(const Context& ctx) {
  if (!requireSignedInAccount() || !parts_.preference) return Fail(refused());
  Result<bool> enabled = parts_.preference->Enabled();
  if (!enabled || !*enabled) return Fail(refused());
  if (!RunCycle(ctx)) return Fail(refused());
  Result<SyncV3Status> status = SyncStatus(ctx);
  if (!status) return Fail(refused());
  return status;
}

Result<SyncV3DeletionStatus> SyncLandingRuntime::AccountDeletionStatus(const Context& ctx) {
  if (!parts_.actions) return Fail(refused());
  return parts_.actions->DeletionStatus(ctx);
}

Status SyncLandingRuntime::RequestLocalSecret(const Context& ctx, const std::string& name) {
  if (Status s = requireSignedInAccount(); !s) return Fail(s.error());
  if (!parts_.actions) return Fail(refused());
  return parts_.actions->RequestLocalSecret(ctx, name);
}

}  // namespace kiv::clients::accountcomposition
