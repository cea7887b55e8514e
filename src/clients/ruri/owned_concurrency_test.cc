// The owned endpoint dies from every source at once: the token task (a retired lease), the
// authority, the host's retirement, an explicit Close and the finaliser, while Commit and Admit
// run. Exactly one kill acts, every lease and registration goes once, and nothing races.
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clients/ruri/errors.h"
#include "clients/ruri/owned_testing.h"

namespace kiv::clients::ruri {
namespace {

using testing::CountingLease;
using testing::Eventually;
using testing::FakeAuthority;

class RuriOwnedConcurrencyTest : public testing::OwnedEndpointFixture {};

TEST_F(RuriOwnedConcurrencyTest, EveryDeathAtOnceWithCommitsAndAdmits) {
  for (int round = 0; round < 10; ++round) {
    authority_ = std::make_shared<FakeAuthority>();
    auto lease = Lease();
    Result<std::shared_ptr<OwnedEndpoint>> opened = Open(lease);
    ASSERT_TRUE(opened) << round << ": " << opened.error().Text();
    std::shared_ptr<OwnedEndpoint> e = *opened;
    std::atomic<bool> go{false};
    std::atomic<int> committed{0}, admitted{0};
    std::vector<std::function<void()>> deaths = {
        [&] { lease->retired->Fire(); },
        [&] { authority_->Retire(); },
        [&] { (void)gate_->RetireHost(f_.principal, f_.host.host_id); },
        [&] { e->Close(); },
        [&] { e->kill("parent-cancelled"); },
    };
    std::vector<std::thread> threads;
    for (auto& death : deaths) {
      threads.emplace_back([&go, death] {
        while (!go.load()) std::this_thread::yield();
        death();
      });
    }
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) {
        if (e->Commit(Context::Background(), [&] { return Ok(); })) committed.fetch_add(1);
        if (e->Admit([&] { return Ok(); })) admitted.fetch_add(1);
        (void)e->NetworkStatus();
        (void)e->DialAddress();
      }
    });
    go.store(true);
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(e->Done()->Fired()) << round;
    e->Close();
    EXPECT_EQ(lease->closed.load(), 1) << round;
    EXPECT_FALSE(fences_->HostBusy(f_.host.host_id)) << round;
    EXPECT_TRUE(Is(e->Commit(Context::Background(), [] { return Ok(); }).error(), ErrAuthorityRetired())) << round;
    EXPECT_EQ(e->DialAddress().port, 0) << round;
    EXPECT_TRUE(Eventually([] { return OwnedEndpoint::RunningTasks() == 0; })) << round;
  }
}

}  // namespace
}  // namespace kiv::clients::ruri
