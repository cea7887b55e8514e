// The signalling service and host of a v3 admission, for tests, scripted over the tree's
// signalling fixture on loopback (TLS under a minted root, nothing sent on open): the service
// answers the client's authentication with a signed client-auth-ok-v3 and its connect with a
// lease whose authorization names the client's transport key; the host (in process, under its
// connector key) sends the access-device challenge, authorizes the device's proof, sends the
// connect-factor challenge bound to the live session and answers both factor legs. Hooks change
// one record before it is signed, so a test shows the one check that must refuse it.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/lenient.h"
#include "base/json/record.h"
#include "p2p/clientadmission/clientadmission.h"
#include "p2p/pairing/admissionproof.h"
#include "p2p/pairing/factor_testing.h"
#include "p2p/pairing/spake2.h"
#include "p2p/registry/canonical.h"
#include "p2p/registry/ledger.h"
#include "p2p/registry/ledger_testing.h"
#include "p2p/ruri/streamcontrol.h"
#include "p2p/ruriclient/admissionv3.h"
#include "p2p/ruzozarwirev3/message.h"
#include "p2p/ruzozarwirev3/signing.h"
#include "p2p/session/lease_testing.h"
#include "p2p/session/lease_v3.h"
#include "p2p/signal/fixture_testing.h"
#include "p2p/bridge/bridge.h"
#include "p2p/bridge/conn.h"
#include "p2p/bridge/gate.h"
#include "p2p/ruriclient/session_testing.h"
#include "p2p/session/transcript.h"
#include "p2p/signal/transcript.h"
#include "p2p/transport/agent.h"
#include "p2p/transport/agent_testing.h"
#include <atomic>
#include <thread>
#include "base/sync/select.h"

namespace kiv::p2p::ruriclient::testing {

namespace wire = ruzozarwirev3;
namespace fixture = signal::fixture;

inline std::string Enc(const Bytes& b) { return encoding::Base64UrlEncode(b); }
template <std::size_t N>
std::string Enc(const std::array<std::byte, N>& a) {
  return encoding::Base64UrlEncode(ByteView(a.data(), a.size()));
}

// The admission's clock: the fake clock's wall time, moved by a step a test sets, or failing.
class AdmissionClock final : public clientadmission::Clock {
 public:
  explicit AdmissionClock(FakeClock& clock) : clock_(clock) {}
  Result<Time> Now() override {
    std::lock_guard lock(mu_);
    if (fail_) return Fail(Error::New("clock failed"));
    if (zero_) return Time();
    return clock_.Now() + step_;
  }
  void Step(Duration d) {
    std::lock_guard lock(mu_);
    step_ += d;
  }
  void SetFailing() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }

 private:
  FakeClock& clock_;
  std::mutex mu_;
  Duration step_{0};
  bool fail_ = false;
  bool zero_ = false;
};

// What the service and host do with one admission; each hook sees a record before it is signed.
struct Script {
  bool device = false;
  std::function<void(session::SessionAuthorization&)> authorization;
  std::function<void(wire::AccessDeviceAdmission&)> device_challenge;
  std::function<void(wire::ConnectFactorChallenge&)> factor_challenge;
  bool serve_factor = true;     // answer pake-a and confirm-a
  bool wrong_confirm = false;   // confirm-b under the wrong key
  std::uint64_t auth_lifetime = 3600;
  std::uint64_t lease_lifetime = 250;
  std::function<void()> before_pake_b;  // runs before pake-b is sent
  // After the factor: answer the client's offer with a peer agent of the project's transport,
  // carry candidates both ways, bridge the data channel to `echo` and answer lease renewals.
  const EchoServer* echo = nullptr;
  // The session's target: "stream" has the host read the client's prelude ("cred", answered
  // "ok") and then serve stream control on its data channel.
  std::string target = "rdp";
  // Renewals are recorded but answered only by HostSession::ReleaseRenewal.
  bool hold_renewals = false;
};

