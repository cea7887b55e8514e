#include "clients/ingress/sync_ingress.h"

#include <algorithm>
#include <utility>

#include "clients/nativeconnect/origins.h"
#include "clients/signin/errors.h"

namespace kiv::clients::ingress {

KIV_DEFINE_SENTINEL(ErrSignedSyncResyncRequired, "signed sync resync required")

namespace {

Error Refused() { return ErrSignedSyncLandingUnavailable(); }

// Runs the admission's release on every way out.
struct ReleaseOnExit {
  nativeconnect::Release release;
  ~ReleaseOnExit() {
    if (release) release();
  }
};

const json::Value* RequestMember(const syncV3Command& c, std::string_view name) {
  for (const auto& m : c.Request) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

std::string RequestText(const syncV3Command& c, std::string_view name) {
  const json::Value* v = RequestMember(c, name);
  return v && v->is_string() ? *v->if_string() : std::string();
}

}  // namespace

bool KnownSyncV3StageCode(std::string_view code) {
  static constexpr std::string_view kCodes[] = {
      "SYNC_OPEN_SESSION_LEASE_INCOMPLETE", "SYNC_OPEN_SESSION_FAILED",        "SYNC_OPEN_PRINCIPAL_FORMAT",
      "SYNC_OPEN_TENANT_MISMATCH",          "SYNC_OPEN_ACCOUNT_PRECONDITION",  "SYNC_OPEN_INSTALL_SECRET_FAILED",
      "SYNC_OPEN_ACCOUNT_CONTEXT_FAILED",   "SYNC_OPEN_GRAPH_SECRET_FAILED",   "SYNC_OPEN_GRAPH_STAT_FAILED",
      "SYNC_OPEN_GRAPH_CREATE_FAILED",      "SYNC_OPEN_GRAPH_OPEN_FAILED",     "SYNC_OPEN_GRAPH_BUSY",
      "SYNC_OPEN_ACTOR_SECRET_FAILED",      "SYNC_OPEN_ACTOR_RECORD_FAILED",   "SYNC_OPEN_AUTHOR_BIND_FAILED",
      "SYNC_OPEN_CYCLE_FAILED",             "SYNC_OPEN_READER_UNAVAILABLE",    "SYNC_OPEN_LANDING_FAILED",
      "SYNC_OPEN_SCHEDULER_FAILED",         "SYNC_ACTIVATION_PREFERENCE_FAILED", "SYNC_ACTIVATION_SESSION_FAILED",
      "SYNC_ACTIVATION_ENROLL_AUTH",        "SYNC_ACTIVATION_ENROLL_CONFLICT", "SYNC_ACTIVATION_ENROLL_DENIED",
      "SYNC_ACTIVATION_ENROLL_TRANSPORT",   "SYNC_ACTIVATION_ENROLL_INVALID",  "SYNC_ACTIVATION_ENROLL_OTHER",
      "SYNC_ACTIVATION_PULL_AUTH",          "SYNC_ACTIVATION_PULL_CONFLICT",   "SYNC_ACTIVATION_PULL_DENIED",
      "SYNC_ACTIVATION_PULL_TRANSPORT",     "SYNC_ACTIVATION_PULL_INVALID",    "SYNC_ACTIVATION_PULL_OTHER",
      "SYNC_ACTIVATION_PUSH_AUTH",          "SYNC_ACTIVATION_PUSH_CONFLICT",   "SYNC_ACTIVATION_PUSH_DENIED",
      "SYNC_ACTIVATION_PUSH_TRANSPORT",     "SYNC_ACTIVATION_PUSH_INVALID",    "SYNC_ACTIVATION_PUSH_OTHER",
  };
  static_assert(std::size(kCodes) == 39);
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

std::pair<std::string_view, std::string_view> syncV3OwnerFailure(const Error& err) {
  if (Is(err, Canceled()) || Is(err, signin::ErrAttemptCancelled())) return {"cancelled", "ATTEMPT_CANCELLED"};
  if (Is(err, DeadlineExceeded())) return {"cancelled", "CONTEXT_DEADLINE"};
  if (Is(err, signin::ErrSessionLapsed())) return {"session", "SESSION_LAPSED"};
  if (Is(err, signin::ErrInvalidIDToken())) return {"validation", "INVALID_ID_TOKEN"};
  if (Is(err, signin::ErrCustodyUnavailable())) return {"custody", "CUSTODY_UNAVAILABLE"};
  if (Is(err, signin::ErrRecoveryRequired())) return {"recovery", "RECOVERY_REQUIRED"};
  if (Is(err, signin::ErrContractUnavailable())) return {"unavailable", "IDENTITY_CONTRACT_UNAVAILABLE"};
  return {"unavailable", "SYNC_STATUS_OWNER_FAILED"};
}

SyncV3LandingIngress::SyncV3LandingIngress(Key, std::shared_ptr<SyncV3Owner> owner, std::string document_url,
                                           std::string document_id, std::uint64_t context_generation,
                                           std::string catalog_digest, Clock* clock, SyncV3FailureReporter reporter)
    : owner(std::move(owner)),
      documentURL(std::move(document_url)),
      documentID(std::move(document_id)),
      contextGeneration(context_generation),
      catalogDigest(std::move(catalog_digest)),
      now(clock ? clock : &SystemClock()),
      failureReporter(std::move(reporter)) {}

Result<std::shared_ptr<SyncV3LandingIngress>> NewSyncV3LandingIngress(std::shared_ptr<SyncV3Owner> owner,
                                                                      std::string document_url,
                                                                      std::string document_id,
                                                                      std::uint64_t context_generation,
                                                                      std::string catalog_digest, Clock* clock,
                                                                      SyncV3FailureReporter reporter) {
  if (!owner || !nativeconnect::ProductOriginForDocumentURL(document_url)) return Fail(Refused());
  if (!validSyncV3Text(document_id, 255)) return Fail(Refused());
  if (context_generation < 1 || context_generation > kMaxSafeInteger) return Fail(Refused());
  if (!ValidSyncV3Digest(catalog_digest)) return Fail(Refused());
  return std::make_shared<SyncV3LandingIngress>(SyncV3LandingIngress::Key{}, std::move(owner),
                                                std::move(document_url), std::move(document_id), context_generation,
                                                std::move(catalog_digest), clock, std::move(reporter));
}

void SyncV3LandingIngress::report(std::string_view stage, std::string_view cls, std::string_view code) const {
  if (failureReporter) failureReporter(stage, cls, code);
}

void SyncV3LandingIngress::reportStage(const Error& err) const {
  const SyncV3FailureStage* stage = As<SyncV3FailureStage>(err);
  if (!stage) return;
  const std::string_view code = stage->Code;
  const std::string_view where = code.starts_with("SYNC_ACTIVATION_") ? "activation" : "owner_open";
  report(where, "unavailable", KnownSyncV3StageCode(code) ? code : "SYNC_STAGE_UNKNOWN");
}

Result<SyncV3Result> SyncV3LandingIngress::DispatchAdmitted(const Context& ctx,
                                                            nativeconnect::ValidatedProductCall& call,
                                                            std::string_view digest) {
  auto consumed = call.Consume();
  if (!consumed) return Fail(Refused());
  ReleaseOnExit release{std::move(consumed->release)};
  const nativeconnect::NativeDocumentIdentity& identity = consumed->identity;
  const nativeconnect::Route& route = consumed->route;
  if (!owner || identity.DocumentURL != documentURL || identity.ContextID != documentID ||
      identity.ContextGeneration != contextGeneration || digest != catalogDigest) {
    return Fail(Refused());
  }
  auto row = SyncV3CommandFor(route.Command);
  if (!row || route.MethodID != row->MethodID) return Fail(Refused());
  const std::string_view bytes(reinterpret_cast<const char*>(route.CommandBytes.data()), route.CommandBytes.size());
  if (!ValidateSyncV3LandingCommand(bytes, row->Operation)) return Fail(Refused());
  auto command = DecodeSyncV3Command(bytes);
  if (!command || command->Command != route.Command) return Fail(Refused());
  auto generation = RequestMember(*command, "contextGeneration")->ToUint64();
  if (!generation || *generation != contextGeneration) return Fail(Refused());
  const std::string nonce = RequestText(*command, "requestNonce");
  {
    std::lock_guard lock(mu);
    if (!seenNonces.insert(nonce).second) return Fail(Refused());
  }
  return run(ctx, *command, SyncV3CallContext{documentID, nonce, contextGeneration});
}

Result<SyncV3Result> SyncV3LandingIngress::run(const Context& ctx, const syncV3Command& command,
                                               const SyncV3CallContext& call) {
  const std::string& name = command.Command;
  if (name == "sync.status") {
    auto status = owner->SyncStatus(ctx, call);
    if (!status) {
      auto [cls, code] = syncV3OwnerFailure(status.error());
      report("owner", cls, code);
      reportStage(status.error());
      return Fail(Refused());
    }
    if (!ingress::validateSyncV3Status(*status)) {
      report("status_validation", "validation", "SYNC_STATUS_SHAPE_REJECTED");
      return Fail(Refused());
    }
    return SyncV3Result(std::move(*status));
  }
  if (name == "sync.now") {
    auto status = owner->SyncNow(ctx, call);
    if (!status || !ingress::validateSyncV3Status(*status)) return Fail(Refused());
    return SyncV3Result(std::move(*status));
  }
  if (name == "account.deleteStatus") {
    auto deletion = owner->AccountDeletionStatus(ctx, call);
    if (!deletion || !validateSyncV3Deletion(*deletion)) return Fail(Refused());
    return SyncV3Result(std::move(*deletion));
  }
  if (name == "sync.page") {
    auto request = decodeSyncV3PageRequest(command.Request);
    if (!request) return Fail(request.error());
    auto status = owner->SyncStatus(ctx, call);
    if (!status || !ingress::validateSyncV3Status(*status)) return Fail(ErrSignedSyncResyncRequired());
    request->SnapshotGeneration = status->SnapshotGeneration;
    const std::string kind = request->Kind;
    auto page = owner->SyncPage(ctx, call, std::move(*request));
    if (!page || !validateSyncV3Page(*page) || page->Kind != kind ||
        page->SnapshotGeneration != status->SnapshotGeneration) {
      return Fail(ErrSignedSyncResyncRequired());
    }
    return SyncV3Result(std::move(*page));
  }
  if (name == "sync.prepare") return prepare(ctx, command, call);
  if (name == "sync.settle") return settle(ctx, command, call);
  return Fail(Refused());
}

Result<SyncV3Result> SyncV3LandingIngress::prepare(const Context& ctx, const syncV3Command& command,
                                                   const SyncV3CallContext& call) {
  auto request = decodeSyncV3PrepareRequest(command.Request);
  if (!request) return Fail(request.error());
  if (request->Action == "cloneLocal") {
    report("prepare", "rejected", "SYNC_PREPARE_ACTION_RETIRED");
    return Fail(Refused());
  }
  auto status = owner->SyncStatus(ctx, call);
  if (!status) {
    report("prepare", "unavailable", "SYNC_PREPARE_STATUS_FAILED");
    reportStage(status.error());
    return Fail(Refused());
  }
  if (!ingress::validateSyncV3Status(*status)) {
    report("prepare", "validation", "SYNC_PREPARE_STATUS_FAILED");
    return Fail(Refused());
  }
  const std::string action = request->Action;
  auto intent = owner->SyncPrepare(ctx, call, std::move(*request));
  const Time at = now->Now();
  SyncV3PreparedVerdict verdict;
  if (intent) verdict = validateSyncV3Prepared(action, at, *intent);
  if (!intent) {
    report("prepare", "unavailable", "SYNC_PREPARE_OWNER_FAILED");
    reportStage(intent.error());
    return Fail(Refused());
  }
  if (!verdict.ok) {
    report("prepare", "validation", "SYNC_PREPARE_INTENT_INVALID");
    return Fail(Refused());
  }
  bool stored = false;
  {
    std::lock_guard lock(mu);
    stored = prepared
                 .emplace(intent->IntentID, syncV3PreparedRecord{action, verdict.expires, status->AccountEpoch,
                                                                 status->SnapshotGeneration})
                 .second;
  }
  if (!stored) {
    report("prepare", "rejected", "SYNC_PREPARE_INTENT_DUPLICATE");
    return Fail(Refused());
  }
  return SyncV3Result(std::move(*intent));
}

Result<SyncV3Result> SyncV3LandingIngress::settle(const Context& ctx, const syncV3Command& command,
                                                  const SyncV3CallContext& call) {
  const json::Value* id = RequestMember(command, "intentId");
  const json::Value* decision = RequestMember(command, "decision");
  if (!id || !id->is_string() || !decision || !decision->is_string() || !canonicalSyncV3ID(*id->if_string()) ||
      (*decision->if_string() != "confirm" && *decision->if_string() != "cancel")) {
    report("settle", "validation", "SYNC_SETTLE_REQUEST_INVALID");
    return Fail(Refused());
  }
  const std::string intent_id = *id->if_string();
  const std::string choice = *decision->if_string();
  std::optional<syncV3PreparedRecord> record;
  {
    std::lock_guard lock(mu);
    if (auto it = prepared.find(intent_id); it != prepared.end()) {
      record = std::move(it->second);
      prepared.erase(it);
    }
  }
  if (!record) {
    report("settle", "rejected", "SYNC_SETTLE_INTENT_UNKNOWN");
    return Fail(Refused());
  }
  if (record->action == "cloneLocal") {
    report("settle", "rejected", "SYNC_SETTLE_ACTION_RETIRED");
    return Fail(Refused());
  }
  if (!(now->Now() < record->expires)) {
    report("settle", "rejected", "SYNC_SETTLE_INTENT_EXPIRED");
    return Fail(Refused());
  }
  auto status = owner->SyncStatus(ctx, call);
  if (!status) {
    report("settle", "unavailable", "SYNC_SETTLE_STATUS_FAILED");
    reportStage(status.error());
    return Fail(Refused());
  }
  if (!ingress::validateSyncV3Status(*status)) {
    report("settle", "validation", "SYNC_SETTLE_STATUS_FAILED");
    return Fail(Refused());
  }
  if (status->AccountEpoch != record->accountEpoch) {
    report("settle", "rejected", "SYNC_SETTLE_ACCOUNT_CHANGED");
    return Fail(Refused());
  }
  if (status->SnapshotGeneration != record->snapshotGeneration) {
    report("settle", "rejected", "SYNC_SETTLE_GENERATION_CHANGED");
    return Fail(Refused());
  }
  auto outcome = owner->SyncSettle(ctx, call, SyncV3SettleRequest{intent_id, record->action, choice});
  if (!outcome) {
    report("settle", "unavailable", "SYNC_SETTLE_OWNER_FAILED");
    reportStage(outcome.error());
    return Fail(Refused());
  }
  if (outcome->Action != record->action || outcome->Cancelled != (choice == "cancel") ||
      !validateSyncV3SettleOutcome(*outcome)) {
    report("settle", "validation", "SYNC_SETTLE_OUTCOME_REJECTED");
    return Fail(Refused());
  }
  return SyncV3Result(std::move(*outcome));
}

Result<SyncV3Status> SyncV3LandingIngress::Snapshot(const Context& ctx) {
  if (!owner) return Fail(Refused());
  auto status = owner->SyncStatus(ctx, SyncV3CallContext{documentID, "native-sync-event", contextGeneration});
  if (!status || !ingress::validateSyncV3Status(*status)) return Fail(Refused());
  return status;
}

}  // namespace kiv::clients::ingress
