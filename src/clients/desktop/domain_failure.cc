#include "clients/desktop/domain_failure.h"

#include <string_view>

#include "clients/desktopstate/neighbours.h"
#include "clients/engine/engine.h"

namespace kiv::clients::desktop {

namespace {

struct FailureRow {
  std::string_view text;
  bool prefix;  // the text is a "...: %w" form: the error's text begins with it and it wraps a cause
  std::string_view klass;
  std::string_view code;
  bool retryable;
};

constexpr FailureRow kRows[] = {
    {"DOCUMENT_AUTHORITY_REVOKED", false, "authorization", "PROFILE_DELETE_AUTHORITY_RETIRED", true},
    {"session already active", false, "conflict", "SESSION_ALREADY_ACTIVE", false},
    {"STREAM_CREDENTIAL_SAVED_PIN_CLEAR_FAILED", false, "internal", "STREAM_CREDENTIAL_SAVED_PIN_CLEAR_FAILED", false},
    {"SESSION_NOT_RETRYABLE", false, "conflict", "SESSION_NOT_RETRYABLE", false},
    {"signInRequired", false, "authorization", "SIGN_IN_REQUIRED", false},
    {"provider integration unavailable", false, "unavailable", "PROVIDER_UNAVAILABLE", false},
    {"not-signed-in/session-lapsed", false, "authorization", "ACCOUNT_AUTHORITY_REVOKED", false},
    {"RDP_CONFIGURATION_UNAVAILABLE: ", true, "unavailable", "RDP_CONFIGURATION_UNAVAILABLE", false},
    {"INVALID_RDP_PROFILE: ", true, "validation", "INVALID_RDP_PROFILE", false},
    {"UNSUPPORTED_VNC_SETTING", false, "unavailable", "UNSUPPORTED_VNC_SETTING", false},
    {"INVALID_VNC_PROFILE", false, "validation", "INVALID_VNC_PROFILE", false},
    {"UNSUPPORTED_SSH_SETTING", false, "unavailable", "UNSUPPORTED_SSH_SETTING", false},
    {"TARGET_UNAVAILABLE", false, "unavailable", "TARGET_UNAVAILABLE", false},
    {"INVALID_SSH_PROFILE", false, "validation", "INVALID_SSH_PROFILE", false},
    {"invalid library", false, "validation", "INVALID_SSH_PROFILE", false},
    {"profile local trust cleanup pending", false, "internal", "PROFILE_TRUST_CLEANUP_PENDING", true},
    {"invalid profile delete", false, "validation", "INVALID_PROFILE_DELETE", false},
    {"profile session close failed", false, "conflict", "PROFILE_SESSION_CLOSE_FAILED", true},
    {"profile credential cleanup pending", false, "internal", "PROFILE_CREDENTIAL_CLEANUP_PENDING", true},
    {"device credential revision changed", false, "conflict", "DEVICE_CREDENTIAL_REVISION_CONFLICT", true},
    {"LIBRARY_REVISION_CONFLICT", false, "conflict", "LIBRARY_REVISION_CONFLICT", true},
    {"PAIRED_HOST_RDP_NOT_ADVERTISED", false, "unavailable", "PAIRED_HOST_RDP_NOT_ADVERTISED", false},
    {"PAIRED_HOST_RDP_CREDENTIAL_REQUIRED", false, "unavailable", "PAIRED_HOST_RDP_CREDENTIAL_REQUIRED", false},
    {"invalid or unavailable credential", false, "unavailable", "CREDENTIAL_UNAVAILABLE", false},
    {"vault locked", false, "authorization", "VAULT_LOCKED", false},
    {"vault unlock failed", false, "authorization", "VAULT_UNLOCK_FAILED", true},
    {"vault already open or recovery required", false, "conflict", "VAULT_BUSY", true},
    {"NATIVE_INTERACTION_BUSY", false, "conflict", "VAULT_BUSY", true},
    {"NATIVE_SECURE_INPUT_FAILED", false, "validation", "NATIVE_SECURE_INPUT_FAILED", true},
    {"session control queue full", false, "unavailable", "SESSION_LIMIT_REACHED", true},
    {"session generation is no longer current", false, "conflict", "SESSION_GENERATION_CHANGED", true},
    {"session not found", false, "unavailable", "SESSION_NOT_FOUND", false},
    {"HOST_KEY_PROMPT_UNAVAILABLE", false, "conflict", "HOST_KEY_PROMPT_EXPIRED", false},
    {"SNAPSHOT_CURSOR_EXPIRED", false, "conflict", "SNAPSHOT_CURSOR_EXPIRED", true},
};

bool RowMatches(const FailureRow& row, const Error& err) {
  const std::string& text = err.Text();
  if (row.prefix ? (text.starts_with(row.text) && !err.Causes().empty()) : text == row.text) return true;
  for (const Error& cause : err.Causes()) {
    if (RowMatches(row, cause)) return true;
  }
  return false;
}

std::string_view DeleteStageCode(std::int64_t stage) {
  switch (stage) {
    case 2:
      return "PROFILE_DELETE_PLACEMENT_REFUSED";
    case 5: case 8: case 18: case 19:
      return "PROFILE_DELETE_STORAGE_REFUSED";
    case 6: case 7: case 9:
      return "PROFILE_DELETE_BINDING_UNAVAILABLE";
    case 10:
      return "PROFILE_DELETE_CUSTODY_UNAVAILABLE";
    case 11:
      return "PROFILE_DELETE_PIN_UNAVAILABLE";
    case 12: case 13: case 14: case 15: case 16: case 17:
      return "PROFILE_DELETE_TRUST_STAGING_REFUSED";
    default:
      return "PROFILE_DELETE_REFUSED";
  }
}

}  // namespace

DesktopDomainFailure domainFailure(const Error& err) {
  DesktopDomainFailure failure{"internal", "CLIENT_OPERATION_FAILED", false};
  engine::Outcome stream = engine::StreamCredentialOutcome(err);
  if (!stream.Code.empty()) return DesktopDomainFailure{"unavailable", stream.Code, false};
  for (const FailureRow& row : kRows) {
    if (RowMatches(row, err)) return DesktopDomainFailure{std::string(row.klass), std::string(row.code), row.retryable};
  }
  if (const auto* refusal = As<desktopstate::profileDeleteRefusal>(err)) {
    failure.Code = std::string(DeleteStageCode(refusal->Stage));
  }
  return failure;
}

}  // namespace kiv::clients::desktop
