#include "clients/identity/coordinator.h"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "clients/identity/coordinator_testing.h"
#include "clients/identity/effects.h"
#include "clients/signin/errors.h"

namespace kiv::clients::identity::testing {
namespace {

using signin::ErrAttemptCancelled;
using signin::ErrAttemptTimedOut;
using signin::ErrContractUnavailable;
using signin::ErrCustodyUnavailable;
using signin::ErrInvalidIDToken;
using signin::ErrProviderUnavailable;
using signin::ErrPurgePending;
using signin::ErrRecoveryRequired;
using signin::ErrSessionLapsed;
using signin::ErrSignInInProgress;

using Operation = kiv::Status (SignInCoordinator::*)(const Context&);

std::string PrincipalA() { return std::string(kTenant) + ":" + kObjectA; }

class CoordinatorTest : public ::testing::Test {
 protected:
  // Silent answers: the expected account's token expiring `life` from now.
  void AnswerSilently(Duration life = std::chrono::hours(1)) {
    w.provider->silent = [this, life](const Context&, const signin::SilentRequest& r) {
      return Result<NativeIDResult>(Answer(r, r.Account, IDToken(r.Account, w.clock.Now() + life)));
    };
  }
  CoordinatorWorld w;
};

TEST_F(CoordinatorTest, InteractiveSignInInstallsTheLeaseAndRecordsTheAccount) {
  std::vector<std::string> selected;
  auto unregister = w.coordinator->OnLibrarySelection([&](const std::string& p) { selected.push_back(p); });
  w.SignIn();
  LoginStatus status = w.coordinator->Status();
  EXPECT_EQ(status.DisplayLabel, "Alice");
  EXPECT_FALSE(status.Authorized);
  EXPECT_EQ(status.AccountEpoch, w.Snapshot().epoch.Generation);
  ASSERT_TRUE(w.Lease());
  EXPECT_EQ(w.Lease()->objectID, kObjectA);
  EXPECT_EQ(w.Lease()->generation, kCacheGeneration);
  EXPECT_EQ(selected, std::vector<std::string>{PrincipalA()});
  // The interactive request carried the custody permit and the 600 s deadline.
  ASSERT_EQ(w.provider->interactive_requests.size(), 1u);
  EXPECT_EQ(w.provider->interactive_requests[0].CustodyPermit.generation, kCacheGeneration);
  EXPECT_EQ(w.provider->interactive_requests[0].Deadline, kStart + std::chrono::seconds(600));
  // The journal now remembers the account for the next start.
  Result<std::optional<sealedAccountHandle>> recorded =
      w.journal->RecoverAccount(w.Ctx(), w.Snapshot().epoch);
  ASSERT_TRUE(recorded && *recorded);
  EXPECT_EQ(**recorded, AccountA());
  unregister();
  unregister();
}

// An empty observer or retirer registers nothing: the acceptance that would call it still works.
TEST_F(CoordinatorTest, EmptyRegistrationsAreHarmless) {
  auto no_observer = w.coordinator->OnLibrarySelection(nullptr);
  auto no_retirer = w.coordinator->OnAccountWriteRetired(nullptr);
  w.SignIn();
  no_observer();
  no_retirer();
  no_observer();
}

TEST_F(CoordinatorTest, InteractiveWhileSignedInNeedsAnExplicitSwitch) {
  w.SignIn();
  kiv::Status again = w.coordinator->BeginInteractive(w.Ctx());
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrExplicitSwitchRequired()));
  EXPECT_EQ(w.provider->InteractiveCalls(), 1u);
}

TEST_F(CoordinatorTest, ASecondAttemptWhileOneIsLiveConflicts) {
  Gate gate;
  std::promise<void> entered;
  w.provider->interactive = [&](const Context& ctx, const signin::InteractiveRequest& r) -> Result<NativeIDResult> {
    entered.set_value();
    if (kiv::Status s = gate.Wait(ctx); !s) return Fail(s.error());
    return Answer(r, AccountA(), IDToken(AccountA(), w.clock.Now() + std::chrono::hours(1)));
  };
  auto first = std::async(std::launch::async, [&] { return w.coordinator->BeginInteractive(w.Ctx()); });
  entered.get_future().wait();
  kiv::Status second = w.coordinator->BeginInteractive(w.Ctx());
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrSignInInProgress()));
  gate.Open();
  EXPECT_TRUE(first.get());
  EXPECT_EQ(w.provider->InteractiveCalls(), 1u);
}

