// Bytes through the whole served path of a Stream session, in one run, against two baselines
// moving the same bytes in the same process:
//   served: application, loopback TCP, the client's byte bridge over its stream control channel,
//           the client's agent, the host's agent, the host's Stream bridge (its stream control
//           channel, the credential prelude's socket, the watcher, the session's checks), the
//           stream server's loopback TCP socket, the server;
//   relay:  application, loopback TCP, one relay thread copying to a second loopback TCP
//           connection, the server (1.0 for "relay" ratios);
//   bridges: the two-bridge path of bench_datachannel (b): application, loopback TCP, bridge,
//           channel, bridge, loopback TCP, application (1.0 for "bridges" ratios).
// Each side's figure is the median of kRounds runs on new peers, the three sides' rounds
// interleaved (their order rotating); each ratio is the median of the rounds' own ratios (the
// served run's rate over the same round's baseline run), printed with their lowest and highest. A run moves `total` bytes one way; the time runs from the first byte
// written to the last one read, after the session's set-up (prelude, capabilities).
// Usage: bench_serving [total-bytes]
// No aim is stated for its ratios: the verdict lines at the end print each ratio, its rounds'
// range and both sides' figures without a verdict.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/sync/signal.h"
#include "p2p/bridge/bridge.h"
#include "p2p/bridge/bridge_testing.h"
#include "p2p/ruri/hostbridge.h"
#include "p2p/ruri/streambootstrap_testing.h"
#include "p2p/ruri/streambridge_testing.h"
#include "p2p/ruri/streamcontrol.h"
#include "p2p/streamcredentialv1/streamcredential.h"

#include "bench_agents.h"
#include "bench_timing.h"

namespace {

using namespace kiv;
using namespace kiv::p2p;
namespace sc = streamcredentialv1;
using Steady = std::chrono::steady_clock;

constexpr int kRounds = 9;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_serving: %s\n", what.c_str());
  std::exit(1);
}

