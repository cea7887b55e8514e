#include "clients/signin/provider.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <thread>

#include "base/diag/sink.h"
#include "clients/signin/errors.h"

namespace kiv::clients::signin {
namespace {

constexpr std::string_view kScope = "api://backend/p2p.connect";
const sealedAccountHandle kAlice{"tid-a", "oid-a", "oid-a.tid-a"};

// A library whose answers the test scripts, recording each call with the clock's time.
class FakeLibrary final : public signInClient {
 public:
  explicit FakeLibrary(FakeClock& clock) : clock_(clock) {}

  std::vector<LibraryAccount> accounts{{kAlice.sdkIdentifier}};
  std::optional<Error> accounts_error;
  std::function<Result<AuthResult>(const Context&, const SilentOptions&)> silent;
  std::function<Result<AuthResult>(const Context&)> interactive;
  std::optional<Error> remove_error;

  std::mutex mu;
  std::vector<Time> silent_calls;
  std::vector<std::string> claims;
  std::vector<std::string> removed;
  int interactive_calls = 0;

  Result<std::vector<LibraryAccount>> Accounts(const Context&) override {
    if (accounts_error) return Fail(*accounts_error);
    return accounts;
  }
  Result<AuthResult> AcquireTokenInteractive(const Context& ctx, const std::vector<std::string>& scopes,
                                             const InteractiveOptions& options) override {
    {
      std::lock_guard<std::mutex> hold(mu);
      ++interactive_calls;
    }
    EXPECT_EQ(scopes, std::vector<std::string>{std::string(kScope)});
    EXPECT_EQ(options.RedirectURI, "http://localhost");
    return interactive(ctx);
  }
  Result<AuthResult> AcquireTokenSilent(const Context& ctx, const std::vector<std::string>& scopes,
                                        const SilentOptions& options) override {
    {
      std::lock_guard<std::mutex> hold(mu);
      silent_calls.push_back(clock_.Now());
      claims.push_back(options.Claims);
    }
    EXPECT_EQ(scopes, std::vector<std::string>{std::string(kScope)});
    return silent(ctx, options);
  }
  Status RemoveAccount(const Context&, const LibraryAccount& account) override {
    if (remove_error) return Fail(*remove_error);
    removed.push_back(account.home_account_id);
    return Ok();
  }
  Status Retract(const Context&, const AuthResult&) override { return Ok(); }

 private:
  FakeClock& clock_;
};

AuthResult Good(FakeClock& clock, Duration id_lifetime = std::chrono::hours(1), std::string scope = std::string(kScope),
                const sealedAccountHandle& who = kAlice) {
  AuthResult r;
  r.Account.home_account_id = who.sdkIdentifier;
  r.IDToken = Secret(AsBytes("h.p.s"));
  r.TenantID = who.tenantID;
  r.ObjectID = who.objectID;
  r.id_token_expires_on = (clock.Now() + id_lifetime).UnixSeconds();
  r.AccessToken = Secret(AsBytes("access"));
  r.access_token_expires_on = clock.Now() + std::chrono::hours(1);
  r.granted_scopes = {"openid", std::move(scope)};
  return r;
}

AttemptID Id(uint8_t n) {
  AttemptID id{};
  id[15] = std::byte{n};
  return id;
}

class SignInProviderTest : public ::testing::Test {
 protected:
  SignInProviderTest() {
    auto lib = std::make_unique<FakeLibrary>(clock_);
    lib_ = lib.get();
    provider_ = std::make_unique<SignInProvider>(std::move(lib), std::string(kScope), &log_);
  }
  Context ctx() { return Context::Background(clock_); }
  InteractiveRequest Interactive(uint8_t n) { return {{1, {}}, Id(n), clock_.Now() + std::chrono::minutes(2), {5}}; }
  SilentRequest Silent(uint8_t n, bool force = false) {
    return {{1, {}}, Id(n), clock_.Now() + std::chrono::minutes(2), kAlice, force, false, {5}};
  }
  std::string LastLine() { return log_.Lines().empty() ? "" : log_.Lines().back(); }

