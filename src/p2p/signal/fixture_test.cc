// The test signalling service as an enrolled device's go-between for its host's access-device
// management and a session's end: what it relays, to whom, and what it drops; and the bounded
// wait the tests judge a stuck call by.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/crypto/crypto.h"
#include "p2p/pairing/code.h"
#include "p2p/signal/client.h"
#include "p2p/signal/fixture_testing.h"
#include "p2p/signal/messages.h"
#include "p2p/signal/proofs.h"

using namespace std::chrono_literals;

namespace kiv::p2p::signal {
namespace {

using fixture::Service;
using fixture::Trusting;

struct Peer {
  std::unique_ptr<Client> client;
  std::shared_ptr<fixture::Session> seen;  // the service's side of the connection
  Bytes nonce;                             // of the challenge the connection got
};

// A host key of the test's and the host id it derives.
struct TestHost {
  crypto::Ed25519KeyPair key = crypto::Ed25519Generate();
  std::string id = pairing::DeriveHostID(Bytes(key.public_key.begin(), key.public_key.end()));
};

class ManagementRelay : public ::testing::Test {
 protected:
  static fixture::Options Managing() {
    fixture::Options o;
    o.access_management = true;
    o.answer_lease_renew = true;
    return o;
  }

  Peer Dial() {
    Result<Dialed> d = DialWithPolicy(ctx_, service_.URL(), Trusting(service_));
    EXPECT_TRUE(d) << d.error().Text();
    if (!d) return {};
    return Peer{std::move(d->client), service_.NextSession(), d->challenge.Nonce};
  }
  // Registers the host on the peer's connection, proving its key, and waits for the service's
  // answer.
  void Register(Peer& p, const TestHost& host) {
    ASSERT_TRUE(p.client->Send(ctx_, fixture::HostRegistration(host.key.secret_key, p.nonce)));
    Result<Received> ok = p.client->Recv(ctx_);
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(ok->Env.Type, "register-ok");
  }
  static AccessManagement Message(std::string_view type, const std::string& host_id, const std::string& request_id) {
    AccessManagement m;
    m.V = 1;
    m.Type = std::string(type);
    m.Request.Capability = "host-access-device-management-v1";
    m.Request.Operation = "list";
    m.Request.RequestID = request_id;
    m.Request.HostID = host_id;
    m.Request.ExpiresAt = 1'900'000'000;
    return m;
  }
  // The request id of the next message the peer receives, or empty when none comes in `limit`.
  std::string NextRequestID(Peer& p, Duration limit = 10s) {
    auto bounded = WithTimeout(ctx_, limit);
    Result<Received> got = p.client->Recv(bounded.first);
    if (!got) return {};
    Result<AccessManagement> m = Unmarshal<AccessManagement>(got->Data.view());
    return m ? m->Type + " " + m->Request.RequestID : "undecodable " + got->Env.Type;
  }

