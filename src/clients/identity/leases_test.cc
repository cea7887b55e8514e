#include "clients/identity/leases.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <thread>

#include "clients/identity/permits_testing.h"
#include "clients/signin/errors.h"

namespace kiv::clients::identity {
namespace {

using signin::ErrSessionLapsed;
using permits_testing::FakeCoordinator;
using permits_testing::kObject;
using permits_testing::kOtherObject;
using permits_testing::kTenant;
using permits_testing::TokenFor;

// The provider's answer for a request: the token with its own expiry claim, and the provider's
// expiry.
signin::NativeAccessResult Answer(const signin::ResourceTokenRequest& request, Time claim, Time provider_expiry,
                                  std::string_view object = kObject) {
  signin::NativeAccessResult r;
  r.Epoch = request.Epoch;
  r.AttemptID = request.AttemptID;
  r.AccessToken = Secret(AsBytes(TokenFor(kTenant, object, claim)));
  r.ExpiresAt = provider_expiry;
  r.Account = request.Account;
  r.Custody.generation = request.CustodyPermit.generation;
  return r;
}

class LeasesTest : public ::testing::Test {
 protected:
  LeasesTest() : owner_(std::make_shared<FakeCoordinator>()) { owner_->SignIn(kObject, std::chrono::hours(1)); }
  Time Now() { return owner_->fake_clock.Now(); }
  void AnswerWith(Duration claim, Duration provider, std::string_view object = kObject) {
    Time now = Now();
    owner_->fake_provider.answer = [=](const Context&, const signin::ResourceTokenRequest& request) {
      return Result<signin::NativeAccessResult>(Answer(request, now + claim, now + provider, object));
    };
  }
  Result<std::shared_ptr<SignalTokenLease>> Lease() { return LeaseSignalToken(owner_, ctx()); }
  Context ctx() { return Context::Background(owner_->fake_clock); }
  std::shared_ptr<FakeCoordinator> owner_;
};

TEST_F(LeasesTest, ALeaseExpiresAtTheEarlierOfTheProviderAndTheTokensClaim) {
  struct Case {
    std::string what;
    Duration claim;
    Duration provider;
    Duration want;
  };
  for (const Case& c : std::vector<Case>{{"claim earlier", std::chrono::minutes(30), std::chrono::minutes(50),
                                          std::chrono::minutes(30)},
                                         {"provider earlier", std::chrono::minutes(50), std::chrono::minutes(30),
                                          std::chrono::minutes(30)},
                                         {"equal", std::chrono::minutes(40), std::chrono::minutes(40),
                                          std::chrono::minutes(40)}}) {
    SCOPED_TRACE(c.what);
    AnswerWith(c.claim, c.provider);
    Result<std::shared_ptr<SignalTokenLease>> lease = Lease();
    ASSERT_TRUE(lease) << lease.error().Text();
    EXPECT_EQ((*lease)->ExpiresAt(), Now() + c.want);
    EXPECT_EQ((*lease)->Principal(), std::string(kTenant) + ":" + std::string(kObject));
    EXPECT_FALSE((*lease)->Bearer().empty());
    EXPECT_EQ(fmt::format("{}", **lease), "SignalTokenLease{redacted}");
    EXPECT_EQ((*lease)->MarshalJSON().error().Text(), "SignalTokenLease is not serializable");
    (*lease)->Close();
  }
}

TEST_F(LeasesTest, CloseWipesAndDeathIsFinal) {
  AnswerWith(std::chrono::minutes(30), std::chrono::minutes(30));
  Result<std::shared_ptr<SignalTokenLease>> lease = Lease();
  ASSERT_TRUE(lease);
  owner_->WithBindings([](auto& b) { EXPECT_EQ(b.signalLeases.size(), 1u); });
  ASSERT_TRUE((*lease)->ReadBinding().has_value());
  (*lease)->Close();
  (*lease)->Close();
  EXPECT_EQ((*lease)->Bearer(), "");
  EXPECT_TRUE((*lease)->Retired().Fired());
  EXPECT_FALSE((*lease)->ReadBinding().has_value());
  owner_->WithBindings([](auto& b) { EXPECT_TRUE(b.signalLeases.empty()); });
}

TEST_F(LeasesTest, TheTimerRetiresAtExpiryAndTheBindingEndsThereEvenBeforeIt) {
  AnswerWith(std::chrono::minutes(30), std::chrono::minutes(30));
  Result<std::shared_ptr<SignalTokenLease>> lease = Lease();
  ASSERT_TRUE(lease);
  std::optional<AccountReadBinding> binding = (*lease)->ReadBinding();
  ASSERT_TRUE(binding);
  const Context c = ctx();
  EXPECT_TRUE(binding->Commit(&c, [] { return Ok(); }));
  // The wall clock reaches the expiry while the timer has not fired yet.
  owner_->fake_clock.SetWallTime(Now() + std::chrono::minutes(30));
  EXPECT_FALSE((*lease)->Retired().Fired());
  EXPECT_FALSE((*lease)->ReadBinding().has_value());
  owner_->fake_clock.Advance(std::chrono::minutes(30));
  EXPECT_TRUE((*lease)->Retired().Fired());
  EXPECT_EQ((*lease)->Bearer(), "");
  (*lease)->Close();
}

TEST_F(LeasesTest, RetirementOfAccountWritesKillsEveryLease) {
  AnswerWith(std::chrono::minutes(30), std::chrono::minutes(30));
  Result<std::shared_ptr<SignalTokenLease>> lease = Lease();
  ASSERT_TRUE(lease);
  owner_->Lapse();
  EXPECT_TRUE((*lease)->Retired().Fired());
  EXPECT_EQ((*lease)->Bearer(), "");
  owner_->WithBindings([](auto& b) { EXPECT_TRUE(b.signalLeases.empty()); });
  (*lease)->Close();
}

TEST_F(LeasesTest, RefusalTable) {
  struct Case {
    std::string what;
    std::function<void(FakeCoordinator&)> setup;
    std::function<bool(const Error&)> want;
  };
  auto is = [](const Error& target) { return [target](const Error& e) { return e.SameAs(target); }; };
  const std::vector<Case> cases = {
      {"no library account identifier", [](FakeCoordinator& c) { c.SignIn(kObject, std::chrono::hours(1), ""); },
       is(ErrSessionLapsed())},
      {"signed out", [](FakeCoordinator& c) { c.Lapse(); }, is(ErrSessionLapsed())},
      {"ID token expired", [](FakeCoordinator& c) { c.fake_clock.Advance(std::chrono::hours(1)); },
       is(ErrSessionLapsed())},
      {"custody generation moved", [](FakeCoordinator& c) { c.custody_generation = 2; }, is(ErrSessionLapsed())},
      {"fenced", [](FakeCoordinator& c) { c.Locked([](auto& s) { s.fenced = true; }); },
       is(signin::ErrPurgePending())},
      {"an attempt is live",
       [](FakeCoordinator& c) { (void)c.beginAttempt(silentMode, {}); },
       is(signin::ErrSignInInProgress())},
      {"provider error",
       [](FakeCoordinator& c) {
         c.fake_provider.answer = [](const Context&, const signin::ResourceTokenRequest&) {
           return Result<signin::NativeAccessResult>(Fail(signin::ErrProviderUnavailable()));
         };
       },
       is(signin::ErrProviderUnavailable())},
      {"token of another account",
       [](FakeCoordinator& c) {
         Time now = c.fake_clock.Now();
         c.fake_provider.answer = [now](const Context&, const signin::ResourceTokenRequest& r) {
           return Result<signin::NativeAccessResult>(
               Answer(r, now + std::chrono::minutes(30), now + std::chrono::minutes(30), kOtherObject));
         };
       },
       is(signin::ErrInvalidIDToken())},
      {"result for another attempt",
       [](FakeCoordinator& c) {
         Time now = c.fake_clock.Now();
         c.fake_provider.answer = [now](const Context&, const signin::ResourceTokenRequest& r) {
           signin::NativeAccessResult a = Answer(r, now + std::chrono::minutes(30), now + std::chrono::minutes(30));
           a.AttemptID[15] = std::byte{1};
           return Result<signin::NativeAccessResult>(std::move(a));
         };
       },
       is(signin::ErrInvalidIDToken())},
      {"result under another custody generation",
       [](FakeCoordinator& c) {
         Time now = c.fake_clock.Now();
         c.fake_provider.answer = [now](const Context&, const signin::ResourceTokenRequest& r) {
           signin::NativeAccessResult a = Answer(r, now + std::chrono::minutes(30), now + std::chrono::minutes(30));
           a.Custody.generation = 7;
           return Result<signin::NativeAccessResult>(std::move(a));
         };
       },
       is(signin::ErrInvalidIDToken())},
      {"a lapse while the provider works",
       [](FakeCoordinator& c) {
         Time now = c.fake_clock.Now();
         c.fake_provider.answer = [now, &c](const Context&, const signin::ResourceTokenRequest& r) {
           c.Lapse();
           return Result<signin::NativeAccessResult>(
               Answer(r, now + std::chrono::minutes(30), now + std::chrono::minutes(30)));
         };
       },
       is(ErrSessionLapsed())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    owner_ = std::make_shared<FakeCoordinator>();
    owner_->SignIn(kObject, std::chrono::hours(1));
    AnswerWith(std::chrono::minutes(30), std::chrono::minutes(30));
    c.setup(*owner_);
    Result<std::shared_ptr<SignalTokenLease>> lease = Lease();
    ASSERT_FALSE(lease);
    EXPECT_TRUE(c.want(lease.error())) << lease.error().Text();
    owner_->WithBindings([](auto& b) { EXPECT_TRUE(b.signalLeases.empty()); });
  }
}

TEST_F(LeasesTest, WithoutAResourceTokenProviderNoLeaseIsAsked) {
  struct OnlyAuth final : signin::AuthProvider {
    Result<signin::NativeIDResult> AcquireBackendIDToken(const Context&, const signin::SilentRequest&) override {
      return Fail(Error::New("unused"));
    }
    Result<signin::NativeIDResult> BeginInteractive(const Context&, const signin::InteractiveRequest&) override {
      return Fail(Error::New("unused"));
    }
    Status CancelAttempt(const Context&, const Epoch&, const AttemptID&) override { return Ok(); }
    Result<signin::PurgeReceipt> SignOut(const Context&, const signin::SignOutRequest&) override {
      return Fail(Error::New("unused"));
    }
    void RefuseResult(const Context&, const signin::NativeIDResult&) override {}
  };
  OnlyAuth only;
  owner_->provider_override = &only;
  Result<std::shared_ptr<SignalTokenLease>> lease = Lease();
  ASSERT_FALSE(lease);
  EXPECT_TRUE(lease.error().SameAs(signin::ErrTokenProviderUnavailable()));
  EXPECT_EQ(owner_->attempts, 0);
  EXPECT_TRUE(LeaseSignalToken(nullptr, ctx()).error().SameAs(signin::ErrTokenProviderUnavailable()));
}

// The late answer's token: its buffer, and whether it was released before the provider task
// reported its call finished.
std::atomic<const std::byte*> late_token{nullptr};
std::atomic<bool> late_token_released{false};
void SeeRelease(ByteView wiped) {
  if (wiped.data() == late_token.load()) late_token_released = true;
}

TEST_F(LeasesTest, AProviderAnsweringAfterTheTimeOutIsCancelledAndItsTokenWiped) {
  std::promise<void> asked;
  std::promise<void> answer_now;
  std::shared_future<void> answer_gate = answer_now.get_future().share();
  Time now = Now();
  owner_->fake_provider.answer = [&, now](const Context&, const signin::ResourceTokenRequest& r) {
    asked.set_value();
    answer_gate.wait();  // answers late whatever its context says
    signin::NativeAccessResult a = Answer(r, now + std::chrono::minutes(30), now + std::chrono::minutes(30));
    late_token = a.AccessToken.data();
    return Result<signin::NativeAccessResult>(std::move(a));
  };
  kiv::detail::SetSecretReleaseObserverForTest(SeeRelease);
  std::atomic<bool> released_at_finish{false};
  owner_->on_finish = [&] { released_at_finish = late_token_released.load(); };
  auto result = std::async(std::launch::async, [&] { return Lease(); });
  asked.get_future().wait();
  ASSERT_TRUE(owner_->fake_clock.WaitForTimers(1));
  owner_->fake_clock.Advance(std::chrono::seconds(10));
  Result<std::shared_ptr<SignalTokenLease>> lease = result.get();
  ASSERT_FALSE(lease);
  EXPECT_TRUE(lease.error().SameAs(signin::ErrAttemptCancelled())) << lease.error().Text();
  {
    std::lock_guard hold(owner_->fake_provider.mu);
    ASSERT_EQ(owner_->fake_provider.cancelled.size(), 1u) << "the provider was not told to cancel";
  }
  EXPECT_FALSE(owner_->AttemptLive()) << "the attempt stayed live";
  EXPECT_FALSE(owner_->provider_calls_finished.Fired());

  answer_now.set_value();
  ASSERT_TRUE(owner_->provider_calls_finished.Wait(Context::Background()));
  EXPECT_TRUE(released_at_finish) << "the late answer's token outlived the provider task";
  kiv::detail::SetSecretReleaseObserverForTest(nullptr);
  owner_->WithBindings([](auto& b) { EXPECT_TRUE(b.signalLeases.empty()); });
}

}  // namespace
}  // namespace kiv::clients::identity
