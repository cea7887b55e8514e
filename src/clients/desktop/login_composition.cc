#include "clients/desktop/login_composition.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "clients/identity/errors.h"
#include "clients/nativeconnect/settlement.h"
#include "clients/signin/errors.h"

namespace kiv::clients::desktop {

KIV_DEFINE_SENTINEL(ErrInvalidLoginProjection, "invalid login projection")
KIV_DEFINE_SENTINEL(ErrLoginProviderAssemblyMismatch, "login provider assembly mismatch")

namespace {

constexpr std::uint64_t kMaxPageInteger = 9'007'199'254'740'991ULL;
constexpr std::size_t kMaxLabelRunes = 256;

constexpr std::array<std::string_view, 15> kStages = {
    "composition", "command_validation", "reply_validation", "document_identity", "signed_ingress",
    "publication", "snapshot",           "reply_encode",     "owner",             "status_validation",
    "ui",          "owner_open",         "activation",       "settle",            "prepare"};
constexpr std::array<std::string_view, 8> kCategories = {"unavailable", "custody", "validation", "rejected",
                                                         "cancelled",   "session", "recovery",   "renderer"};
constexpr std::array<std::string_view, 83> kCodes = {
    "SYNC_OWNER_CONSTRUCTION_FAILED", "SYNC_SECRET_STORE_UNAVAILABLE", "SYNC_STATUS_COMMAND_REJECTED",
    "SYNC_STATUS_REPLY_REJECTED", "SYNC_DOCUMENT_IDENTITY_REJECTED", "SYNC_OWNER_UNAVAILABLE",
    "SYNC_STATUS_INGRESS_REJECTED", "SYNC_STATUS_PUBLICATION_FAILED", "SYNC_STATUS_SNAPSHOT_FAILED",
    "SYNC_STATUS_REPLY_ENCODE_FAILED", "ATTEMPT_CANCELLED", "CONTEXT_DEADLINE", "SESSION_LAPSED", "INVALID_ID_TOKEN",
    "CUSTODY_UNAVAILABLE", "RECOVERY_REQUIRED", "IDENTITY_CONTRACT_UNAVAILABLE", "SYNC_STATUS_OWNER_FAILED",
    "SYNC_STATUS_SHAPE_REJECTED", "SYNC_STATUS_SIGNED_REPLY_REJECTED", "SYNC_STATUS_NATIVE_UNAVAILABLE",
    "SYNC_STATUS_NATIVE_TIMEOUT", "SYNC_STATUS_REQUEST_FAILED", "SYNC_STAGE_UNKNOWN",
    "SYNC_OPEN_SESSION_LEASE_INCOMPLETE", "SYNC_OPEN_SESSION_FAILED", "SYNC_OPEN_PRINCIPAL_FORMAT",
    "SYNC_OPEN_TENANT_MISMATCH", "SYNC_OPEN_ACCOUNT_PRECONDITION", "SYNC_OPEN_INSTALL_SECRET_FAILED",
    "SYNC_OPEN_ACCOUNT_CONTEXT_FAILED", "SYNC_OPEN_GRAPH_SECRET_FAILED", "SYNC_OPEN_GRAPH_STAT_FAILED",
    "SYNC_OPEN_GRAPH_CREATE_FAILED", "SYNC_OPEN_GRAPH_OPEN_FAILED", "SYNC_OPEN_GRAPH_BUSY",
    "SYNC_OPEN_ACTOR_SECRET_FAILED", "SYNC_OPEN_ACTOR_RECORD_FAILED", "SYNC_OPEN_AUTHOR_BIND_FAILED",
    "SYNC_OPEN_CYCLE_FAILED", "SYNC_OPEN_READER_UNAVAILABLE", "SYNC_OPEN_LANDING_FAILED",
    "SYNC_OPEN_SCHEDULER_FAILED", "SYNC_ACTIVATION_PREFERENCE_FAILED", "SYNC_ACTIVATION_SESSION_FAILED",
    "SYNC_ACTIVATION_ENROLL_AUTH", "SYNC_ACTIVATION_ENROLL_CONFLICT", "SYNC_ACTIVATION_ENROLL_DENIED",
    "SYNC_ACTIVATION_ENROLL_TRANSPORT", "SYNC_ACTIVATION_ENROLL_INVALID", "SYNC_ACTIVATION_ENROLL_OTHER",
    "SYNC_ACTIVATION_PULL_AUTH", "SYNC_ACTIVATION_PULL_CONFLICT", "SYNC_ACTIVATION_PULL_DENIED",
    "SYNC_ACTIVATION_PULL_TRANSPORT", "SYNC_ACTIVATION_PULL_INVALID", "SYNC_ACTIVATION_PULL_OTHER",
    "SYNC_ACTIVATION_PUSH_AUTH", "SYNC_ACTIVATION_PUSH_CONFLICT", "SYNC_ACTIVATION_PUSH_DENIED",
    "SYNC_ACTIVATION_PUSH_TRANSPORT", "SYNC_ACTIVATION_PUSH_INVALID", "SYNC_ACTIVATION_PUSH_OTHER",
    "SYNC_SETTLE_REQUEST_INVALID", "SYNC_SETTLE_INTENT_UNKNOWN", "SYNC_SETTLE_INTENT_EXPIRED",
    "SYNC_SETTLE_STATUS_FAILED", "SYNC_SETTLE_ACCOUNT_CHANGED", "SYNC_SETTLE_GENERATION_CHANGED",
    "SYNC_SETTLE_OWNER_FAILED", "SYNC_SETTLE_OUTCOME_REJECTED", "SYNC_SETTLE_INGRESS_REJECTED",
    "SYNC_SETTLE_REPLY_REJECTED", "SYNC_PREPARE_STATUS_FAILED", "SYNC_PREPARE_OWNER_FAILED",
    "SYNC_PREPARE_INTENT_INVALID", "SYNC_PREPARE_INTENT_DUPLICATE", "SYNC_SETTLE_UI_STALE_MISSING",
    "SYNC_SETTLE_UI_STALE_ACCOUNT", "SYNC_SETTLE_UI_STALE_GENERATION", "SYNC_SETTLE_UI_EXPIRED",
    "SYNC_SETTLE_UI_NATIVE_FAILED", "SYNC_SETTLE_UI_OUTCOME_REJECTED"};

template <std::size_t N>
std::string_view Within(const std::array<std::string_view, N>& set, std::string_view v, std::string_view other) {
  return std::find(set.begin(), set.end(), v) != set.end() ? v : other;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Code points of valid UTF-8, or none when it is not.
std::optional<std::size_t> Runes(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return std::nullopt;
    }
    i += len;
    ++n;
  }
  return n;
}

}  // namespace