// Silent failures of class 1 drop the token and keep "signedIn" twice; the third in a row asks
// for a new sign-in. A class-2 failure asks at once; a success in between resets the count.
TEST_F(CoordinatorTest, ThreeUnclassifiedSilentFailuresRequireARefresh) {
  w.SignIn();
  std::deque<std::optional<Error>> script;
  w.provider->silent = [&](const Context&, const signin::SilentRequest& r) -> Result<NativeIDResult> {
    std::optional<Error> next = script.front();
    script.pop_front();
    if (next) return Fail(*next);
    return Answer(r, r.Account, IDToken(r.Account, w.clock.Now() + std::chrono::hours(1), "Alice again"));
  };
  const Error transient = Error::New("library: something unexpected");
  struct Step {
    std::optional<Error> answer;
    const Error* want;  // null: success
    std::string_view state;
    bool lease;
    uint8_t failures;
  };
  const std::vector<Step> steps = {
      {transient, &ErrRecoveryRequired(), kSignedIn, false, 1},
      {transient, &ErrRecoveryRequired(), kSignedIn, false, 2},
      {std::nullopt, nullptr, kSignedIn, true, 0},  // a success resets the count
      {transient, &ErrRecoveryRequired(), kSignedIn, false, 1},
      {transient, &ErrRecoveryRequired(), kSignedIn, false, 2},
      {transient, &ErrRecoveryRequired(), kRefreshRequired, false, 3},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    script.push_back(steps[i].answer);
    kiv::Status s = w.coordinator->AcquireSilent(w.Ctx());
    if (steps[i].want) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(Is(s.error(), *steps[i].want)) << s.error().Text();
    } else {
      ASSERT_TRUE(s) << s.error().Text();
    }
    SessionState st = w.Snapshot();
    EXPECT_EQ(st.status.State, steps[i].state);
    EXPECT_EQ(st.lease != nullptr, steps[i].lease);
    EXPECT_EQ(st.silentRecoveryFailures, steps[i].failures);
  }
  // Without a lease every silent request forces a refresh at the provider.
  EXPECT_TRUE(w.provider->silent_requests.back().ForceRefresh);
  // "refreshRequired" refuses a silent acquisition without asking the provider.
  const std::size_t calls = w.provider->SilentCalls();
  kiv::Status refused = w.coordinator->AcquireSilent(w.Ctx());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrSessionLapsed()));
  EXPECT_EQ(w.provider->SilentCalls(), calls);
}

TEST_F(CoordinatorTest, ASessionLapsedFailureRequiresARefreshAtOnce) {
  w.SignIn();
  w.provider->silent = [](const Context&, const signin::SilentRequest&) -> Result<NativeIDResult> {
    return Fail(signin::ErrSignInAgain());
  };
  kiv::Status s = w.coordinator->AcquireSilent(w.Ctx());
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrSessionLapsed()));
  EXPECT_EQ(w.coordinator->Status().State, kRefreshRequired);
  EXPECT_FALSE(w.Lease());
}

// A custody inspection that fails, or reports a changed cache generation under an attempt,
// revokes the session: the lease goes, the state lapses, account writes are retired.
TEST_F(CoordinatorTest, ACustodyFailureRevokesTheSession) {
  struct Case {
    std::string name;
    std::function<void(FakeCustodyGate&)> before;  // applied before the attempt
    bool during;                                    // change the generation while the provider runs
  };
  const std::vector<Case> cases = {
      {"inspection fails", [](FakeCustodyGate& g) { g.SetFail(true); }, false},
      {"other namespace", [](FakeCustodyGate& g) { g.Set([](custodyInspection& i) { i.ProductNamespace = "x"; }); },
       false},
      {"synchronizable key", [](FakeCustodyGate& g) { g.Set([](custodyInspection& i) { i.Synchronizable = true; }); },
       false},
      {"exportable key", [](FakeCustodyGate& g) { g.Set([](custodyInspection& i) { i.Exportable = true; }); }, false},
      {"zero generation", [](FakeCustodyGate& g) { g.Set([](custodyInspection& i) { i.CacheGeneration = 0; }); },
       false},
      {"generation changed under the attempt", [](FakeCustodyGate&) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorWorld world;
    world.SignIn();
    const uint64_t writes = world.Snapshot().accountWriteGeneration;
    world.provider->silent = [&](const Context&, const signin::SilentRequest& r) -> Result<NativeIDResult> {
      if (c.during) world.custody->Set([](custodyInspection& i) { i.CacheGeneration = kCacheGeneration + 1; });
      return Answer(r, r.Account, IDToken(r.Account, world.clock.Now() + std::chrono::hours(2)));
    };
    c.before(*world.custody);
    kiv::Status s = world.coordinator->AcquireSilent(world.Ctx());
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrCustodyUnavailable())) << s.error().Text();
    SessionState st = world.Snapshot();
    EXPECT_EQ(st.status.State, kRefreshRequired);
    EXPECT_FALSE(st.lease);
    EXPECT_GT(st.accountWriteGeneration, writes);
    EXPECT_EQ(world.provider->SilentCalls(), c.during ? 1u : 0u);
  }
}

// The caller's context ends while the provider call runs: the operation reports the
// cancellation, the provider gets CancelAttempt for that attempt, and the result that arrives
// later changes nothing.
TEST_F(CoordinatorTest, AResultAfterTheCancelIsDiscarded) {
  Gate provider_may_answer;
  std::promise<void> entered;
  std::promise<void> answered;
  w.provider->interactive = [&](const Context&, const signin::InteractiveRequest& r) -> Result<NativeIDResult> {
    entered.set_value();
    provider_may_answer.WaitOpen();  // ignores the cancellation: answers late
    NativeIDResult late = Answer(r, AccountA(), IDToken(AccountA(), w.clock.Now() + std::chrono::hours(1)));
    answered.set_value();
    return late;
  };
  auto cancellable = WithCancel(w.Ctx());
  const Context& ctx = cancellable.first;
  auto signing = std::async(std::launch::async, [&] { return w.coordinator->BeginInteractive(ctx); });
  entered.get_future().wait();
  cancellable.second();
  kiv::Status s = signing.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrAttemptCancelled())) << s.error().Text();
  {
    std::lock_guard<std::mutex> hold(w.provider->mu);
    ASSERT_EQ(w.provider->cancelled.size(), 1u);
    EXPECT_EQ(w.provider->cancelled[0].second, w.provider->interactive_requests[0].AttemptID);
  }
  std::future<void> late = answered.get_future();
  provider_may_answer.Open();
  late.wait();
  // The late result is never accepted: a sign-out joins the provider call, and nothing changed.
  ASSERT_TRUE(w.coordinator->SignOut(w.Ctx()));
  EXPECT_EQ(w.coordinator->Status().State, kSignedOut);
  EXPECT_TRUE(w.provider->sign_outs.empty());
}

