#include "clients/streamsessions/stream_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/sync/select.h"
#include "clients/currentstate/frontier.h"
#include "clients/ruri/errors.h"
#include "clients/sessions/sessions_testing.h"
#include "clients/streamsessions/stream_connection_testing.h"

namespace kiv::clients::streamsessions {
namespace {

struct FakePort final : StreamStatusPort {
  std::pair<StreamControlFrame, bool> CurrentStreamStatus() override {
    std::lock_guard lock(mu);
    return {status, has_status};
  }
  std::pair<StreamControlFrame, Status> RequestStreamStatus(const Context&) override {
    ++requests;
    return {StreamControlFrame{}, Ok()};
  }
  bool StreamSASEligible() override { return eligible.load(); }
  std::tuple<Time, Time, bool> StreamStatusDeadlines(const StreamControlFrame&) override {
    std::lock_guard lock(mu);
    return {status_deadline, sas_deadline, has_status};
  }

  std::mutex mu;
  StreamControlFrame status;
  bool has_status = false;
  Time status_deadline;
  Time sas_deadline;
  std::atomic<bool> eligible{false};
  std::atomic<int> requests{0};
};

StreamControlFrame DesktopState(std::string state, std::uint32_t v = 1) {
  StreamControlFrame f;
  f.Kind = "desktop-state";
  f.V = v;
  f.State = std::move(state);
  f.Attendance = "attended";
  return f;
}

StreamControlFrame V2Status(std::string state, std::uint64_t sequence) {
  StreamControlFrame f;
  f.Kind = "stream-status";
  f.V = 2;
  f.Epoch = "epoch-1";
  f.Generation = 4;
  f.Sequence = sequence;
  f.Request = "0123456789abcdef0123456789abcdef";
  f.State = std::move(state);
  f.Attendance = "unattended";
  f.Consent = p2p::ruri::StreamConsent{true, 2, 1};
  f.SAS = p2p::ruri::StreamSASCapability{"supported", true, 1, 5000};
  return f;
}

StreamControlFrame Capabilities() {
  StreamControlFrame f;
  f.Kind = "stream-capabilities";
  f.V = 2;
  return f;
}

bool Woken(streamConnection& c) {
  return c.wake().TryReceive().has_value();
}

class StreamConnectionTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  std::pair<Context, Canceler> scope_ = WithCancel(Context::Background(clock_));
};

TEST_F(StreamConnectionTest, DefaultAuthorityIgnoresPlainDesktopStateAndTakesOnlyTheCurrentStatus) {
  auto c = streamConnection::newStreamConnection(scope_.first, 4, nullptr);
  auto port = std::make_shared<FakePort>();
  c->bindStatusPort(port);

  // Version 1 reports are never current under the default authority: not stored, no wake.
  c->receive(DesktopState("default"));
  EXPECT_FALSE(Woken(*c));
  EXPECT_EQ(c->CurrentDesktopState(), std::nullopt);

  // Until the host announces its capabilities nothing is current, even the port's own status.
  {
    std::lock_guard lock(port->mu);
    port->status = V2Status("locked", 7);
    port->has_status = true;
    port->status_deadline = clock_.Now() + std::chrono::seconds(2);
  }
  c->receive(V2Status("locked", 7));
  EXPECT_FALSE(Woken(*c));
  EXPECT_FALSE(c->authority()->TransitionsSupported());

  c->receive(Capabilities());
  EXPECT_TRUE(Woken(*c));
  EXPECT_TRUE(c->authority()->TransitionsSupported());

  // A status the port no longer holds as current (another sequence) is ignored.
  c->receive(V2Status("default", 6));
  EXPECT_FALSE(Woken(*c));
  c->receive(V2Status("locked", 7));
  EXPECT_TRUE(Woken(*c));
  EXPECT_EQ(c->CurrentDesktopState(), std::optional<std::string>("locked"));

  // Once the port moves on, the stored state is no longer current.
  {
    std::lock_guard lock(port->mu);
    port->status.Sequence = 8;
  }
  EXPECT_EQ(c->CurrentDesktopState(), std::nullopt);
  EXPECT_EQ(c->projection(4, true).Phase, "");
}

TEST_F(StreamConnectionTest, CapabilitiesUnderASuppliedAuthorityChangeNothing) {
  auto authority = std::make_shared<FakeStreamControlAuthority>();
  auto c = streamConnection::newStreamConnection(scope_.first, 4, authority);
  c->receive(Capabilities());
  EXPECT_FALSE(Woken(*c));
  StreamControlFrame other;
  other.Kind = "sas-result";
  c->receive(other);
  EXPECT_FALSE(Woken(*c));
  EXPECT_EQ(c->CurrentDesktopState(), std::nullopt);
}

TEST_F(StreamConnectionTest, StatusPollRunsEvery100msOnlyOnceTheHostAnnouncedItsCapabilities) {
  auto c = streamConnection::newStreamConnection(scope_.first, 4, nullptr);
  auto port = std::make_shared<FakePort>();
  c->bindStatusPort(port);
  ASSERT_TRUE(clock_.WaitForTimerDueIn(kStreamStatusPoll));
  clock_.Advance(kStreamStatusPoll);
  ASSERT_TRUE(clock_.WaitForTimerDueIn(kStreamStatusPoll));
  EXPECT_EQ(port->requests.load(), 0);

  c->receive(Capabilities());
  clock_.Advance(kStreamStatusPoll);
  ASSERT_TRUE(clock_.WaitForTimerDueIn(kStreamStatusPoll));
  clock_.Advance(kStreamStatusPoll);
  ASSERT_TRUE(clock_.WaitForTimerDueIn(kStreamStatusPoll));
  EXPECT_EQ(port->requests.load(), 2);

  // Retiring ends the poll.
  c->retire();
  EXPECT_TRUE(sessions::Eventually([&] { return clock_.PendingTimers() == 0; }));
  clock_.Advance(kStreamStatusPoll);
  EXPECT_EQ(port->requests.load(), 2);
}

TEST_F(StreamConnectionTest, ProjectionOfAVersion2Status) {
  auto c = streamConnection::newStreamConnection(scope_.first, 4, nullptr);
  auto port = std::make_shared<FakePort>();
  c->bindStatusPort(port);
  c->receive(Capabilities());
  const Time now = clock_.Now();
  {
    std::lock_guard lock(port->mu);
    port->status = V2Status("login", 3);
    port->has_status = true;
    port->status_deadline = now + std::chrono::seconds(5);
    port->sas_deadline = now + std::chrono::seconds(2);
  }
  c->receive(V2Status("login", 3));

  // Supported but not eligible now: disabled.
  v2::DesktopStreamHost p = c->projection(4, true);
  EXPECT_EQ(p.Generation, 4);
  EXPECT_EQ(p.Desktop, "login");
  EXPECT_EQ(p.Phase, "ready");
  EXPECT_EQ(p.Mode, "unattended");
  EXPECT_EQ(p.UnattendedConsent, "enabled");
  EXPECT_EQ(p.StatusExpiresAtMs, std::optional<std::int64_t>((now + std::chrono::seconds(5)).UnixMillis()));
  EXPECT_EQ(p.SasExpiresAtMs, std::optional<std::int64_t>((now + std::chrono::seconds(2)).UnixMillis()));
  EXPECT_EQ(p.Sas.Availability, "disabled");

  port->eligible = true;
  EXPECT_EQ(c->projection(4, true).Sas.Availability, "enabled");

  // Another generation, or a session that is not connected: only the generation.
  for (auto [generation, connected] : {std::pair<std::uint64_t, bool>{5, true}, {4, false}}) {
    v2::DesktopStreamHost other = c->projection(generation, connected);
    EXPECT_EQ(other.Generation, static_cast<std::int64_t>(generation));
    EXPECT_EQ(other.Desktop, "");
    EXPECT_EQ(other.Phase, "");
    EXPECT_EQ(other.Sas.Availability, "");
    EXPECT_EQ(other.StatusExpiresAtMs, std::nullopt);
  }

  // The SAS lease ran out first: no SAS expiry; then the status itself: the empty record.
  clock_.SetWallTime(now + std::chrono::seconds(3));
  p = c->projection(4, true);
  EXPECT_EQ(p.Phase, "ready");
  EXPECT_EQ(p.SasExpiresAtMs, std::nullopt);
  clock_.SetWallTime(now + std::chrono::seconds(6));
  p = c->projection(4, true);
  EXPECT_EQ(p.Phase, "");
  EXPECT_EQ(p.StatusExpiresAtMs, std::nullopt);
}

TEST_F(StreamConnectionTest, DesktopStatesProjectAsTheirDesktopAndPhase) {
  struct Case {
    std::string state;
    std::string desktop;
    std::string phase;
    bool stops;
  };
  const Case cases[] = {
      {"default", "default", "ready", false},       {"locked", "lock", "ready", false},
      {"login", "login", "ready", false},           {"secure", "secure", "ready", false},
      {"transitioning", "", "switching", false},    {"stopped", "", "unavailable", true},
      {"locked-default", "", "unavailable", false}, {"saver", "", "unavailable", false},
      {"unavailable", "", "unavailable", false},    {"sleeping", "", "unavailable", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.state);
    auto authority = std::make_shared<FakeStreamControlAuthority>();
    auto c = streamConnection::newStreamConnection(scope_.first, 4, authority);
    c->receive(DesktopState(k.state));
    EXPECT_TRUE(Woken(*c));
    v2::DesktopStreamHost p = c->projection(4, true);
    EXPECT_EQ(p.Desktop, k.desktop);
    EXPECT_EQ(p.Phase, k.phase);
    EXPECT_EQ(p.Mode, "attended");
    EXPECT_EQ(p.Sas.Availability, k.phase == "ready" ? "enabled" : "unknown");
    EXPECT_EQ(c->stopped.load(), k.stops);
  }
}

TEST_F(StreamConnectionTest, RetirementOfTheAuthorityRetiresTheConnection) {
  auto authority = std::make_shared<FakeStreamControlAuthority>();
  auto c = streamConnection::newStreamConnection(scope_.first, 4, authority);
  EXPECT_FALSE(c->retired());
  authority->Retire();
  EXPECT_TRUE(c->proofRetired.load());
  EXPECT_TRUE(c->retired());
  EXPECT_TRUE(c->context().Done());
  c->receive(DesktopState("default"));
  EXPECT_FALSE(Woken(*c));
  EXPECT_EQ(c->projection(4, true).Phase, "");
  c->close();
  EXPECT_TRUE(authority->detached.load());

  auto gone = std::make_shared<FakeStreamControlAuthority>();
  gone->already_retired = true;
  auto dead = streamConnection::newStreamConnection(scope_.first, 4, gone);
  EXPECT_TRUE(dead->retired());
  EXPECT_TRUE(dead->proofRetired.load());
}

TEST_F(StreamConnectionTest, NetworkStatusReadsTheBoundTransportUntilRetired) {
  auto c = streamConnection::newStreamConnection(scope_.first, 4, std::make_shared<FakeStreamControlAuthority>());
  EXPECT_EQ(c->networkStatus().first, "");
  c->bindNetworkTransport([] { return std::string("ruri-relay-forced"); });
  EXPECT_EQ(c->networkStatus().first, "ruri-relay-forced");
  EXPECT_EQ(c->networkStatus().second.Code, "");
  c->lost();
  EXPECT_TRUE(c->transportLost.load());
  EXPECT_TRUE(Woken(*c));
  c->retire();
  EXPECT_EQ(c->networkStatus().first, "");
}

// The secure attention request through the Runtime, with a session of the document connected.
class StreamSASTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bed_.ready);
    runtime_ = bed_.runtime.get();
    document_ = bed_.document;
    record_ = bed_.record;
    generation_ = bed_.generation;
    connection_ = bed_.connection;
    connection_->set_request([this](const Context&, const p2p::ruri::StreamAuthorizer& authorize) {
      ++requests_;
      const Status sent = authorize([this] {
        ++sent_;
        return Ok();
      });
      std::lock_guard lock(mu_);
      if (!sent) return std::pair<StreamControlFrame, Status>{StreamControlFrame{}, sent};
      return answer_;
    });
  }
  void TearDown() override { EXPECT_TRUE(Settled()); }
  Status Request() { return RequestStreamSAS(*runtime_, bed_.scope.first, document_, record_->id, generation_); }
  void Answer(std::string outcome, bool accepted, Status status = Ok()) {
    StreamControlFrame f;
    f.Kind = "sas-result";
    f.Outcome = std::move(outcome);
    f.Accepted = accepted;
    std::lock_guard lock(mu_);
    answer_ = {f, status};
  }
  // The request's task has finished.
  bool Settled() {
    return sessions::Eventually([&] { return connection_->sas_tasks() == 0; });
  }

  FakeClock clock_;
  std::shared_ptr<FakeStreamControlAuthority> authority_ = std::make_shared<FakeStreamControlAuthority>();
  StreamSessionBed bed_{authority_, clock_};
  desktopstate::Runtime* runtime_ = nullptr;
  std::shared_ptr<desktopstate::Document> document_;
  std::shared_ptr<desktopstate::sessionMeta> record_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<streamConnection> connection_;
  std::atomic<int> requests_{0};
  std::atomic<int> sent_{0};
  std::mutex mu_;
  std::pair<StreamControlFrame, Status> answer_{StreamControlFrame{}, Ok()};
};