// The host's end of stream control, over its data channel: it announces its capabilities, answers
// each status request with a status granting secure attention and each secure-attention request
// as accepted; every other message passes to the bridge.
class HostStreamControl final : public transport::DetachedChannel {
 public:
  explicit HostStreamControl(std::shared_ptr<transport::DetachedChannel> inner) : inner_(std::move(inner)) {
    ruri::StreamControlFrame caps;
    caps.V = 2;
    caps.Kind = "stream-capabilities";
    caps.Epoch = kEpoch;
    caps.Generation = 1;
    caps.Capabilities = ruri::StreamCapabilities{2, true, true, true, 1};
    Send(caps);
  }
  Result<std::size_t> Read(std::span<std::byte> buf) override {
    for (;;) {
      auto n = inner_->Read(buf);
      if (!n || *n == 0 || buf[0] != std::byte{ruri::kStreamControlKind}) return n;
      auto f = json::DecodeRecord<ruri::StreamControlFrame>(
          std::string_view(reinterpret_cast<const char*>(buf.data()) + 1, *n - 1),
          json::Limits(4096, 8, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel0}));
      if (!f) continue;
      ++control_frames;
      ruri::StreamControlFrame answer;
      answer.V = 2;
      answer.Request = f->Request;
      if (f->Kind == "status-request") {
        answer.Kind = "stream-status";
        answer.Epoch = kEpoch;
        answer.Generation = 1;
        answer.Sequence = ++sequence_;
        answer.ValidForMS = 250;
        answer.Consent = ruri::StreamConsent{true, 1, 1};
        answer.State = "default";
        answer.Attendance = "attended";
        answer.SAS = ruri::StreamSASCapability{"supported", true, 7, 250};
      } else if (f->Kind == "sas-request") {
        answer.Kind = "sas-result";
        answer.Accepted = true;
        answer.Outcome = "accepted";
      } else {
        continue;
      }
      Send(answer);
    }
  }
  Result<std::size_t> Write(ByteView message) override {
    std::lock_guard lock(write_);
    return inner_->Write(message);
  }
  Status Close() override { return inner_->Close(); }
  // Writes `text` as a control frame as it is, valid or not.
  void SendRaw(const std::string& text) {
    Bytes msg{std::byte{ruri::kStreamControlKind}};
    for (char c : text) msg.push_back(static_cast<std::byte>(c));
    (void)Write(msg);
  }
  std::atomic<int> control_frames{0};
  static constexpr const char* kEpoch = "0123456789abcdef0123456789abcdef";

 private:
  void Send(const ruri::StreamControlFrame& f) { SendRaw(json::EncodeRecord(f, json::WriteOptions{})); }
  std::shared_ptr<transport::DetachedChannel> inner_;
  std::mutex write_;
  std::uint64_t sequence_ = 0;
};

// What the service saw of one admission.
struct Served {
  std::string error;  // empty when the script ran to its end
  std::string target = "rdp";
  std::string request_id, channel_id, sid, attempt, transport_pub, lease;
  std::shared_ptr<fixture::Session> session;
};

// The host's end of the peer connection and the service's live frames of one session.
class HostSession {
 public:
  ~HostSession() {
    stop_.store(true);
    end_();
    if (agent_) (void)agent_->Close();
    for (std::thread& t : readers_) t.join();
    if (bridge_.joinable()) bridge_.join();
  }
  std::atomic<int> renewals{0};
  std::atomic<int> resumes{0};
  std::atomic<bool> bridged_ok{false};
  std::atomic<bool> prelude_ok{false};  // the host read the client's prelude bytes
  std::shared_ptr<HostStreamControl> control;  // the host's stream control, once bridged
  std::string error;  // set before the answer is sent
  // Answers the renewal held back (Script::hold_renewals), signed at the service's time now.
  void ReleaseRenewal() {
    std::function<void()> answer;
    {
      std::lock_guard lock(held_mu_);
      answer = std::move(held_);
      held_ = nullptr;
    }
    if (answer) answer();
  }
  bool RenewalHeld() {
    std::lock_guard lock(held_mu_);
    return static_cast<bool>(held_);
  }

