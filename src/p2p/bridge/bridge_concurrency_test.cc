// Two bridges joined by the in-memory channel, under seeded random scripts of data and endings,
// and the gate under concurrent use: every access is visible to the thread sanitizer.
#include <atomic>
#include <cerrno>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "p2p/bridge/bridge.h"
#include "p2p/bridge/bridge_testing.h"

namespace kiv::p2p::bridge {
namespace {

using testing::FakeConn;
using testing::GateWorld;
using transport::testing::FakeChannelEnd;
using transport::testing::NewFakeChannelPair;
using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
constexpr int kSeeds = 60;
#else
constexpr int kSeeds = 250;
#endif

enum class Ending { kEOF, kReset, kTimeout, kNone };

struct SideScript {
  std::vector<Bytes> chunks;
  Ending ending = Ending::kEOF;
  bool fail_local_write = false;  // the first write to this side's local connection fails
};

struct Script {
  SideScript side[2];
  bool inject_invalid = false;  // an unknown frame reaches side 1 as if side 0 had sent it
  std::size_t inject_after = 0;  // ...after this many of side 1's local bytes arrived
  std::uint64_t cap = 0;
};

Script MakeScript(std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  Script s;
  const std::uint64_t caps[] = {0, 1'000, 70'000, 300'000};
  s.cap = caps[pick(4)];
  const std::size_t sizes[] = {0, 1, 100, 65'533, 65'534, 65'535, 131'069};
  for (SideScript& side : s.side) {
    const int chunks = pick(10);
    for (int i = 0; i < chunks; ++i) {
      std::size_t n = pick(3) == 0 ? sizes[pick(7)] : static_cast<std::size_t>(rng() % 90'000);
      Bytes b(n);
      for (auto& c : b) c = static_cast<std::byte>(rng());
      side.chunks.push_back(std::move(b));
    }
    const int e = pick(10);
    side.ending = e < 7 ? Ending::kEOF : e < 9 ? Ending::kReset : Ending::kTimeout;
    side.fail_local_write = pick(12) == 0;
  }
  s.inject_invalid = pick(6) == 0;
  if (s.inject_invalid) s.inject_after = rng() % 50'000;
  // A side may never end on its own when the other side's local connection fails: that side
  // then stops without a FIN, and the closed channel ends this one. (After a FIN nothing reads
  // the channel any more, and a half-closed bridge lasts as long as its local connection.)
  if (pick(6) == 0) {
    const int idle = pick(2);
    s.side[idle].ending = Ending::kNone;
    s.side[1 - idle].ending = pick(2) == 0 ? Ending::kReset : Ending::kTimeout;
  }
  return s;
}

Bytes Joined(const std::vector<Bytes>& chunks) {
  Bytes out;
  for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

bool IsPrefix(const Bytes& prefix, const Bytes& whole) {
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

void CheckCloseConsistent(const BridgeClose& c, const std::string& where) {
  std::uint64_t eofs = 0, timeouts = 0, errors = 0;
  for (const std::string& r : {c.LocalReason, c.RuriReason}) {
    if (r == "not-observed") continue;
    (r == "eof" ? eofs : r == "timeout" ? timeouts : errors)++;
  }
  EXPECT_EQ(c.EOFs, eofs) << where;
  EXPECT_EQ(c.Timeouts, timeouts) << where;
  EXPECT_EQ(c.Errors, errors) << where;
  ASSERT_TRUE(c.FirstSide == "local-socket" || c.FirstSide == "ruri-peer") << where << " " << c.FirstSide;
  EXPECT_EQ(c.FirstSide == "local-socket" ? c.LocalReason : c.RuriReason, c.FirstReason) << where;
  EXPECT_LE(c.FirstAfterMs, c.DurationMs) << where;
}

class BridgeRandom : public ::testing::TestWithParam<int> {};

TEST_P(BridgeRandom, EveryPumpEndsAndNoByteIsLostOrDuplicated) {
  for (int round = 0; round < kSeeds / 10; ++round) {
    const std::uint32_t seed = static_cast<std::uint32_t>(GetParam() * 1000 + round);
    const Script script = MakeScript(seed);
    const std::string where = fmt::format("seed {}", seed);
    std::atomic<std::uint64_t> tick{0};
    auto interleave = [&tick, seed] {
      std::uint64_t t = tick.fetch_add(1, std::memory_order_relaxed);
      if (((t * 2654435761u) ^ seed) % 5 == 0) std::this_thread::yield();
    };
    auto [end0, end1] = NewFakeChannelPair({.interleave = interleave});
    std::shared_ptr<FakeChannelEnd> ends[2] = {end0, end1};
    FakeClock clock;
    GateWorld world[2];
    FakeConn conns[2] = {FakeConn(interleave), FakeConn(interleave)};
    BridgeAuthorization auth[2];
    for (int i = 0; i < 2; ++i) {
      auto a = world[i].AuthorizeHost(clock.Now());
      ASSERT_TRUE(a) << a.error().Text();
      auth[i] = *a;
      for (const Bytes& c : script.side[i].chunks) conns[i].Feed(c);
      if (script.side[i].fail_local_write) conns[i].FailNextWrite(ErrnoError("write", EPIPE));
      switch (script.side[i].ending) {
        case Ending::kEOF: conns[i].End(); break;
        case Ending::kReset: conns[i].End(ErrnoError("read", ECONNRESET)); break;
        case Ending::kTimeout: conns[i].End(ErrnoError("read", ETIMEDOUT)); break;
        case Ending::kNone: break;
      }
    }
    const BridgeConfig config{.BufferCap = script.cap};
    std::future<Result<BridgeStats>> runs[2];
    for (int i = 0; i < 2; ++i) {
      runs[i] = std::async(std::launch::async, [&, i] {
        return Bridge(world[i].host_agent, auth[i], ends[i].get(), ends[i].get(), &conns[i], config, clock);
      });
    }
    if (script.inject_invalid) {
      (void)conns[1].WaitReceived(script.inject_after, 50ms);
      (void)ends[0]->Write(Bytes{std::byte{7}});
    }
    std::optional<BridgeStats> stats[2];
    bool hung = false;
    for (int i = 0; i < 2; ++i) {
      if (runs[i].wait_for(20s) != std::future_status::ready) hung = true;
    }
    if (hung) {
      ADD_FAILURE() << where << ": a bridge did not return; cap " << script.cap << " inject " << script.inject_invalid
                    << " endings " << int(script.side[0].ending) << "/" << int(script.side[1].ending) << " failwrite "
                    << script.side[0].fail_local_write << "/" << script.side[1].fail_local_write << " chunks "
                    << script.side[0].chunks.size() << "/" << script.side[1].chunks.size() << " ready "
                    << (runs[0].wait_for(0s) == std::future_status::ready) << (runs[1].wait_for(0s) == std::future_status::ready)
                    << " buffered " << ends[0]->BufferedAmount() << "/" << ends[1]->BufferedAmount() << " recv "
                    << conns[0].Received().size() << "/" << conns[1].Received().size() << " wc " << conns[0].WriteClosed() << conns[1].WriteClosed();
      for (int i = 0; i < 2; ++i) {
        (void)ends[i]->Close();
        (void)conns[i].Close();
      }
    }
    for (int i = 0; i < 2; ++i) {
      auto r = runs[i].get();
      ASSERT_TRUE(r) << where << ": " << r.error().Text();
      stats[i] = *r;
    }
    if (hung) return;

    bool clean = !script.inject_invalid;
    for (const SideScript& side : script.side) {
      clean = clean && side.ending == Ending::kEOF && !side.fail_local_write;
    }
    for (int from = 0; from < 2; ++from) {
      const int to = 1 - from;
      const std::string dir = fmt::format("{} ({} to {})", where, from, to);
      const Bytes sent = Joined(script.side[from].chunks);
      const Bytes got = conns[to].Received();
      EXPECT_TRUE(IsPrefix(got, sent)) << dir << ": " << got.size() << " of " << sent.size();
      EXPECT_EQ(stats[to]->ChanToConnBytes, got.size()) << dir;
      EXPECT_LE(stats[from]->ConnToChanBytes, sent.size()) << dir;
      EXPECT_LE(stats[to]->ChanToConnBytes, stats[from]->ConnToChanBytes) << dir;
      const std::uint64_t cap = script.cap != 0 ? script.cap : kDefaultBufferCap;
      EXPECT_LE(ends[from]->HighWater(), cap + kMaxFramePayload + 1) << dir;
      EXPECT_LE(stats[from]->HighWaterBufferedAmount, cap + kMaxFramePayload + 1) << dir;
      if (clean) {
        EXPECT_TRUE(got == sent) << dir << ": " << got.size() << " of " << sent.size();
        EXPECT_EQ(stats[from]->ConnToChanBytes, sent.size()) << dir;
        EXPECT_TRUE(conns[to].WriteClosed()) << dir;
        EXPECT_EQ(ends[from]->MessagesDropped(), 0u) << dir;
      }
    }
    for (int i = 0; i < 2; ++i) {
      const std::string side = fmt::format("{} side {}", where, i);
      CheckCloseConsistent(stats[i]->Close, side);
      EXPECT_TRUE(ends[i]->Closed()) << side;
      EXPECT_TRUE(conns[i].Closed()) << side;
      if (clean) {
        EXPECT_EQ(stats[i]->Close.EOFs, 2u) << side;
        EXPECT_EQ(stats[i]->Close.Errors, 0u) << side;
      }
      // A side whose own local read failed first reports that failure as its local reason.
      if (stats[i]->Close.FirstSide == "local-socket" && stats[i]->Close.FirstOperation == "read") {
        const Ending e = script.side[i].ending;
        const std::string want = e == Ending::kEOF ? "eof" : e == Ending::kReset ? "reset" : "timeout";
        EXPECT_EQ(stats[i]->Close.LocalReason, want) << side;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, BridgeRandom, ::testing::Range(0, 10));

// A peer that sends seeded garbage: the local side gets exactly the data before the first frame
// that is not data, and that frame decides the end, in bounded time.
TEST(BridgeHostilePeer, SeededMessages) {
  for (std::uint32_t seed = 0; seed < static_cast<std::uint32_t>(kSeeds); ++seed) {
    std::mt19937 rng(seed);
    const std::string where = fmt::format("seed {}", seed);
    std::vector<Bytes> messages;
    Bytes want_local;
    std::string want_op = "fin";
    bool terminal = false;
    const int count = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) {
      const unsigned pick = rng() % 10;
      std::size_t n = pick == 0 ? 0 : pick == 1 ? 65'536 + rng() % 3 : rng() % 3000;
      Bytes m(n);
      for (auto& c : m) c = static_cast<std::byte>(rng());
      if (!m.empty() && rng() % 3 != 0) m[0] = std::byte{0};
      if (!terminal && !m.empty()) {
        const auto kind = static_cast<std::uint8_t>(m[0]);
        if (m.size() > kMaxFramePayload + 1) {
          terminal = true;
          want_op = "read";
        } else if (kind == kFrameData) {
          want_local.insert(want_local.end(), m.begin() + 1, m.end());
        } else {
          terminal = true;
          want_op = kind == kFrameFIN ? "fin" : kind == kFrameRST ? "rst" : "frame";
        }
      }
      messages.push_back(std::move(m));
    }
    if (!terminal) messages.push_back(Bytes{std::byte{kFrameFIN}});

    GateWorld world;
    FakeClock clock;
    auto auth = world.AuthorizeHost(clock.Now());
    ASSERT_TRUE(auth);
    auto [ch, peer] = NewFakeChannelPair({.keep_log = true});
    FakeConn conn;
    conn.End();
    auto run = std::async(std::launch::async, [&, ch = ch] {
      return Bridge(world.host_agent, *auth, ch.get(), ch.get(), &conn, {.BufferCap = 1'000}, clock);
    });
    std::jthread reader([peer = peer] {
      Bytes buf(70'000);
      while (peer->Read(buf)) {
      }
    });
    ASSERT_TRUE(ch->WaitWritten(1)) << where;  // the FIN of the local end of stream
    for (const Bytes& m : messages) (void)peer->Write(m);
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready) << where;
    auto stats = run.get();
    ASSERT_TRUE(stats) << where;
    (void)peer->Close();
    EXPECT_TRUE(conn.Received() == want_local) << where;
    EXPECT_EQ(stats->ChanToConnBytes, want_local.size()) << where;
    EXPECT_EQ(stats->Close.RuriReason, want_op == "fin"     ? "eof"
                                       : want_op == "rst"   ? "reset"
                                       : want_op == "frame" ? "invalid-frame"
                                                            : "io-error")
        << where;
    const std::vector<Bytes> log = ch->Log();
    ASSERT_FALSE(log.empty()) << where;
    EXPECT_EQ(log.front(), Bytes{std::byte{kFrameFIN}}) << where;
    EXPECT_EQ(log.size(), want_op == "frame" ? 2u : 1u) << where;
    if (want_op == "frame") {
      EXPECT_EQ(log.back(), Bytes{std::byte{kFrameRST}}) << where;
    }
    CheckCloseConsistent(stats->Close, where);
  }
}

// Many ends authorize the same generation at once: the replay guard lets exactly one through;
// after each Recreate only the new generation's authorization runs a bridge.
TEST(GateConcurrency, OneAuthorizationPerGeneration) {
  GateWorld w;
  FakeClock clock;
  std::vector<BridgeAuthorization> issued;
  for (int round = 0; round < 5; ++round) {
    constexpr int kThreads = 8;
    std::vector<std::optional<BridgeAuthorization>> got(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          auto r = w.AuthorizeHost(clock.Now());
          if (r) got[static_cast<std::size_t>(t)] = *r;
        });
      }
    }
    int ok = 0;
    for (const auto& g : got) {
      if (!g) continue;
      ++ok;
      EXPECT_EQ(g->gen(), round + 1);
      issued.push_back(*g);
    }
    EXPECT_EQ(ok, 1) << "round " << round;
    w.host_agent.Recreate();
  }
  ASSERT_EQ(issued.size(), 5u);
  // The agent is at generation 6 now: every earlier authorization is stale.
  auto [a, b] = NewFakeChannelPair();
  FakeConn conn;
  for (const BridgeAuthorization& auth : issued) {
    auto r = Bridge(w.host_agent, auth, a.get(), a.get(), &conn, {}, clock);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrStaleAuthorization()));
  }
}

// A Recreate racing a bridge's start: the bridge either runs under the generation it was
// authorized for or is refused, never both.
TEST(GateConcurrency, RecreateRacesTheBridgeStart) {
  for (int round = 0; round < 20; ++round) {
    GateWorld w;
    FakeClock clock;
    auto auth = w.AuthorizeHost(clock.Now());
    ASSERT_TRUE(auth);
    auto [a, b] = NewFakeChannelPair();
    FakeConn conn;
    conn.End();
    std::jthread recreate([&] { w.host_agent.Recreate(); });
    std::jthread peer([&, b = b] {
      // Answer like a peer that has nothing to send, so a running bridge ends cleanly.
      (void)b->Write(Bytes{std::byte{1}});
      Bytes buf(16);
      while (b->Read(buf)) {
      }
    });
    auto r = Bridge(w.host_agent, *auth, a.get(), a.get(), &conn, {}, clock);
    recreate.join();
    if (r) {
      EXPECT_EQ(r->Close.EOFs, 2u);
    } else {
      EXPECT_TRUE(Is(r.error(), ErrStaleAuthorization())) << r.error().Text();
      (void)b->Close();
    }
  }
}

}  // namespace
}  // namespace kiv::p2p::bridge