double Since(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

// relay: one thread copies from one loopback TCP connection to another.
double RelaySeconds(std::uint64_t total) {
  auto [in_app, in_relay] = bridge::testing::LoopbackPair();
  auto [out_relay, out_app] = bridge::testing::LoopbackPair();
  const auto start = Steady::now();
  std::thread relay([in = in_relay, out = out_relay] {
    std::vector<char> buf(1 << 16);
    for (;;) {
      const ssize_t n = ::recv(in, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::send(out, buf.data() + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) Die("relay send");
        off += w;
      }
    }
    ::shutdown(out, SHUT_WR);
  });
  std::thread writer([fd = in_app, total] { bench::SendAll(fd, total); });
  bench::ReceiveAll(out_app, total);
  const double seconds = Since(start);
  writer.join();
  relay.join();
  for (int fd : {in_app, in_relay, out_relay, out_app}) ::close(fd);
  return seconds;
}

// The stream server's socket as a loopback TCP connection (the delivery's own hands out a socket
// pair); everything else is the test delivery's.
class TCPDelivery final : public ruri::HostStreamCredentials {
 public:
  explicit TCPDelivery(std::shared_ptr<ruri::testing::FakeDelivery> inner) : inner_(std::move(inner)) {}
  ~TCPDelivery() override {
    if (server_end.load() >= 0) ::close(server_end.load());
  }
  Result<sc::Setup> Prepare(const Context& ctx, const sc::Setup& s) override { return inner_->Prepare(ctx, s); }
  Status Publish(const Context& ctx, const sc::Setup& s, const std::shared_ptr<sc::Reservation>& r, bool committed,
                 const std::function<Status()>& send) override {
    return inner_->Publish(ctx, s, r, committed, send);
  }
  Result<std::shared_ptr<sc::Reservation>> Reserve(const Context& ctx, const sc::Setup& s) override {
    return inner_->Reserve(ctx, s);
  }
  Status Retire(const Context& ctx) override { return inner_->Retire(ctx); }
  Result<durable::UniqueFd> TakeSocket(const Context&, const sc::Setup&,
                                       const std::shared_ptr<sc::Reservation>&) override {
    auto [host_end, server] = bridge::testing::LoopbackPair();
    server_end.store(server);
    taken.Fire();
    return durable::UniqueFd(host_end);
  }
  std::atomic<int> server_end{-1};
  sync::Signal taken;

 private:
  std::shared_ptr<ruri::testing::FakeDelivery> inner_;
};

// served: the whole path of a Stream session with its control channel.
double ServedSeconds(std::uint64_t total) {
  bench::LoopbackAgents agents("ruzozar-stream-control/2");
  transport::Agent& client = *agents.client;
  transport::Agent& host = *agents.host;
  auto auth = bridge::testing::AuthorizeSession(client, agents.offer.sdp, host, agents.answer.sdp, SystemClock().Now());
  if (!auth) Die(auth.error().Text());
  auto host_fp = host.LocalCertFingerprint();
  auto client_fp = host.RemoteCertFingerprint();
  if (!host_fp || !client_fp) Die("fingerprints");

  ruri::testing::StreamHost f;
  if (!f.Make(static_cast<std::uint64_t>(host.Gen()))) Die("the served host");
  auto delivery = std::make_shared<TCPDelivery>(f.delivery);
  f.c.StreamCredentials = delivery;
  ruri::testing::StatusBroker broker;
  f.c.StreamControl = broker.Fn();
  ruri::AgentStreamPeer host_peer(host, SystemClock());
  ruri::HostStreamBridgeResult served;
  std::thread serving([&] { served = f.RunOver(host_peer, auth->host); });

  // The client end: the prelude, then its control channel under its byte bridge.
  std::unique_ptr<ruri::StreamDataChannel> prelude = ruri::NewChannelStream(agents.client_ch.rwc);
  if (ruri::testing::RunController(*prelude, f.BindingFor(*host_fp, *client_fp), {}).ready_kind != sc::kKindReady) {
    Die("the prelude");
  }
  const Context ctx = Context::Background();
  ruri::StreamControlSlot slot;
  sync::Signal capabilities;
  auto control = ruri::withClientStreamControl(
      ctx, agents.client_ch.rwc, "stream",
      [&capabilities](const ruri::StreamControlFrame& fr) {
        if (fr.Kind == "stream-capabilities") capabilities.Fire();
      },
      slot, 2);
  auto [bridge_fd, app] = bridge::testing::LoopbackPair();
  bridge::TCPConn client_conn(bridge_fd);
  std::thread client_bridge([&] {
    auto stats = bridge::Bridge(client, auth->client, agents.client_ch.dc.get(), control.get(), &client_conn, {});
    if (!stats) Die(stats.error().Text());
  });
  {
    auto [wait, cancel] = WithTimeout(ctx, std::chrono::seconds(20));
    if (!capabilities.Wait(wait) || !delivery->taken.Wait(wait)) Die("the session did not open");
  }
  const int server = delivery->server_end.load();
  const auto start = Steady::now();
  std::thread writer([fd = app, total] { bench::SendAll(fd, total); });
  bench::ReceiveAll(server, total);
  const double seconds = Since(start);
  writer.join();
  ::shutdown(server, SHUT_WR);
  serving.join();
  client_bridge.join();
  ::close(app);
  if (!served.status) Die("served: " + served.status.error().Text());
  if (!served.stats || served.stats->ChanToConnBytes != total) Die("served: the bytes did not all arrive");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64u << 20;
  std::printf("served path, %llu MiB per run one way, median of %d rounds, the three sides' rounds interleaved\n",
              static_cast<unsigned long long>(total >> 20), kRounds);
  std::vector<double> served, relay, bridges, over_relay, over_bridges;
  for (int r = 0; r < kRounds; ++r) {
    double mbps[3] = {0, 0, 0};
    for (int side = 0; side < 3; ++side) {
      const int which = (side + r) % 3;
      const double s = which == 0 ? ServedSeconds(total) : which == 1 ? RelaySeconds(total) : bench::TwoBridgesSeconds(total);
      mbps[which] = static_cast<double>(total) / s / 1e6;
    }
    served.push_back(mbps[0]);
    relay.push_back(mbps[1]);
    bridges.push_back(mbps[2]);
    over_relay.push_back(mbps[0] / mbps[1]);
    over_bridges.push_back(mbps[0] / mbps[2]);
  }
  std::printf("served  %8.1f MB/s\nrelay   %8.1f MB/s\nbridges %8.1f MB/s\n", bench::Median(served),
              bench::Median(relay), bench::Median(bridges));
  auto range = [](const std::vector<double>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char buf[64];
    std::snprintf(buf, sizeof buf, "rounds %.3f .. %.3f", *lo, *hi);
    return std::string(buf);
  };
  const double b = bench::Median(over_bridges);
  std::printf("served / relay   %.3f (%s; the relay is 1.0)\nserved / bridges %.3f (%s; the two-bridge path is 1.0): "
              "serving costs %.1f%% over it\n",
              bench::Median(over_relay), range(over_relay).c_str(), b, range(over_bridges).c_str(), 100.0 * (1.0 - b));
  auto rate = [](const char* side, const std::vector<double>& v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %.1f MB/s", side, bench::Median(v));
    return std::string(buf);
  };
  bench::PrintVerdict("served / relay", bench::NoAim(), over_relay, rate("served", served), rate("relay", relay));
  bench::PrintVerdict("served / two bridges", bench::NoAim(), over_bridges, rate("served", served),
                      rate("bridges", bridges));
  return 0;
}