  FakeClock clock_;
  diag::RecordingSink log_;
  FakeLibrary* lib_;
  std::unique_ptr<SignInProvider> provider_;
};

TEST_F(SignInProviderTest, InteractiveGivesTheAccountOfTheToken) {
  lib_->interactive = [&](const Context&) -> Result<AuthResult> { return Good(clock_); };
  Result<NativeIDResult> r = provider_->BeginInteractive(ctx(), Interactive(1));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Account, kAlice);
  EXPECT_EQ(r->AttemptID, Id(1));
  EXPECT_EQ(r->Custody.generation, 5u);
  EXPECT_TRUE(r->IDToken.Equals(AsBytes("h.p.s")));
}

TEST_F(SignInProviderTest, AttemptBookkeeping) {
  lib_->interactive = [&](const Context&) -> Result<AuthResult> { return Good(clock_); };
  // Reuse after finish.
  ASSERT_TRUE(provider_->BeginInteractive(ctx(), Interactive(1)));
  Result<NativeIDResult> reused = provider_->BeginInteractive(ctx(), Interactive(1));
  ASSERT_FALSE(reused);
  EXPECT_TRUE(reused.error().SameAs(ErrAttemptCancelled()));
  EXPECT_EQ(LastLine(), "KIV_CONNECT_SIGNIN_FAILURE operation=interactive stage=begin category=cancelled code=ATTEMPT_CANCELLED");
  // Cancelling an id never begun succeeds and retires it.
  EXPECT_TRUE(provider_->CancelAttempt(ctx(), Epoch{1, {}}, Id(2)));
  EXPECT_FALSE(provider_->BeginInteractive(ctx(), Interactive(2)));
  // Requests refused before the library is called.
  InteractiveRequest late = Interactive(3);
  late.Deadline = clock_.Now() - std::chrono::seconds(1);
  InteractiveRequest no_epoch = Interactive(4);
  no_epoch.Epoch.Generation = 0;
  InteractiveRequest no_attempt = Interactive(5);
  no_attempt.AttemptID = AttemptID{};
  InteractiveRequest no_deadline = Interactive(6);
  no_deadline.Deadline = Time();
  const int before = lib_->interactive_calls;
  for (const InteractiveRequest& req : {late, no_epoch, no_attempt, no_deadline}) {
    Result<NativeIDResult> r = provider_->BeginInteractive(ctx(), req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(ErrAttemptCancelled()));
  }
  EXPECT_EQ(lib_->interactive_calls, before);
}

TEST_F(SignInProviderTest, SecondBeginOfARunningAttemptConflicts) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  lib_->interactive = [&](const Context&) -> Result<AuthResult> {
    entered.set_value();
    released.wait();
    return Good(clock_);
  };
  auto first = std::async(std::launch::async, [&] { return provider_->BeginInteractive(ctx(), Interactive(1)); });
  entered.get_future().wait();
  Result<NativeIDResult> second = provider_->BeginInteractive(ctx(), Interactive(1));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().SameAs(ErrSignInInProgress()));
  EXPECT_EQ(LastLine(), "KIV_CONNECT_SIGNIN_FAILURE operation=interactive stage=begin category=conflict code=SIGN_IN_IN_PROGRESS");
  release.set_value();
  EXPECT_TRUE(first.get());
}

TEST_F(SignInProviderTest, ATokenArrivingAfterACancelIsDiscarded) {
  std::promise<void> entered;
  lib_->interactive = [&](const Context& call) -> Result<AuthResult> {
    entered.set_value();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(m);
    (void)call.Wait(lock, cv, [] { return false; });  // until the attempt's context ends
    return Good(clock_);                               // the library still answers with a token
  };
  auto run = std::async(std::launch::async, [&] { return provider_->BeginInteractive(ctx(), Interactive(1)); });
  entered.get_future().wait();
  EXPECT_TRUE(provider_->CancelAttempt(ctx(), Epoch{1, {}}, Id(1)));
  Result<NativeIDResult> r = run.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrAttemptCancelled()));
  EXPECT_EQ(LastLine(), "KIV_CONNECT_SIGNIN_FAILURE operation=interactive stage=finish category=cancelled code=ATTEMPT_CANCELLED");
}

TEST_F(SignInProviderTest, TransientFailuresAreRetriedTwiceOnTheClock) {
  lib_->silent = [&](const Context&, const SilentOptions&) -> Result<AuthResult> { return Fail(CallFailed(503, "")); };
  auto run = std::async(std::launch::async, [&] { return provider_->AcquireBackendIDToken(ctx(), Silent(1)); });
  ASSERT_TRUE(clock_.WaitForTimerDueIn(std::chrono::milliseconds(250)));
  clock_.Advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(clock_.WaitForTimerDueIn(std::chrono::milliseconds(500)));
  clock_.Advance(std::chrono::milliseconds(500));
  Result<NativeIDResult> r = run.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrProviderUnavailable()));
  ASSERT_EQ(lib_->silent_calls.size(), 3u);
  EXPECT_EQ(lib_->silent_calls[1] - lib_->silent_calls[0], std::chrono::milliseconds(250));
  EXPECT_EQ(lib_->silent_calls[2] - lib_->silent_calls[1], std::chrono::milliseconds(500));
  EXPECT_EQ(LastLine(), "KIV_CONNECT_SIGNIN_FAILURE operation=silent stage=acquire category=transient code=HTTP_503");
}