  Service service_{Managing()};
  Context ctx_ = Context::Background(SystemClock());
  const TestHost one_, two_;
  const std::string& host_one_ = one_.id;
};

TEST_F(ManagementRelay, GoesBetweenTheRequestsDeviceAndTheHostItNamesOnly) {
  Peer host = Dial(), device = Dial(), other_host = Dial(), intruder = Dial();
  ASSERT_TRUE(host.client && device.client && other_host.client && intruder.client);
  Register(host, one_);
  Register(other_host, two_);

  // The device's start reaches the host its request names, and no other.
  ASSERT_TRUE(device.client->Send(ctx_, Message(kTypeAccessManagementStart, host_one_, "req-1")));
  EXPECT_EQ(NextRequestID(host), "access-device-management-start req-1");
  // A second connection cannot take over the request id; a proof from the device goes through.
  ASSERT_TRUE(intruder.client->Send(ctx_, Message(kTypeAccessManagementProof, host_one_, "req-1")));
  ASSERT_TRUE(device.client->Send(ctx_, Message(kTypeAccessManagementProof, host_one_, "req-2-of-device")));
  EXPECT_EQ(NextRequestID(host), "access-device-management-proof req-2-of-device");

  // Answers of another host for that request are dropped; the named host's reach the device.
  ASSERT_TRUE(other_host.client->Send(ctx_, Message(kTypeAccessManagementChallenge, host_one_, "req-1")));
  ASSERT_TRUE(intruder.client->Send(ctx_, Message(kTypeAccessManagementPage, host_one_, "req-1")));
  ASSERT_TRUE(host.client->Send(ctx_, Message(kTypeAccessManagementChallenge, host_one_, "req-1")));
  EXPECT_EQ(NextRequestID(device), "access-device-management-challenge req-1");
  ASSERT_TRUE(host.client->Send(ctx_, Message(kTypeAccessManagementRefused, host_one_, "req-1")));
  EXPECT_EQ(NextRequestID(device), "access-device-management-refused req-1");

  // Nothing else arrived anywhere: the intruder got no answer and the other host no request
  // (each wait ends its connection, so these come last).
  EXPECT_EQ(NextRequestID(intruder, 300ms), "");
  EXPECT_EQ(NextRequestID(other_host, 300ms), "");
  EXPECT_EQ(NextRequestID(host, 300ms), "");
  EXPECT_EQ(NextRequestID(device, 300ms), "");
}

// A request for a host that is not registered goes nowhere; once the host registers, the
// device's next message reaches it.
TEST_F(ManagementRelay, ARequestForAnAbsentHostIsDropped) {
  Peer device = Dial(), host = Dial();
  ASSERT_TRUE(device.client && host.client);
  ASSERT_TRUE(device.client->Send(ctx_, Message(kTypeAccessManagementStart, host_one_, "req-1")));
  Register(host, one_);
  ASSERT_TRUE(device.client->Send(ctx_, Message(kTypeAccessManagementStart, host_one_, "req-2")));
  // The first message the host gets is the second request: the first was not kept for it.
  EXPECT_EQ(NextRequestID(host), "access-device-management-start req-2");
}

// A session between a client and a host ends at the service with either side's bye.
class SessionEnd : public ManagementRelay {
 protected:
  // Registers the host, connects the client to it and returns the session id both were given.
  std::string Open(Peer& host, Peer& client) {
    Register(host, one_);
    return Connect(host, client, host_one_);
  }
  // Connects the client to the host id; the session id the client and the host were given.
  std::string Connect(Peer& host, Peer& client, const std::string& host_id) {
    signal::Connect c;
    c.V = 1;
    c.Type = std::string(kTypeConnect);
    c.HostId = host_id;
    c.Proto = "vnc";
    EXPECT_TRUE(client.client->Send(ctx_, c));
    auto bounded = WithTimeout(ctx_, 10s);
    Result<Received> ok = client.client->Recv(bounded.first);
    Result<Received> open = host.client->Recv(bounded.first);
    if (!ok || !open) {
      ADD_FAILURE() << "no connect-ok or session-open";
      return {};
    }
    EXPECT_EQ(ok->Env.Type, "connect-ok");
    EXPECT_EQ(open->Env.Type, "session-open");
    EXPECT_EQ(ok->Env.SID, open->Env.SID);
    return ok->Env.SID;
  }
  Status SendBye(Peer& p, const std::string& sid, const std::string& reason) {
    Bye b;
    b.V = 1;
    b.Type = std::string(kTypeBye);
    b.SID = sid;
    b.Reason = reason;
    return p.client->Send(ctx_, b);
  }
  Status SendCandidate(Peer& p, const std::string& sid) {
    signal::Candidate c;
    c.V = 1;
    c.Type = std::string(kTypeCandidate);
    c.SID = sid;
    c.Cand = json::Raw{R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host"})"};
    return p.client->Send(ctx_, c);
  }
  // The next message the peer receives, or none when none comes in `limit`.
  std::optional<Received> Next(Peer& p, Duration limit = 10s) {
    auto bounded = WithTimeout(ctx_, limit);
    Result<Received> got = p.client->Recv(bounded.first);
    if (!got) return std::nullopt;
    return std::move(*got);
  }
};

// The host's bye reaches the client as the service's terminate of that session, naming the host
// and the reason; nothing of the host's for that session is relayed after it.
TEST_F(SessionEnd, TheHostsByeTerminatesTheClientsSession) {
  Peer host = Dial(), client = Dial();
  ASSERT_TRUE(host.client && client.client);
  const std::string sid = Open(host, client);
  ASSERT_FALSE(sid.empty());
  // Before the bye the host's messages for the session reach the client.
  ASSERT_TRUE(SendCandidate(host, sid));
  std::optional<Received> relayed = Next(client);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->Env.Type, "candidate");