TEST_F(CoordinatorTest, AnInteractiveAttemptTimesOutOnTheClock) {
  std::promise<void> entered;
  w.provider->interactive = [&](const Context& ctx, const signin::InteractiveRequest&) -> Result<NativeIDResult> {
    entered.set_value();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(m);
    kiv::Status s = ctx.Wait(lock, cv, [] { return false; });
    return Fail(s.error());
  };
  auto signing = std::async(std::launch::async, [&] { return w.coordinator->BeginInteractive(w.Ctx()); });
  entered.get_future().wait();
  // The coordinator's 600 s bound and the provider's deadline are both timers of the clock.
  ASSERT_TRUE(w.clock.WaitForTimers(1));
  w.clock.Advance(std::chrono::seconds(600));
  kiv::Status s = signing.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrAttemptTimedOut())) << s.error().Text();
  EXPECT_EQ(w.coordinator->Status().State, kSignedOut);
}

// Accepting the very token of the current lease keeps the lease object and cancels no task; a
// different token replaces the lease and cancels running task effects (cause 23).
TEST_F(CoordinatorTest, TheSameTokenAcceptedTwiceKeepsTheLease) {
  const std::string token = IDToken(AccountA(), kStart + std::chrono::hours(1));
  w.provider->interactive = [&](const Context&, const signin::InteractiveRequest& r) {
    return Result<NativeIDResult>(Answer(r, AccountA(), token));
  };
  ASSERT_TRUE(w.coordinator->BeginInteractive(w.Ctx()));
  std::shared_ptr<const idTokenLease> first = w.Lease();
  const uint64_t writes = w.Snapshot().accountWriteGeneration;
  w.provider->silent = [&](const Context&, const signin::SilentRequest& r) {
    return Result<NativeIDResult>(Answer(r, r.Account, token));
  };
  const std::vector<uint8_t> causes = w.bindings.Causes();
  ASSERT_TRUE(w.coordinator->AcquireSilent(w.Ctx()));
  EXPECT_EQ(w.Lease().get(), first.get());
  EXPECT_EQ(w.bindings.Causes(), causes);
  EXPECT_EQ(w.Snapshot().accountWriteGeneration, writes);  // same principal: writes stay current

  const std::string renewed = IDToken(AccountA(), kStart + std::chrono::hours(2));
  w.provider->silent = [&](const Context&, const signin::SilentRequest& r) {
    return Result<NativeIDResult>(Answer(r, r.Account, renewed));
  };
  ASSERT_TRUE(w.coordinator->AcquireSilent(w.Ctx()));
  EXPECT_NE(w.Lease().get(), first.get());
  EXPECT_EQ(w.Lease()->expiresAt, kStart + std::chrono::hours(2));
  ASSERT_FALSE(w.bindings.Causes().empty());
  EXPECT_EQ(w.bindings.Causes().back(), 23);
}

// Results the coordinator must not accept, each with the lapse it brings.
TEST_F(CoordinatorTest, ForeignOrMismatchedResultsAreRejected) {
  struct Case {
    std::string name;
    std::function<NativeIDResult(CoordinatorWorld&, const signin::SilentRequest&)> answer;
  };
  const std::vector<Case> cases = {
      {"another account than expected",
       [](CoordinatorWorld& cw, const signin::SilentRequest& r) {
         return Answer(r, AccountB(), IDToken(AccountB(), cw.clock.Now() + std::chrono::hours(1)));
       }},
      {"a token of another tenant",
       [](CoordinatorWorld& cw, const signin::SilentRequest& r) {
         return Answer(r, r.Account,
                       IDToken(r.Account, cw.clock.Now() + std::chrono::hours(1), "A",
                               "99999999-2222-4333-9444-555555555555"));
       }},
      {"a token whose oid is not the handle's",
       [](CoordinatorWorld& cw, const signin::SilentRequest& r) {
         return Answer(r, r.Account, IDToken(AccountB(), cw.clock.Now() + std::chrono::hours(1)));
       }},
      {"an expired token",
       [](CoordinatorWorld& cw, const signin::SilentRequest& r) {
         return Answer(r, r.Account, IDToken(r.Account, cw.clock.Now()));
       }},
      {"another attempt's id",
       [](CoordinatorWorld& cw, const signin::SilentRequest& r) {
         NativeIDResult a = Answer(r, r.Account, IDToken(r.Account, cw.clock.Now() + std::chrono::hours(1)));
         a.AttemptID[0] ^= std::byte{1};
         return a;
       }},
      {"another epoch",
       [](CoordinatorWorld& cw, const signin::SilentRequest& r) {
         NativeIDResult a = Answer(r, r.Account, IDToken(r.Account, cw.clock.Now() + std::chrono::hours(1)));
         a.Epoch.Generation += 1;
         return a;
       }},
      {"a custody receipt of another generation",
       [](CoordinatorWorld& cw, const signin::SilentRequest& r) {
         NativeIDResult a = Answer(r, r.Account, IDToken(r.Account, cw.clock.Now() + std::chrono::hours(1)));
         a.Custody.generation += 1;
         return a;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorWorld world;
    world.SignIn();
    world.provider->silent = [&](const Context&, const signin::SilentRequest& r) {
      return Result<NativeIDResult>(c.answer(world, r));
    };
    kiv::Status s = world.coordinator->AcquireSilent(world.Ctx());
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrInvalidIDToken())) << s.error().Text();
    // A silent attempt with nothing else changed since it began lapses the session.
    SessionState st = world.Snapshot();
    EXPECT_EQ(st.status.State, kRefreshRequired);
    EXPECT_FALSE(st.lease);
    EXPECT_EQ(st.account, AccountA());
  }
}

