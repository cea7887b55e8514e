#include "p2p/bridge/bridge.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "p2p/bridge/bridge_testing.h"

namespace kiv::p2p::bridge {
namespace {

using testing::FakeConn;
using testing::GateWorld;
using transport::testing::FakeChannelEnd;
using transport::testing::FakeChannelOptions;
using transport::testing::NewFakeChannelPair;
using namespace std::chrono_literals;

constexpr std::uint64_t kCap = kDefaultBufferCap;

Bytes Frame(std::uint8_t kind, std::string_view payload = "") {
  Bytes b{static_cast<std::byte>(kind)};
  Bytes p = ToBytes(payload);
  b.insert(b.end(), p.begin(), p.end());
  return b;
}

Bytes Pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<std::byte>(x >> 24);
  }
  return b;
}

struct Msg {
  Bytes bytes;
  std::optional<Error> err;
};

Msg ReadMsg(FakeChannelEnd& end) {
  Bytes buf(70'000);
  auto r = end.Read(buf);
  if (!r) return {{}, r.error()};
  buf.resize(*r);
  return {std::move(buf), std::nullopt};
}

// Everything after the bridge stopped: the frames still readable, then the error that ended them.
std::vector<Bytes> Drain(FakeChannelEnd& end, std::optional<Error>* last = nullptr) {
  std::vector<Bytes> out;
  for (;;) {
    Msg m = ReadMsg(end);
    if (m.err) {
      if (last != nullptr) *last = m.err;
      return out;
    }
    out.push_back(std::move(m.bytes));
  }
}

// One bridge on the host side: its end of a fake channel, the test's peer end, the agent facts
// and an authorization from the gate.
struct Harness {
  explicit Harness(FakeChannelOptions options = {}) {
    auto [a, b] = NewFakeChannelPair(std::move(options));
    ch = a;
    peer = b;
    auto r = world.AuthorizeHost(clock.Now());
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    if (r) auth = *r;
  }
  void Start(HalfClosableConn* conn, BridgeConfig config = {}) {
    running = std::async(std::launch::async, [this, conn, config] {
      return Bridge(world.host_agent, auth, ch.get(), ch.get(), conn, config, clock);
    });
  }
  // The bridge's result; fails the test when it does not return in time.
  std::optional<BridgeStats> Finish() {
    if (running.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "bridge did not return";
      (void)ch->Close();
      running.wait();
      return std::nullopt;
    }
    auto r = running.get();
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      return std::nullopt;
    }
    return *r;
  }

  FakeClock clock;
  GateWorld world;
  std::shared_ptr<FakeChannelEnd> ch;
  std::shared_ptr<FakeChannelEnd> peer;
  BridgeAuthorization auth;
  std::future<Result<BridgeStats>> running;
};

struct CloseWant {
  std::string side, operation, reason, local, ruri;
  std::uint64_t eofs = 0, timeouts = 0, errors = 0;
};

void ExpectClose(const BridgeClose& got, const CloseWant& want, std::string_view name) {
  EXPECT_EQ(got.FirstSide, want.side) << name;
  EXPECT_EQ(got.FirstOperation, want.operation) << name;
  EXPECT_EQ(got.FirstReason, want.reason) << name;
  EXPECT_EQ(got.LocalReason, want.local) << name;
  EXPECT_EQ(got.RuriReason, want.ruri) << name;
  EXPECT_EQ(got.EOFs, want.eofs) << name;
  EXPECT_EQ(got.Timeouts, want.timeouts) << name;
  EXPECT_EQ(got.Errors, want.errors) << name;
}

