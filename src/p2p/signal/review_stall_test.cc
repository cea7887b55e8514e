// Demonstrations for review: a service that stops reading must not hold Close forever.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <iostream>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "p2p/signal/client.h"
#include "p2p/signal/review_stall_testing.h"

namespace kiv::p2p::signal {
namespace {

using review::StalledService;

// A send stuck against a service that stopped reading holds the connection's write lock; Close
// then waits for that lock before its own bounded close wait even starts, so Close (and every
// caller that tears a connection down through it) waits for as long as the peer stays silent.
TEST(ReviewTest, CloseReturnsWhileASendIsStuckOnAServiceThatStoppedReading) {
  StalledService service;
  auto dialed = DialWithPolicy(Context::Background(), service.URL(), outbound::Policy{});
  ASSERT_TRUE(dialed) << dialed.error().Text();
  Client& c = *dialed->client;
  std::string big(60000, 'x');
  std::atomic<int> sent{0};
  auto sending = std::async(std::launch::async, [&] {
    for (int i = 0; i < 2000; ++i) {
      if (!c.Hello(Context::Background(), big)) return;
      ++sent;
    }
  });
  // Wait until the sends stall (no progress for half a second).
  int last = -1;
  while (sent.load() != last) {
    last = sent.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_LT(sent.load(), 2000) << "the service's buffers never filled";
  auto closing = std::async(std::launch::async, [&] { (void)c.Close(); });
  bool returned = closing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "Close waits behind a write to a peer that does not read (" << sent.load() << " sent)";
  service.Drop();  // the peer goes: the stuck write fails, and everything unwinds
  closing.wait();
  sending.wait();
}

// The owner's shutdown is the one teardown that ends a send stuck on a silent service: it cuts
// the socket beneath, so the write fails and a Close waiting behind it completes.
TEST(ReviewTest, OwnerShutdownEndsASendStuckOnAServiceThatStoppedReading) {
  StalledService service;
  auto owner = TransportOwner::New();
  auto dialed = DialWithPolicyOwned(Context::Background(), service.URL(), nullptr, outbound::Policy{}, owner);
  ASSERT_TRUE(dialed) << dialed.error().Text();
  Client& c = *dialed->client;
  std::string big(60000, 'x');
  std::atomic<int> sent{0};
  auto sending = std::async(std::launch::async, [&] {
    for (int i = 0; i < 2000; ++i) {
      if (!c.Hello(Context::Background(), big)) return;
      ++sent;
    }
  });
  int last = -1;
  while (sent.load() != last) {
    last = sent.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_LT(sent.load(), 2000);
  auto closing = std::async(std::launch::async, [&] { (void)c.Close(); });
  owner->ShutdownTransport();
  EXPECT_EQ(sending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(closing.wait_for(std::chrono::seconds(8)), std::future_status::ready);
  service.Drop();
  closing.wait();
  sending.wait();
}

// A service whose upgrade reply never ends its header: the dial fails at the header budget, long
// before any time-out, and holds no more than that budget.
TEST(ReviewTest, AnUpgradeReplyWithEndlessHeadersFailsAtItsBudget) {
  StalledService service(true);
  auto t0 = std::chrono::steady_clock::now();
  auto dialed = DialWithPolicy(Context::Background(), service.URL(), outbound::Policy{});
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_FALSE(dialed);
  std::cerr << dialed.error().Text() << " after " << ms << " ms, " << service.written_.load() << " bytes sent\n";
  EXPECT_LT(ms, 2000);
  service.Drop();
}

}  // namespace
}  // namespace kiv::p2p::signal
