#include "clients/signin/provider.h"

#include <algorithm>

#include "base/encoding/casefold.h"
#include "clients/signin/classify.h"
#include "clients/signin/errors.h"

namespace kiv::clients::signin {

namespace {

bool AllZero(const AttemptID& id) {
  return std::all_of(id.begin(), id.end(), [](std::byte b) { return b == std::byte{0}; });
}

bool Matches(const AuthResult& result, const sealedAccountHandle& account) {
  return result.Account.home_account_id == account.sdkIdentifier && result.TenantID == account.tenantID &&
         result.ObjectID == account.objectID;
}

}  // namespace

std::string BackendScope(std::string_view backend_application_id) {
  return "api://" + std::string(backend_application_id) + "/p2p.connect";
}

void SignInProvider::logFailure(std::string_view operation, std::string_view stage, const Error& err) const {
  if (failureLog_) failureLog_->WriteLine(FailureLine(operation, stage, err));
}

Result<SignInProvider::Begun> SignInProvider::begin(const Context& ctx, Time deadline, const Epoch& epoch,
                                                    const AttemptID& attempt) {
  if (!client_ || epoch.Generation == 0 || AllZero(attempt) || deadline.IsZero() || ctx.clock().Now() > deadline) {
    return Fail(ErrAttemptCancelled());
  }
  std::lock_guard<std::mutex> hold(mu_);
  if (retired_.count(attempt)) return Fail(ErrAttemptCancelled());
  if (active_.count(attempt)) return Fail(ErrSignInInProgress());
  Clock& clock = ctx.clock();
  auto [derived, cancel] = WithDeadline(ctx, clock.Monotonic() + (deadline - clock.Now()));
  active_.emplace(attempt, std::make_shared<Canceler>(std::move(cancel)));
  return Begun{std::move(derived)};
}

Status SignInProvider::finish(const Context& derived, const AttemptID& attempt) {
  std::shared_ptr<Canceler> cancel;
  bool was_active = false;
  bool was_retired = false;
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (auto it = active_.find(attempt); it != active_.end()) {
      cancel = std::move(it->second);
      active_.erase(it);
      was_active = true;
    }
    was_retired = !retired_.insert(attempt).second;
  }
  bool ended = derived.Done();
  if (cancel) (*cancel)();
  if (was_active && !was_retired && !ended) return Ok();
  return Fail(ErrAttemptCancelled());
}

Status SignInProvider::CancelAttempt(const Context& /*ctx*/, const Epoch& /*epoch*/, const AttemptID& attempt) {
  if (!client_) return Fail(ErrContractUnavailable());
  std::shared_ptr<Canceler> cancel;
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (auto it = active_.find(attempt); it != active_.end()) {
      cancel = std::move(it->second);
      active_.erase(it);
    }
    retired_.insert(attempt);
  }
  if (cancel) (*cancel)();
  return Ok();
}

Result<std::optional<LibraryAccount>> SignInProvider::account(const Context& ctx, const std::string& identifier) {
  if (identifier.empty()) return std::optional<LibraryAccount>();
  Result<std::vector<LibraryAccount>> accounts = client_->Accounts(ctx);
  if (!accounts) return Fail(accounts.error());
  for (LibraryAccount& a : *accounts) {
    if (a.home_account_id == identifier) return std::optional<LibraryAccount>(std::move(a));
  }
  return std::optional<LibraryAccount>();
}

Result<AuthResult> SignInProvider::acquireSilent(const Context& ctx, bool force, const LibraryAccount& account) {
  const std::vector<std::string> scopes{backend_scope_};
  SilentOptions options{account, force ? "{}" : ""};
  for (int call = 1;; ++call) {
    Result<AuthResult> result = client_->AcquireTokenSilent(ctx, scopes, options);
    if (!result) {
      if (!scopes.empty() && result.error().Text().find(kDeclinedScopesText) != std::string::npos) {
        return Fail(ErrRequiredScope().Because(result.error()));
      }
    } else {
      for (const std::string& wanted : scopes) {
        bool granted = std::any_of(result->granted_scopes.begin(), result->granted_scopes.end(),
                                   [&](const std::string& g) { return encoding::EqualAsciiFold(g, wanted); });
        if (!granted) return Fail(ErrRequiredScope());
      }
      return result;
    }
    if (call == 3) return result;
    if (!Is(classifySignInError(result.error()).value, ErrProviderUnavailable())) return result;
    if (Status s = ctx.Sleep(call == 1 ? kFirstRetryPause : kSecondRetryPause); !s) return Fail(s.error());
  }
}

