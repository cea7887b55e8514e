// The data channel's throughput, in one run:
//   (a) the project's channel between two agents on loopback against libwebrtc's between two peer
//       connections in one process (npm @roamhq/wrtc, driven by datachannel_peer.js under node),
//       with the same message sizes and the same ceiling: never more than kCeiling bytes sent and
//       not yet read by the receiver. Printed per size: both rates and their ratio.
//   (b) TCP bytes through two bridges over the project's channel (application, loopback TCP,
//       bridge, channel, bridge, loopback TCP, application) against (a)'s raw channel with the
//       bridge's own frame size, printed as the bridge's overhead.
// Every rate is the best of kRounds runs, each on a new pair of agents; a run moves kTotal bytes.
// Usage: bench_datachannel [total-bytes]; the npm peers folder is KIV_TEST_PEERS or
// /opt/kiv-test-peers.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/bridge/bridge.h"
#include "p2p/bridge/bridge_testing.h"
#include "p2p/transport/agent.h"

namespace {

using namespace kiv;
using namespace kiv::p2p;
using Steady = std::chrono::steady_clock;

constexpr std::uint64_t kCeiling = 4 << 20;
constexpr int kRounds = 3;
const std::vector<std::size_t> kSizes = {16384, bridge::kMaxFramePayload + 1};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_datachannel: %s\n", what.c_str());
  std::exit(1);
}

// Two agents on loopback joined directly (candidates handed over as they come), both channels open.
struct Agents {
  std::shared_ptr<transport::Agent> client, host;
  transport::ChannelFaces client_ch, host_ch;
  transport::SessionDescription offer, answer;

  Agents() {
    auto config = [] {
      transport::TransportConfig cfg;
      cfg.SID = bridge::testing::kSid;
      cfg.IncludeLoopback = true;
      if (auto policy = outbound::Policy::New({})) cfg.OutboundPolicy = *policy;
      return cfg;
    };
    auto c = transport::NewAgent(nullptr, config());
    auto h = transport::NewAgent(nullptr, config());
    if (!c || !h) Die("agents");
    client = *c;
    host = *h;
    std::weak_ptr<transport::Agent> to_host = host, to_client = client;
    client->OnLocalCandidate([to_host](const sigwire::ICECandidate& cand) {
      if (auto a = to_host.lock()) (void)a->AddRemoteCandidate(cand);
    });
    host->OnLocalCandidate([to_client](const sigwire::ICECandidate& cand) {
      if (auto a = to_client.lock()) (void)a->AddRemoteCandidate(cand);
    });
    auto o = client->OfferInit("kiv");
    if (!o) Die(o.error().Text());
    offer = *o;
    auto r = host->AcceptOffer(offer);
    if (!r) Die(r.error().Text());
    answer = *r;
    if (!client->HandleAnswer(answer)) Die("answer");
    for (auto* a : {client.get(), host.get()}) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
      if (!a->Ready()->Wait(ctx)) Die("the channel did not open");
    }
    client_ch = *client->Channel();
    host_ch = *host->Channel();
  }
  ~Agents() {
    (void)client->Close();
    (void)host->Close();
  }
};

// How far the receiver has read; the sender waits on it.
struct Progress {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t read = 0;
  void Add(std::uint64_t n) {
    std::lock_guard lock(mu);
    read += n;
    cv.notify_all();
  }
  void WaitRoom(std::uint64_t sent, std::uint64_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return sent - read + n <= kCeiling; });
  }
};

// (a): MB/s of total bytes in messages of `size` over the project's channel.
double RawChannel(std::uint64_t total, std::size_t size) {
  Agents agents;
  Progress progress;
  const Bytes message(size, std::byte{0x5a});
  const auto start = Steady::now();
  std::thread receiver([&] {
    Bytes buf(size);
    std::uint64_t got = 0;
    while (got < total) {
      auto n = agents.host_ch.rwc->Read(buf);
      if (!n) Die("read: " + n.error().Text());
      got += *n;
      progress.Add(*n);
    }
  });
  std::uint64_t sent = 0;
  while (sent < total) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, total - sent));
    progress.WaitRoom(sent, n);
    auto w = agents.client_ch.rwc->Write(ByteView(message.data(), n));
    if (!w) Die("write: " + w.error().Text());
    sent += n;
  }
  receiver.join();
  const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  return static_cast<double>(total) / seconds / 1e6;
}

