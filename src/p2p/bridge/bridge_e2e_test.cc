// The byte bridge over two of the project's own agents: each end passes the authorization gate
// with the agents' real certificates, a bridge joins each agent's data channel to a loopback TCP
// connection, and the applications on those connections exchange streams that are compared by
// SHA-256. A UDP relay of the test between the agents stalls mid-stream, and either resumes (the
// stream completes) or never does (both bridges end, diagnosed, within the agents' time-outs).
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <thread>
#include <vector>

#include "base/crypto/crypto.h"
#include "p2p/bridge/bridge.h"
#include "p2p/bridge/bridge_testing.h"
#include "p2p/transport/agent_testing.h"

namespace kiv::p2p::bridge {
namespace {

using testing::kHost;
using testing::kPrincipal;
using testing::kSid;

// The size of the streams: 64 MiB in an optimised build, a few MiB under the sanitizers (whose
// builds are many times slower); KIV_E2E_BYTES sets it.
std::uint64_t StreamBytes() {
  if (const char* env = std::getenv("KIV_E2E_BYTES"); env != nullptr && *env != '\0') {
    return std::strtoull(env, nullptr, 10);
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
  return 4u << 20;
#else
  return 64u << 20;
#endif
}

// Both agents through the whole gate with their real certificates (the client offered).
void Authorize(transport::Agent& client, transport::Agent& host, BridgeAuthorization* client_auth,
               BridgeAuthorization* host_auth) {
  auto offer = client.LocalDescription();
  auto answer = host.LocalDescription();
  ASSERT_TRUE(offer && answer);
  auto auth = testing::AuthorizeSession(client, offer->sdp, host, answer->sdp, SystemClock().Now());
  ASSERT_TRUE(auth) << auth.error().Text();
  *client_auth = auth->client;
  *host_auth = auth->host;
}

// A deterministic stream of n bytes from seed, in pieces of up to 64 KiB.
class StreamSource {
 public:
  StreamSource(std::uint64_t n, std::uint64_t seed) : left_(n), rng_(seed) {}
  ByteView Next() {
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(left_, 1 << 16));
    piece_.resize(len);
    for (std::size_t i = 0; i < len; i += 8) {
      const std::uint64_t v = rng_();
      for (std::size_t j = 0; j < 8 && i + j < len; ++j) piece_[i + j] = static_cast<std::byte>(v >> (8 * j));
    }
    left_ -= len;
    return piece_;
  }
  bool done() const { return left_ == 0; }
  bool last() const { return left_ <= (1 << 16); }

 private:
  std::uint64_t left_;
  std::mt19937_64 rng_;
  Bytes piece_;
};

// The application on the far side of one bridge's local connection: it writes its stream (and
// then half-closes, when asked to) while it reads until the end of stream. Asked to hold its last
// piece, it writes that only once it has read the other's end of stream, so its bridge meets the
// peer's end while the tail of its own stream is still to come, however the machine schedules.
class App {
 public:
  struct Read {
    crypto::Sha256Digest digest{};
    std::uint64_t bytes = 0;
    bool eof = false;  // the stream ended by end of stream, not by an error
  };

  App(int fd, std::uint64_t send_bytes, std::uint64_t seed, bool half_close, bool hold_last = false)
      : fd_(fd), send_bytes_(send_bytes), seed_(seed), half_close_(half_close), hold_last_(hold_last) {}
  ~App() {
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }

  void Start() {
    StartReading();
    StartWriting();
  }

