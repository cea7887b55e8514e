// Faults of the association under a hostile or vanishing peer.
//
// A peer that sends many small messages to a reader that does not read: the receiving side must
// stop taking data from SCTP once its queue is full, so the peer's own sends stall.
#include "p2p/transport/sctp.h"
#include "p2p/transport/sctp_joined_testing.h"

#include <gtest/gtest.h>

#include "p2p/bridge/bridge.h"
#include "p2p/bridge/bridge_testing.h"

#include <condition_variable>
#include <atomic>
#include <deque>
#include <cstdio>
#include <optional>
#include <thread>

namespace kiv::p2p::transport::sctp {

struct AssociationTesting {
  // One raw message straight into SCTP; false when SCTP's send buffer is full.
  static bool SendRaw(Association& a, std::uint16_t sid, std::uint32_t ppid, ByteView data) {
    int err = 0;
    return a.SendRaw(sid, ppid, true, data, &err);
  }
};

namespace {

using testing::Joined;

// A minute between heartbeats, longer than either test runs: no heartbeat joins the packets
// WaitSettled watches.
constexpr std::chrono::milliseconds kNoHeartbeat{60'000};

// The peer b pushes messages of one size into SCTP as fast as its send buffer takes them, while
// a's reader reads nothing. Returns how many SCTP took before it stalled for `quiet` (or `limit`).
std::uint64_t PushUntilStalled(Joined& j, std::uint16_t sid, std::size_t size, std::uint64_t limit,
                               std::chrono::milliseconds quiet) {
  const Bytes payload(size, std::byte{'x'});
  const std::uint32_t ppid = size == 0 ? 57 : 53;
  std::uint64_t sent = 0;
  auto last_progress = std::chrono::steady_clock::now();
  while (sent < limit) {
    std::uint64_t batch = 0;
    j.b.loop.Run([&] {
      while (batch < 2000 && sent + batch < limit &&
             AssociationTesting::SendRaw(*j.b.assoc, sid, ppid, payload)) {
        ++batch;
      }
    });
    sent += batch;
    const auto now = std::chrono::steady_clock::now();
    if (batch > 0) {
      last_progress = now;
    } else if (now - last_progress > quiet) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return sent;
}

// Waits (at most 8 s) until b has sent no packet for `quiet`: the transfer has settled, or SCTP
// is down to probing a closed window.
void WaitSettled(Joined& j, std::chrono::milliseconds quiet) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  std::uint64_t seen = j.b.packets.load();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint64_t now = j.b.packets.load();
    if (now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since > quiet) {
      return;
    }
  }
}

// Reads messages until none comes for a while; the count is what this end had taken in.
std::uint64_t CountReadable(Channel& ch) {
  std::atomic<std::uint64_t> n{0};
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    std::byte buf[16];
    while (ch.Read(buf)) n.fetch_add(1);
    ended.store(true);
  });
  std::uint64_t seen = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::uint64_t now = n.load();
    if (now == seen) break;
    seen = now;
  }
  (void)ch.Close();
  reader.join();
  return n.load();
}

// Messages the reader has not read are held to a bound whatever their size: a queue charged by
// payload bytes alone never fills with empty or one-byte messages, so such a peer is never held
// back and the receiving side (each message a heap buffer and a queue slot here, a chunk and a
// buffer inside SCTP) takes in everything it is sent.
TEST(AssociationPeer, UnreadSmallMessagesHoldThePeerBack) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  const Case cases[] = {{"empty messages", 0}, {"one-byte messages", 1}};
  constexpr std::uint64_t kFlood = 150'000;
  // What the receiving side may hold of messages it was never asked for: far more than a 1 MiB
  // queue charged at least 64 bytes a message, far less than the flood.
  constexpr std::uint64_t kHeldBound = 40'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Joined j(kNoHeartbeat);
    ASSERT_TRUE(j.a.WaitEstablished());
    auto ch = j.a.assoc->CreateChannel("flood", true);
    ASSERT_TRUE(ch);
    ASSERT_NE(j.b.WaitIncoming(), nullptr);
    const std::uint16_t sid = (*ch)->id();
    const std::uint64_t sent = PushUntilStalled(j, sid, c.size, kFlood, std::chrono::milliseconds(3000));
    WaitSettled(j, std::chrono::milliseconds(1500));
    // From here on b delivers nothing more: what a can read is what it had already taken.
    j.b.frozen.store(true);
    j.a.frozen.store(true);
    const std::uint64_t held = CountReadable(**ch);
    std::printf("%s: the peer queued %llu, the reader's side held %llu\n", c.name,
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(held));
    EXPECT_LT(held, kHeldBound) << "a reader that read nothing took in " << held << " messages of " << c.size
                                << " bytes";
  }
}