TEST_F(CoordinatorTest, AnInteractiveResultForAnyAccountOfTheTenantIsAccepted) {
  w.SignIn(AccountB());
  EXPECT_EQ(w.Snapshot().account, AccountB());
}

// ---- Sign-out ------------------------------------------------------------------------------------

TEST_F(CoordinatorTest, SignOutPurgesAdvancesTheEpochAndForgetsTheAccount) {
  w.SignIn();
  const uint64_t before = w.Snapshot().epoch.Generation;
  ASSERT_TRUE(w.coordinator->SignOut(w.Ctx()));
  SessionState st = w.Snapshot();
  EXPECT_EQ(st.status.State, kSignedOut);
  EXPECT_GT(st.epoch.Generation, before);
  EXPECT_EQ(st.status.AccountEpoch, st.epoch.Generation);
  EXPECT_EQ(st.account, sealedAccountHandle{});
  EXPECT_FALSE(st.fenced);
  ASSERT_EQ(w.provider->sign_outs.size(), 1u);
  EXPECT_EQ(w.provider->sign_outs[0].Account, AccountA());
  EXPECT_EQ(w.provider->sign_outs[0].CustodyPermit.generation, kCacheGeneration);
  // A silent acquisition now is refused without a provider call.
  kiv::Status s = w.coordinator->AcquireSilent(w.Ctx());
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrSessionLapsed()));
  EXPECT_EQ(w.provider->SilentCalls(), 0u);
}

TEST_F(CoordinatorTest, SignOutWithNoAccountMakesNoProviderCall) {
  ASSERT_TRUE(w.coordinator->SignOut(w.Ctx()));
  EXPECT_TRUE(w.provider->sign_outs.empty());
  EXPECT_EQ(w.journal->persisted, 1);
  EXPECT_EQ(w.coordinator->Status().State, kSignedOut);
}

// A failed provider sign-out leaves the fence: every acquisition is refused as purge pending;
// the next sign-out, or the next process's start-up recovery, resumes the same fence.
TEST_F(CoordinatorTest, AnUnfinishedSignOutIsResumedWithTheSameFence) {
  w.SignIn();
  w.provider->sign_out = [](const Context&, const signin::SignOutRequest&) -> Result<signin::PurgeReceipt> {
    return Fail(Error::New("network down"));
  };
  kiv::Status s = w.coordinator->SignOut(w.Ctx());
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrPurgePending()));
  EXPECT_EQ(w.coordinator->Status().State, kRefreshRequired);
  for (Operation op : {&SignInCoordinator::AcquireSilent, &SignInCoordinator::BeginInteractive}) {
    kiv::Status refused = (w.coordinator.get()->*op)(w.Ctx());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrPurgePending())) << refused.error().Text();
  }
  ASSERT_FALSE(w.coordinator->SignOut(w.Ctx()));
  EXPECT_EQ(w.journal->persisted, 1);
  ASSERT_EQ(w.provider->sign_outs.size(), 2u);
  EXPECT_EQ(w.provider->sign_outs[1].Fence.generation, w.provider->sign_outs[0].Fence.generation);

  // The next process finds the fence in the journal and finishes it at start.
  w.provider->sign_out = nullptr;
  w.Rebuild();
  ASSERT_TRUE(w.coordinator->RecoverStartup(w.Ctx()));
  EXPECT_EQ(w.journal->persisted, 0);
  ASSERT_EQ(w.provider->sign_outs.size(), 3u);
  EXPECT_EQ(w.provider->sign_outs[2].Account, AccountA());
  EXPECT_EQ(w.coordinator->Status().State, kSignedOut);
  EXPECT_FALSE(w.Snapshot().fenced);
  // Nothing is pending any more: recovery succeeds without the lifecycle claim.
  ASSERT_TRUE(w.coordinator->RecoverStartup(w.Ctx()));
  EXPECT_EQ(w.provider->sign_outs.size(), 3u);
}

TEST_F(CoordinatorTest, ARetirementAfterTheFenceSparesTheSignOutItsOwnEpochRetirement) {
  w.SignIn();
  w.provider->sign_out = [](const Context&, const signin::SignOutRequest&) -> Result<signin::PurgeReceipt> {
    return Fail(Error::New("network down"));
  };
  ASSERT_FALSE(w.coordinator->SignOut(w.Ctx()));
  ASSERT_TRUE(w.coordinator->retireAuthority(w.Ctx()));
  const signin::Epoch after_retirement = w.Snapshot().epoch;
  EXPECT_EQ(w.journal->retired, 1);
  w.provider->sign_out = nullptr;
  ASSERT_TRUE(w.coordinator->SignOut(w.Ctx()));
  EXPECT_EQ(w.journal->retired, 1);
  EXPECT_EQ(w.Snapshot().epoch, after_retirement);
  EXPECT_EQ(w.coordinator->Status().State, kSignedOut);
  EXPECT_EQ(w.journal->persisted, 1);
}

