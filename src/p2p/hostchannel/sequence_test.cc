// Seeded random sequences: the two state machines on their own, and a live channel driven by
// opens, frames, releases, failures, captures, ends, terminals and the clock, against the
// promises it makes (one refusal per failed open at most, none after a release, per-session order
// on Inbound, nothing after the close, every pending session dropped by the close).
#include <random>

#include "p2p/hostchannel/channel_testing.h"

namespace kiv::p2p::hostchannel {
namespace {

using testing::ChannelFixture;
using testing::SidOf;
using testing::V3Service;

class ContractsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(contract::InitializeContracts()); }
};
const auto* const kContracts = ::testing::AddGlobalTestEnvironment(new ContractsEnvironment);

TEST(StateMachineTest, RandomEventSequencesKeepTheRules) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Lifetime life = Lifetime::kSetup;
    RefusalState refusal = RefusalState::kQueued;
    bool captured_ever = false, claimed_ever = false;
    for (int i = 0; i < 50; ++i) {
      auto le = static_cast<LifetimeEvent>(rng() % 3);
      auto next = NextLifetime(life, le);
      if (life == Lifetime::kDropped) {
        // Dropped is final: a drop keeps it, nothing else applies.
        EXPECT_TRUE(!next || *next == Lifetime::kDropped);
      }
      if (le == LifetimeEvent::kCapture || le == LifetimeEvent::kRetireSetup) {
        EXPECT_EQ(next.has_value(), life == Lifetime::kSetup);
      }
      if (next) {
        if (*next == Lifetime::kCaptured) captured_ever = true;
        EXPECT_FALSE(life == Lifetime::kCaptured && *next == Lifetime::kSetup);
        life = *next;
      }
      auto re = static_cast<RefusalEvent>(rng() % 3);
      RefusalState after = NextRefusal(refusal, re);
      if (after == RefusalState::kClaimed && refusal != RefusalState::kClaimed) {
        EXPECT_EQ(refusal, RefusalState::kQueued);
        claimed_ever = true;
      }
      // Never written unclaimed; a dropped one is never written; a claimed one always is.
      EXPECT_TRUE(after != RefusalState::kFinished || claimed_ever);
      EXPECT_TRUE(refusal != RefusalState::kDropped || after == RefusalState::kDropped);
      EXPECT_TRUE(refusal != RefusalState::kClaimed || after != RefusalState::kDropped);
      refusal = after;
    }
    (void)captured_ever;
  }
}

// Opens that wait until the sequence fails them or their session ends.
struct HeldOpen {
  std::promise<void> fail;
  std::function<Status(std::string_view)> release;
  std::string frame;
  bool released = false;  // its release succeeded (under the test's lock)
};

class SequenceTest : public ChannelFixture {
 protected:
  std::mutex mu;
  std::map<std::string, std::shared_ptr<HeldOpen>> held;  // by sid, the latest open
  std::map<std::string, int> failures;
  // Of those, the failures of opens released before they failed: they may refuse nothing.
  std::map<std::string, int> released_failures;

  void Script() {
    admission->on_open = [this](const Context& ctx, const std::string& sid, const std::string& frame,
                                const std::function<Status(std::string_view)>& release) -> Status {
      auto h = std::make_shared<HeldOpen>();
      h->release = release;
      h->frame = frame;
      auto failed = h->fail.get_future();
      auto token = admission->Begin(ctx, sid);
      {
        std::lock_guard l(mu);
        held[sid] = h;
      }
      while (failed.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
        if (ctx.Done()) return Fail(Error::New("session ended"));
      }
      auto open = ruzozarwirev3::Decode(frame)->AsSessionOpen().first.Value;
      const std::string route = RefusalRoute(open, Host());
      admission->refuse(token, route);
      admission->refuse(token, route);
      return Fail(Error::New("open failed"));
    };
  }
};

