// Whole sessions over the real network helpers a client meets: coturn as the only path between
// the peers, and tinyproxy in front of the signalling service.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "p2p/outbound/policy.h"
#include "p2p/outbound/outbound_testing.h"
#include "p2p/ruriclient/session.h"
#include "p2p/ruriclient/session_testing.h"
#include "p2p/signal/fixture_testing.h"

namespace kiv::p2p::ruriclient {
namespace {

using outbound::testing::FixtureProxy;
using outbound::testing::FreePort;
using outbound::testing::StartCoturn;
using outbound::testing::StartCoturnRelay;
using outbound::testing::TestPKI;
using outbound::testing::StartTinyproxy;
using signal::fixture::Service;
using testing::DialLocal;
using testing::EchoServer;
using testing::Recorder;
using testing::ScriptedHost;
using testing::ServiceClient;

// A directory for the helpers' files, removed on destruction.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/kiv-ruri-relay-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path = tmpl;
    EXPECT_FALSE(path.empty());
  }
  ~TempDir() {
    if (!path.empty()) (void)std::system(("rm -rf " + path).c_str());
  }
  std::string path;
};

// The messages of `type` the service got from a client that has completed. Through a proxy
// chain the service learns of the socket's end late, so after the first such message the rest
// are drained with a short wait: the client sent them all before it completed.
std::vector<std::string> OfType(signal::fixture::Session& s, std::string_view type) {
  std::vector<std::string> out;
  while (auto m = s.Next(std::chrono::milliseconds(out.empty() ? 2000 : 300))) {
    if (m->find("\"type\":\"" + std::string(type) + "\"") != std::string::npos) out.push_back(*m);
  }
  return out;
}

struct EchoRun {
  std::vector<State> states;
  std::vector<std::string> errors;
  std::string transport;  // the client's network transport once bytes came back
  ClientStats stats;
  std::vector<std::string> reports;
};

// One session from StartClient to "closed": 256 KiB of random bytes from the local consumer go
// through the client, the peer connection and the host's bridge to an echo server and come back;
// both digests must match. `cfg` is changed by `edit` before the client starts.
void EchoSession(Service& svc, ScriptedHost& host, const std::function<void(ClientConfig&)>& edit, EchoRun& run) {
  EchoServer echo;
  Recorder rec;
  const crypto::Ed25519KeyPair device = crypto::Ed25519Generate();
  ClientConfig cfg = ServiceClient(svc, host.Pub(), device, rec);
  edit(cfg);
  auto client = StartClient(Context::Background(), std::move(cfg));
  ASSERT_TRUE(client) << client.error().Text();
  auto client_session = svc.NextSession();
  ASSERT_TRUE(client_session) << "the client's signalling never reached the service";
  ASSERT_TRUE(host.TakeSession());
  const int local = DialLocal(**client);
  ASSERT_TRUE(host.Answer());
  auto host_bridge = std::async(std::launch::async, [&] {
    return host.Bridge(ByteView(device.public_key.data(), device.public_key.size()), echo, svc.LeasePublicKey());
  });

  Bytes sent(256 * 1024);
  std::mt19937_64 rng(11);
  for (auto& b : sent) b = static_cast<std::byte>(rng());
  auto writer = std::async(std::launch::async, [&] {
    for (std::size_t off = 0; off < sent.size();) {
      const ssize_t w = ::write(local, sent.data() + off, sent.size() - off);
      if (w <= 0) return false;
      off += static_cast<std::size_t>(w);
    }
    return ::shutdown(local, SHUT_WR) == 0;
  });
  Bytes got;
  std::byte buf[65536];
  for (;;) {
    const ssize_t n = ::read(local, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
    if (run.transport.empty()) run.transport = (*client)->NetworkTransport();
  }
  EXPECT_TRUE(writer.get());
  ::close(local);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_EQ(crypto::Sha256(got), crypto::Sha256(sent));
  auto hs = host_bridge.get();
  EXPECT_TRUE(hs) << hs.error().Text();
  ASSERT_TRUE(signal::fixture::Within(std::chrono::seconds(10),
                                      [&] { (void)(*client)->Completion()->Wait(Context::Background()); }));
  run.stats = (*client)->Stats();
  run.states = rec.States();
  run.errors = rec.Errors();
  run.reports = OfType(*client_session, "report");
}

void ExpectClosedOnceLast(const std::vector<State>& states) {
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), State::kSignaling);
  EXPECT_EQ(states.back(), State::kClosed);
  EXPECT_EQ(std::count(states.begin(), states.end(), State::kClosed), 1);
}

// The first IPv4 address of an interface that is up and not loopback. The client's agent
// gathers on such interfaces only, so a relay it can reach must listen there.
std::string MachineAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string out;
  for (ifaddrs* i = list; i != nullptr && out.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN];
    const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) != nullptr) out = text;
  }
  ::freeifaddrs(list);
  return out;
}

