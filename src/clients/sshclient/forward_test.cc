#include "clients/sshclient/forward.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/crypto/crypto.h"
#include "p2p/outbound/conn.h"
#include "base/sync/queue.h"
#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "clients/sshclient/scripted_server_testing.h"
#include "clients/sshclient/session.h"
#include "clients/sshclient/sftp.h"
#include "clients/sshclient/sshd_testing.h"

using namespace std::chrono_literals;

namespace kiv::clients::sshclient {
namespace {

using testing::ReadFile;
using testing::Shell;
using testing::Sshd;
using testing::TempDir;
using testing::WriteFile;

constexpr size_t kBulk = 64u << 20;

Sshd& Server() {
  static Sshd s;
  return s;
}

int Listen(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 128);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int Dial(const std::string& addr) {
  size_t colon = addr.rfind(':');
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Deterministic bytes, different for each seed.
void Fill(std::vector<std::byte>& buf, std::mt19937_64& rng) {
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(buf.data() + i, &v, 8);
  }
}

// Sends n pseudo-random bytes of `seed` to fd; the SHA-256.
crypto::Sha256Digest SendBulk(int fd, size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  crypto::Sha256Hasher h;
  std::vector<std::byte> buf(64 * 1024);
  for (size_t sent = 0; sent < n; sent += buf.size()) {
    Fill(buf, rng);
    h.Update(buf);
    for (size_t off = 0; off < buf.size();) {
      ssize_t w = ::send(fd, buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return {};
      off += static_cast<size_t>(w);
    }
  }
  return h.Digest();
}

struct Received {
  size_t bytes = 0;
  crypto::Sha256Digest digest{};
};
// Reads `want` bytes, or to the end of the stream when fewer come.
Received Receive(int fd, size_t want) {
  crypto::Sha256Hasher h;
  Received r;
  std::vector<std::byte> buf(64 * 1024);
  while (r.bytes < want) {
    ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), want - r.bytes), 0);
    if (n <= 0) break;
    h.Update(ByteView(buf.data(), static_cast<size_t>(n)));
    r.bytes += static_cast<size_t>(n);
  }
  r.digest = h.Digest();
  return r;
}

// A loopback listener whose thread accepts one connection, runs `serve` on it and closes it.
// Declared after the members `serve` fills, so that they are made before its thread starts.
class AcceptOnce {
 public:
  explicit AcceptOnce(std::function<void(int)> serve) : fd_(Listen(&port_)) {
    thread_ = std::thread([this, serve = std::move(serve)] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      serve(c);
      ::close(c);
    });
  }
  ~AcceptOnce() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void Join() { thread_.join(); }

 private:
  int port_ = 0;
  int fd_;
  std::thread thread_;
};

// A peer that accepts one connection and exchanges kBulk bytes each way with it. A forwarded
// connection ends whole once the far end ends its stream, so each side ends it only after it has
// everything; the peer then waits for the connection's end.
class BulkPeer {
 public:
  std::string Addr() const { return listener_.Addr(); }
  void Join() { listener_.Join(); }
  Received got_;
  crypto::Sha256Digest sent_{};
  bool ended_ = false;  // the connection ended after the exchange, with no byte more

 private:
  AcceptOnce listener_{[this](int c) {
    std::thread sender([&] { sent_ = SendBulk(c, kBulk, 2); });
    got_ = Receive(c, kBulk);
    sender.join();
    char extra;
    ended_ = ::recv(c, &extra, 1, 0) == 0;
  }};
};

// Exchanges kBulk bytes each way with the peer over fd.
void ExchangeBulk(int fd, BulkPeer& peer) {
  crypto::Sha256Digest sent{};
  std::thread sender([&] { sent = SendBulk(fd, kBulk, 1); });
  Received got = Receive(fd, kBulk);
  sender.join();
  ::close(fd);
  peer.Join();
  EXPECT_TRUE(peer.ended_);
  EXPECT_EQ(got.bytes, kBulk);
  EXPECT_EQ(got.digest, peer.sent_);
  EXPECT_EQ(peer.got_.bytes, kBulk);
  EXPECT_EQ(peer.got_.digest, sent);
}

TEST(SshForwardConfig, RefusedArguments) {
  auto client = Connect(Context::Background(), {Server().Hop()}, nullptr);
  ASSERT_TRUE(client);
  struct Case {
    std::string kind, listen, dest;
  };
  std::vector<Case> refused = {
      {"local", "0.0.0.0:8080", "127.0.0.1:1"}, {"local", "localhost:8080", "127.0.0.1:1"},
      {"local", "127.0.0.1:http", "127.0.0.1:1"}, {"local", "127.0.0.1:65536", "127.0.0.1:1"},
      {"local", "10.0.0.1:8080", "127.0.0.1:1"}, {"local", "[::2]:8080", "127.0.0.1:1"},
      {"local", "127.0.0.1", "127.0.0.1:1"}, {"sideways", "127.0.0.1:0", "127.0.0.1:1"},
      {"local", "127.0.0.1:0", "127.0.0.1:0"}, {"local", "127.0.0.1:0", ":22"},
      {"local", "127.0.0.1:0", "host"}, {"remote", "127.0.0.1:0", "::1:22"},
      {"remote", "127.0.0.1:0", "host:65536"}, {"local", "127.0.0.1:0", std::string("a\0b:22", 6)},
  };
  for (const Case& c : refused) {
    auto t = (*client)->Forward(Context::Background(), c.kind, c.listen, c.dest);
    ASSERT_FALSE(t) << c.kind << " " << c.listen << " " << c.dest;
    EXPECT_TRUE(Is(t.error(), ErrInvalidConfig())) << c.listen;
  }
  auto any = (*client)->Forward(Context::Background(), "local", "127.0.0.1:0", "[::1]:22");
  ASSERT_TRUE(any) << any.error().Text();
  EXPECT_NE((*any)->Addr(), "127.0.0.1:0");
  EXPECT_EQ((*any)->Addr().rfind("127.0.0.1:", 0), 0u);
  auto dynamic = (*client)->Forward(Context::Background(), "dynamic", "127.0.0.2:0", "ignored");
  EXPECT_TRUE(dynamic) << dynamic.error().Text();
}

TEST(SshForwardBulk, LocalMovesSixtyFourMebibytesEachWay) {
  auto client = Connect(Context::Background(), {Server().Hop()}, nullptr);
  ASSERT_TRUE(client);
  BulkPeer peer;
  auto t = (*client)->Forward(Context::Background(), "local", "127.0.0.1:0", peer.Addr());
  ASSERT_TRUE(t) << t.error().Text();
  int fd = Dial((*t)->Addr());
  ASSERT_GE(fd, 0);
  ExchangeBulk(fd, peer);
}

TEST(SshForwardBulk, RemoteOnPortZeroReportsTheBoundPortAndMovesSixtyFourMebibytes) {
  auto client = Connect(Context::Background(), {Server().Hop()}, nullptr);
  ASSERT_TRUE(client);
  BulkPeer peer;
  auto t = (*client)->Forward(Context::Background(), "remote", "127.0.0.1:0", peer.Addr());
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_NE((*t)->Addr(), "127.0.0.1:0");
  int fd = Dial((*t)->Addr());  // the server listens on this machine's loopback
  ASSERT_GE(fd, 0);
  ExchangeBulk(fd, peer);
}

TEST(SshForwardBulk, DynamicThroughCurl) {
  auto client = Connect(Context::Background(), {Server().Hop()}, nullptr);
  ASSERT_TRUE(client);
  TempDir dir;
  // An HTTP peer that hashes what it is sent and answers with a file.
  WriteFile(dir.path() + "/peer.py", R"(import hashlib, http.server, sys
body = open(sys.argv[2], 'rb').read()
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        n = int(self.headers['Content-Length'])
        h = hashlib.sha256()
        while n > 0:
            b = self.rfile.read(min(n, 1 << 20))
            h.update(b)
            n -= len(b)
        self.send_response(200)
        self.send_header('X-Got', h.hexdigest())
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).handle_request()
)");
  int port = testing::FreePort();
  ASSERT_EQ(Shell("head -c " + std::to_string(kBulk) + " /dev/urandom > " + dir.path() + "/up && head -c " +
                  std::to_string(kBulk) + " /dev/urandom > " + dir.path() + "/down"),
            0);
  std::thread peer([&] {
    Shell("/usr/bin/python3 " + dir.path() + "/peer.py " + std::to_string(port) + " " + dir.path() + "/down");
  });
  auto t = (*client)->Forward(Context::Background(), "dynamic", "127.0.0.1:0", "");
  ASSERT_TRUE(t) << t.error().Text();
  std::string out;
  int rc = -1;
  for (int attempt = 0; attempt < 100 && rc != 0; ++attempt) {  // until the peer listens
    out.clear();
    rc = Shell("curl -s -f --max-time 120 --socks5-hostname " + (*t)->Addr() + " --data-binary @" + dir.path() +
                   "/up -H 'Content-Type: application/octet-stream' -D " + dir.path() + "/headers -o " + dir.path() +
                   "/got http://localhost:" + std::to_string(port) + "/",
               &out);
    if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  peer.join();
  ASSERT_EQ(rc, 0);
  std::string up_hash, down_hash, got_hash;
  Shell("sha256sum " + dir.path() + "/up | cut -c1-64", &up_hash);
  Shell("sha256sum " + dir.path() + "/down | cut -c1-64", &down_hash);
  Shell("sha256sum " + dir.path() + "/got | cut -c1-64", &got_hash);
  EXPECT_EQ(got_hash, down_hash);
  EXPECT_NE(ReadFile(dir.path() + "/headers").find("X-Got: " + up_hash.substr(0, 64)), std::string::npos);
}

// A peer that accepts and holds every connection.
class HoldPeer {
 public:
  HoldPeer() : fd_(Listen(&port_)) {
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        held_.push_back(c);
      }
    });
  }
  ~HoldPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : held_) {
      if (c >= 0) ::close(c);
    }
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Ends the connections held so far (they still count).
  void CloseHeld() {
    std::lock_guard lock(mu_);
    for (int& c : held_) {
      if (c >= 0) ::close(c);
      c = -1;
    }
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  // The i-th connection accepted (-1 once closed).
  int Held(size_t i) {
    std::lock_guard lock(mu_);
    return held_.at(i);
  }
  bool WaitCount(size_t n) {
    for (int i = 0; i < 6000; ++i) {
      if (Count() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  int port_ = 0;
  int fd_;
  std::mutex mu_;
  std::vector<int> held_;
  std::thread thread_;
};

// Whether the peer ends the connection within the bound (reading and dropping what comes).
bool EndsWithin(int fd, std::chrono::milliseconds bound, std::string* seen = nullptr) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    if (seen != nullptr) seen->append(buf, static_cast<size_t>(n));
  }
  return false;
}

// Dials the tunnel until a connection reaches the peer as its `want`-th: while no slot is free,
// each new connection is closed at once. The connection, or -1 when none got through in time.
int DialUntilServed(const std::string& addr, HoldPeer& peer, size_t want, std::chrono::seconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    int fd = Dial(addr);
    if (fd < 0) return -1;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < until) {
      if (peer.Count() >= want) return fd;
      ended = EndsWithin(fd, std::chrono::milliseconds(10));
    }
    ::close(fd);
  }
  return -1;
}

