#include "clients/accountcomposition/sync_cycle.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/lenient.h"
#include "clients/devicelibrary/model.h"
#include "clients/sync/errors.h"
#include "clients/syncstaging/affiliated.h"
#include "clients/syncstaging/staging.h"
#include "clients/vault/privatefile/privatefile.h"

namespace kiv::clients::accountcomposition {

namespace {

constexpr std::size_t kPreferenceLimit = 256;

syncstaging::DeviceTime ToDeviceTime(Time t) {
  return syncstaging::DeviceTime(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(t.UnixNanos())));
}

bool HasServiceCode(const Error& err, std::string_view code) {
  std::optional<sync::ServiceFailure> failure = sync::ServiceFailureOf(err);
  return failure && failure->Code == code;
}

// The pulled head handed to the device library's installation.
class DeviceHeadInstaller final : public sync::devicelibrary::DeviceRepository {
 public:
  explicit DeviceHeadInstaller(devicelibrary::DeviceRepository& repository) : repository_(repository) {}
  Status InstallDeviceHead(const Context& ctx, const std::string& principal, const std::string& scope_key,
                           bool install_option, const sync::devicelibrary::BaselineInstall& baseline) override {
    devicelibrary::NativeBaselineInstall install;
    install.ETag = baseline.ETag;
    install.Generation = baseline.Generation;
    install.ConfigEpoch = baseline.ConfigEpoch;
    install.Empty = baseline.Empty;
    install.Body = baseline.Body;
    return syncstaging::InstallDeviceHead(repository_, ctx, principal, scope_key, install_option, install);
  }

 private:
  devicelibrary::DeviceRepository& repository_;
};

// The transport's staging leave as the device library's staging reads it.
class StagingAuthorityBridge final : public syncstaging::NativeDeviceStagingAuthority {
 public:
  explicit StagingAuthorityBridge(std::shared_ptr<sync::NativeDeviceStagingAuthority> authority)
      : authority_(std::move(authority)) {}
  Result<syncstaging::DeviceStagingInspection> Inspect() const override {
    Result<sync::StagingAuthorityFacts> facts = sync::InspectDeviceStagingAuthority(authority_);
    if (!facts) return Fail(facts.error());
    syncstaging::DeviceStagingInspection out;
    out.Principal = facts->AccountID;
    out.ActorID = facts->ActorID;
    out.CredentialEpoch = facts->CredentialEpoch;
    out.Now = ToDeviceTime(facts->EffectiveNow);
    return out;
  }

 private:
  std::shared_ptr<sync::NativeDeviceStagingAuthority> authority_;
};

// The check a conflict summary of the coordinator passes.
class SummaryValidator final : public sync::ConflictSummaryValidator {
 public:
  Status Validate(const sync::ConflictSummaryV3& summary) const override {
    if (summary.ID.empty() || (summary.Kind != "concurrent" && summary.Kind != "graph")) {
      return Fail(sync::ErrConflictSourceUnavailable());
    }
    return Ok();
  }
};

}  // namespace

std::string syncActivationClass(const Error& err) {
  if (Is(err, sync::ErrAuthenticationRequired())) return "AUTH";
  if (Is(err, sync::ErrRevisionConflict())) return "CONFLICT";
  if (Is(err, sync::ErrWriteDenied())) return "DENIED";
  if (Is(err, sync::ErrTransportUnavailable())) return "TRANSPORT";
  if (Is(err, sync::ErrInvalidResponse())) return "INVALID";
  return "OTHER";
}

// ---- The preference ---------------------------------------------------------------------------

