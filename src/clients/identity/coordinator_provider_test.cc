// The coordinator over the real sign-in provider, whose public client of the identity provider
// the test scripts: the sign-in, refresh, failure, cancellation and sign-out paths as one state
// machine on the fake clock.
#include <gtest/gtest.h>

#include <future>

#include "clients/identity/coordinator.h"
#include "clients/identity/coordinator_testing.h"
#include "clients/signin/errors.h"
#include "clients/signin/provider.h"

namespace kiv::clients::identity::testing {
namespace {

constexpr std::string_view kScope = "api://backend/p2p.connect";

// The identity provider's public client: one account, tokens the test hands out.
class ScriptedClient final : public signin::signInClient {
 public:
  explicit ScriptedClient(FakeClock& clock) : clock_(clock) {}

  Result<std::vector<signin::LibraryAccount>> Accounts(const Context&) override {
    std::lock_guard<std::mutex> hold(mu);
    return accounts;
  }
  Result<signin::AuthResult> AcquireTokenInteractive(const Context& ctx, const std::vector<std::string>&,
                                                     const signin::InteractiveOptions&) override {
    if (interactive_hook) {
      if (kiv::Status s = interactive_hook(ctx); !s) return Fail(s.error());
    }
    std::lock_guard<std::mutex> hold(mu);
    accounts = {{AccountA().sdkIdentifier}};
    return Issue(std::chrono::hours(1));
  }
  Result<signin::AuthResult> AcquireTokenSilent(const Context&, const std::vector<std::string>&,
                                                const signin::SilentOptions& options) override {
    std::lock_guard<std::mutex> hold(mu);
    claims.push_back(options.Claims);
    if (!silent_failures.empty()) {
      Error err = silent_failures.front();
      silent_failures.pop_front();
      return Fail(err);
    }
    return Issue(std::chrono::hours(1));
  }
  kiv::Status RemoveAccount(const Context&, const signin::LibraryAccount& account) override {
    std::lock_guard<std::mutex> hold(mu);
    removed.push_back(account.home_account_id);
    accounts.clear();
    return Ok();
  }
  kiv::Status Retract(const Context&, const signin::AuthResult& result) override {
    std::lock_guard<std::mutex> hold(mu);
    retracted.push_back(result.written);
    return Ok();
  }

  std::function<kiv::Status(const Context&)> interactive_hook;
  std::mutex mu;
  std::vector<signin::LibraryAccount> accounts;
  std::deque<Error> silent_failures;
  std::vector<std::string> claims;
  std::vector<std::string> removed;
  std::vector<uint64_t> retracted;  // the writes undone
  std::string last_token;
  uint64_t writes = 0;              // the last write's number
  // The ID token of the next answers, given its expiry; unset gives a good one.
  std::function<std::string(Time exp)> token_of;

 private:
  signin::AuthResult Issue(Duration life) {
    signin::AuthResult r;
    r.Account.home_account_id = AccountA().sdkIdentifier;
    const Time exp = clock_.Now() + life;
    last_token = token_of ? token_of(exp) : IDToken(AccountA(), exp);
    r.IDToken = Secret(AsBytes(last_token));
    r.written = ++writes;
    r.TenantID = kTenant;
    r.ObjectID = kObjectA;
    r.id_token_expires_on = exp.UnixSeconds();
    r.granted_scopes = {std::string(kScope)};
    return r;
  }
  FakeClock& clock_;
};

class RecordingBackend final : public BackendDispatcher {
 public:
  kiv::Status Dispatch(const Context&, const std::string& authorization, const std::string&) override {
    authorizations.push_back(authorization);
    return Ok();
  }
  std::vector<std::string> authorizations;
};

class CoordinatorOverProvider : public ::testing::Test {
 protected:
  CoordinatorOverProvider() {
    auto owned = std::make_unique<ScriptedClient>(w.clock);
    client = owned.get();
    w.coordinator.reset();
    auto provider = std::make_shared<signin::SignInProvider>(std::move(owned), std::string(kScope), nullptr);
    CoordinatorOptions options;
    options.provider = provider;
    options.custody = w.custody;
    options.fences = w.journal;
    options.effects = w.effects;
    options.rules = TestRules();
    options.bindings = &w.bindings;
    options.clock = &w.clock;
    options.epoch = *w.journal->RecoverEpoch(w.Ctx(), MakeEpoch(1'700'000'000'000, 0x33));
    options.configuredTenantID = kTenant;
    options.rows = w.rows.get();
    w.coordinator = std::make_unique<SignInCoordinator>(std::move(options));
  }
  CoordinatorWorld w;
  ScriptedClient* client = nullptr;
};

TEST_F(CoordinatorOverProvider, SignInRefreshFailuresAndSignOut) {
  SignInCoordinator& c = *w.coordinator;
  ASSERT_TRUE(c.BeginInteractive(w.Ctx()));
  EXPECT_EQ(c.Status().State, kSignedIn);

  // Four minutes before expiry a backend dispatch refreshes first (a forced refresh at the
  // provider) and carries the new token.
  w.clock.Advance(std::chrono::minutes(56));
  RecordingBackend backend;
  ASSERT_TRUE(c.DispatchBackend(w.Ctx(), &backend));
  ASSERT_EQ(backend.authorizations.size(), 1u);
  EXPECT_EQ(backend.authorizations[0], "Bearer " + client->last_token);
  EXPECT_EQ(client->claims, std::vector<std::string>{"{}"});
  EXPECT_TRUE(c.Status().Authorized);

  // Failures the provider cannot classify: the first two drop the token and keep "signedIn",
  // the third asks for a new sign-in.
  const Error odd = Error::New("library: unexpected state");
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    client->silent_failures.push_back(odd);
    kiv::Status s = c.acquireSilentPolicy(w.Ctx(), std::chrono::seconds(300), silentMode, true);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), signin::ErrRecoveryRequired())) << s.error().Text();
    EXPECT_EQ(c.Status().State, i < 3 ? kSignedIn : kRefreshRequired);
    EXPECT_FALSE(w.Lease());
  }

  // Sign-out removes the account from the provider's cache.
  ASSERT_TRUE(c.SignOut(w.Ctx()));
  EXPECT_EQ(client->removed, std::vector<std::string>{AccountA().sdkIdentifier});
  EXPECT_EQ(c.Status().State, kSignedOut);
}

