// Two of the project's agents on loopback joined directly (candidates handed over as they come),
// both channels open: what the link's benchmarks carry their bytes over.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "p2p/bridge/bridge.h"
#include "p2p/bridge/bridge_testing.h"
#include "p2p/outbound/policy.h"
#include "p2p/transport/agent.h"

namespace kiv::bench {

[[noreturn]] inline void AgentsDie(const std::string& what) {
  std::fprintf(stderr, "agents: %s\n", what.c_str());
  std::exit(1);
}

struct LoopbackAgents {
  std::shared_ptr<p2p::transport::Agent> client, host;
  p2p::transport::ChannelFaces client_ch, host_ch;
  p2p::transport::SessionDescription offer, answer;

  // The client offers a channel named `label`; with a TURN URL given (`turn_url`, its user
  // "kivuser" and password "kivpass"), both agents use relay candidates only. A "turns:" relay's
  // certificate is checked against `trust_pem` (the system's roots when it is empty).
  explicit LoopbackAgents(const std::string& label = "kiv", const std::string& turn_url = {},
                          const std::string& trust_pem = {}) {
    namespace transport = p2p::transport;
    auto config = [&turn_url, &trust_pem] {
      transport::TransportConfig cfg;
      cfg.SID = p2p::bridge::testing::kSid;
      cfg.IncludeLoopback = true;
      p2p::outbound::PolicyOptions options;
      if (!trust_pem.empty()) options.TrustRoots = p2p::outbound::RootSet{trust_pem};
      if (auto policy = p2p::outbound::Policy::New(options)) cfg.OutboundPolicy = *policy;
      if (!turn_url.empty()) {
        cfg.ICETransportPolicy = 1;
        cfg.ICEServers.push_back(p2p::sigwire::ICEServer{{turn_url}, "kivuser", "kivpass"});
      }
      return cfg;
    };
    auto c = transport::NewAgent(nullptr, config());
    auto h = transport::NewAgent(nullptr, config());
    if (!c || !h) AgentsDie("agents");
    client = *c;
    host = *h;
    std::weak_ptr<transport::Agent> to_host = host, to_client = client;
    client->OnLocalCandidate([to_host](const p2p::sigwire::ICECandidate& cand) {
      if (auto a = to_host.lock()) (void)a->AddRemoteCandidate(cand);
    });
    host->OnLocalCandidate([to_client](const p2p::sigwire::ICECandidate& cand) {
      if (auto a = to_client.lock()) (void)a->AddRemoteCandidate(cand);
    });
    auto o = client->OfferInit(label);
    if (!o) AgentsDie(o.error().Text());
    offer = *o;
    auto r = host->AcceptOffer(offer);
    if (!r) AgentsDie(r.error().Text());
    answer = *r;
    if (!client->HandleAnswer(answer)) AgentsDie("answer");
    for (auto* a : {client.get(), host.get()}) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
      if (!a->Ready()->Wait(ctx)) AgentsDie("the channel did not open");
    }
    client_ch = *client->Channel();
    host_ch = *host->Channel();
  }
  ~LoopbackAgents() {
    (void)client->Close();
    (void)host->Close();
  }
};

// Writes `total` bytes to the socket in 64 KiB pieces, then shuts its sending side.
inline void SendAll(int fd, std::uint64_t total) {
  const std::vector<char> piece(1 << 16, 0x5a);
  std::uint64_t sent = 0;
  while (sent < total) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), total - sent));
    const ssize_t w = ::send(fd, piece.data(), n, MSG_NOSIGNAL);
    if (w <= 0) AgentsDie("send");
    sent += static_cast<std::uint64_t>(w);
  }
  ::shutdown(fd, SHUT_WR);
}

// Reads until `total` bytes came.
inline void ReceiveAll(int fd, std::uint64_t total) {
  std::vector<char> buf(1 << 16);
  std::uint64_t got = 0;
  while (got < total) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) AgentsDie("recv");
    got += static_cast<std::uint64_t>(n);
  }
}

// Seconds `total` TCP bytes take through two bridges over the project's channel: application,
// loopback TCP, bridge, channel, bridge, loopback TCP, application.
inline double TwoBridgesSeconds(std::uint64_t total) {
  namespace bridge = p2p::bridge;
  LoopbackAgents agents;
  auto auth = bridge::testing::AuthorizeSession(*agents.client, agents.offer.sdp, *agents.host, agents.answer.sdp,
                                                SystemClock().Now());
  if (!auth) AgentsDie(auth.error().Text());
  auto [client_bridge_fd, client_app] = bridge::testing::LoopbackPair();
  auto [host_bridge_fd, host_app] = bridge::testing::LoopbackPair();
  bridge::TCPConn client_conn(client_bridge_fd), host_conn(host_bridge_fd);
  auto run = [](p2p::transport::Agent& agent, const bridge::BridgeAuthorization& a, p2p::transport::ChannelFaces& ch,
                bridge::TCPConn& conn) {
    auto stats = bridge::Bridge(agent, a, ch.dc.get(), ch.rwc.get(), &conn, {});
    if (!stats) AgentsDie(stats.error().Text());
  };
  const auto start = std::chrono::steady_clock::now();
  std::thread client_bridge([&] { run(*agents.client, auth->client, agents.client_ch, client_conn); });
  std::thread host_bridge([&] { run(*agents.host, auth->host, agents.host_ch, host_conn); });
  std::thread writer([&, fd = client_app] { SendAll(fd, total); });
  ReceiveAll(host_app, total);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  writer.join();
  ::shutdown(host_app, SHUT_WR);
  client_bridge.join();
  host_bridge.join();
  ::close(client_app);
  ::close(host_app);
  return seconds;
}

}  // namespace kiv::bench
