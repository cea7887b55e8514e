// One host update carried out: the helper's run decides whether the verified candidate may be
// installed now, journals a new transaction, stages and authenticates the candidate's payload and
// drives the six steps of the transaction over the installed package, publishing the update
// status as it goes.
//
// The candidate's installer package is read through HostUpdateMachine: its stage layout, the
// package authentication and the floor commit belong to the feed verifier and its MSI reader.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/authority/policy.h"
#include "host/authority/update.h"
#include "host/custody/custody.h"
#include "host/custody/updatestate.h"
#include "host/maintenance/apply.h"
#include "host/maintenance/payload.h"
#include "host/maintenance/staging.h"
#include "platform/pinned/pinned.h"

namespace kiv::host::maintenance {

// The downloaded and verified candidate of the feed run.
struct HostUpdateCandidate {
  custody::FeedRelease release;
  custody::FeedArtifact artifact;
  std::vector<custody::InventoryEntry> inventory;
  std::string inventory_sha256;  // the inventory's digest
  Bytes identity;                // the signed identity's bytes
  custody::FeedChannel metadata;  // the release's channel metadata as verified: sequence and digest
};

// The durable state with the floors raised to the candidate's release (release sequence, security
// epoch, state schema, package id, artifact and inventory digests) and its channel's metadata
// recorded; a channel other than "beta" or "stable" is ErrUpdateIdentityMismatch. Whether the step
// goes forward is the store's check.
Result<custody::FeedState> RaiseFloors(const custody::FeedState& state, const HostUpdateCandidate& candidate);

// Raises the store's floors to the candidate through its Update: ErrUpdateRollback when that
// would lower a floor or change one at the same release.
Status CommitAfterHealth(const Context& ctx, custody::UpdateStateStore& store, const HostUpdateCandidate& candidate);

inline constexpr Duration kUpdateNotice = std::chrono::seconds(60);
inline constexpr Duration kLifetimeRetry = std::chrono::milliseconds(100);
inline constexpr Duration kLifetimeLimit = std::chrono::seconds(30);
inline constexpr Duration kPruneLimit = std::chrono::seconds(30);

// What the apply uses of the process, the update state store, the broker and the feed.
struct HostUpdateMachine {
  // The owned services, the broker requests and the committed test.
  UpdateMachine update;
  std::function<Status()> require_token;
  std::function<Result<authority::UpdateSettings>()> settings;
  std::function<Result<authority::UpdateStatus>()> read_status;
  std::function<Status(const authority::UpdateStatus&)> publish_status;
  // The durable floors, read through the store's Update with an unchanged edit.
  std::function<Result<custody::FeedFloors>()> floors;
  // The broker policy as stored; its store is closed again at once.
  std::function<Result<authority::Policy>()> policy;
  std::function<Result<custody::TxInstance>()> self;
  std::function<authority::ID16()> random_id;

  std::function<Result<SignedIdentity>(ByteView identity)> parse_identity;
  // The retained package's stage layout for the identity: its staging product code.
  std::function<Result<std::string>(const platform::PinnedHandle& msi, const SignedIdentity& identity)> stage_layout;
  // Installs the staging product, which lays the payload out under scratch.
  std::function<Status(const Context& ctx, const platform::PinnedHandle& msi, const SignedIdentity& identity)> stage;
  // Authenticates the update package (the retained package and the pinned payload's files); the
  // floors it proves.
  std::function<Result<custody::FeedFloors>(const Context& ctx, const platform::PinnedHandle& msi,
                                            const PinnedPayload& payload)>
      authenticate;
  // Raises the durable floors to the candidate.
  std::function<Status(const Context& ctx)> commit_after_health;
  // Uninstalls the staging product the record names.
  std::function<Status(const Context& ctx, const custody::UpdateTransaction& record)> prune;
};

// Installs the candidate over the installed package, whose environment's token must be a
// maintenance token. A journal that has not finished refuses; a candidate not above the installed
// release is nothing to do; an install that may not start now publishes "waiting-idle" or
// "awaiting-approval" and succeeds. Otherwise the transaction runs without the run's deadline
// once it began and the final status tells its outcome. Refusals are ErrAuthorityRefused.
Status executeHostUpdate(const Context& ctx, custody::Package& package, const HostUpdateMachine& machine,
                         const HostUpdateCandidate* candidate, const std::string& candidate_root);

}  // namespace kiv::host::maintenance