 private:
  friend class AdmissionService;
  std::shared_ptr<transport::Agent> agent_;
  std::atomic<bool> stop_{false};
  Context life_ = Context::Background();
  Canceler end_ = Init(life_);
  static Canceler Init(Context& life) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    life = ctx;
    return std::move(cancel);
  }
  std::vector<std::thread> readers_;
  std::thread bridge_;
  std::atomic<std::uint64_t> epoch_{1};
  session::ReplayGuard replay_;
  std::mutex held_mu_;
  std::function<void()> held_;
  bool hold_renewals_ = false;
};

class AdmissionService {
 public:
  // `plain`: the service answers ws:// and the client dials it directly, with no active policy.
  explicit AdmissionService(bool unattended = false, bool plain = false)
      : service_(Quiet(plain)), host_(unattended), unattended_(unattended), plain_(plain) {
    auto pins = crypto::Ed25519FromSeed(kiv::Secret(frame_seed_));
    pins_ = *wire::NewServerPins("https://signal.test", "test", "sig-test-1",
                                 ByteView(pins->public_key.data(), pins->public_key.size()));
    // The device's grant and the host's ledger entry that enrolled it, under the connector key.
    registry::testing::TestHost th;
    th.key = {host_.key.secret_key.Clone(), ConnectorKey()};
    th.host_id = HostID();
    const Bytes device_pub(device_.public_key.begin(), device_.public_key.end());
    checkpoint_ = th.Enroll(th.New(std::string(pairing::testing::kPrincipal)), device_pub, "enrollment-000000000001");
    grant_ = *checkpoint_.Grant;
  }

  ~AdmissionService() {
    std::lock_guard lock(session_mu_);
    host_session_.reset();
  }
  AdmissionService(const AdmissionService&) = delete;
  AdmissionService& operator=(const AdmissionService&) = delete;

  fixture::Service& Fixture() { return service_; }
  FakeClock& Clock() { return clock_; }
  std::shared_ptr<AdmissionClock> AdmissionTime() { return admission_clock_; }
  Bytes ConnectorKey() const { return Bytes(host_.key.public_key.begin(), host_.key.public_key.end()); }
  std::string HostID() const { return pairing::DeriveHostID(host_.key.public_key); }
  const registry::HostAccessEvent& Checkpoint() const { return checkpoint_; }
  pairing::testing::Host& Host() { return host_; }
  std::uint64_t Now() const {
    return static_cast<std::uint64_t>(clock_.Now().UnixSeconds() + skew_seconds_.load());
  }
  // Moves the service's time (what it signs) by `seconds` beyond the fake clock.
  void Skew(std::int64_t seconds) { skew_seconds_ += seconds; }

  ClientDeviceAdmissionV3 Device() const {
    ClientDeviceAdmissionV3 d;
    d.Checkpoint = checkpoint_;
    d.Grant = grant_;
    auto key = std::make_shared<kiv::Secret>(device_.secret_key.Clone());
    d.Sign = [key](const Context&, ByteView bytes) -> Result<Bytes> {
      auto sig = crypto::Ed25519Sign(*key, bytes);
      if (!sig) return ::kiv::Fail(sig.error());
      return Bytes(sig->begin(), sig->end());
    };
    return d;
  }

  // A configuration that passes every check against this service and host.
  ClientAdmissionConfigV3 Config() {
    ClientAdmissionConfigV3 c;
    c.SignalURL = service_.URL();
    c.Token = "client-token-0001";
    c.OutboundPolicy = plain_ ? *outbound::Policy::New({}) : fixture::Trusting(service_);
    session::AuthorizationExpectation& e = c.Authorization;
    e.Principal = std::string(pairing::testing::kPrincipal);
    e.HostID = HostID();
    e.Target = "rdp";
    e.AssociationGeneration = 2;
    e.PolicyRevision = 9;
    e.TwoFactorRequired = !unattended_;
    e.SecondFactor = unattended_ ? "unattended-password" : "host-code";
    e.PasswordGeneration = unattended_ ? 3 : 0;
    e.KDFSaltBase64 = unattended_ ? std::string(pairing::testing::kSalt) : "";
    c.ConnectorKey = ConnectorKey();
    c.LeaseVerifier = &leases_.verifier;
    c.FramePins = pins_;
    c.Clock = admission_clock_;
    c.SetupDeadline = clock_.Now() + std::chrono::seconds(120);
    c.OwnerDeadline = clock_.Now() + std::chrono::seconds(3600);
    c.Current = [] { return Ok(); };
    c.OnRetired = [](std::function<void()>) { return std::function<void()>([] {}); };
    c.Transport = transport::testing::LoopbackConfig("");
    return c;
  }