TEST_F(StreamSASTest, TheHostsAnswerBecomesTheShownOutcome) {
  struct Case {
    std::string outcome;
    bool accepted;
    bool failed;
    std::string shownAvailability;  // as the projection shows it, phase "ready"
    std::string shownOutcome;
  };
  // "unsupported" last: it is learnt for the rest of the connection.
  const Case cases[] = {
      {"accepted", true, false, "enabled", "accepted"},   {"observed", false, false, "enabled", "observed"},
      {"denied", false, false, "enabled", "refused"},     {"timeout", false, false, "enabled", "unconfirmed"},
      {"accepted", true, true, "enabled", "unconfirmed"}, {"unsupported", false, false, "unsupported", "unsupported"},
  };
  connection_->receive(DesktopState("secure"));
  int sent = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.outcome + (k.failed ? " failed" : ""));
    Answer(k.outcome, k.accepted, k.failed ? Status(Fail(Error::New("lost"))) : Status(Ok()));
    const Status s = Request();
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE(Settled());
    EXPECT_EQ(sent_.load(), ++sent);
    v2::DesktopStreamHost p = connection_->projection(generation_, true);
    EXPECT_EQ(p.Sas.Outcome, k.shownOutcome);
    EXPECT_EQ(p.Sas.Availability, k.shownAvailability);
    EXPECT_EQ(p.Sas.Accepted, k.accepted ? std::optional<bool>(true) : std::nullopt);
  }
  // Learnt: later requests on this version-1 state are refused without sending.
  const Status again = Request();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().SameAs(ruri::ErrUnavailable()));
  EXPECT_EQ(sent_.load(), sent);
}

