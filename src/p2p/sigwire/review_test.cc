// Demonstrations for review: the wire's close with a full queue and no consumer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "p2p/signal/fixture_testing.h"
#include "p2p/signal/review_stall_testing.h"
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

// Closing the wire while a send is stuck on a service that stopped reading: Close takes the send
// lock, which the stuck send holds across its write, so Close waits as long as the peer is
// silent, and no other teardown than the owner's shutdown ends it.
TEST(ReviewTest, WireCloseReturnsWhileASendIsStuck) {
  signal::review::StalledService service;
  auto dialed = DialChallengeOnly(Context::Background(), service.URL(), outbound::Policy{});
  ASSERT_TRUE(dialed) << dialed.error().Text();
  Wire& w = *dialed->wire;
  std::atomic<int> sent{0};
  auto sending = std::async(std::launch::async, [&] {
    signal::Hello hello;
    hello.V = 1;
    hello.Type = "hello";
    hello.Token = std::string(60000, 'x');
    for (int i = 0; i < 2000; ++i) {
      if (!w.Send(Context::Background(), hello)) return;
      ++sent;
    }
  });
  int last = -1;
  while (sent.load() != last) {
    last = sent.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_LT(sent.load(), 2000) << "the service's buffers never filled";
  auto closing = std::async(std::launch::async, [&] { w.Close(); });
  bool returned = closing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "Wire::Close waits behind a send stuck on a silent service";
  service.Drop();
  closing.wait();
  sending.wait();
}

template <class F>
bool Within(std::chrono::milliseconds limit, F f) {
  auto done = std::async(std::launch::async, std::move(f));
  bool ok = done.wait_for(limit) == std::future_status::ready;
  if (ok) done.get();
  return ok;
}

// Seeded random sequences of sends, takes, closes, shutdowns and service cuts (never more than
// the queue holds, so the stall above stays out): every call returns in bounded time, the queue
// holds at most one error entry and it is the last, a closed wire refuses v3 sends, and once
// the read task ends the queue stays as it is.
TEST(ReviewTest, RandomWireSequencesNeverStick) {
  Service service;
  outbound::Policy policy = TrustingService(service);
  std::mt19937 rng(1015);
  for (int round = 0; round < 10; ++round) {
    auto owner = signal::TransportOwner::New();
    auto dialed = DialOwned(Context::Background(), service.URL(), "tok", owner, policy);
    ASSERT_TRUE(dialed) << dialed.error().Text();
    auto session = service.NextSession();
    ASSERT_TRUE(session);
    Wire& w = *dialed->wire;
    bool closed = false, saw_error = false;
    for (int step = 0; step < 12; ++step) {
      int op = static_cast<int>(rng() % 8);
      bool ok = Within(std::chrono::seconds(8), [&] {
        switch (op) {
          case 0: {
            signal::Bye bye;
            bye.V = 1;
            bye.Type = "bye";
            bye.SID = "s";
            (void)w.Send(Context::Background(), bye);
            break;
          }
          case 1: session->Send(R"({"v":1,"type":"candidate","sid":"s"})"); break;
          case 2: {
            auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
            auto m = w.Incoming().Receive(ctx);
            if (m && m->Err) {
              EXPECT_FALSE(saw_error) << "a second error entry";
              saw_error = true;
            } else if (m) {
              EXPECT_FALSE(saw_error) << "an entry after the error entry";
            }
            break;
          }
          case 3: w.Close(); closed = true; break;
          case 4: w.CloseAndWait(); closed = true; EXPECT_TRUE(w.ReadDone().Fired()); break;
          case 5: w.ShutdownTransport(); break;
          case 6: session->Cut(); break;
          case 7: {
            ruzozarwirev3::Message none;
            Status s = w.SendSessionV3(Context::Background(), none);
            EXPECT_FALSE(s);
            if (closed) {
              EXPECT_TRUE(s.error().SameAs(ErrV3Closed())) << s.error().Text();
            }
            break;
          }
        }
      });
      ASSERT_TRUE(ok) << "round " << round << " step " << step << " op " << op << " did not return";
    }
    ASSERT_TRUE(Within(std::chrono::seconds(8), [&] {
      w.ShutdownTransport();
      w.CloseAndWait();
    }));
    EXPECT_EQ(owner->Sockets(), 0u);
  }
}

}  // namespace
}  // namespace kiv::p2p::sigwire