TEST_F(SignInProviderTest, ANonTransientFailureIsNotRetried) {
  lib_->silent = [&](const Context&, const SilentOptions&) -> Result<AuthResult> {
    return Fail(CallFailed(400, R"({"error":"invalid_grant"})"));
  };
  Result<NativeIDResult> r = provider_->AcquireBackendIDToken(ctx(), Silent(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrSessionLapsed()));
  EXPECT_EQ(lib_->silent_calls.size(), 1u);
}

TEST_F(SignInProviderTest, AnIDTokenNearItsExpiryIsRefreshedOnce) {
  struct Case {
    Duration lifetime;
    std::vector<std::string> claims;
  };
  const std::vector<Case> cases = {{std::chrono::minutes(4), {"", "{}"}}, {std::chrono::minutes(6), {""}}};
  uint8_t n = 1;
  for (const Case& c : cases) {
    lib_->claims.clear();
    lib_->silent = [&](const Context&, const SilentOptions&) -> Result<AuthResult> { return Good(clock_, c.lifetime); };
    ASSERT_TRUE(provider_->AcquireBackendIDToken(ctx(), Silent(n++)));
    EXPECT_EQ(lib_->claims, c.claims);
  }
  // A forced refresh asks once, with the claims request.
  lib_->claims.clear();
  ASSERT_TRUE(provider_->AcquireBackendIDToken(ctx(), Silent(n++, true)));
  EXPECT_EQ(lib_->claims, std::vector<std::string>{"{}"});
}

TEST_F(SignInProviderTest, TheBackendScopeMustBeGranted) {
  uint8_t n = 1;
  for (std::string granted : {std::string("API://Backend/P2P.Connect"), std::string("api://backend/other")}) {
    lib_->silent = [&](const Context&, const SilentOptions&) -> Result<AuthResult> { return Good(clock_, std::chrono::hours(1), granted); };
    Result<NativeIDResult> r = provider_->AcquireBackendIDToken(ctx(), Silent(n++));
    if (granted.starts_with("API")) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().SameAs(ErrSessionLapsed()));
      EXPECT_EQ(LastLine(), "KIV_CONNECT_SIGNIN_FAILURE operation=silent stage=acquire category=session code=MISSING_REQUIRED_SCOPE");
    }
  }
  // A declined scope reported by the library stops at once, without a retry.
  lib_->silent_calls.clear();
  lib_->silent = [&](const Context&, const SilentOptions&) -> Result<AuthResult> {
    return Fail(Error::New(std::string(kDeclinedScopesText) + " api://backend/p2p.connect"));
  };
  Result<NativeIDResult> r = provider_->AcquireBackendIDToken(ctx(), Silent(n++));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrSessionLapsed()));
  EXPECT_EQ(lib_->silent_calls.size(), 1u);
}

TEST_F(SignInProviderTest, AccountLookupAndMatch) {
  lib_->silent = [&](const Context&, const SilentOptions&) -> Result<AuthResult> {
    return Good(clock_, std::chrono::hours(1), std::string(kScope), sealedAccountHandle{"tid-a", "oid-b", kAlice.sdkIdentifier});
  };
  // Another object id under the same cache entry is not the requested account.
  Result<NativeIDResult> mismatch = provider_->AcquireBackendIDToken(ctx(), Silent(1));
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().SameAs(ErrInvalidIDToken()));
  EXPECT_EQ(LastLine(), "KIV_CONNECT_SIGNIN_FAILURE operation=silent stage=account_match category=validation code=INVALID_ID_TOKEN");
  ResourceTokenRequest access{{1, {}}, Id(2), clock_.Now() + std::chrono::minutes(1), kAlice, {5}};
  EXPECT_TRUE(provider_->AcquireAccessToken(ctx(), access).error().SameAs(ErrInvalidIDToken()));

  // An account no longer cached.
  lib_->accounts.clear();
  SilentRequest restore = Silent(3);
  restore.Restore = true;
  Result<NativeIDResult> gone = provider_->AcquireBackendIDToken(ctx(), restore);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().SameAs(ErrSessionLapsed()));
  EXPECT_EQ(LastLine(), "KIV_CONNECT_SIGNIN_FAILURE operation=restore stage=account_lookup category=session code=SESSION_LAPSED");
  access.AttemptID = Id(4);
  const std::size_t lines = log_.Lines().size();
  EXPECT_TRUE(provider_->AcquireAccessToken(ctx(), access).error().SameAs(ErrSignInAgain()));
  EXPECT_EQ(log_.Lines().size(), lines);  // access tokens write no lines

  // A listing failure is classified.
  lib_->accounts_error = ErrCustodyUnavailable();
  Result<NativeIDResult> listing = provider_->AcquireBackendIDToken(ctx(), Silent(5));
  EXPECT_TRUE(listing.error().SameAs(ErrCustodyUnavailable()));
  EXPECT_EQ(LastLine(), "KIV_CONNECT_SIGNIN_FAILURE operation=silent stage=accounts category=custody code=CUSTODY_UNAVAILABLE");
}