TEST_F(CoordinatorTest, AFailedFenceWriteFencesWithoutAPendingFence) {
  w.SignIn();
  w.journal->fail_persist = true;
  kiv::Status s = w.coordinator->SignOut(w.Ctx());
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrPurgePending()));
  EXPECT_TRUE(w.Snapshot().fenced);
  EXPECT_EQ(w.Snapshot().pendingFence.generation, 0u);
  w.journal->fail_persist = false;
  ASSERT_TRUE(w.coordinator->SignOut(w.Ctx()));
  EXPECT_EQ(w.journal->persisted, 1);
  EXPECT_EQ(w.coordinator->Status().State, kSignedOut);
}

TEST_F(CoordinatorTest, SwitchAccountSignsOutThenInteractively) {
  w.SignIn(AccountA());
  std::vector<std::string> selected;
  auto unregister = w.coordinator->OnLibrarySelection([&](const std::string& p) { selected.push_back(p); });
  int retired = 0;
  auto unretire = w.coordinator->OnAccountWriteRetired([&] { ++retired; });
  const int leases_retired = w.bindings.SignalRetirements();
  w.provider->interactive = [&](const Context&, const signin::InteractiveRequest& r) {
    return Result<NativeIDResult>(Answer(r, AccountB(), IDToken(AccountB(), w.clock.Now() + std::chrono::hours(1))));
  };
  ASSERT_TRUE(w.coordinator->SwitchAccount(w.Ctx()));
  EXPECT_EQ(w.Snapshot().account, AccountB());
  EXPECT_EQ(w.provider->sign_outs.size(), 1u);
  EXPECT_FALSE(w.Snapshot().retiring);
  // The new account's acceptance retired signalling leases and account writes once more than the
  // sign-out did, and told the library observers.
  EXPECT_EQ(selected, std::vector<std::string>{std::string(kTenant) + ":" + kObjectB});
  EXPECT_GT(w.bindings.SignalRetirements(), leases_retired);
  EXPECT_GE(retired, 2);
  unregister();
  unretire();
}

TEST_F(CoordinatorTest, AFailedAccountCheckpointBlocksTheSignIn) {
  w.journal->fail_checkpoint = true;
  w.provider->interactive = [&](const Context&, const signin::InteractiveRequest& r) {
    return Result<NativeIDResult>(Answer(r, AccountA(), IDToken(AccountA(), w.clock.Now() + std::chrono::hours(1))));
  };
  kiv::Status s = w.coordinator->BeginInteractive(w.Ctx());
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrJournalBlocked()));
  EXPECT_EQ(w.coordinator->Status().State, kSignedOut);
  EXPECT_FALSE(w.Lease());
  // The attempt is over: the next one may start.
  w.journal->fail_checkpoint = false;
  EXPECT_TRUE(w.coordinator->BeginInteractive(w.Ctx()));
}

// A journal that cannot be recovered fences the coordinator instead of failing open; the fence
// stays until a sign-out completes.
TEST_F(CoordinatorTest, AJournalRecoveryFailureFencesUntilASignOut) {
  w.journal->fail_recover = true;
  kiv::Status s = w.coordinator->BeginInteractive(w.Ctx());
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrPurgePending()));
  EXPECT_EQ(w.provider->InteractiveCalls(), 0u);
  w.journal->fail_recover = false;
  s = w.coordinator->BeginInteractive(w.Ctx());
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrPurgePending()));
  ASSERT_TRUE(w.coordinator->SignOut(w.Ctx()));
  w.SignIn();
}


// A retirement keeps the account but lapses the session under a new epoch; a failed one fences
// and is retried with the same target, and its success lifts the fence it alone set.
TEST_F(CoordinatorTest, RetirementAdvancesTheEpochAndIsRetriedAfterAFailure) {
  w.SignIn();
  const signin::Epoch first = w.Snapshot().epoch;
  w.journal->fail_retire = true;
  kiv::Status failed = w.coordinator->retireAuthority(w.Ctx());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), ErrPurgePending()));
  SessionState st = w.Snapshot();
  EXPECT_TRUE(st.fenced);
  EXPECT_TRUE(st.pendingRetirement);
  EXPECT_EQ(st.status.State, kRefreshRequired);
  w.journal->fail_retire = false;
  ASSERT_TRUE(w.coordinator->retireAuthority(w.Ctx()));
  st = w.Snapshot();
  EXPECT_FALSE(st.fenced);
  EXPECT_FALSE(st.pendingRetirement);
  EXPECT_GT(st.epoch.Generation, first.Generation);
  EXPECT_EQ(st.account, AccountA());
  // "refreshRequired" refuses a plain silent acquisition; the restore of the recorded account
  // signs it in again under the new epoch.
  AnswerSilently();
  kiv::Status plain = w.coordinator->AcquireSilent(w.Ctx());
  ASSERT_FALSE(plain);
  EXPECT_TRUE(Is(plain.error(), ErrSessionLapsed()));
  ASSERT_TRUE(w.coordinator->Restore(w.Ctx()));
  EXPECT_EQ(w.coordinator->Status().State, kSignedIn);
  EXPECT_EQ(w.provider->silent_requests.back().Epoch, w.Snapshot().epoch);
}

TEST_F(CoordinatorTest, AfterCloseEverythingIsUnavailable) {
  w.SignIn();
  ASSERT_TRUE(w.coordinator->close(w.Ctx()));
  for (Operation op : {&SignInCoordinator::AcquireSilent, &SignInCoordinator::BeginInteractive,
                   &SignInCoordinator::SignOut, &SignInCoordinator::retireAuthority}) {
    kiv::Status s = (w.coordinator.get()->*op)(w.Ctx());
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrContractUnavailable())) << s.error().Text();
  }
  Result<SignInCoordinator::RetireFunction> retire = w.coordinator->beginDocumentRetirement();
  ASSERT_FALSE(retire);
  EXPECT_TRUE(Is(retire.error(), ErrContractUnavailable()));
}

