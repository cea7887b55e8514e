// The identity owner over the real sign-in coordinator, custody key and session journal: the
// permits, signalling leases and task effects it hands out answer to the coordinator's state.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>

#include "clients/identity/coordinator_testing.h"
#include "clients/identity/owner.h"
#include "clients/signin/errors.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::identity {
namespace {

namespace se = signin;

TEST(OwnerOverCoordinatorTest, PermitsLeasesAndTasksAnswerToTheCoordinatorsState) {
  Result<platform::TempRoot> root = platform::TempRoot::Make();
  ASSERT_TRUE(root) << root.error().Text();
  const std::string data = root->path() + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  ::setenv("KIV_REMOTE_DATA_DIR", data.c_str(), 1);
  FakeClock clock(testing::kStart);
  auto provider = std::make_shared<testing::ScriptedProvider>();
  OwnerOptions options;
  options.clock = &clock;
  options.protection.emplace(root->roots());
  options.configured_tenant = testing::kTenant;
  Result<std::shared_ptr<identityOwner>> made = NewIdentityOwner("com.brimwater.connect", data, provider, options);
  ASSERT_TRUE(made) << made.error().Text();
  identityOwner& owner = **made;
  const Context ctx = Context::Background(clock);

  const sealedAccountHandle account = testing::AccountA();
  provider->interactive = [&](const Context&, const se::InteractiveRequest& r) {
    return Result<NativeIDResult>(
        testing::Answer(r, account, testing::IDToken(account, clock.Now() + std::chrono::hours(2))));
  };
  ASSERT_TRUE(owner.BeginInteractive(ctx));
  const LoginStatus status = owner.Status();
  ASSERT_EQ(status.State, "signedIn");

  PreparedAccountWrite write = owner.PrepareAccountWrite(&ctx);
  ASSERT_TRUE(write.status) << write.status.error().Text();
  ASSERT_TRUE(write.permit);
  EXPECT_EQ(write.permit->Principal(), account.tenantID + ":" + account.objectID);
  bool wrote = false;
  ASSERT_TRUE(write.permit->Commit(&ctx, [&] {
    wrote = true;
    return Ok();
  }));
  EXPECT_TRUE(wrote);

  Result<LibraryAffiliationPermit> affiliation = owner.PrepareLibraryAffiliation(&ctx);
  ASSERT_TRUE(affiliation);
  EXPECT_EQ(affiliation->Principal(), write.permit->Principal());

  bool ran = false;
  ASSERT_TRUE(owner.DispatchTask(ctx, status.AccountEpoch, [&](const Context&, const TaskEffect& effect) {
    ran = true;
    return effect.Current();
  }));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(owner.DispatchTask(ctx, status.AccountEpoch + 1, [](const Context&, const TaskEffect&) { return Ok(); })
                  .error()
                  .SameAs(ErrTaskAuthorityRetired()));

  // The scripted provider issues no resource tokens.
  EXPECT_TRUE(owner.LeaseSignalToken(ctx).error().SameAs(se::ErrTokenProviderUnavailable()));

  int retired = 0;
  std::function<void()> unregister = owner.OnAccountWriteRetired([&] { ++retired; });
  ASSERT_TRUE(owner.SignOut(ctx));
  EXPECT_GE(retired, 1);
  unregister();
  EXPECT_EQ(owner.Status().State, "signedOut");
  EXPECT_FALSE(write.permit->Commit(&ctx, [] { return Ok(); })) << "a permit outlived the sign-out";
  EXPECT_FALSE(affiliation->Current(&ctx));
  ASSERT_TRUE(owner.Close(ctx));
  ::unsetenv("KIV_REMOTE_DATA_DIR");
}

// A write permit committed inside a sync dispatch finds the custody gone: the revocation cancels
// every leased effect and waits for all but the one the commit runs under, so the dispatch ends.
TEST(OwnerOverCoordinatorTest, ACustodyFailureAtACommitInsideADispatchDoesNotWaitForItself) {
  Result<platform::TempRoot> root = platform::TempRoot::Make();
  ASSERT_TRUE(root) << root.error().Text();
  const std::string data = root->path() + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  ::setenv("KIV_REMOTE_DATA_DIR", data.c_str(), 1);
  FakeClock clock(testing::kStart);
  auto provider = std::make_shared<testing::ScriptedProvider>();
  OwnerOptions options;
  options.clock = &clock;
  options.protection.emplace(root->roots());
  options.configured_tenant = testing::kTenant;
  Result<std::shared_ptr<identityOwner>> made = NewIdentityOwner("com.brimwater.connect", data, provider, options);
  ASSERT_TRUE(made) << made.error().Text();
  identityOwner& owner = **made;
  const Context ctx = Context::Background(clock);
  const sealedAccountHandle account = testing::AccountA();
  provider->interactive = [&](const Context&, const se::InteractiveRequest& r) {
    return Result<NativeIDResult>(
        testing::Answer(r, account, testing::IDToken(account, clock.Now() + std::chrono::hours(2))));
  };
  ASSERT_TRUE(owner.BeginInteractive(ctx));
  PreparedAccountWrite write = owner.PrepareAccountWrite(&ctx);
  ASSERT_TRUE(write.permit);

  Status committed = Ok();
  auto dispatched = std::async(std::launch::async, [&] {
    return owner.DispatchSync(ctx, [&](const Context& effect, std::string_view, const std::string&, uint64_t) {
      EXPECT_EQ(::unlink((data + "/identity/custody.dpapi").c_str()), 0);
      committed = write.permit->Commit(&effect, [] { return Ok(); });
      return Ok();
    });
  });
  ASSERT_EQ(dispatched.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the commit's revocation waited for its own effect";
  (void)dispatched.get();
  ASSERT_FALSE(committed);
  EXPECT_TRUE(Is(committed.error(), se::ErrCustodyUnavailable())) << committed.error().Text();
  EXPECT_NE(owner.Status().State, "signedIn");
  (void)owner.Close(ctx);  // the coordinator's close may report the lost custody
  ::unsetenv("KIV_REMOTE_DATA_DIR");
}

}  // namespace
}  // namespace kiv::clients::identity