  // Serves one admission on the next connection, on its own thread.
  std::future<Served> Serve(Script script) {
    return std::async(std::launch::async, [this, script = std::move(script)] { return Run(script); });
  }

  // The secret the host's factor accepts.
  std::string FactorSecret() const {
    if (!password_.empty()) return password_;
    return unattended_ ? std::string(pairing::testing::kUnattendedPassword) : host_.rendezvous + host_.secret;
  }
  // The unattended password the host's factor accepts from now on.
  void SetUnattendedPassword(std::string password) {
    password_ = std::move(password);
    auto w = pairing::DeriveUnattendedW(AsBytes(password_), HostID(), 3, *encoding::Base64UrlDecode(pairing::testing::kSalt));
    EXPECT_TRUE(w) << w.error().Text();
    if (w) host_.UseUnattendedSecret(*w, 3, pairing::testing::kSalt);
  }

  // A service-signed client-auth-ok-v3.
  std::string ClientAuthOK(const std::string& request_id, const std::string& channel_id, std::uint64_t now,
                           std::uint64_t auth_lifetime) const {
    wire::ClientAuthOKValue v{3, "client-auth-ok-v3", request_id, channel_id, std::string(pairing::testing::kPrincipal),
                              now + auth_lifetime, now, now + 30};
    return Encoded("client-auth-ok-v3", wire::ClientAuthOKFrameV3{{v, "sig-test-1", SignFrame(*wire::ClientAuthOKBytes(v))}});
  }

  // A lease for the session whose authorization names `transport_pub`.
  std::string Lease(const std::string& sid, const std::string& attempt, const std::string& transport_pub,
                    std::uint64_t now, std::uint64_t lifetime, std::uint64_t epoch,
                    const std::function<void(session::SessionAuthorization&)>& hook,
                    const std::string& target = "rdp") const {
    session::SessionAuthorization a;
    a.V = 3;
    a.Sid = sid;
    a.AttemptIdBase64 = attempt;
    a.Principal = std::string(pairing::testing::kPrincipal);
    a.HostId = HostID();
    a.Target = target;
    a.AssociationGeneration = 2;
    a.PolicyRevision = 9;
    a.TwoFactorRequired = !unattended_;
    a.SecondFactor = unattended_ ? "unattended-password" : "host-code";
    a.PolicyAckState = unattended_ ? "effective-off" : "required";
    a.HostCapabilityDigest = Enc(Bytes(32, std::byte{0x55}));
    a.TransportPubBase64 = transport_pub;
    if (unattended_) {
      a.PasswordGeneration.Set(3);
      a.KdfSaltBase64.Set(std::string(pairing::testing::kSalt));
    } else {
      a.PasswordGeneration.SetNull();
      a.KdfSaltBase64.SetNull();
    }
    if (hook) hook(a);
    session::LeaseClaimsV3 c;
    c.V = 3;
    c.Iss = "https://signal.test";
    c.Aud = "kiv-p2p-lease-v3";
    c.Sid = sid;
    c.HostId = a.HostId;
    c.Principal = a.Principal;
    c.Epoch = epoch;
    c.Iat = c.Nbf = now;
    c.Exp = now + lifetime;
    c.Authorization = a;
    c.AuthorizationDigestBase64 = Enc(*session::SessionAuthorizationDigest(a));
    return session::testing::SignCompact(leases_.current, session::testing::Header("k2"), *json::EncodeCanonical(c));
  }

