#include "clients/ruri/outcome.h"

#include <array>
#include <mutex>
#include <utility>

#include "clients/clientdiagnostics/rows.h"
#include "clients/credentials/errors.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/locks.h"
#include "clients/signin/errors.h"
#include "clients/vault/store/store.h"
#include "p2p/outbound/policy.h"

namespace kiv::clients::ruri {
namespace {

constexpr std::string_view kTransportLost = "KIV_RURI_TRANSPORT_LOST";
constexpr std::string_view kHostOffline = "KIV_RURI_HOST_OFFLINE";
constexpr std::string_view kHostUnavailable = "KIV_RURI_HOST_UNAVAILABLE";
constexpr std::string_view kAccessRevoked = "KIV_RURI_ACCESS_REVOKED";
constexpr std::string_view kSharingStopped = "KIV_RURI_SHARING_STOPPED";
constexpr std::string_view kNativeResume = "KIV_RURI_NATIVE_CONSOLE_RESUME_NOT_PERMITTED";
constexpr std::string_view kNativeResumeEvent = "native-console-resume-not-permitted";

// Client diagnostics numbers of a "connect-err" event.
constexpr std::uint8_t kConnectErrStage = 30;
constexpr std::uint8_t kConnectErrError = 7;
constexpr std::uint8_t kOfflineCause = 28;
constexpr std::uint8_t kOtherCause = 29;

struct OutboundRow {
  const Error& (*error)();
  std::string_view code;
};

// Built once, in this order: the first row whose error is in the chain wins.
const std::array<OutboundRow, 9>& OutboundFailureCodes() {
  namespace o = p2p::outbound;
  static const std::array<OutboundRow, 9> rows{{
      {o::ErrProxyAuthRequired, "KIV_RURI_PROXY_AUTH_REQUIRED"},
      {o::ErrProxyAuthUnsupported, "KIV_RURI_PROXY_AUTH_UNSUPPORTED"},
      {o::ErrProxyUnavailable, "KIV_RURI_PROXY_BLOCKED"},
      {o::ErrProxyTLSUntrusted, "KIV_RURI_PROXY_TLS_UNTRUSTED"},
      {o::ErrServiceTLSRejected, "KIV_RURI_SERVICE_TLS_REJECTED"},
      {o::ErrTURNS443Unavailable, "KIV_RURI_RELAY_UNAVAILABLE"},
      {o::ErrStrictPolicyConflict, "KIV_RURI_PROXY_POLICY_CONFLICT"},
      {o::ErrInvalidProxyConfiguration, "KIV_RURI_PROXY_CONFIGURATION_INVALID"},
      {o::ErrUnsupportedProxyScheme, "KIV_RURI_PROXY_CONFIGURATION_INVALID"},
  }};
  return rows;
}

constexpr std::array<std::string_view, 10> kStreamCodes = {
    "STREAM_NOT_READY",         "STREAM_CREDENTIAL_EXPIRED",  "STREAM_DEVICE_REVOKED",
    "STREAM_NLA_FAILED",        "STREAM_CERT_MISMATCH",       "STREAM_CREDENTIAL_DENIED",
    "STREAM_CREDENTIAL_CUSTODY", "STREAM_GENERATION_CHANGED", "STREAM_CREDENTIAL_PROTOCOL",
    "STREAM_CREDENTIAL_UNSUPPORTED",
};

engine::Outcome Coded(std::string_view code) {
  engine::Outcome out;
  out.Code = engine::OutcomeCode(code);
  return out;
}

}  // namespace

kiv::Error NewReconnectFailure(std::string_view code) {
  return Error::New(std::string(code)).WithPayload(ReconnectFailure{engine::OutcomeCode(code)});
}

bool IsStreamOutcomeCode(std::string_view code) {
  for (std::string_view c : kStreamCodes) {
    if (c == code) return true;
  }
  return engine::IsStreamCustodyOutcome(code);
}

engine::Outcome NetworkOutcome(const std::optional<Error>& err) {
  if (!err) return {};
  const Error& e = *err;
  if (engine::Outcome stream = engine::StreamCredentialOutcome(e); !stream.Code.empty()) return stream;
  if (const ReconnectFailure* f = As<ReconnectFailure>(e)) return Coded(f->code);
  if (Is(e, ErrAccessRevoked())) return Coded(kAccessRevoked);
  if (Is(e, ErrTargetNoLongerShared())) return Coded(kSharingStopped);
  if (Is(e, ErrPairingStale())) return Coded("KIV_RURI_PIN_SUPERSEDED");
  if (Is(e, vault::ErrLocked())) return Coded("KIV_RURI_VAULT_LOCKED");
  if (Is(e, signin::ErrSignInAgain()) || Is(e, signin::ErrSessionLapsed()) ||
      Is(e, signin::ErrTokenProviderUnavailable())) {
    return Coded("KIV_RURI_SIGN_IN_REQUIRED");
  }
  if (Is(e, credentials::ErrInvalidCredential())) return Coded("authenticationFailed");
  for (const OutboundRow& row : OutboundFailureCodes()) {
    if (Is(e, row.error())) return Coded(row.code);
  }
  return {};
}

engine::OutcomeCode NetworkFailureCode(const engine::Outcome& outcome) {
  const std::string_view code = outcome.Code;
  if (code == kSharingStopped || IsStreamOutcomeCode(code)) return outcome.Code;
  for (const OutboundRow& row : OutboundFailureCodes()) {
    if (row.code == code) return outcome.Code;
  }
  return {};
}

engine::OutcomeCode ClassifyReconnectEvent(std::string_view kind, std::string_view detail) {
  if (kind == detail && IsStreamOutcomeCode(kind)) return engine::OutcomeCode(kind);
  if (kind == "ice" || kind == "timeout") return engine::OutcomeCode(kTransportLost);
  if (kind == "revoked") return engine::OutcomeCode(kAccessRevoked);
  if (kind == "identity") return "KIV_RURI_IDENTITY_UNVERIFIED";
  if (kind == "connect-err") {
    if (detail == kNativeResumeEvent) return engine::OutcomeCode(kNativeResume);
    if (detail == "offline") return engine::OutcomeCode(kHostOffline);
    return engine::OutcomeCode(kHostUnavailable);
  }
  if (kind == kNativeResumeEvent) return engine::OutcomeCode(kNativeResume);
  if (kind == "lease-tick-skipped") return {};
  return engine::OutcomeCode(kHostUnavailable);
}

Recovery RecoveryFor(const engine::Outcome& outcome) {
  struct Row {
    std::string_view code;
    std::string_view state;
    std::string_view reason;
  };
  static constexpr std::array<Row, 25> kTable{{
      {"KIV_RURI_ACCESS_REVOKED", "blocked", "accessRevoked"},
      {"KIV_RURI_SHARING_STOPPED", "blocked", "unavailable"},
      {"KIV_RURI_PIN_SUPERSEDED", "stopped", "pinSuperseded"},
      {"KIV_RURI_VAULT_LOCKED", "blocked", "vaultLocked"},
      {"KIV_RURI_SIGN_IN_REQUIRED", "blocked", "signInRequired"},
      {"authenticationFailed", "blocked", "credentialRequired"},
      {"KIV_RURI_TRANSPORT_LOST", "offline", "transportLost"},
      {"KIV_RURI_IDENTITY_UNVERIFIED", "blocked", "identityUnverified"},
      {"KIV_RURI_HOST_OFFLINE", "offline", "hostUnavailable"},
      {"KIV_RURI_NATIVE_CONSOLE_RESUME_NOT_PERMITTED", "blocked", "unavailable"},
      {"KIV_RURI_HOST_UNAVAILABLE", "blocked", "unavailable"},
      {"KIV_RURI_PROXY_AUTH_REQUIRED", "blocked", "unavailable"},
      {"KIV_RURI_PROXY_AUTH_UNSUPPORTED", "blocked", "unavailable"},
      {"KIV_RURI_PROXY_BLOCKED", "blocked", "unavailable"},
      {"KIV_RURI_PROXY_TLS_UNTRUSTED", "blocked", "trustRequired"},
      {"KIV_RURI_SERVICE_TLS_REJECTED", "blocked", "trustRequired"},
      {"KIV_RURI_RELAY_UNAVAILABLE", "blocked", "unavailable"},
      {"KIV_RURI_PROXY_POLICY_CONFLICT", "blocked", "unavailable"},
      {"KIV_RURI_PROXY_CONFIGURATION_INVALID", "blocked", "unavailable"},
      {"STREAM_NOT_READY", "offline", "hostUnavailable"},
      {"STREAM_CREDENTIAL_EXPIRED", "offline", "hostUnavailable"},
      {"STREAM_DEVICE_REVOKED", "blocked", "accessRevoked"},
      {"closed", "stopped", "none"},
      {"cancelled", "stopped", "none"},
      {"certificateInvalid", "blocked", "trustRequired"},
      // The other stream codes and the custody family have the default recovery.
  }};
  for (const Row& row : kTable) {
    if (row.code == outcome.Code) return {std::string(row.state), std::string(row.reason)};
  }
  return {"blocked", "unavailable"};
}

std::string ruriDiagnosticReason(const std::optional<Error>& err) {
  if (!err) return "none";
  if (Is(*err, ErrAccessRevoked())) return "access-revoked";
  if (Is(*err, ErrAuthorityRetired())) return "retired";
  if (Is(*err, ErrPairingStale())) return "stale";
  return "unavailable";
}

networkStatus::networkStatus(Context connection_trace)
    : connection_trace_(std::move(connection_trace)), mu_(kRankNetworkStatus, "ruri network status") {}

void networkStatus::state(std::string_view link_state) {
  std::lock_guard lock(mu_);
  if (link_state == "closed") {
    if (cause_.empty() && !terminal_ && !ended_in_order_) cause_ = engine::OutcomeCode(kTransportLost);
  } else if (link_state == "connected-relay") {
    selected_ = "ruri-relay";
  } else if (link_state == "connected-direct") {
    selected_ = "ruri-direct";
  }
}

void networkStatus::BridgeClosed(std::string_view side, std::string_view operation, std::string_view reason) {
  const bool consumer_left = side == "local-socket" && operation == "read" && reason == "eof";
  const bool host_ended = side == "ruri-peer" && operation == "fin";
  if (!consumer_left && !host_ended) return;
  std::lock_guard lock(mu_);
  ended_in_order_ = true;
}

void networkStatus::OwnerEnded() {
  std::lock_guard lock(mu_);
  ended_in_order_ = true;
}

void networkStatus::optional(const Error& err) {
  if (NetworkOutcome(err).Code.empty()) return;
  Error reduced = p2p::outbound::RedactError(err);
  std::lock_guard lock(mu_);
  if (!optional_error_ || optional_error_->SameAs(p2p::outbound::ErrTURNS443Unavailable())) {
    optional_error_ = std::move(reduced);
  }
}

void networkStatus::terminalErr(const Error& err) {
  Error reduced = p2p::outbound::RedactError(err);
  if (NetworkOutcome(reduced).Code.empty()) return;
  std::lock_guard lock(mu_);
  if (!terminal_) terminal_ = std::move(reduced);
}

void networkStatus::fail(std::string_view kind, std::string_view detail) {
  const engine::OutcomeCode code = ClassifyReconnectEvent(kind, detail);
  std::lock_guard lock(mu_);
  if (kind == "connect-err") {
    clientdiagnostics::Row row;
    row.Stage = kConnectErrStage;
    row.Error = kConnectErrError;
    const bool offline = code == kHostOffline;
    row.Cause = offline ? kOfflineCause : kOtherCause;
    row.Presence = offline ? 1 : 2;
    clientdiagnostics::Record(&connection_trace_, row);
  }
  if (code.empty() || terminal_) return;
  if (code == kTransportLost) {
    if (cause_.empty()) cause_ = code;
    if (selected_.empty() && optional_error_) terminal_ = optional_error_;
    return;
  }
  if (cause_.empty() || cause_ == kTransportLost || cause_ == kHostOffline) cause_ = code;
}

std::optional<Error> networkStatus::NetworkError() {
  std::lock_guard lock(mu_);
  if (terminal_) return terminal_;
  if (!cause_.empty()) return NewReconnectFailure(cause_);
  return std::nullopt;
}

engine::Outcome networkStatus::OptionalOutcome() {
  std::optional<Error> err;
  {
    std::lock_guard lock(mu_);
    err = optional_error_;
  }
  return NetworkOutcome(err);
}

std::string networkStatus::Selected() {
  std::lock_guard lock(mu_);
  return selected_;
}

}  // namespace kiv::clients::ruri