Result<bool> syncPreference::Enabled() {
  std::lock_guard hold(mu_);
  Result<Secret> bytes = vault::privatefile::ReadPrivateFile(path_, kPreferenceLimit);
  if (!bytes) {
    if (Is(bytes.error(), vault::privatefile::ErrNotFound())) return false;
    return Fail(bytes.error());
  }
  Result<sync::MemberMap> members = sync::decodeObjectFields(AsText(bytes->View()), {"v", "enabled"}, {"v"});
  if (!members) return Fail(ErrGraphUnavailable());
  bool version = false;
  bool enabled = false;
  for (const auto& [name, value] : *members) {
    if (name == "v") {
      Result<int64_t> v = value.ToInt64();
      version = value.is_number() && v && *v == 1;
    } else if (const bool* b = value.if_bool()) {
      enabled = *b;
    } else {
      return Fail(ErrGraphUnavailable());
    }
  }
  if (!version) return Fail(ErrGraphUnavailable());
  return enabled;
}

Status syncPreference::SetEnabled(bool enabled) {
  std::lock_guard hold(mu_);
  const std::string text = enabled ? R"({"v":1,"enabled":true})" : R"({"v":1,"enabled":false})";
  return vault::privatefile::WritePrivateFile(path_, AsBytes(text));
}

// ---- The state ----------------------------------------------------------------------------------

void syncStateReader::begin(const std::string& phase) {
  std::lock_guard hold(mu_);
  outcome_ = "syncing";
  phase_ = phase;
}

void syncStateReader::succeed(Time t) {
  std::lock_guard hold(mu_);
  outcome_ = "idle";
  lastSuccessAt_ = sync::FormatTimestamp(t);
  failureCode_.reset();
}

void syncStateReader::fail(const Error& err) {
  std::optional<std::string> code;
  if (Is(err, syncstaging::ErrCapacityReached())) {
    code = "ACCOUNT_SYNC_CAPACITY_REACHED";
  } else if (Is(err, syncstaging::ErrClockNeedsCorrection())) {
    code = "CLOCK_NEEDS_CORRECTION";
  } else if (Is(err, devicelibrary::ErrFull())) {
    code = "DEVICE_LIBRARY_FULL";
  } else if (Is(err, sync::ErrTransportUnavailable())) {
    std::lock_guard hold(mu_);
    outcome_ = "offline";
    failureCode_.reset();
    return;
  } else if (std::optional<sync::ServiceFailure> failure = sync::ServiceFailureOf(err)) {
    code = failure->Code;
  }
  std::lock_guard hold(mu_);
  outcome_ = "error";
  failureCode_ = code;
}

Result<SyncStateView> syncStateReader::State() {
  std::lock_guard hold(mu_);
  SyncStateView view{outcome_, lastSuccessAt_, failureCode_};
  if (outcome_ == "syncing") {
    view.state = phase_ == "pushing" ? "pushing" : "pulling";
  } else if (outcome_ == "error") {
    const std::string code = failureCode_.value_or("");
    if (code == "PROOF_INVALID" || code == "AUTH_REQUIRED" || code == "ACTOR_REVOKED" || code == "ACTOR_MISMATCH") {
      view.state = "authenticationRequired";
    } else if (code == "SYNC_DISABLED") {
      view.state = "readOnly";
    } else if (code == "BODY_TOO_LARGE" || code == "CAPACITY_BLOCKED") {
      view.state = "sizeBlocked";
    } else if (code == "MERGE_CONFLICT") {
      view.state = "mergeConflict";
    } else if (code == "ACCOUNT_DELETED") {
      view.state = "deleting";
    } else if (code == "CONTRACT_UPDATE_REQUIRED") {
      view.state = "updateRequired";
    } else {
      view.state = "offline";
    }
  }
  return view;
}

// ---- The cycle ----------------------------------------------------------------------------------

