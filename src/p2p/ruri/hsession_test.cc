#include "p2p/ruri/hsession.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <future>
#include <random>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/lenient.h"
#include "contract/contract.h"
#include "p2p/pairing/code.h"
#include "p2p/ruri/host.h"
#include "p2p/signal/envelope.h"
#include "p2p/session/lease_testing.h"
#include "p2p/session/lease_v3.h"

namespace kiv::p2p::ruri {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Time kT0 = Time::FromUnixSeconds(1'800'000'000);
const std::string kPrincipal = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";
const std::string kHost = pairing::DeriveHostID(Bytes(32, std::byte{7}));

// A connection that records what is sent on it; a send fails while `fail` is set.
class RecordingWire final : public SessionWire {
 public:
  struct Sent {
    std::string type;
    std::string sid;
    std::string detail;  // the bye's reason, the report's outcome and payload, the renewal id
    std::vector<signal::PathObservation> paths;
  };
  std::atomic<bool> fail{false};
  Status SendReport(const Context&, const signal::Report& m) override {
    return Add({"report", m.SID, m.Outcome + " " + m.Payload.bytes, m.Paths});
  }
  Status SendBye(const Context&, const signal::Bye& m) override { return Add({"bye", m.SID, m.Reason, {}}); }
  Status SendLeaseRenew(const Context&, const signal::LeaseRenew& m) override {
    return Add({"lease-renew", m.SID, m.ReqId, m.Paths});
  }
  Status SendResume(const Context&, const signal::Resume& m) override { return Add({"resume", m.SID, "", {}}); }
  Status SendSessionV3(const Context& ctx, const ruzozarwirev3::Message& m) override {
    auto bytes = ruzozarwirev3::Encode(m);
    return Blockable(ctx, {"v3", "", bytes ? *bytes : "?", {}});
  }
  Status SendAnswer(const Context& ctx, const signal::Offer& m) override { return Blockable(ctx, {"answer", m.SID, m.Sdp, {}}); }
  Status SendAnswerV3(const Context& ctx, const ruzozarwirev3::AnswerV3& m) override {
    return Blockable(ctx, {"answer-v3", m.SID, m.SDP, {}});
  }
  // While set, every send waits until its context ends (a connection that stopped reading).
  std::atomic<bool> stall{false};
  // How many stalled sends have begun.
  std::atomic<int> stalled{0};
  bool WaitStalled(int n) {
    for (int i = 0; i < 10'000 && stalled.load() < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return stalled.load() >= n;
  }
  std::vector<Sent> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }

 private:
  Status Blockable(const Context& ctx, Sent s) {
    if (stall) {
      stalled++;
      (void)ctx.Sleep(std::chrono::hours(24));
      return Fail(*ctx.Err());
    }
    return Add(std::move(s));
  }
  Status Add(Sent s) {
    if (stall) return Fail(Error::New("stalled"));
    if (fail) return Fail(Error::New("send failed"));
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(s));
    return Ok();
  }
  std::mutex mu_;
  std::vector<Sent> sent_;
};

// Records the order in which the teardown runs its parts.
struct Trace {
  std::mutex mu;
  std::vector<std::string> steps;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(s));
  }
  std::vector<std::string> Steps() {
    std::lock_guard lock(mu);
    return steps;
  }
};

class FakeAttempt final : public SessionAdmissionAttempt {
 public:
  explicit FakeAttempt(Trace* t) : t_(t) {}
  void Invalidate() override { t_->Add("invalidate"); }
  std::string LeaseAuthorizationDigest() const override { return kDigest; }
  static constexpr const char* kDigest = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI";

 private:
  Trace* t_;
};
class FakeAgent final : public SessionAgent {
 public:
  explicit FakeAgent(Trace* t) : t_(t) {}
  void Close() override { t_->Add("agent"); }

 private:
  Trace* t_;
};
class FakeContinuation final : public HostSessionContinuationV3 {
 public:
  explicit FakeContinuation(Trace* t) : t_(t) {}
  void Close() override {
    t_->Add("continuation");
    done_.Fire();
  }
  const sync::Signal& Done() const override { return done_; }

 private:
  Trace* t_;
  sync::Signal done_;
};

std::shared_ptr<hSession> NewSession(std::string sid, SessionWireFamily family, Trace* t = nullptr) {
  auto hs = std::make_shared<hSession>();
  hs->sid = std::move(sid);
  hs->family = family;
  hs->setupDeadline = kT0 + kSetupWindow;
  if (t != nullptr) {
    hs->admission = std::make_shared<FakeAttempt>(t);
    hs->renewCancel = [t] { t->Add("renewCancel"); };
    hs->agent = std::make_shared<FakeAgent>(t);
    hs->managementRelease = [t] { t->Add("managementRelease"); };
    hs->continuation = std::make_shared<FakeContinuation>(t);
    hs->accessSocketClose = [t] { t->Add("socket"); };
    hs->streamCancel = [t] { t->Add("streamCancel"); };
    hs->streamRetire = [t] {
      t->Add("streamRetire");
      return Status(Fail(Error::New("retire failed")));
    };
  }
  return hs;
}

bridge::VerifiedLeaseContext Lease(std::int64_t iat, std::int64_t exp, bool ok = true) {
  bridge::VerifiedLeaseContext l;
  l.ok = ok;
  l.sid = "s";
  l.iat = Time::FromUnixSeconds(iat);
  l.exp = Time::FromUnixSeconds(exp);
  return l;
}

RequestIDMaker Ids(std::vector<std::string> ids) {
  auto next = std::make_shared<std::size_t>(0);
  return [ids = std::move(ids), next]() -> Result<std::string> { return ids.at((*next)++); };
}