TEST_F(StreamSASTest, TheRuntimesCloseStopsAndJoinsARequestTheHostNeverAnswers) {
  connection_->set_request([this](const Context& ctx, const p2p::ruri::StreamAuthorizer&) {
    ++requests_;
    (void)sync::Select(ctx, {sync::Case::Done(ctx)});
    return std::pair<StreamControlFrame, Status>{StreamControlFrame{}, Fail(Error::New("no answer"))};
  });
  connection_->receive(DesktopState("secure"));
  ASSERT_TRUE(Request());
  ASSERT_TRUE(sessions::Eventually([&] { return requests_.load() == 1; }));
  bed_.runtime->Close();
  // Joined by the close, before the Runtime can go.
  EXPECT_EQ(connection_->sas_tasks(), 0);
  bed_.runtime.reset();
  runtime_ = nullptr;
  bed_.scope.second();
  EXPECT_TRUE(Settled());
}

TEST_F(StreamSASTest, RefusalsBeforeAnythingIsSent) {
  // No current desktop state yet.
  Status s = Request();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(ruri::ErrUnavailable()));

  // A state that forbids SAS.
  connection_->receive(DesktopState("transitioning"));
  s = Request();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(ruri::ErrUnavailable()));

  connection_->receive(DesktopState("default"));
  // Another generation.
  s = RequestStreamSAS(*runtime_, bed_.scope.first, document_, record_->id, generation_ + 1);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(sessions::ErrGenerationNotCurrent()));
  // Not a Stream session, an unknown one, another document's.
  record_->provider = "rdp";
  s = Request();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  record_->provider = "stream";
  s = RequestStreamSAS(*runtime_, bed_.scope.first, document_, "no-such-session", generation_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  auto other = desktopstate::NewDocument("doc-2", 1, nullptr);
  s = RequestStreamSAS(*runtime_, bed_.scope.first, other, record_->id, generation_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  // The authority refuses: its own error.
  authority_->allow = false;
  s = Request();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "authority says no");
  authority_->allow = true;
  // No connection.
  record_->stream.reset();
  s = Request();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(ruri::ErrUnavailable()));
  EXPECT_EQ(requests_.load(), 0);
  EXPECT_FALSE(connection_->sas_pending());
}