 private:
  static fixture::Options Quiet(bool plain) {
    fixture::Options o;
    o.opening = fixture::Opening::kNothing;
    o.tls = !plain;
    return o;
  }
  static std::string Encoded(std::string_view kind, wire::Payload p) {
    auto m = wire::internal::Checked(kind, std::move(p));
    if (!m) return "unbuildable " + std::string(kind) + ": " + m.error().Text();
    auto text = wire::Encode(*m);
    return text ? *text : "unencodable: " + text.error().Text();
  }
  std::string SignFrame(ByteView message) const {
    auto sig = crypto::Ed25519Sign(kiv::Secret(frame_seed_), message);
    return encoding::Base64UrlEncode(ByteView(sig->data(), sig->size()));
  }
  // The next frame the client sent, decoded, or the empty message.
  static wire::Message NextFrame(fixture::Session& s, std::string& seen) {
    auto text = s.Next();
    if (!text) return {};
    seen = *text;
    auto m = wire::Decode(*text);
    return m ? *m : wire::Message{};
  }

  Served Run(const Script& script) {
    Served out;
    out.target = script.target;
    out.session = service_.NextSession();
    if (!out.session) return Refuse(out, "no connection");
    fixture::Session& s = *out.session;
    std::string raw;
    auto auth = NextFrame(s, raw).AsClientAuth();
    if (!auth.second) return Refuse(out, "not a client-auth-v3: " + raw);
    out.request_id = auth.first.Body.RequestID;
    out.channel_id = Enc(crypto::RandomBytes(16));
    const std::uint64_t now = Now();
    s.Send(ClientAuthOK(out.request_id, out.channel_id, now, script.auth_lifetime));

    auto init = NextFrame(s, raw).AsConnectInit();
    if (!init.second) return Refuse(out, "not a connect-init-v3: " + raw);
    out.attempt = init.first.Value.AttemptIDBase64;
    out.transport_pub = init.first.Value.TransportPubBase64;
    out.sid = encoding::HexEncode(crypto::RandomBytes(16));
    out.lease =
        Lease(out.sid, out.attempt, out.transport_pub, now, script.lease_lifetime, 1, script.authorization, out.target);
    s.Send(Encoded("connect-ok-v3", wire::ConnectOKFrameV3{{3, "connect-ok-v3", out.sid, out.lease}}));
    auto claims = session::DecodeLeaseClaimsV3(PayloadOf(out.lease));
    if (!claims) return Refuse(out, "unreadable lease");
    const std::string auth_digest = claims->AuthorizationDigestBase64;

    if (script.device) {
      wire::AccessDeviceAdmission ch;
      ch.V = 3;
      ch.Type = "access-device-challenge-v3";
      ch.Capability = "host-access-device-v1";
      ch.SID = out.sid;
      ch.HostID = HostID();
      ch.Principal = std::string(pairing::testing::kPrincipal);
      ch.AttemptIDBase64 = out.attempt;
      ch.Gen = 1;
      ch.TransportPubBase64 = out.transport_pub;
      ch.Target = out.target;
      ch.LeaseDigestBase64 = Enc(crypto::Sha256(AsBytes(out.lease)));
      ch.AuthorizationDigestBase64 = auth_digest;
      ch.Revision = checkpoint_.Revision;
      ch.HeadBase64 = Enc(registry::HostEventHash(checkpoint_));
      ch.NonceBase64 = Enc(crypto::RandomBytes(32));
      ch.IssuedAt = now;
      ch.ExpiresAt = now + 60;
      if (script.device_challenge) script.device_challenge(ch);
      auto signed_ch = pairing::SignAccessDeviceAdmission(host_.key.secret_key, ch);
      if (!signed_ch) return Refuse(out, "unsignable challenge");
      s.Send(Encoded(ch.Type, wire::AccessDeviceFrame{*signed_ch}));
      auto proof = NextFrame(s, raw).AsAccessDevice();
      if (!proof.second || proof.first.Type != "access-device-proof-v3") return Refuse(out, "no proof: " + raw);
      auto authorized = pairing::AccessDeviceAuthorizationFor(host_.key.secret_key, proof.first);
      if (!authorized) return Refuse(out, "unauthorizable proof");
      s.Send(Encoded("access-device-authorized-v3", wire::AccessDeviceFrame{*authorized}));
    }

    // The host binds its factor challenge to the live session.
    auto bind = [&](auto& c) {
      c.SID = out.sid;
      c.AttemptIDBase64 = out.attempt;
      c.SessionAuthorizationDigestBase64 = auth_digest;
      c.Target = out.target;
      c.IssuedAt = now;
      c.ExpiresAt = now + 60;
    };
    if (host_.challenge.Context.Required) bind(*host_.challenge.Context.Required);
    if (host_.challenge.Context.Unattended) bind(*host_.challenge.Context.Unattended);
    host_.challenge.SID = out.sid;
    host_.challenge.AttemptIDBase64 = out.attempt;
    host_.binding.SID = out.sid;
    host_.binding.AttemptIDBase64 = out.attempt;
    host_.binding.Target = out.target;
    if (script.factor_challenge) script.factor_challenge(host_.challenge);
    host_.Sign(host_.key);
    s.Send(Encoded("challenge", wire::FactorChallengeFrameV1{host_.challenge}));
    if (!script.serve_factor) return out;

    auto a = NextFrame(s, raw).AsFactorPakeA();
    if (!a.second) return Refuse(out, "not a pake-a: " + raw);
    auto b = host_.AnswerA(a.first.Value);
    if (script.before_pake_b) script.before_pake_b();
    s.Send(Encoded("pake-b", wire::FactorPakeBFrameV1{b}));
    auto confirm = NextFrame(s, raw).AsFactorConfirmA();
    if (!confirm.second) return Refuse(out, "not a confirm-a: " + raw);
    s.Send(Encoded("confirm-b", wire::FactorConfirmBFrameV1{host_.ConfirmB(script.wrong_confirm ? host_.kca : host_.kcb)}));
    if (script.echo) {
      if (std::string why = ServeSession(out, *script.echo, script.hold_renewals); !why.empty()) return Refuse(out, why);
    }
    return out;
  }

