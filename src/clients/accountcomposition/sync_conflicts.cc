#include "clients/accountcomposition/sync_conflicts.h"

#include <algorithm>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/accountcomposition/sync_presentation.h"
#include "clients/sync/transport.h"
#include "clients/syncstaging/affiliated.h"
#include "clients/syncstaging/staging.h"

namespace kiv::clients::accountcomposition {

namespace {

namespace dl = devicelibrary;

constexpr std::string_view kRepair = "repairConflict";
constexpr std::string_view kAbandon = "abandonConflict";

bool KnownAction(const std::string& action) { return action == kRepair || action == kAbandon; }

Error refused() { return ErrLandingUnavailable(); }

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

Result<SyncV3DeletionStatus> syncActionAuthority::DeletionStatus(const Context& /*ctx*/) {
  return SyncV3DeletionStatus{"none", std::nullopt, std::nullopt};
}

Status syncActionAuthority::RequestLocalSecret(const Context& /*ctx*/, const std::string& /*name*/) {
  return Fail(refused());
}

void syncActionAuthority::pruneLocked(Time now) {
  for (auto it = prepared_.begin(); it != prepared_.end();) {
    it = now > it->second.expires ? prepared_.erase(it) : std::next(it);
  }
}

std::size_t syncActionAuthority::PreparedCount() {
  std::lock_guard hold(mu_);
  pruneLocked(clock_.Now());
  return prepared_.size();
}

Result<SyncV3PreparedIntent> syncActionAuthority::Prepare(const Context& /*ctx*/, const std::string& action,
                                                          const std::vector<std::string>& selection) {
  if (!KnownAction(action) || !account_) return Fail(refused());
  const std::string principal = account_->Principal();
  Result<dl::DeviceSnapshot> snapshot = deviceSnapshot(custody_, principal);
  if (!snapshot) return Fail(snapshot.error());
  if (selection.empty() || selection.size() > 2) return Fail(refused());
  const std::string& id = selection[0];
  const std::vector<SyncV3ConflictSummary> summaries = deviceConflictSummaries(principal, *snapshot);
  auto summary = std::find_if(summaries.begin(), summaries.end(),
                              [&](const SyncV3ConflictSummary& s) { return s.ID == id; });
  if (summary == summaries.end() || !Contains(summary->AllowedActions, action)) return Fail(refused());

  std::string text = action == kAbandon ? "Keep server version and discard the pending local version"
                                        : "Keep local version as a new edit";
  for (const auto& [key, c] : snapshot->Compartments.value()) {
    for (const dl::DeviceMapping& m : c.Mappings.value()) {
      if (m.Affiliation != principal || m.Handle != id) continue;
      for (const dl::DeviceConflict& conflict : c.Conflicts.value()) {
        if (!(conflict.Identity == m.Identity)) continue;
        if (!syncstaging::DeviceConflictNewerLocal(c, conflict).second) continue;
        if (action == kRepair) {
          text = "Keep your latest local version as a new edit";
        } else if (m.Identity.Kind == "credentialMetadata") {
          text = "Keep server version and discard your local changes, including an edit saved after the conflict";
        }
      }
    }
  }
  if (summary->review_kind == "migration") {
    if (action == kRepair) {
      text = "Confirm this is a distinct record";
    } else {
      if (selection.size() != 2) return Fail(refused());
      const bool target = std::any_of(summary->mapping_targets.begin(), summary->mapping_targets.end(),
                                      [&](const SyncV3MappingTarget& t) { return t.ID == selection[1]; });
      if (!target) return Fail(refused());
      text = "Confirm this is the same existing account record";
    }
  }

  const std::string intent = encoding::Base64UrlEncode(crypto::RandomBytes(16));
  const Time now = clock_.Now();
  const Time expires = now + kIntentLifetime;
  {
    std::lock_guard hold(mu_);
    pruneLocked(now);
    prepared_[intent] = preparedCopy{expires, action, selection, snapshot->Generation};
  }
  return SyncV3PreparedIntent{intent, action, sync::FormatTimestamp(expires), text};
}

Result<SyncV3SettleOutcome> syncActionAuthority::Settle(const Context& ctx, const std::string& intent_id,
                                                        const std::string& action) {
  std::optional<preparedCopy> intent;
  const Time now = clock_.Now();
  {
    std::lock_guard hold(mu_);
    if (auto it = prepared_.find(intent_id); it != prepared_.end()) {
      intent = std::move(it->second);
      prepared_.erase(it);
    }
    pruneLocked(now);
  }
  if (!intent || !KnownAction(intent->action) || intent->action != action || now > intent->expires || !account_ ||
      custody_ == nullptr) {
    return Fail(refused());
  }
  const std::string principal = account_->Principal();
  const std::string& id = intent->selection[0];
  Status settled = custody_->withDeviceMetadata(ctx, [&](dl::DeviceRepository& repository) -> Status {
    Result<dl::DeviceSnapshot> snapshot = repository.Snapshot();
    if (!snapshot) return Fail(snapshot.error());
    if (snapshot->Generation != intent->deviceGeneration) return Fail(dl::ErrGenerationChanged());
    const std::vector<SyncV3ConflictSummary> summaries = deviceConflictSummaries(principal, *snapshot);
    auto summary = std::find_if(summaries.begin(), summaries.end(),
                                [&](const SyncV3ConflictSummary& s) { return s.ID == id; });
    Status done;
    if (summary != summaries.end() && summary->review_kind == "migration") {
      const std::string target = intent->selection.size() == 2 ? intent->selection[1] : std::string();
      done = syncstaging::ReviewMigrationIdentity(repository, ctx, principal, id, target, intent->deviceGeneration);
    } else {
      done = syncstaging::ResolveDeviceConflict(repository, ctx, principal, id, intent->action == kRepair,
                                                intent->deviceGeneration);
    }
    (void)repository.RecordRemoteDeleteIntents(ctx, principal, *snapshot);
    return done;
  });
  if (custody_ != nullptr) custody_->notifyRetentionChanged();
  if (!settled) return Fail(settled.error());
  if (local_write_) local_write_();
  return SyncV3SettleOutcome{intent->action, false};
}

}  // namespace kiv::clients::accountcomposition