TEST(BridgeRefusal, NothingRunsOrClosesWithoutACurrentAuthorization) {
  Harness h;
  FakeConn conn;
  const std::string q = "\"" + testing::kSid + "\"";
  struct Case {
    std::string name;
    std::function<Result<BridgeStats>()> run;
    std::string text;
    const Error* sentinel;
  };
  BridgeAuthorization stale = h.auth;
  h.world.host_agent.Recreate();
  auto fresh = h.world.AuthorizeHost(h.clock.Now());
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(fresh->gen(), 2);
  EXPECT_EQ(fresh->sid(), testing::kSid);
  EXPECT_EQ(fresh->issuedAt(), h.clock.Now());
  auto& agent = h.world.host_agent;
  FakeChannelEnd* ch = h.ch.get();
  Case cases[] = {
      {"zero", [&] { return Bridge(agent, BridgeAuthorization{}, ch, ch, &conn, {}, h.clock); },
       "transport: bridge refused: invalid (zero) authorization", &ErrZeroAuthorization()},
      {"previous generation", [&] { return Bridge(agent, stale, ch, ch, &conn, {}, h.clock); },
       "transport: bridge refused: stale authorization (auth sid/gen " + q + "/1 != current " + q + "/2)",
       &ErrStaleAuthorization()},
      {"no dc", [&] { return Bridge(agent, *fresh, nullptr, ch, &conn, {}, h.clock); },
       "transport: bridge requires non-nil dc, rwc, and conn", &ErrBridgeMissingParts()},
      {"no rwc", [&] { return Bridge(agent, *fresh, ch, nullptr, &conn, {}, h.clock); },
       "transport: bridge requires non-nil dc, rwc, and conn", &ErrBridgeMissingParts()},
      {"no conn", [&] { return Bridge(agent, *fresh, ch, ch, nullptr, {}, h.clock); },
       "transport: bridge requires non-nil dc, rwc, and conn", &ErrBridgeMissingParts()},
  };
  for (const Case& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
    EXPECT_TRUE(Is(r.error(), *c.sentinel)) << c.name;
    EXPECT_FALSE(h.ch->Closed()) << c.name;
    EXPECT_FALSE(conn.Closed()) << c.name;
    EXPECT_FALSE(h.ch->HasLowHandler()) << c.name;
  }
  // A stale authorization for another session is refused the same way.
  transport::testing::FakeAgentSession other("ffffffffffffffffffffffffffffffff", 2);
  auto r = Bridge(other, *fresh, ch, ch, &conn, {}, h.clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "transport: bridge refused: stale authorization (auth sid/gen " + q +
                                  "/2 != current \"ffffffffffffffffffffffffffffffff\"/2)");
}

// What the peer sends decides how the bridge ends; the local connection stays open throughout.
TEST(BridgeFrames, PeerMessages) {
  struct Case {
    std::string name;
    std::vector<Bytes> send;
    std::string local;             // what reaches the local connection
    std::vector<Bytes> answered;  // frames the bridge sends back
    CloseWant close;
  };
  Bytes oversized(kMaxFramePayload + 2, std::byte{0});
  const Case cases[] = {
      {"rst", {Frame(0, "ab"), Frame(2)}, "ab", {}, {"ruri-peer", "rst", "reset", "not-observed", "reset", 0, 0, 1}},
      {"rst payload ignored", {Frame(2, "xy")}, "", {}, {"ruri-peer", "rst", "reset", "not-observed", "reset", 0, 0, 1}},
      {"unknown kind", {Frame(0, "a"), Frame(7, "zz")}, "a", {Frame(2)},
       {"ruri-peer", "frame", "invalid-frame", "not-observed", "invalid-frame", 0, 0, 1}},
      {"kind 255", {Frame(255)}, "", {Frame(2)},
       {"ruri-peer", "frame", "invalid-frame", "not-observed", "invalid-frame", 0, 0, 1}},
      {"empty messages and empty data change nothing", {Bytes{}, Frame(0), Bytes{}, Frame(0, "c"), Frame(2)}, "c", {},
       {"ruri-peer", "rst", "reset", "not-observed", "reset", 0, 0, 1}},
      {"message above the frame size", {Frame(0, "d"), oversized}, "d", {},
       {"ruri-peer", "read", "io-error", "not-observed", "io-error", 0, 0, 1}},
  };
  for (const Case& c : cases) {
    Harness h(FakeChannelOptions{.keep_log = true});
    FakeConn conn;
    h.Start(&conn);
    for (const Bytes& m : c.send) ASSERT_TRUE(h.peer->Write(m)) << c.name;
    auto stats = h.Finish();
    ASSERT_TRUE(stats) << c.name;
    EXPECT_EQ(ToString(conn.Received()), c.local) << c.name;
    EXPECT_EQ(stats->ChanToConnBytes, c.local.size()) << c.name;
    EXPECT_EQ(stats->ConnToChanBytes, 0u) << c.name;
    EXPECT_EQ(h.ch->Log(), c.answered) << c.name;
    // The bridge closed the channel.
    EXPECT_TRUE(h.ch->Closed()) << c.name;
    EXPECT_TRUE(conn.Closed()) << c.name;
    EXPECT_FALSE(conn.WriteClosed()) << c.name;
    ExpectClose(stats->Close, c.close, c.name);
  }
}