// The request task waits in the host's answer while the test holds it.
TEST_F(StreamSASTest, ASecondRequestWhilePendingSendsNothingAndSaverClearsIt) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool release = false;
  std::atomic<bool> in_request{false};
  connection_->set_request([&](const Context&, const p2p::ruri::StreamAuthorizer& authorize) {
    ++requests_;
    const Status sent = authorize([this] {
      ++sent_;
      return Ok();
    });
    in_request = true;
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return release; });
    StreamControlFrame f;
    f.Outcome = "accepted";
    f.Accepted = true;
    return std::pair<StreamControlFrame, Status>{f, sent};
  });
  connection_->receive(DesktopState("default"));
  ASSERT_TRUE(Request());
  ASSERT_TRUE(sessions::Eventually([&] { return in_request.load(); }));
  EXPECT_EQ(connection_->sas().Outcome, "pending");
  EXPECT_EQ(connection_->sas().Availability, "disabled");
  ASSERT_TRUE(Request());  // pending: success, nothing more sent
  EXPECT_EQ(requests_.load(), 1);

  // The screen saver comes up while the answer is outstanding: pending cleared, the late
  // answer changes nothing.
  connection_->receive(DesktopState("saver"));
  EXPECT_FALSE(connection_->sas_pending());
  {
    std::lock_guard lock(gate_mu);
    release = true;
  }
  gate_cv.notify_all();
  // The task ends without touching the SAS record.
  ASSERT_TRUE(Settled());
  EXPECT_EQ(connection_->sas().Outcome, "");
  EXPECT_EQ(sent_.load(), 1);
  EXPECT_EQ(connection_->sas().Availability, "unknown");
}