// A bridge whose peer already sent FIN, so only the local-to-link pump runs, and whose send buffer
// is above the cap when the association dies (the peer aborts): the buffered bytes can never be
// acknowledged now, yet the backpressure wait keeps re-checking a buffer that never shrinks, and
// nothing stops the bridge. It must end, in bounded time, once the channel is gone.
TEST(AssociationPeer, BridgeWaitingOnBackpressureEndsWhenTheAssociationDies) {
  using namespace std::chrono_literals;
  Joined j(kNoHeartbeat);
  ASSERT_TRUE(j.a.WaitEstablished());
  auto made = j.a.assoc->CreateChannel("bridge", true);
  ASSERT_TRUE(made);
  std::shared_ptr<Channel> ch = *made;
  std::shared_ptr<Channel> peer = j.b.WaitIncoming();
  ASSERT_NE(peer, nullptr);
  std::atomic<bool> open{false};
  ch->OnOpen([&] {
    std::lock_guard lock(j.a.mu);
    open.store(true);
    j.a.cv.notify_all();
  });
  ASSERT_TRUE(j.a.Wait([&] { return open.load(); }));

  auto world = std::make_shared<bridge::testing::GateWorld>();
  auto clock = std::make_shared<FakeClock>();
  auto auth = world->AuthorizeHost(clock->Now());
  ASSERT_TRUE(auth) << auth.error().Text();
  auto conn = std::make_shared<bridge::testing::FakeConn>();
  const Bytes chunk(64 << 10, std::byte{'d'});
  for (int i = 0; i < 96; ++i) conn->Feed(chunk);  // 6 MiB, more than the peer's side absorbs unread

  // The peer's FIN ends the link-to-local pump before anything else happens.
  ASSERT_TRUE(peer->Write(Bytes{std::byte{bridge::kFrameFIN}}));

  constexpr std::uint64_t kCap = 64 << 10;
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto outcome = std::make_shared<std::optional<Result<bridge::BridgeStats>>>();
  std::thread runner([world, clock, auth = *auth, ch, conn, done, outcome] {
    *outcome = bridge::Bridge(world->host_agent, auth, ch.get(), ch.get(), conn.get(),
                              {.BufferCap = kCap, .CloseTimeout = 50ms}, *clock);
    done->store(true);
  });
  ASSERT_TRUE(conn->WaitCloseWriteCalled());
  // Wait (real time, bounded) until the bridge is held by backpressure: the peer reads nothing.
  const auto held_by = std::chrono::steady_clock::now() + 20s;
  while (ch->BufferedAmount() <= kCap && std::chrono::steady_clock::now() < held_by) {
    std::this_thread::sleep_for(10ms);
    clock->Advance(50ms);
  }
  ASSERT_GT(ch->BufferedAmount(), kCap);

  // The peer goes away: its association aborts, and so does ours.
  j.b.loop.Run([&] { j.b.assoc->Close(); });
  ASSERT_TRUE(j.a.WaitFailed());
  const auto t0 = std::chrono::steady_clock::now();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    clock->Advance(50ms);
  }
  const bool ended = done->load();
  std::printf("waited %lld ms after the abort\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()));
  EXPECT_TRUE(ended) << "the bridge still waits on a dead channel's send buffer of " << ch->BufferedAmount()
                     << " bytes, " << clock->PendingTimers() << " timer(s) pending";
  if (ended) {
    runner.join();
    // It ran and ended on the link's side (the peer's FIN came first), and the dead channel's
    // send buffer holds nothing any more.
    ASSERT_TRUE(outcome->has_value() && outcome->value()) << "the bridge did not run";
    const bridge::BridgeClose& c = outcome->value()->Close;
    EXPECT_EQ(c.FirstSide, "ruri-peer") << bridge::MarshalJSON(c);
    EXPECT_EQ(c.FirstOperation, "fin") << bridge::MarshalJSON(c);
    EXPECT_EQ(c.LocalReason, "not-observed") << bridge::MarshalJSON(c);
    EXPECT_EQ(ch->BufferedAmount(), 0u);
  } else {
    runner.detach();  // nothing can end it; it holds what it uses
  }
}

}  // namespace
}  // namespace kiv::p2p::transport::sctp
