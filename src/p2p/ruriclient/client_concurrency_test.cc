#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/ruriclient/client.h"
#include "p2p/ruriclient/client_testing.h"

namespace kiv::p2p::ruriclient {
namespace {

using testing::Valid;
using testing::WaitForEnd;

struct NopAgent : ClientAgent {
  Result<std::pair<CandidateKind, CandidateKind>> SelectedPair() override {
    return std::pair{CandidateKind::kHost, CandidateKind::kRelay};
  }
  Status Close() override { return Ok(); }
};

// States raised from several tasks while others close, revoke, make agents and dial the
// endpoint: "closed" is delivered once and last, and every task returns.
TEST(ClientConcurrencyTest, StatesCloseAndRevocationRace) {
  for (int round = 0; round < 20; ++round) {
    std::mutex mu;
    std::vector<State> seen;
    std::shared_ptr<Client> self;
    ClientConfig cfg = Valid();
    Events e;
    e.OnState = [&](State s) {
      std::shared_ptr<Client> c;
      {
        std::lock_guard<std::mutex> l(mu);
        seen.push_back(s);
        c = self;
      }
      if (s == State::kConnecting && c) c->Close();
    };
    cfg.events = e;
    auto client = StartClientWith(Context::Background(), cfg, WaitForEnd).value();
    {
      std::lock_guard<std::mutex> l(mu);
      self = client;
    }
    const int port = client->LocalPort();
    std::vector<std::thread> ts;
    ts.emplace_back([&] {
      for (State s : {State::kGathering, State::kConnecting, State::kConnectedDirect}) client->setState(s);
    });
    ts.emplace_back([&] { client->ShutdownTransport(); });
    ts.emplace_back([&] { (void)client->newAgent([]() -> Result<std::shared_ptr<ClientAgent>> { return std::make_shared<NopAgent>(); }); });
    ts.emplace_back([&] { (void)client->NetworkTransport(); });
    ts.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::close(fd);
      }
    });
    ts.emplace_back([&] { client->Close(); });
    for (auto& t : ts) t.join();
    ASSERT_TRUE(client->Completion()->Wait(Context::Background()).has_value());
    std::lock_guard<std::mutex> l(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), State::kClosed);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), State::kClosed), 1);
    self.reset();
  }
}

// An agent whose close waits for its loop thread, here the thread raising a state: the wait is
// bounded, and reports whether it ran out.
struct LoopAgent : ClientAgent {
  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  bool loop_free = false;
  bool timed_out = false;
  Result<std::pair<CandidateKind, CandidateKind>> SelectedPair() override {
    return std::pair{CandidateKind::kHost, CandidateKind::kHost};
  }
  Status Close() override {
    std::unique_lock<std::mutex> l(mu);
    closing = true;
    cv.notify_all();
    timed_out = !cv.wait_for(l, std::chrono::seconds(5), [&] { return loop_free; });
    return Ok();
  }
  void WaitClosing() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return closing; });
  }
  void LoopFree() {
    std::lock_guard<std::mutex> l(mu);
    loop_free = true;
    cv.notify_all();
  }
};

// Close from a state callback on the transport's loop thread while a shutdown on another thread
// closes the agent (which waits for that loop thread): neither waits for the other.
TEST(ClientConcurrencyTest, CloseOnTheLoopThreadAgainstAShutdownElsewhere) {
  auto agent = std::make_shared<LoopAgent>();
  std::mutex mu;
  std::vector<State> seen;
  std::shared_ptr<Client> self;
  ClientConfig cfg = Valid();
  Events e;
  e.OnState = [&](State s) {
    std::shared_ptr<Client> c;
    {
      std::lock_guard<std::mutex> l(mu);
      seen.push_back(s);
      c = self;
    }
    if (s != State::kGathering || !c) return;
    agent->WaitClosing();
    c->Close();
  };
  cfg.events = e;
  auto client = StartClientWith(Context::Background(), cfg, WaitForEnd).value();
  {
    std::lock_guard<std::mutex> l(mu);
    self = client;
  }
  ASSERT_TRUE(client->newAgent([&]() -> Result<std::shared_ptr<ClientAgent>> { return agent; }));
  std::thread loop([&] {
    client->setState(State::kGathering);
    agent->LoopFree();
  });
  std::thread other([&] { client->ShutdownTransport(); });
  other.join();
  loop.join();
  EXPECT_FALSE(agent->timed_out) << "the shutdown and the callback's Close waited for each other";
  client->Close();
  ASSERT_TRUE(client->Completion()->Wait(Context::Background()).has_value());
  std::lock_guard<std::mutex> l(mu);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), State::kClosed);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), State::kClosed), 1);
  self.reset();
}

}  // namespace
}  // namespace kiv::p2p::ruriclient