TEST(SshForwardSlots, TheThirtyThirdConnectionIsClosedAtOnce) {
  auto client = Connect(Context::Background(), {Server().Hop()}, nullptr);
  ASSERT_TRUE(client);
  HoldPeer peer;
  auto t = (*client)->Forward(Context::Background(), "local", "127.0.0.1:0", peer.Addr());
  ASSERT_TRUE(t);
  std::vector<int> conns;
  for (int i = 0; i < kTunnelSlots; ++i) {
    conns.push_back(Dial((*t)->Addr()));
    ASSERT_GE(conns.back(), 0);
  }
  ASSERT_TRUE(peer.WaitCount(kTunnelSlots));
  int extra = Dial((*t)->Addr());
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(EndsWithin(extra, std::chrono::milliseconds(30'000)));
  ::close(extra);
  EXPECT_FALSE(EndsWithin(conns[0], std::chrono::milliseconds(100)));  // the 32 stay
  // A slot is freed once its connection has ended; it then serves the next.
  ::close(conns.back());
  conns.pop_back();
  peer.CloseHeld();
  int again = DialUntilServed((*t)->Addr(), peer, kTunnelSlots + 1, std::chrono::seconds(60));
  ASSERT_GE(again, 0);
  conns.push_back(again);
  // Closing the client ends the tunnel and its connections.
  (*client)->Close();
  EXPECT_TRUE(EndsWithin(conns.back(), std::chrono::milliseconds(30'000)));
  EXPECT_LT(Dial((*t)->Addr()), 0);
  for (int c : conns) ::close(c);
}

// A far end that keeps its side open holds a slot no longer than kHalfClosedIdle once its client
// has gone: the client's end reaches the far end after the client's byte, and once the far end
// has been silent that long the connection ends, so the tunnel serves connection after connection.
TEST(SshForwardSlots, AFarEndKeptOpenHoldsNoSlotOnceItsClientHasGone) {
  // No keepalive ever wakes this connection: a packet its rounds fail to look at stalls it.
  FakeClock quiet;
  auto client = ConnectWithKeepalive(Context::Background(quiet), {Server().Hop()}, nullptr, KeepaliveConfig{30s, 3});
  ASSERT_TRUE(client);
  auto run = [&](const char* kind) {
    FakeClock clock;
    HoldPeer peer;  // never closes what it accepts
    auto t = (*client)->Forward(Context::Background(clock), kind, "127.0.0.1:0", peer.Addr());
    ASSERT_TRUE(t) << t.error().Text();
    for (size_t i = 1; i <= static_cast<size_t>(kTunnelSlots) + 1; ++i) {
      // Every slot is held by a client gone and a far end still open: the silence frees them.
      if (i == static_cast<size_t>(kTunnelSlots) + 1) clock.Advance(kHalfClosedIdle);
      int fd = DialUntilServed((*t)->Addr(), peer, i, std::chrono::seconds(20));
      ASSERT_GE(fd, 0) << "connection " << i << " never reached the far end";
      ASSERT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1);
      ::close(fd);
      std::string seen;
      EXPECT_TRUE(EndsWithin(peer.Held(i - 1), std::chrono::milliseconds(30'000), &seen)) << i;
      EXPECT_EQ(seen, "x") << i;
    }
    (*t)->Close();
  };
  for (const char* kind : {"local", "remote"}) {
    SCOPED_TRACE(kind);
    run(kind);
  }
  (*client)->Close();
}

// Whether the server stops listening on addr within a generous bound: a forward's cancel reaches
// the server after its Close returns.
bool StopsListening(const std::string& addr) {
  for (int i = 0; i < 2000; ++i) {
    int fd = Dial(addr);
    if (fd < 0) return true;
    ::close(fd);
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

constexpr Duration kProbeInterval = 10s;

// One round of driving a client's keepalive, made with kProbeInterval on `clock`: once it is
// armed for its next tick, moves the clock to the tick and waits (generously) for that probe's
// report. Nothing when it was not armed within 200 ms, or when the tick was armed only after the
// clock moved (the keepalive read the time just before), so that no probe went out: the next
// round moves to it.
std::optional<bool> ProbeRound(FakeClock& clock, sync::BoundedQueue<bool>& reports, const Context& stopping) {
  if (!clock.WaitForTimerDueIn(kProbeInterval, 200ms)) return std::nullopt;
  clock.Advance(kProbeInterval);
  auto bounded = WithTimeout(stopping, 30s);
  auto report = reports.Receive(bounded.first);
  if (!report) return std::nullopt;
  return *report;
}

// Rounds until a probe is reported (within a generous bound): whether it was answered, or nothing.
std::optional<bool> Probe(FakeClock& clock, sync::BoundedQueue<bool>& reports) {
  const auto until = std::chrono::steady_clock::now() + 120s;
  std::optional<bool> answered;
  while (!answered && std::chrono::steady_clock::now() < until) {
    answered = ProbeRound(clock, reports, Context::Background());
  }
  return answered;
}

// Remote forwards share the connection's global requests with the keepalive probes and with each
// other's cancels: a forward opened once a probe's answer came, and one opened right after another
// was closed, each binds its own port and serves; a failed one leaves no cancel behind.
TEST(SshForwardRemote, ForwardsAfterKeepalivesAndClosedForwardsBindAndServe) {
  FakeClock clock;
  auto reports = std::make_shared<sync::BoundedQueue<bool>>(16);
  KeepaliveConfig cfg{kProbeInterval, 3, [reports](bool answered) { reports->TrySend(answered); }};
  auto client = ConnectWithKeepalive(Context::Background(clock), {Server().Hop()}, nullptr, cfg);
  ASSERT_TRUE(client) << client.error().Text();
  auto probe = [&] {
    std::optional<bool> answered = Probe(clock, *reports);
    ASSERT_TRUE(answered) << "no report of the probe";
    EXPECT_TRUE(*answered);
  };
  HoldPeer peer;
  std::set<std::string> bound;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    if (round != 1) probe();  // round 1 follows the previous forward's cancel alone
    if (round == 2) {
      // The peer's own port is taken: the server refuses to listen there.
      auto taken = (*client)->Forward(Context::Background(), "remote", peer.Addr(), peer.Addr());
      EXPECT_FALSE(taken);
    }
    auto t = (*client)->Forward(Context::Background(), "remote", "127.0.0.1:0", peer.Addr());
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_TRUE(bound.insert((*t)->Addr()).second) << (*t)->Addr();
    int fd = Dial((*t)->Addr());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(peer.WaitCount(static_cast<size_t>(round) + 1));
    ::close(fd);
    ASSERT_TRUE((*t)->Close());
    EXPECT_TRUE(StopsListening((*t)->Addr())) << "the server still listens once the forward is closed";
  }
  probe();  // the probes still get their answers
  EXPECT_FALSE((*client)->Closed());
  (*client)->Close();
}

// A server that stops answering keeps a global request out: closing a remote forward still
// returns at once (no channel reaches it any more; its cancel goes out once the line is free), and
// once the server answers again the closed forward's port is given back and forwards open again.
TEST(SshForwardRemote, CloseReturnsWhileTheServerLeavesARequestUnanswered) {
  Sshd server;
  auto client = Connect(Context::Background(), {server.Hop()}, nullptr);
  ASSERT_TRUE(client) << client.error().Text();
  HoldPeer peer;
  auto a = (*client)->Forward(Context::Background(), "remote", "127.0.0.1:0", peer.Addr());
  ASSERT_TRUE(a) << a.error().Text();
  const std::string closed_addr = (*a)->Addr();
  server.SignalConnections(SIGSTOP);
  struct Resume {
    Sshd& s;
    ~Resume() { s.SignalConnections(SIGCONT); }
  } resume{server};
  {
    auto [bounded, cancel] = WithTimeout(Context::Background(), 300ms);
    EXPECT_FALSE((*client)->Forward(bounded, "remote", "127.0.0.1:0", peer.Addr()));
  }
  auto closing = std::async(std::launch::async, [&] { return (*a)->Close(); });
  EXPECT_EQ(closing.wait_for(10s), std::future_status::ready) << "closing waited for the silent server";
  server.SignalConnections(SIGCONT);
  EXPECT_TRUE(closing.get());
  EXPECT_TRUE(StopsListening(closed_addr)) << "the server still listens on " << closed_addr;
  auto b = (*client)->Forward(Context::Background(), "remote", "127.0.0.1:0", peer.Addr());
  ASSERT_TRUE(b) << b.error().Text();
  int fd = Dial((*b)->Addr());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(peer.WaitCount(1));
  ::close(fd);
  EXPECT_TRUE((*b)->Close());
  EXPECT_FALSE((*client)->Closed());
  (*client)->Close();
}

// Whether a connection reaches the listener `lfd` within a generous bound, a byte sent through
// `fd` arriving on it.
bool Reaches(int lfd, int fd) {
  pollfd p{lfd, POLLIN, 0};
  if (::poll(&p, 1, 30000) != 1) return false;
  int in = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (in < 0) return false;
  char c = 'x', got = 0;
  bool ok = ::send(fd, &c, 1, MSG_NOSIGNAL) == 1;
  pollfd q{in, POLLIN, 0};
  ok = ok && ::poll(&q, 1, 30000) == 1 && ::recv(in, &got, 1, 0) == 1 && got == c;
  ::close(in);
  return ok;
}

// Remote forwards on port 0 opened while another forward's connections come in: each gets a port
// of its own that the server listens on (the port is not read from another channel's packet).
TEST(SshForwardRemote, PortZeroForwardsOnABusyConnectionEachGetTheirOwnPort) {
  auto client = Connect(Context::Background(), {Server().Hop()}, nullptr);
  ASSERT_TRUE(client) << client.error().Text();
  HoldPeer peer;
  auto busy = (*client)->Forward(Context::Background(), "remote", "127.0.0.1:0", peer.Addr());
  ASSERT_TRUE(busy) << busy.error().Text();
  std::atomic<bool> done{false};
  std::thread dialer([&] {
    while (!done) {
      int fd = Dial((*busy)->Addr());
      if (fd >= 0) ::close(fd);
    }
  });
  std::set<std::string> ports{(*busy)->Addr()};
  std::vector<std::shared_ptr<Tunnel>> open;
  for (int i = 0; i < 24; ++i) {
    auto t = (*client)->Forward(Context::Background(), "remote", "127.0.0.1:0", peer.Addr());
    ASSERT_TRUE(t) << "forward " << i << ": " << t.error().Text();
    EXPECT_TRUE(ports.insert((*t)->Addr()).second) << "forward " << i << " names a taken port " << (*t)->Addr();
    int fd = Dial((*t)->Addr());
    EXPECT_GE(fd, 0) << "nothing listens on " << (*t)->Addr();
    if (fd >= 0) ::close(fd);
    open.push_back(*t);
  }
  done = true;
  dialer.join();
  for (auto& t : open) EXPECT_TRUE(t->Close());
  EXPECT_FALSE((*client)->Closed());
  (*client)->Close();
}

// The TCP ports the server's processes for a client's connection listen on (the remote forwards
// the server holds for it), read from /proc. Made once the client is connected.
class ServerListeners {
 public:
  explicit ServerListeners(const Sshd& server) : pids_(server.ConnectionProcesses()) {}

  std::set<int> Now() const {
    std::map<std::string, int> listening;  // "socket:[inode]" -> port
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      // Rows of "slot local remote state queues timer retransmits uid timeout inode ...", after
      // a header; a machine running many tests has many rows, so each is split by hand.
      const std::string text = ReadFile(table);
      std::string_view rest(text);
      rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));
      while (!rest.empty()) {
        size_t end = std::min(rest.size(), rest.find('\n'));
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(rest.size(), end + 1));
        std::vector<std::string_view> fields;
        while (fields.size() < 10) {
          size_t start = line.find_first_not_of(' ');
          if (start == std::string_view::npos) break;
          line.remove_prefix(start);
          size_t stop = std::min(line.size(), line.find(' '));
          fields.push_back(line.substr(0, stop));
          line.remove_prefix(stop);
        }
        if (fields.size() < 10 || fields[3] != "0A") continue;  // 0A: listening
        std::string_view local = fields[1];
        listening["socket:[" + std::string(fields[9]) + "]"] =
            static_cast<int>(std::stoul(std::string(local.substr(local.rfind(':') + 1)), nullptr, 16));
      }
    }
    std::set<int> ports;
    for (pid_t p : pids_) {
      std::error_code ec;
      for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/fd", ec)) {
        std::error_code link_ec;
        auto target = std::filesystem::read_symlink(fd.path(), link_ec);
        if (link_ec) continue;
        auto it = listening.find(target.string());
        if (it != listening.end()) ports.insert(it->second);
      }
    }
    return ports;
  }

  // Whether the listeners come to be `want` within a generous bound (a cancel reaches the
  // server after the forward's close returns); the last ones seen in `seen`.
  bool Become(const std::set<int>& want, std::set<int>* seen = nullptr) const {
    std::set<int> now;
    for (int i = 0; i < 2000; ++i) {
      now = Now();
      if (now == want) break;
      std::this_thread::sleep_for(10ms);
    }
    if (seen != nullptr) *seen = now;
    return now == want;
  }

  // Whether the server stops listening on `port` within a generous bound.
  bool NoMore(int port) const {
    for (int i = 0; i < 2000; ++i) {
      if (Now().count(port) == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::vector<pid_t> pids_;
};

// Drives a client's keepalive, made with kProbeInterval on `clock`, from a thread of its own: it
// moves the clock to each tick once the keepalive is armed for it and waits (generously) for that
// probe's report before the next. A report of an unanswered probe goes to `fail`.
class Prober {
 public:
  Prober(FakeClock& clock, std::shared_ptr<sync::BoundedQueue<bool>> reports, std::function<void(std::string)> fail)
      : clock_(clock), reports_(std::move(reports)), fail_(std::move(fail)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Prober() { Stop(); }
  void Stop() {
    stop_();
    if (thread_.joinable()) thread_.join();
  }
  int answered() const { return answered_.load(); }

 private:
  void Run() {
    while (!stopping_.Done()) {
      std::optional<bool> report = ProbeRound(clock_, *reports_, stopping_);
      // A probe that was out when no report came ends unanswered in a later round and reports so.
      if (!report) continue;
      if (*report) {
        ++answered_;
      } else {
        fail_("a probe went unanswered");
      }
    }
  }

  FakeClock& clock_;
  std::shared_ptr<sync::BoundedQueue<bool>> reports_;
  std::function<void(std::string)> fail_;
  std::pair<Context, Canceler> stop_pair_ = WithCancel(Context::Background());
  const Context& stopping_ = stop_pair_.first;
  Canceler& stop_ = stop_pair_.second;
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// A seed for a random test: --gtest_random_seed when given, else a new one; replay a failure
// with the seed its trace names.
uint32_t TestSeed() {
  const int given = ::testing::UnitTest::GetInstance()->random_seed();
  if (given != 0) return static_cast<uint32_t>(given);
  return std::random_device{}() % 99'999 + 1;
}

// Remote forwards and keepalive probes take turns on one line of global requests, a probe coming
// right after each forward is granted and again right after its close (whose cancel is then out),
// round after round. Each request gets its own answer: a request sent twice, or answered with
// another's reply, leaves a port the server holds for nobody, or fails.
TEST(SshForwardRemote, ProbesBetweenForwardsLeaveEachRequestItsOwnAnswer) {
  Sshd server;  // a server of its own: every listener of its connections is this client's
  FakeClock clock;
  auto reports = std::make_shared<sync::BoundedQueue<bool>>(16);
  KeepaliveConfig cfg{kProbeInterval, 3, [reports](bool answered) { reports->TrySend(answered); }};
  auto client = ConnectWithKeepalive(Context::Background(clock), {server.Hop()}, nullptr, cfg);
  ASSERT_TRUE(client) << client.error().Text();
  const ServerListeners listeners(server);
  const std::set<int> before = listeners.Now();
  HoldPeer peer;
  auto probe = [&] {
    std::optional<bool> answered = Probe(clock, *reports);
    ASSERT_TRUE(answered) << "no report of the probe";
    EXPECT_TRUE(*answered);
  };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    auto t = (*client)->Forward(Context::Background(), "remote", "127.0.0.1:0", peer.Addr());
    ASSERT_TRUE(t) << t.error().Text();
    if (round == 0) {
      const int port = std::stoi((*t)->Addr().substr((*t)->Addr().rfind(':') + 1));
      ASSERT_EQ(listeners.Now().count(port), 1u) << "the listener is not seen";
      int fd = Dial((*t)->Addr());
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(peer.WaitCount(1));
      ::close(fd);
    }
    probe();
    ASSERT_TRUE((*t)->Close());
    probe();
  }
  std::set<int> seen;
  EXPECT_TRUE(listeners.Become(before, &seen)) << "still held: " << ::testing::PrintToString(seen);
  EXPECT_FALSE((*client)->Closed());
  (*client)->Close();
}

// A remote forward whose caller gives up while its request is out, and which the server grants
// afterwards, gives the port back: the grant is collected as that request's own, its cancel is
// sent, and a new forward on the same port is granted and serves.
TEST(SshForwardRemote, AForwardGrantedAfterItsCallerGaveUpGivesItsPortBack) {
  Sshd server;
  auto client = Connect(Context::Background(), {server.Hop()}, nullptr);
  ASSERT_TRUE(client) << client.error().Text();
  const ServerListeners listeners(server);
  const std::set<int> before = listeners.Now();
  HoldPeer peer;
  const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
  server.SignalConnections(SIGSTOP);
  struct Resume {
    Sshd& s;
    ~Resume() { s.SignalConnections(SIGCONT); }
  } resume{server};
  {
    auto bounded = WithTimeout(Context::Background(), 300ms);
    auto given_up = (*client)->Forward(bounded.first, "remote", addr, peer.Addr());
    ASSERT_FALSE(given_up);
    EXPECT_TRUE(Is(given_up.error(), DeadlineExceeded())) << given_up.error().Text();
  }
  server.SignalConnections(SIGCONT);
  // Sent after the first request's grant and its cancel, so the port is free by then.
  auto again = (*client)->Forward(Context::Background(), "remote", addr, peer.Addr());
  ASSERT_TRUE(again) << "the port stays held by the forward given up: " << again.error().Text();
  EXPECT_EQ((*again)->Addr(), addr);
  EXPECT_EQ(listeners.Now().count(std::stoi(addr.substr(addr.rfind(':') + 1))), 1u) << "the listener is not seen";
  int fd = Dial(addr);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(peer.WaitCount(1));
  ::close(fd);
  ASSERT_TRUE((*again)->Close());
  std::set<int> seen;
  EXPECT_TRUE(listeners.Become(before, &seen)) << "still held: " << ::testing::PrintToString(seen);
  EXPECT_FALSE((*client)->Closed());
  (*client)->Close();
}

// Seeded random rounds over one connection's line of global requests: threads open remote
// forwards (some given up at a random moment) and close them, while keepalive probes go out as
// fast as they are answered. Every probe is answered; every forward that opens binds a port no
// other open forward holds and serves its own destination; once closed, or once its context
// ended, the server gives its port back, and once all are done the server holds no port for any
// (a grant that came after its caller gave up included); no call waits past its bound.
TEST(SshForwardRemote, RandomForwardsProbesAndAbandonsKeepTheLineMoving) {
  const uint32_t seed = TestSeed();
  SCOPED_TRACE(::testing::Message() << "--gtest_random_seed=" << seed);
  Sshd server;
  FakeClock clock;
  auto reports = std::make_shared<sync::BoundedQueue<bool>>(64);
  KeepaliveConfig cfg{kProbeInterval, 3, [reports](bool answered) { reports->TrySend(answered); }};
  auto client = ConnectWithKeepalive(Context::Background(clock), {server.Hop()}, nullptr, cfg);
  ASSERT_TRUE(client) << client.error().Text();
  const ServerListeners listeners(server);
  const std::set<int> before = listeners.Now();
  std::mutex mu;
  std::set<std::string> open;  // addresses of the forwards open now
  std::atomic<int> served{0}, abandoned{0};
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard lock(mu);
    failures.push_back(std::move(what));
  };
  auto within = [&](std::chrono::steady_clock::time_point start, std::chrono::seconds bound, const char* what) {
    auto took = std::chrono::steady_clock::now() - start;
    if (took > bound) {
      fail(std::string(what) + " took " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms");
    }
  };
  Prober prober(clock, reports, fail);
  auto worker = [&](uint64_t wseed) {
    std::mt19937_64 rng(wseed);
    int dport = 0;
    int lfd = Listen(&dport);
    const std::string dest = "127.0.0.1:" + std::to_string(dport);
    for (int i = 0; i < 8; ++i) {
      const bool abandon = rng() % 3 == 0;
      auto [ctx, cancel] = WithCancel(Context::Background());
      std::thread canceller;
      if (abandon) {
        // The moment of giving up is what is random here; nothing waits on it.
        auto delay = std::chrono::microseconds(rng() % 3000);
        canceller = std::thread([delay, c = std::move(cancel)]() mutable {
          std::this_thread::sleep_for(delay);
          c();
        });
      }
      auto start = std::chrono::steady_clock::now();
      auto t = (*client)->Forward(ctx, "remote", "127.0.0.1:0", dest);
      within(start, 20s, "a forward");
      if (canceller.joinable()) canceller.join();
      if (!t) {
        if (abandon) {
          ++abandoned;
        } else {
          fail("a forward failed: " + t.error().Text());
        }
        continue;
      }
      const std::string addr = (*t)->Addr();
      {
        std::lock_guard lock(mu);
        if (!open.insert(addr).second) failures.push_back("two open forwards on " + addr);
      }
      if (!abandon) {
        int fd = Dial(addr);
        if (fd < 0) {
          fail("nothing listens on " + addr);
        } else if (!Reaches(lfd, fd)) {
          fail("the forward on " + addr + " did not reach its own destination");
        } else {
          ++served;
        }
        if (fd >= 0) ::close(fd);
        start = std::chrono::steady_clock::now();
        if (!(*t)->Close()) fail("closing failed");
        within(start, 10s, "a close");
      }
      {
        std::lock_guard lock(mu);
        open.erase(addr);
      }
      // A forward given up closes with its context; either way its port is given back. (Looked up
      // without dialling: a connection made before the close takes effect would reach `lfd`.)
      if (!listeners.NoMore(std::stoi(addr.substr(addr.rfind(':') + 1)))) {
        fail("the server still listens on " + addr + " once its forward ended");
      }
    }
    ::close(lfd);
  };
  std::vector<std::thread> workers;
  for (uint64_t w = 0; w < 4; ++w) workers.emplace_back(worker, uint64_t{seed} * 4 + w);
  for (auto& w : workers) w.join();
  std::set<int> seen;
  EXPECT_TRUE(listeners.Become(before, &seen)) << "still held: " << ::testing::PrintToString(seen);
  prober.Stop();
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures) << "; " << served.load() << " served, "
                                << abandoned.load() << " abandoned";
  EXPECT_GT(served.load(), 0);
  EXPECT_GT(prober.answered(), 0);
  EXPECT_FALSE((*client)->Closed());
  (*client)->Close();
}

// Opens a connection through a tunnel of `kind`: for "dynamic" with a SOCKS5 CONNECT to `dest`
// ("127.0.0.1:port"), its replies read. -1 on failure.
// Opens the way to `dest` ("127.0.0.1:port") on a connection to a tunnel of `kind`: for "dynamic"
// a SOCKS5 CONNECT, its replies read. False (fd closed) on failure.
bool Negotiate(std::string_view kind, int fd, const std::string& dest) {
  if (kind != "dynamic") return true;
  int port = std::stoi(dest.substr(dest.rfind(':') + 1));
  std::string hello = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
  char reply[12];
  if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()) ||
      ::recv(fd, reply, sizeof reply, MSG_WAITALL) != static_cast<ssize_t>(sizeof reply) || reply[3] != 0) {
    ::close(fd);
    return false;
  }
  return true;
}

int DialThrough(std::string_view kind, const std::string& addr, const std::string& dest) {
  int fd = Dial(addr);
  if (fd < 0 || !Negotiate(kind, fd, dest)) return -1;
  return fd;
}

// A far end that reads a request to its end, then answers and closes.
class AnswerAfterEndPeer {
 public:
  static constexpr size_t kReply = 262'144;
  std::string Addr() const { return listener_.Addr(); }
  void Join() { listener_.Join(); }
  std::string request_;
  crypto::Sha256Digest sent_{};

 private:
  AcceptOnce listener_{[this](int c) {
    char buf[512];
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) request_.append(buf, static_cast<size_t>(n));
    sent_ = SendBulk(c, kReply, 3);
  }};
};

// A client that ends its sending side after its request (as an HTTP/1.0 client) gets the whole
// reply the far end sends after seeing that end, and then the end of the connection.
TEST(SshForwardHalfClose, TheReplyAfterTheClientsEndReachesIt) {
  auto client = Connect(Context::Background(), {Server().Hop()}, nullptr);
  ASSERT_TRUE(client);
  for (const char* kind : {"local", "remote", "dynamic"}) {
    SCOPED_TRACE(kind);
    AnswerAfterEndPeer peer;
    auto t = (*client)->Forward(Context::Background(), kind, "127.0.0.1:0", peer.Addr());
    ASSERT_TRUE(t) << t.error().Text();
    int fd = DialThrough(kind, (*t)->Addr(), peer.Addr());
    ASSERT_GE(fd, 0);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    Received got = Receive(fd, 2 * AnswerAfterEndPeer::kReply);  // to the end of the stream
    ::close(fd);
    peer.Join();
    EXPECT_EQ(peer.request_, request);
    EXPECT_EQ(got.bytes, AnswerAfterEndPeer::kReply);
    EXPECT_EQ(got.digest, peer.sent_);
    (*t)->Close();
  }
  (*client)->Close();
}

// The descriptors this process holds.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Whether the process comes to hold at most `n` descriptors within a generous bound (a forward
// gives a connection's back once the connection's end has gone round the session).
bool DescriptorsFallTo(size_t n) {
  for (int i = 0; i < 3000; ++i) {
    if (OpenDescriptors() <= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A far end that greets, ends its sending side and then reads everything the client sends.
class GreetThenReadPeer {
 public:
  static constexpr std::string_view kGreeting = "HELLO";
  std::string Addr() const { return listener_.Addr(); }
  void Join() { listener_.Join(); }
  Received got_;

 private:
  AcceptOnce listener_{[this](int c) {
    if (::send(c, kGreeting.data(), kGreeting.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kGreeting.size())) return;
    ::shutdown(c, SHUT_WR);
    got_ = Receive(c, std::numeric_limits<size_t>::max());  // to the end of the stream
  }};
};

// A far end that ends its sending side after its greeting still gets everything the client sends
// once it has read that end; the connection then ends whole with the client's end (on a clock
// that never moves, so not by the half-close bound).
TEST(SshForwardHalfClose, TheClientsBytesAfterTheFarEndsEndReachIt) {
  auto client = Connect(Context::Background(), {Server().Hop()}, nullptr);
  ASSERT_TRUE(client);
  constexpr size_t kAnswer = 262'144;
  for (const char* kind : {"local", "remote", "dynamic"}) {
    SCOPED_TRACE(kind);
    FakeClock clock;
    GreetThenReadPeer peer;
    auto t = (*client)->Forward(Context::Background(clock), kind, "127.0.0.1:0", peer.Addr());
    ASSERT_TRUE(t) << t.error().Text();
    const size_t before = OpenDescriptors();
    int fd = DialThrough(kind, (*t)->Addr(), peer.Addr());
    ASSERT_GE(fd, 0);
    Received greeting = Receive(fd, 1024);  // to the end of the stream
    EXPECT_EQ(greeting.bytes, GreetThenReadPeer::kGreeting.size());
    const crypto::Sha256Digest sent = SendBulk(fd, kAnswer, 4);
    EXPECT_EQ(::shutdown(fd, SHUT_WR), 0);
    peer.Join();
    EXPECT_EQ(peer.got_.bytes, kAnswer);
    EXPECT_EQ(peer.got_.digest, sent);
    ::close(fd);
    // The bridge gave back its socket: the connection ended with both streams.
    EXPECT_TRUE(DescriptorsFallTo(before));
    (*t)->Close();
  }
  (*client)->Close();
}

// A half-closed connection lasts while bytes still move on it and ends kHalfClosedIdle after the
// last of them, whichever side ended its sending side: the side that ended reads what the other
// still sends, and sees the end.
TEST(SshForwardHalfClose, AHalfClosedConnectionEndsTheBoundAfterItsLastByte) {
  auto client = Connect(Context::Background(), {Server().Hop()}, nullptr);
  ASSERT_TRUE(client);
  for (const char* kind : {"local", "remote", "dynamic"}) {
    for (const bool client_ends : {true, false}) {
      SCOPED_TRACE(std::string(kind) + (client_ends ? ", the client ends first" : ", the far end ends first"));
      FakeClock clock;
      HoldPeer peer;
      auto t = (*client)->Forward(Context::Background(clock), kind, "127.0.0.1:0", peer.Addr());
      ASSERT_TRUE(t) << t.error().Text();
      int fd = DialThrough(kind, (*t)->Addr(), peer.Addr());
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(peer.WaitCount(1));
      const int ender = client_ends ? fd : peer.Held(0);
      const int other = client_ends ? peer.Held(0) : fd;
      ASSERT_EQ(::send(ender, "x", 1, MSG_NOSIGNAL), 1);
      ASSERT_EQ(::shutdown(ender, SHUT_WR), 0);
      std::string seen;
      EXPECT_TRUE(EndsWithin(other, std::chrono::milliseconds(30'000), &seen));  // the end passed on
      EXPECT_EQ(seen, "x");
      ASSERT_TRUE(clock.WaitForTimerDueIn(kHalfClosedIdle));
      clock.Advance(kHalfClosedIdle - 1ms);
      ASSERT_EQ(::send(other, "late", 4, MSG_NOSIGNAL), 4);
      char buf[4];
      ASSERT_EQ(::recv(ender, buf, sizeof buf, MSG_WAITALL), 4);
      EXPECT_EQ(std::string(buf, 4), "late");
      clock.Advance(1ms);  // a byte moved within the bound: the connection stays
      EXPECT_FALSE(EndsWithin(ender, std::chrono::milliseconds(200)));
      clock.Advance(kHalfClosedIdle - 2ms);  // 1 ms short of the bound from the last byte
      EXPECT_FALSE(EndsWithin(ender, std::chrono::milliseconds(200)));
      clock.Advance(1ms);
      EXPECT_TRUE(EndsWithin(ender, std::chrono::milliseconds(30'000)));
      ::close(fd);
      (*t)->Close();
    }
  }
  (*client)->Close();
}

std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

TEST(SshForwardSocks, Refusals) {
  auto client = Connect(Context::Background(), {Server().Hop()}, nullptr);
  ASSERT_TRUE(client);
  FakeClock clock;
  auto t = (*client)->Forward(Context::Background(clock), "dynamic", "127.0.0.1:0", "");
  ASSERT_TRUE(t);
  int closed_port = testing::FreePort();
  struct Row {
    const char* what;
    std::string send;
    std::string reply;
  };
  std::vector<Row> rows = {
      {"username and password only", Bytes({5, 1, 2}), Bytes({5, 0xFF})},
      {"version 4", Bytes({4, 1, 0}), ""},
      {"no methods", Bytes({5, 0}), ""},
      {"BIND", Bytes({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), Bytes({5, 0})},
      {"UDP ASSOCIATE", Bytes({5, 1, 0, 5, 3, 0, 1, 127, 0, 0, 1, 0, 80}), Bytes({5, 0})},
      {"port 0", Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 0}), Bytes({5, 0})},
      {"address type 2", Bytes({5, 1, 0, 5, 1, 0, 2, 127, 0, 0, 1, 0, 80}), Bytes({5, 0})},
      {"empty name", Bytes({5, 1, 0, 5, 1, 0, 3, 0, 0, 80}), Bytes({5, 0})},
      {"name holding a NUL byte", Bytes({5, 1, 0, 5, 1, 0, 3, 3, 'a', 0, 'b', 0, 80}), Bytes({5, 0})},
      {"unreachable", Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, closed_port >> 8, closed_port & 0xFF}),
       Bytes({5, 0, 5, 4, 0, 1, 0, 0, 0, 0, 0, 0})},
  };
  for (const Row& row : rows) {
    int fd = Dial((*t)->Addr());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, row.send.data(), row.send.size(), MSG_NOSIGNAL), static_cast<ssize_t>(row.send.size()));
    std::string seen;
    EXPECT_TRUE(EndsWithin(fd, std::chrono::milliseconds(30'000), &seen)) << row.what;
    EXPECT_EQ(seen, row.reply) << row.what;
    ::close(fd);
  }
  // A client that sends nothing is dropped after 10 s.
  int silent = Dial((*t)->Addr());
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(10s - 1ms);
  EXPECT_FALSE(EndsWithin(silent, std::chrono::milliseconds(100)));
  clock.Advance(1ms);
  EXPECT_TRUE(EndsWithin(silent, std::chrono::milliseconds(30'000)));
  ::close(silent);
}

}  // namespace
}  // namespace kiv::clients::sshclient

namespace kiv::clients::sshclient {
namespace {

TEST(SshForwardDescriptors, EveryEndingGivesBackItsDescriptors) {
  (void)Server().port();
  HoldPeer peer;
  int taken_port = 0;
  int taken = Listen(&taken_port);
  // Opens a tunnel, runs `use` on it and closes the client, the tunnel dropped last.
  auto over = [&](std::string_view kind, std::string_view listen, std::string_view dest,
                  const std::function<void(Tunnel&)>& use) {
    auto client = Connect(Context::Background(), {Server().Hop()}, nullptr);
    ASSERT_TRUE(client) << client.error().Text();
    auto t = (*client)->Forward(Context::Background(), kind, listen, dest);
    ASSERT_TRUE(t) << t.error().Text();
    use(**t);
    (*client)->Close();
  };
  auto served = [&](Tunnel& t) {
    size_t had = peer.Count();
    int fd = Dial(t.Addr());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(peer.WaitCount(had + 1));
    ::close(fd);
  };
  auto socks = [&](const std::string& send) {
    return [&, send](Tunnel& t) {
      int fd = Dial(t.Addr());
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::send(fd, send.data(), send.size(), MSG_NOSIGNAL), static_cast<ssize_t>(send.size()));
      EXPECT_TRUE(EndsWithin(fd, std::chrono::milliseconds(30'000)));
      ::close(fd);
    };
  };
  const int closed_port = testing::FreePort();
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"local, one connection served", [&] { over("local", "127.0.0.1:0", peer.Addr(), served); }},
      {"remote, one connection served", [&] { over("remote", "127.0.0.1:0", peer.Addr(), served); }},
      {"local, listening port taken",
       [&] {
         auto client = Connect(Context::Background(), {Server().Hop()}, nullptr);
         ASSERT_TRUE(client);
         EXPECT_FALSE((*client)->Forward(Context::Background(), "local", "127.0.0.1:" + std::to_string(taken_port),
                                         peer.Addr()));
       }},
      {"dynamic, SOCKS version 4", [&] { over("dynamic", "127.0.0.1:0", "", socks(Bytes({4, 1, 0}))); }},
      {"dynamic, destination unreachable",
       [&] {
         over("dynamic", "127.0.0.1:0", "",
              socks(Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, closed_port >> 8, closed_port & 0xFF})));
       }},
      {"local, connection still open at close",
       [&] {
         auto client = Connect(Context::Background(), {Server().Hop()}, nullptr);
         ASSERT_TRUE(client);
         auto t = (*client)->Forward(Context::Background(), "local", "127.0.0.1:0", peer.Addr());
         ASSERT_TRUE(t);
         size_t had = peer.Count();
         int fd = Dial((*t)->Addr());
         ASSERT_GE(fd, 0);
         EXPECT_TRUE(peer.WaitCount(had + 1));
         (*client)->Close();
         EXPECT_TRUE(EndsWithin(fd, std::chrono::milliseconds(30'000)));
         ::close(fd);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = OpenDescriptors();
    c.run();
    peer.CloseHeld();
    EXPECT_EQ(OpenDescriptors(), before);
  }
  ::close(taken);
}

// Holds every free descriptor of the process but one (for a client's socket) under a lowered
// limit, until released.
class Exhaustion {
 public:
  Exhaustion() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    low.rlim_cur = std::min<rlim_t>(old_.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &low);
    fds_.reserve(low.rlim_cur);
    for (;;) {
      const int fd = ::dup(0);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
    if (!fds_.empty()) {
      ::close(fds_.back());
      fds_.pop_back();
    }
  }
  ~Exhaustion() { Release(); }
  void Release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  bool held() const { return !fds_.empty(); }

 private:
  rlimit old_{};
  std::vector<int> fds_;
};

// A local or dynamic forward whose listener has a connection while the process has no descriptor
// to accept it with keeps listening: that connection is served once descriptors are back, and
// so is the next; closing the forward while it waits for them returns at once.
TEST(SshForwardDescriptors, AForwardOutOfDescriptorsServesOnceTheyAreBack) {
  auto client = Connect(Context::Background(), {Server().Hop()}, nullptr);
  ASSERT_TRUE(client) << client.error().Text();
  int dport = 0;
  const int lfd = Listen(&dport);
  const std::string dest = "127.0.0.1:" + std::to_string(dport);
  const size_t base = OpenDescriptors();
  // The sanitizers look a type up the first time a call meets it, which takes descriptors of its
  // own: what runs while they are held (a forward's watch on its client, its close) runs once
  // before.
  {
    sync::Signal fired;
    fired.Fire();
    EXPECT_TRUE(sync::Select(Context::Background(), {fired}));
    auto warm = (*client)->Forward(Context::Background(), "local", "127.0.0.1:0", dest);
    ASSERT_TRUE(warm) << warm.error().Text();
    int fd = Dial((*warm)->Addr());
    EXPECT_TRUE(Reaches(lfd, fd));
    EXPECT_TRUE(EndsWithin(fd, 30'000ms));
    ::close(fd);
    EXPECT_TRUE((*warm)->Close());
  }
  for (const char* kind : {"local", "dynamic"}) {
    SCOPED_TRACE(kind);
    // Every connection before has given its descriptors back: none is freed while they are held,
    // for the forward to take.
    ASSERT_TRUE(DescriptorsFallTo(base));
    auto t = (*client)->Forward(Context::Background(), kind, "127.0.0.1:0", dest);
    ASSERT_TRUE(t) << t.error().Text();
    // Its listener and its accept loop's wake.
    ASSERT_TRUE(DescriptorsFallTo(base + 2));
    int queued = -1;
    bool held = false;
    {
      Exhaustion exhausted;
      held = exhausted.held();
      queued = Dial((*t)->Addr());
      // Accepts meet the exhaustion for a while (each fails at once; the forward rests between).
      if (held && queued >= 0) std::this_thread::sleep_for(300ms);
    }
    ASSERT_TRUE(held) << "no descriptor was taken";
    ASSERT_GE(queued, 0) << "no connection to the forward";
    ASSERT_TRUE(Negotiate(kind, queued, dest)) << "the queued connection was not served";
    EXPECT_TRUE(Reaches(lfd, queued)) << "the queued connection did not reach the far end";
    EXPECT_TRUE(EndsWithin(queued, 30'000ms));
    ::close(queued);
    int next = DialThrough(kind, (*t)->Addr(), dest);
    ASSERT_GE(next, 0) << "the forward no longer serves";
    EXPECT_TRUE(Reaches(lfd, next));
    EXPECT_TRUE(EndsWithin(next, 30'000ms));
    ::close(next);

    // Closed while it rests: the close and the forward's end do not wait for descriptors.
    std::chrono::steady_clock::duration took{};
    const std::string addr = (*t)->Addr();
    ASSERT_TRUE(DescriptorsFallTo(base + 2));
    {
      Exhaustion exhausted;
      ASSERT_TRUE(exhausted.held());
      int waiting = Dial(addr);
      if (waiting >= 0) std::this_thread::sleep_for(200ms);
      const auto start = std::chrono::steady_clock::now();
      (void)(*t)->Close();
      t = Fail(ErrSessionFailed());  // the forward's threads are joined here
      took = std::chrono::steady_clock::now() - start;
      exhausted.Release();
      if (waiting >= 0) ::close(waiting);
    }
    EXPECT_LT(took, 5s);
    EXPECT_LT(Dial(addr), 0) << "the closed forward still listens";
  }
  ::close(lfd);
  (*client)->Close();
}

// A connection whose task cannot be started (no thread to be had) is closed alone: the forward
// keeps serving the next one.
TEST(SshForwardDescriptors, ARefusedTaskStartLosesOnlyItsConnection) {
  static std::atomic<int> refusals{0};
  internal::SetTaskStartHookForTesting([] {
    if (refusals.exchange(0) > 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
  });
  struct Unhook {
    ~Unhook() { internal::SetTaskStartHookForTesting(nullptr); }
  } unhook;
  auto client = Connect(Context::Background(), {Server().Hop()}, nullptr);
  ASSERT_TRUE(client) << client.error().Text();
  int dport = 0;
  const int lfd = Listen(&dport);
  const std::string dest = "127.0.0.1:" + std::to_string(dport);
  for (const char* kind : {"local", "remote"}) {
    SCOPED_TRACE(kind);
    auto t = (*client)->Forward(Context::Background(), kind, "127.0.0.1:0", dest);
    ASSERT_TRUE(t) << t.error().Text();
    refusals = 1;
    int refused = Dial((*t)->Addr());
    ASSERT_GE(refused, 0);
    EXPECT_TRUE(EndsWithin(refused, 30'000ms)) << "the refused connection was left open";
    ::close(refused);
    EXPECT_EQ(refusals.load(), 0);
    int next = Dial((*t)->Addr());
    ASSERT_GE(next, 0);
    EXPECT_TRUE(Reaches(lfd, next)) << "the forward no longer serves";
    ::close(next);
    EXPECT_TRUE((*t)->Close());
  }
  EXPECT_FALSE((*client)->Closed());
  ::close(lfd);
  (*client)->Close();
}

class SlowWriter final : public Writer {
 public:
  explicit SlowWriter(std::function<void()> on_first) : on_first_(std::move(on_first)) {}
  Status Write(const Context&, ByteView data) override {
    bytes += data.size();
    if (on_first_) std::exchange(on_first_, nullptr)();
    return Ok();
  }
  size_t bytes = 0;

 private:
  std::function<void()> on_first_;
};

TEST(SshClientClose, ClosesTerminalFilesAndTunnelsTogether) {
  auto client = Connect(Context::Background(), {Server().Hop()}, nullptr);
  ASSERT_TRUE(client);
  auto term = (*client)->Terminal("xterm", 80, 24);
  ASSERT_TRUE(term);
  auto files = (*client)->Files(Context::Background());
  ASSERT_TRUE(files);
  HoldPeer peer;
  auto tunnel = (*client)->Forward(Context::Background(), "local", "127.0.0.1:0", peer.Addr());
  ASSERT_TRUE(tunnel);
  int conn = Dial((*tunnel)->Addr());
  ASSERT_TRUE(peer.WaitCount(1));
  EXPECT_EQ((*client)->TrackedResources(), 3u);

  (*client)->Close();
  EXPECT_TRUE((*term)->Done().Fired());
  EXPECT_TRUE(EndsWithin(conn, std::chrono::milliseconds(30'000)));
  EXPECT_LT(Dial((*tunnel)->Addr()), 0);
  TempDir dir;
  WriteFile(dir.path() + "/f", "data");
  SlowWriter w(nullptr);
  EXPECT_FALSE((*files)->Download(Context::Background(), dir.path() + "/f", &w, 10));
  EXPECT_TRUE(Is((*files)->List(Context::Background(), dir.path()).error(), ErrConnectionClosed()));
  EXPECT_FALSE((*client)->Forward(Context::Background(), "local", "127.0.0.1:0", peer.Addr()));
  EXPECT_FALSE((*client)->Files(Context::Background()));
  EXPECT_EQ((*client)->TrackedResources(), 0u);
  ::close(conn);
}

TEST(SshClientClose, CancelledDownloadClosesItsHandleOnly) {
  auto client = Connect(Context::Background(), {Server().Hop()}, nullptr);
  ASSERT_TRUE(client);
  auto files = (*client)->Files(Context::Background());
  ASSERT_TRUE(files);
  TempDir dir;
  ASSERT_EQ(Shell("head -c 8000000 /dev/zero > " + dir.path() + "/big"), 0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  SlowWriter w([&cancel = cancel] { cancel(); });
  auto got = (*files)->Download(ctx, dir.path() + "/big", &w, 8000000);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), Canceled()));
  EXPECT_LT(w.bytes, 8000000u);
  EXPECT_TRUE(Is((*files)->Download(Context::Background(), dir.path() + "/big", &w, 8000000).error(),
                 ErrConnectionClosed()));
  EXPECT_FALSE((*client)->Closed());
  auto again = (*client)->Files(Context::Background());
  ASSERT_TRUE(again);
  SlowWriter all(nullptr);
  EXPECT_TRUE((*again)->Download(Context::Background(), dir.path() + "/big", &all, 8000000));
  EXPECT_EQ(all.bytes, 8000000u);
}

// Holds a session's owning thread, from its construction on, at the `nth` round that runs posted
// work, until Release (or its end); one client's session at a time.
class PostedWorkHold {
 public:
  explicit PostedWorkHold(int nth) {
    std::lock_guard lock(mu());
    nth_() = nth;
    seen_() = 0;
    holding_() = false;
    released_() = false;
    internal::SetPostedWorkHookForTesting(&Hook);
  }
  ~PostedWorkHold() { Release(); }
  bool WaitHolding() {
    std::unique_lock lock(mu());
    return cv().wait_for(lock, 60s, [] { return holding_(); });
  }
  void Release() {
    std::lock_guard lock(mu());
    released_() = true;
    internal::SetPostedWorkHookForTesting(nullptr);
    cv().notify_all();
  }

 private:
  static void Hook(size_t) {
    std::unique_lock lock(mu());
    if (released_() || ++seen_() != nth_()) return;
    holding_() = true;
    cv().notify_all();
    cv().wait(lock, [] { return released_(); });
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static int& nth_() {
    static int n = 0;
    return n;
  }
  static int& seen_() {
    static int n = 0;
    return n;
  }
  static bool& holding_() {
    static bool b = false;
    return b;
  }
  static bool& released_() {
    static bool b = true;
    return b;
  }
};

// A connection handed to the session's thread just as its tunnel closes and goes: the session's
// thread is held with the handover queued while the tunnel is closed and dropped, then let go.
// The late handover touches nothing of the tunnel and gives back the channel and both
// connections (local and dynamic: the tunnel is gone by then; remote: its close is under way).
TEST(SshForwardClose, AConnectionHandedOverAsItsTunnelClosesIsGivenBack) {
  FakeClock quiet;  // no keepalive, and no half-closed watch, posts work meanwhile
  auto client = ConnectWithKeepalive(Context::Background(quiet), {Server().Hop()}, nullptr, KeepaliveConfig{30s, 3});
  ASSERT_TRUE(client);
  struct Row {
    const char* kind;
    int nth;  // the round whose posted work is the handover (local and dynamic: the channel's open first)
  };
  for (const Row& row : {Row{"local", 2}, Row{"dynamic", 2}, Row{"remote", 1}}) {
    SCOPED_TRACE(row.kind);
    HoldPeer peer;
    auto t = (*client)->Forward(Context::Background(quiet), row.kind, "127.0.0.1:0", peer.Addr());
    ASSERT_TRUE(t) << t.error().Text();
    std::shared_ptr<Tunnel> tunnel = std::move(*t);
    // A first connection, kept: once a byte has gone through it, nothing of the forward's set-up
    // or of that connection is still queued.
    int first = DialThrough(row.kind, tunnel->Addr(), peer.Addr());
    ASSERT_GE(first, 0);
    ASSERT_TRUE(peer.WaitCount(1));
    ASSERT_EQ(::send(first, "x", 1, MSG_NOSIGNAL), 1);
    char got = 0;
    ASSERT_EQ(::recv(peer.Held(0), &got, 1, 0), 1);
    PostedWorkHold hold(row.nth);
    int fd = DialThrough(row.kind, tunnel->Addr(), peer.Addr());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(hold.WaitHolding()) << "the handover never reached the session's thread";
    std::thread closer([&tunnel] {
      tunnel->Close();
      tunnel.reset();
    });
    if (std::string_view(row.kind) == "remote") {
      // Its close waits for the session's thread; the handover is queued before it.
      std::this_thread::sleep_for(200ms);
    } else {
      closer.join();
    }
    hold.Release();
    if (closer.joinable()) closer.join();
    EXPECT_TRUE(EndsWithin(fd, std::chrono::milliseconds(30'000))) << "the connection handed over late stays";
    ASSERT_TRUE(peer.WaitCount(2));
    EXPECT_TRUE(EndsWithin(peer.Held(1), std::chrono::milliseconds(30'000))) << "its far end stays";
    EXPECT_TRUE(EndsWithin(first, std::chrono::milliseconds(30'000)));
    ::close(first);
    ::close(fd);
  }
  EXPECT_FALSE((*client)->Closed());
  (*client)->Close();
}

TEST(SshForwardHalfClose, ASlowReaderStillGetsTheWholeReply) {
  auto client = Connect(Context::Background(), {Server().Hop()}, nullptr);
  ASSERT_TRUE(client);
  FakeClock clock;
  HoldPeer peer;
  auto t = (*client)->Forward(Context::Background(clock), "local", "127.0.0.1:0", peer.Addr());
  ASSERT_TRUE(t) << t.error().Text();
  int fd = DialThrough("local", (*t)->Addr(), peer.Addr());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(peer.WaitCount(1));
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  ASSERT_TRUE(clock.WaitForTimerDueIn(kHalfClosedIdle));
  // The far end keeps sending a long reply; the client reads none of it for a while.
  const std::string reply(32 << 20, 'r');
  std::thread far([&] {
    size_t off = 0;
    while (off < reply.size()) {
      ssize_t n = ::send(peer.Held(0), reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(peer.Held(0), SHUT_WR);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  clock.Advance(kHalfClosedIdle);  // the far end has sent since the client's end: checked again later
  ASSERT_TRUE(clock.WaitForTimerDueIn(kHalfClosedIdle));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  clock.Advance(kHalfClosedIdle);  // nothing more could be taken from the far end meanwhile
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  size_t got = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  far.join();
  EXPECT_EQ(got, reply.size());
  ::close(fd);
  (*t)->Close();
  (*client)->Close();
}

// A server that opens more forwarded connections for a port than the forward has slots before it
// answers the forward's request: while the answer is held the client keeps only as many as the
// slots and closes the others at once; once the answer comes, those it kept are served.
TEST(SshForwardRemote, ConnectionsSentBeforeTheAnswerAreCappedAtTheSlots) {
  constexpr int kFlood = kTunnelSlots + 16;
  testing::ScriptedServer server({.hold_forwards = true, .flood = kFlood});
  auto client = Connect(Context::Background(), {server.Hop()}, nullptr);
  ASSERT_TRUE(client) << client.error().Text();
  HoldPeer peer;
  // The forward's context is the tunnel's: it lasts the test.
  auto bounded = WithTimeout(Context::Background(), 60s);
  auto forwarding = std::async(std::launch::async, [&] {
    return (*client)->Forward(bounded.first, "remote", "127.0.0.1:0", peer.Addr());
  });
  testing::ScriptedServer::Flood seen;
  for (int i = 0; i < 3000; ++i) {
    seen = server.FloodSeen();
    if (seen.taken + seen.refused == kFlood && seen.taken - seen.closed <= kTunnelSlots) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(seen.taken + seen.refused, kFlood) << "connections the client never answered";
  EXPECT_EQ(seen.taken - seen.closed, kTunnelSlots) << "connections kept while the answer was held";
  EXPECT_EQ(server.forward_requests(), 1);
  server.AnswerForwards();
  auto t = forwarding.get();
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_TRUE(peer.WaitCount(kTunnelSlots)) << peer.Count() << " served";
  seen = server.FloodSeen();
  EXPECT_EQ(seen.taken - seen.closed, kTunnelSlots);
  EXPECT_TRUE((*t)->Close());
  EXPECT_FALSE((*client)->Closed());
  (*client)->Close();
}

// Waits (generously) until `count` reaches n.
bool CountReaches(const std::function<int()>& count, int n) {
  for (int i = 0; i < 3000; ++i) {
    if (count() >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A server slower to answer a remote forward than a keepalive interval, but within the bound of
// the line of global requests: the probe that falls due meanwhile cannot go out while the
// forward's reply is out, so it waits for the line rather than being taken for unanswered; the
// client stays, the answer is taken, and the probe then goes out and is answered.
TEST(SshForwardRemote, AnAnswerSlowerThanAKeepaliveIntervalIsStillTaken) {
  testing::ScriptedServer server({.hold_forwards = true});
  FakeClock clock;
  auto reports = std::make_shared<sync::BoundedQueue<bool>>(16);
  KeepaliveConfig cfg{kProbeInterval, 3, [reports](bool answered) { reports->TrySend(answered); }};
  auto client = ConnectWithKeepalive(Context::Background(clock), {server.Hop()}, nullptr, cfg);
  ASSERT_TRUE(client) << client.error().Text();
  auto bounded = WithTimeout(Context::Background(), 60s);  // the tunnel's context: it lasts the test
  auto forwarding = std::async(std::launch::async, [&] {
    return (*client)->Forward(bounded.first, "remote", "127.0.0.1:0", "127.0.0.1:9");
  });
  ASSERT_TRUE(CountReaches([&] { return server.forward_requests(); }, 1)) << "the forward's request never came";
  ASSERT_TRUE(clock.WaitForTimerDueIn(kProbeInterval));
  clock.Advance(kProbeInterval);  // a probe falls due
  // Time passes, a second at a time, up to just before the line's bound: several intervals on.
  for (Duration passed = kProbeInterval; passed < internal::kGlobalReplyLimit - 1s; passed += 1s) {
    std::this_thread::sleep_for(10ms);
    clock.Advance(1s);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE((*client)->Closed()) << "the client was closed while the server was slow to answer";
  EXPECT_EQ(reports->Size(), 0u) << "a probe was reported while it could not go out";
  server.AnswerForwards();
  auto t = forwarding.get();
  ASSERT_TRUE(t) << t.error().Text();
  auto waited = WithTimeout(Context::Background(), 30s);
  auto report = reports->Receive(waited.first);
  ASSERT_TRUE(report) << "no report of the probe that waited for the line";
  EXPECT_TRUE(*report);
  EXPECT_FALSE((*client)->Closed());
  EXPECT_TRUE((*t)->Close());
  (*client)->Close();
}

// A server that leaves a remote forward's request unanswered: the reply holds the line of global
// requests for the bound at most. Then the forward's caller gets "SSH session failed" rather than
// waiting for its own context to end, and so at once does a forward asked for while that reply is
// still out (its request never goes out). When the answer comes after all it is taken as the
// first request's own: the grant nobody routes is given back (its cancel goes out), the line is
// free again, and the next forward is granted.
TEST(SshForwardRemote, AnUnansweredRequestHoldsTheLineForItsBoundOnly) {
  testing::ScriptedServer server({.hold_forwards = true});
  FakeClock clock;  // no keepalive falls due during the test
  auto client = ConnectWithKeepalive(Context::Background(clock), {server.Hop()}, nullptr, KeepaliveConfig{1h, 3});
  ASSERT_TRUE(client) << client.error().Text();
  HoldPeer peer;
  auto first_ctx = WithTimeout(Context::Background(), 60s);
  auto first = std::async(std::launch::async, [&] {
    return (*client)->Forward(first_ctx.first, "remote", "127.0.0.1:0", peer.Addr());
  });
  ASSERT_TRUE(CountReaches([&] { return server.forward_requests(); }, 1)) << "the forward's request never came";
  ASSERT_TRUE(clock.WaitForTimerDueIn(internal::kGlobalReplyLimit)) << "no bound on the request's reply";
  clock.Advance(internal::kGlobalReplyLimit - 1ms);
  EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout) << "the forward gave up before the bound";
  clock.Advance(1ms);
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready) << "the forward still waits for its answer";
  auto failed = first.get();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), ErrSessionFailed())) << failed.error().Text();
  {
    auto second_ctx = WithTimeout(Context::Background(), 30s);
    const auto start = std::chrono::steady_clock::now();
    auto second = (*client)->Forward(second_ctx.first, "remote", "127.0.0.1:0", peer.Addr());
    ASSERT_FALSE(second);
    EXPECT_TRUE(Is(second.error(), ErrSessionFailed())) << second.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the forward waited for the line";
  }
  EXPECT_EQ(server.forward_requests(), 1) << "a request went out while another's reply was out";
  EXPECT_EQ(server.cancels(), 0);
  server.AnswerForwards();
  EXPECT_TRUE(CountReaches([&] { return server.cancels(); }, 1)) << "the late grant was not given back";
  auto third = (*client)->Forward(Context::Background(), "remote", "127.0.0.1:0", peer.Addr());
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ(server.forward_requests(), 2);
  EXPECT_TRUE((*third)->Close());
  EXPECT_TRUE(CountReaches([&] { return server.cancels(); }, 2)) << "the closed forward's cancel never went out";
  EXPECT_FALSE((*client)->Closed());
  (*client)->Close();
}

// A server that never answers keepalives, on a connection that carries other traffic all along:
// the traffic answers the first probe, whose reply then stays out and holds the line of global
// requests. A remote forward asked for behind it fails with "SSH session failed" once the line's
// bound has passed (rather than when its caller's context ends), and a later one fails at once;
// the probes, which cannot go out, are reported unanswered, so the client is dropped after
// MaxMissed of them.
TEST(SshForwardRemote, AKeepaliveLeftUnansweredHoldsTheLineForItsBoundOnly) {
  testing::ScriptedServer server({.answer_keepalives = false});
  FakeClock clock;
  auto reports = std::make_shared<sync::BoundedQueue<bool>>(16);
  KeepaliveConfig cfg{kProbeInterval, 3, [reports](bool answered) { reports->TrySend(answered); }};
  auto client = ConnectWithKeepalive(Context::Background(clock), {server.Hop()}, nullptr, cfg);
  ASSERT_TRUE(client) << client.error().Text();
  // The server echoes what a direct channel carries: a byte at a time, all along.
  auto echo = (*client)->Forward(Context::Background(), "local", "127.0.0.1:0", "127.0.0.1:9");
  ASSERT_TRUE(echo) << echo.error().Text();
  int fd = Dial((*echo)->Addr());
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> echoed{0};
  std::thread talker([&] {
    char c = 'x';
    while (!stop.load()) {
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) == 1) {
        if (::recv(fd, &c, 1, 0) != 1) return;
        ++echoed;
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  struct Stop {
    std::atomic<bool>& stop;
    std::thread& talker;
    int fd;
    ~Stop() {
      stop = true;
      ::shutdown(fd, SHUT_RDWR);
      talker.join();
      ::close(fd);
    }
  } stopper{stop, talker, fd};
  ASSERT_TRUE(CountReaches([&] { return echoed.load(); }, 1)) << "no traffic";
  std::optional<bool> first_probe = Probe(clock, *reports);
  ASSERT_TRUE(first_probe) << "no report of the first probe";
  EXPECT_TRUE(*first_probe);
  EXPECT_EQ(server.keepalives(), 1);
  auto forward_ctx = WithTimeout(Context::Background(), 60s);
  auto forwarding = std::async(std::launch::async, [&] {
    return (*client)->Forward(forward_ctx.first, "remote", "127.0.0.1:0", "127.0.0.1:9");
  });
  // The forward waits behind the keepalive's reply, whose bound runs from the probe's send.
  ASSERT_TRUE(clock.WaitForTimerDueIn(internal::kGlobalReplyLimit)) << "no bound on the keepalive's reply";
  ASSERT_TRUE(clock.WaitForTimerDueIn(kProbeInterval));
  clock.Advance(kProbeInterval);  // the next probe falls due, and waits for the line too
  EXPECT_EQ(forwarding.wait_for(100ms), std::future_status::timeout);
  clock.Advance(internal::kGlobalReplyLimit - kProbeInterval);
  ASSERT_EQ(forwarding.wait_for(30s), std::future_status::ready) << "the forward still waits for the line";
  auto failed = forwarding.get();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), ErrSessionFailed())) << failed.error().Text();
  {
    auto waited = WithTimeout(Context::Background(), 30s);
    auto report = reports->Receive(waited.first);
    ASSERT_TRUE(report) << "no report of the probe that could not go out";
    EXPECT_FALSE(*report);
  }
  EXPECT_FALSE((*client)->Closed()) << "closed at the first probe that could not go out";
  {
    auto later_ctx = WithTimeout(Context::Background(), 30s);
    auto later = (*client)->Forward(later_ctx.first, "remote", "127.0.0.1:0", "127.0.0.1:9");
    ASSERT_FALSE(later);
    EXPECT_TRUE(Is(later.error(), ErrSessionFailed())) << later.error().Text();
  }
  EXPECT_EQ(server.forward_requests(), 0) << "a request went out while the keepalive's reply was out";
  // The probes that follow cannot go out either: the third missed drops the client.
  for (int round = 0; round < 8 && !(*client)->Closed(); ++round) {
    std::optional<bool> report = ProbeRound(clock, *reports, Context::Background());
    if (report) {
      EXPECT_FALSE(*report);
    }
  }
  auto bounded = WithTimeout(Context::Background(), 30s);
  EXPECT_TRUE((*client)->Done().Wait(bounded.first)) << "the client stays on a server that answers no keepalive";
  EXPECT_EQ(server.keepalives(), 1);
  EXPECT_GT(echoed.load(), 0);
}

// Two remote forwards asking for one port on two loopback addresses: the server's connections
// name only the port, so the second is refused rather than handing its connections to the first.
TEST(SshForwardRemote, ASecondForwardOfAPortOnAnotherAddressIsRefused) {
  HoldPeer a_peer, b_peer;
  auto client = Connect(Context::Background(), {Server().Hop()}, nullptr);
  ASSERT_TRUE(client) << client.error().Text();
  int port = 0;
  ::close(Listen(&port));
  const std::string p = std::to_string(port);
  auto a = (*client)->Forward(Context::Background(), "remote", "127.0.0.1:" + p, a_peer.Addr());
  ASSERT_TRUE(a) << a.error().Text();
  for (const std::string& listen : {"127.0.0.2:" + p, "[::1]:" + p}) {
    auto b = (*client)->Forward(Context::Background(), "remote", listen, b_peer.Addr());
    ASSERT_FALSE(b) << listen << " was granted; its connections would reach " << a_peer.Addr();
    EXPECT_TRUE(Is(b.error(), ErrSessionFailed())) << b.error().Text();
  }
  int fd = Dial((*a)->Addr());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(a_peer.WaitCount(1));
  ::close(fd);
  EXPECT_EQ(b_peer.Count(), 0u);
  EXPECT_TRUE((*a)->Close());
  EXPECT_FALSE((*client)->Closed());
  (*client)->Close();
}

// A connection busy with traffic all along, on a server that answers every keepalive: the probes
// keep being answered and the line of global requests stays free for a remote forward, however
// long the traffic lasts (well past the line's bound).
TEST(SshForwardReview, ABusyConnectionKeepsItsLineAndItsProbes) {
  testing::ScriptedServer server({});
  FakeClock clock;
  auto reports = std::make_shared<sync::BoundedQueue<bool>>(64);
  KeepaliveConfig cfg{kProbeInterval, 3, [reports](bool answered) { reports->TrySend(answered); }};
  auto client = ConnectWithKeepalive(Context::Background(clock), {server.Hop()}, nullptr, cfg);
  ASSERT_TRUE(client) << client.error().Text();
  auto echo = (*client)->Forward(Context::Background(), "local", "127.0.0.1:0", "127.0.0.1:9");
  ASSERT_TRUE(echo) << echo.error().Text();
  int fd = Dial((*echo)->Addr());
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> echoed{0};
  std::thread talker([&] {
    std::vector<char> buf(4096, 'x');
    while (!stop.load()) {
      if (::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL) <= 0) return;
      size_t got = 0;
      while (got < buf.size()) {
        ssize_t n = ::recv(fd, buf.data(), buf.size() - got, 0);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      echoed += got;
    }
  });
  ASSERT_TRUE(CountReaches([&] { return static_cast<int>(echoed.load() > 0); }, 1)) << "no traffic";
  int answered = 0, unanswered = 0, none = 0;
  for (int round = 0; round < 12 && !(*client)->Closed(); ++round) {
    std::optional<bool> r = ProbeRound(clock, *reports, Context::Background());
    if (!r) {
      ++none;
    } else if (*r) {
      ++answered;
    } else {
      ++unanswered;
    }
  }
  std::printf("probes: %d answered, %d unanswered, %d rounds without a report; %llu bytes echoed\n", answered,
              unanswered, none, static_cast<unsigned long long>(echoed.load()));
  EXPECT_FALSE((*client)->Closed()) << "an answering server was dropped while traffic flowed";
  EXPECT_EQ(unanswered, 0);
  auto bounded = WithTimeout(Context::Background(), 30s);
  auto remote = (*client)->Forward(bounded.first, "remote", "127.0.0.1:0", "127.0.0.1:9");
  EXPECT_TRUE(remote) << "a remote forward on a busy connection: " << remote.error().Text();
  stop = true;
  ::shutdown(fd, SHUT_RDWR);
  talker.join();
  ::close(fd);
  if (remote) {
    EXPECT_TRUE((*remote)->Close());
  }
  (*client)->Close();
}

// Seeded random closes of remote forwards on a server that sends many connections before its
// answer: every way the forward ends gives back every connection the client took, its caller is
// answered in bounded time, and the client stays usable.
TEST(SshForwardReview, RandomClosesUnderAFloodGiveBackEveryConnection) {
  const char* seed_env = std::getenv("REVIEW_SEED");
  const uint64_t seed = seed_env != nullptr ? std::strtoull(seed_env, nullptr, 10) : 77;
  const char* rounds_env = std::getenv("REVIEW_ROUNDS");
  const int rounds = rounds_env != nullptr ? std::atoi(rounds_env) : 12;
  const char* flood_env = std::getenv("REVIEW_FLOOD");
  const uint64_t flood_max = flood_env != nullptr ? std::strtoull(flood_env, nullptr, 10) : 400;
  std::mt19937_64 rng(seed);
  for (int round = 0; round < rounds; ++round) {
    const int flood = static_cast<int>(rng() % flood_max);
    const int action = static_cast<int>(rng() % 4);
    const auto delay = std::chrono::milliseconds(rng() % 60);
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + " flood " +
                 std::to_string(flood) + " action " + std::to_string(action));
    testing::ScriptedServer server({.hold_forwards = true, .flood = flood});
    auto client = ConnectWithKeepalive(Context::Background(), {server.Hop()}, nullptr, KeepaliveConfig{1h, 3});
    ASSERT_TRUE(client) << client.error().Text();
    HoldPeer peer;
    auto [fctx, fcancel] = WithCancel(Context::Background());
    auto forwarding = std::async(std::launch::async, [&, fctx = fctx] {
      return (*client)->Forward(fctx, "remote", "127.0.0.1:0", peer.Addr());
    });
    ASSERT_TRUE(CountReaches([&] { return server.forward_requests(); }, 1));
    std::this_thread::sleep_for(delay);
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<Tunnel> tunnel;
    if (action == 0) {
      fcancel();  // the caller gives up before the answer
      server.AnswerForwards();
    } else if (action == 1) {
      server.AnswerForwards();
      std::this_thread::sleep_for(delay);
      fcancel();  // the tunnel's context ends once it may be up
    } else if (action == 2) {
      server.AnswerForwards();
      ASSERT_EQ(forwarding.wait_for(30s), std::future_status::ready);
      auto t = forwarding.get();
      ASSERT_TRUE(t) << t.error().Text();
      std::this_thread::sleep_for(delay);
      EXPECT_TRUE((*t)->Close());
    } else {
      server.AnswerForwards();
      std::this_thread::sleep_for(delay);
      (*client)->Close();
    }
    if (forwarding.valid()) {
      ASSERT_EQ(forwarding.wait_for(30s), std::future_status::ready) << "the forward's caller was never answered";
      auto t = forwarding.get();
      if (t) {
        if (action == 1) {
          // Its context ended: the tunnel closes itself.
          EXPECT_TRUE((*t)->Close());
        }
        tunnel = std::move(*t);
      }
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 20.0);
    if (action != 3) {
      // Every connection the client took is closed again; the client still serves.
      bool settled = false;
      testing::ScriptedServer::Flood seen;
      for (int i = 0; i < 2000 && !settled; ++i) {
        seen = server.FloodSeen();
        settled = seen.taken + seen.refused == flood && seen.taken == seen.closed;
        if (!settled) std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(settled) << "taken " << seen.taken << " refused " << seen.refused << " closed " << seen.closed;
      EXPECT_FALSE((*client)->Closed());
      auto bounded = WithTimeout(Context::Background(), 30s);
      auto again = (*client)->Forward(bounded.first, "remote", "127.0.0.1:0", peer.Addr());
      EXPECT_TRUE(again) << again.error().Text();
      if (again) {
        EXPECT_TRUE((*again)->Close());
      }
    }
    tunnel.reset();
    (*client)->Close();
  }
}

// Channels of a kind the client never takes (session channels the server opens toward it) must
// not make every later round of the connection slower. Round trips through a local forward, with
// the same number of such channels left unanswered, cost about the same whether a remote forward
// (whose connections the session looks for each round) is open or not. (The server's own cost of
// its channels is the same on both sides.)
TEST(SshForwardReview, UnansweredServerChannelsDoNotSlowTheConnection) {
  auto round_trips = [](int junk, bool with_remote) {
    testing::ScriptedServer server({.junk_opens = junk});
    auto client = ConnectWithKeepalive(Context::Background(), {server.Hop()}, nullptr, KeepaliveConfig{1h, 3});
    EXPECT_TRUE(client);
    if (!client) return -1.0;
    HoldPeer peer;
    Result<std::shared_ptr<Tunnel>> remote = std::shared_ptr<Tunnel>();
    if (with_remote) {
      remote = (*client)->Forward(Context::Background(), "remote", "127.0.0.1:0", peer.Addr());
      EXPECT_TRUE(remote) << remote.error().Text();
    }
    auto echo = (*client)->Forward(Context::Background(), "local", "127.0.0.1:0", "127.0.0.1:9");
    EXPECT_TRUE(echo);
    if (!echo || !remote) return -1.0;
    int fd = Dial((*echo)->Addr());
    EXPECT_GE(fd, 0);
    char c = 'x';
    // Warm up: the server's opens have all reached the client once a few round trips are done.
    for (int i = 0; i < 20; ++i) {
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1 || ::recv(fd, &c, 1, 0) != 1) return -1.0;
    }
    std::this_thread::sleep_for(500ms);
    const auto start = std::chrono::steady_clock::now();
    constexpr int kTrips = 200;
    for (int i = 0; i < kTrips; ++i) {
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1 || ::recv(fd, &c, 1, 0) != 1) return -1.0;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    (*client)->Close();
    return ms / kTrips;
  };
  const char* junk_env = std::getenv("REVIEW_JUNK");
  const int junk = junk_env != nullptr ? std::atoi(junk_env) : 80000;
  const double without = round_trips(junk, false);
  const double with = round_trips(junk, true);
  const double without_again = round_trips(junk, false);
  const double none = round_trips(0, true);
  std::printf("round trip with %d unanswered: %.3f ms without a remote forward, %.3f ms with one, %.3f ms "
              "without again; %.3f ms with a remote forward and none unanswered\n",
              junk, without, with, without_again, none);
  ASSERT_GT(without, 0);
  ASSERT_GT(with, 0);
  EXPECT_LT(with, 2 * std::max(without, without_again) + 0.1);
}

// A TCP relay to a server that, once told, drops everything both ways: a server gone dead with
// its connection still up.
// Connections to `addr`, each sending as much as it can from a thread of its own until its send
// fails; ended (shut, joined and closed) with the object.
class Senders {
 public:
  Senders(const std::string& addr, int n) {
    for (int i = 0; i < n; ++i) {
      const int fd = Dial(addr);
      if (fd < 0) return;
      fds_.push_back(fd);
      threads_.emplace_back([fd] {
        std::vector<char> buf(64 * 1024, 'y');
        while (::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL) > 0) {
        }
      });
    }
    ok_ = true;
  }
  ~Senders() {
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  Senders(const Senders&) = delete;
  Senders& operator=(const Senders&) = delete;
  bool ok() const { return ok_; }
  int fd(size_t i) const { return fds_.at(i); }

 private:
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  bool ok_ = false;
};

class BlackHole {
 public:
  explicit BlackHole(int target_port) : target_(target_port), fd_(Listen(&port_)) {
    thread_ = std::thread([this] {
      int a = ::accept(fd_, nullptr, nullptr);
      if (a < 0) return;
      int b = Dial("127.0.0.1:" + std::to_string(target_));
      a_ = a;
      b_ = b;
      if (cut_.load()) Cut();
      char buf[16384];
      while (!stop_.load() && !cut_.load()) {
        if (stalled_.load()) {
          // Takes in nothing more: the client's sends fill the connection and then wait.
          std::this_thread::sleep_for(10ms);
          continue;
        }
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (::poll(p, 2, 50) < 0) break;
        for (int i = 0; i < 2; ++i) {
          if (p[i].revents == 0) continue;
          ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
          if (n <= 0) {
            stop_ = true;
            break;
          }
          if (!dead_.load()) (void)::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        }
      }
      ::close(a);
      ::close(b);
    });
  }
  ~BlackHole() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  void Die() { dead_ = true; }
  // Reads nothing more either way (a server that has stopped, its connection still up).
  void Stall() { stalled_ = true; }
  int Port() const { return port_; }
  // Ends the relay's connections at once, data unread (a reset for the next write).
  // (A relay blocked in a send is freed by the shutdown.)
  void Cut() {
    cut_ = true;
    if (int a = a_.load(); a >= 0) ::shutdown(a, SHUT_RDWR);
    if (int b = b_.load(); b >= 0) ::shutdown(b, SHUT_RDWR);
  }
  DialFunc Dialer() const {
    return [port = port_](const Context& ctx, std::string_view, std::string_view) {
      return p2p::outbound::DialTCP(ctx, "127.0.0.1:" + std::to_string(port));
    };
  }

 private:
  int target_;
  int port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false}, dead_{false}, cut_{false}, stalled_{false};
  std::atomic<int> a_{-1}, b_{-1};
  std::thread thread_;
};

// A server that goes dead (its connection still up) is dropped within a bounded time on the
// client's clock, whether or not a remote forward's request was out when it died.
TEST(SshForwardReview, ADeadServerIsDroppedInBoundedTime) {
  for (bool forward_out : {false, true}) {
    SCOPED_TRACE(forward_out ? "a forward's request out" : "nothing out");
    testing::ScriptedServer server({.hold_forwards = true});
    BlackHole hole(server.Port());
    FakeClock clock;
    KeepaliveConfig cfg{kProbeInterval, 3};
    auto client = ConnectWithKeepalive(Context::Background(clock), {server.Hop()}, hole.Dialer(), cfg);
    ASSERT_TRUE(client) << client.error().Text();
    auto bounded = WithTimeout(Context::Background(), 120s);
    std::future<Result<std::shared_ptr<Tunnel>>> forwarding;
    if (forward_out) {
      forwarding = std::async(std::launch::async, [&] {
        return (*client)->Forward(bounded.first, "remote", "127.0.0.1:0", "127.0.0.1:9");
      });
      ASSERT_TRUE(CountReaches([&] { return server.forward_requests(); }, 1));
    }
    hole.Die();
    ASSERT_TRUE(clock.WaitForTimerDueIn(kProbeInterval));
    int seconds = 0;
    for (; seconds < 600 && !(*client)->Closed(); ++seconds) {
      clock.Advance(1s);
      std::this_thread::sleep_for(10ms);
    }
    std::printf("%s: dropped after %d s on the client's clock\n", forward_out ? "forward out" : "nothing out",
                seconds);
    EXPECT_TRUE((*client)->Closed());
    const int limit = static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(internal::kGlobalReplyLimit + 4 * kProbeInterval).count());
    EXPECT_LE(seconds, forward_out ? limit : 3 * 10 + 5);
    if (forward_out) {
      ASSERT_EQ(forwarding.wait_for(30s), std::future_status::ready) << "the forward's caller was never answered";
      auto t = forwarding.get();
      EXPECT_FALSE(t);
    }
    (*client)->Close();
  }
}

// SIGPIPE at its default action (which ends the process): a connection cut under a forward
// busy both ways, and a client that goes away with the reply unread, end the forward and the
// client, never the process.
TEST(SshForwardReview, ACutConnectionRaisesNoSigpipe) {
  struct sigaction dfl {}, old{};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);
  for (int round = 0; round < 4; ++round) {
    testing::ScriptedServer server({});
    BlackHole hole(server.Port());
    auto client = ConnectWithKeepalive(Context::Background(), {server.Hop()}, hole.Dialer(), KeepaliveConfig{1h, 3});
    ASSERT_TRUE(client) << client.error().Text();
    auto echo = (*client)->Forward(Context::Background(), "local", "127.0.0.1:0", "127.0.0.1:9");
    ASSERT_TRUE(echo);
    Senders senders((*echo)->Addr(), 4);
    ASSERT_TRUE(senders.ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * (round + 1)));
    // Two clients leave without reading what comes back; then the server's connection is cut.
    ::close(::dup(senders.fd(0)));
    ::shutdown(senders.fd(0), SHUT_RD);
    std::this_thread::sleep_for(20ms);
    hole.Cut();
    auto bounded = WithTimeout(Context::Background(), 30s);
    EXPECT_TRUE((*client)->Done().Wait(bounded.first)) << "the client outlived its cut connection";
    (*client)->Close();
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

// Connections a server opens for a port just before it takes the port's cancel reach a client
// that no longer routes the port: each is answered (refused, or taken and closed at once), so that
// nothing waits for an answer that never comes. So whether or not another remote forward is open.
TEST(SshForwardReview, ConnectionsForACancelledPortAreAnswered) {
  constexpr int kLate = 40;
  for (bool another : {true, false}) {
    SCOPED_TRACE(another ? "another remote forward open" : "no other remote forward");
    testing::ScriptedServer server({.after_cancel = kLate});
    auto client = ConnectWithKeepalive(Context::Background(), {server.Hop()}, nullptr, KeepaliveConfig{1h, 3});
    ASSERT_TRUE(client) << client.error().Text();
    HoldPeer peer;
    Result<std::shared_ptr<Tunnel>> other = std::shared_ptr<Tunnel>();
    if (another) {
      other = (*client)->Forward(Context::Background(), "remote", "127.0.0.1:0", peer.Addr());
      ASSERT_TRUE(other) << other.error().Text();
    }
    auto t = (*client)->Forward(Context::Background(), "remote", "127.0.0.1:0", peer.Addr());
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_TRUE((*t)->Close());
    ASSERT_TRUE(CountReaches([&] { return server.cancels(); }, 1));
    testing::ScriptedServer::Flood seen;
    bool settled = false;
    for (int i = 0; i < 1000 && !settled; ++i) {
      seen = server.FloodSeen();
      settled = seen.taken + seen.refused == kLate && seen.taken == seen.closed;
      if (!settled) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(settled) << "answered " << seen.taken + seen.refused << " of " << kLate << " (taken " << seen.taken
                         << ", refused " << seen.refused << ", closed " << seen.closed << ")";
    EXPECT_EQ(peer.Count(), 0u) << "a connection for the cancelled port reached the destination";
    if (*other) {
      EXPECT_TRUE((*other)->Close());
    }
    (*client)->Close();
  }
}

// A server that stops reading while the client has much to send (its connection still up): the
// keepalive drops it within a few intervals, whether the first hop is dialled directly or through
// a dial function. (On a busy connection a probe counts as answered by any packet, so its own
// reply may still be out when the server stops: the next probe must not then wait for the line's
// bound before its interval starts.)
TEST(SshForwardReview, AStalledServerIsDroppedByTheKeepalive) {
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "dialled directly" : "through a dial function");
    testing::ScriptedServer server({});
    BlackHole hole(server.Port());
    Endpoint hop = server.Hop();
    if (direct) hop.Port = hole.Port();
    // The stall comes right after a probe is answered, so that the client's sends have filled the
    // connection before the next probe falls due.
    auto reports = std::make_shared<sync::BoundedQueue<bool>>(64);
    KeepaliveConfig cfg{3s, 1, [reports](bool answered) { reports->TrySend(answered); }};
    auto client = ConnectWithKeepalive(Context::Background(), {hop}, direct ? nullptr : hole.Dialer(), cfg);
    ASSERT_TRUE(client) << client.error().Text();
    auto echo = (*client)->Forward(Context::Background(), "local", "127.0.0.1:0", "127.0.0.1:9");
    ASSERT_TRUE(echo);
    int fd = Dial((*echo)->Addr());
    ASSERT_GE(fd, 0);
    std::thread sender([fd] {
      std::vector<char> buf(64 * 1024, 'z');
      while (::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL) > 0) {
      }
    });
    std::thread reader([fd] {
      char buf[65536];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    });
    {
      auto waited = WithTimeout(Context::Background(), 20s);
      auto first = reports->Receive(waited.first);
      ASSERT_TRUE(first && *first) << "no answered probe before the stall";
    }
    hole.Stall();
    const auto start = std::chrono::steady_clock::now();
    const char* wait_env = std::getenv("REVIEW_STALL_WAIT");
    auto bounded = WithTimeout(Context::Background(), std::chrono::seconds(wait_env ? std::atoi(wait_env) : 30));
    EXPECT_TRUE((*client)->Done().Wait(bounded.first)) << "the client stays on a stalled server";
    std::printf("%s: dropped after %.1f s\n", direct ? "direct" : "dial function",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    (*client)->Close();
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    reader.join();
    ::close(fd);
  }
}

// The first hop's link cut (through a dial function) while the client sends much: the client
// ends within a few keepalive intervals, with its transport's end or by the keepalive.
TEST(SshForwardReview, ALinkCutUnderTrafficEndsTheClient) {
  for (int round = 0; round < 3; ++round) {
    testing::ScriptedServer server({});
    BlackHole hole(server.Port());
    auto client = ConnectWithKeepalive(Context::Background(), {server.Hop()}, hole.Dialer(), KeepaliveConfig{2s, 1});
    ASSERT_TRUE(client) << client.error().Text();
    auto echo = (*client)->Forward(Context::Background(), "local", "127.0.0.1:0", "127.0.0.1:9");
    ASSERT_TRUE(echo);
    Senders senders((*echo)->Addr(), 4);
    ASSERT_TRUE(senders.ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * (round + 1)));
    hole.Cut();
    const auto start = std::chrono::steady_clock::now();
    auto bounded = WithTimeout(Context::Background(), 30s);
    EXPECT_TRUE((*client)->Done().Wait(bounded.first)) << "the client outlived its cut link";
    std::printf("round %d: ended %.1f s after the cut\n", round,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    (*client)->Close();
  }
}

}  // namespace
}  // namespace kiv::clients::sshclient