  ASSERT_TRUE(SendBye(host, sid, "identity"));
  std::optional<Received> got = Next(client);
  ASSERT_TRUE(got) << "the client was not told its session ended";
  ASSERT_EQ(got->Env.Type, "session-terminate");
  EXPECT_EQ(got->Env.SID, sid);
  Result<SessionTerminate> t = Unmarshal<SessionTerminate>(got->Data.view());
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->Scope, "sid");
  EXPECT_EQ(t->Host, host_one_);
  EXPECT_EQ(t->Reason, "identity");

  ASSERT_TRUE(SendCandidate(host, sid));
  ASSERT_TRUE(SendBye(host, sid, "identity"));
  std::optional<Received> late = Next(client, 300ms);
  EXPECT_FALSE(late) << "relayed after the session ended: " << (late ? late->Env.Type : "");
}

// The client's bye goes on to the host and ends the session: a later bye of the host's
// terminates nothing.
TEST_F(SessionEnd, TheClientsByeReachesTheHostAndEndsTheSession) {
  Peer host = Dial(), client = Dial();
  ASSERT_TRUE(host.client && client.client);
  const std::string sid = Open(host, client);
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(SendBye(client, sid, "timeout"));
  std::optional<Received> got = Next(host);
  ASSERT_TRUE(got) << "the client's bye did not reach the host";
  EXPECT_EQ(got->Env.Type, "bye");
  EXPECT_EQ(got->Env.SID, sid);
  Result<Bye> b = Unmarshal<Bye>(got->Data.view());
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->Reason, "timeout");

  ASSERT_TRUE(SendBye(host, sid, "identity"));
  std::optional<Received> late = Next(client, 300ms);
  EXPECT_FALSE(late) << "told of a session it had ended: " << (late ? late->Env.Type : "");
}

// A third connection that names a live session's id is not one of its ends: it gets no lease, its
// answer and bye reach neither end, and the session goes on between its device and its host.
TEST_F(SessionEnd, AnotherConnectionNamingALiveSessionIsIgnored) {
  Peer host = Dial(), client = Dial(), intruder = Dial();
  ASSERT_TRUE(host.client && client.client && intruder.client);
  const std::string sid = Open(host, client);
  ASSERT_EQ(sid.size(), 32u);
  LeaseRenew renew;
  renew.V = 1;
  renew.Type = std::string(kTypeLeaseRenew);
  renew.SID = sid;
  renew.ReqId = "r-1";
  Offer answer;
  answer.V = 1;
  answer.Type = std::string(kTypeAnswer);
  answer.SID = sid;
  answer.Gen = 1;
  answer.Sdp = "v=0 forged";
  ASSERT_TRUE(intruder.client->Send(ctx_, renew));
  ASSERT_TRUE(intruder.client->Send(ctx_, answer));
  ASSERT_TRUE(SendCandidate(intruder, sid));
  ASSERT_TRUE(SendBye(intruder, sid, "identity"));
  // Once the service has read all four, what each end gets next is the other end's own.
  for (int i = 0; i < 100 && intruder.seen->Received() < 4; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(intruder.seen->Received(), 4u);
  ASSERT_TRUE(SendCandidate(client, sid));
  std::optional<Received> at_host = Next(host);
  ASSERT_TRUE(at_host) << "the session ended";
  EXPECT_EQ(at_host->Env.Type, "candidate") << "the host got the intruder's " << at_host->Env.Type;
  ASSERT_TRUE(SendCandidate(host, sid));
  std::optional<Received> at_client = Next(client);
  ASSERT_TRUE(at_client) << "the session ended";
  EXPECT_EQ(at_client->Env.Type, "candidate") << "the device got the intruder's " << at_client->Env.Type;
  // The session's device renews its lease.
  ASSERT_TRUE(client.client->Send(ctx_, renew));
  std::optional<Received> lease = Next(client);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->Env.Type, "lease");
  std::optional<Received> leased = Next(intruder, 300ms);
  EXPECT_FALSE(leased) << "the intruder got " << leased->Env.Type;
}

