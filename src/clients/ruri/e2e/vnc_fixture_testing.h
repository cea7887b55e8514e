// The link path to a VNC desktop as one gtest fixture, for the end-to-end tests and the
// benchmark: the test signalling service, x11vnc on Xvfb, kiv-link paired by the legacy or the
// access-device ceremony and then serving, and the desktop client's gate, owned endpoint and RFB
// client; a second fixture adds coturn and takes relay candidates only.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/durable/test_dir.h"
#include "base/encoding/encoding.h"
#include "clients/rfbproxy/client.h"
#include "clients/rfbproxy/xvnc_testing.h"
#include "clients/ruri/custody_testing.h"
#include "clients/ruri/e2e/e2e_testing.h"
#include "clients/ruri/gate.h"
#include "clients/ruri/owned.h"
#include "clients/ruri/owned_testing.h"
#include "clients/ruri/pairing.h"
#include "p2p/outbound/outbound_testing.h"
#include "p2p/outbound/policy.h"
#include "p2p/signal/fixture_testing.h"

#ifndef KIV_LINK
#error "KIV_LINK names the kiv-link program"
#endif

namespace kiv::clients::ruri::e2e {

namespace fx = p2p::signal::fixture;
using durable::testing::TestDir;
using namespace std::chrono_literals;

// The principal the test signalling service puts in every session's lease.
constexpr std::string_view kPrincipal = fx::kSessionPrincipal;
// The VNC password of the host's x11vnc: over the link the RFB client takes VNC authentication only.
constexpr std::string_view kVncPassword = "e2e-pass";

inline fx::Options ServiceOptions() {
  fx::Options o;
  o.access_receipts = true;
  o.access_proof_with_lease_key = true;
  o.answer_lease_renew = true;
  o.access_management = true;
  return o;
}

inline std::string Member(const boost::json::object& o, std::string_view name) {
  auto it = o.find(name);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}

inline ::testing::AssertionResult SameImage(const e2e::Image& got, const e2e::Image& want) {
  if (want.rgb.empty()) return ::testing::AssertionFailure() << "xwd read nothing";
  if (got.width != want.width || got.height != want.height) {
    return ::testing::AssertionFailure() << got.width << "x" << got.height << " against " << want.width << "x"
                                         << want.height;
  }
  for (std::size_t i = 0; i < want.rgb.size(); ++i) {
    if (got.rgb[i] != want.rgb[i]) {
      const std::size_t px = i / 3;
      return ::testing::AssertionFailure() << "pixel (" << px % static_cast<std::size_t>(want.width) << ", "
                                           << px / static_cast<std::size_t>(want.width) << ") differs";
    }
  }
  return ::testing::AssertionSuccess();
}

// The image within `max_step` of the truth in every channel of every pixel, and within
// `max_mean` on average: for a consumer that stores a lossy format.
inline ::testing::AssertionResult NearImage(const e2e::Image& got, const e2e::Image& want, int max_step,
                                            double max_mean) {
  if (want.rgb.empty()) return ::testing::AssertionFailure() << "xwd read nothing";
  if (got.width != want.width || got.height != want.height) {
    return ::testing::AssertionFailure() << got.width << "x" << got.height << " against " << want.width << "x"
                                         << want.height;
  }
  double total = 0;
  int largest = 0;
  for (std::size_t i = 0; i < want.rgb.size(); ++i) {
    const int step = std::abs(int{got.rgb[i]} - int{want.rgb[i]});
    total += step;
    largest = std::max(largest, step);
    if (step > max_step) {
      const std::size_t px = i / 3;
      return ::testing::AssertionFailure() << "pixel (" << px % static_cast<std::size_t>(want.width) << ", "
                                           << px / static_cast<std::size_t>(want.width) << ") differs by " << step;
    }
  }
  const double mean = total / static_cast<double>(want.rgb.size());
  if (mean > max_mean) return ::testing::AssertionFailure() << "mean difference " << mean;
  return ::testing::AssertionSuccess() << "largest difference " << largest << ", mean " << mean;
}

// The seconds each step of a connect took, for the benchmark.
struct ConnectPhases {
  double resolve = 0, open = 0, rfb = 0;
};

class RuriVncEndToEnd : public testing::CustodyFixture {
 protected:
  // The host's screen is width × height.
  explicit RuriVncEndToEnd(int width = 320, int height = 240) : width_(width), height_(height) {}

