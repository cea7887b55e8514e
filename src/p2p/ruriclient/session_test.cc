#include "p2p/ruriclient/session.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "p2p/consent/consent.h"
#include "base/json/record.h"
#include "p2p/registry/ledger.h"
#include "p2p/ruri/streamcontrol.h"
#include "p2p/ruriclient/session_testing.h"
#include "p2p/signal/fixture_testing.h"

namespace kiv::p2p::ruriclient {
namespace {

using signal::fixture::Service;
using testing::EchoServer;
using testing::kHostID;
using testing::kServicePrincipal;
using testing::ScriptedHost;
using testing::Recorder;
using testing::ServiceClient;
using testing::DialLocal;

// Every message the client sent the service, in order, until it closed.
std::vector<std::string> Sent(signal::fixture::Session& s) {
  std::vector<std::string> out;
  while (auto m = s.Next(std::chrono::milliseconds(2000))) out.push_back(*m);
  return out;
}

std::vector<std::string> OfType(const std::vector<std::string>& msgs, std::string_view type) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    if (m.find("\"type\":\"" + std::string(type) + "\"") != std::string::npos) out.push_back(m);
  }
  return out;
}

// A whole session: the newest local consumer's bytes go through the client, a real peer connection and
// the host's bridge to an echo server and back unchanged; the states come in order with
// "closed" once and last, and the service gets the bridge report.
TEST(SessionEndToEndTest, LocalBytesReachTheHostsEchoAndComeBack) {
  Service svc;
  ScriptedHost host(svc);
  auto host_session = svc.NextSession();
  ASSERT_TRUE(host_session);
  EchoServer echo;
  Recorder rec;
  const crypto::Ed25519KeyPair device = crypto::Ed25519Generate();
  auto client = StartClient(Context::Background(), ServiceClient(svc, host.Pub(), device, rec));
  ASSERT_TRUE(client) << client.error().Text();
  auto client_session = svc.NextSession();
  ASSERT_TRUE(client_session);

  ASSERT_TRUE(host.TakeSession());
  // Two local connections before the claim: the newer wins, the older is closed.
  const int stale = DialLocal(**client);
  const int local = DialLocal(**client);
  char probe;
  EXPECT_EQ(::read(stale, &probe, 1), 0) << "the older connection is closed";
  ::close(stale);
  ASSERT_TRUE(host.Answer());
  auto host_bridge = std::async(std::launch::async, [&] {
    return host.Bridge(ByteView(device.public_key.data(), device.public_key.size()), echo, svc.LeasePublicKey());
  });

  Bytes sent(256 * 1024);
  std::mt19937_64 rng(7);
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
    if (got.size() == static_cast<std::size_t>(n)) {
      EXPECT_EQ((*client)->NetworkTransport(), "ruri-direct");
    }
  }
  EXPECT_TRUE(writer.get());
  ::close(local);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_EQ(crypto::Sha256(got), crypto::Sha256(sent));

  auto hs = host_bridge.get();
  ASSERT_TRUE(hs) << hs.error().Text();
  EXPECT_EQ(hs->ChanToConnBytes, sent.size());
  ASSERT_TRUE((*client)->Completion()->Wait(Context::Background()));

  const auto states = rec.States();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), State::kSignaling);
  EXPECT_EQ(states.back(), State::kClosed);
  EXPECT_EQ(std::count(states.begin(), states.end(), State::kClosed), 1);
  const auto connecting = std::find(states.begin(), states.end(), State::kConnecting);
  const auto direct = std::find(states.begin(), states.end(), State::kConnectedDirect);
  EXPECT_TRUE(connecting < direct && direct != states.end());
  EXPECT_EQ(std::count(states.begin(), states.end(), State::kGathering), 1);
  EXPECT_TRUE(rec.Errors().empty()) << rec.Errors().front();
  const ClientStats stats = (*client)->Stats();
  EXPECT_EQ(stats.ConnToChanBytes, sent.size());
  EXPECT_EQ(stats.ChanToConnBytes, sent.size());
  EXPECT_EQ(stats.LocalCandidateType, "host");

  const auto msgs = Sent(*client_session);
  const auto reports = OfType(msgs, "report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(R"("outcome":"bridge-closed")"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find(fmt::format(R"("connToChanBytes":{},"chanToConnBytes":{})", sent.size(), sent.size())),
            std::string::npos)
      << reports[0];
  EXPECT_TRUE(OfType(msgs, "bye").empty());
}

