// A scripted host for link client tests: it registers with the test signalling service, takes
// the session the client opens, answers its offer with a real peer agent of the project's
// transport, signs its own transcript, checks the client's, and bridges the data channel to a
// local TCP echo server.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/context/context.h"
#include "base/crypto/crypto.h"
#include "base/secret/secret.h"
#include "p2p/ruriclient/client.h"
#include "p2p/bridge/bridge.h"
#include "p2p/bridge/conn.h"
#include "p2p/bridge/gate.h"
#include "p2p/pairing/code.h"
#include "p2p/session/lease.h"
#include "p2p/session/transcript.h"
#include "p2p/signal/fixture_testing.h"
#include "p2p/signal/messages.h"
#include "p2p/signal/transcript.h"
#include "p2p/sigwire/wire.h"
#include "p2p/transport/agent.h"
#include "p2p/transport/agent_testing.h"

namespace kiv::p2p::ruriclient::testing {

// The principal every session of the test service carries.
inline const std::string kServicePrincipal =
    "00000000-0000-4000-8000-000000000001:00000000-0000-4000-8000-000000000002";
// The scripted host's key, from a fixed seed, and the host id it derives.
inline crypto::Ed25519KeyPair ScriptedHostKey() {
  Result<crypto::Ed25519KeyPair> key = crypto::Ed25519FromSeed(Secret(Bytes(crypto::kEd25519SeedSize, std::byte{0x5c})));
  if (!key) throw std::runtime_error("the scripted host's key");
  return std::move(*key);
}
inline std::string ScriptedHostID() {
  const crypto::Ed25519KeyPair key = ScriptedHostKey();
  return pairing::DeriveHostID(Bytes(key.public_key.begin(), key.public_key.end()));
}
inline const std::string kHostID = ScriptedHostID();

template <class R>
R Env(signal::Envelope env) {
  R r;
  static_cast<signal::Envelope&>(r) = std::move(env);
  return r;
}

// A TCP server on 127.0.0.1 that echoes one connection's bytes and closes when it ends.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
          const ssize_t w = ::write(c, buf + off, static_cast<std::size_t>(n - off));
          if (w <= 0) break;
          off += w;
        }
      }
      ::close(c);
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // A new connection to the server.
  int Dial() const {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class ScriptedHost {
 public:
  explicit ScriptedHost(signal::fixture::Service& svc) : svc_(svc) {
    auto d = sigwire::Dial(ctx_, svc.URL(), "host-token", signal::fixture::Trusting(svc));
    EXPECT_TRUE(d) << (d ? "" : d.error().Text());
    if (!d) return;
    wire_ = std::move(d->wire);
    const signal::Register reg = signal::fixture::HostRegistration(key_.secret_key, d->nonce);
    EXPECT_EQ(reg.HostId, kHostID);
    EXPECT_TRUE(wire_->Send(ctx_, reg));
    EXPECT_TRUE(NextOf(signal::kTypeRegisterOK).has_value());
  }
  ~ScriptedHost() {
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
    if (agent_) (void)agent_->Close();
    if (wire_) wire_->CloseAndWait();
  }

  Bytes Pub() const { return Bytes(key_.public_key.begin(), key_.public_key.end()); }
  const Secret& Key() const { return key_.secret_key; }
  sigwire::Wire& wire() { return *wire_; }
  const std::string& sid() const { return sid_; }
  const std::string& lease() const { return lease_; }

  // The next message of `type` the host receives within 10 s (others are dropped).
  std::optional<std::string> NextOf(std::string_view type) {
    auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(10));
    for (;;) {
      auto m = wire_->Incoming().Receive(ctx);
      if (!m || m->Err) return std::nullopt;
      if (m->Env.Type == type) return std::string(m->Data.view());
    }
  }

  // Takes the session the client opened and its offer.
  bool TakeSession() {
    auto open = NextOf(signal::kTypeSessionOpen);
    if (!open) return false;
    auto so = sigwire::UnmarshalOr<signal::SessionOpen>(*open);
    sid_ = so.SID;
    lease_ = so.Lease.Jws;
    auto offer = NextOf(signal::kTypeOffer);
    if (!offer) return false;
    offer_ = sigwire::UnmarshalOr<signal::Offer>(*offer);
    return true;
  }

  // Answers the offer with an agent of its own and a transcript signed by the host key; the
  // client's candidates are added as they come. `edit` may change the answer before it is sent.
  // With `live` false the host's agent is closed once the answer is made and no candidates are
  // carried, so the client's channel never opens.
  bool Answer(const std::function<void(signal::Offer&)>& edit = {}, bool live = true) {
    transport::TransportConfig cfg = transport::testing::LoopbackConfig(sid_);
    if (transport_edit_) transport_edit_(cfg);
    auto a = transport::NewAgent([](transport::PeerState) {}, cfg);
    if (!a) return false;
    agent_ = *a;
    agent_->OnLocalCandidate([this, live](const sigwire::ICECandidate& c) {
      if (!live) return;
      auto text = sigwire::CandidateJSON(c);
      if (!text) return;
      auto m = Env<signal::Candidate>(sigwire::CandEnv(sid_));
      m.Cand.bytes = *text;
      (void)wire_->Send(ctx_, m);
    });
    auto answer = agent_->AcceptOffer({"offer", offer_.Sdp});
    if (!answer) return false;
    auto t = bridge::SignSessionTranscript(*agent_, key_.secret_key, SystemClock().Now(), Duration::zero(),
                                           {"connector", kHostID, kServicePrincipal, offer_proto_});
    if (!t) return false;
    auto encoded = signal::EncodeTranscript(*t);
    if (!encoded) return false;
    auto msg = Env<signal::Offer>(sigwire::AnswerEnv(sid_));
    msg.Gen = offer_.Gen;
    msg.Sdp = answer->sdp;
    msg.Transcript.bytes = *encoded;
    if (edit) edit(msg);
    if (!live) {
      (void)agent_->Close();
      return static_cast<bool>(wire_->Send(ctx_, msg));
    }
    if (!wire_->Send(ctx_, msg)) return false;
    reader_ = std::thread([this] {
      while (!stop_.load()) {
        auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(100));
        auto m = wire_->Incoming().Receive(ctx);
        if (!m) continue;
        if (m->Err) return;
        if (m->Env.Type != signal::kTypeCandidate) continue;
        auto cand = sigwire::UnmarshalOr<signal::Candidate>(m->Data.view());
        if (auto parsed = sigwire::ParseCandidate(cand.Cand.bytes)) (void)agent_->AddRemoteCandidate(*parsed);
      }
    });
    return true;
  }

  // Waits for the channel, checks the client's transcript against `client_pub` and the lease,
  // and bridges the channel to a new connection to `echo` until either side ends.
  // `first` is written on the channel as one message before the bridge starts.
  Result<bridge::BridgeStats> Bridge(ByteView client_pub, const EchoServer& echo, const Bytes& lease_pub,
                                     std::optional<Bytes> first = std::nullopt) {
    if (!transport::testing::WaitReady(*agent_)) return Fail(Error::New("host: channel never opened"));
    auto decoded = signal::DecodeTranscript(offer_.Transcript.bytes, sid_);
    if (!decoded) return Fail(decoded.error());
    auto in = bridge::BuildVerifyTranscriptInput(*agent_, *decoded, Bytes(client_pub.begin(), client_pub.end()), offer_.Sdp,
                                                 &replay_, {sid_, "client", kServicePrincipal, kHostID, offer_proto_},
                                                 SystemClock().Now());
    if (!in) return Fail(in.error());
    session::LeaseVerifier v;
    v.ExpectedIss = "kiv-test-signalling";
    v.Current = {signal::fixture::Service::kLeaseKID, lease_pub};
    v.Epochs = &epochs_;
    auto lease = bridge::VerifyLeaseForSession(&v, lease_, sid_, kHostID, kServicePrincipal, SystemClock().Now());
    if (!lease) return Fail(lease.error());
    auto auth = bridge::AuthorizeBridge(*agent_, *in, *lease);
    if (!auth) return Fail(auth.error());
    auto faces = agent_->Channel();
    if (!faces) return Fail(faces.error());
    if (first) {
      if (auto w = faces->rwc->Write(*first); !w) return Fail(w.error());
    }
    bridge::TCPConn conn(echo.Dial());
    return bridge::Bridge(*agent_, *auth, faces->dc.get(), faces->rwc.get(), &conn, {});
  }

  // Closes the host's agent, which ends its bridge.
  void CloseAgent() {
    if (agent_) (void)agent_->Close();
  }

  void SetProto(std::string proto) { offer_proto_ = std::move(proto); }
  // Changes the settings of the agent Answer makes (its ICE servers and policy, say).
  void SetTransport(std::function<void(transport::TransportConfig&)> edit) { transport_edit_ = std::move(edit); }

 private:
  signal::fixture::Service& svc_;
  Context ctx_ = Context::Background();
  crypto::Ed25519KeyPair key_ = ScriptedHostKey();
  std::unique_ptr<sigwire::Wire> wire_;
  std::string sid_, lease_;
  std::string offer_proto_ = "rdp";
  std::function<void(transport::TransportConfig&)> transport_edit_;
  signal::Offer offer_;
  std::shared_ptr<transport::Agent> agent_;
  session::ReplayGuard replay_;
  session::EpochGuard epochs_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// What a client's events delivered.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<State> states;
  std::vector<std::string> errors;
  std::vector<std::string> approvals;
  Events events() {
    Events e;
    e.OnState = [this](State s) {
      std::lock_guard<std::mutex> l(mu);
      states.push_back(s);
      cv.notify_all();
    };
    e.OnError = [this](std::string_view k, std::string_view m) {
      std::lock_guard<std::mutex> l(mu);
      errors.push_back(std::string(k) + ": " + std::string(m));
      cv.notify_all();
    };
    e.OnApproval = [this](std::string_view json) {
      std::lock_guard<std::mutex> l(mu);
      approvals.emplace_back(json);
      cv.notify_all();
    };
    return e;
  }
  bool WaitFor(State s) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return std::count(states.begin(), states.end(), s) > 0; });
  }
  std::vector<State> States() {
    std::lock_guard<std::mutex> l(mu);
    return states;
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> l(mu);
    return errors;
  }
};

inline ClientConfig ServiceClient(const signal::fixture::Service& svc, ByteView host_pub, const crypto::Ed25519KeyPair& device, Recorder& rec) {
  ClientConfig c;
  c.SignalURL = svc.URL();
  c.Token = "client-token";
  c.Principal = kServicePrincipal;
  c.Target = {kHostID, Bytes(host_pub.begin(), host_pub.end())};
  c.DevicePriv = Bytes(device.secret_key.data(), device.secret_key.data() + 64);
  c.Proto = "rdp";
  c.Lease = {"kiv-test-signalling", signal::fixture::Service::kLeaseKID, svc.LeasePublicKey(), std::nullopt};
  c.ListenIP = "127.0.0.1";
  c.OutboundPolicy = signal::fixture::Trusting(svc);
  c.events = rec.events();
  return c;
}

inline int DialLocal(const Client& c) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(c.LocalPort()));
  EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return s;
}

}  // namespace kiv::p2p::ruriclient::testing
