// The ID token leaves no copy in freed memory on its way through the coordinator: acceptance and
// its claims, the lease and its replacement, the bearer credential of a backend call, a sync
// exchange, sign-out and the coordinator's end; and the signalling token, from the provider's
// answer through its lease and the lease's bearer copies to the lease's close. This binary runs on
// the scanning allocator of freed_scan_testing.
#include <gtest/gtest.h>

#include "base/secret/freed_scan_testing.h"
#include "clients/identity/coordinator.h"
#include "clients/identity/coordinator_testing.h"
#include "clients/identity/leases.h"
#include "clients/identity/permits_testing.h"

namespace kiv::clients::identity::testing {
namespace {

using ::kiv::testing::FreedMemoryScan;

class SizeOnlyBackend final : public BackendDispatcher {
 public:
  kiv::Status Dispatch(const Context&, const std::string& authorization, const std::string&) override {
    sizes.push_back(authorization.size());
    return Ok();
  }
  std::vector<std::size_t> sizes;
};

TEST(CoordinatorFreedMemoryTest, NoFreedBlockHoldsTheIDToken) {
  CoordinatorWorld w;
  Secret token;
  {
    std::string text = IDToken(AccountA(), kStart + std::chrono::hours(1));
    token = Secret(AsBytes(text));
    Wipe(text);
  }
  auto answer = [&](const auto& request) {
    NativeIDResult r;
    r.Epoch = request.Epoch;
    r.AttemptID = request.AttemptID;
    r.IDToken = token.Clone();
    r.Account = AccountA();
    r.Custody.generation = request.CustodyPermit.generation;
    return Result<NativeIDResult>(std::move(r));
  };
  w.provider->interactive = [&](const Context&, const signin::InteractiveRequest& r) { return answer(r); };
  w.provider->silent = [&](const Context&, const signin::SilentRequest& r) { return answer(r); };
  SizeOnlyBackend backend;
  {
    FreedMemoryScan scan(token.View());
    ASSERT_TRUE(w.coordinator->BeginInteractive(w.Ctx()));
    ASSERT_TRUE(w.coordinator->AcquireSilent(w.Ctx()));
    ASSERT_TRUE(w.coordinator->DispatchBackend(w.Ctx(), &backend));
    std::size_t seen = 0;
    ASSERT_TRUE(w.coordinator->DispatchSync(
        w.Ctx(), [&](const Context&, std::string_view t, const std::string&, uint64_t) -> kiv::Status {
          seen = t.size();
          return Ok();
        }));
    EXPECT_EQ(seen, token.size());
    // A token that is not the lease's replaces it; the old lease's copy goes with it.
    w.clock.Advance(std::chrono::minutes(1));
    w.provider->silent = [&](const Context&, const signin::SilentRequest& r) {
      Result<NativeIDResult> a = answer(r);
      a->IDToken = Secret(token.View().first(token.size()));  // the same bytes, a copy of its own
      return a;
    };
    ASSERT_TRUE(w.coordinator->acquireSilentPolicy(w.Ctx(), std::chrono::seconds(300), silentMode, true));
    ASSERT_TRUE(w.coordinator->SignOut(w.Ctx()));
    w.coordinator.reset();
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
  ASSERT_EQ(backend.sizes.size(), 1u);
  EXPECT_EQ(backend.sizes[0], token.size() + 7);
}

TEST(SignalLeaseFreedMemoryTest, NoFreedBlockHoldsTheSignalToken) {
  auto owner = std::make_shared<permits_testing::FakeCoordinator>();
  owner->SignIn(permits_testing::kObject, std::chrono::hours(1));
  const Time expiry = owner->fake_clock.Now() + std::chrono::minutes(30);
  Secret token;
  {
    std::string text = permits_testing::TokenFor(permits_testing::kTenant, permits_testing::kObject, expiry);
    token = Secret(AsBytes(text));
    Wipe(text);
  }
  owner->fake_provider.answer = [&](const Context&, const signin::ResourceTokenRequest& request) {
    signin::NativeAccessResult r;
    r.Epoch = request.Epoch;
    r.AttemptID = request.AttemptID;
    r.AccessToken = token.Clone();
    r.ExpiresAt = expiry;
    r.Account = request.Account;
    r.Custody.generation = request.CustodyPermit.generation;
    return Result<signin::NativeAccessResult>(std::move(r));
  };
  FreedMemoryScan scan(token.View());
  {
    Result<std::shared_ptr<SignalTokenLease>> lease = LeaseSignalToken(owner, Context::Background(owner->fake_clock));
    ASSERT_TRUE(lease) << lease.error().Text();
    // Each holder's copy of the bearer goes when the holder is done with it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ((*lease)->Bearer(), AsText(token.View()));
    (*lease)->Close();
    EXPECT_TRUE((*lease)->Bearer().empty());
  }
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

}  // namespace
}  // namespace kiv::clients::identity::testing