TEST_F(SequenceTest, RandomSequencesKeepTheChannelsPromises) {
  int total_inbound = 0, total_cancels = 0, total_released_failures = 0;
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    if (channel) channel->Close();
    admission = std::make_shared<testing::ScriptedAdmission>();
    held.clear();
    failures.clear();
    released_failures.clear();
    Script();
    Open();
    std::mt19937 rng(seed);
    std::map<std::string, int> counter;
    std::map<std::string, bool> released;
    std::vector<std::string> inbound;
    auto drain = [&] {
      while (auto item = channel->Inbound().TryReceive()) inbound.push_back(item->Raw);
    };
    for (int step = 0; step < 60; ++step) {
      const std::string sid = SidOf(1 + static_cast<int>(rng() % 4));
      std::shared_ptr<HeldOpen> h;
      {
        std::lock_guard l(mu);
        if (held.count(sid)) h = held[sid];
      }
      switch (rng() % 7) {
        case 0: peer->Send(V3Service::SessionOpen(sid, testing::LeaseFor(sid, Host()))); break;
        case 1:
        case 2: peer->Send(V3Service::Candidate(sid, std::to_string(++counter[sid]))); break;
        case 3:
          if (h && h->release(h->frame)) {
            released[sid] = true;
            std::lock_guard l(mu);
            h->released = true;
          }
          break;
        case 4:
          if (h) {
            std::lock_guard l(mu);
            if (held[sid] == h) {
              held.erase(sid);
              ++failures[sid];
              if (h->released) ++released_failures[sid];
              h->fail.set_value();
            }
          }
          break;
        case 5: clock.Advance(std::chrono::seconds(rng() % 40)); break;
        case 6:
          if (auto life = admission->lifetime(sid)) {
            if (rng() % 2) {
              (void)life->commit();
            } else {
              life->end();
            }
          }
          break;
      }
      Sync();
      drain();
      ASSERT_LE(channel->PendingSessions(), kMaxPendingSessions);
    }
    channel->closeNow();
    EXPECT_EQ(channel->PendingSessions(), 0u);
    ASSERT_TRUE(ClosesWithin());
    drain();
    EXPECT_TRUE(channel->Inbound().Closed());
    EXPECT_FALSE(channel->Inbound().TrySend(sigwire::ExternalV3Inbound{"x", std::nullopt}));

    // Per sid on Inbound: an open first, then candidates in the order they were sent.
    std::map<std::string, int> last;
    std::set<std::string> opened;
    for (const std::string& raw : inbound) {
      auto m = ruzozarwirev3::Decode(raw);
      ASSERT_TRUE(m);
      if (m->Kind() == "session-open-v3") {
        const std::string s = m->AsSessionOpen().first.Value.SID;
        opened.insert(s);
        continue;
      }
      auto c = m->AsCandidate().first.Value;
      ASSERT_TRUE(opened.count(c.SID)) << "a frame before its open";
      const int n = std::stoi(c.Candidate);
      EXPECT_GT(n, last[c.SID]) << "out of order";
      last[c.SID] = n;
    }
    // At most one refusal per failed open, though each failure asks twice, and none for an open
    // released before it failed.
    std::map<std::string, int> cancels;
    while (auto m = peer->Next(std::chrono::milliseconds(200))) {
      auto d = ruzozarwirev3::Decode(*m);
      if (d && d->Kind() == "session-cancel-v3") ++cancels[d->AsSessionCancel().first.Body.SID];
    }
    for (const auto& [sid, n] : cancels) {
      EXPECT_LE(n, failures[sid] - released_failures[sid]) << sid << ": " << released_failures[sid] << " of "
                                                          << failures[sid] << " failed after their release";
      total_cancels += n;
    }
    for (const auto& [sid, n] : released_failures) total_released_failures += n;
    total_inbound += static_cast<int>(inbound.size());
  }
  // The sequences did reach releases and refusals.
  EXPECT_GT(total_inbound, 0);
  EXPECT_GT(total_cancels, 0);
  EXPECT_GT(total_released_failures, 0);
}

}  // namespace
}  // namespace kiv::p2p::hostchannel

namespace kiv::p2p::hostchannel {
namespace {

// Sends from many threads, opens and frames from the service and timers on the clock, while the
// channel closes: every call returns, nothing lands in the closed Inbound, and the channel stops.
TEST_F(SequenceTest, CloseRacesSendsOpensAndTimers) {
  admission->on_open = [](const Context& ctx, const std::string&, const std::string& frame,
                          const std::function<Status(std::string_view)>& release) -> Status {
    (void)release(frame);
    std::mutex mu;
    std::condition_variable_any never;
    std::unique_lock<std::mutex> lock(mu);
    (void)ctx.Wait(lock, never, [] { return false; });  // until the session ends
    return Fail(Error::New("ended"));
  };
  Open();
  const std::string answer = V3Service::Answer(SidOf(900), 1);
  std::atomic<int> returned{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 6; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        Status s = channel->send(Context::Background(), answer);
        if (!s) {
          EXPECT_TRUE(Is(s.error(), hostadapter::ErrServerAgreementRequired())) << s.error().Text();
        }
      }
      returned.fetch_add(1);
    });
  }
  std::thread service_side([&] {
    for (int i = 0; i < 40; ++i) {
      peer->Send(V3Service::SessionOpen(SidOf(i), testing::LeaseFor(SidOf(i), Host())));
      peer->Send(V3Service::Candidate(SidOf(i), "c"));
    }
  });
  std::thread ticking([&] {
    for (int i = 0; i < 20; ++i) clock.Advance(std::chrono::seconds(7));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(signal::fixture::Within(std::chrono::seconds(10), [c = channel] { c->Close(); }));
  for (auto& s : senders) s.join();
  service_side.join();
  ticking.join();
  EXPECT_EQ(returned.load(), 6);
  EXPECT_TRUE(channel->Done());
  EXPECT_EQ(channel->PendingSessions(), 0u);
  while (channel->Inbound().TryReceive()) {
  }
  EXPECT_TRUE(channel->Inbound().Closed());
  EXPECT_EQ(channel->Inbound().Size(), 0u);
}

}  // namespace
}  // namespace kiv::p2p::hostchannel