  void StartWriting() {
    writer_ = std::thread([this] {
      StreamSource src(send_bytes_, seed_);
      crypto::Sha256Hasher hash;
      while (!src.done()) {
        if (hold_last_ && src.last()) {
          std::unique_lock lock(mu_);
          (void)changed_.wait_for(lock, std::chrono::seconds(120), [&] { return ended_; });
        }
        ByteView piece = src.Next();
        hash.Update(piece);
        std::size_t off = 0;
        while (off < piece.size()) {
          ssize_t n = ::send(fd_, piece.data() + off, piece.size() - off, MSG_NOSIGNAL);
          if (n <= 0) {
            sent_digest_ = hash.Digest();
            return;  // the bridge went away
          }
          off += static_cast<std::size_t>(n);
        }
      }
      sent_digest_ = hash.Digest();
      if (half_close_) ::shutdown(fd_, SHUT_WR);
    });
  }

  void StartReading() {
    reader_ = std::thread([this] {
      crypto::Sha256Hasher hash;
      std::vector<std::byte> buf(1 << 16);
      for (;;) {
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n <= 0) {
          std::lock_guard lock(mu_);
          read_.eof = n == 0;
          break;
        }
        hash.Update(ByteView(buf.data(), static_cast<std::size_t>(n)));
        std::lock_guard lock(mu_);
        read_.bytes += static_cast<std::uint64_t>(n);
        changed_.notify_all();
      }
      std::lock_guard lock(mu_);
      read_.digest = hash.Digest();
      ended_ = true;
      changed_.notify_all();
    });
  }

  // Waits (real time, bounded) until at least n bytes were read.
  bool WaitRead(std::uint64_t n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return read_.bytes >= n || ended_; }) && read_.bytes >= n;
  }
  // Waits (real time, bounded) until reading has ended; then what was read.
  std::optional<Read> WaitEnded(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, limit, [&] { return ended_; })) return std::nullopt;
    return read_;
  }
  // The digest of everything written; after the writer has finished.
  crypto::Sha256Digest SentDigest() {
    if (writer_.joinable()) writer_.join();
    return sent_digest_;
  }

 private:
  const int fd_;
  const std::uint64_t send_bytes_;
  const std::uint64_t seed_;
  const bool half_close_;
  const bool hold_last_;
  std::thread writer_, reader_;
  crypto::Sha256Digest sent_digest_{};
  std::mutex mu_;
  std::condition_variable changed_;
  Read read_;
  bool ended_ = false;
};

// One link end: its agent's channel bridged to the TCP connection whose other end is the App.
class End {
 public:
  End(std::shared_ptr<transport::Agent> agent, std::uint64_t send_bytes, std::uint64_t seed, bool half_close,
      bool hold_last = false)
      : agent_(std::move(agent)) {
    auto [bridge_fd, app_fd] = testing::LoopbackPair();
    conn_ = std::make_unique<TCPConn>(bridge_fd);
    app_ = std::make_unique<App>(app_fd, send_bytes, seed, half_close, hold_last);
  }
  // A bridge still running (a test that failed half-way) is made to end: its channel and local
  // connection are closed under it. The connection's descriptor goes before the application, so
  // the application's blocked calls fail.
  ~End() {
    if (running_.valid()) {
      if (!Finished(std::chrono::milliseconds(0))) {
        if (faces_.rwc) (void)faces_.rwc->Close();
        (void)conn_->Close();
      }
      running_.wait();
    }
    conn_.reset();
    app_.reset();
  }

  // Starts the bridge, and the application unless told to leave it to the test.
  void Start(const BridgeAuthorization& auth, BridgeConfig cfg, Clock& clock, bool start_app = true) {
    auto ch = agent_->Channel();
    ASSERT_TRUE(ch) << ch.error().Text();
    faces_ = *ch;
    running_ = std::async(std::launch::async, [this, auth, cfg, &clock] {
      return Bridge(*agent_, auth, faces_.dc.get(), faces_.rwc.get(), conn_.get(), cfg, clock);
    });
    if (start_app) app_->Start();
  }
  bool Finished(std::chrono::milliseconds limit) { return running_.wait_for(limit) == std::future_status::ready; }
  // The bridge's result, once it has returned (bounded; fails the test on time-out).
  std::optional<BridgeStats> Stats(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (!Finished(limit)) {
      ADD_FAILURE() << "the bridge did not return";
      return std::nullopt;
    }
    auto r = running_.get();
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      return std::nullopt;
    }
    return *r;
  }
  App& app() { return *app_; }
  transport::DataChannel& channel() { return *faces_.dc; }
  // Bytes the application wrote that the bridge has not read yet.
  int LocalUnread() const {
    int n = -1;
    ::ioctl(conn_->fd(), FIONREAD, &n);
    return n;
  }

 private:
  std::shared_ptr<transport::Agent> agent_;
  transport::ChannelFaces faces_;
  std::unique_ptr<TCPConn> conn_;
  std::unique_ptr<App> app_;
  std::future<Result<BridgeStats>> running_;
};