Result<syncCycle::Built> syncCycle::newSyncCycle(Parts parts) {
  if (parts.dispatcher == nullptr || parts.custody == nullptr || !parts.account) return Fail(ErrGraphUnavailable());
  std::string base = parts.baseURL.empty() ? std::string(kSyncServiceBaseURL) : parts.baseURL;
  std::string trimmed = base;
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  Clock& clock = parts.now != nullptr ? *parts.now : SystemClock();

  std::shared_ptr<syncCycle> cycle(new syncCycle());
  cycle->dispatcher_ = parts.dispatcher;
  cycle->custody_ = parts.custody;
  cycle->account_ = parts.account;
  cycle->identity_ =
      std::make_shared<syncIdentity>(parts.account, trimmed + std::string(kSyncBasePath), parts.custody);
  Result<std::shared_ptr<sync::SecureTransport>> transport =
      sync::SecureTransport::NewSecure(base, cycle->identity_, parts.client, clock);
  if (!transport) return Fail(transport.error());
  cycle->transport_ = std::move(*transport);
  cycle->refresh_ = std::move(parts.refresh);
  const std::string& scope = parts.account->ScopeKey();
  cycle->preference_ =
      std::make_shared<syncPreference>(parts.custody->Root() + "/prefs/" + scope.substr(0, 32) + ".json");
  cycle->state_ = std::make_shared<syncStateReader>();
  cycle->now_ = &clock;
  Clock* now = &clock;
  auto coordinator = std::make_shared<sync::NativeCoordinator>(
      cycle, [now] { return now->Now(); }, std::make_shared<SummaryValidator>());
  return Built{std::move(cycle), std::move(coordinator)};
}

Result<bool> syncCycle::run(const Context& ctx, const std::string& phase, const SyncWork& body) {
  Result<bool> enabled = preference_->Enabled();
  if (!enabled || !*enabled) return Fail(ErrSyncDisabled());
  std::lock_guard hold(mu_);
  state_->begin(phase);
  bool entered = false;
  Status s = withRefreshedSyncSession(dispatcher_, refresh_, ctx, [&](const Context& inner) {
    entered = true;
    return body(inner);
  });
  if (!s) {
    Error err = entered ? s.error() : syncStageError("SYNC_ACTIVATION_SESSION_FAILED", s.error());
    state_->fail(err);
    return Fail(err);
  }
  state_->succeed(now_->Now());
  return true;
}

Result<bool> syncCycle::RefreshAndPull(const Context& ctx) {
  return run(ctx, "syncing", [this](const Context& inner) -> Status {
    if (Status s = ensureActor(inner); !s) {
      return Fail(syncStageError("SYNC_ACTIVATION_ENROLL_" + syncActivationClass(s.error()), s.error()));
    }
    if (Status s = pull(inner); !s) {
      return Fail(syncStageError("SYNC_ACTIVATION_PULL_" + syncActivationClass(s.error()), s.error()));
    }
    return Ok();
  });
}

Status syncCycle::Push(const Context& ctx) {
  Result<bool> done = run(ctx, "pushing", [this](const Context& inner) -> Status {
    if (Status s = push(inner); !s) {
      return Fail(syncStageError("SYNC_ACTIVATION_PUSH_" + syncActivationClass(s.error()), s.error()));
    }
    return Ok();
  });
  if (!done) return Fail(done.error());
  return Ok();
}

Status syncCycle::ensureActor(const Context& ctx) {
  if (account_->Actor()) return Ok();
  Result<sync::ActorEnrollmentResult> enrolled = transport_->EnrollActor(ctx, identity_);
  if (!enrolled && HasServiceCode(enrolled.error(), "PROOF_INVALID") && transport_->EffectiveNow()) {
    enrolled = transport_->EnrollActor(ctx, identity_);
  }
  if (!enrolled) return Fail(enrolled.error());
  return Ok();
}

void syncCycle::recoverIfRevoked(const Context& ctx, const Error& err) {
  if (!HasServiceCode(err, "ACTOR_REVOKED") && !HasServiceCode(err, "ACTOR_MISMATCH")) return;
  std::optional<SyncActorPort> actor = account_->Actor();
  if (!actor) return;
  (void)transport_->RecoverActor(ctx, identity_, actor->ActorID);
}

