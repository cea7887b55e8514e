// The sign-in provider: the client's adapter to the identity provider of the online service, a
// public client of it through `signInClient`. It gives the identity runtime an ID token for the
// user (interactively or silently), an access token for the backend API, the cancellation of one
// attempt and the removal of the account from the token cache at sign-out.
//
// Every failure leaves the provider as one of the identity runtime's error values, chosen by the
// failure classification (classify.h); the ID-token operations also write one diagnostic line
// for it. Any number of tasks call the provider at once; `mu_` guards only the attempt
// bookkeeping and is never held across a library call, a wait or a cancel function.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/diag/sink.h"
#include "clients/signin/library.h"
#include "clients/signin/records.h"

namespace kiv::clients::signin {

// "api://" + id + "/p2p.connect": the one scope the provider requests.
std::string BackendScope(std::string_view backend_application_id);

// The redirect URI of the interactive sign-in.
inline constexpr std::string_view kRedirectURI = "http://localhost";

class SignInProvider final : public AuthProvider, public ResourceTokenProvider {
 public:
  // `failure_log` null writes no lines.
  SignInProvider(std::unique_ptr<signInClient> client, std::string backend_scope, diag::Sink* failure_log)
      : client_(std::move(client)), backend_scope_(std::move(backend_scope)), failureLog_(failure_log) {}

  Result<NativeIDResult> BeginInteractive(const Context& ctx, const InteractiveRequest& request) override;
  Result<NativeIDResult> AcquireBackendIDToken(const Context& ctx, const SilentRequest& request) override;
  Result<NativeAccessResult> AcquireAccessToken(const Context& ctx, const ResourceTokenRequest& request) override;
  Status CancelAttempt(const Context& ctx, const Epoch& epoch, const AttemptID& attempt) override;
  Result<PurgeReceipt> SignOut(const Context& ctx, const SignOutRequest& request) override;
  void RefuseResult(const Context& ctx, const NativeIDResult& result) override;

  // Pauses after the first and second transient failures of a silent acquisition.
  static constexpr Duration kFirstRetryPause = std::chrono::milliseconds(250);
  static constexpr Duration kSecondRetryPause = std::chrono::milliseconds(500);
  static constexpr Duration kSignOutTimeout = std::chrono::seconds(10);

 private:
  struct Begun {
    Context ctx;
  };
  Result<Begun> begin(const Context& ctx, Time deadline, const Epoch& epoch, const AttemptID& attempt);
  Status finish(const Context& derived, const AttemptID& attempt);
  Result<std::optional<LibraryAccount>> account(const Context& ctx, const std::string& identifier);
  Result<AuthResult> acquireSilent(const Context& ctx, bool force, const LibraryAccount& account);
  Result<AuthResult> acquireSilentIDToken(const Context& ctx, bool force, const LibraryAccount& account);
  Result<NativeIDResult> ValidIDResult(const AuthResult& result, const Epoch& epoch, const AttemptID& attempt,
                                       const CustodyPermit& permit) const;
  void logFailure(std::string_view operation, std::string_view stage, const Error& err) const;
  // A result handed out: its attempt's cache write is remembered for RefuseResult. A result
  // refused here: that write is undone at once.
  Result<NativeIDResult> HandOut(const AuthResult& result, Result<NativeIDResult> valid);
  void retract(const Context& ctx, const AuthResult& result);

  std::unique_ptr<signInClient> client_;
  std::string backend_scope_;
  std::mutex mu_;
  std::map<AttemptID, std::shared_ptr<Canceler>> active_;
  std::set<AttemptID> retired_;
  // The cache write behind the last result handed out for each home-account id.
  struct Issued {
    AttemptID attempt{};
    uint64_t written = 0;
  };
  std::map<std::string, Issued> issued_;
  diag::Sink* failureLog_;
};

}  // namespace kiv::clients::signin
