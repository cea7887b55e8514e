// The sign-in product over a sign-in identity a test drives: one attempt at a time, a sign-out
// that retires the task runtime and cancels a running attempt, the close, and the projection's
// rules.
#include "clients/accountcomposition/login_product.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/sync/ranked_mutex.h"
#include "clients/identity/coordinator_ports.h"

namespace kiv::clients::accountcomposition {
namespace {

// An identity whose interactive sign-in waits until its context ends or the test lets it go.
class BlockingIdentity final : public identity::LoginIdentity {
 public:
  kiv::Status AcquireSilent(const Context&) override {
    Note("silent");
    return Ok();
  }
  kiv::Status BeginInteractive(const Context& ctx) override {
    if (during_interactive) during_interactive();
    std::unique_lock lock(mu_);
    events_.push_back("interactive");
    entered_ = true;
    cv_.notify_all();
    kiv::Status waited = ctx.Wait(lock, cv_, [&] { return released_; });
    events_.push_back("interactive-ended");
    if (!waited) return waited;
    status_ = {"signedIn", 4, "Ada", true};
    return Ok();
  }
  kiv::Status Close(const Context&) override {
    Note("identity-close");
    return Ok();
  }
  kiv::Status DispatchBackend(const Context&, identity::BackendDispatcher*) override { return Ok(); }
  kiv::Status SignOut(const Context&) override {
    std::lock_guard lock(mu_);
    events_.push_back("sign-out");
    status_ = {"signedOut", 4, "", false};
    return Ok();
  }
  identity::LoginStatus Status() override {
    std::lock_guard lock(mu_);
    return status_;
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void Note(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Runs on the attempt's thread as the interactive sign-in begins.
  std::function<void()> during_interactive;

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool entered_ = false;
  bool released_ = false;
  identity::LoginStatus status_{"signedOut", 3, "", false};
  std::vector<std::string> events_;
};

class RecordingTasks final : public LoginTasks {
 public:
  explicit RecordingTasks(BlockingIdentity& identity) : identity_(identity) {}
  void Retire() override { identity_.Note("retire"); }
  void Join() override { identity_.Note("join"); }
  void Close() override { identity_.Note("tasks-close"); }

 private:
  BlockingIdentity& identity_;
};

class LoginProductTest : public ::testing::Test {
 protected:
  void SetUp() override {
    product_ = std::make_unique<LoginProduct>(identity_);
    product_->SetTaskRuntime(std::make_shared<RecordingTasks>(*identity_));
  }
  std::future<Result<ingress::LoginProjection>> SignInLater() {
    return std::async(std::launch::async, [this] { return product_->AccountSignIn(ctx_, {}); });
  }

  std::shared_ptr<BlockingIdentity> identity_ = std::make_shared<BlockingIdentity>();
  std::unique_ptr<LoginProduct> product_;
  const Context ctx_ = Context::Background();
};

TEST(LoginProjectionRules, AcceptsOnlyConsistentStatuses) {
  const std::string label256(256, 'a');
  std::string wide;
  for (int i = 0; i < 256; ++i) wide += "\xc3\xa9";  // 256 code points, 512 bytes
  struct Case {
    identity::LoginStatus status;
    bool valid;
    const char* why;
  } cases[] = {
      {{"signedIn", 1, "Ada", true}, true, "signed in"},
      {{"signedIn", 1, "Ada", false}, true, "signed in, not authorized"},
      {{"signedIn", 1, wide, true}, true, "256 code points in 512 bytes"},
      {{"signedIn", 1, label256, true}, true, "256 characters"},
      {{"signedOut", 0, "", false}, true, "signed out"},
      {{"refreshRequired", 2, "Ada", false}, true, "refresh with a label"},
      {{"refreshRequired", 2, "", false}, true, "refresh without a label"},
      {{"signedIn", 1, "", true}, false, "signed in without a label"},
      {{"signedIn", 1, label256 + "a", true}, false, "257 characters"},
      {{"signedIn", 9007199254740992ull, "Ada", true}, false, "epoch 2^53"},
      {{"signedOut", 0, "", true}, false, "signed out but authorized"},
      {{"signedOut", 0, "Ada", false}, false, "signed out with a label"},
      {{"refreshRequired", 2, "", true}, false, "refresh but authorized"},
      {{"signedIn", 1, "\xff", true}, false, "label not UTF-8"},
      {{"other", 1, "Ada", true}, false, "unknown state"},
  };
  for (const Case& c : cases) {
    Result<ingress::LoginProjection> p = loginProjection(c.status);
    ASSERT_EQ(static_cast<bool>(p), c.valid) << c.why;
    if (!p) {
      EXPECT_EQ(p.error().Text(), "login product unavailable") << c.why;
      continue;
    }
    EXPECT_EQ(p->State, c.status.State) << c.why;
    EXPECT_EQ(p->AccountEpoch, c.status.AccountEpoch) << c.why;
    EXPECT_EQ(p->DisplayLabel, c.status.DisplayLabel) << c.why;
  }
}

TEST_F(LoginProductTest, OneAttemptAtATimeAndItCompletes) {
  EXPECT_TRUE(product_->UpdateIdle());
  auto first = SignInLater();
  identity_->WaitEntered();
  EXPECT_FALSE(product_->UpdateIdle());
  Result<ingress::LoginProjection> second = product_->AccountSignIn(ctx_, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "conflict/sign-in-in-progress");
  identity_->Release();
  Result<ingress::LoginProjection> done = first.get();
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->State, "signedIn");
  EXPECT_EQ(done->DisplayLabel, "Ada");
  EXPECT_TRUE(product_->UpdateIdle());
  // Signed in, the next attempt is a quiet refresh.
  ASSERT_TRUE(product_->AccountSignIn(ctx_, {}));
  EXPECT_EQ(identity_->Events().back(), "silent");
}

TEST_F(LoginProductTest, ASignOutRetiresTheTasksThenCancelsTheAttempt) {
  auto attempt = SignInLater();
  identity_->WaitEntered();
  Result<ingress::LoginProjection> out = product_->AccountSignOut(ctx_, {});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->State, "signedOut");
  Result<ingress::LoginProjection> cancelled = attempt.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Text(), "identity attempt cancelled");
  // The sign-out waited for the attempt to end before it joined the tasks.
  EXPECT_EQ(identity_->Events(),
            (std::vector<std::string>{"interactive", "retire", "sign-out", "interactive-ended", "join"}));
  EXPECT_TRUE(product_->UpdateIdle());
}

TEST_F(LoginProductTest, CloseCancelsAndWaitsForTheAttemptThenClosesTasksAndIdentity) {
  auto attempt = SignInLater();
  identity_->WaitEntered();
  ASSERT_TRUE(product_->Close(ctx_));
  // The attempt had ended before the tasks and the identity were closed.
  EXPECT_EQ(identity_->Events(),
            (std::vector<std::string>{"interactive", "interactive-ended", "tasks-close", "identity-close"}));
  EXPECT_EQ(attempt.get().error().Text(), "identity attempt cancelled");
  EXPECT_FALSE(product_->UpdateIdle());
  for (auto call : {&LoginProduct::AccountSignIn, &LoginProduct::AccountSignOut, &LoginProduct::AccountStatus}) {
    Result<ingress::LoginProjection> refused = ((*product_).*call)(ctx_, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "login product unavailable");
  }
  EXPECT_TRUE(product_->Close(ctx_));
  EXPECT_TRUE(UpdateIdle(nullptr));
}

#if KIV_DEBUG_CHECKS
// The attempt's lock is the first the client takes: the sign-in's own locks are taken under it
// (and the product's bookkeeping lock, a leaf, under those), which passes the debug lock-order
// check; an attempt begun while a lock of the sign-in is held aborts naming both.
TEST_F(LoginProductTest, TheAttemptsLockComesBeforeTheSignInsLocks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  sync::RankedMutex recovery(identity::kRecoveryLockRank, "identity.recovery");
  sync::RankedMutex session(identity::kSessionLockRank, "identity.session");
  bool idle_during = true;
  identity_->during_interactive = [&] {
    std::lock_guard outer(recovery);
    std::lock_guard inner(session);
    idle_during = product_->UpdateIdle();
  };
  identity_->Release();
  Result<ingress::LoginProjection> signed_in = product_->AccountSignIn(ctx_, {});
  ASSERT_TRUE(signed_in) << signed_in.error().Text();
  EXPECT_FALSE(idle_during) << "the attempt was running";
  EXPECT_DEATH(
      {
        std::lock_guard held(session);
        (void)product_->AccountSignIn(ctx_, {});
      },
      "taking \"accountcomposition.login-attempt\" \\(rank 5\\) while holding \"identity.session\" \\(rank 1200\\)");
}
#endif

}  // namespace
}  // namespace kiv::clients::accountcomposition