// The signalling connection cut mid-session: the client reports "degraded-signaling", dials
// again, resumes the session with its sid and says hello with its token, while the bytes keep
// flowing over the peer connection; the bridge report goes on the new connection.
TEST(SessionEndToEndTest, ACutSignallingSocketIsResumedWhileBytesFlow) {
  Service svc;
  ScriptedHost host(svc);
  ASSERT_TRUE(svc.NextSession());
  EchoServer echo;
  Recorder rec;
  const crypto::Ed25519KeyPair device = crypto::Ed25519Generate();
  auto client = StartClient(Context::Background(), ServiceClient(svc, host.Pub(), device, rec));
  ASSERT_TRUE(client) << client.error().Text();
  auto first = svc.NextSession();
  ASSERT_TRUE(first);
  ASSERT_TRUE(host.TakeSession());
  ASSERT_TRUE(host.Answer());
  auto host_bridge = std::async(std::launch::async, [&] {
    return host.Bridge(ByteView(device.public_key.data(), device.public_key.size()), echo, svc.LeasePublicKey());
  });
  const int local = DialLocal(**client);
  auto echo_round = [&](std::size_t n, char fill) {
    const std::string out(n, fill);
    ASSERT_EQ(::write(local, out.data(), out.size()), static_cast<ssize_t>(n));
    std::string back;
    char buf[65536];
    while (back.size() < n) {
      const ssize_t r = ::read(local, buf, sizeof buf);
      ASSERT_GT(r, 0);
      back.append(buf, static_cast<std::size_t>(r));
    }
    EXPECT_EQ(back, out);
  };
  echo_round(20'000, 'a');
  ASSERT_TRUE(rec.WaitFor(State::kConnectedDirect));
  first->Cut();
  ASSERT_TRUE(rec.WaitFor(State::kDegradedSignaling));
  auto second = svc.NextSession();
  ASSERT_TRUE(second) << "the client dials again";
  ASSERT_EQ(second->Token(), std::optional<std::string>("client-token"));
  echo_round(30'000, 'b');
  ::shutdown(local, SHUT_WR);
  char end;
  EXPECT_EQ(::read(local, &end, 1), 0);
  ::close(local);
  ASSERT_TRUE(host_bridge.get());
  ASSERT_TRUE(signal::fixture::Within(std::chrono::seconds(10), [&] { (void)(*client)->Completion()->Wait(Context::Background()); }));
  const auto msgs = Sent(*second);
  const auto resumes = OfType(msgs, "resume");
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_EQ(resumes[0], R"({"v":1,"type":"resume","sid":")" + host.sid() + R"("})");
  const auto reports = OfType(msgs, "report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(R"("connToChanBytes":50000,"chanToConnBytes":50000)"), std::string::npos) << reports[0];
  EXPECT_TRUE(rec.Errors().empty());
  const auto states = rec.States();
  EXPECT_EQ(states.back(), State::kClosed);
}

// A stream session: the prelude runs behind its fence and commits while the lease holds, the
// host's capabilities frame reaches the observer through the control channel, and the stream's
// bytes pass the bridge unchanged.
TEST(SessionEndToEndTest, AStreamSessionCarriesControlFramesBesideItsBytes) {
  Service svc;
  ScriptedHost host(svc);
  ASSERT_TRUE(svc.NextSession());
  EchoServer echo;
  Recorder rec;
  const crypto::Ed25519KeyPair device = crypto::Ed25519Generate();
  ClientConfig cfg = ServiceClient(svc, host.Pub(), device, rec);
  cfg.Proto = "stream";
  cfg.StreamControlVersion = 2;
  cfg.Access = {"host-access-device-v1", registry::DeviceID(ByteView(cfg.DevicePriv).subspan(32)), "enrollment-0123456789"};
  std::atomic<int> committed{0};
  cfg.StreamPrelude = [&](const Context& ctx, streamcredentialv1::ByteStream&, const VerifiedClientStream& v) {
    EXPECT_EQ(v.Binding().SID, host.sid());
    EXPECT_EQ(v.Binding().DeviceID, cfg.Access.DeviceID);
    return v.Commit(ctx, v.Setup(), [&] {
      committed.fetch_add(1);
      return Ok();
    });
  };
  std::mutex mu;
  std::vector<ruri::StreamControlFrame> frames;
  cfg.StreamControl = [&](const ruri::StreamControlFrame& f) {
    std::lock_guard<std::mutex> l(mu);
    frames.push_back(f);
  };
  auto client = StartClient(Context::Background(), cfg);
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_TRUE(svc.NextSession());
  ASSERT_TRUE(host.TakeSession());
  host.SetProto("stream");
  ASSERT_TRUE(host.Answer());
  ruri::StreamControlFrame caps;
  caps.V = 2;
  caps.Kind = "stream-capabilities";
  caps.Epoch = "0123456789abcdef0123456789abcdef";
  caps.Generation = 1;
  caps.Capabilities = ruri::StreamCapabilities{2, true, true, true, 1};
  const std::string caps_json = json::EncodeRecord(caps, json::WriteOptions{});
  Bytes first{std::byte{ruri::kStreamControlKind}};
  for (char ch : caps_json) first.push_back(static_cast<std::byte>(ch));
  auto host_bridge = std::async(std::launch::async, [&] {
    return host.Bridge(ByteView(device.public_key.data(), device.public_key.size()), echo, svc.LeasePublicKey(), first);
  });
  const int local = DialLocal(**client);
  const std::string out(40'000, 's');
  ASSERT_EQ(::write(local, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  ::shutdown(local, SHUT_WR);
  std::string back;
  char buf[65536];
  for (ssize_t n; (n = ::read(local, buf, sizeof buf)) > 0;) back.append(buf, static_cast<std::size_t>(n));
  ::close(local);
  EXPECT_EQ(back, out);
  ASSERT_TRUE(host_bridge.get());
  ASSERT_TRUE(signal::fixture::Within(std::chrono::seconds(10), [&] { (void)(*client)->Completion()->Wait(Context::Background()); }));
  EXPECT_EQ(committed.load(), 1);
  EXPECT_TRUE(rec.Errors().empty()) << rec.Errors().front();
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], caps);
  EXPECT_EQ((*client)->streamControl().get(), nullptr) << "the slot is cleared when the session ends";
}

struct Outcome {
  std::vector<std::string> errors;
  std::vector<State> states;
  std::vector<std::string> sent;  // what the client sent the service
};

// Runs one client against a scripted host until the session ends by itself.
Outcome RunUntilEnd(signal::fixture::Options opts, const std::function<void(ClientConfig&)>& edit,
                    const std::function<void(ScriptedHost&, signal::fixture::Session&)>& script) {
  Service svc(opts);
  ScriptedHost host(svc);
  auto host_session = svc.NextSession();
  EXPECT_TRUE(host_session);
  Recorder rec;
  const crypto::Ed25519KeyPair device = crypto::Ed25519Generate();
  ClientConfig cfg = ServiceClient(svc, host.Pub(), device, rec);
  if (edit) edit(cfg);
  auto client = StartClient(Context::Background(), cfg);
  EXPECT_TRUE(client) << client.error().Text();
  if (!client) return {};
  auto client_session = svc.NextSession();
  EXPECT_TRUE(client_session);
  if (script && client_session) script(host, *client_session);
  EXPECT_TRUE(signal::fixture::Within(std::chrono::seconds(20), [&] { (void)(*client)->Completion()->Wait(Context::Background()); }));
  Outcome out{rec.Errors(), rec.States(), client_session ? Sent(*client_session) : std::vector<std::string>{}};
  return out;
}

// What one failure raises: its errors, the report's failure class and the bye.
struct FailureCase {
  std::string name;
  std::optional<std::string> connect_err;
  std::function<void(ClientConfig&)> edit;
  std::function<void(ScriptedHost&, signal::fixture::Session&)> script;
  std::vector<std::string> want_errors;  // each a prefix of the error raised, in order
  std::string failure_class;             // empty: no report
  std::string bye;                       // empty: no bye
};

void ExpectOutcomes(const std::vector<FailureCase>& cases) {
  for (const FailureCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    signal::fixture::Options opts;
    opts.connect_err = tc.connect_err;
    const Outcome out = RunUntilEnd(opts, tc.edit, tc.script);
    ASSERT_EQ(out.errors.size(), tc.want_errors.size()) << (out.errors.empty() ? "" : out.errors.front());
    for (std::size_t i = 0; i < out.errors.size(); ++i) {
      EXPECT_EQ(out.errors[i].rfind(tc.want_errors[i], 0), 0u) << out.errors[i];
    }
    ASSERT_FALSE(out.states.empty());
    EXPECT_EQ(out.states.back(), State::kClosed);
    EXPECT_EQ(std::count(out.states.begin(), out.states.end(), State::kClosed), 1);
    const auto reports = OfType(out.sent, "report");
    if (tc.failure_class.empty()) {
      EXPECT_TRUE(reports.empty()) << reports.front();
    } else {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_NE(reports[0].find(fmt::format(R"("failureClass":"{}")", tc.failure_class)), std::string::npos) << reports[0];
      EXPECT_NE(reports[0].find(R"("outcome":"failed")"), std::string::npos) << reports[0];
    }
    const auto byes = OfType(out.sent, "bye");
    if (tc.bye.empty()) {
      EXPECT_TRUE(byes.empty()) << byes.front();
    } else {
      ASSERT_EQ(byes.size(), 1u);
      EXPECT_NE(byes[0].find(fmt::format(R"("reason":"{}")", tc.bye)), std::string::npos) << byes[0];
    }
  }
}

// Failures the signalling service and the message loop raise.
TEST(SessionFailureTest, SignallingFailures) {
  const Bytes other_key = [] {
    auto k = crypto::Ed25519Generate();
    return Bytes(k.public_key.begin(), k.public_key.end());
  }();
  auto session = [](ScriptedHost& h) { ASSERT_TRUE(h.TakeSession()); };
  const std::vector<FailureCase> cases = {
      {"connect-err before the session", "busy", {}, {}, {"connect-err: busy"}, "", ""},
      {"lease of connect-ok refused", std::nullopt, [&](ClientConfig& c) { c.Lease.Pub = other_key; }, {},
       {"lease: transport: lease verify"}, "lease", "lease"},
      {"a replayed lease epoch", std::nullopt, {},
       [&](ScriptedHost& h, signal::fixture::Session& to) {
         session(h);
         to.Send(fmt::format(R"({{"v":1,"type":"lease","sid":"{}","jws":"{}","reqId":"r1"}})", h.sid(), h.lease()));
       },
       {"lease: transport: lease verify: p2p/session: lease epoch replay"}, "lease", "lease"},
      {"terminate for every session", std::nullopt, {},
       [&](ScriptedHost& h, signal::fixture::Session& to) {
         session(h);
         to.Send(fmt::format(R"({{"v":1,"type":"session-terminate","sid":"{}","scope":"all"}})", h.sid()));
       },
       {"revoked: session terminated by an authenticated server revoke"}, "revoked", ""},
      {"terminate for another host is ignored; connect-err ends the session", std::nullopt, {},
       [&](ScriptedHost& h, signal::fixture::Session& to) {
         session(h);
         to.Send(fmt::format(R"({{"v":1,"type":"session-terminate","sid":"{}","scope":"host","host":"other"}})", h.sid()));
         to.Send(fmt::format(R"({{"v":1,"type":"lease","sid":"{}","jws":"x"}})", "ffffffffffffffffffffffffffffffff"));
         to.Send(fmt::format(R"({{"v":1,"type":"connect-err","sid":"{}","code":"gone"}})", h.sid()));
       },
       {"connect-err: gone"}, "connect-err", ""},
      {"approval denied", std::nullopt, {},
       [&](ScriptedHost& h, signal::fixture::Session& to) {
         session(h);
         to.Send(fmt::format(R"({{"v":1,"type":"connect-err","sid":"{}","code":"approval-denied"}})", h.sid()));
       },
       {"approval-denied: the connector denied the connection request"}, "approval-denied", ""},
  };
  ExpectOutcomes(cases);
}

// Failures once the peer connection is up: the host's identity and the stream prelude.
TEST(SessionFailureTest, PeerFailures) {
  const Bytes other_key = [] {
    auto k = crypto::Ed25519Generate();
    return Bytes(k.public_key.begin(), k.public_key.end());
  }();
  auto session = [](ScriptedHost& h) { ASSERT_TRUE(h.TakeSession()); };
  auto stream_answer = [&](ScriptedHost& h, signal::fixture::Session&) {
    session(h);
    h.SetProto("stream");
    ASSERT_TRUE(h.Answer());
  };
  const std::vector<FailureCase> cases = {
      {"host transcript by another key", std::nullopt, [&](ClientConfig& c) { c.Target.Pub = other_key; },
       [&](ScriptedHost& h, signal::fixture::Session&) {
         session(h);
         ASSERT_TRUE(h.Answer());
       },
       {"identity: "}, "identity", "identity"},
      {"stream without an access capability", std::nullopt,
       [&](ClientConfig& c) {
         c.Proto = "stream";
         c.StreamPrelude = [](const Context&, streamcredentialv1::ByteStream&, const VerifiedClientStream&) { return Ok(); };
       },
       stream_answer, {}, "identity", "identity"},
      {"stream prelude fails without a credential code", std::nullopt,
       [&](ClientConfig& c) {
         c.Proto = "stream";
         c.Access = {"host-access-device-v1", registry::DeviceID(ByteView(c.DevicePriv).subspan(32)), "enrollment-0123456789"};
         c.StreamPrelude = [](const Context&, streamcredentialv1::ByteStream&, const VerifiedClientStream& v) {
           EXPECT_EQ(v.Binding().Family, "m1c");
           EXPECT_EQ(v.Setup().CancellationEpoch, 1u);
           return Status(Fail(Error::New("prelude: peer went quiet")));
         };
       },
       stream_answer, {"STREAM_NOT_READY: STREAM_NOT_READY"}, "local-target", "local-target"},
      {"stream prelude fails with a credential code", std::nullopt,
       [&](ClientConfig& c) {
         c.Proto = "stream";
         c.Access = {"host-access-device-v1", registry::DeviceID(ByteView(c.DevicePriv).subspan(32)), "enrollment-0123456789"};
         c.StreamPrelude = [](const Context&, streamcredentialv1::ByteStream&, const VerifiedClientStream&) {
           return Status(Fail(Error::Wrap("prelude: ", streamcredentialv1::CodeError(streamcredentialv1::Code::kDeviceRevoked))));
         };
       },
       stream_answer, {"STREAM_DEVICE_REVOKED: STREAM_DEVICE_REVOKED"}, "local-target", "local-target"},
  };
  ExpectOutcomes(cases);
}

// A host-signed approval request for the host's session, sent to the client.
consent::Request ApprovalFor(const ScriptedHost& host, std::uint8_t nonce_byte, std::int64_t now) {
  return consent::Request{host.sid(), kHostID, "rdp", kServicePrincipal, Bytes(32, std::byte{5}), "on",
                          Bytes(16, std::byte{nonce_byte}), now + 30};
}
void SendApproval(signal::fixture::Session& to, const consent::Request& r, const Secret& key) {
  auto m = testing::Env<signal::ApprovalRequest>(sigwire::ApprovalRequestEnv(r.SID));
  m.Req = {r.SID, r.HostID, r.Proto, r.Principal, r.InitiatorDevicePub, r.Policy, r.Nonce, r.Exp};
  m.ReqSig = consent::SignRequest(key, r);
  auto text = signal::Marshal(m);
  ASSERT_TRUE(text) << text.error().Text();
  to.Send(*text);
}

// The handshake's limits on the fake clock: an answer of another generation is ignored and the
// 65 s limit runs on to "no answer"; a channel that never opens ends the session 30 s after the
// answer.
TEST(SessionTimeoutTest, HandshakeLimitsOnTheFakeClock) {
  struct Case {
    const char* name;
    std::function<void(signal::Offer&)> edit;
    int want_seconds;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"answer of another generation", [](signal::Offer& a) { a.Gen += 1; }, 65, "timeout: no answer"},
      {"channel never opens", {}, 30, "timeout: handshake"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeClock clock(SystemClock().Now());
    signal::fixture::Options opts;
    Service svc(opts);
    ScriptedHost host(svc);
    ASSERT_TRUE(svc.NextSession());
    Recorder rec;
    const crypto::Ed25519KeyPair device = crypto::Ed25519Generate();
    ClientConfig cfg = ServiceClient(svc, host.Pub(), device, rec);
    cfg.clock = &clock;
    auto client = StartClient(Context::Background(clock), cfg);
    ASSERT_TRUE(client) << client.error().Text();
    auto to = svc.NextSession();
    ASSERT_TRUE(to);
    ASSERT_TRUE(host.TakeSession());
    ASSERT_TRUE(host.Answer(tc.edit, false));
    // The message loop takes messages in order: once this request is seen, so was the answer.
    SendApproval(*to, ApprovalFor(host, 9, clock.Now().UnixSeconds()), host.Key());
    {
      std::unique_lock<std::mutex> l(rec.mu);
      ASSERT_TRUE(rec.cv.wait_for(l, std::chrono::seconds(10), [&] { return !rec.approvals.empty(); }));
    }
    int fired_at = -1;
    for (int s = 1; s <= 70 && fired_at < 0; ++s) {
      clock.Advance(std::chrono::seconds(1));
      std::unique_lock<std::mutex> l(rec.mu);
      if (rec.cv.wait_for(l, std::chrono::milliseconds(10), [&] { return !rec.errors.empty(); })) fired_at = s;
    }
    EXPECT_GE(fired_at, tc.want_seconds);
    // Never early; late only by the steps the run task took to arm its limit on a loaded machine.
    EXPECT_LE(fired_at, tc.want_seconds + 3);
    ASSERT_TRUE(signal::fixture::Within(std::chrono::seconds(10), [&] { (void)(*client)->Completion()->Wait(Context::Background()); }));
    ASSERT_EQ(rec.Errors(), std::vector<std::string>{tc.want_error});
    const auto sent = Sent(*to);
    const auto reports = OfType(sent, "report");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find(R"("failureClass":"handshake-timeout")"), std::string::npos) << reports[0];
    const auto byes = OfType(sent, "bye");
    ASSERT_EQ(byes.size(), 1u);
    EXPECT_NE(byes[0].find(R"("reason":"timeout")"), std::string::npos) << byes[0];
  }
}

std::string Field(std::string_view json, std::string_view name);

// Renewal and lapse on the fake clock, before any answer: a 30 s lease renewed at 10 s is good
// until 39 s, from the renewal's send time (not 29 s from the start, nor 44 s by the service's
// clock); the renewals after it go
// unanswered, and the watchdog forces the session closed with "lease-lapsed".
TEST(SessionLeaseTest, ARenewalMovesTheDeadlineAndALapseEndsTheSession) {
  FakeClock clock(SystemClock().Now());
  signal::fixture::Options opts;
  opts.now = [&] { return clock.Now().UnixSeconds(); };
  opts.lease_lifetime_seconds = 30;
  Service svc(opts);
  ScriptedHost host(svc);
  ASSERT_TRUE(svc.NextSession());
  Recorder rec;
  const crypto::Ed25519KeyPair device = crypto::Ed25519Generate();
  ClientConfig cfg = ServiceClient(svc, host.Pub(), device, rec);
  cfg.clock = &clock;
  cfg.RenewEvery = std::chrono::seconds(10);
  auto client = StartClient(Context::Background(clock), cfg);
  ASSERT_TRUE(client) << client.error().Text();
  auto to = svc.NextSession();
  ASSERT_TRUE(to);
  ASSERT_TRUE(host.TakeSession());
  int renewed_at = -1, fired_at = -1, renewals = 0;
  std::vector<std::string> sent;
  for (int s = 1; s <= 50 && fired_at < 0; ++s) {
    // The client's tickers each sleep on a timer between steps: once as many are armed again as
    // before the step, the step's work (a renewal sent, a lapse seen) is done, however slow the
    // machine. A ticker that ended (the lapse) arms none, and the wait gives up after a second.
    const size_t armed = clock.PendingTimers();
    clock.Advance(std::chrono::seconds(1));
    (void)clock.WaitForTimers(armed, std::chrono::milliseconds(1000));
    while (auto m = to->Next(std::chrono::milliseconds(10))) {
      sent.push_back(*m);
      if (m->find(R"("type":"lease-renew")") == std::string::npos) continue;
      ++renewals;
      if (renewed_at >= 0) continue;
      renewed_at = s;
      signal::fixture::LeaseClaims claims;
      claims.iss = "kiv-test-signalling";
      claims.sid = host.sid();
      claims.host_id = kHostID;
      claims.principal = kServicePrincipal;
      claims.epoch = 2;
      // The service's clock runs 5 s ahead: the deadline still follows the renewal's send time.
      claims.iat = claims.nbf = clock.Now().UnixSeconds() + 5;
      claims.exp = claims.iat + 30;
      to->Send(fmt::format(R"({{"v":1,"type":"lease","sid":"{}","jws":"{}","reqId":"{}"}})", host.sid(),
                           svc.SignLease(claims), Field(*m, "reqId")));
    }
    std::unique_lock<std::mutex> l(rec.mu);
    if (rec.cv.wait_for(l, std::chrono::milliseconds(10), [&] { return !rec.errors.empty(); })) fired_at = s;
  }
  // Sent at 10 s (each step waits until the tickers sleep again); the service may see it a few
  // steps later on a loaded machine, which moves nothing: the deadline follows the send time.
  EXPECT_GE(renewed_at, 10);
  EXPECT_LE(renewed_at, 13);
  EXPECT_GE(renewals, 3) << "renewals go on every 10 s";
  // Lapsed 250 ms before the deadline of 39 s after the start; late only by the steps a loaded
  // machine takes.
  EXPECT_GE(fired_at, 39);
  EXPECT_LE(fired_at, 42);
  ASSERT_TRUE(signal::fixture::Within(std::chrono::seconds(10), [&] { (void)(*client)->Completion()->Wait(Context::Background()); }));
  EXPECT_EQ(rec.Errors(), std::vector<std::string>{"lease: local lease deadline reached with no fresh renewal"});
  for (const auto& m : Sent(*to)) sent.push_back(m);
  const auto reports = OfType(sent, "report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(R"("failureClass":"lease-lapsed")"), std::string::npos) << reports[0];
  const auto byes = OfType(sent, "bye");
  ASSERT_EQ(byes.size(), 1u);
  EXPECT_NE(byes[0].find(R"("reason":"lease-lapsed")"), std::string::npos) << byes[0];
}

std::string Field(std::string_view json, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\":\"";
  const auto at = json.find(key);
  if (at == std::string_view::npos) return {};
  const auto from = at + key.size();
  return std::string(json.substr(from, json.find('"', from) - from));
}

// Approval requests: only well-formed, host-signed requests for this session, close to expiry,
// reach OnApproval, each once; only the pending one is answered, once, signed by the device key.
TEST(SessionApprovalTest, RequestsAreCheckedAndAnsweredOnce) {
  // The client judges expiry on a clock that stands still, so a request 61 s ahead stays 61 s
  // ahead however long a loaded machine takes to deliver it.
  FakeClock clock(SystemClock().Now());
  Service svc;
  ScriptedHost host(svc);
  ASSERT_TRUE(svc.NextSession());
  Recorder rec;
  const crypto::Ed25519KeyPair device = crypto::Ed25519Generate();
  ClientConfig cfg = ServiceClient(svc, host.Pub(), device, rec);
  cfg.clock = &clock;
  auto client = StartClient(Context::Background(clock), cfg);
  ASSERT_TRUE(client) << client.error().Text();
  // Closed on every way out, so no callback reaches the recorder once the test has left.
  struct Closer {
    Client* c;
    ~Closer() {
      c->Close();
      (void)signal::fixture::Within(std::chrono::seconds(10), [&] { (void)c->Completion()->Wait(Context::Background()); });
    }
  } closer{client->get()};
  auto to = svc.NextSession();
  ASSERT_TRUE(to);
  ASSERT_TRUE(host.TakeSession());

  const crypto::Ed25519KeyPair stranger = crypto::Ed25519Generate();
  const std::int64_t now = clock.Now().UnixSeconds();
  auto request = [&](std::uint8_t nonce_byte) { return ApprovalFor(host, nonce_byte, now); };
  auto send = [&](const consent::Request& r, const Secret& key) { SendApproval(*to, r, key); };
  struct Bad {
    const char* name;
    std::function<void(consent::Request&)> edit;
    bool stranger_signs = false;
  };
  const std::vector<Bad> bad = {
      {"15-byte nonce", [](consent::Request& r) { r.Nonce.resize(15); }},
      {"31-byte initiator key", [](consent::Request& r) { r.InitiatorDevicePub.resize(31); }},
      {"policy off", [](consent::Request& r) { r.Policy = "off"; }},
      {"expiry 61 s ahead", [&](consent::Request& r) { r.Exp = now + 61; }},
      {"expired", [&](consent::Request& r) { r.Exp = now - 1; }},
      {"another principal", [](consent::Request& r) { r.Principal = "someone-else"; }},
      {"another protocol", [](consent::Request& r) { r.Proto = "vnc"; }},
      {"another host", [](consent::Request& r) { r.HostID = "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"; }},
      {"signed by another key", [](consent::Request&) {}, true},
  };
  for (const Bad& b : bad) {
    consent::Request r = request(1);
    b.edit(r);
    send(r, b.stranger_signs ? stranger.secret_key : host.Key());
  }
  const consent::Request first = request(2), second = request(3);
  send(first, host.Key());
  send(first, host.Key());  // a replay
  send(second, host.Key());
  {
    std::unique_lock<std::mutex> l(rec.mu);
    ASSERT_TRUE(rec.cv.wait_for(l, std::chrono::seconds(10), [&] { return rec.approvals.size() >= 2; }));
  }
  std::vector<std::string> approvals;
  {
    std::lock_guard<std::mutex> l(rec.mu);
    approvals = rec.approvals;
  }
  ASSERT_EQ(approvals.size(), 2u);
  const std::string first_id = Field(approvals[0], "requestId"), second_id = Field(approvals[1], "requestId");
  EXPECT_EQ(first_id.size(), 32u);
  EXPECT_NE(first_id, second_id);
  EXPECT_EQ(approvals[1], R"({"requestId":")" + second_id + R"(","hostId":")" + kHostID + R"(","proto":"rdp","policy":"on"})");

  (*client)->RespondApproval(first_id, true);  // replaced by the second: nothing is sent
  (*client)->RespondApproval("unknown", true);
  (*client)->RespondApproval(second_id, false);
  (*client)->RespondApproval(second_id, true);  // answered already
  (*client)->Close();
  ASSERT_TRUE(signal::fixture::Within(std::chrono::seconds(10), [&] { (void)(*client)->Completion()->Wait(Context::Background()); }));
  const auto responses = OfType(Sent(*to), "approval-response");
  ASSERT_EQ(responses.size(), 1u);
  auto resp = signal::Unmarshal<signal::ApprovalResponse>(responses[0]);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->SID, host.sid());
  EXPECT_EQ(resp->Verdict, consent::kVerdictDeny);
  const Bytes device_pub(device.public_key.begin(), device.public_key.end());
  EXPECT_EQ(resp->ResponderDevicePub, device_pub);
  EXPECT_TRUE(consent::VerifyResponseSig(device_pub, consent::RequestBytes(second), consent::kVerdictDeny, device_pub,
                                         resp->RespSig));
  EXPECT_FALSE(consent::VerifyResponseSig(device_pub, consent::RequestBytes(first), consent::kVerdictDeny, device_pub,
                                          resp->RespSig));
}

// A peer that fails once connected ends the session, also while the run waits for its local
// connection.
TEST(SessionFailureTest, APeerLostAfterConnectingClosesTheClient) {
  Service svc;
  ScriptedHost host(svc);
  ASSERT_TRUE(svc.NextSession());
  Recorder rec;
  const crypto::Ed25519KeyPair device = crypto::Ed25519Generate();
  auto client = StartClient(Context::Background(), ServiceClient(svc, host.Pub(), device, rec));
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_TRUE(svc.NextSession());
  ASSERT_TRUE(host.TakeSession());
  ASSERT_TRUE(host.Answer());
  ASSERT_TRUE(rec.WaitFor(State::kConnectedDirect));
  host.CloseAgent();
  ASSERT_TRUE(rec.WaitFor(State::kClosed));
  EXPECT_TRUE(signal::fixture::Within(std::chrono::seconds(10), [&] { (void)(*client)->Completion()->Wait(Context::Background()); }));
  (*client)->Close();
}

// A request remembered against replay is forgotten once it has expired (it is refused by its
// expiry then), so a long session does not keep every request it ever saw.
TEST(SessionApprovalTest, RequestsAreForgottenOnceExpired) {
  FakeClock clock(SystemClock().Now());
  Service svc;
  ScriptedHost host(svc);
  ASSERT_TRUE(svc.NextSession());
  Recorder rec;
  const crypto::Ed25519KeyPair device = crypto::Ed25519Generate();
  ClientConfig cfg = ServiceClient(svc, host.Pub(), device, rec);
  cfg.clock = &clock;
  auto client = StartClient(Context::Background(clock), cfg);
  ASSERT_TRUE(client) << client.error().Text();
  auto to = svc.NextSession();
  ASSERT_TRUE(to);
  ASSERT_TRUE(host.TakeSession());
  auto approvals = [&](std::size_t n) {
    std::unique_lock<std::mutex> l(rec.mu);
    return rec.cv.wait_for(l, std::chrono::seconds(10), [&] { return rec.approvals.size() >= n; });
  };
  SendApproval(*to, ApprovalFor(host, 1, clock.Now().UnixSeconds()), host.Key());
  SendApproval(*to, ApprovalFor(host, 2, clock.Now().UnixSeconds()), host.Key());
  ASSERT_TRUE(approvals(2));
  EXPECT_EQ((*client)->SeenApprovals(), 2u);
  clock.Advance(std::chrono::seconds(31));  // both expired
  SendApproval(*to, ApprovalFor(host, 3, clock.Now().UnixSeconds()), host.Key());
  ASSERT_TRUE(approvals(3));
  EXPECT_EQ((*client)->SeenApprovals(), 1u);
  (*client)->Close();
  // The session's tasks run on this test's clock: they end before it goes.
  ASSERT_TRUE(signal::fixture::Within(std::chrono::seconds(10), [&] { (void)(*client)->Completion()->Wait(Context::Background()); }));
}

}  // namespace
}  // namespace kiv::p2p::ruriclient
