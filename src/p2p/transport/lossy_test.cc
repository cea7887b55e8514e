// Two agents whose only path is a UDP relay of the test that drops and reorders a share of the
// datagrams: the streams still arrive whole and in order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <regex>
#include <thread>

#include "p2p/transport/agent_testing.h"

namespace kiv::p2p::transport {
namespace {

int BoundUDP(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

// Forwards what reaches `for_a` to B and what reaches `for_b` to A, dropping some datagrams and
// holding some back until the next one has gone.
class LossyRelay {
 public:
  LossyRelay(double drop, double reorder, std::uint64_t seed) : drop_(drop), reorder_(reorder), rng_(seed) {
    fds_[0] = BoundUDP(&ports_[0]);
    fds_[1] = BoundUDP(&ports_[1]);
    EXPECT_TRUE(fds_[0] >= 0 && fds_[1] >= 0);
  }
  ~LossyRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  uint16_t port_for_a() const { return ports_[0]; }  // A sends here; it reaches B
  uint16_t port_for_b() const { return ports_[1]; }  // B sends here; it reaches A
  void Start(uint16_t a_port, uint16_t b_port) {
    targets_[0] = b_port;
    targets_[1] = a_port;
    thread_ = std::thread([this] { Run(); });
  }
  int dropped() const { return dropped_; }
  void SetDrop(double drop) { drop_ = drop; }
  int reordered() const { return reordered_; }

 private:
  void Run() {
    std::vector<char> held[2];
    std::uniform_real_distribution<double> u(0, 1);
    char buf[65536];
    while (!stop_) {
      pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
      int n = ::poll(p, 2, 20);
      if (n == 0) {
        for (int i = 0; i < 2; ++i) Flush(i, held[i]);
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        ssize_t len = ::recv(fds_[i], buf, sizeof(buf), 0);
        if (len <= 0) continue;
        double r = u(rng_);
        if (r < drop_.load()) {
          ++dropped_;
          continue;
        }
        if (held[i].empty() && r < drop_.load() + reorder_) {
          held[i].assign(buf, buf + len);
          ++reordered_;
          continue;
        }
        Send(i, buf, static_cast<std::size_t>(len));
        Flush(i, held[i]);
      }
    }
  }
  void Flush(int i, std::vector<char>& held) {
    if (held.empty()) return;
    Send(i, held.data(), held.size());
    held.clear();
  }
  void Send(int i, const char* data, std::size_t len) {
    sockaddr_in to = Loopback(targets_[i]);
    // Out of the other socket, so the receiver sees the address it was given for its peer.
    (void)::sendto(fds_[1 - i], data, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  std::atomic<double> drop_;
  double reorder_;
  std::mt19937_64 rng_;
  int fds_[2] = {-1, -1};
  uint16_t ports_[2] = {0, 0};
  uint16_t targets_[2] = {0, 0};
  std::atomic<bool> stop_{false};
  std::atomic<int> dropped_{0}, reordered_{0};
  std::thread thread_;
};

// The UDP host candidate on 127.0.0.1 of a candidate stream, rewritten to the relay's port.
struct Rewriter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<uint16_t> real_port;
  std::optional<sigwire::ICECandidate> rewritten;
  void Take(const sigwire::ICECandidate& c, uint16_t relay_port) {
    auto line = ParseCandidateLine(c.Candidate);
    if (!line || line->transport != "udp" || line->type != "host" || line->address != "127.0.0.1") return;
    std::lock_guard lock(mu);
    if (real_port) return;
    real_port = line->port;
    sigwire::ICECandidate out = c;
    out.Candidate = std::regex_replace(c.Candidate, std::regex(" 127\\.0\\.0\\.1 [0-9]+ typ"),
                                       " 127.0.0.1 " + std::to_string(relay_port) + " typ");
    rewritten = out;
    cv.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return rewritten.has_value(); });
  }
};

// Two agents whose candidates name only the relay's ports.
struct ThroughRelay {
  std::shared_ptr<Agent> a, b;
  std::shared_ptr<Rewriter> from_a = std::make_shared<Rewriter>(), from_b = std::make_shared<Rewriter>();
  ThroughRelay(LossyRelay& relay, TransportConfig ca, TransportConfig cb, StateCallback sa = nullptr,
               StateCallback sb = nullptr) {
    auto x = NewAgent(std::move(sa), std::move(ca));
    auto y = NewAgent(std::move(sb), std::move(cb));
    if (!x || !y) {
      ADD_FAILURE() << "agents";
      return;
    }
    a = *x;
    b = *y;
    // B knows A by the relay port that forwards to A, and A knows B likewise.
    a->OnLocalCandidate([f = from_a, port = relay.port_for_b()](const sigwire::ICECandidate& c) { f->Take(c, port); });
    b->OnLocalCandidate([f = from_b, port = relay.port_for_a()](const sigwire::ICECandidate& c) { f->Take(c, port); });
  }
  ~ThroughRelay() {
    if (a) (void)a->Close();
    if (b) (void)b->Close();
  }
  void Connect(LossyRelay& relay) {
    ASSERT_TRUE(a && b);
    auto offer = a->OfferInit("kiv");
    ASSERT_TRUE(offer);
    auto answer = b->AcceptOffer(*offer);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(a->HandleAnswer(*answer));
    ASSERT_TRUE(from_a->Wait());
    ASSERT_TRUE(from_b->Wait());
    relay.Start(*from_a->real_port, *from_b->real_port);
    ASSERT_TRUE(b->AddRemoteCandidate(*from_a->rewritten));
    ASSERT_TRUE(a->AddRemoteCandidate(*from_b->rewritten));
    ASSERT_TRUE(testing::WaitReady(*a, 30'000));
    ASSERT_TRUE(testing::WaitReady(*b, 30'000));
  }
};

TEST(LossyPath, StreamsArriveWholeAndInOrder) {
  LossyRelay relay(0.03, 0.05, 20261227);
  ThroughRelay t(relay, testing::LoopbackConfig("sid-lossy"), testing::LoopbackConfig("sid-lossy"));
  t.Connect(relay);
  testing::ExpectExchange(*t.a, *t.b, 1 << 20);
  EXPECT_GT(relay.dropped(), 0);
  EXPECT_GT(relay.reordered(), 0);
  auto pair = t.a->SelectedPair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->remote.port, relay.port_for_a());
}

// A path that goes silent makes the connection disconnected after the disconnected time-out on
// the agent's clock; traffic that comes back makes it connected again; silence past the failed
// time-out as well makes it failed.
TEST(LossyPath, SilentPathDisconnectsRecoversAndFails) {
  LossyRelay relay(0, 0, 7);
  FakeClock clock;
  auto cfg = testing::LoopbackConfig("sid-silent");
  cfg.Lifetime = Context::Background(clock);
  cfg.DisconnectedTimeout = std::chrono::seconds(2);
  cfg.FailedTimeout = std::chrono::seconds(3);
  testing::StateLog states;
  ThroughRelay t(relay, cfg, testing::LoopbackConfig("sid-silent"), [&](int s) { states.Add(s); });
  t.Connect(relay);
  ASSERT_TRUE(states.WaitFor(3));

  relay.SetDrop(1.0);
  for (int i = 0; i < 10 && !states.WaitFor(4, 100); ++i) clock.Advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(states.WaitFor(4));
  EXPECT_FALSE(states.WaitFor(5, 0));

  // Back: the peer's next packet (a message here) reconnects.
  relay.SetDrop(0);
  auto ch = t.b->Channel();
  ASSERT_TRUE(ch);
  ASSERT_TRUE(ch->dc->Write(ToBytes("ping")));
  auto count3 = [&] {
    auto all = states.States();
    return std::count(all.begin(), all.end(), 3);
  };
  for (int i = 0; i < 100 && count3() < 2; ++i) states.WaitFor(-1, 50);
  EXPECT_EQ(count3(), 2);

  relay.SetDrop(1.0);
  for (int i = 0; i < 40 && !states.WaitFor(5, 50); ++i) clock.Advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(states.WaitFor(5));
  auto all = states.States();
  // connected, disconnected, connected again, then the last word is failed.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), 5);
}

}  // namespace
}  // namespace kiv::p2p::transport