TEST_F(SignInProviderTest, AccessTokens) {
  lib_->silent = [&](const Context&, const SilentOptions&) -> Result<AuthResult> { return Good(clock_); };
  ResourceTokenRequest req{{1, {}}, Id(1), clock_.Now() + std::chrono::minutes(1), kAlice, {0}};
  Result<NativeAccessResult> r = provider_->AcquireAccessToken(ctx(), req);
  ASSERT_TRUE(r) << r.error().Text();  // the custody permit is not checked here
  EXPECT_TRUE(r->AccessToken.Equals(AsBytes("access")));
  EXPECT_EQ(r->Account, kAlice);

  lib_->silent = [&](const Context&, const SilentOptions&) -> Result<AuthResult> {
    AuthResult g = Good(clock_);
    g.access_token_expires_on = clock_.Now();
    return g;
  };
  req.AttemptID = Id(2);
  EXPECT_TRUE(provider_->AcquireAccessToken(ctx(), req).error().SameAs(ErrInvalidIDToken()));
  lib_->silent = [&](const Context&, const SilentOptions&) -> Result<AuthResult> {
    return Fail(Error::New("sign-in: no token found for the account"));
  };
  req.AttemptID = Id(3);
  EXPECT_TRUE(provider_->AcquireAccessToken(ctx(), req).error().SameAs(ErrSignInAgain()));
}

TEST_F(SignInProviderTest, AResultWithoutCustodyOrClaimsIsInvalid) {
  lib_->interactive = [&](const Context&) -> Result<AuthResult> { return Good(clock_); };
  InteractiveRequest no_permit = Interactive(1);
  no_permit.CustodyPermit.generation = 0;
  EXPECT_TRUE(provider_->BeginInteractive(ctx(), no_permit).error().SameAs(ErrInvalidIDToken()));
  EXPECT_EQ(LastLine(), "KIV_CONNECT_SIGNIN_FAILURE operation=interactive stage=validate category=validation code=INVALID_ID_TOKEN");
  lib_->interactive = [&](const Context&) -> Result<AuthResult> {
    AuthResult g = Good(clock_);
    g.ObjectID.clear();
    return g;
  };
  EXPECT_TRUE(provider_->BeginInteractive(ctx(), Interactive(2)).error().SameAs(ErrInvalidIDToken()));
}

TEST_F(SignInProviderTest, SignOutRemovesTheCachedAccount) {
  SignOutRequest req{{1, {}}, {}, kAlice, {8}};
  Result<PurgeReceipt> r = provider_->SignOut(ctx(), req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ProductCacheGeneration, 8u);
  EXPECT_TRUE(r->Complete);
  EXPECT_EQ(lib_->removed, std::vector<std::string>{kAlice.sdkIdentifier});

  lib_->accounts.clear();  // not cached: nothing to remove, still complete
  r = provider_->SignOut(ctx(), req);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Complete);
  EXPECT_EQ(lib_->removed.size(), 1u);

  SignOutRequest no_permit = req;
  no_permit.CustodyPermit.generation = 0;
  EXPECT_TRUE(provider_->SignOut(ctx(), no_permit).error().SameAs(ErrPurgePending()));
  lib_->accounts = {{kAlice.sdkIdentifier}};
  lib_->remove_error = ErrCustodyUnavailable();
  EXPECT_TRUE(Is(provider_->SignOut(ctx(), req).error(), ErrPurgePending()));
}

}  // namespace
}  // namespace kiv::clients::signin