TEST_F(StreamSASTest, TheSendIsRefusedOnceTheStateTurnedStale) {
  std::atomic<bool> refused{false};
  connection_->set_request([&](const Context&, const p2p::ruri::StreamAuthorizer& authorize) {
    // The desktop switches between admission and the send.
    authority_->current = false;
    const Status sent = authorize([this] {
      ++sent_;
      return Ok();
    });
    refused = !sent;
    return std::pair<StreamControlFrame, Status>{StreamControlFrame{}, sent};
  });
  connection_->receive(DesktopState("default"));
  ASSERT_TRUE(Request());
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(refused.load());
  EXPECT_EQ(sent_.load(), 0);
  EXPECT_EQ(connection_->sas().Outcome, "unconfirmed");
}

TEST_F(StreamSASTest, ARequestForASessionNoLongerRegisteredRetiresTheConnection) {
  connection_->receive(DesktopState("default"));
  {
    std::lock_guard source(runtime_->mu);
    runtime_->deleting[record_->profile] = true;
  }
  ASSERT_TRUE(Request());
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(connection_->retired());
  EXPECT_EQ(requests_.load(), 0);
}

TEST_F(StreamSASTest, ANewConnectionRetiresTheOldOneAndAStoppedRecordGetsItStopped) {
  auto next = streamConnection::newStreamConnection(bed_.scope.first, generation_ + 1,
                                                    std::make_shared<FakeStreamControlAuthority>());
  InstallStreamConnection(*runtime_, *record_, next);
  EXPECT_TRUE(connection_->retired());
  EXPECT_FALSE(next->retired());
  EXPECT_EQ(StreamOf(*record_), next);

  // The session was stopped while the open ran: the new connection never goes live.
  {
    std::lock_guard source(runtime_->mu);
    record_->streamStopped = true;
  }
  auto late = streamConnection::newStreamConnection(bed_.scope.first, generation_ + 2,
                                                    std::make_shared<FakeStreamControlAuthority>());
  InstallStreamConnection(*runtime_, *record_, late);
  EXPECT_TRUE(next->retired());
  EXPECT_TRUE(late->retired());
  EXPECT_TRUE(late->localStopped.load());
  EXPECT_EQ(StreamOf(*record_), late);
}

}  // namespace
}  // namespace kiv::clients::streamsessions