  std::string ServeSession(const Served& out, const EchoServer& echo, bool hold_renewals) {
    fixture::Session& s = *out.session;
    std::string raw;
    auto offer = NextFrame(s, raw).AsOffer();
    if (!offer.second) return "not an offer-v3: " + raw;
    auto hs = std::make_shared<HostSession>();
    hs->hold_renewals_ = hold_renewals;
    {
      std::lock_guard lock(session_mu_);
      host_session_ = hs;
    }
    auto made = transport::NewAgent([](transport::PeerState) {}, transport::testing::LoopbackConfig(out.sid));
    if (!made) return "no host agent";
    hs->agent_ = *made;
    const std::string sid = out.sid;
    std::weak_ptr<fixture::Session> weak_session = out.session;
    hs->agent_->OnLocalCandidate([sid, weak_session](const sigwire::ICECandidate& c) {
      auto m = wire::NewCandidate({3, "candidate-v3", sid, c.Candidate});
      auto text = m ? wire::Encode(*m) : Result<std::string>(::kiv::Fail(Error::New("candidate")));
      if (auto session = weak_session.lock(); session && text) session->Send(*text);
    });
    auto answer = hs->agent_->AcceptOffer({"offer", offer.first.Value.SDP});
    if (!answer) return "no answer";
    auto t = bridge::SignSessionTranscript(*hs->agent_, host_.key.secret_key, clock_.Now(), Duration::zero(),
                                           {"connector", HostID(), std::string(pairing::testing::kPrincipal), out.target});
    if (!t) return "unsignable transcript";
    auto encoded = signal::EncodeTranscript(*t);
    auto strict = json::DecodeRecord<wire::SignedTransportTranscript>(
        std::string_view(*encoded),
        json::Limits(4096, 8, json::DepthRule{json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel0}));
    if (!strict) return "undecodable transcript";
    s.Send(Encoded("answer-v3", wire::AnswerFrameV3{wire::OfferV3{3, "answer-v3", sid, 1, answer->sdp, *strict}}));
    const wire::OfferV3 client_offer = offer.first.Value;
    const std::string client_pub = out.transport_pub;
    const std::string lease = out.lease;
    const std::string target = out.target;
    hs->bridge_ = std::thread([this, hs = hs.get(), client_offer, client_pub, lease, &echo, sid, target] {
      auto [ready_ctx, give_up] = WithTimeout(hs->life_, std::chrono::seconds(20));
      if (!sync::Select(ready_ctx, {*hs->agent_->Ready()})) return;
      auto decoded = signal::DecodeTranscript(json::EncodeRecord(client_offer.Transcript, json::WriteOptions{}), sid);
      if (!decoded) return;
      const Time now = clock_.Now();
      auto in = bridge::BuildVerifyTranscriptInput(*hs->agent_, *decoded, *encoding::Base64UrlDecode(client_pub),
                                                   client_offer.SDP, &hs->replay_,
                                                   {sid, "client", std::string(pairing::testing::kPrincipal), HostID(), target}, now);
      auto claims = session::DecodeLeaseClaimsV3(PayloadOf(lease));
      if (!in || !claims) return;
      auto bound = bridge::BindLeaseV3Claims(*claims, sid, HostID(), std::string(pairing::testing::kPrincipal), now);
      if (!bound) return;
      auto auth = bridge::AuthorizeBridge(*hs->agent_, *in, *bound);
      auto faces = hs->agent_->Channel();
      if (!auth || !faces) return;
      hs->bridged_ok.store(true);
      std::shared_ptr<transport::DetachedChannel> rwc = faces->rwc;
      if (target == "stream") {
        std::byte buf[64];
        auto n = rwc->Read(buf);
        if (!n || std::string_view(reinterpret_cast<const char*>(buf), *n) != "cred") return;
        // Marked before the answer: the client may read it and go on before this thread runs again.
        hs->prelude_ok.store(true);
        if (!rwc->Write(AsBytes(std::string_view("ok")))) return;
        rwc = hs->control = std::make_shared<HostStreamControl>(rwc);
      }
      bridge::TCPConn conn(echo.Dial());
      (void)bridge::Bridge(*hs->agent_, *auth, faces->dc.get(), rwc.get(), &conn, {});
    });
    StartLive(*hs, out);
    return "";
  }

