// What a hostile peer can make the agent hold, and what the agent's life cycle leaves behind.
#include "p2p/transport/agent.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "p2p/outbound/outbound_testing.h"
#include "p2p/transport/agent_testing.h"

extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace kiv::p2p::transport {
namespace {

using testing::LoopbackConfig;

// Bytes the process has allocated and not freed.
std::size_t AllocatedBytes() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
  return mallinfo2().uordblks;
}

int CountEntries(const char* dir) {
  int n = 0;
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

int OpenDescriptors() { return CountEntries("/proc/self/fd"); }
int Threads() { return CountEntries("/proc/self/task"); }

// Remote candidates that come before the peer's description wait for it. A peer that trickles
// without end (its description never sent) must not make that wait grow for as long as it
// sends: past a bound the agent refuses or drops them.
TEST(AgentLimits, CandidatesBeforeTheDescriptionAreBounded) {
  auto a = NewAgent(nullptr, LoopbackConfig("sid-flood"));
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->OfferInit("kiv"));
  constexpr int kFlood = 200'000;
  const std::size_t before = AllocatedBytes();
  int refused = 0;
  for (int i = 0; i < kFlood; ++i) {
    sigwire::ICECandidate c;
    c.Candidate = fmt::format("candidate:{} 1 udp 2122260223 10.{}.{}.{} {} typ host generation 0 ufrag abcd", i,
                              (i >> 16) & 255, (i >> 8) & 255, i & 255, 1024 + i % 60000);
    if (!(*a)->AddRemoteCandidate(c)) ++refused;
  }
  const std::size_t grown = AllocatedBytes() - std::min(AllocatedBytes(), before);
  EXPECT_LT(grown, std::size_t{4} << 20) << kFlood << " candidates (" << refused << " refused) left " << grown
                                         << " bytes held";
  EXPECT_TRUE((*a)->Close());
}

// The bound itself: each generation's connection takes stack::kMaxRemoteCandidates remote
// candidates, far more than a real peer gathers, refuses the next with its error, and the
// connection Recreate makes takes as many again.
TEST(AgentLimits, RemoteCandidatesAreCappedPerGeneration) {
  auto a = NewAgent(nullptr, LoopbackConfig("sid-cap"));
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->OfferInit("kiv"));
  auto candidate = [](int i) {
    sigwire::ICECandidate c;
    c.Candidate = fmt::format("candidate:{} 1 udp 2122260223 10.1.{}.{} {} typ host generation 0", i, (i >> 8) & 255,
                              i & 255, 2000 + i);
    return c;
  };
  for (int generation = 1; generation <= 2; ++generation) {
    SCOPED_TRACE(generation);
    EXPECT_EQ((*a)->Gen(), generation);
    for (int i = 0; i < static_cast<int>(stack::kMaxRemoteCandidates); ++i) {
      Status st = (*a)->AddRemoteCandidate(candidate(i));
      ASSERT_TRUE(st) << i << ": " << st.error().Text();
    }
    Status over = (*a)->AddRemoteCandidate(candidate(static_cast<int>(stack::kMaxRemoteCandidates)));
    ASSERT_FALSE(over);
    EXPECT_TRUE(Is(over.error(), stack::ErrTooManyCandidates())) << over.error().Text();
    EXPECT_EQ(over.error().Text(), "transport: add remote candidate: transport: too many remote candidates");
    // What the stack passes over (the end of candidates) is not refused at the bound.
    EXPECT_TRUE((*a)->AddRemoteCandidate(sigwire::ICECandidate{}));
    if (generation == 1) {
      ASSERT_TRUE((*a)->Recreate());
    }
  }
  EXPECT_TRUE((*a)->Close());
}

