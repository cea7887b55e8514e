// The desktop client's sign-in front, the parts that stand without its login product: the
// outcome the composition reports to the platform hook, the sign-in and sync projections the UI
// command processor reads, the sync failure line, the fixed settlement errors of a sign-in, the
// refusing identity provider used when no provider is available, and the opening of the sign-in
// identity with the two failures that only degrade the start.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "clients/identity/coordinator.h"
#include "clients/identity/owner.h"
#include "clients/signin/records.h"
#include "clients/uiprocessor/signin.h"

namespace kiv::clients::desktop {

// "invalid login projection"
const Error& ErrInvalidLoginProjection();
// "login provider assembly mismatch"
const Error& ErrLoginProviderAssemblyMismatch();

// What became of the sign-in composition: "disabled" (no sign-in namespace, or nothing to build
// it with), "degraded" (its custody or session journal is unavailable: the client runs without
// sign-in) or "ready".
struct desktopLoginCompositionOutcome {
  std::string State = "disabled";
  std::string Reason;  // empty, "journalBlocked" or "custodyUnavailable"
};

// The outcome of a sign-in composition that failed: "degraded" with its reason for "identity
// custody unavailable" and "identity session journal blocked" (also wrapped), none for any
// other failure, which stops the start.
std::optional<desktopLoginCompositionOutcome> DegradedLoginOutcome(const Error& err);

// An identity provider that refuses every sign-in ("identity contract unavailable") and every
// sign-out ("identity purge pending"); cancelling an attempt succeeds.
class denyingLoginProvider final : public signin::AuthProvider {
 public:
  Result<signin::NativeIDResult> AcquireBackendIDToken(const Context& ctx, const signin::SilentRequest& request) override;
  Result<signin::NativeIDResult> BeginInteractive(const Context& ctx, const signin::InteractiveRequest& request) override;
  Status CancelAttempt(const Context& ctx, const signin::Epoch& epoch, const signin::AttemptID& attempt) override;
  Result<signin::PurgeReceipt> SignOut(const Context& ctx, const signin::SignOutRequest& request) override;
  // It hands out no result, so none is refused.
  void RefuseResult(const Context& ctx, const signin::NativeIDResult& result) override;
};

// The sign-in projection of an identity's status: valid for the states "signedOut", "signedIn"
// and "refreshRequired", an account epoch up to 2^53-1 and a display label of at most 256 code
// points; otherwise (or without an identity) "invalid login projection".
Result<uiprocessor::LoginProjection> loginSnapshot(identity::LoginIdentity* identity);
Result<uiprocessor::LoginProjection> LoginProjectionOf(const identity::LoginStatus& status);

// The sync projection without a sync owner: "disabled", snapshot generation 1.
uiprocessor::SyncV3Status UnownedSyncSnapshot();

// "KIV_CONNECT_SYNC_FAILURE operation=%s stage=%s category=%s code=%s\n": an unlisted stage or
// category is written "unknown", an unlisted code "SYNC_STATUS_UNKNOWN"; the operation follows
// the written code. Empty without a line.
std::string SyncFailureLine(std::string_view stage, std::string_view category, std::string_view code);
// The line handed to the writer; nothing without one.
void writeSyncFailure(const std::function<void(std::string)>& writer, std::string_view stage,
                      std::string_view category, std::string_view code);

// A sign-in's error as the page may see it: a timed-out or deadline-expired attempt becomes the
// fixed settlement error "CONTEXT_DEADLINE", a cancelled one "ATTEMPT_CANCELLED"; anything else
// unchanged.
std::optional<Error> fixedLoginSettlementError(const std::optional<Error>& err);

// The sign-in identity of the namespace, the data root and the provider (a refusing provider
// when none is given), through `factory` or, without one, the platform's identity owner.
using LoginIdentityFactory = std::function<Result<std::shared_ptr<identity::LoginIdentity>>(
    std::string_view product_namespace, const std::string& data_dir, std::shared_ptr<signin::AuthProvider> provider)>;
Result<std::shared_ptr<identity::LoginIdentity>> OpenLoginIdentity(const LoginIdentityFactory& factory,
                                                                   std::string_view product_namespace,
                                                                   const std::string& data_dir,
                                                                   std::shared_ptr<signin::AuthProvider> provider);

}  // namespace kiv::clients::desktop
