#include "p2p/ruri/negotiation.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "contract/contract.h"
#include "p2p/bridge/gate.h"
#include "p2p/consent/consent.h"
#include "p2p/outbound/outbound_testing.h"
#include "p2p/streamhost/shadow_testing.h"
#include "p2p/pairing/code.h"
#include "p2p/ruri/hostbridge_testing.h"
#include "p2p/signal/envelope.h"
#include "p2p/signal/fixture_testing.h"
#include "p2p/signal/transcript.h"
#include "p2p/transport/agent.h"
#include "p2p/transport/interop_testing.h"

namespace kiv::p2p::ruri {
namespace {

namespace bj = boost::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using streamhost::testing::FreeDisplay;
using transport::interop::NetnsLink;

const std::string kPrincipal = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";

struct CancelOnExit {
  const Canceler& cancel;
  ~CancelOnExit() { cancel(); }
};

// Everything serving reports, in order.
class Log final : public Events {
 public:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(s));
    cv_.notify_all();
  }
  void OnApproval(std::string_view t) override { Add("approval " + std::string(t)); }
  void OnError(std::string_view code, std::string_view msg) override {
    Add("error " + std::string(code) + ": " + std::string(msg));
  }
  void OnGate(std::string_view, std::string_view) override {}
  void OnState(std::string_view s) override { Add("state " + std::string(s)); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool WaitForPrefix(const std::string& prefix) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(20), [&] {
      return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendString(out, s, json::WriteOptions{});
  return out;
}

std::string TypeOf(const std::string& m) {
  auto env = signal::Peek(m);
  return env ? env->Type : "?";
}

// A legacy host served by RunHost against the signalling fixture, one paired device, and the
// service's side of each session scripted by the test.
struct LegacyHost {
  explicit LegacyHost(Clock& clock, std::string entry_policy = "") : service(Options()) {
    c.OutboundPolicy = *outbound::Policy::New({});
    c.ServingBaseline = ServingBaseline::kLegacyM1C;
    c.SignalURL = service.URL();
    c.HostPriv = std::make_shared<Secret>(host.secret_key.View());
    c.Lease = {"kiv-test-signalling", signal::fixture::Service::kLeaseKID, service.LeasePublicKey(), std::nullopt};
    c.Paired.entries = {PairedEntry{kPrincipal, DevicePub(), "Desk", 0, std::move(entry_policy)}};
    c.DisableAccessDevices = true;
    c.Events = log;
    c.PreviewObservation = [this](std::string_view kind, std::string_view detail) {
      log->Add("preview " + std::string(kind) + (detail.empty() ? "" : " " + std::string(detail)));
    };
    c.Now = [&clock] { return clock.Now(); };
    clock_ = &clock;
  }
  static signal::fixture::Options Options() {
    signal::fixture::Options o;
    o.tls = false;
    return o;
  }
  Bytes DevicePub() const { return Bytes(device.public_key.begin(), device.public_key.end()); }
  std::string HostID() const { return pairing::DeriveHostID(Bytes(host.public_key.begin(), host.public_key.end())); }
  void Targets(const std::map<std::string, std::string>& endpoints) {
    std::vector<std::string> names;
    for (const auto& [name, ep] : endpoints) names.push_back(name);
    c.EnabledTargets = *MutableEnabledTargetProvider::New("E", names, endpoints);
  }

  // Starts serving and takes the registration.
  void Start() {
    auto [ctx, cancel] = WithCancel(Context::Background(*clock_));
    run_cancel.emplace(std::move(cancel));
    run = std::async(std::launch::async, [this, c2 = ctx] { return RunHost(c2, c); });
    conn = service.NextSession();
    ASSERT_TRUE(conn);
    ASSERT_EQ(TypeOf(*conn->Next()), "register");
  }
  void Stop() {
    if (!run_cancel) return;
    (*run_cancel)();
    ASSERT_EQ(run.wait_for(seconds(30)), std::future_status::ready);
    EXPECT_TRUE(run.get());
    run_cancel.reset();
  }
  ~LegacyHost() {
    if (run_cancel) (*run_cancel)();
    if (run.valid()) run.wait();
  }

  std::string Lease(const std::string& sid, std::int64_t epoch, std::string principal = kPrincipal) {
    signal::fixture::LeaseClaims claims;
    claims.iss = "kiv-test-signalling";
    claims.sid = sid;
    claims.host_id = HostID();
    claims.principal = std::move(principal);
    claims.epoch = epoch;
    claims.iat = claims.nbf = clock_->Now().UnixSeconds();
    claims.exp = claims.iat + 300;
    return service.SignLease(claims);
  }
  std::string Open(const std::string& sid, const std::string& proto, const std::string& principal = kPrincipal,
                   std::string jws = "") {
    if (jws.empty()) jws = Lease(sid, 1);
    return R"({"v":1,"type":"session-open","sid":")" + sid + R"(","proto":")" + proto + R"(","principal":)" +
           Quoted(principal) + R"(,"gen":1,"lease":{"sid":")" + sid + R"(","jws":")" + jws + R"("}})";
  }
  // The next message of `type`, keeping the others (in order) in `others`.
  std::optional<std::string> NextOf(const std::string& type, milliseconds limit = milliseconds(20'000)) {
    for (auto it = others.begin(); it != others.end(); ++it) {
      if (TypeOf(*it) == type) {
        std::string m = *it;
        others.erase(it);
        return m;
      }
    }
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto m = conn->Next(milliseconds(200));
      if (!m) continue;
      if (TypeOf(*m) == type) return m;
      others.push_back(*m);
    }
    return std::nullopt;
  }
  // Whether a message of `type` came and waits in `others`.
  bool Holds(const std::string& type) const {
    return std::any_of(others.begin(), others.end(), [&](const std::string& m) { return TypeOf(m) == type; });
  }
  // Opens a session and correlates its first renewal.
  void Admit(const std::string& sid, const std::string& proto) {
    conn->Send(Open(sid, proto));
    auto renew = NextOf("lease-renew");
    ASSERT_TRUE(renew);
    auto m = sigwire::UnmarshalOr<signal::LeaseRenew>(*renew);
    conn->Send(R"({"v":1,"type":"lease","sid":")" + sid + R"(","jws":")" + Lease(sid, 2) + R"(","reqId":")" +
               m.ReqId + R"("})");
  }
  // The client's offer: its SDP and a transcript the device signed over the SDP's fingerprint.
  std::string Offer(const std::string& sid, const std::string& proto, const std::string& sdp,
                    const Secret* signer = nullptr) {
    session::TranscriptClaims t;
    t.V = 1;
    t.SID = sid;
    t.Gen = 1;
    t.Role = "client";
    auto fp = bridge::SDPFingerprint(sdp);
    if (!fp) {
      ADD_FAILURE() << "offer fingerprint: " << fp.error().Text();
      return {};
    }
    t.SelfFp = *fp;
    t.SelfID = kPrincipal;
    t.PeerID = HostID();
    t.Proto = proto;
    t.IAT = clock_->Now().UnixSeconds();
    t.Exp = t.IAT + 60;
    auto signed_t = session::SignTranscript(signer ? *signer : device.secret_key, t);
    if (!signed_t) {
      ADD_FAILURE() << "client transcript: " << signed_t.error().Text();
      return {};
    }
    auto encoded = signal::EncodeTranscript(*signed_t);
    if (!encoded) {
      ADD_FAILURE() << "client transcript: " << encoded.error().Text();
      return {};
    }
    return R"({"v":1,"type":"offer","sid":")" + sid + R"(","gen":1,"sdp":)" + Quoted(sdp) +
           R"(,"transcript":)" + *encoded + "}";
  }

  crypto::Ed25519KeyPair host = crypto::Ed25519Generate();
  crypto::Ed25519KeyPair device = crypto::Ed25519Generate();
  std::shared_ptr<Log> log = std::make_shared<Log>();
  signal::fixture::Service service;
  HostConfig c;
  std::shared_ptr<signal::fixture::Session> conn;
  std::vector<std::string> others;
  std::future<Status> run;
  std::optional<Canceler> run_cancel;
  Clock* clock_ = nullptr;
};

std::string Report(const std::string& sid, const std::string& failure_class) {
  return R"({"v":1,"type":"report","sid":")" + sid + R"(","side":"b","outcome":"failed","payload":{"failureClass":")" +
         failure_class + R"("}})";
}
std::string Bye(const std::string& sid, const std::string& reason) {
  return R"({"v":1,"type":"bye","sid":")" + sid + R"(","reason":")" + reason + R"("})";
}

// An offer SDP from an agent of our own that is never connected.
std::string LoneOfferSDP(std::shared_ptr<transport::Agent>& keep) {
  transport::TransportConfig cfg;
  cfg.OutboundPolicy = *outbound::Policy::New({});
  cfg.SID = "lone";
  auto a = transport::NewAgent(nullptr, cfg);
  if (!a) return {};
  keep = *a;
  auto offer = keep->OfferInit("kiv");
  return offer ? offer->sdp : std::string();
}

