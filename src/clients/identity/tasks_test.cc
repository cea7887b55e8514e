#include "clients/identity/tasks.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <mutex>
#include <vector>

#include "clients/identity/permits_testing.h"
#include "clients/signin/errors.h"
#include "clients/taskdiagnostics/taskdiagnostics.h"

namespace kiv::clients::identity {
namespace {

namespace td = taskdiagnostics;
using permits_testing::FakeCoordinator;
using permits_testing::kObject;

class TasksTest : public ::testing::Test {
 protected:
  TasksTest() : owner_(std::make_shared<FakeCoordinator>()) {}
  uint64_t Generation() {
    uint64_t g = 0;
    owner_->Locked([&](auto& s) { g = s.epoch.Generation; });
    return g;
  }
  // A context on the fake clock carrying a task trace whose rows the test keeps.
  Context Traced() {
    return td::NewContext(Context::Background(owner_->fake_clock), [this](const td::Row& row) {
      std::lock_guard hold(rows_mu_);
      rows_.push_back(row);
    });
  }
  std::vector<uint64_t> Cancellations() {
    std::lock_guard hold(rows_mu_);
    std::vector<uint64_t> out;
    for (const td::Row& r : rows_) {
      if (r.event == 12) out.push_back(r.fields.Subreason);
    }
    return out;
  }
  std::shared_ptr<FakeCoordinator> owner_;
  std::mutex rows_mu_;
  std::vector<td::Row> rows_;
};

TEST_F(TasksTest, RefusesAMissingBodyAndEpochZeroBeforeLookingAtTheSignIn) {
  owner_->SignIn(kObject, std::chrono::hours(1));
  bool ran = false;
  auto body = [&](const Context&, const TaskEffect&) {
    ran = true;
    return Ok();
  };
  EXPECT_TRUE(DispatchTask(owner_, Traced(), 0, body).error().SameAs(ErrTaskAuthorityRetired()));
  EXPECT_EQ(owner_->inspections, 0);
  EXPECT_TRUE(DispatchTask(owner_, Traced(), Generation(), nullptr).error().SameAs(ErrTaskAuthorityRetired()));
  EXPECT_TRUE(DispatchTask(owner_, Traced(), Generation() + 1, body).error().SameAs(ErrTaskAuthorityRetired()));
  EXPECT_FALSE(ran);
  ASSERT_TRUE(DispatchTask(owner_, Traced(), Generation(), body));
  EXPECT_TRUE(ran);
  EXPECT_EQ(owner_->effects, 0) << "the tracked effect was not released";
  owner_->WithBindings([](auto& b) { EXPECT_TRUE(b.taskEffects.empty()); });
  EXPECT_EQ(owner_->operations, 0);
}

TEST_F(TasksTest, LessThan25MinutesOfTokenLifeIsRefreshedFirst) {
  struct Case {
    std::string what;
    Duration refreshed;  // 0: the refresh fails
    bool runs;
  };
  for (const Case& c : std::vector<Case>{{"refresh brings an hour", std::chrono::hours(1), true},
                                         {"refresh brings 24 minutes", std::chrono::minutes(24), false},
                                         {"refresh fails", Duration::zero(), false}}) {
    SCOPED_TRACE(c.what);
    owner_ = std::make_shared<FakeCoordinator>();
    owner_->SignIn(kObject, std::chrono::minutes(20));
    if (c.refreshed != Duration::zero()) {
      FakeCoordinator* o = owner_.get();
      const Duration life = c.refreshed;
      owner_->refresh = [o, life](SessionState&) {
        o->ReplaceLeaseLocked(life);
        return Ok();
      };
    }
    bool ran = false;
    Status s = DispatchTask(owner_, Traced(), Generation(), [&](const Context&, const TaskEffect&) {
      ran = true;
      return Ok();
    });
    EXPECT_EQ(owner_->refreshes, 1);
    EXPECT_EQ(owner_->last_refresh.lead, std::chrono::seconds(1500));
    EXPECT_EQ(owner_->last_refresh.mode, taskRefreshMode);
    EXPECT_FALSE(owner_->last_refresh.force);
    EXPECT_EQ(ran, c.runs);
    if (c.runs) {
      EXPECT_TRUE(s) << s.error().Text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().SameAs(ErrSignInRefreshNeeded())) << s.error().Text();
    }
  }
  // 25 minutes and more: no refresh.
  owner_ = std::make_shared<FakeCoordinator>();
  owner_->SignIn(kObject, std::chrono::minutes(25));
  EXPECT_TRUE(DispatchTask(owner_, Traced(), Generation(), [](const Context&, const TaskEffect&) { return Ok(); }));
  EXPECT_EQ(owner_->refreshes, 0);
}

// A body still running after 20 minutes finds its context ended; every use of the effect then
// fails at the custody check, recording no cancellation.
TEST_F(TasksTest, TheEffectEndsAfter20Minutes) {
  owner_->SignIn(kObject, std::chrono::hours(2));
  std::promise<void> started;
  Status current = Ok(), admit = Ok(), token = Ok();
  bool admitted = false;
  auto dispatched = std::async(std::launch::async, [&] {
    return DispatchTask(owner_, Traced(), Generation(), [&](const Context& ctx, const TaskEffect& effect) {
      EXPECT_TRUE(effect.Current());
      started.set_value();
      (void)ctx.Sleep(std::chrono::hours(1));  // ends with the effect's context
      EXPECT_TRUE(ctx.Done());
      EXPECT_TRUE(ctx.Err() && Is(*ctx.Err(), DeadlineExceeded()));
      current = effect.Current();
      admit = effect.Admit([&] {
        admitted = true;
        return Ok();
      });
      const Context outer = Context::Background(owner_->fake_clock);
      token = effect.WithIDToken(&outer, [](const Context&, const std::string&) { return Ok(); });
      return Ok();
    });
  });
  started.get_future().wait();
  ASSERT_TRUE(owner_->fake_clock.WaitForTimers(2));  // the limit and the body's sleep
  owner_->fake_clock.Advance(std::chrono::seconds(1199));
  EXPECT_EQ(dispatched.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  owner_->fake_clock.Advance(std::chrono::seconds(1));
  Status s = dispatched.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(ErrTaskAuthorityRetired()));
  for (const Status* each : {&current, &admit, &token}) {
    ASSERT_FALSE(*each);
    EXPECT_TRUE(each->error().SameAs(ErrTaskAuthorityRetired())) << each->error().Text();
  }
  EXPECT_FALSE(admitted);
  EXPECT_TRUE(Cancellations().empty());
}

TEST_F(TasksTest, ANewIDTokenCancelsRunningEffectsForGood) {
  owner_->SignIn(kObject, std::chrono::hours(1));
  Status after = Ok();
  TaskBinding before_binding;
  Status s = DispatchTask(owner_, Traced(), Generation(), [&](const Context& ctx, const TaskEffect& effect) {
    before_binding = effect.Binding();
    std::pair<TaskBinding, bool> found = TaskBindingFromContext(&ctx);
    EXPECT_TRUE(found.second);
    EXPECT_TRUE(found.first.Equal(effect.Binding()));
    EXPECT_EQ(found.first.Principal(), std::string(permits_testing::kTenant) + ":" + std::string(kObject));
    EXPECT_EQ(found.first.ObjectID(), kObject);
    std::shared_ptr<const TaskAuthority> authority = TaskAuthorityFromContext(ctx);
    EXPECT_TRUE(authority && authority->current());
    // The coordinator accepts a new ID token under mu: cause 23, then the new lease.
    owner_->WithBindings([&](auto& b) {
      cancelTasksLocked(b, 23);
      owner_->ReplaceLeaseLocked(std::chrono::hours(2));
    });
    EXPECT_TRUE(ctx.Done());
    after = effect.Current();
    EXPECT_FALSE(authority->current());
    return Ok();
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(after.error().SameAs(ErrTaskAuthorityRetired()));
  EXPECT_EQ(Cancellations(), std::vector<uint64_t>{23});
  // A binding captured before the token was replaced never equals one captured after.
  TaskBinding later;
  ASSERT_TRUE(DispatchTask(owner_, Traced(), Generation(), [&](const Context&, const TaskEffect& effect) {
    later = effect.Binding();
    TaskBinding again;
    EXPECT_TRUE(DispatchTask(owner_, Traced(), Generation(), [&](const Context&, const TaskEffect& inner) {
      again = inner.Binding();
      return Ok();
    }));
    EXPECT_TRUE(later.Equal(again)) << "two dispatches under one lease and epoch";
    return Ok();
  }));
  EXPECT_FALSE(before_binding.Equal(later));
  EXPECT_FALSE(TaskBinding().Equal(TaskBinding()));
  EXPECT_FALSE(TaskBindingFromContext(nullptr).second);
  const Context plain = Context::Background();
  EXPECT_FALSE(TaskBindingFromContext(&plain).second);
}

TEST_F(TasksTest, TheFirstHandOutOfTheTokenNeeds25MinutesLater) {
  owner_->SignIn(kObject, std::chrono::minutes(26));
  // Handed out at 26 minutes; two minutes later the rule no longer applies.
  ASSERT_TRUE(DispatchTask(owner_, Traced(), Generation(), [&](const Context&, const TaskEffect& effect) {
    const Context outer = Context::Background(owner_->fake_clock);
    std::string seen;
    EXPECT_TRUE(effect.WithIDToken(&outer, [&](const Context& c, const std::string& token) {
      EXPECT_FALSE(c.Done());
      seen = token;
      return Ok();
    }));
    EXPECT_FALSE(seen.empty());
    owner_->fake_clock.Advance(std::chrono::minutes(2));
    EXPECT_TRUE(effect.WithIDToken(&outer, [](const Context&, const std::string&) { return Ok(); }));
    return Ok();
  }));
  // Not handed out before 24 minutes are left: the first hand-out ends the effect.
  owner_ = std::make_shared<FakeCoordinator>();
  owner_->SignIn(kObject, std::chrono::minutes(26));
  bool called = false;
  Status s = DispatchTask(owner_, Traced(), Generation(), [&](const Context& ctx, const TaskEffect& effect) {
    owner_->fake_clock.Advance(std::chrono::minutes(2));
    const Context outer = Context::Background(owner_->fake_clock);
    Status t = effect.WithIDToken(&outer, [&](const Context&, const std::string&) {
      called = true;
      return Ok();
    });
    EXPECT_TRUE(t.error().SameAs(ErrSignInRefreshNeeded())) << t.error().Text();
    EXPECT_TRUE(ctx.Done());
    return t;
  });
  EXPECT_FALSE(called);
  EXPECT_TRUE(s.error().SameAs(ErrSignInRefreshNeeded()));
}

TEST_F(TasksTest, TextAndJSONHideEverything) {
  owner_->SignIn(kObject, std::chrono::hours(1));
  ASSERT_TRUE(DispatchTask(owner_, Traced(), Generation(), [&](const Context&, const TaskEffect& effect) {
    EXPECT_EQ(fmt::format("{}", effect), "TaskEffect{redacted}");
    EXPECT_EQ(fmt::format("{}", effect.Binding()), "TaskBinding{redacted}");
    EXPECT_TRUE(effect.MarshalJSON().error().SameAs(ErrTaskAuthorityRetired()));
    EXPECT_TRUE(effect.Binding().MarshalJSON().error().SameAs(ErrTaskAuthorityRetired()));
    return Ok();
  }));
}

TEST_F(TasksTest, PrepareTaskLocalIssuesAWritePermitUnderTheLeaseRules) {
  EXPECT_TRUE(PrepareTaskLocal(owner_, Context::Background(owner_->fake_clock)).error().SameAs(ErrTaskAuthorityRetired()));
  owner_->SignIn(kObject, std::chrono::hours(1));
  Result<AccountWritePermit> permit = PrepareTaskLocal(owner_, Context::Background(owner_->fake_clock));
  ASSERT_TRUE(permit) << permit.error().Text();
  const Context ctx = Context::Background(owner_->fake_clock);
  EXPECT_TRUE(permit->Current(&ctx));
  owner_->Lapse();
  EXPECT_FALSE(permit->Current(&ctx));
  owner_->Locked([](auto& s) { s.fenced = true; });
  EXPECT_TRUE(PrepareTaskLocal(owner_, ctx).error().SameAs(signin::ErrPurgePending()));
}

}  // namespace
}  // namespace kiv::clients::identity