// Relay candidates only, with the TURN block the service hands out: coturn is the only path
// between the client and the host; the bytes cross it both ways intact, the client reports
// "connected-relay" (never "connected-direct") and names the path "ruri-relay-forced".
TEST(ForcedRelaySession, BytesCrossCoturnBothWays) {
  TempDir dir;
  const std::string ip = MachineAddress();
  ASSERT_FALSE(ip.empty()) << "no interface but loopback to run a relay on";
  const uint16_t port = FreePort(ip);
  auto turn = StartCoturnRelay(ip, port, "relayuser", "relay-pass-41", dir.path);
  ASSERT_TRUE(turn->started());
  const std::string url = "turn:" + ip + ":" + std::to_string(port) + "?transport=udp";
  signal::fixture::Options options;
  options.turn = {{url}, "relayuser", "relay-pass-41"};
  Service svc(options);
  ScriptedHost host(svc);
  ASSERT_TRUE(svc.NextSession());
  host.SetTransport([&](transport::TransportConfig& cfg) {
    cfg.ICETransportPolicy = 1;
    cfg.ICEServers.push_back(sigwire::ICEServer{{url}, "relayuser", "relay-pass-41"});
  });
  EchoRun run;
  ASSERT_NO_FATAL_FAILURE(EchoSession(svc, host, [](ClientConfig& c) { c.ICETransportPolicy = 1; }, run))
      << turn->Output();

  EXPECT_EQ(run.transport, "ruri-relay-forced");
  ExpectClosedOnceLast(run.states);
  const auto connecting = std::find(run.states.begin(), run.states.end(), State::kConnecting);
  const auto relay = std::find(run.states.begin(), run.states.end(), State::kConnectedRelay);
  EXPECT_TRUE(connecting < relay && relay != run.states.end());
  EXPECT_EQ(std::count(run.states.begin(), run.states.end(), State::kConnectedDirect), 0);
  EXPECT_TRUE(run.errors.empty()) << run.errors.front();
  EXPECT_EQ(run.stats.LocalCandidateType, "relay");
  EXPECT_EQ(run.stats.RemoteCandidateType, "relay");
  EXPECT_EQ(run.stats.ConnToChanBytes, 256u * 1024);
  EXPECT_EQ(run.stats.ChanToConnBytes, 256u * 1024);
  ASSERT_EQ(run.reports.size(), 1u);
  EXPECT_NE(run.reports[0].find(R"("outcome":"bridge-closed")"), std::string::npos) << run.reports[0];
  // coturn saw the client's allocation made with the service's credentials.
  EXPECT_TRUE(turn->WaitForOutput("user <relayuser>: incoming packet ALLOCATE processed, success", 5000)) << turn->Output();
}

constexpr const char* kProxyIP = "127.0.18.3";

// The client's signalling goes through tinyproxy with Basic credentials (CONNECT to the
// service's name, which only the proxy chain resolves), and the session runs end to end.
TEST(ProxiedSignallingSession, SignallingCrossesTinyproxysConnect) {
  TempDir dir;
  Service svc;
  ScriptedHost host(svc);
  ASSERT_TRUE(svc.NextSession());
  FixtureProxy names(kProxyIP);
  const std::string service_at = svc.URL().substr(std::string("wss://").size(), svc.URL().find("/signal") - 6);
  names.Map("signal.test:443", service_at);
  const uint16_t port = FreePort(kProxyIP);
  auto tinyproxy = StartTinyproxy(kProxyIP, port, "sigproxy", "sig-pass-58", names.Address(), dir.path);
  ASSERT_TRUE(tinyproxy->started());
  auto policy = outbound::Policy::New({.HTTPSProxy = "http://sigproxy:sig-pass-58@" + std::string(kProxyIP) + ":" +
                                                     std::to_string(port),
                                       .TrustRoots = outbound::RootSet{svc.RootPEM()}});
  ASSERT_TRUE(policy) << policy.error().Text();
  EchoRun run;
  ASSERT_NO_FATAL_FAILURE(EchoSession(svc, host,
                                      [&](ClientConfig& c) {
                                        c.SignalURL = "wss://signal.test/signal";
                                        c.OutboundPolicy = *policy;
                                      },
                                      run))
      << tinyproxy->Output();
  const auto requests = names.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("CONNECT signal.test:443 ", 0), 0u) << requests[0];
  EXPECT_EQ(run.transport, "ruri-direct");
  ExpectClosedOnceLast(run.states);
  EXPECT_TRUE(run.errors.empty()) << run.errors.front();
  ASSERT_EQ(run.reports.size(), 1u);
}