TEST(ApprovalPolicy, TheStricterWinsAndTheHostsOnEqualRank) {
  struct Row {
    std::string host, entry, want;
  };
  const Row rows[] = {
      {"", "on", "on"},
      {"on", "other-device", "other-device"},
      {"other-device", "on", "other-device"},
      {"off", "", "off"},
      {"", "", "off"},
      {"", "off", "off"},
      {"on", "on", "on"},
      {"on", "weird", "weird"},
      {"other-device", "Bogus", "Bogus"},
      {"weird", "other-device", "weird"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(EffectiveApprovalPolicy(r.host, r.entry), r.want) << "host " << r.host << " entry " << r.entry;
  }
}

// Opens refused before any session exists get the report and bye the refusal names.
TEST(NegotiationOpen, RefusalsBeforeASessionExists) {
  ASSERT_TRUE(contract::InitializeContracts());
  FakeClock clock;
  LegacyHost h(clock);
  h.Targets({{"vnc", "127.0.0.1:5900"}});
  ASSERT_NO_FATAL_FAILURE(h.Start());
  const std::string A(32, 'a'), B(32, 'b'), C(32, 'c'), D(32, 'd');
  // A target the snapshot does not have.
  h.conn->Send(h.Open(A, "rdp"));
  EXPECT_EQ(h.conn->Next(), Report(A, "local-target"));
  EXPECT_EQ(h.conn->Next(), Bye(A, "local-target"));
  // A principal without a paired entry, and an empty one.
  h.conn->Send(h.Open(B, "vnc", "principal-2"));
  EXPECT_EQ(h.conn->Next(), Report(B, "identity"));
  EXPECT_EQ(h.conn->Next(), Bye(B, "identity"));
  h.conn->Send(h.Open(B, "vnc", ""));
  EXPECT_EQ(h.conn->Next(), Report(B, "identity"));
  EXPECT_EQ(h.conn->Next(), Bye(B, "identity"));
  // A lease for another principal does not bind.
  h.conn->Send(h.Open(C, "vnc", kPrincipal, h.Lease(C, 1, "principal-2")));
  EXPECT_EQ(h.conn->Next(), Report(C, "lease"));
  EXPECT_EQ(h.conn->Next(), Bye(C, "lease"));
  // An admitted one renews first; its duplicate open is dropped without a word.
  h.conn->Send(h.Open(D, "vnc"));
  auto renew = h.conn->Next();
  ASSERT_TRUE(renew);
  EXPECT_EQ(TypeOf(*renew), "lease-renew");
  h.conn->Send(h.Open(D, "vnc"));
  h.conn->Send(h.Open(A, "rdp"));
  EXPECT_EQ(h.conn->Next(), Report(A, "local-target")) << "the duplicate open got an answer";
  h.Stop();
}

// A reservation the device manager refuses gets only a bye.
TEST(NegotiationOpen, ARefusedReservationGetsOnlyAByeDeviceManagement) {
  ASSERT_TRUE(contract::InitializeContracts());
  class Refusing final : public ServingAccessDevices {
   public:
    Status attach() override { return Ok(); }
    void detach() override {}
    void repairRevocations(const Context&) override {}
    Status sessionAuthority(const hSession&) override { return Ok(); }
    SessionReservation reserveSession(const std::string& sid) override {
      if (sid == std::string(32, 'a')) return {false, nullptr};
      return {true, [this] { released++; }};
    }
    bool bindSession(const std::shared_ptr<hSession>&) override { return bind; }
    std::atomic<int> released{0};
    std::atomic<bool> bind{true};
  };
  FakeClock clock;
  LegacyHost h(clock);
  h.Targets({{"vnc", "127.0.0.1:5900"}});
  auto devices = std::make_shared<Refusing>();
  devices->bind = false;
  h.c.AccessDevices = devices;
  ASSERT_NO_FATAL_FAILURE(h.Start());
  const std::string A(32, 'a'), B(32, 'b');
  h.conn->Send(h.Open(A, "vnc"));
  EXPECT_EQ(h.conn->Next(), Bye(A, "device-management"));
  // A session its device may not be bound to is stopped, its reservation released.
  h.conn->Send(h.Open(B, "vnc"));
  EXPECT_EQ(h.conn->Next(), Report(B, "lease"));
  EXPECT_EQ(h.conn->Next(), Bye(B, "lease"));
  EXPECT_EQ(devices->released.load(), 1);
  h.Stop();
}

// The local admission of a session's target: the provider is asked only for the target the
// session was admitted to, and every lease it gives back before a refusal is released.
TEST(LocalAdmission, GrantedOnlyForTheAdmittedTargetAndReleasedWhenRefused) {
  enum class Lease { kSame, kOtherConnection, kOtherVersion, kClosed, kNone, kError };
  struct Case {
    const char* name;
    Lease lease = Lease::kSame;
    bool no_provider = false, no_targets = false, no_context = false, ended = false;
    bool snapshot_moved = false, endpoint_moved = false, retired = false, terminal = false, held = false;
    bool authority_refuses = false;
    std::string want;  // empty: granted
    int calls = 1, releases = 0;
  };
  const std::string refused = "ruri: admission refused";
  const std::vector<Case> cases = {
      {.name = "granted"},
      {.name = "no admission operation", .no_provider = true, .want = refused, .calls = 0},
      {.name = "no target provider", .no_targets = true, .want = refused, .calls = 0},
      {.name = "no context", .no_context = true, .want = refused, .calls = 0},
      {.name = "ended context", .ended = true, .want = refused, .calls = 0},
      {.name = "the snapshot changed since admission", .snapshot_moved = true, .want = refused, .calls = 0},
      {.name = "the target's endpoint moved", .endpoint_moved = true, .want = refused, .calls = 0},
      {.name = "provider error", .lease = Lease::kError, .want = refused},
      {.name = "no lease", .lease = Lease::kNone, .want = refused},
      {.name = "another connection id", .lease = Lease::kOtherConnection, .want = refused, .releases = 1},
      {.name = "another version", .lease = Lease::kOtherVersion, .want = refused, .releases = 1},
      {.name = "a closed lease (its release ran already)", .lease = Lease::kClosed, .want = refused},
      {.name = "retired session", .retired = true, .want = refused, .releases = 1},
      {.name = "terminal v3 session", .terminal = true, .want = refused, .releases = 1},
      {.name = "a lease already held", .held = true, .want = refused, .releases = 1},
      {.name = "device authority withdrawn", .authority_refuses = true,
       .want = "registry: invalid Host access authority", .releases = 1},
  };
  class Authority final : public ServingAccessDevices {
   public:
    Status attach() override { return Ok(); }
    void detach() override {}
    void repairRevocations(const Context&) override {}
    Status sessionAuthority(const hSession&) override {
      return refuse ? Status(Fail(Error::New("registry: invalid Host access authority"))) : Ok();
    }
    SessionReservation reserveSession(const std::string&) override { return {true, nullptr}; }
    bool bindSession(const std::shared_ptr<hSession>&) override { return true; }
    bool refuse = false;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto targets = *MutableEnabledTargetProvider::New("E", {"vnc"}, {{"vnc", "127.0.0.1:5900"}});
    auto hs = std::make_shared<hSession>();
    hs->sid = std::string(32, 'a');
    hs->proto = "vnc";
    hs->target = c.endpoint_moved ? "127.0.0.1:5901" : "127.0.0.1:5900";
    hs->targetSnapshotVersion = "E:1";
    hs->deviceID = "device-1";
    hs->enrollmentID = "enrollment-1";
    hs->accessRetired = c.retired;
    hs->v3Terminal = c.terminal;
    std::shared_ptr<LocalAdmissionLease> earlier;
    if (c.held) hs->localAdmission = earlier = std::make_shared<LocalAdmissionLease>(LocalAdmissionTarget{}, nullptr);
    if (c.snapshot_moved) {
      ASSERT_TRUE(targets->Replace({"vnc"}, {{"vnc", "127.0.0.1:5900"}}));
    }
    HostConfig cfg;
    if (!c.no_targets) cfg.EnabledTargets = targets;
    auto authority = std::make_shared<Authority>();
    authority->refuse = c.authority_refuses;
    cfg.AccessDevices = authority;
    int calls = 0;
    std::atomic<int> releases{0};
    std::optional<LocalAdmissionTarget> asked;
    std::shared_ptr<LocalAdmissionLease> given;
    if (!c.no_provider) {
      cfg.LocalAdmission = [&](const Context&, const LocalAdmissionTarget& t)
          -> Result<std::shared_ptr<LocalAdmissionLease>> {
        ++calls;
        asked = t;
        LocalAdmissionTarget back = t;
        if (c.lease == Lease::kError) return Fail(Error::New("machine sharing authority refused"));
        if (c.lease == Lease::kNone) return std::shared_ptr<LocalAdmissionLease>();
        if (c.lease == Lease::kOtherConnection) back.connection[0] ^= 1;
        if (c.lease == Lease::kOtherVersion) back.version = "E:2";
        given = std::make_shared<LocalAdmissionLease>(back, [&releases] { ++releases; });
        if (c.lease == Lease::kClosed) {
          given->Release();
          releases = 0;  // count only the releases after the grant
        }
        return given;
      };
    }
    std::optional<Context> ctx = Context::Background(clock);
    if (c.ended) {
      auto [child, stop] = WithCancel(*ctx);
      stop();
      ctx = child;
    }
    if (c.no_context) ctx.reset();
    Result<std::shared_ptr<LocalAdmissionLease>> got = acquireLocalAdmission(ctx, hs, cfg);
    EXPECT_EQ(got ? std::string() : got.error().Text(), c.want);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(releases.load(), c.releases);
    std::lock_guard lock(hs->mu);
    if (c.want.empty()) {
      ASSERT_TRUE(got && *got);
      EXPECT_EQ(hs->localAdmission, *got);
      ASSERT_TRUE(asked);
      EXPECT_TRUE(asked->valid());
      EXPECT_EQ(asked->target, "vnc");
      EXPECT_EQ(asked->endpoint, "127.0.0.1:5900");
      EXPECT_EQ(asked->version, "E:1");
      EXPECT_EQ(asked->sid, hs->sid);
      EXPECT_EQ(asked->device, "device-1");
      EXPECT_EQ(asked->enrollment, "enrollment-1");
    } else {
      EXPECT_EQ(hs->localAdmission, earlier) << "a refused admission stores nothing";
      if (given) {
        EXPECT_TRUE(given->closed());
      }
    }
  }
}

TEST(LocalAdmission, EachSessionGetsAFreshConnectionID) {
  FakeClock clock;
  auto targets = *MutableEnabledTargetProvider::New("E", {"vnc"}, {{"vnc", "127.0.0.1:5900"}});
  HostConfig cfg;
  cfg.EnabledTargets = targets;
  std::set<std::array<std::uint8_t, 16>> seen;
  cfg.LocalAdmission = [&](const Context&, const LocalAdmissionTarget& t) -> Result<std::shared_ptr<LocalAdmissionLease>> {
    seen.insert(t.connection);
    return std::make_shared<LocalAdmissionLease>(t, nullptr);
  };
  for (char c : std::string("abcd")) {
    auto hs = std::make_shared<hSession>();
    hs->sid = std::string(32, c);
    hs->proto = "vnc";
    hs->target = "127.0.0.1:5900";
    hs->targetSnapshotVersion = "E:1";
    ASSERT_TRUE(acquireLocalAdmission(Context::Background(clock), hs, cfg));
  }
  EXPECT_EQ(seen.size(), 4u);
}

// The owner's approval: the request the host signs, and the answers that end the session.
TEST(NegotiationApproval, TheSignedRequestAndTheAnswersThatDeny) {
  ASSERT_TRUE(contract::InitializeContracts());
  FakeClock clock(Time::FromUnixSeconds(1'800'000'000));
  struct Row {
    std::string name, policy;
    std::function<std::string(const signal::ApprovalRequest&, const Bytes& req_bytes, LegacyHost&)> answer;
  };
  auto response = [](const std::string& sid, int verdict, const Bytes& pub, const Bytes& sig) {
    return R"({"v":1,"type":"approval-response","sid":")" + sid + R"(","verdict":)" + std::to_string(verdict) +
           R"(,"responderDevicePub":")" + encoding::Base64Encode(pub) + R"(","respSig":")" +
           encoding::Base64Encode(sig) + R"("})";
  };
  const Row rows[] = {
      {"refused", "on",
       [&](const signal::ApprovalRequest& m, const Bytes& rb, LegacyHost& h) {
         return response(m.SID, 0, h.DevicePub(), consent::SignResponse(h.device.secret_key, rb, 0, h.DevicePub()));
       }},
      {"verdict 2", "on",
       [&](const signal::ApprovalRequest& m, const Bytes& rb, LegacyHost& h) {
         return response(m.SID, 2, h.DevicePub(), consent::SignResponse(h.device.secret_key, rb, 2, h.DevicePub()));
       }},
      {"signed over another request", "on",
       [&](const signal::ApprovalRequest& m, const Bytes& rb, LegacyHost& h) {
         Bytes other = rb;
         other.back() ^= std::byte{1};
         return response(m.SID, 1, h.DevicePub(), consent::SignResponse(h.device.secret_key, other, 1, h.DevicePub()));
       }},
      {"the initiator under other-device", "other-device",
       [&](const signal::ApprovalRequest& m, const Bytes& rb, LegacyHost& h) {
         return response(m.SID, 1, h.DevicePub(), consent::SignResponse(h.device.secret_key, rb, 1, h.DevicePub()));
       }},
      {"a 31-byte responder key", "on",
       [&](const signal::ApprovalRequest& m, const Bytes& rb, LegacyHost& h) {
         const Bytes pub = h.DevicePub();
         Bytes short_key(pub.begin(), pub.end() - 1);
         return response(m.SID, 1, short_key, consent::SignResponse(h.device.secret_key, rb, 1, h.DevicePub()));
       }},
      {"another key is not path-valid", "on",
       [&](const signal::ApprovalRequest& m, const Bytes& rb, LegacyHost&) {
         auto other = crypto::Ed25519Generate();
         Bytes pub(other.public_key.begin(), other.public_key.end());
         return response(m.SID, 1, pub, consent::SignResponse(other.secret_key, rb, 1, pub));
       }},
  };
  for (const Row& r : rows) {
    LegacyHost h(clock, r.policy);
    h.Targets({{"vnc", "127.0.0.1:5900"}});
    ASSERT_NO_FATAL_FAILURE(h.Start());
    const std::string sid(32, 'a');
    h.conn->Send(h.Open(sid, "vnc"));
    auto renew = h.NextOf("lease-renew");
    ASSERT_TRUE(renew) << r.name;
    auto raw = h.NextOf("approval-request");
    ASSERT_TRUE(raw) << r.name;
    auto m = sigwire::UnmarshalOr<signal::ApprovalRequest>(*raw);
    const consent::Request req{m.Req.Sid, m.Req.HostId, m.Req.Proto, m.Req.Principal, m.Req.InitiatorDevicePub,
                               m.Req.Policy, m.Req.Nonce, m.Req.Exp};
    EXPECT_TRUE(consent::VerifyRequestSig(Bytes(h.host.public_key.begin(), h.host.public_key.end()), m.ReqSig, req))
        << r.name;
    EXPECT_EQ(req.SID, sid) << r.name;
    EXPECT_EQ(req.HostID, h.HostID()) << r.name;
    EXPECT_EQ(req.Proto, "vnc") << r.name;
    EXPECT_EQ(req.Principal, kPrincipal) << r.name;
    EXPECT_EQ(req.InitiatorDevicePub, h.DevicePub()) << r.name;
    EXPECT_EQ(req.Policy, r.policy) << r.name;
    EXPECT_EQ(req.Nonce.size(), 16u) << r.name;
    EXPECT_EQ(req.Exp, clock.Now().UnixSeconds() + 60) << r.name;
    h.conn->Send(r.answer(m, consent::RequestBytes(req), h));
    EXPECT_EQ(h.NextOf("report"), Report(sid, "approval-denied")) << r.name;
    EXPECT_EQ(h.NextOf("bye"), Bye(sid, "approval-denied")) << r.name;
    h.Stop();
  }
}