  // The service's live frames on one socket: candidates to the host's agent, renewals answered.
  void StartLive(HostSession& hs_ref, Served out) {
    HostSession* hs = &hs_ref;
    hs->readers_.emplace_back([this, hs, out] {
      while (!hs->stop_.load()) {
        auto text = out.session->Next(std::chrono::milliseconds(100));
        if (!text) {
          if (out.session->WaitClosed(std::chrono::milliseconds(0)).closed) return;
          continue;
        }
        auto m = wire::Decode(*text);
        if (!m) continue;
        if (auto [c, is] = m->AsCandidate(); is) {
          sigwire::ICECandidate cand;
          cand.Candidate = c.Value.Candidate;
          (void)hs->agent_->AddRemoteCandidate(cand);
        } else if (auto [r, is_renew] = m->AsLeaseRenew(); is_renew) {
          auto answer = [this, hs, out, req = r.Value.ReqID, digest = r.Value.AuthorizationDigestBase64] {
            const std::uint64_t now = Now();
            const std::string renewed =
                Lease(out.sid, out.attempt, out.transport_pub, now, 250, ++hs->epoch_, nullptr, out.target);
            out.session->Send(LeaseRenewOK(out.sid, out.channel_id, req, digest, renewed, now));
          };
          // Counted once it can be released, and before an answer the client may act on before
          // this thread runs again.
          if (hs->hold_renewals_) {
            {
              std::lock_guard lock(hs->held_mu_);
              hs->held_ = answer;
            }
            ++hs->renewals;
          } else {
            ++hs->renewals;
            answer();
          }
        }
      }
    });
  }