void ExpectCleanClose(const BridgeClose& c, const char* side) {
  EXPECT_EQ(c.LocalReason, "eof") << side << " " << MarshalJSON(c);
  EXPECT_EQ(c.RuriReason, "eof") << side << " " << MarshalJSON(c);
  EXPECT_EQ(c.FirstReason, "eof") << side << " " << MarshalJSON(c);
  EXPECT_EQ(c.EOFs, 2u) << side;
  EXPECT_EQ(c.Errors, 0u) << side;
  EXPECT_EQ(c.Timeouts, 0u) << side;
}

struct Flow {
  const char* name;
  std::uint64_t client_bytes;  // 0: the stream size
  std::uint64_t host_bytes;
};

void PrintTo(const Flow& f, std::ostream* os) { *os << f.name; }

class BridgeEndToEnd : public ::testing::TestWithParam<Flow> {};

// Both applications write their stream and then half-close with shutdown(send) while they read
// the other's to its end. Every byte arrives intact in both directions, the end that finished
// sending first still receives after its half-close, and neither bridge loses the tail of its
// stream when it closes: the side that gets the peer's FIN early still has its whole stream in
// flight when its own local end comes.
TEST_P(BridgeEndToEnd, StreamsCrossIntactAndCloseCleanly) {
  const std::uint64_t n = StreamBytes();
  const std::uint64_t client_bytes = GetParam().client_bytes ? GetParam().client_bytes : n;
  const std::uint64_t host_bytes = GetParam().host_bytes ? GetParam().host_bytes : n;
  transport::testing::Pair p(transport::testing::LoopbackConfig(kSid), transport::testing::LoopbackConfig(kSid));
  p.Negotiate(transport::testing::Trickle::kAtOnce);
  ASSERT_TRUE(transport::testing::WaitReady(*p.offerer));
  ASSERT_TRUE(transport::testing::WaitReady(*p.answerer));
  BridgeAuthorization client_auth, host_auth;
  Authorize(*p.offerer, *p.answerer, &client_auth, &host_auth);
  ASSERT_TRUE(client_auth.ok() && host_auth.ok());

  // The longer stream's application holds its tail until the shorter one ended.
  End client(p.offerer, client_bytes, 11, true, client_bytes > host_bytes);
  End host(p.answerer, host_bytes, 12, true, host_bytes > client_bytes);
  client.Start(client_auth, {}, SystemClock());
  host.Start(host_auth, {}, SystemClock());

  auto at_host = host.app().WaitEnded(std::chrono::seconds(120));
  auto at_client = client.app().WaitEnded(std::chrono::seconds(120));
  ASSERT_TRUE(at_host && at_client);
  EXPECT_TRUE(at_host->eof);
  EXPECT_TRUE(at_client->eof);
  EXPECT_EQ(at_host->bytes, client_bytes);
  EXPECT_EQ(at_client->bytes, host_bytes);
  EXPECT_EQ(at_host->digest, client.app().SentDigest());
  EXPECT_EQ(at_client->digest, host.app().SentDigest());

  auto cs = client.Stats();
  auto hs = host.Stats();
  ASSERT_TRUE(cs && hs);
  EXPECT_EQ(cs->ConnToChanBytes, client_bytes);
  EXPECT_EQ(cs->ChanToConnBytes, host_bytes);
  EXPECT_EQ(hs->ConnToChanBytes, host_bytes);
  EXPECT_EQ(hs->ChanToConnBytes, client_bytes);
  EXPECT_LE(cs->HighWaterBufferedAmount, kDefaultBufferCap + kMaxFramePayload + 1);
  ExpectCleanClose(cs->Close, "client");
  ExpectCleanClose(hs->Close, "host");
  // The end whose stream is short reads its own end of stream first; the other sees its FIN first.
  if (client_bytes < host_bytes) {
    EXPECT_EQ(cs->Close.FirstSide, "local-socket");
    EXPECT_EQ(hs->Close.FirstSide, "ruri-peer");
    EXPECT_EQ(hs->Close.FirstOperation, "fin");
  } else if (host_bytes < client_bytes) {
    EXPECT_EQ(hs->Close.FirstSide, "local-socket");
    EXPECT_EQ(cs->Close.FirstSide, "ruri-peer");
    EXPECT_EQ(cs->Close.FirstOperation, "fin");
  }
}

