// Demonstrations for review: the wire's close with a full queue and no consumer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "p2p/signal/fixture_testing.h"
#include "p2p/sigwire/wire.h"

namespace kiv::p2p::sigwire {
namespace {

using signal::fixture::Service;

outbound::Policy TrustingService(const Service& service) {
  outbound::PolicyOptions o;
  o.TrustRoots = outbound::RootSet{service.RootPEM()};
  auto policy = outbound::Policy::New(o);
  EXPECT_TRUE(policy);
  return *policy;
}

// A consumer that stops reading and closes the wire must get CloseAndWait back: the read task
// waits with message 129 in hand for room that no one will make, so a close that only closes
// the WebSocket never reaches the read's failure, and readDone never fires.
TEST(ReviewTest, CloseAndWaitReturnsWhileTheQueueIsFullAndNoOneReads) {
  FakeClock clock;
  Service service;
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  auto dialed = DialChallengeOnly(ctx, service.URL(), TrustingService(service));
  ASSERT_TRUE(dialed);
  auto session = service.NextSession();
  for (int i = 0; i < 140; ++i) session->Send(R"({"v":1,"type":"candidate","sid":"s"})");
  Wire& w = *dialed->wire;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (w.Incoming().Size() < kIncomingCapacity && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(w.Incoming().Size(), kIncomingCapacity);
  auto closing = std::async(std::launch::async, [&] { w.CloseAndWait(); });
  bool returned = closing.wait_for(std::chrono::seconds(8)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "CloseAndWait still waits on the read task, which waits for queue room";
  cancel();  // frees a stuck read task so the test itself ends
  closing.wait();
}

}  // namespace
}  // namespace kiv::p2p::sigwire