// Once both descriptions are held, each remote candidate goes to the ICE agent. A peer that keeps
// trickling must be held to a bound there too: neither the memory kept for its candidates nor the
// cost of adding one may grow with the number it has sent (a cost that grows makes the whole
// flood quadratic, and each add blocks its caller longer).
TEST(AgentLimits, CandidatesAfterTheDescriptionAreBounded) {
  testing::Pair p;
  p.Negotiate(testing::Trickle::kAtOnce);
  ASSERT_TRUE(testing::WaitReady(*p.offerer));
  constexpr int kBlock = 5'000;
  constexpr int kBlocks = 5;
  int refused = 0;
  auto add_block = [&](int block) {
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < kBlock; ++k) {
      const int i = block * kBlock + k;
      sigwire::ICECandidate c;
      c.Candidate = fmt::format("candidate:{} 1 udp 2122260223 10.{}.{}.{} {} typ host generation 0", i,
                                (i >> 16) & 255, (i >> 8) & 255, i & 255, 1024 + i % 60000);
      if (!p.offerer->AddRemoteCandidate(c)) ++refused;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  const std::size_t before = AllocatedBytes();
  std::vector<long long> ms;
  for (int b = 0; b < kBlocks; ++b) ms.push_back(add_block(b));
  const std::size_t grown = AllocatedBytes() - std::min(AllocatedBytes(), before);
  const std::string trail = fmt::format("ms per block of {}: {}; {} refused; {} bytes held", kBlock,
                                        fmt::join(ms, " "), refused, grown);
  EXPECT_LT(ms.back(), 3 * ms.front() + 200) << trail;
  EXPECT_LT(grown, std::size_t{2} << 20) << trail;
}

// Agents made, negotiated part way and closed, and one agent recreated many times, leave no
// descriptor open.
TEST(AgentLimits, CloseAndRecreateLeaveNoDescriptors) {
  {  // warm-up: libraries' one-time descriptors
    auto a = NewAgent(nullptr, LoopbackConfig("sid-warm"));
    ASSERT_TRUE(a);
    ASSERT_TRUE((*a)->OfferInit("kiv"));
    ASSERT_TRUE((*a)->Close());
  }
  const int start = OpenDescriptors();
  ASSERT_GT(start, 0);
  for (int i = 0; i < 20; ++i) {
    auto a = NewAgent(nullptr, LoopbackConfig("sid-cycle"));
    ASSERT_TRUE(a);
    ASSERT_TRUE((*a)->OfferInit("kiv"));
    ASSERT_TRUE((*a)->Close());
  }
  EXPECT_EQ(OpenDescriptors(), start) << "after 20 agents closed";
  auto a = NewAgent(nullptr, LoopbackConfig("sid-recreate"));
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->OfferInit("kiv"));
  const int with_one = OpenDescriptors();
  const int threads_with_one = Threads();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE((*a)->Recreate());
    ASSERT_TRUE((*a)->OfferInit("kiv"));
  }
  // The connections Recreate replaced are closed; each must let go of its sockets and its loop
  // thread then, not when the agent is closed at last.
  EXPECT_LE(OpenDescriptors(), with_one) << "after 20 recreations";
  EXPECT_LE(Threads(), threads_with_one) << "after 20 recreations";
  ASSERT_TRUE((*a)->Close());
  EXPECT_EQ(OpenDescriptors(), start) << "after the recreated agent closed (the agent object still alive)";
}

// A TURNS relay that accepts the connection and then says nothing: the TLS handshake of the dial
// waits for it until the policy's time-out.
class SilentRelay {
 public:
  explicit SilentRelay(const std::string& ip) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(443);
    ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    ok_ = ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && ::listen(listen_, 8) == 0;
    if (ok_) {
      thread_ = std::thread([this] {
        int fd = ::accept(listen_, nullptr, nullptr);
        if (fd >= 0) {
          accepted_fd_.store(fd);
          accepted_.store(true);
        }
      });
    }
  }
  ~SilentRelay() {
    ::shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (accepted_fd_.load() >= 0) ::close(accepted_fd_.load());
    ::close(listen_);
  }
  bool ok() const { return ok_; }
  bool WaitAccepted(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!accepted_.load() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return accepted_.load();
  }

 private:
  int listen_ = -1;
  bool ok_ = false;
  std::atomic<bool> accepted_{false};
  std::atomic<int> accepted_fd_{-1};
  std::thread thread_;
};

// Recreate and Close end the relay attempt of the connection they replace: a TURNS dial still
// waiting on a relay that never answers must not hold them (Recreate holds the agent's lock,
// so every other call of the agent would wait as well) until the dial's own time-out.
TEST(AgentLimits, RecreateAndCloseDoNotWaitForAStalledRelayDial) {
  outbound::testing::TestPKI pki;
  auto policy = outbound::Policy::New({.TrustRoots = outbound::RootSet{pki.ca_pem()}, .Timeout = std::chrono::seconds(8)});
  ASSERT_TRUE(policy) << policy.error().Text();
  struct Step {
    const char* name;
    bool recreate;  // else Close
  };
  const Step steps[] = {{"Recreate", true}, {"Close", false}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string ip = step.recreate ? "127.0.16.41" : "127.0.16.42";
    SilentRelay relay(ip);
    ASSERT_TRUE(relay.ok());
    auto cfg = LoopbackConfig("sid-stalled");
    cfg.ICETransportPolicy = 1;
    cfg.ICEServers.push_back(sigwire::ICEServer{{"turns:" + ip + ":443?transport=tcp"}, "kivuser", "kivpass"});
    cfg.OutboundPolicy = *policy;
    auto a = NewAgent(nullptr, cfg);
    ASSERT_TRUE(a) << a.error().Text();
    ASSERT_TRUE((*a)->OfferInit("kiv"));
    ASSERT_TRUE(relay.WaitAccepted(std::chrono::seconds(10)));
    const auto start = std::chrono::steady_clock::now();
    if (step.recreate) {
      EXPECT_TRUE((*a)->Recreate());
    } else {
      EXPECT_TRUE((*a)->Close());
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), 3000) << step.name << " waited " << took.count() << " ms for the stalled dial";
    (void)(*a)->Close();
  }
}

}  // namespace
}  // namespace kiv::p2p::transport