// Strict proxy-only: the signalling and the one relay the plan keeps (TURN over TLS on port 443,
// the service's TURN block) both go through tinyproxy's CONNECT; the session runs through coturn.
TEST(ProxiedSignallingSession, StrictProxyOnlyRunsSignallingAndRelayThroughTinyproxy) {
  TestPKI pki;
  const std::string relay_ip = "127.0.18.4";
  auto leaf = pki.Issue({"relay.test"}, {});
  auto turn = StartCoturn(relay_ip, leaf, "relayuser", "relay-pass-41", pki.dir());
  ASSERT_TRUE(turn->started());
  signal::fixture::Options options;
  options.turn = {{"turns:relay.test:443?transport=tcp"}, "relayuser", "relay-pass-41"};
  Service svc(options);
  ScriptedHost host(svc);
  ASSERT_TRUE(svc.NextSession());
  FixtureProxy names(kProxyIP);
  const std::string service_at = svc.URL().substr(std::string("wss://").size(), svc.URL().find("/signal") - 6);
  names.Map("signal.test:443", service_at);
  names.Map("relay.test:443", relay_ip + ":443");
  const uint16_t port = FreePort(kProxyIP);
  auto tinyproxy = StartTinyproxy(kProxyIP, port, "sigproxy", "sig-pass-58", names.Address(), pki.dir());
  ASSERT_TRUE(tinyproxy->started());
  auto policy = outbound::Policy::New({.HTTPSProxy = "http://sigproxy:sig-pass-58@" + std::string(kProxyIP) + ":" +
                                                     std::to_string(port),
                                       .StrictProxyOnly = true,
                                       .TrustRoots = outbound::RootSet{svc.RootPEM() + pki.ca_pem()}});
  ASSERT_TRUE(policy) << policy.error().Text();
  EchoRun run;
  ASSERT_NO_FATAL_FAILURE(EchoSession(svc, host,
                                      [&](ClientConfig& c) {
                                        c.SignalURL = "wss://signal.test/signal";
                                        c.OutboundPolicy = *policy;
                                        c.StrictProxyOnly = true;
                                      },
                                      run))
      << tinyproxy->Output() << turn->Output();
  EXPECT_EQ(run.transport, "ruri-relay");
  ExpectClosedOnceLast(run.states);
  EXPECT_EQ(std::count(run.states.begin(), run.states.end(), State::kConnectedRelay), 1);
  EXPECT_EQ(std::count(run.states.begin(), run.states.end(), State::kConnectedDirect), 0);
  EXPECT_TRUE(run.errors.empty()) << run.errors.front();
  EXPECT_EQ(run.stats.LocalCandidateType, "relay");
  auto requests = names.Requests();
  std::sort(requests.begin(), requests.end());
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].rfind("CONNECT relay.test:443 ", 0), 0u) << requests[0];
  EXPECT_EQ(requests[1].rfind("CONNECT signal.test:443 ", 0), 0u) << requests[1];
}

// tinyproxy refuses a tunnel without credentials (407) or with wrong ones (401): the client's start
// reports the proxy's refusal once as a terminal outbound error, redacted, ends "closed" and
// never reaches the service.
TEST(ProxiedSignallingSession, AProxyRefusalEndsTheClient) {
  TempDir dir;
  Service svc;
  FixtureProxy names(kProxyIP);
  const std::string service_at = svc.URL().substr(std::string("wss://").size(), svc.URL().find("/signal") - 6);
  names.Map("signal.test:443", service_at);
  const uint16_t port = FreePort(kProxyIP);
  auto tinyproxy = StartTinyproxy(kProxyIP, port, "sigproxy", "sig-pass-58", names.Address(), dir.path);
  ASSERT_TRUE(tinyproxy->started());
  struct Case {
    const char* name;
    std::string userinfo;
    const Error* want;
  };
  const Case cases[] = {{"no credentials", "", &outbound::ErrProxyAuthRequired()},
                        {"wrong password", "sigproxy:not-the-pass-77@", &outbound::ErrProxyUnavailable()}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto policy = outbound::Policy::New({.HTTPSProxy = "http://" + tc.userinfo + kProxyIP + ":" + std::to_string(port),
                                         .TrustRoots = outbound::RootSet{svc.RootPEM()}});
    ASSERT_TRUE(policy) << policy.error().Text();
    Recorder rec;
    std::mutex mu;
    std::vector<Error> terminal;
    const crypto::Ed25519KeyPair device = crypto::Ed25519Generate();
    ClientConfig cfg = ServiceClient(svc, Bytes(32, std::byte{7}), device, rec);
    cfg.SignalURL = "wss://signal.test/signal";
    cfg.OutboundPolicy = *policy;
    cfg.OnTerminalOutbound = [&](const Error& e) {
      std::lock_guard lock(mu);
      terminal.push_back(e);
    };
    auto client = StartClient(Context::Background(), std::move(cfg));
    ASSERT_TRUE(client) << client.error().Text();
    ASSERT_TRUE(signal::fixture::Within(std::chrono::seconds(10),
                                        [&] { (void)(*client)->Completion()->Wait(Context::Background()); }));
    {
      std::lock_guard lock(mu);
      ASSERT_EQ(terminal.size(), 1u);
      EXPECT_TRUE(terminal[0].SameAs(*tc.want)) << terminal[0].Text();
      EXPECT_EQ(terminal[0].Text().find("not-the-pass-77"), std::string::npos) << terminal[0].Text();
    }
    const auto errors = rec.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("signaling: ", 0), 0u) << errors[0];
    EXPECT_EQ(errors[0].find("not-the-pass-77"), std::string::npos) << errors[0];
    ExpectClosedOnceLast(rec.States());
  }
  EXPECT_EQ(svc.Accepted(), 0u) << "no tunnel reached the service";
  EXPECT_TRUE(names.Requests().empty());
}

}  // namespace
}  // namespace kiv::p2p::ruriclient