// An ID token the account identity check refuses, after the provider's client stored what it
// redeemed: the refusal takes back that attempt's write and only that one. A refused refresh of a
// signed-in account takes back the refresh, never the account.
TEST_F(CoordinatorOverProvider, ARefusedIDTokenTakesBackItsAttemptsWriteOnly) {
  SignInCoordinator& c = *w.coordinator;
  auto b64 = [](std::string_view v) { return encoding::Base64UrlEncode(AsBytes(v)); };
  struct Case {
    const char* name;
    std::function<std::string(Time)> token;
  };
  const Case cases[] = {
      {"expired", [](Time) { return IDToken(AccountA(), kStart - std::chrono::minutes(1)); }},
      {"another tenant's",
       [](Time exp) { return IDToken(AccountA(), exp, "Alice", "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a"); }},
      {"alg none",
       [&](Time exp) {
         return b64(R"({"alg":"none"})") + "." +
                b64(R"({"tid":")" + std::string(kTenant) + R"(","oid":")" + std::string(kObjectA) + R"(","exp":)" +
                    std::to_string(exp.UnixSeconds()) + "}") +
                ".";
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    client->token_of = k.token;
    kiv::Status s = c.BeginInteractive(w.Ctx());
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), signin::ErrInvalidIDToken())) << s.error().Text();
    EXPECT_EQ(c.Status().State, kSignedOut);
    EXPECT_EQ(client->retracted, std::vector<uint64_t>{client->writes});
    client->retracted.clear();
  }

  client->token_of = nullptr;
  ASSERT_TRUE(c.BeginInteractive(w.Ctx()));
  ASSERT_EQ(c.Status().State, kSignedIn);
  const uint64_t signed_in = client->writes;
  client->token_of = [](Time) { return IDToken(AccountA(), kStart - std::chrono::minutes(1)); };
  ASSERT_FALSE(c.acquireSilentPolicy(w.Ctx(), std::chrono::seconds(300), silentMode, true));
  ASSERT_EQ(client->writes, signed_in + 1);
  EXPECT_EQ(client->retracted, std::vector<uint64_t>{signed_in + 1});
  EXPECT_TRUE(client->removed.empty());
}

// The caller gives up while the interactive flow runs: the coordinator's CancelAttempt reaches
// the provider, which ends the flow; the device stays signed out.
TEST_F(CoordinatorOverProvider, ACancelledInteractiveSignInIsEndedAtTheProvider) {
  std::promise<void> entered;
  std::atomic<bool> flow_saw_cancel{false};
  client->interactive_hook = [&](const Context& ctx) -> kiv::Status {
    entered.set_value();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(m);
    kiv::Status s = ctx.Wait(lock, cv, [] { return false; });
    flow_saw_cancel = true;
    return s;
  };
  auto cancellable = WithCancel(w.Ctx());
  const Context& ctx = cancellable.first;
  auto signing = std::async(std::launch::async, [&] { return w.coordinator->BeginInteractive(ctx); });
  entered.get_future().wait();
  cancellable.second();
  kiv::Status s = signing.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), signin::ErrAttemptCancelled())) << s.error().Text();
  // The sign-out joins the provider call still in flight; nothing was accepted meanwhile.
  ASSERT_TRUE(w.coordinator->SignOut(w.Ctx()));
  EXPECT_TRUE(flow_saw_cancel);
  EXPECT_EQ(w.coordinator->Status().State, kSignedOut);
  EXPECT_FALSE(w.Lease());
}

}  // namespace
}  // namespace kiv::clients::identity::testing
