// The endpoint's once-only ends and its first-refusal latch under concurrent callers, with the
// serving, worker-request and lease-renewal tasks live on real pipes.
#include <chrono>
#include <thread>
#include <vector>

#include "host/broker/streamendpoint/endpoint.h"
#include "host/broker/streamendpoint/endpoint_testing.h"

namespace kiv::host::broker::endpointtest {

using namespace std::chrono_literals;

namespace {

class StreamEndpointStress : public endpointFixture {
 protected:
  // A bound session: both fakes connected and the worker handed its bootstrap.
  void Bind() {
    agent_ = std::make_shared<fakeAgent>();
    StartWorker({"wait"});
    StartLink({"wait"});
    auto made = Create();
    ASSERT_FALSE(made.err);
    endpoint_ = made.endpoint;
    // The fake worker is a process of its own: on a loaded machine its start alone can take
    // seconds under the sanitizers.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!Has(worker_proc_, "bootstrap ok") && std::chrono::steady_clock::now() < until) ::usleep(5'000);
    ASSERT_TRUE(Has(worker_proc_, "bootstrap ok"));
  }

  template <class Fn>
  static void Together(int n, Fn fn) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < n) std::this_thread::yield();
        fn(i);
      });
    }
    for (auto& t : threads) t.join();
  }
};

constexpr int kRounds = 4;

TEST_F(StreamEndpointStress, OnlyTheFirstOfConcurrentRefusalsIsKeptAndReported) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    TearDown();
    SetUp();
    Bind();
    std::vector<Error> offered;
    for (int i = 0; i < 16; ++i) offered.push_back(Error::New("refusal " + std::to_string(i)));
    Together(16, [&](int i) { endpoint_->refuse("stream-control-read", offered[i]); });
    EXPECT_EQ(Refusals().size(), 1u);
    ASSERT_TRUE(endpoint_->firstRefusal().has_value());
    int kept = 0;
    for (const Error& e : offered) kept += Is(*endpoint_->firstRefusal(), e) ? 1 : 0;
    EXPECT_EQ(kept, 1);
    // Once the channels are closed nothing more is recorded.
    endpoint_->Fence();
    endpoint_->refuse("stream-control-read", Error::New("late"));
    EXPECT_EQ(Refusals().size(), 1u);
    EXPECT_TRUE(CloseWithin(15s).has_value());
  }
}

TEST_F(StreamEndpointStress, TheConnectionScopeClosesOnceBesideReaders) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    TearDown();
    SetUp();
    Bind();
    std::atomic<int> granted{0};
    Together(16, [&](int i) {
      if (i % 2 == 0) {
        endpoint_->closeConnectionScope();
      } else {
        (void)endpoint_->SessionEnded();
        (void)endpoint_->SecurityFailed();
        auto [ctx, cancel] = WithTimeout(Context::Background(), 1s);
        if (endpoint_->WithSession(ctx, [] { return Ok(); })) ++granted;
      }
    });
    EXPECT_EQ(agent_->retirements.load(), 1);  // the scope's retirement ran once
    EXPECT_TRUE(endpoint_->fenced());
    EXPECT_TRUE(endpoint_->SessionEnded());
    EXPECT_FALSE(endpoint_->SecurityFailed());
    EXPECT_EQ(worker_proc_.Wait(), -1);
    EXPECT_TRUE(CloseWithin(15s).has_value());
    EXPECT_EQ(agent_->retirements.load(), 1);
  }
}

TEST_F(StreamEndpointStress, ARetirementFailureStopsTheAgentAndWorkerOnceWhateverElseEndsIt) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    TearDown();
    SetUp();
    Bind();
    std::atomic<int> closed_ok{0};
    Together(12, [&](int i) {
      switch (i % 4) {
        case 0:
        case 1: endpoint_->fenceRetirementFailure(); break;
        case 2: endpoint_->closeChannels(); break;
        case 3:
          if (CloseWithin(15s)) ++closed_ok;
          break;
      }
    });
    EXPECT_TRUE(endpoint_->RetirementFailed());
    EXPECT_FALSE(endpoint_->SecurityFailed());
    // Close (which retires the effects unless the retirement already failed) may fence the
    // agent once more; the retirement failure itself fences it exactly once.
    EXPECT_GE(agent_->fences.load(), 1);
    EXPECT_LE(agent_->fences.load(), 1 + 3);
    EXPECT_EQ(closed_ok.load(), 3);
    EXPECT_EQ(worker_proc_.Wait(), -1);
  }
}

TEST_F(StreamEndpointStress, FenceBesideEveryOtherEndClosesTheChannelsOnce) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    TearDown();
    SetUp();
    Bind();
    Together(16, [&](int i) {
      switch (i % 4) {
        case 0: endpoint_->Fence(); break;
        case 1: endpoint_->RetireEffects(); break;
        case 2: endpoint_->closeConnectionScope(); break;
        case 3: endpoint_->refuse("stream-endpoint-binding", Error::New("x")); break;
      }
    });
    EXPECT_TRUE(endpoint_->fenced());
    ASSERT_TRUE(CloseWithin(15s).has_value());  // every pipe's one close succeeded
    EXPECT_LE(Refusals().size(), 1u);
    EXPECT_EQ(worker_proc_.Wait(), -1);
  }
}

}  // namespace
}  // namespace kiv::host::broker::endpointtest
