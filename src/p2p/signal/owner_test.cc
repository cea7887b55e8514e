#include "p2p/signal/owner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kiv::p2p::signal {
namespace {

// A stream that counts its closes.
struct CountingStream final : outbound::Socket {
  Status Close() override {
    closes.fetch_add(1);
    return Ok();
  }
  std::atomic<int> closes{0};
};

TEST(TransportOwnerTest, ShutdownClosesEveryAdoptedStreamOnceAndRefusesLaterOnes) {
  FakeClock clock;
  auto owner = TransportOwner::New(clock);
  EXPECT_TRUE(owner->Current());
  std::vector<std::shared_ptr<CountingStream>> streams;
  std::vector<std::shared_ptr<outbound::Socket>> owned;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_shared<CountingStream>());
    outbound::Adopted adopted = owner->Adopt(streams.back());
    ASSERT_TRUE(adopted.accepted);
    owned.push_back(adopted.stream);
  }
  EXPECT_EQ(owner->Sockets(), 3u);
  // A stream closed by its holder first leaves the set and is not closed again.
  ASSERT_TRUE(owned[0]->Close());
  EXPECT_EQ(owner->Sockets(), 2u);

  owner->ShutdownTransport();
  EXPECT_FALSE(owner->Current());
  EXPECT_TRUE(owner->context().Done());
  EXPECT_EQ(owner->Sockets(), 0u);
  for (auto& s : streams) EXPECT_EQ(s->closes.load(), 1);
  for (auto& s : owned) ASSERT_TRUE(s->Close());  // later closes return the first result
  for (auto& s : streams) EXPECT_EQ(s->closes.load(), 1);

  auto late = std::make_shared<CountingStream>();
  outbound::Adopted refused = owner->Adopt(late);
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.stream, nullptr);
  EXPECT_EQ(late->closes.load(), 1);
  owner->ShutdownTransport();  // again: nothing more happens
  EXPECT_EQ(late->closes.load(), 1);
}

// A stream whose close blocks until released, so that a second shutdown can be seen waiting.
struct SlowStream final : outbound::Socket {
  Status Close() override {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    closes.fetch_add(1);
    return Ok();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  std::atomic<int> closes{0};
};

TEST(TransportOwnerTest, ASecondShutdownReturnsOnlyAfterTheFirstHasClosedEverything) {
  FakeClock clock;
  auto owner = TransportOwner::New(clock);
  auto slow = std::make_shared<SlowStream>();
  outbound::Adopted owned = owner->Adopt(slow);
  ASSERT_TRUE(owned.accepted);
  std::atomic<bool> second_returned{false};
  std::jthread first([&] { owner->ShutdownTransport(); });
  {
    std::unique_lock lock(slow->mu);
    slow->cv.wait(lock, [&] { return slow->entered; });
  }
  std::jthread second([&] {
    owner->ShutdownTransport();
    second_returned = true;
  });
  // The second caller finds the owner dead and waits for the release; the adopter now refuses.
  EXPECT_FALSE(owner->BoundAdopter()(std::make_shared<CountingStream>()).accepted);
  EXPECT_FALSE(second_returned.load());
  {
    std::lock_guard lock(slow->mu);
    slow->released = true;
  }
  slow->cv.notify_all();
  first.join();
  second.join();
  EXPECT_TRUE(second_returned.load());
  EXPECT_EQ(slow->closes.load(), 1);
}

TEST(TransportOwnerTest, ConcurrentShutdownsAndHolderClosesCloseEachStreamOnce) {
  for (int round = 0; round < 20; ++round) {
    FakeClock clock;
    auto owner = TransportOwner::New(clock);
    std::vector<std::shared_ptr<CountingStream>> streams;
    std::vector<std::shared_ptr<outbound::Socket>> owned;
    for (int i = 0; i < 16; ++i) {
      streams.push_back(std::make_shared<CountingStream>());
      owned.push_back(owner->Adopt(streams.back()).stream);
    }
    {
      std::vector<std::jthread> threads;
      threads.emplace_back([&] { owner->ShutdownTransport(); });
      threads.emplace_back([&] { owner->ShutdownTransport(); });
      threads.emplace_back([&] {
        for (auto& s : owned) (void)s->Close();
      });
    }
    for (auto& s : streams) EXPECT_EQ(s->closes.load(), 1);
    EXPECT_EQ(owner->Sockets(), 0u);
  }
}

}  // namespace
}  // namespace kiv::p2p::signal