 public:
  // Serves a resume of the session `first` opened on the next connection: authentication on the
  // new socket, the signed challenge, and a resume-ok-v3 with the next lease (naming `ok_sid`
  // when one is given); then the new socket's live frames. Empty when it ran as scripted.
  std::future<std::string> ServeResume(Served first, std::string ok_sid = {}) {
    return std::async(std::launch::async, [this, first, ok_sid]() -> std::string {
      auto hs = Session();
      if (!hs) return "no session to resume";
      Served out = first;
      out.session = service_.NextSession();
      if (!out.session) return "no resume connection";
      fixture::Session& s = *out.session;
      std::string raw;
      auto auth = NextFrame(s, raw).AsClientAuth();
      if (!auth.second) return "not a client-auth-v3: " + raw;
      out.request_id = auth.first.Body.RequestID;
      out.channel_id = Enc(crypto::RandomBytes(16));
      const std::uint64_t now = Now();
      s.Send(ClientAuthOK(out.request_id, out.channel_id, now, 3600));
      auto init = NextFrame(s, raw).AsResumeInit();
      if (!init.second) return "not a resume-init-v3: " + raw;
      wire::ResumeChallengeV3 v{3, out.sid, init.first.Body.AuthorizationDigestBase64, out.channel_id,
                                Enc(crypto::RandomBytes(16)), now, now + 30};
      s.Send(Encoded("resume-challenge-v3",
                     wire::ResumeChallengeFrameV3{{v, "sig-test-1", SignFrame(*wire::ResumeChallengeBytes(v))}}));
      auto proof = NextFrame(s, raw).AsResumeProof();
      if (!proof.second) return "not a resume-proof-v3: " + raw;
      const std::string lease = Lease(out.sid, out.attempt, out.transport_pub, now, 250, ++hs->epoch_, nullptr, out.target);
      s.Send(Encoded("resume-ok-v3", wire::ResumeOKFrameV3{{3, "resume-ok-v3", ok_sid.empty() ? out.sid : ok_sid, lease}}));
      ++hs->resumes;
      StartLive(*hs, out);
      return "";
    });
  }

  // A service-signed lease-renew-ok-v3.
  std::string LeaseRenewOK(const std::string& sid, const std::string& channel_id, const std::string& req_id,
                           const std::string& digest, const std::string& lease, std::uint64_t now) const {
    wire::LeaseRenewOKValue v{3, "lease-renew-ok-v3", sid, channel_id, req_id, digest, lease, now, now + 30};
    return Encoded("lease-renew-ok-v3", wire::LeaseRenewOKFrameV3{{v, "sig-test-1", SignFrame(*wire::LeaseRenewOKBytes(v))}});
  }
  std::shared_ptr<HostSession> Session() {
    std::lock_guard lock(session_mu_);
    return host_session_;
  }

 private:
  static Served Refuse(Served out, std::string why) {
    out.error = std::move(why);
    return out;
  }
  // The claims part of a compact token, decoded from base64url.
  static std::string PayloadOf(const std::string& token) {
    const auto a = token.find('.');
    const auto b = token.find('.', a + 1);
    auto bytes = encoding::Base64UrlDecode(token.substr(a + 1, b - a - 1));
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : std::string();
  }

  std::mutex session_mu_;
  std::shared_ptr<HostSession> host_session_;
  fixture::Service service_;
  FakeClock clock_{Time::FromUnixSeconds(static_cast<std::int64_t>(pairing::testing::kIssued))};
  std::shared_ptr<AdmissionClock> admission_clock_ = std::make_shared<AdmissionClock>(clock_);
  Bytes frame_seed_ = crypto::RandomBytes(32);
  wire::ServerPins pins_;
  session::testing::RotatedKeysVerifier leases_;
  pairing::testing::Host host_;
  bool unattended_ = false;
  bool plain_ = false;
  std::atomic<std::int64_t> skew_seconds_{0};
  std::string password_;
  crypto::Ed25519KeyPair device_ = crypto::Ed25519Generate();
  registry::HostAccessEvent checkpoint_;
  registry::HostDeviceGrant grant_;
};

}  // namespace kiv::p2p::ruriclient::testing