TEST(SessionLease, CorrelationDropsTheAnsweredAndOlderRequests) {
  auto hs = NewSession("s", kFamilyLegacy);
  auto ids = Ids({"r1", "r2", "r3", "r4", "r5"});
  const Time sent1 = kT0, sent2 = kT0 + seconds(1), sent3 = kT0 + seconds(2);
  ASSERT_TRUE(hs->armOwnRenew(sent1, ids));
  ASSERT_TRUE(hs->armOwnRenew(sent2, ids));
  ASSERT_TRUE(hs->armOwnRenew(sent3, ids));
  hs->pendingOffer = "offer-bytes";

  // An unsolicited lease is stored but correlates nothing and sets no deadline.
  auto r0 = hs->applyLease("", Lease(1'800'000'000, 1'800'000'120));
  EXPECT_FALSE(r0.correlated);
  EXPECT_FALSE(r0.offsetKnown);
  EXPECT_TRUE(r0.deadline.IsZero());
  EXPECT_FALSE(hs->applyLease("unknown", Lease(1'800'000'000, 1'800'000'120)).correlated);

  // The service's clock reads 5 s ahead: it issued the answer to r2 at T0 + 6 s.
  const std::int64_t iat = 1'800'000'006, exp = iat + 120;
  auto r = hs->applyLease("r2", Lease(iat, exp));
  EXPECT_TRUE(r.correlated);
  EXPECT_TRUE(r.becameReady);
  EXPECT_TRUE(r.ready);
  EXPECT_TRUE(r.offsetKnown);
  EXPECT_EQ(r.offsetUpper, seconds(6 + 1 - 1));
  // T + (E - I) - 1 s: the anchor's send time stands in for the lease's issue time.
  EXPECT_EQ(r.deadline, sent2 + seconds(120) - seconds(1));
  ASSERT_TRUE(r.pending);
  EXPECT_EQ(*r.pending, "offer-bytes");
  EXPECT_TRUE(r.answerStarted);
  {
    std::lock_guard lock(hs->mu);
    ASSERT_EQ(hs->outstanding.size(), 1u);
    EXPECT_EQ(hs->outstanding[0].id, "r3");
    EXPECT_FALSE(hs->pendingOffer);
  }
  // An older request id is gone: no second correlation, but a later usable lease moves the
  // deadline by its own expiry from the anchor.
  auto again = hs->applyLease("r1", Lease(iat + 30, exp + 30));
  EXPECT_FALSE(again.correlated);
  EXPECT_FALSE(again.becameReady);
  EXPECT_FALSE(again.pending);
  EXPECT_EQ(again.deadline, sent2 + seconds(150) - seconds(1));
  // An unusable lease is stored but moves nothing.
  auto bad = hs->applyLease("r3", Lease(iat + 60, exp + 600, false));
  EXPECT_FALSE(bad.correlated);
  EXPECT_EQ(bad.deadline, again.deadline);
  EXPECT_FALSE(hs->getLease().ok);
}

TEST(SessionLease, AtMostFourOwnRequestsAreRemembered) {
  auto hs = NewSession("s", kFamilyLegacy);
  auto ids = Ids({"a", "b", "c", "d", "e"});
  for (int i = 0; i < 5; i++) ASSERT_TRUE(hs->armOwnRenew(kT0 + seconds(i), ids));
  {
    std::lock_guard lock(hs->mu);
    ASSERT_EQ(hs->outstanding.size(), 4u);
    EXPECT_EQ(hs->outstanding.front().id, "b");
  }
  EXPECT_FALSE(hs->applyLease("a", Lease(1'800'000'000, 1'800'000'100)).correlated);
  EXPECT_TRUE(hs->applyLease("e", Lease(1'800'000'000, 1'800'000'100)).correlated);
  // A failing maker records nothing.
  auto failing = [] { return Result<std::string>(Fail(Error::New("no randomness"))); };
  EXPECT_FALSE(hs->armOwnRenew(kT0, failing));
  std::lock_guard lock(hs->mu);
  EXPECT_TRUE(hs->outstanding.empty());
}

