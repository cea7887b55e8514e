// Sync sessions of the sign-in: the lease in the context, the refresh-and-retry rule, and the
// actor identity's checks of the lease.
#include "clients/accountcomposition/sync_session.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "clients/accountcomposition/sync_testing.h"
#include "clients/signin/errors.h"
#include "clients/sync/errors.h"

namespace kiv::clients::accountcomposition {
namespace {

using testing::FakeAccount;
using testing::FakeDispatcher;

// A dispatcher without the rejection refresh.
class PlainDispatcher final : public identity::SyncSessionDispatcher {
 public:
  explicit PlainDispatcher(FakeDispatcher& inner) : inner_(inner) {}
  Status DispatchSync(const Context& ctx, const identity::SyncCallback& fn) override {
    return inner_.DispatchSync(ctx, fn);
  }

 private:
  FakeDispatcher& inner_;
};

TEST(SyncSessionTest, RefreshAndRetryRule) {
  const Error other = Error::New("library edit failed");
  struct Case {
    const char* name;
    std::string bearer = "token-a";
    std::string account = "t:o";
    std::uint64_t epoch = 1;
    std::optional<Error> refusal;   // the sign-in refuses the first dispatch
    std::optional<Error> fn_error;  // what fn returns
    bool plain = false;             // no rejection refresh offered
    std::optional<Error> rejection_refresh_error;
    bool silent = true;             // a silent refresh is given
    std::optional<Error> silent_error;
    std::optional<Error> want;      // none: success
    int want_runs = 1;
    int want_dispatches = 1;
  };
  std::vector<Case> cases;
  cases.push_back({.name = "empty bearer", .bearer = "", .want = sync::ErrAuthenticationRequired(), .want_runs = 0});
  cases.push_back({.name = "empty account", .account = "", .want = sync::ErrAuthenticationRequired(), .want_runs = 0});
  cases.push_back({.name = "epoch 0", .epoch = 0, .want = sync::ErrAuthenticationRequired(), .want_runs = 0});
  cases.push_back({.name = "success"});
  cases.push_back({.name = "rejected, refreshed",
                   .fn_error = sync::ErrAuthenticationRequired(),
                   .want = sync::ErrTransportUnavailable()});
  cases.push_back({.name = "rejected, sign-in lapsed",
                   .fn_error = sync::ErrAuthenticationRequired(),
                   .rejection_refresh_error = signin::ErrSessionLapsed(),
                   .want = sync::ErrAuthenticationRequired()});
  cases.push_back({.name = "rejected, refresh failed otherwise",
                   .fn_error = sync::ErrAuthenticationRequired(),
                   .rejection_refresh_error = other,
                   .want = sync::ErrTransportUnavailable()});
  cases.push_back({.name = "rejected, no rejection refresh",
                   .fn_error = sync::ErrAuthenticationRequired(),
                   .plain = true,
                   .want = sync::ErrAuthenticationRequired()});
  cases.push_back({.name = "refused, silent refresh succeeds",
                   .refusal = signin::ErrSessionLapsed(),
                   .want_runs = 1,
                   .want_dispatches = 2});
  cases.push_back({.name = "refused, silent refresh fails",
                   .refusal = signin::ErrSessionLapsed(),
                   .silent_error = other,
                   .want = signin::ErrSessionLapsed(),
                   .want_runs = 0});
  cases.push_back({.name = "refused, no silent refresh",
                   .refusal = signin::ErrSessionLapsed(),
                   .silent = false,
                   .want = signin::ErrSessionLapsed(),
                   .want_runs = 0});
  cases.push_back({.name = "refused otherwise", .refusal = other, .want = other, .want_runs = 0});
  cases.push_back({.name = "fn error passes", .fn_error = other, .want = other});

  for (const Case& c : cases) {
    FakeDispatcher dispatcher;
    dispatcher.bearer = c.bearer;
    dispatcher.account = c.account;
    dispatcher.epoch = c.epoch;
    dispatcher.refusal = c.refusal;
    dispatcher.refuse_once = true;
    dispatcher.rejection_refresh_error = c.rejection_refresh_error;
    PlainDispatcher plain(dispatcher);
    int runs = 0;
    int silent_calls = 0;
    SyncRefresh refresh;
    if (c.silent) {
      refresh = [&](const Context&) -> Status {
        ++silent_calls;
        if (c.silent_error) return Fail(*c.silent_error);
        return Ok();
      };
    }
    std::optional<syncSessionLease> seen;
    Status s = withRefreshedSyncSession(
        c.plain ? static_cast<identity::SyncSessionDispatcher*>(&plain) : &dispatcher, refresh,
        Context::Background(), [&](const Context& ctx) -> Status {
          ++runs;
          seen = syncSessionFrom(ctx);
          if (c.fn_error) return Fail(*c.fn_error);
          return Ok();
        });
    if (c.want) {
      ASSERT_FALSE(s) << c.name;
      EXPECT_TRUE(s.error().SameAs(*c.want) || Is(s.error(), *c.want)) << c.name << ": " << s.error().Text();
    } else {
      EXPECT_TRUE(s) << c.name << ": " << s.error().Text();
    }
    EXPECT_EQ(runs, c.want_runs) << c.name;
    EXPECT_EQ(dispatcher.dispatches.load(), c.want_dispatches) << c.name;
    if (runs > 0) {
      ASSERT_TRUE(seen) << c.name;
      EXPECT_EQ(seen->bearer, c.bearer) << c.name;
      EXPECT_EQ(seen->account, c.account) << c.name;
      EXPECT_EQ(seen->loginEpoch, c.epoch) << c.name;
    }
  }
}

TEST(SyncSessionTest, NoLeaseOutsideADispatch) {
  EXPECT_FALSE(syncSessionFrom(Context::Background()));
  Status s = withSyncSession(nullptr, Context::Background(), [](const Context&) { return Ok(); });
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), sync::ErrAuthenticationRequired()));
}