// A paired entry whose policy is none of the known texts outranks every host policy: no request
// is sent and the session ends "approval-denied" right after its first renewal.
TEST(NegotiationApproval, AnUnknownEntryPolicyEndsTheSessionAfterItsFirstRenewal) {
  ASSERT_TRUE(contract::InitializeContracts());
  FakeClock clock(Time::FromUnixSeconds(1'800'000'000));
  LegacyHost h(clock, "ask-me");
  h.c.ApprovalPolicy = "on";
  h.Targets({{"vnc", "127.0.0.1:5900"}});
  ASSERT_NO_FATAL_FAILURE(h.Start());
  const std::string sid(32, 'b');
  h.conn->Send(h.Open(sid, "vnc"));
  ASSERT_TRUE(h.NextOf("lease-renew"));
  EXPECT_EQ(h.NextOf("report"), Report(sid, "approval-denied"));
  EXPECT_EQ(h.NextOf("bye"), Bye(sid, "approval-denied"));
  for (const std::string& m : h.others) EXPECT_NE(TypeOf(m), "approval-request") << m;
  h.Stop();
}

// An offer the agent cannot take is not answered: the setup deadline ends the session.
TEST(NegotiationBridge, AnOfferTheAgentRefusesIsLeftToTheSetupDeadline) {
  ASSERT_TRUE(contract::InitializeContracts());
  FakeClock clock(Time::FromUnixSeconds(1'800'000'000));
  LegacyHost h(clock);
  h.Targets({{"vnc", "127.0.0.1:5900"}});
  ASSERT_NO_FATAL_FAILURE(h.Start());
  const std::string sid(32, 'a');
  ASSERT_NO_FATAL_FAILURE(h.Admit(sid, "vnc"));
  std::shared_ptr<transport::Agent> lone;
  std::string offer = h.Offer(sid, "vnc", LoneOfferSDP(lone));
  const std::string sdp_key = R"("sdp":")";
  const std::size_t at = offer.find(sdp_key) + sdp_key.size();
  offer.replace(at, offer.find('"', at) - at, "v=0\\r\\nnot a description");
  h.conn->Send(offer);
  EXPECT_FALSE(h.NextOf("answer", milliseconds(500)));
  EXPECT_FALSE(h.NextOf("report", milliseconds(10)));
  // The watchdog's quarter-second passes on the clock: nothing ends before 90 s, it ends soon after.
  for (int i = 0; i < 89 * 4; i++) {
    clock.Advance(milliseconds(250));
    if (i % 8 == 0) std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_FALSE(h.NextOf("report", milliseconds(200)));
  for (int i = 0; i < 8; i++) {
    clock.Advance(milliseconds(250));
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(h.NextOf("report"), Report(sid, "handshake-timeout"));
  EXPECT_EQ(h.NextOf("bye"), Bye(sid, "timeout"));
  h.Stop();
}

// An answered session whose data channel never opens ends after 30 s on the clock; an approved
// one is answered only once both the approval and the lease are there.
TEST(NegotiationBridge, ADataChannelThatNeverOpensEndsTheSessionAfterThirtySeconds) {
  ASSERT_TRUE(contract::InitializeContracts());
  FakeClock clock(Time::FromUnixSeconds(1'800'000'000));
  LegacyHost h(clock, "on");
  h.Targets({{"vnc", "127.0.0.1:5900"}});
  ASSERT_NO_FATAL_FAILURE(h.Start());
  std::shared_ptr<transport::Agent> lone;
  const std::string sdp = LoneOfferSDP(lone);
  ASSERT_FALSE(sdp.empty());
  const std::string sid(32, 'a');
  ASSERT_NO_FATAL_FAILURE(h.Admit(sid, "vnc"));
  auto raw = h.NextOf("approval-request");
  ASSERT_TRUE(raw);
  h.conn->Send(h.Offer(sid, "vnc", sdp));
  // Not answered while the approval is pending.
  EXPECT_FALSE(h.NextOf("answer", milliseconds(500)));
  auto m = sigwire::UnmarshalOr<signal::ApprovalRequest>(*raw);
  const consent::Request req{m.Req.Sid, m.Req.HostId, m.Req.Proto, m.Req.Principal, m.Req.InitiatorDevicePub,
                             m.Req.Policy, m.Req.Nonce, m.Req.Exp};
  const Bytes sig = consent::SignResponse(h.device.secret_key, consent::RequestBytes(req), 1, h.DevicePub());
  h.conn->Send(R"({"v":1,"type":"approval-response","sid":")" + sid + R"(","verdict":1,"responderDevicePub":")" +
               encoding::Base64Encode(h.DevicePub()) + R"(","respSig":")" + encoding::Base64Encode(sig) + R"("})");
  auto answer = h.NextOf("answer");
  ASSERT_TRUE(answer);
  auto a = sigwire::UnmarshalOr<signal::Offer>(*answer);
  EXPECT_EQ(a.Gen, 1);
  EXPECT_NE(a.Sdp.find("a=fingerprint:sha-256"), std::string::npos);
  auto host_t = signal::DecodeTranscript(a.Transcript.bytes, sid);
  ASSERT_TRUE(host_t) << host_t.error().Text();
  EXPECT_EQ(host_t->Claims.Role, "connector");
  EXPECT_EQ(host_t->Claims.SelfID, h.HostID());
  EXPECT_EQ(host_t->Claims.PeerID, kPrincipal);
  EXPECT_EQ(host_t->Claims.SelfFp, *bridge::SDPFingerprint(a.Sdp));
  EXPECT_TRUE(session::VerifyTranscriptSignature(Bytes(h.host.public_key.begin(), h.host.public_key.end()), *host_t));
  // The bridge task's wait is armed as the answer goes out (real time lets it be); after 29 s on
  // the clock nothing has ended, by 31 s the wait has ended the session.
  std::this_thread::sleep_for(milliseconds(300));
  for (int i = 0; i < 29; i++) {
    clock.Advance(seconds(1));
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_FALSE(h.NextOf("report", milliseconds(300)));
  clock.Advance(seconds(2));
  EXPECT_EQ(h.NextOf("report"), Report(sid, "handshake-timeout"));
  EXPECT_EQ(h.NextOf("bye"), Bye(sid, "timeout"));
  h.Stop();
}

// ---- With an independent peer and a real target

// The bridge's frames: a kind byte, then in data frames the bytes.
std::string Frame(std::uint8_t kind, std::string_view payload = {}) { return std::string(1, char(kind)) + std::string(payload); }

struct Peer {
  std::unique_ptr<transport::interop::OutsidePeer> p;
  std::string received;  // the data frames' bytes so far
  bool ended = false;
  std::deque<bj::object> stash;  // events read before they were wanted
  std::optional<bj::object> Next(milliseconds limit) {
    if (!stash.empty()) {
      bj::object ev = std::move(stash.front());
      stash.pop_front();
      return ev;
    }
    return p->NextEvent(limit);
  }
  // Reads data frames until `n` bytes have come or the channel ended.
  bool Read(std::size_t n) {
    auto until = std::chrono::steady_clock::now() + seconds(20);
    while (received.size() < n && !ended && std::chrono::steady_clock::now() < until) {
      auto ev = Next(milliseconds(200));
      if (!ev) continue;
      const std::string kind = bj::value_to<std::string>(ev->at("event"));
      if (kind == "message-end") ended = true;
      if (kind != "message") continue;
      auto bytes = encoding::Base64Decode(bj::value_to<std::string>(ev->at("b64")));
      if (!bytes || bytes->empty()) continue;
      std::string m = ToString(*bytes);
      if (m[0] == 0) received += m.substr(1);
      if (m[0] == 1) ended = true;
    }
    return received.size() >= n;
  }
  std::string Take(std::size_t n) {
    std::string out = received.substr(0, n);
    received.erase(0, n);
    return out;
  }
  bool Send(const std::string& frame) {
    bj::object cmd{{"op", "send"}, {"b64", encoding::Base64Encode(AsBytes(frame))}};
    return p->Call(cmd).value.has_value();
  }
};

// The client end negotiates through the signalling fixture and meets the host's agent; returns
// the peer once its channel is tapped.
// A peer the host is to refuse (`signer` set) may never see its channel open: the host refuses
// it as soon as its own end of the channel is up, and the session's close can overtake the
// channel's acknowledgement still queued for the peer. The host's report ends that wait.
void Meet(LegacyHost& h, Peer& peer, const std::string& sid, const std::string& proto,
          const Secret* signer = nullptr) {
  ASSERT_NO_FATAL_FAILURE(h.Admit(sid, proto));
  auto offer = peer.p->Call(bj::object{{"op", "offer"}});
  ASSERT_TRUE(offer.value) << offer.error << peer.p->Diagnostics();
  const std::string sdp = bj::value_to<std::string>(offer.value->at("sdp"));
  h.conn->Send(h.Offer(sid, proto, sdp, signer));
  auto answer = h.NextOf("answer");
  ASSERT_TRUE(answer);
  auto a = sigwire::UnmarshalOr<signal::Offer>(*answer);
  auto remote = peer.p->Call(bj::object{{"op", "remote"}, {"sdp", a.Sdp}});
  ASSERT_TRUE(remote.value) << remote.error << peer.p->Diagnostics();
  ASSERT_TRUE(peer.p->Call(bj::object{{"op", "tap"}}).value);
  // The host's candidates, as they came and as they come, until the peer's channel opens.
  auto until = std::chrono::steady_clock::now() + seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    while (auto cand = h.NextOf("candidate", milliseconds(20))) {
      auto m = sigwire::UnmarshalOr<signal::Candidate>(*cand);
      peer.p->Post(bj::object{{"op", "candidate"}, {"candidate", bj::parse(m.Cand.bytes)}});
    }
    if (signer != nullptr && h.Holds("report")) return;
    auto ev = peer.p->NextEvent(milliseconds(20));
    if (!ev) continue;
    const std::string kind = bj::value_to<std::string>(ev->at("event"));
    if (kind == "open") return;
    if (kind == "message" || kind == "message-end") peer.stash.push_back(std::move(*ev));
  }
  FAIL() << "the peer's channel did not open\n" << peer.p->Diagnostics();
}

// The RFB handshake to a real VNC server across the whole path: version, security, init, each
// way through the peer's data channel, the host's bridge and the dialled socket.
TEST(NegotiationEndToEnd, AVncSessionCarriesTheRfbHandshakeBothWays) {
  ASSERT_TRUE(contract::InitializeContracts());
  NetnsLink link;
  ASSERT_TRUE(link.ok());
  Peer peer{transport::interop::StartAiortc(link.peer_ns())};
  ASSERT_TRUE(peer.p);
  NetnsLink::Inside inside(link);
  ASSERT_TRUE(inside.ok());

  const std::uint16_t port = outbound::testing::FreePort("127.0.0.1");
  outbound::testing::Process xvnc({"Xvnc", ":" + std::to_string(FreeDisplay()), "-rfbport", std::to_string(port),
                                   "-interface", "127.0.0.1", "-geometry", "640x480", "-depth", "24",
                                   "-SecurityTypes", "None", "-nolisten", "tcp"});
  ASSERT_TRUE(xvnc.started() && xvnc.WaitForOutput("Listening for VNC connections", 20'000)) << xvnc.Output();

  Clock& clock = SystemClock();
  LegacyHost h(clock);
  h.Targets({{"vnc", "127.0.0.1:" + std::to_string(port)}});
  ASSERT_NO_FATAL_FAILURE(h.Start());
  const std::string sid(32, 'e');
  ASSERT_NO_FATAL_FAILURE(Meet(h, peer, sid, "vnc"));

  ASSERT_TRUE(peer.Read(12)) << peer.p->Diagnostics() << "\n" << ::testing::PrintToString(h.log->Lines());
  EXPECT_EQ(peer.Take(12), "RFB 003.008\n");
  ASSERT_TRUE(peer.Send(Frame(0, "RFB 003.008\n")));
  ASSERT_TRUE(peer.Read(2));
  EXPECT_EQ(peer.Take(2), std::string("\x01\x01", 2)) << "one security type, None";
  ASSERT_TRUE(peer.Send(Frame(0, std::string("\x01", 1))));
  ASSERT_TRUE(peer.Read(4));
  EXPECT_EQ(peer.Take(4), std::string(4, '\0')) << "security result OK";
  ASSERT_TRUE(peer.Send(Frame(0, std::string("\x01", 1))));
  ASSERT_TRUE(peer.Read(4));
  EXPECT_EQ(peer.Take(4), std::string("\x02\x80\x01\xe0", 4)) << "640 x 480";
  EXPECT_TRUE(h.log->WaitForPrefix("preview client-open"));

  // The client ends its stream: the server's socket closes and the bridge ends the session.
  ASSERT_TRUE(peer.Send(Frame(1)));
  auto report = h.NextOf("report");
  ASSERT_TRUE(report);
  auto r = sigwire::UnmarshalOr<signal::Report>(*report);
  EXPECT_EQ(r.Outcome, "bridge-closed");
  auto payload = bj::parse(r.Payload.bytes).as_object();
  EXPECT_EQ(payload.at("chanToConnBytes").to_number<std::int64_t>(), 12 + 1 + 1);
  EXPECT_GE(payload.at("connToChanBytes").to_number<std::int64_t>(), 12 + 2 + 4 + 24);
  EXPECT_FALSE(h.NextOf("bye", milliseconds(300))) << "a bridged end sends no bye";
  h.Stop();
  auto lines = h.log->Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "preview client-closed"), lines.end());
}

// Nothing listening at the endpoint: the dial fails at once with its error as the event, and the
// session ends "local-target".
TEST(NegotiationEndToEnd, NothingListeningEndsTheSessionLocalTarget) {
  ASSERT_TRUE(contract::InitializeContracts());
  NetnsLink link;
  ASSERT_TRUE(link.ok());
  Peer peer{transport::interop::StartAiortc(link.peer_ns())};
  ASSERT_TRUE(peer.p);
  NetnsLink::Inside inside(link);
  ASSERT_TRUE(inside.ok());
  const std::uint16_t port = outbound::testing::FreePort("127.0.0.1");
  Clock& clock = SystemClock();
  LegacyHost h(clock);
  h.Targets({{"vnc", "127.0.0.1:" + std::to_string(port)}});
  ASSERT_NO_FATAL_FAILURE(h.Start());
  const std::string sid(32, 'f');
  ASSERT_NO_FATAL_FAILURE(Meet(h, peer, sid, "vnc"));
  EXPECT_EQ(h.NextOf("report"), Report(sid, "local-target"));
  EXPECT_EQ(h.NextOf("bye"), Bye(sid, "local-target"));
  EXPECT_TRUE(h.log->WaitForPrefix("error local-target: dial tcp: connect: Connection refused"))
      << ::testing::PrintToString(h.log->Lines());
  h.Stop();
  for (const std::string& l : h.log->Lines()) EXPECT_NE(l.rfind("preview client-open", 0), 0u) << "nothing was bridged";
}

// A local admission that refuses ends the session "local-target" before anything is dialled;
// one that grants is released once when the bridge ends.
TEST(NegotiationEndToEnd, LocalAdmissionGatesTheDial) {
  ASSERT_TRUE(contract::InitializeContracts());
  for (const bool grant : {false, true}) {
    SCOPED_TRACE(grant ? "granted" : "refused");
    NetnsLink link;
    ASSERT_TRUE(link.ok());
    Peer peer{transport::interop::StartAiortc(link.peer_ns())};
    ASSERT_TRUE(peer.p);
    NetnsLink::Inside inside(link);
    ASSERT_TRUE(inside.ok());
    // A target that counts its connections and closes each at once.
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::atomic<int> accepted{0};
    std::thread acceptor([&] {
      while (true) {
        const int fd = ::accept(lfd, nullptr, nullptr);
        if (fd < 0) return;
        ++accepted;
        ::close(fd);
      }
    });
    Clock& clock = SystemClock();
    LegacyHost h(clock);
    const std::string endpoint = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    h.Targets({{"vnc", endpoint}});
    std::atomic<int> asked{0}, released{0};
    h.c.LocalAdmission = [&](const Context&, const LocalAdmissionTarget& t) -> Result<std::shared_ptr<LocalAdmissionLease>> {
      ++asked;
      if (!grant || t.endpoint != endpoint) return Fail(Error::New("machine sharing authority refused"));
      return std::make_shared<LocalAdmissionLease>(t, [&released] { ++released; });
    };
    ASSERT_NO_FATAL_FAILURE(h.Start());
    const std::string sid(32, grant ? 'b' : 'a');
    ASSERT_NO_FATAL_FAILURE(Meet(h, peer, sid, "vnc"));
    if (grant) {
      // The bridge runs until serving ends: stopping it ends the task, which releases the lease.
      for (int i = 0; i < 1000 && accepted.load() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
      EXPECT_EQ(released.load(), 0) << "the lease is held while the bridge runs";
    } else {
      EXPECT_EQ(h.NextOf("report"), Report(sid, "local-target"));
      EXPECT_EQ(h.NextOf("bye"), Bye(sid, "local-target"));
    }
    h.Stop();
    ::shutdown(lfd, SHUT_RDWR);
    ::close(lfd);
    acceptor.join();
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(accepted.load(), grant ? 1 : 0) << "the target is dialled only under a granted admission";
    EXPECT_EQ(released.load(), grant ? 1 : 0);
  }
}

// A peer whose transcript another key signed meets the host's agent, but nothing is bridged.
TEST(NegotiationEndToEnd, APeerTranscriptSignedByAnotherKeyIsRefusedIdentity) {
  ASSERT_TRUE(contract::InitializeContracts());
  NetnsLink link;
  ASSERT_TRUE(link.ok());
  Peer peer{transport::interop::StartAiortc(link.peer_ns())};
  ASSERT_TRUE(peer.p);
  NetnsLink::Inside inside(link);
  ASSERT_TRUE(inside.ok());
  Clock& clock = SystemClock();
  LegacyHost h(clock);
  h.Targets({{"vnc", "127.0.0.1:" + std::to_string(outbound::testing::FreePort("127.0.0.1"))}});
  ASSERT_NO_FATAL_FAILURE(h.Start());
  const std::string sid(32, 'c');
  const crypto::Ed25519KeyPair other = crypto::Ed25519Generate();
  ASSERT_NO_FATAL_FAILURE(Meet(h, peer, sid, "vnc", &other.secret_key));
  EXPECT_EQ(h.NextOf("report"), Report(sid, "identity"));
  EXPECT_EQ(h.NextOf("bye"), Bye(sid, "identity"));
  h.Stop();
  auto lines = h.log->Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("error identity: ", 0) == 0; }))
      << ::testing::PrintToString(lines);
  for (const std::string& l : lines) EXPECT_NE(l.rfind("error local-target", 0), 0u) << "nothing was dialled";
}

// One TCP connection accepted at ip:port and echoed until its end; the port of its peer is kept.
class EchoOnce {
 public:
  EchoOnce(const std::string& ip, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
    if (!ok_) return;
    thread_ = std::thread([this] {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int c = ::accept(fd_, reinterpret_cast<sockaddr*>(&peer), &len);
      if (c < 0) return;
      peer_port_ = ntohs(peer.sin_port);
      char buf[4096];
      ssize_t n;
      while ((n = ::read(c, buf, sizeof buf)) > 0) {
        received_ += static_cast<std::size_t>(n);
        if (::write(c, buf, static_cast<std::size_t>(n)) != n) break;
      }
      ::close(c);
      closed_ = true;
    });
  }
  ~EchoOnce() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::uint16_t peer_port() const { return peer_port_; }
  std::size_t received() const { return received_; }
  // Whether the accepted connection ended (the other side closed it) and was closed here.
  bool closed() const { return closed_; }

 private:
  std::atomic<std::size_t> received_{0};
  std::atomic<bool> closed_{false};
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<std::uint16_t> peer_port_{0};
  std::thread thread_;
};

// An "rdp" session at 127.0.0.1:3391 tells exactly one diagnostic when its bridge ends: the host's
// local port, the bytes each way and "bridge-closed".
TEST(NegotiationEndToEnd, AnRdpBridgeAtTheDiagnosedEndpointTellsOneDiagnostic) {
  ASSERT_TRUE(contract::InitializeContracts());
  NetnsLink link;
  ASSERT_TRUE(link.ok());
  Peer peer{transport::interop::StartAiortc(link.peer_ns())};
  ASSERT_TRUE(peer.p);
  NetnsLink::Inside inside(link);
  ASSERT_TRUE(inside.ok());
  EchoOnce echo("127.0.0.1", 3391);  // the namespace is the test's own: the port is free
  ASSERT_TRUE(echo.ok());
  Clock& clock = SystemClock();
  LegacyHost h(clock);
  h.Targets({{"rdp", "127.0.0.1:3391"}});
  std::mutex mu;
  std::vector<BridgeDiagnostic> diagnostics;
  h.c.BridgeDiagnostics = [&](const BridgeDiagnostic& d) {
    std::lock_guard lock(mu);
    diagnostics.push_back(d);
  };
  ASSERT_NO_FATAL_FAILURE(h.Start());
  const std::string sid(32, 'd');
  ASSERT_NO_FATAL_FAILURE(Meet(h, peer, sid, "rdp"));
  ASSERT_TRUE(peer.Send(Frame(0, "ping-through")));
  ASSERT_TRUE(peer.Read(12));
  EXPECT_EQ(peer.Take(12), "ping-through");
  ASSERT_TRUE(peer.Send(Frame(1)));
  auto report = h.NextOf("report");
  ASSERT_TRUE(report);
  EXPECT_EQ(sigwire::UnmarshalOr<signal::Report>(*report).Outcome, "bridge-closed");
  h.Stop();
  std::lock_guard lock(mu);
  ASSERT_EQ(diagnostics.size(), 1u);
  const BridgeDiagnostic& d = diagnostics[0];
  EXPECT_EQ(d.Type, "bridge-close");
  EXPECT_EQ(d.Target, "rdp");
  EXPECT_EQ(d.LocalPort, echo.peer_port());
  EXPECT_NE(d.LocalPort, 0);
  EXPECT_EQ(d.LocalToRuriBytes, 12u);
  EXPECT_EQ(d.RuriToLocalBytes, 12u);
  EXPECT_EQ(d.host_terminal, "bridge-closed");
  EXPECT_GE(d.local_socket_ms, 0);
}

// Accepts one TCP client on 127.0.0.1 and relays its bytes to and from the peer's data channel,
// as the client end of a served session does for a local program.
class ChannelRelay {
 public:
  explicit ChannelRelay(Peer& peer) : peer_(peer) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ok_ = listen_fd_ >= 0 && ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(listen_fd_, 1) == 0 && ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  ~ChannelRelay() { Stop(); }
  // Ends the relay; the peer is the caller's again once this returns.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    fd_ = listen_fd_ = -1;
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  std::size_t to_channel() const { return to_channel_; }
  std::size_t from_channel() const { return from_channel_; }

 private:
  void Run() {
    pollfd l{listen_fd_, POLLIN, 0};
    while (!stop_ && fd_ < 0) {
      if (::poll(&l, 1, 20) == 1) fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    bool socket_open = true;
    char buf[16'000];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (socket_open && ::poll(&p, 1, 5) == 1) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) {
          socket_open = false;
        } else if (peer_.Send(Frame(0, std::string_view(buf, std::size_t(n))))) {
          to_channel_ += std::size_t(n);
        }
      }
      auto ev = peer_.Next(milliseconds(5));
      if (!ev || bj::value_to<std::string>(ev->at("event")) != "message") continue;
      auto bytes = encoding::Base64Decode(bj::value_to<std::string>(ev->at("b64")));
      if (!bytes || bytes->empty()) continue;
      const std::string m = ToString(*bytes);
      if (m[0] == 1) ::shutdown(fd_, SHUT_WR);
      if (m[0] != 0) continue;
      std::size_t off = 1;
      while (off < m.size()) {
        const ssize_t n = ::write(fd_, m.data() + off, m.size() - off);
        if (n <= 0) break;
        off += std::size_t(n);
      }
      from_channel_ += m.size() - 1;
    }
  }

  Peer& peer_;
  int listen_fd_ = -1;
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> to_channel_{0};
  std::atomic<std::size_t> from_channel_{0};
  std::thread thread_;
};

// A real RDP client reaches a real RDP server through the "rdp" target: xfreerdp, relayed over
// the peer's data channel, meets the shadow server of an Xvfb display at the dialled endpoint,
// gets through TLS, capability exchange and activation, and draws the server's first frame.
TEST(NegotiationEndToEnd, AnRdpClientReachesARealServerThroughTheRdpTarget) {
  ASSERT_TRUE(contract::InitializeContracts());
  NetnsLink link;
  ASSERT_TRUE(link.ok());
  Peer peer{transport::interop::StartAiortc(link.peer_ns())};
  ASSERT_TRUE(peer.p);
  NetnsLink::Inside inside(link);
  ASSERT_TRUE(inside.ok());

  // Xvfb on a display no lock file claims, and the shadow server of that display.
  std::string display;
  auto xvfb = streamhost::testing::StartXvfb(&display);
  ASSERT_FALSE(display.empty()) << xvfb->Output();
  const std::uint16_t port = outbound::testing::FreePort("127.0.0.1");
  std::string failures;
  auto server = streamhost::testing::StartShadowServer(display, port, {"-auth", "/sec:tls"}, {}, &failures);
  ASSERT_TRUE(server) << "the shadow server did not listen on display :" << display << "\n" << failures;

  Clock& clock = SystemClock();
  LegacyHost h(clock);
  h.Targets({{"rdp", "127.0.0.1:" + std::to_string(port)}});
  ASSERT_NO_FATAL_FAILURE(h.Start());
  const std::string sid(32, 'f');
  ASSERT_NO_FATAL_FAILURE(Meet(h, peer, sid, "rdp"));

  ChannelRelay relay(peer);
  ASSERT_TRUE(relay.ok());
  bool drawn = false;
  std::string client_output;
  {
    // Line-buffered, so the frame's last log line is not left in the client's stdio buffer.
    outbound::testing::Process client({"stdbuf", "-oL", "-eL", "env", "DISPLAY=:" + display, "xfreerdp",
                                       "/v:127.0.0.1:" + std::to_string(relay.port()), "/cert:ignore", "/sec:tls",
                                       "/u:kiv", "/p:kiv", "/log-level:DEBUG"});
    drawn = client.started() && client.WaitForOutput("SurfaceFrameMarker: action: End", 20'000);
    client_output = client.Output();
  }  // the client ends: its socket closes and the relay has nothing more to carry
  relay.Stop();
  ASSERT_TRUE(drawn) << client_output << "\n" << server->Output() << "\n" << peer.p->Diagnostics();
  EXPECT_GT(relay.to_channel(), 0u);
  EXPECT_GT(relay.from_channel(), 0u);

  ASSERT_TRUE(peer.Send(Frame(1)));
  auto report = h.NextOf("report");
  ASSERT_TRUE(report);
  auto r = sigwire::UnmarshalOr<signal::Report>(*report);
  EXPECT_EQ(r.Outcome, "bridge-closed");
  auto payload = bj::parse(r.Payload.bytes).as_object();
  // Every byte the client sent reached the server's socket, and the server's bytes came back.
  EXPECT_EQ(payload.at("chanToConnBytes").to_number<std::int64_t>(), std::int64_t(relay.to_channel()));
  EXPECT_GE(payload.at("connToChanBytes").to_number<std::int64_t>(), std::int64_t(relay.from_channel()));
  h.Stop();
}


// Runs a shell command and returns what it printed (stdout), empty if it could not run.
std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ::pclose(f);
  return out;
}

// An independent RFB client takes a picture of a real VNC server's screen through the whole
// served path: vncsnapshot, relayed over the peer's data channel, gets the server's version and a
// full framebuffer update from the dialled Xvnc, and its JPEG shows the colour painted on the
// screen.
TEST(NegotiationEndToEnd, AVncSnapshotThroughTheServedPathShowsThePaintedScreen) {
  ASSERT_TRUE(contract::InitializeContracts());
  NetnsLink link;
  ASSERT_TRUE(link.ok());
  Peer peer{transport::interop::StartAiortc(link.peer_ns())};
  ASSERT_TRUE(peer.p);
  NetnsLink::Inside inside(link);
  ASSERT_TRUE(inside.ok());

  const std::uint16_t port = outbound::testing::FreePort("127.0.0.1");
  const std::string display = ":" + std::to_string(FreeDisplay());
  outbound::testing::Process xvnc({"Xvnc", display, "-rfbport", std::to_string(port), "-interface", "127.0.0.1",
                                   "-geometry", "320x240", "-depth", "24", "-SecurityTypes", "None", "-nolisten",
                                   "tcp"});
  ASSERT_TRUE(xvnc.started() && xvnc.WaitForOutput("Listening for VNC connections", 20'000)) << xvnc.Output();
  // The painted colour, (48, 96, 192): neither black nor grey, so an empty or unpainted picture fails.
  ASSERT_EQ(std::system(("DISPLAY=" + display + " xsetroot -solid '#3060c0'").c_str()), 0) << "xsetroot failed";

  char dir_template[] = "/tmp/kiv-vncsnap-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string picture = dir + "/screen.jpg";

  Clock& clock = SystemClock();
  LegacyHost h(clock);
  h.Targets({{"vnc", "127.0.0.1:" + std::to_string(port)}});
  ASSERT_NO_FATAL_FAILURE(h.Start());
  const std::string sid(32, 'a');
  ASSERT_NO_FATAL_FAILURE(Meet(h, peer, sid, "vnc"));

  ChannelRelay relay(peer);
  ASSERT_TRUE(relay.ok());
  bool saved = false;
  std::string client_output;
  {
    // Raw pixels, so the picture's colour is the server's, not a lossy transmission's.
    outbound::testing::Process client({"stdbuf", "-oL", "-eL", "vncsnapshot", "-verbose", "-encodings", "raw",
                                       "-quality", "95", "127.0.0.1::" + std::to_string(relay.port()), picture});
    saved = client.started() && client.WaitForOutput("Image saved", 20'000);
    client_output = client.Output();
  }
  relay.Stop();
  ASSERT_TRUE(saved) << client_output << "\n" << xvnc.Output() << "\n" << peer.p->Diagnostics();
  EXPECT_NE(client_output.find("VNC server supports protocol version 3.8"), std::string::npos)
      << "the server's \"RFB 003.008\\n\" reached the client\n" << client_output;
  EXPECT_NE(client_output.find("320x240 screen"), std::string::npos) << client_output;

  // Width, height and each channel's least and greatest value over the whole picture.
  const std::string stats = CommandOutput(
      "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]).convert('RGB'); "
      "e = im.getextrema(); print(im.size[0], im.size[1], *[v for ch in e for v in ch])\" '" + picture + "'");
  std::istringstream in(stats);
  int w = 0, hgt = 0;
  int ext[6] = {-1, -1, -1, -1, -1, -1};
  in >> w >> hgt >> ext[0] >> ext[1] >> ext[2] >> ext[3] >> ext[4] >> ext[5];
  ASSERT_TRUE(in) << "python3-pil could not decode the picture: " << stats;
  EXPECT_EQ(w, 320);
  EXPECT_EQ(hgt, 240);
  const int painted[3] = {48, 96, 192};
  for (int c = 0; c < 3; c++) {
    EXPECT_LE(std::abs(ext[2 * c] - painted[c]), 6) << "channel " << c << " least " << ext[2 * c];
    EXPECT_LE(std::abs(ext[2 * c + 1] - painted[c]), 6) << "channel " << c << " greatest " << ext[2 * c + 1];
  }
  // The update's pixels dwarf the handshake: 320 x 240 x 4 bytes came from the server's socket.
  EXPECT_GE(relay.from_channel(), 320u * 240u * 4u);

  ASSERT_TRUE(peer.Send(Frame(1)));
  auto report = h.NextOf("report");
  ASSERT_TRUE(report);
  auto r = sigwire::UnmarshalOr<signal::Report>(*report);
  EXPECT_EQ(r.Outcome, "bridge-closed");
  auto payload = bj::parse(r.Payload.bytes).as_object();
  EXPECT_EQ(payload.at("chanToConnBytes").to_number<std::int64_t>(), std::int64_t(relay.to_channel()));
  EXPECT_GE(payload.at("connToChanBytes").to_number<std::int64_t>(), std::int64_t(relay.from_channel()));
  h.Stop();
  std::remove(picture.c_str());
  ::rmdir(dir.c_str());
}
// A bridged session whose lease is never renewed ends when the lease lapses on the clock the
// session reads: bytes flow while the lease holds, then the watchdog ends the session with a
// "lease-lapsed" report and bye, the peer's channel and the target's socket close, and the
// bridge's own end reports nothing more.
TEST(NegotiationEndToEnd, ALapsedLeaseEndsABridgedSession) {
  ASSERT_TRUE(contract::InitializeContracts());
  NetnsLink link;
  ASSERT_TRUE(link.ok());
  Peer peer{transport::interop::StartAiortc(link.peer_ns())};
  ASSERT_TRUE(peer.p);
  NetnsLink::Inside inside(link);
  ASSERT_TRUE(inside.ok());
  const std::uint16_t port = outbound::testing::FreePort("127.0.0.1");
  EchoOnce echo("127.0.0.1", port);
  ASSERT_TRUE(echo.ok());
  Clock& clock = SystemClock();
  LegacyHost h(clock);
  h.Targets({{"vnc", "127.0.0.1:" + std::to_string(port)}});
  // The session's clock runs ahead of real time by `ahead`; the agent and its waits stay on real time.
  std::atomic<std::int64_t> ahead_ms{0};
  h.c.Now = [&clock, &ahead_ms] { return clock.Now() + milliseconds(ahead_ms.load()); };
  ASSERT_NO_FATAL_FAILURE(h.Start());
  const std::string sid(32, 'c');
  ASSERT_NO_FATAL_FAILURE(Meet(h, peer, sid, "vnc"));

  ASSERT_TRUE(peer.Send(Frame(0, "ping")));
  ASSERT_TRUE(peer.Read(4)) << peer.p->Diagnostics();
  EXPECT_EQ(peer.Take(4), "ping");
  // The renewed lease runs 300 s from its send: 290 s on, the session still carries bytes.
  ahead_ms = 290'000;
  ASSERT_TRUE(peer.Send(Frame(0, "pong")));
  ASSERT_TRUE(peer.Read(4)) << peer.p->Diagnostics();
  EXPECT_EQ(peer.Take(4), "pong");
  EXPECT_FALSE(h.NextOf("report", milliseconds(1'000))) << "the lease still holds";
  // 301 s on, the lease has lapsed with no fresh renewal.
  ahead_ms = 301'000;
  EXPECT_EQ(h.NextOf("report"), Report(sid, "lease-lapsed"));
  EXPECT_EQ(h.NextOf("bye"), Bye(sid, "lease-lapsed"));
  EXPECT_TRUE(h.log->WaitForPrefix("error lease: local lease deadline reached with no fresh renewal"))
      << ::testing::PrintToString(h.log->Lines());
  // The bridge closes: the peer's channel ends and the target's socket is closed.
  EXPECT_TRUE(!peer.Read(1) && peer.ended) << "the channel ended" << peer.p->Diagnostics();
  const auto until = std::chrono::steady_clock::now() + seconds(20);
  while (!echo.closed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(echo.closed()) << "the target's socket was closed";
  EXPECT_EQ(echo.received(), 8u);
  EXPECT_FALSE(h.NextOf("report", milliseconds(1'000))) << "one report only";
  h.Stop();
}

// A local forwarding gate that refuses stops the bridge at its first read of the channel: the
// peer's bytes never reach the target, and the session still ends as bridged.
TEST(NegotiationEndToEnd, AClosedForwardingGateLetsNoByteThrough) {
  ASSERT_TRUE(contract::InitializeContracts());
  NetnsLink link;
  ASSERT_TRUE(link.ok());
  Peer peer{transport::interop::StartAiortc(link.peer_ns())};
  ASSERT_TRUE(peer.p);
  NetnsLink::Inside inside(link);
  ASSERT_TRUE(inside.ok());
  const std::uint16_t port = outbound::testing::FreePort("127.0.0.1");
  EchoOnce echo("127.0.0.1", port);
  ASSERT_TRUE(echo.ok());
  Clock& clock = SystemClock();
  LegacyHost h(clock);
  h.Targets({{"vnc", "127.0.0.1:" + std::to_string(port)}});
  std::atomic<int> asked{0};
  h.c.LocalForwarding = [&asked](const Context&) -> Status {
    asked++;
    return Fail(Error::New("forwarding refused"));
  };
  ASSERT_NO_FATAL_FAILURE(h.Start());
  const std::string sid(32, 'b');
  ASSERT_NO_FATAL_FAILURE(Meet(h, peer, sid, "vnc"));
  // The bridge may have closed the channel already; whatever the peer manages to send stays out.
  (void)peer.Send(Frame(0, "must-not-arrive"));
  auto report = h.NextOf("report");
  ASSERT_TRUE(report);
  EXPECT_EQ(sigwire::UnmarshalOr<signal::Report>(*report).Outcome, "bridge-closed");
  h.Stop();
  EXPECT_GE(asked.load(), 1);
  EXPECT_EQ(echo.received(), 0u);
}

TEST(BridgeDiagnosticJSON, MembersInOrder) {
  BridgeDiagnostic d;
  d.Target = "rdp";
  d.LocalPort = 50123;
  d.local_socket_ms = -1;
  d.LocalToRuriBytes = 18446744073709551615u;
  d.RuriToLocalBytes = 7;
  d.Close.FirstSide = "local-socket";
  d.host_terminal = "host-retired";
  EXPECT_EQ(MarshalJSON(d),
            R"({"v":1,"type":"bridge-close","target":"rdp","localPort":50123,"localSocketMs":-1,)"
            R"("localToRuriBytes":18446744073709551615,"ruriToLocalBytes":7,"close":)" +
                bridge::MarshalJSON(d.Close) + R"(,"hostTerminal":"host-retired"})");
}

}  // namespace
}  // namespace kiv::p2p::ruri

namespace kiv::p2p::ruri {
namespace {

// ---- v3 sessions: the admission attempt's steps around the answer and the bridge

// An attempt that records its steps and refuses the one named.
class StepAttempt final : public SessionAdmissionAttempt {
 public:
  StepAttempt(std::string version, std::string endpoint, std::string refuse = "")
      : version_(std::move(version)), endpoint_(std::move(endpoint)), refuse_(std::move(refuse)) {}
  void Invalidate() override {
    Add("invalidate");
    std::function<void()> close;
    {
      std::lock_guard lock(mu_);
      close = socket_close_;
    }
    if (close) close();
  }
  std::string LeaseAuthorizationDigest() const override { return digest; }
  Status Reserve(Time) override { return Step("reserve"); }
  Status AuthorizeAnswer(Time) override { return Step("authorize-answer"); }
  Status TransportVerified(Time) override { return Step("transport-verified"); }
  Status BeginDial(Time) override { return Step("begin-dial"); }
  void SetSocketClose(std::function<void()> close) override {
    Add("socket-close");
    std::lock_guard lock(mu_);
    socket_close_ = std::move(close);
  }
  Status SocketReady(Time) override { return Step("socket-ready"); }
  Result<ActivationGate> Commit(Time) override {
    if (Status s = Step("commit"); !s) return Fail(s.error());
    return ActivationGate([this](const std::function<Time()>&) { return Step("activate"); });
  }
  std::string TargetSnapshotVersion() const override { return version_; }
  std::string Endpoint() const override { return endpoint_; }
  std::vector<std::string> Steps() {
    std::lock_guard lock(mu_);
    return steps_;
  }
  std::string digest;

 private:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(s));
  }
  Status Step(const std::string& name) {
    Add(name);
    return name == refuse_ ? Fail(ErrAdmissionRefused()) : Ok();
  }
  const std::string version_, endpoint_, refuse_;
  std::mutex mu_;
  std::vector<std::string> steps_;
  std::function<void()> socket_close_;
};

// What a v3 connection sends: frames by kind, in order.
class V3Conn final : public SessionWire {
 public:
  Status SendReport(const Context&, const signal::Report&) override { return Fail(sigwire::ErrLegacySendRefused()); }
  Status SendBye(const Context&, const signal::Bye&) override { return Fail(sigwire::ErrLegacySendRefused()); }
  Status SendLeaseRenew(const Context&, const signal::LeaseRenew&) override {
    return Fail(sigwire::ErrLegacySendRefused());
  }
  Status SendResume(const Context&, const signal::Resume&) override { return Fail(sigwire::ErrLegacySendRefused()); }
  Status SendAnswer(const Context&, const signal::Offer&) override { return Fail(sigwire::ErrLegacySendRefused()); }
  Status SendSessionV3(const Context&, const ruzozarwirev3::Message& m) override {
    std::lock_guard lock(mu_);
    if (auto [cand, ok] = m.AsCandidate(); ok) candidates_.push_back(cand.Value.Candidate);
    kinds_.push_back(m.Kind());
    cv_.notify_all();
    return Ok();
  }
  Status SendAnswerV3(const Context&, const ruzozarwirev3::AnswerV3& m) override {
    std::lock_guard lock(mu_);
    answer_ = m;
    kinds_.push_back("answer-v3");
    cv_.notify_all();
    return Ok();
  }
  bool WaitKind(const std::string& kind, milliseconds limit = milliseconds(20'000)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return std::find(kinds_.begin(), kinds_.end(), kind) != kinds_.end(); });
  }
  std::vector<std::string> Kinds() {
    std::lock_guard lock(mu_);
    return kinds_;
  }
  std::optional<ruzozarwirev3::AnswerV3> Answer() {
    std::lock_guard lock(mu_);
    return answer_;
  }
  std::vector<std::string> TakeCandidates() {
    std::lock_guard lock(mu_);
    return std::exchange(candidates_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> kinds_;
  std::vector<std::string> candidates_;
  std::optional<ruzozarwirev3::AnswerV3> answer_;
};

// A v3 connection served by serveHostConnection, with frames from the test and prepared sessions
// admitted beside it.
struct V3Host {
  explicit V3Host(Clock& clock) : clock_(clock) {
    c.OutboundPolicy = *outbound::Policy::New({});
    c.ServingBaseline = ServingBaseline::kV3;
    c.HostPriv = std::make_shared<Secret>(host.secret_key.View());
    c.Events = log;
    c.Now = [&clock] { return clock.Now(); };
    c.negotiation = NewHostNegotiation();
    c.bridgeWorkers = std::make_shared<BridgeWorkerCount>();
    c.PreviewObservation = [this](std::string_view kind, std::string_view) { log->Add("preview " + std::string(kind)); };
    guards = [this](const std::string&) { return &guard; };
  }
  ~V3Host() { Stop(); }
  std::string HostID() const { return pairing::DeriveHostID(Bytes(host.public_key.begin(), host.public_key.end())); }
  Bytes DevicePub() const { return Bytes(device.public_key.begin(), device.public_key.end()); }
  void Start() {
    auto [ctx, cancel] = WithCancel(Context::Background(clock_));
    ctx_.emplace(ctx);
    cancel_.emplace(std::move(cancel));
    wire = sigwire::NewExternalV3Wire(
        [this](const Context& c2) -> std::optional<sigwire::ExternalV3Inbound> {
          auto item = inbound.Receive(c2);
          if (!item) return std::nullopt;
          return std::move(*item);
        },
        [](const Context&, std::string_view) { return Ok(); }, [] {});
    host_id = HostID();
    served = std::async(std::launch::async, [this] {
      return serveHostConnection(*ctx_, host_id, *wire, conn, table, guards, [] {}, c);
    });
  }
  void Stop() {
    if (!cancel_) return;
    (*cancel_)();
    served.wait();
    c.bridgeWorkers->WaitZero();
    cancel_.reset();
  }
  PreparedSessionV3 Prepared(const std::string& sid, const std::string& target, std::shared_ptr<StepAttempt> attempt) {
    PreparedSessionV3 p;
    p.sid = sid;
    p.principal = kPrincipal;
    p.target = target;
    p.transportPub = DevicePub();
    const Time now = clock_.Now();
    p.lease = {1, static_cast<std::uint64_t>(now.UnixSeconds()), static_cast<std::uint64_t>(now.UnixSeconds() + 120),
               "ZA"};
    p.transport_lease = {true, sid, HostID(), kPrincipal, 1, now, now + seconds(120)};
    p.attempt = std::move(attempt);
    p.with_live_continuation = [](const std::function<Status()>& check) { return check(); };
    return p;
  }
  void Admit(const PreparedSessionV3& p, const std::string& jws = "") {
    const NegotiationScope scope{host_id, guards, c};
    AdmitV3Session(*ctx_, scope, conn, table, p, jws);
  }
  std::string OfferV3(const std::string& sid, const std::string& proto, const std::string& sdp, std::uint64_t gen = 1) {
    session::TranscriptClaims t;
    t.V = 1;
    t.SID = sid;
    t.Gen = 1;
    t.Role = "client";
    t.SelfFp = bridge::SDPFingerprint(sdp).value_or("");
    t.SelfID = kPrincipal;
    t.PeerID = HostID();
    t.Proto = proto;
    t.IAT = clock_.Now().UnixSeconds();
    t.Exp = t.IAT + 60;
    auto signed_t = session::SignTranscript(device.secret_key, t);
    auto encoded = signed_t ? signal::EncodeTranscript(*signed_t) : Result<std::string>(Fail(signed_t.error()));
    if (!encoded) ADD_FAILURE() << encoded.error().Text();
    return R"({"v":3,"type":"offer-v3","sid":")" + sid + R"(","gen":)" + std::to_string(gen) + R"(,"sdp":)" +
           Quoted(sdp) + R"(,"transcript":)" + encoded.value_or("{}") + "}";
  }
  void Send(std::string frame) { ASSERT_TRUE(inbound.TrySend(sigwire::ExternalV3Inbound{std::move(frame), std::nullopt})); }
  std::shared_ptr<hSession> Session(const std::string& sid) { return sessionByFamily(table, sid, kFamilyV3); }

  crypto::Ed25519KeyPair host = crypto::Ed25519Generate();
  crypto::Ed25519KeyPair device = crypto::Ed25519Generate();
  std::shared_ptr<Log> log = std::make_shared<Log>();
  HostConfig c;
  sync::BoundedQueue<sigwire::ExternalV3Inbound> inbound{64};
  std::unique_ptr<sigwire::Wire> wire;
  std::shared_ptr<V3Conn> conn = std::make_shared<V3Conn>();
  SessionTable table;
  session::ReplayGuard guard;
  ReplayGuardLookup guards;
  std::string host_id;
  std::future<ConnectionEnd> served;

 private:
  Clock& clock_;
  std::optional<Context> ctx_;
  std::optional<Canceler> cancel_;
};

const std::string kSidV3 = "0123456789abcdef0123456789abcdef";

// Admission of a prepared session: the snapshot it was admitted for and the reservation; the
// offer is answered only through the attempt, and a second offer is ignored.
TEST(NegotiationV3, AdmissionAndTheAnswerGoThroughTheAttempt) {
  ASSERT_TRUE(contract::InitializeContracts());
  FakeClock clock(Time::FromUnixSeconds(1'800'000'000));
  V3Host h(clock);
  auto targets = *MutableEnabledTargetProvider::New("E", {"vnc"}, {{"vnc", "127.0.0.1:5900"}});
  h.c.EnabledTargets = targets;
  ASSERT_NO_FATAL_FAILURE(h.Start());
  const std::string version = targets->Snapshot().Version();
  struct Row {
    std::string name;
    std::shared_ptr<StepAttempt> attempt;
    std::vector<std::string> steps;
    bool admitted;
  };
  const Row rows[] = {
      {"admitted", std::make_shared<StepAttempt>(version, "127.0.0.1:5900"), {"reserve"}, true},
      {"another version", std::make_shared<StepAttempt>("E:9", "127.0.0.1:5900"), {"invalidate"}, false},
      {"another endpoint", std::make_shared<StepAttempt>(version, "127.0.0.1:5901"), {"invalidate"}, false},
      {"reservation refused", std::make_shared<StepAttempt>(version, "127.0.0.1:5900", "reserve"),
       {"reserve", "invalidate"}, false},
  };
  for (const Row& r : rows) {
    h.Admit(h.Prepared(kSidV3, "vnc", r.attempt));
    EXPECT_EQ(r.attempt->Steps(), r.steps) << r.name;
    EXPECT_EQ(h.Session(kSidV3) != nullptr, r.admitted) << r.name;
    if (auto hs = h.Session(kSidV3); hs && !r.admitted) hs->stop();
    if (r.admitted) break;
  }
  // The admitted session is answered as its offer arrives, after AuthorizeAnswer.
  std::shared_ptr<transport::Agent> lone;
  const std::string sdp = LoneOfferSDP(lone);
  h.Send(h.OfferV3(kSidV3, "vnc", sdp, 9223372036854775808u));
  h.Send(h.OfferV3(kSidV3, "vnc", sdp));
  ASSERT_TRUE(h.conn->WaitKind("answer-v3"));
  auto answer = h.conn->Answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Gen, 1u) << "the offer of a generation past 2^63 - 1 was dropped";
  EXPECT_EQ(answer->Transcript.SID, kSidV3);
  EXPECT_EQ(rows[0].attempt->Steps(), (std::vector<std::string>{"reserve", "authorize-answer"}));
  h.Send(h.OfferV3(kSidV3, "vnc", sdp, 2));
  // Its end, by the data channel wait or the peer connection's failure, tells an answered v3
  // session nothing.
  auto hs = h.Session(kSidV3);
  ASSERT_TRUE(hs);
  auto ended = [&] {
    std::lock_guard lock(hs->mu);
    return hs->accessRetired;
  };
  for (int i = 0; i < 120 && !ended(); i++) {
    clock.Advance(seconds(1));
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(ended());
  auto kinds = h.conn->Kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "answer-v3"), 1) << "only the first offer counts";
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "session-cancel-v3"), 0);
  h.Stop();
}

// An answer the attempt does not authorize, or an offer the agent cannot take, is never
// answered: the open is cancelled at once.
TEST(NegotiationV3, AnAnswerThatCannotGoOutIsCancelled) {
  ASSERT_TRUE(contract::InitializeContracts());
  struct Row {
    std::string name, refuse;
    bool bad_sdp;
    std::vector<std::string> steps;
  };
  const Row rows[] = {
      {"answer refused", "authorize-answer", false, {"reserve", "authorize-answer", "invalidate"}},
      {"offer not taken", "", true, {"reserve", "invalidate"}},
  };
  for (const Row& r : rows) {
    FakeClock clock(Time::FromUnixSeconds(1'800'000'000));
    V3Host h(clock);
    auto targets = *MutableEnabledTargetProvider::New("E", {"vnc"}, {{"vnc", "127.0.0.1:5900"}});
    h.c.EnabledTargets = targets;
    ASSERT_NO_FATAL_FAILURE(h.Start());
    auto attempt = std::make_shared<StepAttempt>(targets->Snapshot().Version(), "127.0.0.1:5900", r.refuse);
    attempt->digest = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI";
    h.Admit(h.Prepared(kSidV3, "vnc", attempt));
    std::shared_ptr<transport::Agent> lone;
    std::string offer = h.OfferV3(kSidV3, "vnc", LoneOfferSDP(lone));
    if (r.bad_sdp) {
      const std::string key = R"("sdp":")";
      const std::size_t at = offer.find(key) + key.size();
      offer.replace(at, offer.find('"', at) - at, "v=0");
    }
    h.Send(offer);
    ASSERT_TRUE(h.conn->WaitKind("session-cancel-v3")) << r.name;
    auto kinds = h.conn->Kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "answer-v3"), 0) << r.name;
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "session-cancel-v3"), 1) << r.name;
    EXPECT_EQ(attempt->Steps(), r.steps) << r.name;
    EXPECT_EQ(h.Session(kSidV3), nullptr) << r.name;
    h.Stop();
  }
}

// Against aiortc and a real socket: the attempt's steps in order around the dial, bytes only
// after the gate opened; a refused commit lets no byte through although the socket was dialled.
TEST(NegotiationV3EndToEnd, BytesReachTheTargetOnlyThroughTheCommittedGate) {
  ASSERT_TRUE(contract::InitializeContracts());
  NetnsLink link;
  ASSERT_TRUE(link.ok());
  Peer first{transport::interop::StartAiortc(link.peer_ns())};
  Peer second{transport::interop::StartAiortc(link.peer_ns())};
  ASSERT_TRUE(first.p && second.p);
  NetnsLink::Inside inside(link);
  ASSERT_TRUE(inside.ok());
  for (bool refuse_commit : {false, true}) {
    const std::string name = refuse_commit ? "commit refused" : "committed";
    Peer& peer = refuse_commit ? second : first;
    const std::uint16_t port = outbound::testing::FreePort("127.0.0.1");
    EchoOnce echo("127.0.0.1", port);
    ASSERT_TRUE(echo.ok());
    V3Host h(SystemClock());
    const std::string endpoint = "127.0.0.1:" + std::to_string(port);
    auto targets = *MutableEnabledTargetProvider::New("E", {"rdp"}, {{"rdp", endpoint}});
    h.c.EnabledTargets = targets;
    auto source = std::make_shared<testing::ContinuingSource>();
    h.c.SessionAuthorizationSource = source;
    ASSERT_NO_FATAL_FAILURE(h.Start());
    auto attempt = std::make_shared<StepAttempt>(targets->Snapshot().Version(), endpoint, refuse_commit ? "commit" : "");
    const PreparedSessionV3 prepared = h.Prepared(kSidV3, "rdp", attempt);
    h.Admit(prepared);
    ASSERT_TRUE(h.Session(kSidV3)) << name;
    auto offer = peer.p->Call(bj::object{{"op", "offer"}});
    ASSERT_TRUE(offer.value) << offer.error;
    h.Send(h.OfferV3(kSidV3, "rdp", bj::value_to<std::string>(offer.value->at("sdp"))));
    ASSERT_TRUE(h.conn->WaitKind("answer-v3")) << name;
    ASSERT_TRUE(peer.p->Call(bj::object{{"op", "remote"}, {"sdp", h.conn->Answer()->SDP}}).value) << name;
    ASSERT_TRUE(peer.p->Call(bj::object{{"op", "tap"}}).value);
    auto until = std::chrono::steady_clock::now() + seconds(20);
    bool open = false;
    while (!open && std::chrono::steady_clock::now() < until) {
      for (const std::string& cand : h.conn->TakeCandidates()) {
        peer.p->Post(bj::object{{"op", "candidate"},
                                {"candidate", bj::object{{"candidate", cand}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}});
      }
      auto ev = peer.p->NextEvent(milliseconds(20));
      if (ev && bj::value_to<std::string>(ev->at("event")) == "open") open = true;
      if (ev && bj::value_to<std::string>(ev->at("event")) != "open") peer.stash.push_back(std::move(*ev));
    }
    ASSERT_TRUE(open) << name << "\n" << peer.p->Diagnostics();
    if (!refuse_commit) {
      ASSERT_TRUE(peer.Send(Frame(0, "v3-bytes")));
      ASSERT_TRUE(peer.Read(8)) << ::testing::PrintToString(h.log->Lines());
      EXPECT_EQ(peer.Take(8), "v3-bytes");
      EXPECT_EQ(attempt->Steps(), (std::vector<std::string>{"reserve", "authorize-answer", "transport-verified",
                                                            "begin-dial", "socket-close", "socket-ready", "commit",
                                                            "activate"}));
      // The continuation was attached and started before the first byte; a renewal it installs
      // reaches the session that is bridging.
      std::shared_ptr<testing::ScriptedContinuation> continuation = source->Continuation();
      EXPECT_TRUE(continuation->guarded && continuation->started);
      std::optional<HostContinuationAttachmentV3> attached = source->Attachment();
      ASSERT_TRUE(attached);
      EXPECT_EQ(attached->Every, seconds(60));
      EXPECT_TRUE(attached->Snapshot().Active);
      const Time now = SystemClock().Now();
      const HostLeaseV3 next{2, static_cast<std::uint64_t>(now.UnixSeconds()),
                             static_cast<std::uint64_t>(now.UnixSeconds() + 100), prepared.lease.AuthorizationDigestBase64};
      bridge::VerifiedLeaseContext transport = prepared.transport_lease;
      transport.epoch = 2;
      ASSERT_TRUE(attached->Install(prepared.lease, next, transport, now, now));
      EXPECT_EQ(attached->Snapshot().Lease, next);
      ASSERT_TRUE(peer.Send(Frame(0, "renewed")));
      ASSERT_TRUE(peer.Read(7));
      EXPECT_EQ(peer.Take(7), "renewed");
      ASSERT_TRUE(peer.Send(Frame(1)));
      // The end of the bridge stops the session, which closes its continuation.
      const auto gone = std::chrono::steady_clock::now() + seconds(20);
      while (!continuation->closed && std::chrono::steady_clock::now() < gone) {
        std::this_thread::sleep_for(milliseconds(20));
      }
      EXPECT_TRUE(continuation->closed);
    } else {
      // The session leaves the table before its stop invalidates the attempt: wait for both.
      const auto gone = std::chrono::steady_clock::now() + seconds(20);
      while ((h.Session(kSidV3) || attempt->Steps().size() < 8) && std::chrono::steady_clock::now() < gone) {
        std::this_thread::sleep_for(milliseconds(20));
      }
      EXPECT_EQ(h.Session(kSidV3), nullptr) << name;
      EXPECT_EQ(attempt->Steps(), (std::vector<std::string>{"reserve", "authorize-answer", "transport-verified",
                                                            "begin-dial", "socket-close", "socket-ready", "commit",
                                                            "invalidate"}));
      EXPECT_FALSE(peer.Read(1)) << "bytes came through a refused commit";
    }
    h.Stop();
    EXPECT_EQ(h.Session(kSidV3), nullptr) << name;
  }
}

}  // namespace
}  // namespace kiv::p2p::ruri