// Registrations: only a connection that proves the host's key holds its host id or a pairing
// window, and no session reaches one that does not.
class Registration : public SessionEnd {
 protected:
  // Sends a registration and says what came of it: "register-ok", "register-err closed" (refused
  // and the connection ended), or what else came.
  template <class Message>
  std::string Outcome(Peer& p, const Message& m) {
    if (!p.client->Send(ctx_, m)) return "unsent";
    std::optional<Received> got = Next(p);
    if (!got) return "nothing";
    if (got->Env.Type != "register-err") return got->Env.Type;
    return EndedByService(p) ? "register-err closed" : "register-err, still open";
  }
  // Whether the service ends the peer's connection within 5 s with nothing more sent: its read
  // fails before its own limit, and the service's side has ended.
  bool EndedByService(Peer& p) {
    auto bounded = WithTimeout(ctx_, 5s);
    Result<Received> got = p.client->Recv(bounded.first);
    return !got && !bounded.first.Done() && p.seen->WaitClosed().closed;
  }
  static Bytes Signed(const crypto::Ed25519KeyPair& key, const Bytes& what) {
    Result<crypto::Ed25519Signature> sig = crypto::Ed25519Sign(key.secret_key, what);
    return sig ? Bytes(sig->begin(), sig->end()) : Bytes();
  }
  static Bytes Pub(const TestHost& h) { return Bytes(h.key.public_key.begin(), h.key.public_key.end()); }
  // A leg of a device's to the rendezvous, and whether the window's connection received it.
  bool LegReaches(Peer& device, Peer& window, const std::string& rendezvous) {
    PakeLeg leg;
    leg.V = 1;
    leg.Type = std::string(kTypePakeA);
    leg.Rendezvous = rendezvous;
    leg.Payload = json::Raw{R"({"pA":"x"})"};
    if (!device.client->Send(ctx_, leg)) return false;
    std::optional<Received> got = Next(window, 5s);
    return got && got->Env.Type == kTypePakeA;
  }
};

// A registration that does not prove the host's key is refused and its connection closed, whether
// or not the host is registered: the host still registers, and a device's session reaches it.
TEST_F(Registration, OneThatDoesNotProveTheHostsKeyIsRefusedAndClosed) {
  const TestHost attacker;
  struct Case {
    const char* name;
    std::function<signal::Register(const Bytes& nonce)> message;
  };
  const std::vector<Case> cases = {
      {"no key and no proof",
       [&](const Bytes&) {
         signal::Register r;
         r.V = 1;
         r.Type = std::string(kTypeRegister);
         r.HostId = one_.id;
         return r;
       }},
      {"the host's key with another key's proof",
       [&](const Bytes& nonce) {
         signal::Register r = fixture::HostRegistration(one_.key.secret_key, nonce);
         r.Proof = Signed(attacker.key, RegisterProofBytes(nonce, one_.id));
         return r;
       }},
      {"another key proving itself for the host's id",
       [&](const Bytes& nonce) {
         signal::Register r = fixture::HostRegistration(attacker.key.secret_key, nonce);
         r.HostId = one_.id;
         r.Proof = Signed(attacker.key, RegisterProofBytes(nonce, one_.id));
         return r;
       }},
      {"the host's proof over another connection's nonce",
       [&](const Bytes&) { return fixture::HostRegistration(one_.key.secret_key, Bytes(32, std::byte{7})); }},
  };
  for (const Case& c : cases) {
    for (const bool live : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (live ? ", the host registered" : ", the host not yet registered"));
      Peer host = Dial(), intruder = Dial(), device = Dial();
      ASSERT_TRUE(host.client && intruder.client && device.client);
      if (live) Register(host, one_);
      EXPECT_EQ(Outcome(intruder, c.message(intruder.nonce)), "register-err closed");
      if (!live) Register(host, one_);
      EXPECT_FALSE(Connect(host, device, one_.id).empty()) << "the device's session did not reach the host";
    }
  }
}

// The same key proven on a new connection takes the registration over; the connection that held
// it is closed, so that its host learns it has lost it, and sessions go to the new one.
TEST_F(Registration, TheSameKeyAgainTakesItOverAndClosesTheOldHolder) {
  Peer old_holder = Dial(), next = Dial(), device = Dial();
  ASSERT_TRUE(old_holder.client && next.client && device.client);
  Register(old_holder, one_);
  Register(next, one_);
  EXPECT_TRUE(EndedByService(old_holder)) << "the old holder's connection was left open";
  EXPECT_FALSE(Connect(next, device, one_.id).empty());
  // Registering again on the connection that holds it changes nothing.
  Register(next, one_);
  EXPECT_FALSE(next.seen->WaitClosed(300ms).closed);
}