Result<AuthResult> SignInProvider::acquireSilentIDToken(const Context& ctx, bool force, const LibraryAccount& account) {
  Result<AuthResult> result = acquireSilent(ctx, force, account);
  if (!result || force) return result;
  std::optional<Time> expiry = Time::FromUnixSecondsChecked(result->id_token_expires_on);
  if (!expiry || ShouldForceIDTokenRefresh(*expiry, ctx.clock().Now())) return acquireSilent(ctx, true, account);
  return result;
}

Result<NativeIDResult> SignInProvider::ValidIDResult(const AuthResult& result, const Epoch& epoch,
                                                     const AttemptID& attempt, const CustodyPermit& permit) const {
  if (result.IDToken.empty() || result.TenantID.empty() || result.ObjectID.empty() ||
      result.Account.home_account_id.empty() || permit.generation == 0) {
    return Fail(ErrInvalidIDToken());
  }
  NativeIDResult out;
  out.Epoch = epoch;
  out.AttemptID = attempt;
  out.IDToken = result.IDToken.Clone();
  out.Account = sealedAccountHandle{result.TenantID, result.ObjectID, result.Account.home_account_id};
  out.Custody = Custody{permit.generation};
  return out;
}

Result<NativeIDResult> SignInProvider::BeginInteractive(const Context& ctx, const InteractiveRequest& request) {
  constexpr std::string_view kOp = "interactive";
  Result<Begun> begun = begin(ctx, request.Deadline, request.Epoch, request.AttemptID);
  if (!begun) {
    logFailure(kOp, "begin", begun.error());
    return Fail(begun.error());
  }
  InteractiveOptions options{std::string(kRedirectURI),
                             [this, kOp](const Error& err) { logFailure(kOp, "redirect_state", err); }};
  Result<AuthResult> result = client_->AcquireTokenInteractive(begun->ctx, {backend_scope_}, options);
  if (Status done = finish(begun->ctx, request.AttemptID); !done) {
    logFailure(kOp, "finish", done.error());
    return Fail(done.error());
  }
  if (!result) {
    logFailure(kOp, "acquire", result.error());
    return Fail(classifySignInError(result.error()).value);
  }
  Result<NativeIDResult> valid = ValidIDResult(*result, request.Epoch, request.AttemptID, request.CustodyPermit);
  if (!valid) {
    logFailure(kOp, "validate", valid.error());
    retract(ctx, *result);
  }
  return HandOut(*result, std::move(valid));
}

Result<NativeIDResult> SignInProvider::AcquireBackendIDToken(const Context& ctx, const SilentRequest& request) {
  const std::string_view op = request.Restore ? "restore" : "silent";
  Result<Begun> begun = begin(ctx, request.Deadline, request.Epoch, request.AttemptID);
  if (!begun) {
    logFailure(op, "begin", begun.error());
    return Fail(begun.error());
  }
  Result<std::optional<LibraryAccount>> found = account(begun->ctx, request.Account.sdkIdentifier);
  if (!found) {
    (void)finish(begun->ctx, request.AttemptID);
    logFailure(op, "accounts", found.error());
    return Fail(classifySignInError(found.error()).value);
  }
  if (!*found) {
    (void)finish(begun->ctx, request.AttemptID);
    logFailure(op, "account_lookup", ErrSessionLapsed());
    return Fail(ErrSessionLapsed());
  }
  Result<AuthResult> result = acquireSilentIDToken(begun->ctx, request.ForceRefresh, **found);
  if (Status done = finish(begun->ctx, request.AttemptID); !done) {
    logFailure(op, "finish", done.error());
    return Fail(done.error());
  }
  if (!result) {
    logFailure(op, "acquire", result.error());
    return Fail(classifySignInError(result.error()).value);
  }
  Result<NativeIDResult> valid = ValidIDResult(*result, request.Epoch, request.AttemptID, request.CustodyPermit);
  if (!valid) {
    logFailure(op, "validate", valid.error());
    retract(ctx, *result);
    return valid;
  }
  if (!Matches(*result, request.Account)) {
    logFailure(op, "account_match", ErrInvalidIDToken());
    retract(ctx, *result);
    return Fail(ErrInvalidIDToken());
  }
  return HandOut(*result, std::move(valid));
}