INSTANTIATE_TEST_SUITE_P(Flows, BridgeEndToEnd,
                         ::testing::Values(Flow{"both_ways", 0, 0}, Flow{"client_long_host_short", 0, 1000},
                                           Flow{"host_long_client_short", 1000, 0}),
                         [](const ::testing::TestParamInfo<Flow>& info) { return std::string(info.param.name); });

// The two agents' only path is the test's relay; both agents and both bridges run on one fake
// clock, so the agents' silence time-outs come when the test advances it.
struct StalledPath {
  static constexpr auto kDisconnected = std::chrono::seconds(2);
  static constexpr auto kFailed = std::chrono::seconds(3);

  static transport::TransportConfig Config(FakeClock& clock) {
    auto cfg = transport::testing::LoopbackConfig(kSid);
    cfg.Lifetime = Context::Background(clock);
    cfg.DisconnectedTimeout = kDisconnected;
    cfg.FailedTimeout = kFailed;
    return cfg;
  }

  StalledPath()
      : relay(0, 0, 5),
        t(relay, Config(clock), Config(clock), [this](transport::PeerState s) { client_states.Add(s); },
          [this](transport::PeerState s) { host_states.Add(s); }) {}

  // Connects the agents through the relay and takes both through the gate.
  void ConnectAndAuthorize(BridgeAuthorization* client_auth, BridgeAuthorization* host_auth) {
    t.Connect(relay);
    ASSERT_TRUE(client_states.WaitFor(transport::PeerState::kConnected));
    Authorize(*t.a, *t.b, client_auth, host_auth);
    ASSERT_TRUE(client_auth->ok() && host_auth->ok());
  }

  FakeClock clock;
  transport::testing::StateLog client_states, host_states;
  transport::testing::LossyRelay relay;
  transport::testing::ThroughRelay t;
};