// A pairing window likewise: refused without its key's proof (the access-device and the pairing
// form) or on a rendezvous a live window of another key holds; the same key again takes it over.
TEST_F(Registration, APairingWindowIsHeldOnlyByTheKeyThatProvedIt) {
  const TestHost attacker;
  const std::int64_t exp = SystemClock().Now().UnixSeconds() + 300;
  Peer window = Dial(), device = Dial();
  ASSERT_TRUE(window.client && device.client);
  {
    Peer intruder = Dial();
    ASSERT_TRUE(intruder.client);
    RegisterPairingWindow unproven = fixture::WindowRegistration(one_.key.secret_key, intruder.nonce, "rv-1", exp, true);
    unproven.Proof.clear();
    EXPECT_EQ(Outcome(intruder, unproven), "register-err closed") << "no proof";
  }
  {
    Peer intruder = Dial();
    ASSERT_TRUE(intruder.client);
    RegisterPairingWindow later = fixture::WindowRegistration(one_.key.secret_key, intruder.nonce, "rv-1", exp, false);
    later.Exp = exp + 1;  // signed for another expiry
    EXPECT_EQ(Outcome(intruder, later), "register-err closed") << "the pairing form, a wrong proof";
  }
  EXPECT_EQ(Outcome(window, fixture::WindowRegistration(one_.key.secret_key, window.nonce, "rv-1", exp, true)),
            "register-ok");
  {
    Peer intruder = Dial();
    ASSERT_TRUE(intruder.client);
    EXPECT_EQ(Outcome(intruder, fixture::WindowRegistration(attacker.key.secret_key, intruder.nonce, "rv-1", exp, true)),
              "register-err closed")
        << "another key's window on a live rendezvous";
  }
  EXPECT_TRUE(LegReaches(device, window, "rv-1")) << "the device's leg did not reach the host's window";

  // The pairing form proven is taken (it gets no answer), and the same key again takes the window
  // over from its old connection.
  Peer next = Dial(), other_device = Dial();
  ASSERT_TRUE(next.client && other_device.client);
  ASSERT_TRUE(next.client->Send(ctx_, fixture::WindowRegistration(one_.key.secret_key, next.nonce, "rv-1", exp, false)));
  EXPECT_TRUE(EndedByService(window)) << "the old window's connection was left open";
  EXPECT_TRUE(LegReaches(other_device, next, "rv-1"));
}

// A pairing window lasts at most 600 s from now and a connection holds one at a time: a window
// squatted far ahead by another key is refused, so the host's own takes the rendezvous; a
// connection's second window is refused.
TEST_F(Registration, AWindowIsBoundedInTimeAndOnePerConnection) {
  const TestHost attacker;
  const std::int64_t now = SystemClock().Now().UnixSeconds();
  struct Case {
    const char* name;
    const TestHost& key;
    std::int64_t exp;
    const char* outcome;
  };
  const std::vector<Case> cases = {
      {"another key, far ahead", attacker, 4'102'444'800, "register-err closed"},
      {"610 s ahead", one_, now + 610, "register-err closed"},
      {"already over", one_, now - 1, "register-err closed"},
      {"the host's own, 600 s ahead", one_, now + 600, "register-ok"},
  };
  std::vector<Peer> standing;  // every connection stays open: a squatter's too
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p = Dial();
    ASSERT_TRUE(p.client);
    EXPECT_EQ(Outcome(p, fixture::WindowRegistration(c.key.key.secret_key, p.nonce, "7K3M", c.exp, true)), c.outcome);
    standing.push_back(std::move(p));
  }
  Peer two = Dial();
  ASSERT_TRUE(two.client);
  EXPECT_EQ(Outcome(two, fixture::WindowRegistration(two_.key.secret_key, two.nonce, "7K3N", now + 300, true)),
            "register-ok");
  EXPECT_EQ(Outcome(two, fixture::WindowRegistration(two_.key.secret_key, two.nonce, "7K3P", now + 300, true)),
            "register-err closed")
      << "a connection's second window";
}