  void SetUp() override {
    CustodyFixture::SetUp();
    fx::Options options = ServiceOptions();
    options.turn = turn_;
    Adjust(options);
    signal_ = std::make_unique<fx::Service>(std::move(options));
    ASSERT_TRUE(vnc_.ok());
    ASSERT_EQ(::access("/usr/bin/xwd", X_OK), 0) << "xwd (x11-apps) is required";
    std::ofstream(roots_) << signal_->RootPEM();
    // kiv-link trusts the service through the process environment, as a host does.
    ASSERT_EQ(::setenv("SSL_CERT_FILE", roots_.c_str(), 1), 0);
    std::ofstream(config_) << R"({"signalUrl":")" << signal_->URL() << R"(","stateDir":")" << (dir_ / "state")
                           << R"(","environment":"prod","targets":{"vnc":)" << TargetPort()
                           << R"(},"enabledTargets":["vnc"],"lease":{"issuer":")" << fx::Options{}.issuer
                           << R"(","kid":")" << fx::Service::kLeaseKID << R"(","pubBase64":")"
                           << encoding::Base64Encode(signal_->LeasePublicKey()) << R"("}})";
    env_.SignalURL = signal_->URL();
    env_.OutboundPolicy = fx::Trusting(*signal_);
    env_.StunURLs = std::vector<std::string>{};
    env_.Lease = {fx::Options{}.issuer, fx::Service::kLeaseKID, signal_->LeasePublicKey(), std::nullopt};
    tokens_->next = NewLease();
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    EXPECT_TRUE(testing::Eventually([] { return OwnedEndpoint::RunningTasks() == 0; }));
    CustodyFixture::TearDown();
  }

  // What a fixture changes in the service's options before it starts.
  virtual void Adjust(fx::Options&) {}
  // The host's VNC target kiv-link serves, and the X display behind it.
  virtual uint16_t TargetPort() const { return vnc_.port(); }
  virtual std::string TargetDisplay() const { return vnc_.display(); }
  virtual rfbproxy::testing::XScreen& Screen() { return screen_; }

  std::shared_ptr<testing::CountingLease> NewLease() {
    return std::make_shared<testing::CountingLease>(std::string(kPrincipal), SystemClock().Now() + 1h);
  }

  std::future<Result<PairOutcome>> StartPairing(std::string code) {
    code_ = std::move(code);
    Result<std::shared_ptr<Pairing>> made = Pairing::NewPairing(tokens_, custody_, env_);
    EXPECT_TRUE(made) << made.error().Text();
    pairing_ = made ? *made : nullptr;
    return std::async(std::launch::async, [this]() -> Result<PairOutcome> {
      if (!pairing_) return Fail(Error::New("no pairing"));
      PairRequest request;
      request.Operation = testing::kOperation;
      request.Code = std::span<std::byte>(reinterpret_cast<std::byte*>(code_.data()), code_.size());
      request.DeviceLabel = "Desk";
      return pairing_->Run(Context::Background(), authority_, std::move(request));
    });
  }

  // The legacy ceremony: kiv-link pair with its single-device window; the test plays the part of
  // the service this fixture leaves out (the window's "register-ok" and the closing "pair-ok").
  std::optional<PairOutcome> PairLegacy() {
    e2e::LinkProcess pair(KIV_LINK, {"pair", "--config", config_, "--access-devices=false", "--label", "Desk"});
    EXPECT_TRUE(pair.started());
    std::shared_ptr<fx::Session> host = signal_->NextSession(30s);
    if (!host) {
      ADD_FAILURE() << "kiv-link pair did not reach the service: " << pair.Output();
      return std::nullopt;
    }
    boost::json::object reg = boost::json::parse(host->Next(30s).value_or("{}")).as_object();
    EXPECT_EQ(Member(reg, "type"), "register-pairing-window");
    const std::string rendezvous = Member(reg, "rendezvous"), host_id = Member(reg, "hostId");
    host->Send(boost::json::serialize(boost::json::object{{"v", 1}, {"type", "register-ok"}, {"hostId", host_id}}));
    std::optional<std::size_t> at = pair.WaitFor("Pairing code: ");
    if (!at) {
      ADD_FAILURE() << "no code shown: " << pair.Output();
      return std::nullopt;
    }
    auto run = StartPairing(pair.LineAt(*at + 14));
    std::shared_ptr<fx::Session> device = signal_->NextSession(30s);
    EXPECT_TRUE(device);
    for (std::optional<std::string> m; (m = host->Next(30s));) {
      if (Member(boost::json::parse(*m).as_object(), "type") != "pair-claim-accept") continue;
      const std::string ok = boost::json::serialize(
          boost::json::object{{"v", 1}, {"type", "pair-ok"}, {"rendezvous", rendezvous}, {"hostId", host_id}});
      host->Send(ok);
      if (device) device->Send(ok);
      break;
    }
    EXPECT_EQ(pair.Wait(), 0) << pair.Output();
    return Finish(run);
  }

  // Enrolment as an access device needs a custody that protects its keys: over the user-scope
  // root in the vault's data root, as the client keeps it.
  bool UseProtectedCustody() {
    std::shared_ptr<vault::devicekey::DeviceKeyProtection> protection = UserScopeProtection();
    if (!protection) return false;
    Result<std::shared_ptr<VaultCustody>> protected_custody = VaultCustody::NewProtectedVaultCustody(
        NewServiceVaultPort(testing::CustodyFixture::service_, epoch_), fences_, protection);
    if (!protected_custody) return false;
    custody_ = *protected_custody;
    env_.EnrollmentMode = 2;
    return true;
  }

  // The pairing code kiv-link pair shows for an access device ("Add access device:
  // XXXX-XXXX-XXXX (expires ...)"), once it shows it; none when it did not.
  static std::optional<std::string> AccessDeviceCode(e2e::LinkProcess& pair) {
    std::optional<std::size_t> at = pair.WaitFor("Add access device: ");
    if (!at) return std::nullopt;
    return pair.LineAt(*at + 19).substr(0, 14);
  }

  // The operator's approval at kiv-link pair: the token its prompt shows ("Type approve <token>")
  // typed until the host commits the device. False when no prompt showed.
  static bool TypeApproval(e2e::LinkProcess& pair) {
    std::optional<std::size_t> prompt = pair.WaitFor("Type approve ");
    if (!prompt) return false;
    // A token typed before kiv-link showed its prompt is asked for again: type it once more.
    const std::string token = pair.LineAt(*prompt + 5).substr(0, 40);
    std::size_t seen = *prompt;
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(pair.Type(token + "\n"));
      std::optional<std::size_t> again = pair.WaitFor("again after the prompt", seen, 5'000);
      if (!again || pair.WaitFor("Host device action committed", 0, 0)) break;
      seen = *again + 1;
    }
    return true;
  }

  // The access-device ceremony: kiv-link pair's default window, the device enrolled once the
  // operator types the approval token kiv-link shows.
  std::optional<PairOutcome> PairAccessDevice() {
    e2e::LinkProcess pair(KIV_LINK, {"pair", "--config", config_, "--label", "Desk"});
    EXPECT_TRUE(pair.started());
    std::optional<std::string> code = AccessDeviceCode(pair);
    if (!code) {
      ADD_FAILURE() << "no code shown: " << pair.Output();
      return std::nullopt;
    }
    auto run = StartPairing(std::move(*code));
    if (!TypeApproval(pair)) {
      ADD_FAILURE() << "no approval prompt: " << pair.Output();
      return std::nullopt;
    }
    EXPECT_EQ(pair.Wait(), 0) << pair.Output();
    EXPECT_NE(pair.Output().find("Host device action committed"), std::string::npos) << pair.Output();
    return Finish(run);
  }

  std::optional<PairOutcome> Finish(std::future<Result<PairOutcome>>& run) {
    if (run.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the pairing did not end";
      return std::nullopt;
    }
    Result<PairOutcome> r = run.get();
    if (!r) {
      ADD_FAILURE() << "pairing: " << r.error().Text();
      return std::nullopt;
    }
    EXPECT_EQ(r->Targets, std::vector<std::string>{"vnc"});
    EXPECT_TRUE(code_.find_first_not_of('\0') == std::string::npos) << "the code was not wiped";
    return *r;
  }

  // kiv-link run serving the paired host, once the service has its registration.
  std::unique_ptr<e2e::LinkProcess> Serve(bool access_devices) {
    std::vector<std::string> args = {"run", "--console", "--config", config_};
    if (!access_devices) args.push_back("--access-devices=false");
    auto run = std::make_unique<e2e::LinkProcess>(KIV_LINK, args);
    // Connections of earlier ceremonies may still be queued: the run's is the one that registers.
    while (std::shared_ptr<fx::Session> host = signal_->NextSession(30s)) {
      for (std::optional<std::string> m; (m = host->Next(30s));) {
        if (Member(boost::json::parse(*m).as_object(), "type") == "register") {
          host_run_ = host;
          return run;
        }
      }
    }
    ADD_FAILURE() << "kiv-link run did not register: " << run->Output();
    return nullptr;
  }

  std::shared_ptr<Gate> NewGate() {
    Result<std::shared_ptr<Gate>> g = Gate::NewGate(env_, tokens_, custody_, fences_);
    EXPECT_TRUE(g) << g.error().Text();
    return g ? *g : nullptr;
  }

  struct Connected {
    std::shared_ptr<OwnedEndpoint> endpoint;
    std::shared_ptr<rfbproxy::Remote> remote;
    std::string host_id;
  };
  // The RFB client's options for the host's x11vnc: VNC authentication with its password.
  static rfbproxy::Options VncOptions(std::string_view policy) {
    rfbproxy::Options o;
    o.Policy = std::string(policy);
    o.RequireVNCAuth = true;
    o.HasPassword = true;
    o.PasswordProvider = [](const Context&) {
      return rfbproxy::PasswordGrant{Secret(Bytes(reinterpret_cast<const std::byte*>(kVncPassword.data()),
                                                  reinterpret_cast<const std::byte*>(kVncPassword.data()) + kVncPassword.size())),
                                     [] {}, Ok()};
    };
    return o;
  }
  // Resolve, Open and the RFB handshake through the endpoint, within the session's context.
  // With `opened`, the endpoint is handed there once open and left to the caller when the
  // handshake fails; otherwise a failed handshake closes it.
  Result<Connected> Connect(const Context& session, const std::shared_ptr<Gate>& gate, const std::string& ruri_ref,
                            ConnectPhases* phases = nullptr, std::shared_ptr<OwnedEndpoint>* opened = nullptr) {
    using Clock = std::chrono::steady_clock;
    auto since = [](Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); };
    ConnectPhases seen;
    profile::RuriTarget t;
    t.KindValue = "ruri";
    t.DeviceID = ruri_ref;
    t.Tag = "vnc";
    Clock::time_point step = Clock::now();
    Gate::Resolution r = gate->Resolve(session, kPrincipal, t);
    if (!r.status) return Fail(r.status.error());
    seen.resolve = since(step);
    step = Clock::now();
    Result<std::shared_ptr<OwnedEndpoint>> ep = OwnedEndpoint::Open(session, gate, authority_, r.peer, NewLease());
    if (!ep) return Fail(ep.error());
    if (opened != nullptr) *opened = *ep;
    seen.open = since(step);
    step = Clock::now();
    Result<std::shared_ptr<rfbproxy::Remote>> remote =
        rfbproxy::ConnectOverRuri(session, *ep, VncOptions(rfbproxy::kPolicyRequire));
    if (!remote) {
      if (opened == nullptr) (*ep)->Close();
      return Fail(remote.error());
    }
    seen.rfb = since(step);
    if (phases != nullptr) *phases = seen;
    return Connected{*ep, *remote, r.peer.hostID};
  }

  // Resolve and Open alone: the endpoint a consumer of the caller's choosing dials.
  Result<std::shared_ptr<OwnedEndpoint>> OpenEndpoint(const Context& session, const std::shared_ptr<Gate>& gate,
                                                      const std::string& ruri_ref) {
    profile::RuriTarget t;
    t.KindValue = "ruri";
    t.DeviceID = ruri_ref;
    t.Tag = "vnc";
    Gate::Resolution r = gate->Resolve(session, kPrincipal, t);
    if (!r.status) return Fail(r.status.error());
    return OwnedEndpoint::Open(session, gate, authority_, r.peer, NewLease());
  }

  // Asks for updates (the first in full) until the frame equals the screen as xwd reads it.
  // x11vnc polls the X server for changes, so a change may reach its copy of the screen, and
  // the client, over a few updates.
  static ::testing::AssertionResult ReachesScreen(const Context& session, e2e::FrameReader& reader, bool incremental,
                                                  const e2e::Image& truth) {
    ::testing::AssertionResult same = ::testing::AssertionFailure() << "no update";
    for (int i = 0; i < 100 && !same; ++i) {
      if (Status s = reader.Request(session, incremental || i > 0); !s) return ::testing::AssertionFailure() << s.error().Text();
      if (Status s = reader.NextUpdate(session); !s) return ::testing::AssertionFailure() << s.error().Text();
      same = SameImage(reader.Committed(), truth);
    }
    return same;
  }

  // The frame equals the screen painted before the connect; then a repainted region arrives in
  // incremental updates and the frame equals the new screen.
  void FramesEqualTheScreen(const Context& session, rfbproxy::Remote& remote, unsigned seed) {
    EXPECT_EQ(remote.Init.Width, width_);
    EXPECT_EQ(remote.Init.Height, height_);
    EXPECT_EQ(remote.Security.TransportType, rfbproxy::kTransportRuri);
    e2e::FrameReader reader(remote);
    ASSERT_TRUE(reader.Start(session));
    EXPECT_TRUE(ReachesScreen(session, reader, false, e2e::ReadXwd(TargetDisplay())));
    Screen().PaintRandom(seed + 1, 40, 30, 120, 90);
    EXPECT_TRUE(ReachesScreen(session, reader, true, e2e::ReadXwd(TargetDisplay())));
  }

  void ConnectAndSee(const std::string& ruri_ref, unsigned seed, const std::string& transport) {
    std::shared_ptr<Gate> gate = NewGate();
    ASSERT_TRUE(gate);
    Screen().PaintRandom(seed, 0, 0, width_, height_);
    std::pair<Context, Canceler> session = WithCancel(Context::Background());
    Result<Connected> c = Connect(session.first, gate, ruri_ref);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->endpoint->Protocol(), "vnc");
    EXPECT_TRUE(gate->HasLive(kPrincipal, c->host_id));
    EXPECT_EQ(c->endpoint->NetworkStatus().transport, transport);
    FramesEqualTheScreen(session.first, *c->remote, seed);
    EXPECT_TRUE(c->remote->Close());
    EXPECT_TRUE(c->endpoint->Close());
    session.second();
  }

  const int width_, height_;
  std::unique_ptr<fx::Service> signal_;
  rfbproxy::testing::X11vnc vnc_{width_, height_, {}, std::string(kVncPassword)};
  rfbproxy::testing::XScreen screen_{vnc_.display()};
  TestDir dir_;
  const std::string roots_ = dir_ / "roots.pem";
  const std::string config_ = dir_ / "ruzozar.json";
  Environment env_;
  std::shared_ptr<testing::ScriptedTokens> tokens_ = std::make_shared<testing::ScriptedTokens>();
  std::shared_ptr<Pairing> pairing_;
  std::string code_;
  std::shared_ptr<fx::Session> host_run_;
  fx::Options::Turn turn_;  // the TURN block the service hands out, none by default
};

