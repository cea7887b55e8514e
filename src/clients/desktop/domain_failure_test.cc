#include "clients/desktop/domain_failure.h"

#include <string>

#include <gtest/gtest.h>

#include "clients/desktopstate/neighbours.h"
#include "clients/engine/engine.h"

namespace kiv::clients::desktop {
namespace {

Error Wrapped(std::string text) { return Error::Wrap("while acting: ", Error::New(std::move(text))); }

Error DeleteRefused(std::int64_t stage) {
  return Error::Wrap("profile delete: ", Error::New("refused").WithPayload(desktopstate::profileDeleteRefusal{stage}));
}

TEST(DomainFailureTest, OneRowACode) {
  struct Row {
    Error err;
    std::string klass, code;
    bool retryable;
  } rows[] = {
      {Error::New("DOCUMENT_AUTHORITY_REVOKED"), "authorization", "PROFILE_DELETE_AUTHORITY_RETIRED", true},
      {Wrapped("session already active"), "conflict", "SESSION_ALREADY_ACTIVE", false},
      {Error::New("STREAM_CREDENTIAL_SAVED_PIN_CLEAR_FAILED"), "internal", "STREAM_CREDENTIAL_SAVED_PIN_CLEAR_FAILED",
       false},
      {Error::New("SESSION_NOT_RETRYABLE"), "conflict", "SESSION_NOT_RETRYABLE", false},
      {Error::New("signInRequired"), "authorization", "SIGN_IN_REQUIRED", false},
      {Wrapped("provider integration unavailable"), "unavailable", "PROVIDER_UNAVAILABLE", false},
      {Error::New("not-signed-in/session-lapsed"), "authorization", "ACCOUNT_AUTHORITY_REVOKED", false},
      // The two "%w" forms come before the row of the error they wrap.
      {Error::Wrap("RDP_CONFIGURATION_UNAVAILABLE: ", Error::New("UNSUPPORTED_SSH_SETTING")), "unavailable",
       "RDP_CONFIGURATION_UNAVAILABLE", false},
      {Error::Wrap("INVALID_RDP_PROFILE: ", Error::New("INVALID_SSH_PROFILE")), "validation", "INVALID_RDP_PROFILE",
       false},
      {Error::New("UNSUPPORTED_VNC_SETTING"), "unavailable", "UNSUPPORTED_VNC_SETTING", false},
      {Error::New("INVALID_VNC_PROFILE"), "validation", "INVALID_VNC_PROFILE", false},
      {Error::New("UNSUPPORTED_SSH_SETTING"), "unavailable", "UNSUPPORTED_SSH_SETTING", false},
      {Error::New("TARGET_UNAVAILABLE"), "unavailable", "TARGET_UNAVAILABLE", false},
      {Error::New("INVALID_SSH_PROFILE"), "validation", "INVALID_SSH_PROFILE", false},
      {Wrapped("invalid library"), "validation", "INVALID_SSH_PROFILE", false},
      {Error::New("profile local trust cleanup pending"), "internal", "PROFILE_TRUST_CLEANUP_PENDING", true},
      {Error::New("invalid profile delete"), "validation", "INVALID_PROFILE_DELETE", false},
      {Error::New("profile session close failed"), "conflict", "PROFILE_SESSION_CLOSE_FAILED", true},
      {Error::New("profile credential cleanup pending"), "internal", "PROFILE_CREDENTIAL_CLEANUP_PENDING", true},
      {Error::New("device credential revision changed"), "conflict", "DEVICE_CREDENTIAL_REVISION_CONFLICT", true},
      {Error::New("LIBRARY_REVISION_CONFLICT"), "conflict", "LIBRARY_REVISION_CONFLICT", true},
      {Error::New("PAIRED_HOST_RDP_NOT_ADVERTISED"), "unavailable", "PAIRED_HOST_RDP_NOT_ADVERTISED", false},
      {Error::New("PAIRED_HOST_RDP_CREDENTIAL_REQUIRED"), "unavailable", "PAIRED_HOST_RDP_CREDENTIAL_REQUIRED", false},
      {Error::New("invalid or unavailable credential"), "unavailable", "CREDENTIAL_UNAVAILABLE", false},
      {Error::New("vault locked"), "authorization", "VAULT_LOCKED", false},
      {Error::New("vault unlock failed"), "authorization", "VAULT_UNLOCK_FAILED", true},
      {Error::New("vault already open or recovery required"), "conflict", "VAULT_BUSY", true},
      {Wrapped("NATIVE_INTERACTION_BUSY"), "conflict", "VAULT_BUSY", true},
      {Error::New("NATIVE_SECURE_INPUT_FAILED"), "validation", "NATIVE_SECURE_INPUT_FAILED", true},
      {Error::New("session control queue full"), "unavailable", "SESSION_LIMIT_REACHED", true},
      {Error::New("session generation is no longer current"), "conflict", "SESSION_GENERATION_CHANGED", true},
      {Error::New("session not found"), "unavailable", "SESSION_NOT_FOUND", false},
      {Error::New("HOST_KEY_PROMPT_UNAVAILABLE"), "conflict", "HOST_KEY_PROMPT_EXPIRED", false},
      {Error::New("SNAPSHOT_CURSOR_EXPIRED"), "conflict", "SNAPSHOT_CURSOR_EXPIRED", true},
      // A stream-credential outcome wins over every row.
      {Error::Wrap("vault locked: ", engine::NewOpenError(engine::Outcome{"STREAM_NOT_READY", {}})), "unavailable",
       "STREAM_NOT_READY", false},
      // Profile-delete refusals by stage, when no row matched.
      {DeleteRefused(2), "internal", "PROFILE_DELETE_PLACEMENT_REFUSED", false},
      {DeleteRefused(5), "internal", "PROFILE_DELETE_STORAGE_REFUSED", false},
      {DeleteRefused(19), "internal", "PROFILE_DELETE_STORAGE_REFUSED", false},
      {DeleteRefused(7), "internal", "PROFILE_DELETE_BINDING_UNAVAILABLE", false},
      {DeleteRefused(10), "internal", "PROFILE_DELETE_CUSTODY_UNAVAILABLE", false},
      {DeleteRefused(11), "internal", "PROFILE_DELETE_PIN_UNAVAILABLE", false},
      {DeleteRefused(12), "internal", "PROFILE_DELETE_TRUST_STAGING_REFUSED", false},
      {DeleteRefused(17), "internal", "PROFILE_DELETE_TRUST_STAGING_REFUSED", false},
      {DeleteRefused(3), "internal", "PROFILE_DELETE_REFUSED", false},
      {Error::Wrap("delete: ", Error::New("profile session close failed")
                                    .WithPayload(desktopstate::profileDeleteRefusal{2})),
       "conflict", "PROFILE_SESSION_CLOSE_FAILED", true},
      // Anything else, its own text never shown.
      {Error::New("password=hunter2 rejected by host"), "internal", "CLIENT_OPERATION_FAILED", false},
      {Error::New("session already active!"), "internal", "CLIENT_OPERATION_FAILED", false},
      {Error::New("RDP_CONFIGURATION_UNAVAILABLE: nothing wrapped"), "internal", "CLIENT_OPERATION_FAILED", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.err.Text());
    DesktopDomainFailure failure = domainFailure(row.err);
    EXPECT_EQ(failure.Class, row.klass);
    EXPECT_EQ(failure.Code, row.code);
    EXPECT_EQ(failure.Retryable, row.retryable);
  }
}

}  // namespace
}  // namespace kiv::clients::desktop