// Local reads of up to 65,534 bytes become one frame each, FIN is a single byte 1, and a peer
// FIN after it ends the bridge cleanly.
TEST(BridgeFrames, LocalReadsBecomeFramesThenFIN) {
  Harness h;
  FakeConn conn;
  const Bytes a = Pattern(kMaxFramePayload, 1);
  const Bytes b = Pattern(kMaxFramePayload + 1, 2);
  conn.Feed(a);
  conn.Feed(b);
  conn.End();
  h.Start(&conn);
  std::vector<Bytes> frames;
  for (int i = 0; i < 4; ++i) {
    Msg m = ReadMsg(*h.peer);
    ASSERT_FALSE(m.err) << m.err->Text();
    frames.push_back(m.bytes);
  }
  ASSERT_EQ(frames[0].size(), 65'535u);
  EXPECT_EQ(frames[0][0], std::byte{0});
  EXPECT_TRUE(std::equal(a.begin(), a.end(), frames[0].begin() + 1));
  ASSERT_EQ(frames[1].size(), 65'535u);
  ASSERT_EQ(frames[2].size(), 2u);
  Bytes joined(frames[1].begin() + 1, frames[1].end());
  joined.push_back(frames[2][1]);
  EXPECT_EQ(joined, b);
  EXPECT_EQ(frames[3], Frame(1));
  ASSERT_TRUE(h.peer->Write(Frame(0, "late")));
  ASSERT_TRUE(h.peer->Write(Frame(1, "ignored")));
  auto stats = h.Finish();
  ASSERT_TRUE(stats);
  EXPECT_EQ(ToString(conn.Received()), "late");
  EXPECT_TRUE(conn.WriteClosed());
  EXPECT_EQ(stats->ConnToChanBytes, a.size() + b.size());
  EXPECT_EQ(stats->ChanToConnBytes, 4u);
  ExpectClose(stats->Close, {"local-socket", "read", "eof", "eof", "eof", 2, 0, 0}, "clean");
}

// Failures on either side, each observed where it happened, with the reason class of its error.
TEST(BridgeCloseDiagnosis, Failures) {
  const Error boom = Error::New("boom");
  struct Case {
    std::string name;
    std::function<void(FakeConn&, FakeChannelEnd& ch)> setup;
    std::function<void(FakeConn&, FakeChannelEnd& peer, FakeChannelEnd& ch)> drive;
    CloseWant close;
    std::string local;  // what reached the local connection
  };
  const Case cases[] = {
      {"local read reset",
       [](FakeConn& c, FakeChannelEnd&) {
         c.Feed(AsBytes("abc"));
         c.End(ErrnoError("read", ECONNRESET));
       },
       [](FakeConn&, FakeChannelEnd&, FakeChannelEnd&) {}, {"local-socket", "read", "reset", "reset", "not-observed", 0, 0, 1}, ""},
      {"local read time-out",
       [](FakeConn& c, FakeChannelEnd&) { c.End(ErrnoError("read", ETIMEDOUT)); },
       [](FakeConn&, FakeChannelEnd&, FakeChannelEnd&) {}, {"local-socket", "read", "timeout", "timeout", "not-observed", 0, 1, 0}, ""},
      {"local read after close",
       [](FakeConn& c, FakeChannelEnd&) { c.End(ErrNetClosed()); },
       [](FakeConn&, FakeChannelEnd&, FakeChannelEnd&) {}, {"local-socket", "read", "closed", "closed", "not-observed", 0, 0, 1}, ""},
      {"local write broken pipe",
       [](FakeConn& c, FakeChannelEnd&) { c.FailNextWrite(ErrnoError("write", EPIPE)); },
       [](FakeConn&, FakeChannelEnd& p, FakeChannelEnd&) { ASSERT_TRUE(p.Write(Frame(0, "xy"))); },
       {"local-socket", "write", "reset", "reset", "not-observed", 0, 0, 1}, ""},
      {"short local write",
       [](FakeConn& c, FakeChannelEnd&) { c.ShortNextWrite(); },
       [](FakeConn&, FakeChannelEnd& p, FakeChannelEnd&) { ASSERT_TRUE(p.Write(Frame(0, "wxyz"))); },
       {"local-socket", "write", "io-error", "io-error", "not-observed", 0, 0, 1}, "wx"},
      {"channel write fails",
       [&](FakeConn& c, FakeChannelEnd& ch) {
         ch.FailNextWrite(boom);
         c.Feed(AsBytes("abc"));
       },
       [](FakeConn&, FakeChannelEnd&, FakeChannelEnd&) {}, {"ruri-peer", "write", "io-error", "not-observed", "io-error", 0, 0, 1}, ""},
      {"channel read time-out",
       [](FakeConn&, FakeChannelEnd& ch) { ch.FailNextRead(DeadlineExceeded()); },
       [](FakeConn&, FakeChannelEnd&, FakeChannelEnd&) {}, {"ruri-peer", "read", "timeout", "not-observed", "timeout", 0, 1, 0}, ""},
      {"peer closes the channel",
       [](FakeConn&, FakeChannelEnd&) {},
       [](FakeConn&, FakeChannelEnd& p, FakeChannelEnd&) { ASSERT_TRUE(p.Close()); },
       {"ruri-peer", "read", "eof", "not-observed", "eof", 1, 0, 0}, ""},
      // Half-closing the local connection fails: the local side's first reason is that failure.
      // The local end of stream comes once the pump that half-closed has ended, so after it
      // noted the failure.
      {"close-write fails",
       [&](FakeConn& c, FakeChannelEnd&) { c.FailCloseWrite(boom); },
       [](FakeConn& c, FakeChannelEnd& p, FakeChannelEnd&) {
         ASSERT_TRUE(p.Write(Frame(1)));
         ASSERT_TRUE(c.WaitCloseWriteThreadEnded());
         c.End();
         EXPECT_EQ(ReadMsg(p).bytes, Frame(1));
       },
       {"ruri-peer", "fin", "eof", "io-error", "eof", 1, 0, 1}, ""},
  };
  for (const Case& c : cases) {
    Harness h;
    FakeConn conn;
    c.setup(conn, *h.ch);
    h.Start(&conn);
    c.drive(conn, *h.peer, *h.ch);
    auto stats = h.Finish();
    ASSERT_TRUE(stats) << c.name;
    ExpectClose(stats->Close, c.close, c.name);
    EXPECT_EQ(ToString(conn.Received()), c.local) << c.name;
    EXPECT_EQ(stats->ChanToConnBytes, c.local.size()) << c.name;
    EXPECT_TRUE(h.ch->Closed()) << c.name;
    EXPECT_TRUE(conn.Closed()) << c.name;
  }
}

// The FIN cannot be sent: only that direction ends, the peer's data still reaches the local
// side, and the peer's FIN ends the bridge without waiting for a drain.
TEST(BridgeCloseDiagnosis, FINWriteFailsEndsOnlyThatDirection) {
  Harness h;
  FakeConn conn;
  h.ch->FailNextWrite(Error::New("boom"));
  conn.End();
  h.Start(&conn);
  ASSERT_TRUE(h.ch->WaitWriteCalls(1));
  ASSERT_TRUE(h.peer->Write(Frame(0, "after")));
  ASSERT_TRUE(conn.WaitReceived(5));
  ASSERT_TRUE(h.peer->Write(Frame(1)));
  auto stats = h.Finish();
  ASSERT_TRUE(stats);
  EXPECT_EQ(ToString(conn.Received()), "after");
  EXPECT_TRUE(conn.WriteClosed());
  EXPECT_EQ(h.ch->MessagesWritten(), 0u);
  EXPECT_EQ(stats->Close.FirstSide, "local-socket");
  EXPECT_EQ(stats->Close.FirstOperation, "read");
  EXPECT_EQ(stats->Close.FirstReason, "eof");
  EXPECT_EQ(stats->Close.LocalReason, "eof");
  // The failed FIN and the peer's FIN run on different pumps; the link side's first reason is
  // whichever was observed first, and it counts once.
  const bool fin_failure_first = stats->Close.RuriReason == "io-error";
  EXPECT_TRUE(fin_failure_first || stats->Close.RuriReason == "eof") << stats->Close.RuriReason;
  EXPECT_EQ(stats->Close.EOFs, fin_failure_first ? 1u : 2u);
  EXPECT_EQ(stats->Close.Errors, fin_failure_first ? 1u : 0u);
}

TEST(BridgeCloseDiagnosis, ErrorClasses) {
  struct Case {
    Error err;
    std::string_view want;
  } cases[] = {
      {transport::ErrEndOfStream(), "eof"},
      {Error::Wrap("read: ", transport::ErrEndOfStream()), "eof"},
      {DeadlineExceeded(), "timeout"},
      {ErrnoError("read", ETIMEDOUT), "timeout"},
      {ErrnoError("read", EAGAIN), "timeout"},
      {ErrNetClosed(), "closed"},
      {transport::ErrChannelClosed(), "closed"},
      {ErrBridgeStopped(), "closed"},
      {Error::Wrap("write: ", ErrNetClosed()), "closed"},
      {ErrnoError("read", ECONNRESET), "reset"},
      {ErrnoError("write", EPIPE), "reset"},
      {ErrnoError("read", EIO), "io-error"},
      {transport::ErrShortWrite(), "io-error"},
      {Error::New("EOF"), "io-error"},  // the same text is not the end of stream
  };
  for (const Case& c : cases) EXPECT_EQ(bridgeErrorClass(c.err), c.want) << c.err.Text();
}

TEST(BridgeCloseDiagnosis, JSONNamesAndDefaults) {
  BridgeClose c{"local-socket", "read", "eof", 250, 350, "eof", "eof", 2, 0, 0};
  EXPECT_EQ(MarshalJSON(c),
            R"({"firstSide":"local-socket","firstOperation":"read","firstReason":"eof","firstAfterMs":250,)"
            R"("durationMs":350,"localReason":"eof","ruriReason":"eof","eofs":2,"timeouts":0,"errors":0})");

}

// Real TCP on loopback: each half-close travels through shutdown(send) while the other
// direction keeps flowing, and the times come from the bridge's clock.
class BridgeTCP : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [bridge_fd, app_fd] = testing::LoopbackPair();
    conn = std::make_unique<TCPConn>(bridge_fd);
    app = app_fd;
  }
  void TearDown() override { ::close(app); }

  void AppWrite(ByteView b) {
    std::size_t done = 0;
    while (done < b.size()) {
      ssize_t n = ::send(app, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      done += static_cast<std::size_t>(n);
    }
  }
  // Reads n bytes, or up to the end of stream when n is 0; `eof` tells whether it came.
  Bytes AppRead(std::size_t n, bool* eof = nullptr) {
    Bytes out;
    std::byte buf[65536];
    while (n == 0 || out.size() < n) {
      ssize_t r = ::recv(app, buf, n == 0 ? sizeof buf : std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) {
        if (eof != nullptr) *eof = r == 0;
        break;
      }
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }

  std::unique_ptr<TCPConn> conn;
  int app = -1;
};

TEST_F(BridgeTCP, LocalSideClosesFirst) {
  Harness h;
  h.Start(conn.get());
  AppWrite(AsBytes("hello"));
  EXPECT_EQ(ReadMsg(*h.peer).bytes, Frame(0, "hello"));
  h.clock.Advance(250ms);
  ASSERT_EQ(::shutdown(app, SHUT_WR), 0);
  EXPECT_EQ(ReadMsg(*h.peer).bytes, Frame(1));
  // Half-closed: the peer's data still reaches the local side.
  ASSERT_TRUE(h.peer->Write(Frame(0, "world")));
  EXPECT_EQ(ToString(AppRead(5)), "world");
  h.clock.Advance(100ms);
  ASSERT_TRUE(h.peer->Write(Frame(1)));
  bool eof = false;
  EXPECT_TRUE(AppRead(0, &eof).empty());
  EXPECT_TRUE(eof);
  auto stats = h.Finish();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->ConnToChanBytes, 5u);
  EXPECT_EQ(stats->ChanToConnBytes, 5u);
  EXPECT_EQ(stats->HighWaterBufferedAmount, 0u);
  EXPECT_EQ(MarshalJSON(stats->Close),
            R"({"firstSide":"local-socket","firstOperation":"read","firstReason":"eof","firstAfterMs":250,)"
            R"("durationMs":350,"localReason":"eof","ruriReason":"eof","eofs":2,"timeouts":0,"errors":0})");
}

TEST_F(BridgeTCP, PeerClosesFirst) {
  Harness h;
  h.Start(conn.get());
  ASSERT_TRUE(h.peer->Write(Frame(0, "ping")));
  ASSERT_TRUE(h.peer->Write(Frame(1)));
  bool eof = false;
  EXPECT_EQ(ToString(AppRead(0, &eof)), "ping");
  EXPECT_TRUE(eof);
  // Half-closed the other way: the local side can still send.
  AppWrite(AsBytes("pong"));
  EXPECT_EQ(ReadMsg(*h.peer).bytes, Frame(0, "pong"));
  ASSERT_EQ(::shutdown(app, SHUT_WR), 0);
  EXPECT_EQ(ReadMsg(*h.peer).bytes, Frame(1));
  auto stats = h.Finish();
  ASSERT_TRUE(stats);
  ExpectClose(stats->Close, {"ruri-peer", "fin", "eof", "eof", "eof", 2, 0, 0}, "peer first");
  EXPECT_EQ(stats->ConnToChanBytes, 4u);
  EXPECT_EQ(stats->ChanToConnBytes, 4u);
}

// A peer RST while the local side is open: the local read that fails because the bridge
// stopped is not recorded, and the local application sees the connection end.
TEST_F(BridgeTCP, PeerResetEndsTheLocalConnection) {
  Harness h;
  h.Start(conn.get());
  ASSERT_TRUE(h.peer->Write(Frame(2)));
  auto stats = h.Finish();
  ASSERT_TRUE(stats);
  ExpectClose(stats->Close, {"ruri-peer", "rst", "reset", "not-observed", "reset", 0, 0, 1}, "rst");
  bool eof = false;
  AppRead(0, &eof);
  EXPECT_TRUE(eof);
}

// With the default cap, a peer that does not read holds the bridge at the cap and one frame,
// however much the local side sends; when it reads again everything arrives in order.
TEST_F(BridgeTCP, SlowReaderNeverGrowsTheBufferPastTheCap) {
  constexpr std::uint64_t kLimit = kCap + kMaxFramePayload + 1;
  Harness h(FakeChannelOptions{.capacity = kLimit});
  h.peer->HoldReads();
  h.Start(conn.get());
  const Bytes data = Pattern(12 << 20, 7);
  std::jthread writer([&] {
    AppWrite(data);
    ::shutdown(app, SHUT_WR);
  });
  // The bridge waits in its backpressure check: its close-timeout timer is armed.
  ASSERT_TRUE(h.clock.WaitForTimers(1));
  const std::uint64_t held = h.ch->BufferedAmount();
  EXPECT_GT(held, kCap);
  EXPECT_LE(held, kLimit);
  EXPECT_EQ(h.ch->Threshold(), kCap);
  // Each close timeout only re-checks; nothing more is queued while the peer stalls.
  for (int i = 0; i < 3; ++i) {
    h.clock.Advance(2s);
    ASSERT_TRUE(h.clock.WaitForTimers(1));
    EXPECT_EQ(h.ch->BufferedAmount(), held);
  }
  h.peer->ReleaseReads();
  Bytes got;
  for (;;) {
    Msg m = ReadMsg(*h.peer);
    ASSERT_FALSE(m.err) << m.err->Text();
    ASSERT_FALSE(m.bytes.empty());
    if (m.bytes[0] == std::byte{1}) break;
    ASSERT_EQ(m.bytes[0], std::byte{0});
    got.insert(got.end(), m.bytes.begin() + 1, m.bytes.end());
  }
  writer.join();
  ASSERT_TRUE(h.peer->Write(Frame(1)));
  auto stats = h.Finish();
  ASSERT_TRUE(stats);
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size();
  EXPECT_EQ(stats->ConnToChanBytes, data.size());
  EXPECT_GT(stats->HighWaterBufferedAmount, kCap);
  EXPECT_LE(stats->HighWaterBufferedAmount, kLimit);
  EXPECT_LE(h.ch->HighWater(), kLimit);
  ExpectClose(stats->Close, {"local-socket", "read", "eof", "eof", "eof", 2, 0, 0}, "clean");
}

// Two bridges joined by the channel, each with a real loopback TCP connection: a few MiB cross
// in both directions at once and arrive intact, and both bridges end cleanly.
TEST(BridgeTwoEnds, TCPBytesCrossBothWays) {
  constexpr std::size_t kSize = 3 << 20;
  auto [end0, end1] = NewFakeChannelPair();
  std::shared_ptr<FakeChannelEnd> ends[2] = {end0, end1};
  FakeClock clock;
  GateWorld world[2];
  std::unique_ptr<TCPConn> conns[2];
  int apps[2];
  std::future<Result<BridgeStats>> runs[2];
  for (int i = 0; i < 2; ++i) {
    auto [bridge_fd, app_fd] = testing::LoopbackPair();
    conns[i] = std::make_unique<TCPConn>(bridge_fd);
    apps[i] = app_fd;
    auto auth = world[i].AuthorizeHost(clock.Now());
    ASSERT_TRUE(auth);
    runs[i] = std::async(std::launch::async, [&, i, a = *auth] {
      return Bridge(world[i].host_agent, a, ends[i].get(), ends[i].get(), conns[i].get(), {.BufferCap = 256 << 10},
                    clock);
    });
  }
  const Bytes data[2] = {Pattern(kSize, 11), Pattern(kSize + 17, 12)};
  Bytes got[2];
  {
    std::vector<std::jthread> apps_io;
    for (int i = 0; i < 2; ++i) {
      apps_io.emplace_back([&, i] {
        std::size_t done = 0;
        while (done < data[i].size()) {
          ssize_t n = ::send(apps[i], data[i].data() + done, data[i].size() - done, MSG_NOSIGNAL);
          if (n <= 0) return;
          done += static_cast<std::size_t>(n);
        }
        ::shutdown(apps[i], SHUT_WR);
      });
      apps_io.emplace_back([&, i] {
        std::byte buf[65536];
        for (;;) {
          ssize_t n = ::recv(apps[i], buf, sizeof buf, 0);
          if (n <= 0) return;
          got[i].insert(got[i].end(), buf, buf + n);
        }
      });
    }
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(runs[i].wait_for(20s), std::future_status::ready);
    auto stats = runs[i].get();
    ASSERT_TRUE(stats);
    ExpectClose(stats->Close, {stats->Close.FirstSide, stats->Close.FirstOperation, "eof", "eof", "eof", 2, 0, 0},
                "two ends");
    EXPECT_EQ(stats->ConnToChanBytes, data[i].size());
    EXPECT_EQ(stats->ChanToConnBytes, data[1 - i].size());
    ::close(apps[i]);
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(crypto::Sha256(got[i]), crypto::Sha256(data[1 - i])) << got[i].size();
  }
}

// The bridge's last frames are still in the send buffer when both directions have ended; they
// must reach the peer before the channel closes.
class BridgeTail : public ::testing::Test {
 protected:
  static constexpr int kFrames = 48;
  void StartClean(Harness& h, FakeConn& conn, BridgeConfig config = {}) {
    for (int i = 0; i < kFrames; ++i) {
      Bytes chunk = Pattern(kMaxFramePayload, static_cast<std::uint32_t>(100 + i));
      sent.insert(sent.end(), chunk.begin(), chunk.end());
      conn.Feed(chunk);
    }
    conn.End();
    h.peer->HoldReads();
    ASSERT_TRUE(h.peer->Write(Frame(1)));
    h.Start(&conn, config);
    // Every data frame and the FIN are written, and the peer has read none of them.
    ASSERT_TRUE(h.ch->WaitWritten(kFrames + 1));
  }
  // Until the bridge waits for the buffer to drain; a bridge that does not wait has closed the
  // channel by the time this gives up.
  static void WaitForDrainWait(Harness& h) { (void)h.clock.WaitForTimers(1, 3000ms); }
  // Both ends are ready when the bridge starts (the peer's FIN waits on the channel, the local
  // data and its end in the connection), so either pump may see its end first.
  static void ExpectCleanClose(const BridgeClose& got) {
    const bool peer_first = got.FirstSide == "ruri-peer";
    ExpectClose(got, {peer_first ? "ruri-peer" : "local-socket", peer_first ? "fin" : "read", "eof", "eof", "eof", 2, 0, 0},
                "clean");
  }
  Bytes sent;
};

TEST_F(BridgeTail, NoTailBytesLostAtClose) {
  Harness h;
  FakeConn conn;
  StartClean(h, conn);
  WaitForDrainWait(h);
  h.peer->ReleaseReads();
  Bytes got;
  bool fin = false;
  std::optional<Error> last;
  for (const Bytes& m : Drain(*h.peer, &last)) {
    ASSERT_FALSE(fin) << "data after FIN";
    if (m == Frame(1)) {
      fin = true;
      continue;
    }
    got.insert(got.end(), m.begin() + 1, m.end());
  }
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes arrived";
  EXPECT_TRUE(fin);
  ASSERT_TRUE(last);
  EXPECT_TRUE(Is(*last, transport::ErrEndOfStream())) << last->Text();
  auto stats = h.Finish();
  ASSERT_TRUE(stats);
  EXPECT_EQ(h.ch->MessagesDropped(), 0u);
  ExpectCleanClose(stats->Close);
}

// The wait is bounded: a whole close timeout without the buffer shrinking ends it, while a peer
// that still makes progress gets another one.
TEST_F(BridgeTail, DrainGivesUpOnAStalledPeer) {
  Harness h;
  FakeConn conn;
  StartClean(h, conn, {.CloseTimeout = 1s});
  ASSERT_TRUE(h.clock.WaitForTimers(1));
  h.peer->ReleaseReads();
  ASSERT_FALSE(ReadMsg(*h.peer).err);
  h.peer->HoldReads();
  h.clock.Advance(1s);
  ASSERT_TRUE(h.clock.WaitForTimers(1));  // progress: a second interval
  EXPECT_EQ(h.running.wait_for(0s), std::future_status::timeout);
  h.clock.Advance(1s);
  auto stats = h.Finish();
  ASSERT_TRUE(stats);
  EXPECT_EQ(h.ch->MessagesDropped(), static_cast<std::uint64_t>(kFrames));
  ExpectCleanClose(stats->Close);
}

TEST_F(BridgeTail, DefaultCloseTimeoutIsTwoSeconds) {
  Harness h;
  FakeConn conn;
  StartClean(h, conn);
  ASSERT_TRUE(h.clock.WaitForTimers(1));
  h.clock.Advance(1999ms);
  // Not yet: a bridge that gave up here would return at once.
  EXPECT_EQ(h.running.wait_for(200ms), std::future_status::timeout);
  h.clock.Advance(1ms);
  ASSERT_TRUE(h.Finish());
  EXPECT_EQ(h.ch->MessagesDropped(), static_cast<std::uint64_t>(kFrames + 1));
}

}  // namespace
}  // namespace kiv::p2p::bridge