TEST_F(CoordinatorTest, TheDocumentRetireFunctionRunsOnceAndReleasesTheClaimOnce) {
  w.SignIn();
  Result<SignInCoordinator::RetireFunction> retire = w.coordinator->beginDocumentRetirement();
  ASSERT_TRUE(retire);
  // The claim keeps every operation out until the function runs.
  kiv::Status blocked = w.coordinator->AcquireSilent(w.Ctx());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(Is(blocked.error(), ErrContractUnavailable()));
  const uint64_t before = w.Snapshot().epoch.Generation;
  ASSERT_TRUE((*retire)(w.Ctx()));
  const uint64_t after = w.Snapshot().epoch.Generation;
  EXPECT_GT(after, before);
  ASSERT_TRUE((*retire)(w.Ctx()));
  EXPECT_EQ(w.Snapshot().epoch.Generation, after);
  // The claim is released: a second document retirement claims it again.
  Result<SignInCoordinator::RetireFunction> second = w.coordinator->beginDocumentRetirement();
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)(w.Ctx()));
  AnswerSilently();
  EXPECT_TRUE(w.coordinator->Restore(w.Ctx()));
}

// ---- Leased effects ------------------------------------------------------------------------------

class RecordingDispatcher final : public BackendDispatcher {
 public:
  kiv::Status Dispatch(const Context&, const std::string& authorization, const std::string& principal) override {
    authorizations.push_back(authorization);
    principals.push_back(principal);
    if (fail) return Fail(Error::New("backend said 401"));
    return Ok();
  }
  bool fail = false;
  std::vector<std::string> authorizations;
  std::vector<std::string> principals;
};

TEST_F(CoordinatorTest, ABackendDispatchAuthorizesTheSession) {
  w.SignIn();
  RecordingDispatcher backend;
  ASSERT_TRUE(w.coordinator->DispatchBackend(w.Ctx(), &backend));
  EXPECT_TRUE(w.coordinator->Status().Authorized);
  ASSERT_EQ(backend.authorizations.size(), 1u);
  EXPECT_EQ(backend.authorizations[0], "Bearer " + IDToken(AccountA(), kStart + std::chrono::hours(1)));
  EXPECT_EQ(backend.principals[0], PrincipalA());
  EXPECT_EQ(w.Snapshot().ordinaryLeasedEffects, 0u);

  backend.fail = true;
  kiv::Status s = w.coordinator->DispatchBackend(w.Ctx(), &backend);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrRecoveryRequired()));
  EXPECT_NE(s.error().Text(), "backend said 401");
  EXPECT_FALSE(w.coordinator->Status().Authorized);
  EXPECT_EQ(w.effects->Running(), 0u);
}

TEST_F(CoordinatorTest, ADispatchWithATokenAboutToExpireRefreshesItFirst) {
  w.SignIn();
  w.clock.Advance(std::chrono::minutes(56));  // 4 minutes left
  AnswerSilently();
  RecordingDispatcher backend;
  ASSERT_TRUE(w.coordinator->DispatchBackend(w.Ctx(), &backend));
  ASSERT_EQ(w.provider->SilentCalls(), 1u);
  EXPECT_TRUE(w.provider->silent_requests[0].ForceRefresh);
  ASSERT_EQ(backend.authorizations.size(), 1u);
  EXPECT_EQ(backend.authorizations[0], "Bearer " + IDToken(AccountA(), w.clock.Now() + std::chrono::hours(1)));
}

TEST_F(CoordinatorTest, AnExpiredLeaseThatWasNotReplacedIsTemporarilyUnavailable) {
  w.SignIn();
  RecordingDispatcher backend;
  ASSERT_TRUE(w.coordinator->DispatchBackend(w.Ctx(), &backend));
  ASSERT_TRUE(w.coordinator->Status().Authorized);
  w.clock.Advance(std::chrono::hours(1));
  EXPECT_FALSE(w.coordinator->Status().Authorized);  // no provider call needed to see it
  w.provider->silent = [](const Context&, const signin::SilentRequest&) -> Result<NativeIDResult> {
    return Fail(signin::ErrProviderUnavailable());
  };
  kiv::Status s = w.coordinator->DispatchBackend(w.Ctx(), &backend);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrProviderUnavailable())) << s.error().Text();
  EXPECT_EQ(backend.authorizations.size(), 1u);
}

TEST_F(CoordinatorTest, ATokenRefreshedDuringASyncExchangeFailsItsConfirmation) {
  w.SignIn();
  const std::string renewed = IDToken(AccountA(), kStart + std::chrono::hours(3));
  w.provider->silent = [&](const Context&, const signin::SilentRequest& r) {
    return Result<NativeIDResult>(Answer(r, r.Account, renewed));
  };
  std::string seen_principal;
  uint64_t seen_epoch = 0;
  kiv::Status s = w.coordinator->DispatchSync(
      w.Ctx(), [&](const Context&, std::string_view, const std::string& principal, uint64_t epoch) -> kiv::Status {
        seen_principal = principal;
        seen_epoch = epoch;
        return w.coordinator->AcquireSilent(w.Ctx());
      });
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrProviderUnavailable())) << s.error().Text();
  EXPECT_EQ(seen_principal, PrincipalA());
  EXPECT_EQ(seen_epoch, w.Snapshot().epoch.Generation);
  EXPECT_EQ(w.coordinator->Status().State, kSignedIn);
}