// The first IPv4 address of an interface other than loopback (coturn does not relay to
// loopback peers), or empty.
inline std::string MachineAddress() {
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

// The client takes relay candidates only, with the TURN block the service hands out: coturn
// is the one path between the client and kiv-link.
class RuriVncRelayEndToEnd : public RuriVncEndToEnd {
 protected:
  explicit RuriVncRelayEndToEnd(int width = 320, int height = 240) : RuriVncEndToEnd(width, height) {}

  void SetUp() override {
    const std::string ip = MachineAddress();
    ASSERT_FALSE(ip.empty()) << "no interface but loopback to run a relay on";
    const uint16_t port = p2p::outbound::testing::FreePort(ip);
    coturn_ = p2p::outbound::testing::StartCoturnRelay(ip, port, "relayuser", "relay-pass-36", turn_dir_.path());
    ASSERT_TRUE(coturn_ && coturn_->started()) << "coturn did not start";
    turn_ = {{"turn:" + ip + ":" + std::to_string(port) + "?transport=udp"}, "relayuser", "relay-pass-36"};
    RuriVncEndToEnd::SetUp();
    env_.ICETransportPolicy = kICERelayOnly;
  }
  TestDir turn_dir_;
  std::unique_ptr<p2p::outbound::testing::Process> coturn_;
};

// TigerVNC's Xvnc as the host's VNC target instead of x11vnc, with VNC authentication and the
// same password.
class RuriXvncEndToEnd : public RuriVncEndToEnd {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvnc_.ok()) << "Xvnc (tigervnc-standalone-server) did not start";
    ASSERT_TRUE(xscreen_.ok()) << "no X connection to Xvnc's display";
    RuriVncEndToEnd::SetUp();
  }
  uint16_t TargetPort() const override { return xvnc_.port(); }
  std::string TargetDisplay() const override { return xvnc_.display(); }
  rfbproxy::testing::XScreen& Screen() override { return xscreen_; }

  rfbproxy::testing::Xvnc xvnc_{{.security_types = "VncAuth", .password = std::string(kVncPassword), .width = width_,
                                 .height = height_}};
  rfbproxy::testing::XScreen xscreen_{xvnc_.display()};
};