TEST(SessionLease, LapseRule) {
  auto legacy = NewSession("l", kFamilyLegacy);
  {
    std::lock_guard lock(legacy->mu);
    EXPECT_FALSE(legacy->isLeaseLapsedLocked(kT0 + seconds(10'000))) << "no offset known: never lapses";
    legacy->offsetKnown = true;
    legacy->deadline = kT0 + seconds(100);
    EXPECT_FALSE(legacy->isLeaseLapsedLocked(kT0 + seconds(100) - milliseconds(251)));
    EXPECT_TRUE(legacy->isLeaseLapsedLocked(kT0 + seconds(100) - milliseconds(250)));
  }
  auto v3 = NewSession("v", kFamilyV3);
  std::lock_guard lock(v3->mu);
  v3->offsetKnown = true;
  v3->deadline = kT0 + seconds(100);
  EXPECT_FALSE(v3->isLeaseLapsedLocked(kT0 + seconds(50)));
  EXPECT_EQ(v3->v3LastTime, kT0 + seconds(50));
  EXPECT_TRUE(v3->isLeaseLapsedLocked(kT0 + seconds(50) - milliseconds(1))) << "the clock went back";
  EXPECT_FALSE(v3->isLeaseLapsedLocked(kT0 + seconds(100) - milliseconds(1))) << "v3 has no extra guard here";
  EXPECT_TRUE(v3->isLeaseLapsedLocked(kT0 + seconds(100)));
  EXPECT_TRUE(v3->isLeaseLapsedLocked(Time())) << "not a valid continuation time";
  v3->deadline = kT0 + seconds(1000);
  EXPECT_FALSE(v3->isLeaseLapsedLocked(kT0 + seconds(101)));
  v3->v3Terminal = true;
  EXPECT_TRUE(v3->isLeaseLapsedLocked(kT0 + seconds(102)));
}

TEST(SessionLease, ContinuationTimesAndDeadlines) {
  struct TimeRow {
    Time t;
    bool valid;
  };
  const TimeRow times[] = {
      {Time(), false},
      {Time::FromUnixSeconds(0), false},
      {Time::FromUnixNanos(999'999'999), false},
      {Time::FromUnixSeconds(1), true},
      {Time::FromUnixSeconds(-1), false},
      {kT0, true},
      {Time::Max(), true},  // a Time cannot reach 2^53 - 1 seconds; its largest value is below it
  };
  for (const TimeRow& r : times) EXPECT_EQ(ValidHostContinuationTimeV3(r.t), r.valid) << r.t.UnixNanos();

  struct DeadlineRow {
    std::int64_t sent;
    std::uint64_t iat, exp;
    Time want;
  };
  const DeadlineRow rows[] = {
      {990, 1000, 1060, Time::FromUnixSeconds(1049) - milliseconds(250)},
      {1010, 1000, 1060, Time::FromUnixSeconds(1060) - milliseconds(250)},
      {990, 1000, 1300, Time::FromUnixSeconds(1289) - milliseconds(250)},
      {990, 1000, 1301, Time()},  // 301 s of validity
      {990, 1000, 1000, Time()},
      {990, 1060, 1000, Time()},
      {0, 1000, 1060, Time()},  // not a valid sent-at
  };
  for (const DeadlineRow& r : rows) {
    EXPECT_EQ(HostContinuationDeadlineV3(Time::FromUnixSeconds(r.sent), HostLeaseV3{1, r.iat, r.exp, "d"}), r.want)
        << r.sent << " " << r.iat << " " << r.exp;
  }
}

struct InstallCase {
  std::string name;
  std::function<void(hSession&, HostLeaseV3& previous, Time& checked, Time& now)> arrange;
  bool accepted;
};

TEST(SessionLease, InstallContinuationRefusals) {
  const HostLeaseV3 current{1, 1'800'000'000, 1'800'000'060, "auth"};
  const HostLeaseV3 next{2, 1'800'000'030, 1'800'000'090, "auth"};
  const InstallCase cases[] = {
      {"accepted", [](hSession&, HostLeaseV3&, Time&, Time&) {}, true},
      {"terminal", [](hSession& s, HostLeaseV3&, Time&, Time&) { s.v3Terminal = true; }, false},
      {"bridge not started", [](hSession& s, HostLeaseV3&, Time&, Time&) { s.bridgeStarted = false; }, false},
      {"previous expiry differs", [](hSession&, HostLeaseV3& p, Time&, Time&) { p.Exp++; }, false},
      {"previous epoch differs", [](hSession&, HostLeaseV3& p, Time&, Time&) { p.Epoch++; }, false},
      {"previous digest differs", [](hSession&, HostLeaseV3& p, Time&, Time&) { p.AuthorizationDigestBase64 = "x"; },
       false},
      {"before checked-at", [](hSession&, HostLeaseV3&, Time& c, Time& n) { c = n + milliseconds(1); }, false},
      {"earlier than last accepted", [](hSession& s, HostLeaseV3&, Time&, Time& n) { s.v3LastTime = n + milliseconds(1); },
       false},
      {"at the current deadline", [](hSession& s, HostLeaseV3&, Time&, Time& n) { s.deadline = n; }, false},
      {"invalid time", [](hSession&, HostLeaseV3&, Time& c, Time& n) { n = c = Time(); }, false},
  };
  for (const InstallCase& c : cases) {
    auto hs = NewSession("v", kFamilyV3);
    Time now = Time::FromUnixSeconds(1'800'000'031);
    Time checked = now;
    HostLeaseV3 previous = current;
    {
      std::lock_guard lock(hs->mu);
      hs->verifiedV3 = current;
      hs->bridgeStarted = true;
      hs->offsetKnown = true;
      hs->deadline = Time::FromUnixSeconds(1'800'000'060) - milliseconds(250);
      hs->v3LastTime = now - seconds(1);
      c.arrange(*hs, previous, checked, now);
    }
    bridge::VerifiedLeaseContext transport = Lease(1'800'000'030, 1'800'000'090);
    Status s = hs->installContinuation(previous, next, transport, Time::FromUnixSeconds(1'800'000'030), checked,
                                       [now] { return now; });
    EXPECT_EQ(static_cast<bool>(s), c.accepted) << c.name;
    std::lock_guard lock(hs->mu);
    if (c.accepted) {
      EXPECT_EQ(hs->verifiedV3, next);
      EXPECT_EQ(hs->deadline, Time::FromUnixSeconds(1'800'000'089) - milliseconds(250));
      EXPECT_EQ(hs->v3LastTime, now);
      EXPECT_EQ(hs->anchorIAT, Time::FromUnixSeconds(1'800'000'030));
    } else {
      EXPECT_TRUE(Is(s.error(), ErrAdmissionRefused())) << c.name;
      EXPECT_EQ(hs->verifiedV3, current) << c.name;
    }
  }
}

TEST(SessionEnd, TeardownRunsOnceInOrder) {
  Trace t;
  auto hs = NewSession("s", kFamilyV3, &t);
  hs->stop();
  hs->stop();
  EXPECT_EQ(t.Steps(), (std::vector<std::string>{"invalidate", "renewCancel", "streamCancel", "socket", "continuation",
                                                  "agent", "streamRetire", "managementRelease"}));
  std::lock_guard lock(hs->mu);
  EXPECT_TRUE(hs->accessRetired);
  EXPECT_TRUE(hs->v3Terminal);
  ASSERT_TRUE(hs->streamRetireErr);
  EXPECT_EQ(hs->streamRetireErr->Text(), "retire failed");
}

TEST(SessionEnd, RetireStreamLeavesTheSocketWithoutAStreamCancel) {
  Trace t;
  auto hs = NewSession("s", kFamilyLegacy, &t);
  hs->streamCancel = nullptr;
  hs->retireStream();
  EXPECT_EQ(t.Steps(), std::vector<std::string>{"streamRetire"});
  Trace t2;
  auto with = NewSession("s", kFamilyLegacy, &t2);
  with->retireStream();
  EXPECT_EQ(t2.Steps(), (std::vector<std::string>{"streamCancel", "socket", "streamRetire"}));
}

TEST(SessionEnd, FinishingTwiceTellsOnceAndKeepsTheFirstReason) {
  SessionTable table;
  auto wire = std::make_shared<RecordingWire>();
  auto hs = NewSession("s1", kFamilyLegacy);
  table.sessions["s1"] = hs;
  finishSession(Context::Background(), table, wire, hs, "identity", reportFailure("s1", "identity"));
  finishSession(Context::Background(), table, wire, hs, "lease", reportFailure("s1", "lease"));
  EXPECT_TRUE(table.sessions.empty());
  auto sent = wire->Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, "report");
  EXPECT_EQ(sent[0].detail, "failed {\"failureClass\":\"identity\"}");
  EXPECT_TRUE(sent[0].paths.empty()) << "no path observations were asked for";
  EXPECT_EQ(sent[1].type, "bye");
  EXPECT_EQ(sent[1].detail, "identity");
  EXPECT_EQ(hs->diagnosticTerminal, "identity");

  // Another record under the same id stays in the table; the given one is only stopped.
  Trace t;
  auto stale = NewSession("s2", kFamilyLegacy, &t);
  auto live = NewSession("s2", kFamilyLegacy);
  table.sessions["s2"] = live;
  EXPECT_FALSE(finishSessionLocal(table, stale, "lease", reportFailure("s2", "lease")));
  EXPECT_EQ(table.sessions.at("s2"), live);
  EXPECT_TRUE(stale->diagnosticTerminal.empty());
  EXPECT_FALSE(t.Steps().empty()) << "stopped";
}

TEST(SessionEnd, BridgedEndAndLegacyPaths) {
  SessionTable table;
  auto wire = std::make_shared<RecordingWire>();
  auto hs = NewSession("s", kFamilyLegacy);
  hs->paths = std::make_shared<pathObservations>(1, "b");
  table.sessions["s"] = hs;
  bridge::BridgeStats stats;
  stats.ConnToChanBytes = 12;
  stats.ChanToConnBytes = 34;
  stats.HighWaterBufferedAmount = 18446744073709551615ull;
  finishSession(Context::Background(), table, wire, hs, "", reportBridged("s", &stats));
  auto sent = wire->Take();
  ASSERT_EQ(sent.size(), 1u) << "no bye after a bridge close";
  EXPECT_EQ(sent[0].detail,
            "bridge-closed {\"connToChanBytes\":12,\"chanToConnBytes\":34,\"highWaterBufferedAmount\":"
            "18446744073709551615}");
  ASSERT_EQ(sent[0].paths.size(), 1u);
  EXPECT_TRUE(sent[0].paths[0].Terminal);
  EXPECT_TRUE(hs->diagnosticTerminal.empty());
  EXPECT_TRUE(reportBridged("s", nullptr).Payload.empty());
}

TEST(SessionEnd, V3EndsTellOnlyAnUnansweredSession) {
  for (bool answered : {false, true}) {
    SessionTable table;
    auto wire = std::make_shared<RecordingWire>();
    Trace t;
    const std::string sid = "0123456789abcdef0123456789abcdef";
    auto hs = NewSession(sid, kFamilyV3, &t);
    hs->answered = answered;
    table.sessions[sid] = hs;
    finishSession(Context::Background(), table, wire, hs, "authorization", reportFailure(sid, "authorization"));
    finishSession(Context::Background(), table, wire, hs, "authorization", reportFailure(sid, "authorization"));
    auto sent = wire->Take();
    if (answered) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, "v3");
    EXPECT_NE(sent[0].detail.find("\"session-cancel-v3\""), std::string::npos) << sent[0].detail;
    EXPECT_NE(sent[0].detail.find("local-unavailable"), std::string::npos) << sent[0].detail;
    EXPECT_NE(sent[0].detail.find(FakeAttempt::kDigest), std::string::npos) << sent[0].detail;
  }
}

TEST(SessionEnd, DiagnosticTerminalReasons) {
  struct Row {
    std::string reason, failure_class, want;
  };
  const Row rows[] = {
      {"revoked", "identity", "revoked"},
      {"timeout", "handshake-timeout", "host-closed"},
      {"", "revoked", "revoked"},
      {"lease-lapsed", "lease-lapsed", "host-closed"},
      {"approval-denied", "approval-denied", "approval-denied"},
      {"timeout", "setup-timeout", "setup-timeout"},
      {"update-required", "local-target", "local-target"},
      {"", "", "host-closed"},
      {"Lease", "AUTHORIZATION", "host-closed"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(diagnosticTerminalReason(r.reason, reportFailure("s", r.failure_class)), r.want)
        << r.reason << "/" << r.failure_class;
  }
  signal::Report junk = reportFailure("s", "x");
  junk.Payload = json::Raw{"[not an object"};
  EXPECT_EQ(diagnosticTerminalReason("identity", junk), "identity");
  EXPECT_EQ(diagnosticTerminalReason("nope", junk), "host-closed");
  // A class with characters that need escaping round-trips through the payload.
  EXPECT_EQ(reportFailure("s", "a\"b").Payload.bytes, "{\"failureClass\":\"a\\\"b\"}");
}

TEST(SessionEnd, TerminateTargets) {
  std::map<std::string, std::shared_ptr<hSession>> sessions;
  sessions["a"] = NewSession("a", kFamilyLegacy);
  sessions["b"] = NewSession("b", kFamilyLegacy);
  sessions["c"] = NewSession("c", kFamilyV3);
  struct Row {
    std::string scope, host, sid;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"", "", "a", {"a"}},          {"sid", "", "b", {"b"}},     {"sid", "", "c", {}},
      {"", "", "zz", {}},            {"all", "", "", {"a", "b"}}, {"host", "me", "", {"a", "b"}},
      {"host", "other", "", {}},     {"everything", "me", "a", {}},
  };
  for (const Row& r : rows) {
    signal::SessionTerminate m;
    m.V = 1;
    m.Type = "session-terminate";
    m.SID = r.sid;
    m.Scope = r.scope;
    m.Host = r.host;
    auto got = terminateTargetSIDsForFamily("me", sessions, kFamilyLegacy, m);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, r.want) << r.scope << " " << r.host << " " << r.sid;
  }
}

TEST(SessionEnd, DevFaultsResignAChangedTranscript) {
  auto key = crypto::Ed25519Generate();
  session::TranscriptClaims claims;
  claims.V = 1;
  claims.SID = "0123456789abcdef0123456789abcdef";
  claims.Gen = 4;
  claims.Role = "connector";
  claims.SelfFp = "0" + std::string(63, 'c');
  claims.SelfID = pairing::DeriveHostID(ByteView(key.public_key.data(), 32));
  claims.PeerID = kPrincipal;
  claims.Proto = "rdp";
  claims.IAT = 1'800'000'000;
  claims.Exp = 1'800'000'060;
  auto original = session::SignTranscript(key.secret_key, claims);
  ASSERT_TRUE(original) << original.error().Text();

  auto replay = applyConnectorDevFault("gen2Replay", key.secret_key, *original);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->Claims.Gen, 5);
  EXPECT_TRUE(session::VerifyTranscriptSignature(ByteView(key.public_key.data(), 32), *replay));

  auto mismatch = applyConnectorDevFault("dtlsCertMismatch", key.secret_key, *original);
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->Claims.SelfFp, "1" + std::string(63, 'c'));
  EXPECT_EQ(mismatch->Claims.Gen, 4);
  EXPECT_TRUE(session::VerifyTranscriptSignature(ByteView(key.public_key.data(), 32), *mismatch));

  session::Transcript other = *original;
  other.Claims.SelfFp = std::string(64, 'a');
  EXPECT_EQ(applyConnectorDevFault("dtlsCertMismatch", key.secret_key, other)->Claims.SelfFp, "0" + std::string(63, 'a'));
  other.Claims.SelfFp.clear();
  EXPECT_EQ(applyConnectorDevFault("dtlsCertMismatch", key.secret_key, other).error().Text(),
            "ruri: dev fault \"dtlsCertMismatch\": empty selfFp");
  EXPECT_EQ(applyConnectorDevFault("bogus\n", key.secret_key, *original).error().Text(),
            "ruri: unknown dev fault \"bogus\\n\"");
}

std::string LeaseJWS(const std::string& sid, const std::string& host, std::string* digest) {
  const session::LeaseClaimsV3 c = session::testing::HostCodeLeaseClaimsV3(sid, host, kPrincipal, 1'800'000'000);
  *digest = c.AuthorizationDigestBase64;
  return "eyJhbGciOiJFZERTQSJ9." + encoding::Base64UrlEncode(AsBytes(*json::EncodeCanonical(c))) + ".c2ln";
}

TEST(SessionEnd, RefusingAV3OpenNeedsItsLeaseToNameThisSessionAndHost) {
  ASSERT_TRUE(contract::InitializeContracts());
  const std::string sid = "0123456789abcdef0123456789abcdef";
  std::string digest;
  const std::string jws = LeaseJWS(sid, kHost, &digest);
  struct Row {
    std::string name, host, sid, jws;
    bool sent;
  };
  const std::string middle = jws.substr(jws.find('.') + 1, jws.rfind('.') - jws.find('.') - 1);
  auto claims = session::DecodeLeaseClaimsV3(ToString(*encoding::Base64UrlDecode(middle)));
  ASSERT_TRUE(claims) << "the test's lease must be well formed: " << claims.error().Text();
  const Row rows[] = {
      {"names both", kHost, sid, jws, true},
      {"another host", pairing::DeriveHostID(Bytes(32, std::byte{8})), sid, jws, false},
      {"another session", kHost, "fedcba9876543210fedcba9876543210", jws, false},
      {"two parts", kHost, sid, "a." + middle, false},
      {"four parts", kHost, sid, jws + ".x", false},
      {"padded middle", kHost, sid, "a." + middle + "=.c", false},
      {"claims not json", kHost, sid, "a.bm90IGpzb24.c", false},
  };
  for (const Row& r : rows) {
    auto wire = std::make_shared<RecordingWire>();
    refuseHostOpenV3(Context::Background(), wire, r.host, r.sid, r.jws);
    auto sent = wire->Take();
    ASSERT_EQ(sent.size(), r.sent ? 1u : 0u) << r.name;
    if (r.sent) {
      EXPECT_NE(sent[0].detail.find(digest), std::string::npos) << sent[0].detail;
    }
  }
  refuseHostOpenV3(Context::Background(), nullptr, kHost, sid, jws);  // no wire: nothing, no crash
}

// ---- Watchdog

struct WatchdogFixture {
  SessionTable table;
  std::shared_ptr<RecordingWire> wire = std::make_shared<RecordingWire>();
  std::vector<std::pair<std::string, std::string>> errors;
  std::mutex mu;
  ErrorReporter reporter = [this](std::string_view code, std::string_view msg) {
    std::lock_guard lock(mu);
    errors.emplace_back(code, msg);
  };
  std::shared_ptr<hSession> Add(std::string sid, SessionWireFamily family) {
    auto hs = NewSession(sid, family);
    hs->setWire(wire);
    table.sessions[sid] = hs;
    return hs;
  }
  void Pass(Time now) {
    sync::WorkerGroup senders;
    LeaseWatchdogPass(Context::Background(), table, [now] { return now; }, reporter, senders);
    senders.Close();
  }
};

TEST(SessionWatchdog, Rules) {
  struct Row {
    std::string name;
    std::function<void(hSession&)> arrange;
    Time now;
    std::string bye;  // empty: the session stays
    std::string failure_class, code;
  };
  const Time setup = kT0 + kSetupWindow;
  const Row rows[] = {
      {"legacy lapsed",
       [](hSession& s) {
         s.offsetKnown = true;
         s.deadline = kT0 + seconds(30);
         s.answered = true;
       },
       kT0 + seconds(30) - milliseconds(250), "lease-lapsed", "lease-lapsed", "lease"},
      {"legacy just before the guard",
       [](hSession& s) {
         s.offsetKnown = true;
         s.deadline = kT0 + seconds(30);
         s.answered = true;
       },
       kT0 + seconds(30) - milliseconds(251), "", "", ""},
      {"approval timed out with a live lease",
       [](hSession& s) {
         s.offsetKnown = true;
         s.deadline = kT0 + seconds(600);
         s.approval_pending = true;
         s.approvalExp = kT0 + seconds(60);
       },
       kT0 + seconds(60), "approval-denied", "approval-denied", "approval-denied"},
      {"approval still open",
       [](hSession& s) {
         s.approval_pending = true;
         s.approvalExp = kT0 + seconds(60);
       },
       kT0 + seconds(60) - milliseconds(1), "", "", ""},
      {"answered: no approval or setup rule",
       [](hSession& s) {
         s.answered = true;
         s.approval_pending = true;
         s.approvalExp = kT0;
       },
       setup + seconds(1), "", "", ""},
      {"setup deadline, offset known",
       [](hSession& s) {
         s.offsetKnown = true;
         s.deadline = kT0 + seconds(600);
       },
       setup, "timeout", "handshake-timeout", "timeout"},
      {"setup deadline, never correlated", [](hSession&) {}, setup, "lease", "lease", "lease"},
      {"before the setup deadline", [](hSession&) {}, setup - milliseconds(1), "", "", ""},
  };
  for (const Row& r : rows) {
    WatchdogFixture f;
    auto hs = f.Add("s", kFamilyLegacy);
    {
      std::lock_guard lock(hs->mu);
      r.arrange(*hs);
    }
    f.Pass(r.now);
    auto sent = f.wire->Take();
    if (r.bye.empty()) {
      EXPECT_EQ(f.table.sessions.size(), 1u) << r.name;
      EXPECT_TRUE(sent.empty()) << r.name;
      EXPECT_TRUE(f.errors.empty()) << r.name;
      continue;
    }
    EXPECT_TRUE(f.table.sessions.empty()) << r.name;
    ASSERT_EQ(sent.size(), 2u) << r.name;
    EXPECT_EQ(sent[0].detail, "failed {\"failureClass\":\"" + r.failure_class + "\"}") << r.name;
    EXPECT_EQ(sent[1].type, "bye") << r.name;
    EXPECT_EQ(sent[1].detail, r.bye) << r.name;
    ASSERT_EQ(f.errors.size(), 1u) << r.name;
    EXPECT_EQ(f.errors[0].first, r.code) << r.name;
    std::lock_guard lock(hs->mu);
    EXPECT_FALSE(hs->approval_pending && r.bye == "approval-denied") << "the pending approval is cleared";
  }
}

TEST(SessionWatchdog, V3TeardownIsTerminalBeforeTheSessionIsFinished) {
  WatchdogFixture f;
  Trace t;
  auto hs = f.Add("v", kFamilyV3);
  hs->admission = std::make_shared<FakeAttempt>(&t);
  // The attempt's invalidation is the first thing the finish does; by then the session must
  // already refuse a continuation.
  bool terminal_at_invalidate = false;
  struct Probe final : SessionAdmissionAttempt {
    hSession* s;
    bool* seen;
    void Invalidate() override {
      std::lock_guard lock(s->mu);
      *seen = s->v3Terminal;
    }
    std::string LeaseAuthorizationDigest() const override { return "ZA"; }
  };
  auto probe = std::make_shared<Probe>();
  probe->s = hs.get();
  probe->seen = &terminal_at_invalidate;
  hs->admission = probe;
  {
    std::lock_guard lock(hs->mu);
    hs->offsetKnown = true;
    hs->deadline = kT0 + seconds(10);
    hs->bridgeStarted = true;
    hs->answered = true;
  }
  f.Pass(kT0 + seconds(10));
  EXPECT_TRUE(terminal_at_invalidate);
  EXPECT_TRUE(f.table.sessions.empty());
  EXPECT_TRUE(f.wire->Take().empty()) << "an answered v3 session is not told";
  EXPECT_EQ(hs->diagnosticTerminal, "host-closed");
}

// The watchdog reads the clock for each session under that session's lock. A continuation
// installed between a single early reading and the session's check would leave that reading
// earlier than the session's last accepted time, and the healthy session would be ended as
// lapsed.
TEST(SessionWatchdog, ClockIsReadPerSessionUnderItsLock) {
  WatchdogFixture f;
  auto a = f.Add("a", kFamilyV3);
  auto b = f.Add("b", kFamilyV3);
  for (auto& s : {a, b}) {
    std::lock_guard lock(s->mu);
    s->offsetKnown = true;
    s->answered = true;
    s->bridgeStarted = true;
    s->verifiedV3 = {1, 1'800'000'000, 1'800'000'060, "d"};
    s->deadline = Time::FromUnixSeconds(1'800'000'059);
    s->v3LastTime = kT0;
  }
  std::atomic<std::int64_t> ticks{0};
  bool installed = false;
  auto clock = [&]() -> Time { return kT0 + seconds(1) + milliseconds(ticks++); };
  auto now = [&]() -> Time {
    Time t = clock();
    if (!installed) {
      installed = true;
      // Another task installs a renewal on the second session from a later reading.
      EXPECT_TRUE(b->installContinuation(b->verifiedV3, {2, 1'800'000'001, 1'800'000'061, "d"}, Lease(0, 0),
                                         Time::FromUnixSeconds(1'800'000'001), Time(), clock));
    }
    return t;
  };
  sync::WorkerGroup senders;
  LeaseWatchdogPass(Context::Background(), f.table, now, f.reporter, senders);
  senders.Close();
  EXPECT_EQ(f.table.sessions.size(), 2u) << "no healthy session ended";
  EXPECT_TRUE(f.errors.empty());
}

TEST(SessionWatchdog, RunsEveryQuarterSecondOnTheClock) {
  FakeClock clock(kT0);
  WatchdogFixture f;
  auto hs = f.Add("s", kFamilyLegacy);
  {
    std::lock_guard lock(hs->mu);
    hs->offsetKnown = true;
    hs->answered = true;
    hs->deadline = kT0 + seconds(1) + milliseconds(250);
  }
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  std::thread dog([&, c = ctx] { runLeaseWatchdog(c, f.table, [&] { return clock.Now(); }, f.reporter); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(milliseconds(750));
  ASSERT_TRUE(clock.WaitForTimers(1));
  {
    std::lock_guard lock(f.table.mu);
    EXPECT_EQ(f.table.sessions.size(), 1u) << "not lapsed 250 ms before the deadline";
  }
  clock.Advance(milliseconds(250));  // now = deadline - 250 ms
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  dog.join();
  EXPECT_TRUE(f.table.sessions.empty());
  ASSERT_EQ(f.errors.size(), 1u);
  EXPECT_EQ(f.errors[0].second, "local lease deadline reached with no fresh renewal");
}

TEST(SessionRenewal, TicksSendOwnRequestsAndReportFailures) {
  FakeClock clock(kT0);
  auto wire = std::make_shared<RecordingWire>();
  auto hs = NewSession("s", kFamilyLegacy);
  hs->setWire(wire);
  std::vector<std::string> reported;
  std::mutex mu;
  auto reporter = [&](std::string_view code, std::string_view msg) {
    std::lock_guard lock(mu);
    reported.push_back(std::string(code) + ": " + std::string(msg));
  };
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  std::thread ticker([&, c = ctx] {
    runRenewTicker(c, hs, seconds(60), [&] { return clock.Now(); }, Ids({"a", "b", "c"}), reporter);
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(seconds(59));
  EXPECT_TRUE(wire->Take().empty()) << "the first request goes out one interval after the start";
  clock.Advance(seconds(1));
  ASSERT_TRUE(clock.WaitForTimers(1));
  auto sent = wire->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, "lease-renew");
  EXPECT_EQ(sent[0].detail, "a");
  wire->fail = true;
  clock.Advance(seconds(60));
  ASSERT_TRUE(clock.WaitForTimers(1));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(reported, std::vector<std::string>{"lease: renew id generation failed; tick skipped"});
  }
  {
    std::lock_guard lock(hs->mu);
    EXPECT_EQ(hs->outstanding.size(), 2u) << "a failed send keeps its request until pushed out";
  }
  // The wire is read afresh at every tick.
  auto second = std::make_shared<RecordingWire>();
  hs->setWire(second);
  clock.Advance(seconds(60));
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  ticker.join();
  EXPECT_EQ(second->Take().size(), 1u);
  // A v3 session sends nothing.
  auto v3 = NewSession("v", kFamilyV3);
  EXPECT_TRUE(sendOwnRenew(Context::Background(), second, v3, kT0));
  EXPECT_TRUE(second->Take().empty());
}

// A seeded random run over a table of sessions: finishes for every reason, stops, leases,
// renewals and watchdog passes from one task. Invariants: each record torn down once and told at
// most once; outstanding never above four; a v3 session's last accepted time never falls.
TEST(SessionRandom, SequencesKeepTheEndingInvariants) {
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  for (int round = 0; round < 30; round++) {
    WatchdogFixture f;
    struct Counted {
      std::shared_ptr<hSession> hs;
      std::shared_ptr<int> teardowns = std::make_shared<int>(0);
    };
    std::vector<Counted> all;
    Time now = kT0;
    for (int i = 0; i < 6; i++) {
      Counted c;
      c.hs = f.Add("s" + std::to_string(i), i % 2 == 0 ? kFamilyLegacy : kFamilyV3);
      c.hs->managementRelease = [n = c.teardowns] { (*n)++; };
      std::lock_guard lock(c.hs->mu);
      if (c.hs->family == kFamilyV3) {
        c.hs->offsetKnown = true;
        c.hs->readyForAnswer = true;
        c.hs->deadline = now + seconds(60);
      }
      all.push_back(c);
    }
    int next_id = 0;
    for (int step = 0; step < 200; step++) {
      Counted& c = all[rng() % all.size()];
      std::vector<Time> last_times;
      for (auto& x : all) last_times.push_back(x.hs->continuationSnapshot().LastTime);
      switch (rng() % 7) {
        case 0:
          finishSession(Context::Background(), f.table, f.wire, c.hs, "identity", reportFailure(c.hs->sid, "identity"));
          break;
        case 1:
          c.hs->stop();
          break;
        case 2: {
          auto id = c.hs->armOwnRenew(now, [&] { return Result<std::string>("r" + std::to_string(next_id++)); });
          ASSERT_TRUE(id);
          break;
        }
        case 3: {
          std::string id = "r" + std::to_string(rng() % (next_id + 1));
          std::int64_t iat = now.UnixSeconds();
          c.hs->applyLease(id, Lease(iat, iat + 30 + static_cast<std::int64_t>(rng() % 60)));
          break;
        }
        case 4:
          now = now + milliseconds(rng() % 20'000);
          f.Pass(now);
          break;
        case 5:
          finishSession(Context::Background(), f.table, f.wire, c.hs, "", reportBridged(c.hs->sid, nullptr));
          break;
        case 6:
          f.Pass(now - milliseconds(rng() % 3'000));  // a reading that went back
          break;
      }
      for (std::size_t i = 0; i < all.size(); i++) {
        ASSERT_LE(*all[i].teardowns, 1) << "seed " << seed;
        std::lock_guard lock(all[i].hs->mu);
        ASSERT_LE(all[i].hs->outstanding.size(), kMaxOutstandingRenewals) << "seed " << seed;
        ASSERT_GE(all[i].hs->v3LastTime, last_times[i]) << "seed " << seed;
      }
    }
    // Each record was told at most once: one report each at most.
    std::map<std::string, int> reports;
    for (auto& s : f.wire->Take()) {
      if (s.type == "report") reports[s.sid]++;
    }
    for (auto& [sid, n] : reports) EXPECT_EQ(n, 1) << sid << " seed " << seed;
    for (auto& c : all) {
      bool in_table = f.table.sessions.count(c.hs->sid) == 1;
      if (!in_table) {
        EXPECT_EQ(*c.teardowns, 1) << "a finished session is torn down, seed " << seed;
      }
    }
  }
}

}  // namespace
}  // namespace kiv::p2p::ruri

namespace kiv::p2p::ruri {
namespace {

// The answer goes out within 5 s or not at all; a v3 session whose answer could not go out is
// finished (its refusal bounded the same way), a legacy one is left to its setup deadline.
TEST(SessionAnswer, TheSendIsBoundedAndOnlyASentAnswerCounts) {
  struct Row {
    std::string name;
    SessionWireFamily family;
    bool stall, refuse_authority;
    bool answered, finished;
  };
  const Row rows[] = {
      {"legacy sent", kFamilyLegacy, false, false, true, false},
      {"v3 sent", kFamilyV3, false, false, true, false},
      {"legacy stalled", kFamilyLegacy, true, false, false, false},
      {"v3 stalled", kFamilyV3, true, false, false, true},
      {"legacy authority gone", kFamilyLegacy, false, true, false, false},
      {"v3 authority gone", kFamilyV3, false, true, false, true},
  };
  for (const Row& r : rows) {
    FakeClock clock(kT0);
    SessionTable table;
    auto wire = std::make_shared<RecordingWire>();
    wire->stall = r.stall;
    Trace t;
    const std::string sid = "0123456789abcdef0123456789abcdef";
    auto hs = NewSession(sid, r.family, &t);
    table.sessions[sid] = hs;
    AnswerFrame answer;
    if (r.family == kFamilyV3) {
      ruzozarwirev3::AnswerV3 a;
      a.V = 3;
      a.Type = "answer-v3";
      a.SID = sid;
      a.SDP = "v=0";
      answer = a;
    } else {
      signal::Offer a;
      a.V = 1;
      a.Type = "answer";
      a.SID = sid;
      a.Sdp = "v=0";
      answer = a;
    }
    auto authority = [&](const hSession&) -> Status {
      if (r.refuse_authority) return Fail(Error::New("revoked"));
      return Ok();
    };
    auto done = std::async(std::launch::async, [&] {
      return SendHostAnswer(Context::Background(clock), table, hs, wire, answer, authority);
    });
    if (r.stall) {
      ASSERT_TRUE(wire->WaitStalled(1)) << r.name;
      clock.Advance(kEndSendTimeout - milliseconds(1));
      EXPECT_EQ(done.wait_for(milliseconds(50)), std::future_status::timeout) << r.name << ": not before 5 s";
      clock.Advance(milliseconds(1));
      if (r.finished) {
        // The refusal of the finished v3 session waits its own 5 s on the stalled connection.
        ASSERT_TRUE(wire->WaitStalled(2)) << r.name;
        clock.Advance(kEndSendTimeout - milliseconds(1));
        EXPECT_EQ(done.wait_for(milliseconds(50)), std::future_status::timeout) << r.name;
        clock.Advance(milliseconds(1));
      }
    }
    ASSERT_EQ(done.wait_for(seconds(10)), std::future_status::ready) << r.name;
    Status s = done.get();
    EXPECT_EQ(static_cast<bool>(s), r.answered) << r.name;
    std::lock_guard lock(hs->mu);
    EXPECT_EQ(hs->answered, r.answered) << r.name;
    EXPECT_EQ(table.sessions.empty(), r.finished) << r.name;
    if (r.finished) {
      EXPECT_EQ(hs->diagnosticTerminal, "authorization") << r.name;
    }
    auto sent = wire->Take();
    if (r.answered) {
      ASSERT_EQ(sent.size(), 1u) << r.name;
      EXPECT_EQ(sent[0].type, r.family == kFamilyV3 ? "answer-v3" : "answer") << r.name;
    }
  }
}

// ---- Report bytes against an independent generator (testdata/report_golden.py)

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the generator `script` of testdata into a scratch file and expects exactly the committed
// `golden` beside it.
void ExpectGoldenIsGeneratorsOutput(const std::string& script, const std::string& golden) {
  const std::string dir = KIV_RURI_TESTDATA;
  const std::string out = ::testing::TempDir() + golden;
  const std::string command = "/usr/bin/python3 " + dir + "/" + script + " " + out;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string made = ReadText(out);
  EXPECT_FALSE(made.empty());
  EXPECT_EQ(made, ReadText(dir + "/" + golden));
  std::remove(out.c_str());
}

TEST(ReportBytes, MatchTheIndependentGenerator) {
  const std::string text = ReadText(std::string(KIV_RURI_TESTDATA) + "/report_golden.json");
  ASSERT_FALSE(text.empty()) << "golden file missing";
  const boost::json::array cases = boost::json::parse(text).at("reports").as_array();
  ASSERT_EQ(cases.size(), 15u);
  for (const boost::json::value& v : cases) {
    const boost::json::object& c = v.as_object();
    const std::string sid = boost::json::value_to<std::string>(c.at("sid"));
    const std::string want = boost::json::value_to<std::string>(c.at("bytes"));
    signal::Report r;
    if (c.at("kind") == "failed") {
      r = reportFailure(sid, boost::json::value_to<std::string>(c.at("class")));
    } else if (c.at("counters").is_null()) {
      r = reportBridged(sid, nullptr);
    } else {
      const boost::json::array& n = c.at("counters").as_array();
      bridge::BridgeStats stats;
      stats.ConnToChanBytes = std::stoull(boost::json::value_to<std::string>(n.at(0)));
      stats.ChanToConnBytes = std::stoull(boost::json::value_to<std::string>(n.at(1)));
      stats.HighWaterBufferedAmount = std::stoull(boost::json::value_to<std::string>(n.at(2)));
      r = reportBridged(sid, &stats);
    }
    auto bytes = signal::Marshal(r);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    EXPECT_EQ(*bytes, want);
  }
}

TEST(ReportBytes, TheGoldenFileIsTheGeneratorsOutput) {
  ExpectGoldenIsGeneratorsOutput("report_golden.py", "report_golden.json");
}


// ---- Bridge diagnostic bytes against an independent generator (testdata/bridge_diagnostic_golden.py)

TEST(BridgeDiagnosticBytes, MatchTheIndependentGenerator) {
  const std::string text = ReadText(std::string(KIV_RURI_TESTDATA) + "/bridge_diagnostic_golden.json");
  ASSERT_FALSE(text.empty()) << "golden file missing";
  const boost::json::array cases = boost::json::parse(text).at("diagnostics").as_array();
  ASSERT_EQ(cases.size(), 8u);
  auto text_of = [](const boost::json::object& o, std::string_view name) {
    return boost::json::value_to<std::string>(o.at(name));
  };
  for (const boost::json::value& v : cases) {
    const boost::json::object& c = v.as_object();
    const boost::json::object& cl = c.at("close").as_object();
    BridgeDiagnostic d;
    d.Target = text_of(c, "target");
    const unsigned long port = std::stoul(text_of(c, "localPort"));
    ASSERT_LE(port, 65535u);
    d.LocalPort = static_cast<std::uint16_t>(port);
    d.local_socket_ms = std::stoll(text_of(c, "localSocketMs"));
    d.LocalToRuriBytes = std::stoull(text_of(c, "localToRuriBytes"));
    d.RuriToLocalBytes = std::stoull(text_of(c, "ruriToLocalBytes"));
    d.Close.FirstSide = text_of(cl, "firstSide");
    d.Close.FirstOperation = text_of(cl, "firstOperation");
    d.Close.FirstReason = text_of(cl, "firstReason");
    d.Close.FirstAfterMs = std::stoll(text_of(cl, "firstAfterMs"));
    d.Close.DurationMs = std::stoll(text_of(cl, "durationMs"));
    d.Close.LocalReason = text_of(cl, "localReason");
    d.Close.RuriReason = text_of(cl, "ruriReason");
    d.Close.EOFs = std::stoull(text_of(cl, "eofs"));
    d.Close.Timeouts = std::stoull(text_of(cl, "timeouts"));
    d.Close.Errors = std::stoull(text_of(cl, "errors"));
    d.host_terminal = text_of(c, "hostTerminal");
    EXPECT_EQ(MarshalJSON(d), text_of(c, "bytes"));
  }
}

TEST(BridgeDiagnosticBytes, TheGoldenFileIsTheGeneratorsOutput) {
  ExpectGoldenIsGeneratorsOutput("bridge_diagnostic_golden.py", "bridge_diagnostic_golden.json");
}


// ---- Registration proof bytes against an independent generator (testdata/register_proof_golden.py)

TEST(RegisterProofBytes, MatchTheIndependentGenerator) {
  const std::string text = ReadText(std::string(KIV_RURI_TESTDATA) + "/register_proof_golden.json");
  ASSERT_FALSE(text.empty()) << "golden file missing";
  const boost::json::object doc = boost::json::parse(text).as_object();
  auto hex_of = [](const boost::json::object& o, std::string_view name) {
    Result<Bytes> b = encoding::HexDecode(boost::json::value_to<std::string>(o.at(name)));
    EXPECT_TRUE(b) << name;
    return b ? *b : Bytes{};
  };
  Result<crypto::Ed25519KeyPair> key = crypto::Ed25519FromSeed(Secret(hex_of(doc, "seed")));
  ASSERT_TRUE(key);
  EXPECT_EQ(Bytes(key->public_key.begin(), key->public_key.end()), hex_of(doc, "pub"));
  const boost::json::array& cases = doc.at("proofs").as_array();
  ASSERT_EQ(cases.size(), 5u);
  for (const boost::json::value& v : cases) {
    const boost::json::object& c = v.as_object();
    const std::string host = boost::json::value_to<std::string>(c.at("hostId"));
    const Bytes bytes = RegisterProofBytes(hex_of(c, "nonce"), host);
    EXPECT_EQ(encoding::HexEncode(bytes), boost::json::value_to<std::string>(c.at("bytes"))) << host;
    Result<crypto::Ed25519Signature> proof = crypto::Ed25519Sign(key->secret_key, bytes);
    ASSERT_TRUE(proof);
    EXPECT_EQ(Bytes(proof->begin(), proof->end()), hex_of(c, "proof")) << host;
  }
}

TEST(RegisterProofBytes, TheGoldenFileIsTheGeneratorsOutput) {
  ExpectGoldenIsGeneratorsOutput("register_proof_golden.py", "register_proof_golden.json");
}

}  // namespace
}  // namespace kiv::p2p::ruri
