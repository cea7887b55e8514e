// The coordinator's waits across threads: a sign-out waits for the leased effects it cancels,
// and a revocation from inside an effect waits for every other effect but not for its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "clients/identity/coordinator.h"
#include "clients/identity/coordinator_testing.h"
#include "clients/identity/effects.h"
#include "clients/signin/errors.h"
#include "clients/taskdiagnostics/taskdiagnostics.h"

namespace kiv::clients::identity::testing {
namespace {

// A bound for a wait that only a deadlock could exceed; the process ends there, since the
// stuck threads cannot be joined.
template <class T>
T GetOrDie(std::future<T>& f, const char* what) {
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << what << " never returned";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return f.get();
}

// Blocks until ctx ends.
void AwaitEnd(const Context& ctx) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(m);
  (void)ctx.Wait(lock, cv, [] { return false; });
}

// A backend call that holds its effect until the test lets it go, once cancelled.
class HoldingDispatcher final : public BackendDispatcher {
 public:
  kiv::Status Dispatch(const Context& ctx, const std::string&, const std::string&) override {
    entered.set_value();
    AwaitEnd(ctx);
    cancelled.set_value();
    may_return.WaitOpen();
    returned = true;
    return Ok();
  }
  std::promise<void> entered;
  std::promise<void> cancelled;
  Gate may_return;
  std::atomic<bool> returned{false};
};

TEST(CoordinatorConcurrency, ASignOutDuringADispatchWaitsForItsRelease) {
  CoordinatorWorld w;
  w.SignIn();
  HoldingDispatcher backend;
  std::atomic<bool> released_at_provider_sign_out{false};
  w.provider->sign_out = [&](const Context&, const signin::SignOutRequest& r) -> Result<signin::PurgeReceipt> {
    released_at_provider_sign_out = backend.returned.load() && w.effects->Running() == 0;
    return signin::PurgeReceipt{r.CustodyPermit.generation, true};
  };
  auto dispatch = std::async(std::launch::async, [&] { return w.coordinator->DispatchBackend(w.Ctx(), &backend); });
  backend.entered.get_future().wait();
  auto sign_out = std::async(std::launch::async, [&] { return w.coordinator->SignOut(w.Ctx()); });
  backend.cancelled.get_future().wait();
  // The effect is cancelled and still held: the sign-out must not get past it.
  EXPECT_EQ(sign_out.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  backend.may_return.Open();
  kiv::Status out = GetOrDie(sign_out, "SignOut");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(released_at_provider_sign_out);
  kiv::Status dispatched = GetOrDie(dispatch, "DispatchBackend");
  ASSERT_FALSE(dispatched);
  EXPECT_TRUE(Is(dispatched.error(), signin::ErrSessionLapsed())) << dispatched.error().Text();
  EXPECT_EQ(w.coordinator->Status().State, kSignedOut);
  EXPECT_EQ(w.effects->Running(), 0u);
}

// The lifecycle claim makes sign-outs exclusive: the second waits for the first, then finds the
// account gone and purges without a provider call.
TEST(CoordinatorConcurrency, TwoSignOutsAtOnceRunOneAfterTheOther) {
  CoordinatorWorld w;
  w.SignIn();
  Gate provider_may_answer;
  std::promise<void> entered;
  w.provider->sign_out = [&](const Context&, const signin::SignOutRequest& r) -> Result<signin::PurgeReceipt> {
    entered.set_value();
    provider_may_answer.WaitOpen();
    return signin::PurgeReceipt{r.CustodyPermit.generation, true};
  };
  auto first = std::async(std::launch::async, [&] { return w.coordinator->SignOut(w.Ctx()); });
  entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return w.coordinator->SignOut(w.Ctx()); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  provider_may_answer.Open();
  kiv::Status a = GetOrDie(first, "first SignOut");
  kiv::Status b = GetOrDie(second, "second SignOut");
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(w.provider->sign_outs.size(), 1u);
  EXPECT_EQ(w.journal->persisted, 2);
  EXPECT_EQ(w.coordinator->Status().State, kSignedOut);
}

// A custody failure found inside a sync exchange (an account write's commit, or a token refresh
// the exchange asks for) revokes the session from inside the exchange's own effect: every other
// effect is cancelled and waited for, the exchange's own is cancelled and not waited for.
TEST(CoordinatorConcurrency, ARevocationInsideASyncExchangeDoesNotWaitForItself) {
  struct Case {
    std::string name;
    std::function<void(CoordinatorWorld&, const Context&)> revoke;
  };
  const std::vector<Case> cases = {
      {"revocation under the exchange's context",
       [](CoordinatorWorld& w, const Context& ctx) {
         w.custody->SetFail(true);
         w.coordinator->revokeForCustodyFailure(ctx);
       }},
      {"token refresh with the custody gone",
       [](CoordinatorWorld& w, const Context& ctx) {
         w.custody->SetFail(true);
         kiv::Status s = w.coordinator->acquireSilentPolicy(ctx, std::chrono::seconds(300), silentMode, true);
         EXPECT_TRUE(!s && Is(s.error(), signin::ErrCustodyUnavailable()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorWorld w;
    w.SignIn();
    HoldingDispatcher other;
    const Context traced = taskdiagnostics::NewContext(w.Ctx(), [](const taskdiagnostics::Row&) {});
    auto dispatch = std::async(std::launch::async, [&] { return w.coordinator->DispatchBackend(traced, &other); });
    other.entered.get_future().wait();
    std::atomic<bool> other_returned_first{false};
    std::atomic<bool> own_cancelled{false};
    auto exchange = std::async(std::launch::async, [&] {
      return w.coordinator->DispatchSync(
          w.Ctx(), [&](const Context& ctx, std::string_view, const std::string&, uint64_t) -> kiv::Status {
            c.revoke(w, ctx);
            other_returned_first = other.returned.load();
            own_cancelled = ctx.Done();
            return Ok();
          });
    });
    other.cancelled.get_future().wait();
    other.may_return.Open();
    kiv::Status exchanged = GetOrDie(exchange, "DispatchSync");
    ASSERT_FALSE(exchanged);
    EXPECT_TRUE(Is(exchanged.error(), signin::ErrSessionLapsed())) << exchanged.error().Text();
    EXPECT_TRUE(other_returned_first);
    EXPECT_TRUE(own_cancelled);
    (void)GetOrDie(dispatch, "DispatchBackend");
    EXPECT_EQ(taskdiagnostics::First(traced), 24u);  // the cancellation is on the effect's task trace
    EXPECT_EQ(w.coordinator->Status().State, kRefreshRequired);
    EXPECT_EQ(w.effects->Running(), 0u);
  }
}

}  // namespace
}  // namespace kiv::clients::identity::testing