// Strict proxy only: the client's signalling and its relay go through tinyproxy (Basic
// credentials, CONNECT to port 443 only) and nowhere else. The names the client dials are known
// to the proxy chain only (a small resolving proxy behind tinyproxy), so a direct dial finds
// nothing; the one relay is coturn's TURN over TLS on port 443 of the machine's address (coturn
// relays from there to kiv-link's candidates). kiv-link reaches the service directly, as a host
// on another network would.
class RuriVncStrictProxyEndToEnd : public RuriVncEndToEnd {
 protected:
  static constexpr const char* kProxyIP = "127.0.36.3";

  void SetUp() override {
    relay_ip_ = MachineAddress();
    ASSERT_FALSE(relay_ip_.empty()) << "no interface but loopback to run a relay on";
    relay_leaf_ = pki_.Issue({"relay.test"}, {});
    coturn_ = p2p::outbound::testing::StartCoturn(relay_ip_, relay_leaf_, "relayuser", "relay-pass-36", pki_.dir());
    ASSERT_TRUE(coturn_ && coturn_->started()) << "coturn did not start";
    turn_ = {{"turns:relay.test:443?transport=tcp"}, "relayuser", "relay-pass-36"};
    RuriVncEndToEnd::SetUp();
    if (HasFatalFailure()) return;
    names_ = std::make_unique<p2p::outbound::testing::FixtureProxy>(kProxyIP);
    ASSERT_NE(names_->port(), 0);
    const std::string url = signal_->URL();  // wss://127.0.0.1:port/signal
    const std::size_t host_at = url.find("://") + 3;
    names_->Map("signal.test:443", url.substr(host_at, url.find('/', host_at) - host_at));
    names_->Map("relay.test:443", relay_ip_ + ":443");
    const uint16_t port = p2p::outbound::testing::FreePort(kProxyIP);
    tinyproxy_ = p2p::outbound::testing::StartTinyproxy(kProxyIP, port, "sigproxy", "proxy-pass-36",
                                                        names_->Address(), pki_.dir());
    ASSERT_TRUE(tinyproxy_ && tinyproxy_->started());
    Result<p2p::outbound::Policy> policy = p2p::outbound::Policy::New(
        {.HTTPSProxy = "http://sigproxy:proxy-pass-36@" + std::string(kProxyIP) + ":" + std::to_string(port),
         .TrustRoots = p2p::outbound::RootSet{signal_->RootPEM() + pki_.ca_pem()}});
    ASSERT_TRUE(policy) << policy.error().Text();
    env_.SignalURL = "wss://signal.test/signal";
    Result<Environment> strict = env_.WithNetwork(true, *policy);
    ASSERT_TRUE(strict) << strict.error().Text();
    env_ = *strict;
  }

  // The CONNECT requests tinyproxy logged, their request lines.
  std::vector<std::string> ProxiedConnects() {
    std::vector<std::string> out;
    const std::string log = tinyproxy_ ? tinyproxy_->Output() : std::string();
    const std::string mark = "): CONNECT ";
    for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
      const std::size_t start = at + 3, nl = log.find('\n', start);
      out.push_back(log.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    }
    return out;
  }

  std::string relay_ip_;
  p2p::outbound::testing::TestPKI pki_;
  p2p::outbound::testing::TestPKI::Leaf relay_leaf_;
  std::unique_ptr<p2p::outbound::testing::Process> coturn_;
  std::unique_ptr<p2p::outbound::testing::FixtureProxy> names_;
  std::unique_ptr<p2p::outbound::testing::Process> tinyproxy_;
};

}  // namespace kiv::clients::ruri::e2e