// The relay stops forwarding once a quarter of the stream has arrived, long enough for the
// agents to see the path go silent (disconnected), then forwards again: the stream completes
// intact and both bridges end cleanly.
TEST(BridgeStalledPath, ResumedStreamCompletes) {
  const std::uint64_t n = StreamBytes();
  StalledPath s;
  BridgeAuthorization client_auth, host_auth;
  ASSERT_NO_FATAL_FAILURE(s.ConnectAndAuthorize(&client_auth, &host_auth));

  End client(s.t.a, n, 21, true);
  End host(s.t.b, 0, 22, true);
  client.Start(client_auth, {}, s.clock);
  host.Start(host_auth, {}, s.clock);

  ASSERT_TRUE(host.app().WaitRead(n / 4));
  s.relay.SetDrop(1.0);
  // Half a second at a time, each step given time to be noticed, and never as far as the failed
  // time-out: the silence the agents measure is at most the time advanced.
  auto advanced = std::chrono::milliseconds(0);
  while (!s.client_states.WaitFor(transport::PeerState::kDisconnected, 1000) && advanced < StalledPath::kDisconnected + StalledPath::kFailed -
                                                             std::chrono::seconds(1)) {
    s.clock.Advance(std::chrono::milliseconds(500));
    advanced += std::chrono::milliseconds(500);
  }
  ASSERT_TRUE(s.client_states.WaitFor(transport::PeerState::kDisconnected));
  EXPECT_GT(s.relay.dropped(), 0);
  EXPECT_FALSE(s.client_states.WaitFor(transport::PeerState::kFailed, 0));
  EXPECT_FALSE(host.app().WaitRead(n, std::chrono::seconds(0)));
  s.relay.SetDrop(0);

  auto at_host = host.app().WaitEnded(std::chrono::seconds(120));
  auto at_client = client.app().WaitEnded(std::chrono::seconds(120));
  ASSERT_TRUE(at_host && at_client);
  EXPECT_TRUE(at_host->eof);
  EXPECT_EQ(at_host->bytes, n);
  EXPECT_EQ(at_host->digest, client.app().SentDigest());
  EXPECT_TRUE(at_client->eof);
  EXPECT_EQ(at_client->bytes, 0u);
  auto cs = client.Stats();
  auto hs = host.Stats();
  ASSERT_TRUE(cs && hs);
  EXPECT_EQ(cs->ConnToChanBytes, n);
  EXPECT_EQ(hs->ChanToConnBytes, n);
  ExpectCleanClose(cs->Close, "client");
  ExpectCleanClose(hs->Close, "host");
  EXPECT_FALSE(s.client_states.WaitFor(transport::PeerState::kFailed, 0));
}