Status syncCycle::pull(const Context& ctx) {
  Result<sync::PullVerifiedResult> pulled = transport_->PullVerified(ctx, "");
  if (!pulled && HasServiceCode(pulled.error(), "PROOF_INVALID") && transport_->EffectiveNow()) {
    pulled = transport_->PullVerified(ctx, "");
  }
  if (!pulled) {
    recoverIfRevoked(ctx, pulled.error());
    return Fail(pulled.error());
  }
  std::optional<SyncActorPort> actor = account_->Actor();
  if (!actor) return Fail(sync::ErrAuthenticationRequired());
  const std::string principal = account_->Principal();
  Status result = custody_->withDeviceMetadata(ctx, [&](devicelibrary::DeviceRepository& repository) -> Status {
    Result<devicelibrary::DeviceSnapshot> before = repository.Snapshot();
    DeviceHeadInstaller installer(repository);
    Status admitted = sync::AdmitDevicePull(ctx, &installer, principal, account_->ScopeKey(), actor->ActorID,
                                            actor->CredentialEpoch, pulled->token, true);
    if (admitted) admitted = syncstaging::ReconcileAffiliated(repository, ctx, principal, account_->ScopeKey());
    if (before) (void)repository.RecordRemoteDeleteIntents(ctx, principal, *before);
    return admitted;
  });
  custody_->notifyRetentionChanged();
  return result;
}

Status syncCycle::push(const Context& ctx) {
  if (!transport_->PolicyReady()) {
    return Fail(sync::ServiceFailure{"CONTRACT_UPDATE_REQUIRED", {}, sync::ErrInvalidResponse()}.AsError());
  }
  Result<Time> effective = transport_->EffectiveNow();
  if (!effective) return Fail(syncstaging::ErrClockNeedsCorrection());
  std::optional<SyncActorPort> actor = account_->Actor();
  if (!actor) return Fail(sync::ErrAuthenticationRequired());
  Result<std::shared_ptr<sync::NativeDeviceStagingAuthority>> leave = transport_->DeviceStagingAuthority(ctx);
  if (!leave) return Fail(syncStageError("SYNC_DEVICE_STAGING_AUTHORITY", leave.error()));
  StagingAuthorityBridge authority(*leave);
  const std::string principal = account_->Principal();

  profile::SyncBlobV1 blob;
  sync::SecureBase base;
  Status staged = custody_->withDeviceMetadata(ctx, [&](devicelibrary::DeviceRepository& repository) -> Status {
    if (Status s = syncstaging::RecoverDeviceClock(repository, ctx, authority, ToDeviceTime(now_->Now())); !s) {
      return Fail(syncStageError("SYNC_DEVICE_CLOCK_RECOVERY", s.error()));
    }
    if (Status s = syncstaging::StageDeviceCandidates(repository, ctx, authority); !s) {
      return Fail(syncStageError("SYNC_DEVICE_STAGE", s.error()));
    }
    auto [outbound, built] = syncstaging::DeviceOutbound(repository, principal, actor->ActorID, ToDeviceTime(*effective));
    if (!built) return Fail(syncStageError("SYNC_DEVICE_OUTBOUND", built.error()));
    Result<devicelibrary::DeviceSnapshot> snapshot = repository.Snapshot();
    if (!snapshot) return Fail(snapshot.error());
    const auto& compartments = snapshot->Compartments.value();
    auto it = compartments.find(principal);
    if (it == compartments.end() || !it->second.SourceSync.Baseline.has_value()) return Fail(ErrGraphUnavailable());
    base.ETag = it->second.SourceSync.Baseline.value().ETag;
    base.Generation = it->second.SourceSync.Baseline.value().Generation;
    blob = std::move(outbound);
    return syncstaging::MarkDeviceSent(repository, ctx, principal, blob);
  });
  custody_->notifyRetentionChanged();
  if (!staged) return staged;

  Result<std::string> body = json::EncodeCanonical(blob);
  if (!body) return Fail(body.error());
  const std::string request_id = encoding::Base64UrlEncode(crypto::RandomBytes(16));
  Result<sync::MutationResult> pushed = transport_->Push(ctx, request_id, base, AsBytes(*body));
  if (pushed) return pull(ctx);
  recoverIfRevoked(ctx, pushed.error());
  if (sync::ValidatedMergeConflictID(pushed.error())) (void)pull(ctx);
  return Fail(syncStageError("SYNC_DEVICE_PUT", pushed.error()));
}

}  // namespace kiv::clients::accountcomposition