TEST(SyncSessionTest, IdentityChecksTheLease) {
  auto account = std::make_shared<FakeAccount>();
  syncIdentity identity(account, "https://127.0.0.1:1/billing/sync/v1", nullptr);
  FakeDispatcher dispatcher;
  dispatcher.epoch = 7;

  // No actor record: an enrolment session, but no actor session.
  Status s = withSyncSession(&dispatcher, Context::Background(), [&](const Context& ctx) -> Status {
    Result<sync::EnrollmentSession> enrol = identity.GetEnrollmentSession(ctx);
    EXPECT_TRUE(enrol);
    if (enrol) {
      EXPECT_EQ(enrol->Token, "token-a");
      EXPECT_EQ(enrol->AccountID, account->Principal());
      EXPECT_EQ(enrol->LoginEpoch, "7");
      EXPECT_EQ(enrol->Audience, "https://127.0.0.1:1/billing/sync/v1");
      EXPECT_EQ(enrol->Credential, account->RequestCredential());
    }
    Result<sync::ActorSession> actor = identity.GetActorSession(ctx);
    EXPECT_FALSE(actor);
    if (!actor) {
      EXPECT_TRUE(Is(actor.error(), sync::ErrAuthenticationRequired()));
    }
    return Ok();
  });
  ASSERT_TRUE(s);

  account->SetActor(SyncActorPort{"actor-9", 4});
  s = withSyncSession(&dispatcher, Context::Background(), [&](const Context& ctx) -> Status {
    Result<sync::ActorSession> actor = identity.GetActorSession(ctx);
    EXPECT_TRUE(actor);
    if (actor) {
      EXPECT_EQ(actor->ActorID, "actor-9");
      EXPECT_EQ(actor->CredentialEpoch, 4u);
      EXPECT_EQ(actor->LoginEpoch, "7");
    }
    // A cancelled context holds no valid lease.
    auto [child, cancel] = WithCancel(ctx);
    cancel();
    EXPECT_FALSE(identity.GetActorSession(child));
    EXPECT_FALSE(identity.GetEnrollmentSession(child));
    return Ok();
  });
  ASSERT_TRUE(s);

  // A lease of another principal.
  dispatcher.account = "11111111-2222-3333-4444-555555555555:bbbbbbbb-bbbb-cccc-dddd-eeeeeeeeeeee";
  s = withSyncSession(&dispatcher, Context::Background(), [&](const Context& ctx) -> Status {
    EXPECT_FALSE(identity.GetActorSession(ctx));
    EXPECT_FALSE(identity.GetEnrollmentSession(ctx));
    return Ok();
  });
  ASSERT_TRUE(s);

  // Outside a dispatch.
  EXPECT_FALSE(identity.GetEnrollmentSession(Context::Background()));
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