// What an attacker's connections made the service hold (windows, host registrations, sessions,
// claims on rendezvous, management requests) goes once they have closed.
TEST_F(Registration, NothingOutlivesTheConnectionsThatMadeIt) {
  const std::int64_t now = SystemClock().Now().UnixSeconds();
  Peer host = Dial();
  ASSERT_TRUE(host.client);
  Register(host, one_);
  const std::size_t before = service_.Entries();
  {
    std::vector<Peer> attackers;
    for (int i = 0; i < 10; ++i) {
      const TestHost own;
      Peer window = Dial(), device = Dial();
      ASSERT_TRUE(window.client && device.client);
      const std::string rendezvous = "rv-" + std::to_string(i);
      EXPECT_EQ(Outcome(window, fixture::WindowRegistration(own.key.secret_key, window.nonce, rendezvous, now + 600, true)),
                "register-ok");
      EXPECT_TRUE(LegReaches(device, window, rendezvous));
      EXPECT_FALSE(Connect(host, device, one_.id).empty());
      ASSERT_TRUE(device.client->Send(ctx_, Message(kTypeAccessManagementStart, one_.id, "req-" + std::to_string(i))));
      std::optional<Received> start = Next(host);
      ASSERT_TRUE(start);
      attackers.push_back(std::move(window));
      attackers.push_back(std::move(device));
    }
    EXPECT_GT(service_.Entries(), before + 40);
    for (Peer& a : attackers) a.client.reset();
    for (Peer& a : attackers) EXPECT_TRUE(a.seen->WaitClosed().closed);
  }
  EXPECT_EQ(service_.Entries(), before);
}

// A gate a call waits at, for up to `most`, until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool passed = false;
  void Wait(std::chrono::milliseconds most) {
    std::unique_lock l(mu);
    cv.wait_for(l, most, [&] { return open; });
    passed = true;
    cv.notify_all();
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  bool AwaitPassed(std::chrono::milliseconds most) {
    std::unique_lock l(mu);
    return cv.wait_for(l, most, [&] { return passed; });
  }
};

// A call that takes 3 s, judged at 100 ms: the judgement comes at the bound, not when the call
// ends, and the call, left running, still has what it captured once it ends.
TEST(WithinTest, AStuckCallFailsAtTheBound) {
  auto gate = std::make_shared<Gate>();
  auto still = std::make_shared<std::atomic<int>>(0);
  const auto start = std::chrono::steady_clock::now();
  const bool returned = fixture::Within(100ms, [gate, still] {
    gate->Wait(3s);
    still->store(7);
  });
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(returned);
  EXPECT_LT(took, 1s) << "judged after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_GE(took, 100ms);
  std::weak_ptr<std::atomic<int>> watched = still;
  still.reset();
  EXPECT_FALSE(watched.expired()) << "the running call lost what it captured";
  gate->Open();
  ASSERT_TRUE(gate->AwaitPassed(10s));
}

TEST(WithinTest, AReturningCallPassesAndItsExceptionComesBack) {
  int ran = 0;
  EXPECT_TRUE(fixture::Within(10s, [&ran] { ++ran; }));
  EXPECT_EQ(ran, 1);
  EXPECT_THROW((void)fixture::Within(10s, [] { throw std::runtime_error("thrown"); }), std::runtime_error);
}

// What a call captured and releases only at a gate: a call whose captures are still held on its
// thread has not returned, so a caller that then ends what they point into (a service whose
// session the call held) frees nothing the call's thread still reads.
TEST(WithinTest, ACallReturnsOnlyOnceItsCapturesAreReleased) {
  struct ReleasedAtGate {
    explicit ReleasedAtGate(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
    ReleasedAtGate(const ReleasedAtGate&) = delete;
    ReleasedAtGate& operator=(const ReleasedAtGate&) = delete;
    ~ReleasedAtGate() { gate->Wait(10s); }
    std::shared_ptr<Gate> gate;
  };
  auto gate = std::make_shared<Gate>();
  EXPECT_FALSE(fixture::Within(100ms, [held = std::make_shared<ReleasedAtGate>(gate)] {}))
      << "judged returned while its captures were still held";
  gate->Open();
  ASSERT_TRUE(gate->AwaitPassed(10s));

  auto captured = std::make_shared<int>(1);
  std::weak_ptr<int> watched = captured;
  ASSERT_TRUE(fixture::Within(10s, [captured = std::move(captured)] { EXPECT_EQ(*captured, 1); }));
  EXPECT_TRUE(watched.expired()) << "a returned call still holds what it captured";
}

}  // namespace
}  // namespace kiv::p2p::signal