// (b): MB/s of total TCP bytes carried by two bridges over the project's channel.
double Bridged(std::uint64_t total) {
  Agents agents;
  auto auth = bridge::testing::AuthorizeSession(*agents.client, agents.offer.sdp, *agents.host, agents.answer.sdp,
                                                SystemClock().Now());
  if (!auth) Die(auth.error().Text());
  auto [client_bridge_fd, client_app] = bridge::testing::LoopbackPair();
  auto [host_bridge_fd, host_app] = bridge::testing::LoopbackPair();
  bridge::TCPConn client_conn(client_bridge_fd), host_conn(host_bridge_fd);
  auto run = [](transport::Agent& agent, const bridge::BridgeAuthorization& a, transport::ChannelFaces& ch,
                bridge::TCPConn& conn) {
    auto stats = bridge::Bridge(agent, a, ch.dc.get(), ch.rwc.get(), &conn, {});
    if (!stats) Die(stats.error().Text());
  };
  const auto start = Steady::now();
  std::thread client_bridge([&] { run(*agents.client, auth->client, agents.client_ch, client_conn); });
  std::thread host_bridge([&] { run(*agents.host, auth->host, agents.host_ch, host_conn); });
  std::thread writer([&, fd = client_app] {
    const std::vector<char> piece(1 << 16, 0x5a);
    std::uint64_t sent = 0;
    while (sent < total) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), total - sent));
      ssize_t w = ::send(fd, piece.data(), n, MSG_NOSIGNAL);
      if (w <= 0) Die("send");
      sent += static_cast<std::uint64_t>(w);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::vector<char> buf(1 << 16);
  std::uint64_t got = 0;
  while (got < total) {
    ssize_t n = ::recv(host_app, buf.data(), buf.size(), 0);
    if (n <= 0) Die("recv");
    got += static_cast<std::uint64_t>(n);
  }
  const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  writer.join();
  ::shutdown(host_app, SHUT_WR);
  client_bridge.join();
  host_bridge.join();
  ::close(client_app);
  ::close(host_app);
  return static_cast<double>(total) / seconds / 1e6;
}

// The reference's rates by message size, from the node peer.
std::map<std::size_t, double> Reference(std::uint64_t total) {
  const char* peers = std::getenv("KIV_TEST_PEERS");
  std::string cmd = "NODE_PATH='" + std::string(peers ? peers : "/opt/kiv-test-peers") + "/node_modules' node '" +
                    KIV_BENCH_SOURCE_DIR "/datachannel_peer.js' " + std::to_string(total) + " " +
                    std::to_string(kCeiling) + " " + std::to_string(kRounds);
  for (std::size_t size : kSizes) cmd += " " + std::to_string(size);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) Die("node");
  std::map<std::size_t, double> out;
  char line[256];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::size_t size = 0;
    double mbps = 0;
    if (std::sscanf(line, "mbps %zu %lf", &size, &mbps) == 2) out[size] = mbps;
  }
  if (::pclose(p) != 0 || out.size() != kSizes.size()) Die("the reference peer failed: " + cmd);
  return out;
}

template <class F>
double Best(F&& f) {
  double best = 0;
  for (int r = 0; r < kRounds; ++r) best = std::max(best, f());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64u << 20;
  std::printf("data channel, %llu MiB per run, ceiling %llu MiB in flight, best of %d\n",
              static_cast<unsigned long long>(total >> 20), static_cast<unsigned long long>(kCeiling >> 20), kRounds);
  const auto reference = Reference(total);
  std::map<std::size_t, double> own;
  for (std::size_t size : kSizes) {
    own[size] = Best([&] { return RawChannel(total, size); });
    std::printf("(a) messages of %6zu bytes: own %8.1f MB/s, libwebrtc %8.1f MB/s, ratio %.2fx\n", size, own[size],
                reference.at(size), own[size] / reference.at(size));
  }
  const double bridged = Best([&] { return Bridged(total); });
  const double raw = own[bridge::kMaxFramePayload + 1];
  std::printf("(b) TCP through two bridges: %8.1f MB/s against the raw channel's %8.1f MB/s: overhead %.1f%%\n",
              bridged, raw, 100.0 * (1.0 - bridged / raw));
  return 0;
}