Result<NativeIDResult> SignInProvider::HandOut(const AuthResult& result, Result<NativeIDResult> valid) {
  if (!valid || result.written == 0) return valid;
  std::lock_guard<std::mutex> hold(mu_);
  issued_[result.Account.home_account_id] = Issued{valid->AttemptID, result.written};
  return valid;
}

void SignInProvider::retract(const Context& ctx, const AuthResult& result) {
  if (Status s = client_->Retract(WithoutCancel(ctx), result); !s) logFailure("refuse", "retract", s.error());
}

void SignInProvider::RefuseResult(const Context& ctx, const NativeIDResult& result) {
  if (!client_) return;
  AuthResult written;
  {
    std::lock_guard<std::mutex> hold(mu_);
    auto it = issued_.find(result.Account.sdkIdentifier);
    if (it == issued_.end() || it->second.attempt != result.AttemptID) return;
    written.Account.home_account_id = it->first;
    written.written = it->second.written;
    issued_.erase(it);
  }
  retract(ctx, written);
}

Result<NativeAccessResult> SignInProvider::AcquireAccessToken(const Context& ctx, const ResourceTokenRequest& request) {
  Result<Begun> begun = begin(ctx, request.Deadline, request.Epoch, request.AttemptID);
  if (!begun) return Fail(begun.error());
  Result<std::optional<LibraryAccount>> found = account(begun->ctx, request.Account.sdkIdentifier);
  if (!found) {
    (void)finish(begun->ctx, request.AttemptID);
    return Fail(classifySignInError(found.error()).value);
  }
  if (!*found) {
    (void)finish(begun->ctx, request.AttemptID);
    return Fail(ErrSignInAgain());
  }
  Result<AuthResult> result = acquireSilent(begun->ctx, false, **found);
  if (Status done = finish(begun->ctx, request.AttemptID); !done) return Fail(done.error());
  if (!result) {
    Error value = classifySignInError(result.error()).value;
    if (Is(value, ErrSessionLapsed())) return Fail(ErrSignInAgain());
    return Fail(value);
  }
  if (!Matches(*result, request.Account) || result->AccessToken.empty() ||
      !(ctx.clock().Now() < result->access_token_expires_on)) {
    return Fail(ErrInvalidIDToken());
  }
  NativeAccessResult out;
  out.Epoch = request.Epoch;
  out.AttemptID = request.AttemptID;
  out.AccessToken = result->AccessToken.Clone();
  out.ExpiresAt = result->access_token_expires_on;
  out.Account = request.Account;
  out.Custody = Custody{request.CustodyPermit.generation};
  return out;
}

Result<PurgeReceipt> SignInProvider::SignOut(const Context& ctx, const SignOutRequest& request) {
  if (!client_ || request.Account.sdkIdentifier.empty() || request.CustodyPermit.generation == 0) {
    return Fail(ErrPurgePending());
  }
  {
    std::lock_guard<std::mutex> hold(mu_);
    issued_.erase(request.Account.sdkIdentifier);
  }
  auto bounded = WithTimeout(ctx, kSignOutTimeout);
  const Context& timed = bounded.first;
  Result<std::optional<LibraryAccount>> found = account(timed, request.Account.sdkIdentifier);
  if (!found) return Fail(ErrPurgePending().Because(found.error()));
  if (*found) {
    if (Status removed = client_->RemoveAccount(timed, **found); !removed) {
      return Fail(ErrPurgePending().Because(removed.error()));
    }
  }
  return PurgeReceipt{request.CustodyPermit.generation, true};
}

}  // namespace kiv::clients::signin