TEST_F(CoordinatorTest, ATaskRefreshWaitsForLeasedEffects) {
  w.SignIn();
  kiv::Status inner = Ok();
  ASSERT_TRUE(w.coordinator->DispatchSync(w.Ctx(), [&](const Context&, std::string_view, const std::string&,
                                                           uint64_t) -> kiv::Status {
    inner = w.coordinator->acquireSilentPolicy(w.Ctx(), std::chrono::seconds(1500), taskRefreshMode, false);
    return Ok();
  }));
  ASSERT_FALSE(inner);
  EXPECT_TRUE(Is(inner.error(), ErrSignInRefreshNeeded()));
  EXPECT_EQ(w.provider->SilentCalls(), 0u);
}

TEST_F(CoordinatorTest, NoLeasedEffectIsAdmittedWhileATaskRefreshRuns) {
  w.SignIn();
  Gate gate;
  std::promise<void> entered;
  w.provider->silent = [&](const Context& ctx, const signin::SilentRequest& r) -> Result<NativeIDResult> {
    entered.set_value();
    if (kiv::Status s = gate.Wait(ctx); !s) return Fail(s.error());
    return Answer(r, r.Account, IDToken(r.Account, w.clock.Now() + std::chrono::hours(2)));
  };
  auto refreshing = std::async(std::launch::async, [&] {
    return w.coordinator->acquireSilentPolicy(w.Ctx(), std::chrono::seconds(1500), taskRefreshMode, false);
  });
  entered.get_future().wait();
  RecordingDispatcher backend;
  kiv::Status s = w.coordinator->DispatchBackend(w.Ctx(), &backend);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrProviderUnavailable())) << s.error().Text();
  EXPECT_TRUE(backend.authorizations.empty());
  gate.Open();
  ASSERT_TRUE(refreshing.get());
  EXPECT_TRUE(w.coordinator->DispatchBackend(w.Ctx(), &backend));
}

// ---- Offline account cache -----------------------------------------------------------------------

TEST_F(CoordinatorTest, TheOfflineCacheLendsTheRecordedAccountToTheNextProcess) {
  w.SignIn();
  w.Rebuild();
  std::shared_ptr<OfflineAccountCacheLease> lent;
  ASSERT_TRUE(w.coordinator->ReadOfflineAccountCache(w.Ctx(), [&](const std::shared_ptr<OfflineAccountCacheLease>& l) {
    lent = l;
    EXPECT_TRUE(l->active);
    return Ok();
  }));
  ASSERT_TRUE(lent);
  EXPECT_EQ(lent->account, AccountA());
  EXPECT_EQ(lent->custodyGeneration, kCacheGeneration);
  EXPECT_FALSE(w.coordinator->lockSession().state().lease);
  {
    auto locked = w.coordinator->lockSession();
    EXPECT_FALSE(lent->active);
    EXPECT_EQ(locked.owner().libraryPrincipalLocked(), PrincipalA());
    EXPECT_TRUE(locked.state().libraryRecoveryComplete);
  }
}

TEST_F(CoordinatorTest, TheOfflineCacheIsRefusedWhileAnAttemptIsLiveOrForAnotherAccount) {
  w.SignIn(AccountA());
  w.Rebuild();
  Gate gate;
  std::promise<void> entered;
  w.provider->interactive = [&](const Context& ctx, const signin::InteractiveRequest& r) -> Result<NativeIDResult> {
    entered.set_value();
    if (kiv::Status s = gate.Wait(ctx); !s) return Fail(s.error());
    return Answer(r, AccountB(), IDToken(AccountB(), w.clock.Now() + std::chrono::hours(1)));
  };
  auto signing = std::async(std::launch::async, [&] { return w.coordinator->BeginInteractive(w.Ctx()); });
  entered.get_future().wait();
  const int journal_calls = w.journal->recover_account_calls;
  bool called = false;
  auto reader = [&](const std::shared_ptr<OfflineAccountCacheLease>&) {
    called = true;
    return Ok();
  };
  kiv::Status live = w.coordinator->ReadOfflineAccountCache(w.Ctx(), reader);
  ASSERT_FALSE(live);
  EXPECT_TRUE(Is(live.error(), ErrSessionLapsed()));
  EXPECT_EQ(w.journal->recover_account_calls, journal_calls);
  gate.Open();
  ASSERT_TRUE(signing.get());
  // Account B is signed in now; the journal recorded B, so A is gone and B is lent.
  std::shared_ptr<OfflineAccountCacheLease> lent;
  ASSERT_TRUE(w.coordinator->ReadOfflineAccountCache(w.Ctx(), [&](const std::shared_ptr<OfflineAccountCacheLease>& l) {
    lent = l;
    return Ok();
  }));
  EXPECT_EQ(lent->account, AccountB());
  EXPECT_FALSE(called);
}

TEST_F(CoordinatorTest, RestoreSignsTheRecordedAccountInSilently) {
  w.SignIn();
  w.Rebuild();
  AnswerSilently();
  ASSERT_TRUE(w.coordinator->Restore(w.Ctx()));
  ASSERT_EQ(w.provider->silent_requests.size(), 1u);
  EXPECT_TRUE(w.provider->silent_requests[0].Restore);
  EXPECT_FALSE(w.provider->silent_requests[0].ForceRefresh);
  EXPECT_EQ(w.provider->silent_requests[0].Account, AccountA());
  EXPECT_EQ(w.coordinator->Status().State, kSignedIn);
}