// The peer's FIN has arrived and the relay stalls; then the application writes its whole stream
// and half-closes. The bridge reads it all and sends its FIN, so both directions are done while
// the stream is still in the send buffer. Once the relay forwards again the stream arrives whole:
// the bridge waited for the buffer to drain before it closed the channel.
TEST(BridgeStalledPath, TailQueuedDuringAStallArrivesAfterIt) {
  constexpr std::uint64_t kStream = 3 << 20;  // within the default cap, so the bridge reads it all
  StalledPath s;
  BridgeAuthorization client_auth, host_auth;
  ASSERT_NO_FATAL_FAILURE(s.ConnectAndAuthorize(&client_auth, &host_auth));

  End client(s.t.a, kStream, 41, true);
  End host(s.t.b, 0, 42, true);
  client.Start(client_auth, {}, s.clock, false);
  host.Start(host_auth, {}, s.clock);
  client.app().StartReading();
  auto at_client = client.app().WaitEnded();
  ASSERT_TRUE(at_client);
  EXPECT_TRUE(at_client->eof);

  s.relay.SetDrop(1.0);
  client.app().StartWriting();
  // The application has written everything and the bridge has read it all: the stream is in
  // the send buffer and cannot leave it while the relay drops everything.
  client.app().SentDigest();
  for (int i = 0; i < 3000 && client.LocalUnread() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(client.LocalUnread(), 0);
  // The buffered amount comes to count all of it, what SCTP holds back included: every payload
  // byte, one kind byte per frame (a frame carries at most kMaxFramePayload bytes, so there are
  // at least this many) and the FIN. An empty local socket is not yet that: the bridge's last
  // read may still be on its way to the channel when the socket is seen empty, so the amount is
  // awaited, not sampled.
  const std::uint64_t queued = kStream + (kStream + kMaxFramePayload - 1) / kMaxFramePayload + 1;
  for (int i = 0; i < 3000 && client.channel().BufferedAmount() < queued; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(client.channel().BufferedAmount(), queued);
  EXPECT_FALSE(client.Finished(std::chrono::milliseconds(500))) << "the bridge closed with its stream still queued";
  s.relay.SetDrop(0);

  auto at_host = host.app().WaitEnded(std::chrono::seconds(60));
  ASSERT_TRUE(at_host);
  EXPECT_TRUE(at_host->eof);
  EXPECT_EQ(at_host->bytes, kStream);
  EXPECT_EQ(at_host->digest, client.app().SentDigest());
  auto cs = client.Stats();
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->ConnToChanBytes, kStream);
  ExpectCleanClose(cs->Close, "client");
}

// The relay stops forwarding mid-stream and never resumes. Neither application half-closes, so
// only the link can end the bridges: once the agents' failed time-out has passed, each bridge's
// data-channel read (and a write held by backpressure) fails and the bridge stops, in bounded time. The sender's send buffer stayed
// within the bridge's cap and one frame throughout the stall.
TEST(BridgeStalledPath, StallThatNeverEndsClosesBothBridges) {
  const std::uint64_t n = StreamBytes();
  constexpr std::uint64_t kCap = 256 * 1024;
  StalledPath s;
  BridgeAuthorization client_auth, host_auth;
  ASSERT_NO_FATAL_FAILURE(s.ConnectAndAuthorize(&client_auth, &host_auth));

  End client(s.t.a, n, 31, false);
  End host(s.t.b, 0, 32, false);
  client.Start(client_auth, BridgeConfig{kCap, {}}, s.clock);
  host.Start(host_auth, {}, s.clock);

  ASSERT_TRUE(host.app().WaitRead(n / 8));
  s.relay.SetDrop(1.0);
  for (int i = 0; i < 40 && !(client.Finished(std::chrono::milliseconds(50)) && host.Finished(std::chrono::milliseconds(0)));
       ++i) {
    s.clock.Advance(std::chrono::milliseconds(500));
  }
  auto cs = client.Stats(std::chrono::seconds(10));
  auto hs = host.Stats(std::chrono::seconds(10));
  ASSERT_TRUE(cs && hs);
  // Each agent reports its failed state on its own thread, which may come just after its
  // bridge saw the channel end (and the other agent's time-out may still be running).
  for (int i = 0; i < 40 && !(s.client_states.WaitFor(transport::PeerState::kFailed, 50) && s.host_states.WaitFor(transport::PeerState::kFailed, 50)); ++i) {
    s.clock.Advance(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(s.client_states.WaitFor(transport::PeerState::kFailed, 0));
  EXPECT_TRUE(s.host_states.WaitFor(transport::PeerState::kFailed, 0));
  EXPECT_LT(hs->ChanToConnBytes, n);
  EXPECT_GT(cs->HighWaterBufferedAmount, kCap);
  EXPECT_LE(cs->HighWaterBufferedAmount, kCap + kMaxFramePayload + 1);
  for (const auto& [side, c] : {std::pair{"client", cs->Close}, std::pair{"host", hs->Close}}) {
    EXPECT_EQ(c.FirstSide, "ruri-peer") << side << " " << MarshalJSON(c);
    // The client's pump held by backpressure wakes with the link's end as well: its write and
    // the other pump's read fail alike, and either may be the first seen.
    if (std::string_view(side) == "client") {
      EXPECT_TRUE(c.FirstOperation == "read" || c.FirstOperation == "write") << side << " " << c.FirstOperation;
    } else {
      EXPECT_EQ(c.FirstOperation, "read") << side;
    }
    EXPECT_EQ(c.FirstReason, "io-error") << side;
    EXPECT_EQ(c.RuriReason, "io-error") << side;
    EXPECT_EQ(c.LocalReason, "not-observed") << side;
    EXPECT_EQ(c.EOFs, 0u) << side;
    EXPECT_EQ(c.Errors, 1u) << side;
  }
  auto at_host = host.app().WaitEnded(std::chrono::seconds(10));
  ASSERT_TRUE(at_host);
  EXPECT_TRUE(at_host->eof);  // the host's bridge closed its connection
}

}  // namespace
}  // namespace kiv::p2p::bridge