std::optional<desktopLoginCompositionOutcome> DegradedLoginOutcome(const Error& err) {
  if (Is(err, signin::ErrCustodyUnavailable())) return desktopLoginCompositionOutcome{"degraded", "custodyUnavailable"};
  if (Is(err, identity::ErrJournalBlocked())) return desktopLoginCompositionOutcome{"degraded", "journalBlocked"};
  return std::nullopt;
}

Result<signin::NativeIDResult> denyingLoginProvider::AcquireBackendIDToken(const Context&, const signin::SilentRequest&) {
  return Fail(signin::ErrContractUnavailable());
}
Result<signin::NativeIDResult> denyingLoginProvider::BeginInteractive(const Context&, const signin::InteractiveRequest&) {
  return Fail(signin::ErrContractUnavailable());
}
Status denyingLoginProvider::CancelAttempt(const Context&, const signin::Epoch&, const signin::AttemptID&) {
  return Ok();
}
Result<signin::PurgeReceipt> denyingLoginProvider::SignOut(const Context&, const signin::SignOutRequest&) {
  return Fail(signin::ErrPurgePending());
}

void denyingLoginProvider::RefuseResult(const Context&, const signin::NativeIDResult&) {}

Result<uiprocessor::LoginProjection> LoginProjectionOf(const identity::LoginStatus& status) {
  const bool state = status.State == "signedOut" || status.State == "signedIn" || status.State == "refreshRequired";
  const auto runes = Runes(status.DisplayLabel);
  const bool label = status.DisplayLabel.empty() || (runes && *runes <= kMaxLabelRunes);
  if (!state || status.AccountEpoch > kMaxPageInteger || !label) return Fail(ErrInvalidLoginProjection());
  return uiprocessor::LoginProjection{status.State, status.AccountEpoch, status.DisplayLabel};
}

Result<uiprocessor::LoginProjection> loginSnapshot(identity::LoginIdentity* identity) {
  if (identity == nullptr) return Fail(ErrInvalidLoginProjection());
  return LoginProjectionOf(identity->Status());
}

uiprocessor::SyncV3Status UnownedSyncSnapshot() {
  uiprocessor::SyncV3Status s;
  s.AccountEpoch = 0;
  s.State = "disabled";
  s.RequestedEnabled = false;
  s.SnapshotGeneration = 1;
  return s;
}

std::string SyncFailureLine(std::string_view stage, std::string_view category, std::string_view code) {
  const std::string_view written = Within(kCodes, code, "SYNC_STATUS_UNKNOWN");
  std::string_view operation = "sync.status";
  if (StartsWith(written, "SYNC_SETTLE_") || StartsWith(written, "SYNC_ACTIVATION_")) {
    operation = "sync.settle";
  } else if (StartsWith(written, "SYNC_PREPARE_")) {
    operation = "sync.prepare";
  } else if (StartsWith(written, "SYNC_OPEN_")) {
    operation = "sync.account_open";
  }
  return fmt::format("KIV_CONNECT_SYNC_FAILURE operation={} stage={} category={} code={}\n", operation,
                     Within(kStages, stage, "unknown"), Within(kCategories, category, "unknown"), written);
}

void writeSyncFailure(const std::function<void(std::string)>& writer, std::string_view stage,
                      std::string_view category, std::string_view code) {
  if (writer) writer(SyncFailureLine(stage, category, code));
}

std::optional<Error> fixedLoginSettlementError(const std::optional<Error>& err) {
  if (!err) return std::nullopt;
  if (Is(*err, signin::ErrAttemptTimedOut()) || Is(*err, DeadlineExceeded())) {
    return nativeconnect::NewFixedSettlementError("CONTEXT_DEADLINE", err);
  }
  if (Is(*err, signin::ErrAttemptCancelled()) || Is(*err, Canceled())) {
    return nativeconnect::NewFixedSettlementError("ATTEMPT_CANCELLED", err);
  }
  return err;
}

Result<std::shared_ptr<identity::LoginIdentity>> OpenLoginIdentity(const LoginIdentityFactory& factory,
                                                                   std::string_view product_namespace,
                                                                   const std::string& data_dir,
                                                                   std::shared_ptr<signin::AuthProvider> provider) {
  if (!provider) provider = std::make_shared<denyingLoginProvider>();
  if (factory) return factory(product_namespace, data_dir, std::move(provider));
  return identity::NewPlatformIdentityOwner(product_namespace, data_dir, std::move(provider));
}

}  // namespace kiv::clients::desktop