TEST_F(CoordinatorTest, RestoreWithNothingRecordedSettlesTheLibraryAsUnassigned) {
  kiv::Status s = w.coordinator->Restore(w.Ctx());
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrSessionLapsed()));
  EXPECT_EQ(w.provider->SilentCalls(), 0u);
  auto locked = w.coordinator->lockSession();
  EXPECT_TRUE(locked.state().libraryRecoveryComplete);
  EXPECT_EQ(locked.owner().libraryPrincipalLocked(), kUnassignedPrincipal);
}

// ---- Diagnostic rows -----------------------------------------------------------------------------

int RowsWith(const std::vector<std::string>& lines, std::string_view fields) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(fields) != std::string::npos;
  }));
}

// A revocation records its row on a trace of its own (operation 5); a restore with nothing
// recorded records the no-account row and its admission row on the caller's trace (operation 4);
// an accepted result records stage 26 with cause 0 on the caller's trace.
TEST_F(CoordinatorTest, DiagnosticRowsCarryTheStagesAndCauses) {
  const Context restore_trace = w.rows->With(nullptr, 4);
  ASSERT_FALSE(w.coordinator->Restore(restore_trace));
  w.provider->interactive = [&](const Context&, const signin::InteractiveRequest& r) {
    return Result<NativeIDResult>(Answer(r, AccountA(), IDToken(AccountA(), w.clock.Now() + std::chrono::hours(1))));
  };
  const Context sign_in_trace = w.rows->With(nullptr, 3);
  ASSERT_TRUE(w.coordinator->BeginInteractive(sign_in_trace));
  w.custody->SetFail(true);
  ASSERT_FALSE(w.coordinator->AcquireSilent(w.Ctx()));
  const std::vector<std::string> lines = w.RowsWritten();
  EXPECT_EQ(RowsWith(lines, R"("operation":4,"stage":24,"cause":19,"error":5,)"), 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(RowsWith(lines, R"("operation":4,"stage":24,"cause":7,"error":7,)"), 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(RowsWith(lines, R"("operation":3,"stage":26,"cause":0,"error":0,)"), 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(RowsWith(lines, R"("operation":5,"stage":31,"cause":22,"error":7,)"), 1) << ::testing::PrintToString(lines);
}


// Seeded random runs of sign-in, silent refresh, sign-out, switch, revocation by custody, restart
// and journal faults on the fake clock. Whatever a run leaves, once the faults are gone a sign-out
// followed by a sign-in gets the session back: no sequence strands the coordinator.
TEST(CoordinatorSequenceTest, NoSequenceStrandsTheCoordinator) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    CoordinatorWorld w;
    std::mt19937 random(seed);
    std::string trail;
    bool rebuilt = false;
    auto interactive_as = [&w](const sealedAccountHandle& account) {
      w.provider->interactive = [&w, account](const Context&, const signin::InteractiveRequest& r) {
        return Result<NativeIDResult>(Answer(r, account, IDToken(account, w.clock.Now() + std::chrono::hours(1))));
      };
    };
    for (int step = 0; step < 25; ++step) {
      const int op = static_cast<int>(random() % 12);
      trail += std::to_string(op) + " ";
      switch (op) {
        case 0: interactive_as(AccountA()); (void)w.coordinator->BeginInteractive(w.Ctx()); break;
        case 1: interactive_as(AccountB()); (void)w.coordinator->BeginInteractive(w.Ctx()); break;
        case 2:
          w.provider->silent = [&w](const Context&, const signin::SilentRequest& r) {
            return Result<NativeIDResult>(Answer(r, r.Account, IDToken(r.Account, w.clock.Now() + std::chrono::hours(1))));
          };
          (void)w.coordinator->AcquireSilent(w.Ctx());
          break;
        case 3:
          w.provider->silent = [](const Context&, const signin::SilentRequest&) -> Result<NativeIDResult> {
            return Fail(Error::New("library: something unexpected"));
          };
          (void)w.coordinator->AcquireSilent(w.Ctx());
          break;
        case 4: (void)w.coordinator->SignOut(w.Ctx()); break;
        case 5: interactive_as(AccountB()); (void)w.coordinator->SwitchAccount(w.Ctx()); break;
        case 6: w.custody->SetFail(!w.custody->fail); break;
        case 7: w.journal->fail_persist = !w.journal->fail_persist; break;
        case 8: w.journal->fail_complete = !w.journal->fail_complete; break;
        case 9: w.journal->fail_retire = !w.journal->fail_retire; break;
        case 10: w.clock.Advance(std::chrono::minutes(static_cast<int>(random() % 90))); break;
        case 11:
          w.Rebuild();
          rebuilt = true;
          (void)w.coordinator->RecoverStartup(w.Ctx());
          break;
      }
      // Only a signed-in session holds a token.
      if (w.coordinator->Status().State != kSignedIn) {
        EXPECT_FALSE(w.Lease()) << "seed " << seed << ": " << trail;
      }
    }
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + trail);
    w.custody->SetFail(false);
    w.journal->fail_persist = false;
    w.journal->fail_complete = false;
    w.journal->fail_retire = false;
    w.provider->sign_out = nullptr;
    if (rebuilt) (void)w.coordinator->RecoverStartup(w.Ctx());
    kiv::Status out = w.coordinator->SignOut(w.Ctx());
    EXPECT_TRUE(out) << out.error().Text();
    interactive_as(AccountA());
    kiv::Status in = w.coordinator->BeginInteractive(w.Ctx());
    EXPECT_TRUE(in) << in.error().Text();
    EXPECT_EQ(w.coordinator->Status().State, kSignedIn);
  }
}

}  // namespace
}  // namespace kiv::clients::identity::testing
