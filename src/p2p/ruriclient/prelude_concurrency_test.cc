#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "p2p/ruriclient/prelude.h"

namespace kiv::p2p::ruriclient {
namespace {

using namespace std::chrono_literals;

TEST(ClientStreamFenceConcurrencyTest, RetirementWaitsForARunningCommit) {
  FakeClock clock;
  streamcredentialv1::VerifiedBindingInput in{"m1c",
                                              "zyxwvtsrqpnmkjhgfedcba9876543210",
                                              "ffffffffffffffffffffffffffffffff",
                                              std::string(64, '0'),
                                              std::string(128, 'E'),
                                              "",
                                              std::string(64, 'a'),
                                              std::string(64, 'b')};
  streamcredentialv1::Setup setup;
  setup.HostID = in.HostID;
  setup.SID = in.SID;
  setup.DeviceID = in.DeviceID;
  setup.EnrollmentID = in.EnrollmentID;
  setup.Deadline = clock.Now() + 30s;
  auto fence = newClientStream(clock, [](const Context&, const Action& step) { return step(); }, in, setup);
  ASSERT_TRUE(fence);
  VerifiedClientStream stream(*fence);

  std::atomic<bool> action_done = false;
  std::atomic<bool> retired_before_action_done = false;
  ASSERT_TRUE(stream.OnRetired([&] { retired_before_action_done = !action_done.load(); }));
  std::promise<void> entered;
  std::promise<void> release;
  std::thread committer([&] {
    Status s = stream.Commit(Context::Background(), stream.Setup(), [&] {
      entered.set_value();
      release.get_future().wait();
      action_done = true;
      return Ok();
    });
    EXPECT_TRUE(s);
  });
  entered.get_future().wait();
  std::thread retirer([&] { (*fence)->retire(); });
  // Give the retirer time to reach the fence lock (no clock of ours can tell when it blocks);
  // should it come late, the callback still must not run before the action has finished.
  std::this_thread::sleep_for(20ms);
  release.set_value();
  retirer.join();
  committer.join();
  EXPECT_FALSE(retired_before_action_done.load());
}

}  // namespace
}  // namespace kiv::p2p::ruriclient
