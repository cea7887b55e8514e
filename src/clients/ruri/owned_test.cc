#include "clients/ruri/owned.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/sync/select.h"
#include "clients/engine/diagnostic.h"
#include "clients/ruri/custody_testing.h"
#include "clients/ruri/owned_testing.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/outcome.h"
#include "p2p/bridge/bridge.h"
#include "p2p/ruri/refusal.h"
#include "p2p/ruri/streamcontrol.h"
#include "p2p/ruriclient/client_testing.h"

namespace kiv::clients::ruri {
namespace {

using testing::FakeAuthority;
using testing::kOperation;

using testing::CountingLease;
using testing::Eventually;
using testing::ScriptedTokens;

class RuriOwnedEndpointTest : public testing::OwnedEndpointFixture {};


TEST_F(RuriOwnedEndpointTest, OpenServesOneLoopbackConsumerAndCloseReleasesEverything) {
  auto lease = Lease();
  Result<std::shared_ptr<OwnedEndpoint>> e = Open(lease);
  ASSERT_TRUE(e) << e.error().Text();
  const p2p::outbound::TCPAddress addr = (*e)->DialAddress();
  EXPECT_EQ(addr.ip, "127.0.0.1");
  EXPECT_NE(addr.port, 0);
  EXPECT_EQ((*e)->Protocol(), "vnc");
  EXPECT_EQ((*e)->String(), "OwnedProtocolEndpoint{redacted}");
  EXPECT_TRUE(Is((*e)->MarshalJSON().error(), ErrUnavailable()));
  EXPECT_EQ(started_config_.ListenIP, "127.0.0.1");
  EXPECT_EQ(started_config_.ListenPort, 0);
  EXPECT_TRUE(started_config_.SingleConsumer);
  EXPECT_EQ(started_config_.StreamControlVersion, 2U);
  EXPECT_EQ(started_config_.Token, "bearer-1");
  EXPECT_EQ(started_config_.Proto, "vnc");
  EXPECT_EQ(started_config_.Target.HostID, f_.host.host_id);
  EXPECT_EQ(Secret(started_config_.DevicePriv), f_.device.priv);
  EXPECT_TRUE(fences_->HostBusy(f_.host.host_id));
  EXPECT_TRUE(gate_->HasLive(f_.principal, f_.host.host_id));

  int ran = 0;
  ASSERT_TRUE((*e)->Commit(Context::Background(), [&] {
    ++ran;
    return Ok();
  }));
  const Error mine = Error::New("step's own");
  EXPECT_TRUE(Is((*e)->Commit(Context::Background(), [&] { return Fail(mine); }).error(), mine));
  ASSERT_TRUE((*e)->Admit([&] {
    ++ran;
    return Ok();
  }));
  EXPECT_EQ(ran, 2);

  EXPECT_TRUE((*e)->Close());
  EXPECT_TRUE((*e)->Close());
  EXPECT_TRUE((*e)->Done()->Fired());
  EXPECT_EQ((*e)->DialAddress().port, 0);
  EXPECT_EQ((*e)->DialAddress().ip, "");
  EXPECT_EQ(lease->closed.load(), 1);
  EXPECT_FALSE(fences_->HostBusy(f_.host.host_id));
  EXPECT_EQ(authority_->Registered(), 0U);
  EXPECT_TRUE(Is((*e)->Commit(Context::Background(), [] { return Ok(); }).error(), ErrAuthorityRetired()));
  EXPECT_TRUE(Is((*e)->Admit([] { return Ok(); }).error(), ErrAuthorityRetired()));
  EXPECT_EQ((*e)->NetworkStatus().transport, "");
  EXPECT_EQ((*e)->FinalStats().state, ruriclient::State::kClosed);
}

TEST_F(RuriOwnedEndpointTest, OpenRefusals) {
  {
    auto lease = std::make_shared<CountingLease>(p2p::registry::testing::Principal(8), clock_.Now() + std::chrono::hours(1));
    Result<std::shared_ptr<OwnedEndpoint>> e = Open(lease);
    ASSERT_FALSE(e);
    EXPECT_TRUE(Is(e.error(), ErrAuthorityRetired()));
    EXPECT_TRUE(Eventually([&] { return lease->closed.load() == 1; }));
  }
  {
    ResolvedRuriPeer stream = peer_;
    stream.tag = "stream";
    auto lease = Lease();
    Result<std::shared_ptr<OwnedEndpoint>> e = Open(lease, stream);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Text(), "STREAM_CREDENTIAL_UNSUPPORTED");
    EXPECT_EQ(lease->closed.load(), 1);
  }
  {
    auto held = fences_->BeginManagement(Context::Background(), std::make_shared<FakeAuthority>(), f_.principal,
                                         f_.host.host_id);
    ASSERT_TRUE(held);
    auto lease = Lease();
    Result<std::shared_ptr<OwnedEndpoint>> e = Open(lease);
    ASSERT_FALSE(e);
    EXPECT_TRUE(Is(e.error(), ErrHostFenceBusy()));
    EXPECT_TRUE(Eventually([&] { return lease->closed.load() == 1; }));
    (*held)->Close();
  }
  {
    // The pin changed since the peer was resolved.
    ASSERT_TRUE(Pair(testing::kOperation2));
    auto lease = Lease();
    Result<std::shared_ptr<OwnedEndpoint>> e = Open(lease);
    ASSERT_FALSE(e);
    EXPECT_TRUE(Is(e.error(), ErrPairingStale()));
  }
  {
    authority_->Retire();
    profile::RuriTarget t;
    t.KindValue = "ruri";
    t.DeviceID = pin_.RuriRef;
    t.Tag = "vnc";
    auto lease = Lease();
    Result<std::shared_ptr<OwnedEndpoint>> e = Open(lease, gate_->Resolve(Context::Background(), f_.principal, t).peer);
    ASSERT_FALSE(e);
    EXPECT_TRUE(Is(e.error(), ErrAuthorityRetired()));
    EXPECT_TRUE(Eventually([&] { return lease->closed.load() == 1; }));
  }
  EXPECT_FALSE(fences_->HostBusy(f_.host.host_id));
}

// Each owner-side death ends the endpoint, and its finaliser releases it without the owner.
TEST_F(RuriOwnedEndpointTest, DeathsEndInFinalisation) {
  struct Case {
    const char* name;
    std::function<void(OwnedEndpoint&, CountingLease&)> end;
  };
  const std::vector<Case> cases = {
      {"authority retired", [this](OwnedEndpoint&, CountingLease&) { authority_->Retire(); }},
      {"host retired", [this](OwnedEndpoint&, CountingLease&) { ASSERT_TRUE(gate_->RetireHost(f_.principal, f_.host.host_id)); }},
      {"token retired", [](OwnedEndpoint&, CountingLease& l) { l.retired->Fire(); }},
  };
  for (const Case& c : cases) {
    authority_ = std::make_shared<FakeAuthority>();
    auto lease = Lease();
    Result<std::shared_ptr<OwnedEndpoint>> e = Open(lease);
    ASSERT_TRUE(e) << c.name << ": " << e.error().Text();
    c.end(**e, *lease);
    EXPECT_TRUE(Eventually([&] { return (*e)->Done()->Fired(); })) << c.name;
    EXPECT_TRUE(Eventually([&] { return lease->closed.load() == 1; })) << c.name;
    EXPECT_TRUE(Eventually([&] { return !fences_->HostBusy(f_.host.host_id); })) << c.name;
    EXPECT_TRUE(Is((*e)->Commit(Context::Background(), [] { return Ok(); }).error(), ErrAuthorityRetired())) << c.name;
    (*e)->Close();
  }
}

TEST_F(RuriOwnedEndpointTest, CommitAfterARevocationIsStaleAndSkipsTheStep) {
  auto lease = Lease();
  Result<std::shared_ptr<OwnedEndpoint>> e = Open(lease);
  ASSERT_TRUE(e);
  HostPinRecord revoked = pin_;
  revoked.State = PinState::kRevocationRetained;
  ASSERT_TRUE(PutRecord(prefix_ + "pin/" + pin_.RuriRef, revoked));
  bool ran = false;
  Status s = (*e)->Commit(Context::Background(), [&] {
    ran = true;
    return Ok();
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(ErrPairingStale()));
  EXPECT_FALSE(ran);
  (*e)->Close();
}

TEST_F(RuriOwnedEndpointTest, TheTokenTaskRenewsFiveMinutesBeforeExpiry) {
  // Five minutes or less left: the endpoint dies at once.
  {
    auto lease = Lease(std::chrono::minutes(5));
    Result<std::shared_ptr<OwnedEndpoint>> e = Open(lease);
    if (e) {
      EXPECT_TRUE(Eventually([&] { return (*e)->Done()->Fired(); }));
    }
    EXPECT_TRUE(Eventually([&] { return lease->closed.load() == 1; }));
  }
  // Ten minutes left: after five the task asks for a new lease; one of another principal kills
  // the endpoint, and both leases are closed.
  auto lease = Lease(std::chrono::minutes(10));
  auto other = std::make_shared<CountingLease>(p2p::registry::testing::Principal(8), clock_.Now() + std::chrono::hours(1));
  {
    std::lock_guard lock(tokens_->mu);
    tokens_->next = other;
  }
  Result<std::shared_ptr<OwnedEndpoint>> e = Open(lease);
  ASSERT_TRUE(e) << e.error().Text();
  ASSERT_TRUE(clock_.WaitForTimers(1));  // the token task's wait is armed (the link client arms none)
  clock_.Advance(std::chrono::minutes(4));
  EXPECT_EQ(tokens_->asked.load(), 0);
  EXPECT_FALSE((*e)->Done()->Fired());
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(std::chrono::minutes(1));
    return tokens_->asked.load() > 0;
  }));
  EXPECT_TRUE(Eventually([&] { return (*e)->Done()->Fired(); }));
  EXPECT_TRUE(Eventually([&] { return lease->closed.load() == 1 && other->closed.load() == 1; }));
  (*e)->Close();
}

// A service that grants leases only just over the refresh margin makes the token task refresh
// every second: each lease it replaces is closed at once, so the endpoint holds two at most.
TEST_F(RuriOwnedEndpointTest, ShortLeasesAreClosedAsTheyAreReplaced) {
  std::mutex mu;
  std::vector<std::shared_ptr<CountingLease>> granted;
  auto open_leases = [&] {
    std::lock_guard lock(mu);
    int open = 0;
    for (const auto& l : granted) open += l->closed.load() == 0 ? 1 : 0;
    return open;
  };
  auto count = [&] {
    std::lock_guard lock(mu);
    return granted.size();
  };
  {
    std::lock_guard lock(tokens_->mu);
    tokens_->make = [&]() -> std::shared_ptr<TokenLease> {
      auto lease = Lease(std::chrono::seconds(301));
      std::lock_guard lock(mu);
      lease->serial = static_cast<int>(granted.size()) + 2;
      granted.push_back(lease);
      return lease;
    };
  }
  auto first = Lease(std::chrono::seconds(301));
  Result<std::shared_ptr<OwnedEndpoint>> e = Open(first);
  ASSERT_TRUE(e) << e.error().Text();
  // Time moves only once the token task has armed its refresh a second ahead: moved before, the
  // lease it was just granted would be past its refresh margin already, which ends the endpoint.
  for (int n = 0; n < 20; ++n) {
    ASSERT_TRUE(clock_.WaitForTimerDueIn(std::chrono::seconds(1))) << "refresh " << n;
    clock_.Advance(std::chrono::seconds(1));
    EXPECT_LE(open_leases(), 2);
  }
  ASSERT_TRUE(Eventually([&] { return count() >= 20; })) << count();
  EXPECT_FALSE((*e)->Done()->Fired());
  EXPECT_EQ(first->closed.load(), 1);
  EXPECT_LE(open_leases(), 2);
  (*e)->Close();
  EXPECT_EQ(open_leases(), 0);
  std::lock_guard lock(tokens_->mu);
  tokens_->make = nullptr;
}

TEST_F(RuriOwnedEndpointTest, ARenewedLeaseReplacesTheClientsBearer) {
  auto lease = Lease(std::chrono::minutes(10));
  auto fresh = Lease(std::chrono::hours(2));
  fresh->serial = 2;
  {
    std::lock_guard lock(tokens_->mu);
    tokens_->next = fresh;
  }
  Result<std::shared_ptr<OwnedEndpoint>> e = Open(lease);
  ASSERT_TRUE(e);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(std::chrono::minutes(1));
    return tokens_->asked.load() > 0;
  }));
  // Past the first lease's expiry the endpoint lives on under the fresh one: Admit checks the
  // active lease, and the first one's retirement no longer ends it; the fresh one's does.
  clock_.Advance(std::chrono::minutes(6));
  ASSERT_LT(lease->ExpiresAt(), clock_.Now());
  EXPECT_TRUE(Eventually([&] { return static_cast<bool>((*e)->Admit([] { return Ok(); })); }));
  lease->retired->Fire();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE((*e)->Done()->Fired());
  fresh->retired->Fire();
  EXPECT_TRUE(Eventually([&] { return (*e)->Done()->Fired(); }));
  (*e)->Close();
  EXPECT_EQ(lease->closed.load(), 1);
  EXPECT_EQ(fresh->closed.load(), 1);
}

// A stream endpoint's prelude builder: counts what the endpoint runs of its parts.
struct CountingBuilder {
  std::shared_ptr<std::atomic<int>> built = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> retired = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> cleaned = std::make_shared<std::atomic<int>>(0);
  bool prelude = true, retire = true, cleanup = true;
  std::optional<Error> error;

  StreamPreludeBuilder Builder() const {
    CountingBuilder self = *this;
    return [self](const std::shared_ptr<OwnedEndpoint>& e) {
      self.built->fetch_add(1);
      StreamPreludeParts parts;
      EXPECT_NE(e, nullptr);
      if (self.prelude) {
        parts.prelude = [](const Context&, p2p::streamcredentialv1::ByteStream&, const ruriclient::VerifiedClientStream&) {
          return Ok();
        };
      }
      if (self.retire) parts.retire = [r = self.retired] { r->fetch_add(1); };
      if (self.cleanup) parts.cleanup = [c = self.cleaned] { c->fetch_add(1); };
      parts.error = self.error;
      return parts;
    };
  }
};

class RuriStreamEndpointTest : public RuriOwnedEndpointTest {
 protected:
  void SetUp() override {
    RuriOwnedEndpointTest::SetUp();
    // An access-device pin whose host shares the stream target.
    HostPinRecord granted = f_.Granted();
    granted.Targets = {"rdp", "stream", "vnc"};
    f_.Bind(granted);
    ASSERT_TRUE(PutRecord(prefix_ + "pin/" + f_.ruri_ref, granted));
    profile::RuriTarget t;
    t.KindValue = "ruri";
    t.DeviceID = f_.ruri_ref;
    t.Tag = "stream";
    Gate::Resolution r = gate_->Resolve(Context::Background(), f_.principal, t);
    ASSERT_TRUE(r.status) << r.status.error().Text();
    stream_ = r.peer;
    ASSERT_TRUE(stream_.StreamCredentialEligible());
  }

  Result<std::shared_ptr<OwnedEndpoint>> OpenStream(std::shared_ptr<CountingLease> lease, ResolvedRuriPeer peer,
                                                    StreamPreludeBuilder builder,
                                                    std::vector<p2p::ruri::StreamControlObserver> controls = {}) {
    return OwnedEndpoint::OpenStream(Context::Background(clock_), gate_, authority_, std::move(peer), std::move(lease),
                                     std::move(builder), std::move(controls), Starter());
  }

  ResolvedRuriPeer stream_;
};

TEST_F(RuriStreamEndpointTest, OpenStreamRefusals) {
  CountingBuilder ok;
  CountingBuilder failing;
  failing.error = Error::New("builder's own");
  CountingBuilder no_cleanup;
  no_cleanup.cleanup = false;
  CountingBuilder no_prelude;
  no_prelude.prelude = false;
  struct Case {
    const char* name;
    ResolvedRuriPeer peer;
    StreamPreludeBuilder builder;
    std::string error;
    const CountingBuilder* counts;  // whose retire and cleanup must each have run once, if any
  };
  ResolvedRuriPeer no_selector = stream_;
  no_selector.selector.EnrollmentID.clear();
  const std::vector<Case> cases = {
      {"vnc peer", peer_, ok.Builder(), "STREAM_CREDENTIAL_UNSUPPORTED", nullptr},
      {"incomplete selector", no_selector, ok.Builder(), "STREAM_CREDENTIAL_UNSUPPORTED", nullptr},
      {"no builder", stream_, nullptr, "STREAM_CREDENTIAL_UNSUPPORTED", nullptr},
      {"builder fails", stream_, failing.Builder(), "builder's own", &failing},
      {"no cleanup step", stream_, no_cleanup.Builder(), "STREAM_CREDENTIAL_CUSTODY", &no_cleanup},
      {"no prelude", stream_, no_prelude.Builder(), "STREAM_CREDENTIAL_CUSTODY", &no_prelude},
  };
  for (const Case& c : cases) {
    auto lease = Lease();
    started_config_ = {};
    Result<std::shared_ptr<OwnedEndpoint>> e = OpenStream(lease, c.peer, c.builder);
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(e.error().Text(), c.error) << c.name;
    EXPECT_EQ(lease->closed.load(), 1) << c.name;
    EXPECT_TRUE(started_config_.Proto.empty()) << c.name << ": no link client may start";
    if (c.counts) {
      EXPECT_EQ(c.counts->built->load(), 1) << c.name;
      EXPECT_EQ(c.counts->retired->load(), c.counts->retire ? 1 : 0) << c.name;
      EXPECT_EQ(c.counts->cleaned->load(), c.counts->cleanup ? 1 : 0) << c.name;
    }
  }
  EXPECT_EQ(ok.built->load(), 0);
  EXPECT_FALSE(fences_->HostBusy(f_.host.host_id));
}

TEST_F(RuriStreamEndpointTest, AStreamEndpointCarriesItsPreludeAndRunsItsStepsOnce) {
  CountingBuilder b;
  std::atomic<int> frames{0};
  auto lease = Lease();
  Result<std::shared_ptr<OwnedEndpoint>> e =
      OpenStream(lease, stream_, b.Builder(), {[&](const p2p::ruri::StreamControlFrame&) { frames.fetch_add(1); }});
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(b.built->load(), 1);
  EXPECT_EQ(started_config_.Proto, "stream");
  EXPECT_EQ(started_config_.Access.EnrollmentID, stream_.selector.EnrollmentID);
  ASSERT_TRUE(started_config_.StreamPrelude);
  ASSERT_TRUE(started_config_.StreamControl);
  started_config_.StreamControl(p2p::ruri::StreamControlFrame{});
  EXPECT_EQ(frames.load(), 1);
  EXPECT_EQ((*e)->DialAddress().ip, "127.0.0.1");

  // The stream status port and the attention request reach the link client, which has no
  // stream control channel yet: its own refusal, not the endpoint's.
  std::optional<StreamStatusFunctions> port = (*e)->StreamStatusPort();
  ASSERT_TRUE(port);
  EXPECT_FALSE(port->StreamSASEligible());
  EXPECT_FALSE(port->CurrentStreamStatus().second);
  int authorized = 0;
  auto [frame, status] = (*e)->RequestStreamSASAuthorized(Context::Background(), [&](const p2p::ruri::StreamSend& send) {
    ++authorized;
    return send();
  });
  ASSERT_FALSE(status);
  EXPECT_TRUE(Is(status.error(), p2p::ruri::ErrAdmissionRefused())) << status.error().Text();
  EXPECT_EQ(frame.Outcome, "denied");
  EXPECT_EQ(authorized, 0);
  EXPECT_EQ(b.retired->load(), 0);
  EXPECT_EQ(b.cleaned->load(), 0);

  (*e)->kill("token-retired");
  EXPECT_EQ(b.retired->load(), 1);
  (*e)->Close();
  (*e)->Close();
  EXPECT_EQ(b.retired->load(), 1);
  EXPECT_EQ(b.cleaned->load(), 1);
  EXPECT_EQ(lease->closed.load(), 1);
  EXPECT_FALSE((*e)->StreamStatusPort());
  auto [after, refused] = (*e)->RequestStreamSASAuthorized(Context::Background(), [&](const p2p::ruri::StreamSend& send) {
    ++authorized;
    return send();
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(ErrAuthorityRetired()));
  EXPECT_EQ(after.Outcome, "denied");
  EXPECT_EQ(authorized, 0);
}

TEST_F(RuriStreamEndpointTest, TwoStreamControlCallbacksLeaveTheClientWithout) {
  CountingBuilder b;
  auto lease = Lease();
  Result<std::shared_ptr<OwnedEndpoint>> e = OpenStream(
      lease, stream_, b.Builder(),
      {[](const p2p::ruri::StreamControlFrame&) {}, [](const p2p::ruri::StreamControlFrame&) {}});
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_TRUE(started_config_.StreamPrelude);
  EXPECT_FALSE(started_config_.StreamControl);
  (*e)->Close();
  EXPECT_EQ(b.cleaned->load(), 1);
}

TEST_F(RuriOwnedEndpointTest, TheAttentionRequestIsRefusedForAnythingButAStream) {
  auto lease = Lease();
  Result<std::shared_ptr<OwnedEndpoint>> e = Open(lease);
  ASSERT_TRUE(e);
  EXPECT_FALSE((*e)->StreamStatusPort());
  bool ran = false;
  auto [frame, status] = (*e)->RequestStreamSASAuthorized(Context::Background(), [&](const p2p::ruri::StreamSend&) {
    ran = true;
    return Ok();
  });
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().SameAs(ErrAuthorityRetired()));
  EXPECT_EQ(frame.Outcome, "denied");
  EXPECT_FALSE(ran);
  (*e)->Close();
}

// Endpoint diagnostics reach the environment's callback on the link's writer task, carrying the
// session's identity and the count of records the full queue dropped.
// Why the session ended, as NetworkError tells it: a lost link is "KIV_RURI_TRANSPORT_LOST", but
// an end the endpoint knows to be orderly (its owner closing it, the consumer leaving, the host
// ending the stream) records no network failure, so the session's own outcome stands.
TEST_F(RuriOwnedEndpointTest, TheEndOfASessionIsRecordedByItsCause) {
  auto bridge_closed = [](const char* side, const char* operation, const char* reason) {
    p2p::bridge::BridgeStats stats;
    stats.Close.FirstSide = side;
    stats.Close.FirstOperation = operation;
    stats.Close.FirstReason = reason;
    return stats;
  };
  struct Row {
    const char* name;
    std::function<void(ruriclient::Events&, OwnedEndpoint&)> end;
    const char* want;  // the NetworkOutcome code; empty: no network error
  };
  const Row rows[] = {
      {"explicit close", [](ruriclient::Events&, OwnedEndpoint& e) { e.Close(); }, ""},
      {"the viewer left",
       [&](ruriclient::Events& ev, OwnedEndpoint&) {
         ev.OnBridgeClose(bridge_closed("local-socket", "read", "eof"));
         ev.OnState(ruriclient::State::kClosed);
       },
       ""},
      {"the host's target ended the stream (a refused VNC password)",
       [&](ruriclient::Events& ev, OwnedEndpoint&) {
         ev.OnBridgeClose(bridge_closed("ruri-peer", "fin", "eof"));
         ev.OnState(ruriclient::State::kClosed);
       },
       ""},
      {"the link failed under the bridge (host stopped, relay gone, all packets lost)",
       [&](ruriclient::Events& ev, OwnedEndpoint&) {
         ev.OnBridgeClose(bridge_closed("ruri-peer", "read", "closed"));
         ev.OnState(ruriclient::State::kClosed);
       },
       "KIV_RURI_TRANSPORT_LOST"},
      {"the link closed before any bridge", [](ruriclient::Events& ev, OwnedEndpoint&) { ev.OnState(ruriclient::State::kClosed); },
       "KIV_RURI_TRANSPORT_LOST"},
      {"an ICE failure", [](ruriclient::Events& ev, OwnedEndpoint&) { ev.OnError("ice", "failed"); },
       "KIV_RURI_TRANSPORT_LOST"},
      {"a revoked session", [](ruriclient::Events& ev, OwnedEndpoint&) { ev.OnError("revoked", "by the server"); },
       "KIV_RURI_ACCESS_REVOKED"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto lease = Lease();
    Result<std::shared_ptr<OwnedEndpoint>> e = Open(lease);
    ASSERT_TRUE(e) << e.error().Text();
    ASSERT_TRUE(started_config_.events);
    row.end(*started_config_.events, **e);
    EXPECT_TRUE(Eventually([&] { return (*e)->Done()->Fired(); }));
    (*e)->Close();  // the link client's own close, after the end, changes nothing
    EXPECT_EQ(NetworkOutcome((*e)->NetworkError()).Code, row.want);
  }
}

TEST_F(RuriOwnedEndpointTest, DiagnosticsGoThroughTheLinksWriter) {
  struct Seen {
    std::mutex mu;
    std::vector<EndpointDiagnostic> records;
    std::vector<std::thread::id> threads;
  };
  auto seen = std::make_shared<Seen>();
  Environment env = gate_->env();
  env.Diagnostic = [seen](const EndpointDiagnostic& d) {
    std::lock_guard lock(seen->mu);
    seen->records.push_back(d);
    seen->threads.push_back(std::this_thread::get_id());
  };
  Result<std::shared_ptr<Gate>> g = Gate::NewGate(env, tokens_, custody_, fences_);
  ASSERT_TRUE(g);
  gate_ = *g;
  engine::DiagnosticWriter& writer = EndpointDiagnosticWriter();
  const engine::SessionDiagnostic id{41, 42, 43};
  const Context ctx = engine::WithSessionDiagnostic(Context::Background(clock_), id);

  auto lease = Lease();
  Result<std::shared_ptr<OwnedEndpoint>> e = OwnedEndpoint::Open(ctx, gate_, authority_, peer_, lease, Starter());
  ASSERT_TRUE(e) << e.error().Text();
  ASSERT_TRUE(started_config_.events);
  // An unclassified event is ignored; a classified one is recorded and ends the endpoint.
  started_config_.events->OnError("lease-tick-skipped", "anything");
  p2p::bridge::BridgeStats bridge;
  bridge.ConnToChanBytes = 11;
  bridge.ChanToConnBytes = 22;
  bridge.Close.FirstSide = "local-socket";
  bridge.Close.FirstOperation = "read";
  bridge.Close.FirstReason = "eof";
  started_config_.events->OnBridgeClose(bridge);
  EXPECT_FALSE((*e)->Done()->Fired());
  started_config_.events->OnError("connect-err", "offline");
  EXPECT_TRUE(Eventually([&] { return (*e)->Done()->Fired(); }));
  (*e)->Close();
  ASSERT_TRUE(writer.Flush(std::chrono::seconds(30)));
  {
    std::lock_guard lock(seen->mu);
    ASSERT_EQ(seen->records.size(), 3U);
    const EndpointDiagnostic& b = seen->records[0];
    EXPECT_EQ(b.Kind, "bridge-close");
    EXPECT_EQ(b.Side, "local-socket");
    EXPECT_EQ(b.Operation, "read");
    EXPECT_EQ(b.Reason, "eof");
    EXPECT_EQ(b.LocalToRuriBytes, 11U);
    EXPECT_EQ(b.RuriToLocalBytes, 22U);
    const EndpointDiagnostic& ev = seen->records[1];
    EXPECT_EQ(ev.Kind, "ruri-event");
    EXPECT_EQ(ev.Side, "ruri");
    EXPECT_EQ(ev.Operation, "terminal");
    EXPECT_EQ(ev.Reason, "KIV_RURI_HOST_OFFLINE");
    const EndpointDiagnostic& end = seen->records[2];
    EXPECT_EQ(end.Kind, "endpoint-close");
    EXPECT_EQ(end.Side, "owner");
    EXPECT_EQ(end.Operation, "shutdown");
    EXPECT_EQ(end.Reason, "ruri-terminal");
    for (const EndpointDiagnostic& d : seen->records) {
      EXPECT_EQ(d.Diagnostic.Ordinal, 41U);
      EXPECT_EQ(d.Diagnostic.Profile, 42U);
      EXPECT_EQ(d.Diagnostic.Generation, 43U);
    }
    for (const std::thread::id& t : seen->threads) EXPECT_NE(t, std::this_thread::get_id());
    seen->records.clear();
  }
  EXPECT_EQ((*e)->NetworkError()->Text(), NewReconnectFailure("KIV_RURI_HOST_OFFLINE").Text());

  // A full queue drops the record and counts it; the next record says how many were dropped.
  const std::uint64_t dropped_before = writer.Dropped();
  auto release = std::make_shared<sync::Signal>();
  auto blocking = std::make_shared<sync::Signal>();
  ASSERT_TRUE(writer.Submit([release, blocking] {
    blocking->Fire();
    sync::Select(Context::Background(), {*release}).has_value();
  }));
  ASSERT_TRUE(Eventually([&] { return blocking->Fired(); }));  // the writer holds it, not the queue
  int queued = 0;
  auto drained = std::make_shared<std::atomic<int>>(0);
  while (writer.Submit([drained] { drained->fetch_add(1); })) ++queued;
  EXPECT_LE(queued, static_cast<int>(engine::kDiagnosticQueueCapacity));
  auto second = Lease();
  Result<std::shared_ptr<OwnedEndpoint>> e2 = OwnedEndpoint::Open(ctx, gate_, authority_, peer_, second, Starter());
  ASSERT_TRUE(e2) << e2.error().Text();
  (*e2)->Close();  // its endpoint-close record finds the queue full
  release->Fire();
  ASSERT_TRUE(Eventually([&] { return drained->load() == queued; }));
  ASSERT_TRUE(writer.Flush(std::chrono::seconds(30)));
  EXPECT_EQ(writer.Dropped(), dropped_before + 2);  // the probe that found it full, and the record
  auto third = Lease();
  Result<std::shared_ptr<OwnedEndpoint>> e3 = OwnedEndpoint::Open(ctx, gate_, authority_, peer_, third, Starter());
  ASSERT_TRUE(e3) << e3.error().Text();
  (*e3)->Close();
  ASSERT_TRUE(writer.Flush(std::chrono::seconds(30)));
  std::lock_guard lock(seen->mu);
  ASSERT_EQ(seen->records.size(), 1U);
  EXPECT_EQ(seen->records[0].Reason, "explicit-close");
  EXPECT_EQ(seen->records[0].Omitted, dropped_before + 2);
}

class RuriAdmissionDeviceTest : public RuriStreamEndpointTest {
 protected:
  Result<std::shared_ptr<AdmissionDevice>> Capture(std::shared_ptr<CountingLease> lease, ResolvedRuriPeer peer,
                                                   std::function<void()> retire) {
    return AdmissionDevice::CaptureAdmissionDevice(&ctx_, gate_, authority_, std::move(lease), std::move(retire),
                                                   std::move(peer));
  }
  Context ctx_ = Context::Background(clock_);
  std::atomic<int> retired_{0};
  std::function<void()> Retire() {
    return [this] { retired_.fetch_add(1); };
  }
};

TEST_F(RuriAdmissionDeviceTest, RefusalsCloseTheLease) {
  ResolvedRuriPeer rdp = stream_;
  rdp.tag = "rdp";
  ResolvedRuriPeer legacy = stream_;
  legacy.enrollmentKind = clientpairing::EnrollmentKind::kLegacyUnenrolled;
  ResolvedRuriPeer stale = stream_;
  stale.localRevision += 1;
  struct Case {
    const char* name;
    ResolvedRuriPeer peer;
    bool retire;
  };
  const std::vector<Case> cases = {
      {"rdp", rdp, true}, {"legacy", legacy, true}, {"no retirement step", stream_, false}, {"stale pin", stale, true}};
  for (const Case& c : cases) {
    auto lease = Lease();
    Result<std::shared_ptr<AdmissionDevice>> d = Capture(lease, c.peer, c.retire ? Retire() : nullptr);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().Text(), "STREAM_CREDENTIAL_DENIED") << c.name;
    EXPECT_TRUE(Eventually([&] { return lease->closed.load() == 1; })) << c.name;
  }
  EXPECT_FALSE(fences_->HostBusy(f_.host.host_id));
  EXPECT_EQ(authority_->Registered(), 0U);
}

TEST_F(RuriAdmissionDeviceTest, TheCaptureSignsWithThePinsKeyWhileItLives) {
  auto lease = Lease();
  Result<std::shared_ptr<AdmissionDevice>> d = Capture(lease, stream_, Retire());
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_TRUE(fences_->HostBusy(f_.host.host_id));
  ruriclient::ClientDeviceAdmissionV3 device = (*d)->Device();
  HostPinRecord granted = f_.Granted();
  EXPECT_EQ(device.Grant, *granted.Enrollment.Bundle->Event.Grant);
  EXPECT_FALSE(device.Checkpoint);
  ASSERT_TRUE(device.Sign);
  EXPECT_FALSE(device.Sign(Context::Background(), {}));
  EXPECT_EQ(device.Sign(Context::Background(), Bytes(16385, std::byte{1})).error().Text(), "STREAM_CREDENTIAL_DENIED");
  const Bytes message(16384, std::byte{2});
  Result<Bytes> sig = device.Sign(Context::Background(), message);
  ASSERT_TRUE(sig) << sig.error().Text();
  EXPECT_TRUE(crypto::Ed25519Verify(f_.device.pub, message, *sig));

  int late = 0;
  std::function<void()> cancel = (*d)->OnRetired([&] { ++late; });
  ASSERT_TRUE(cancel);
  EXPECT_FALSE((*d)->OnRetired(nullptr));
  (*d)->Close();
  (*d)->Close();
  EXPECT_EQ(retired_.load(), 1);
  EXPECT_EQ(late, 1);
  EXPECT_EQ(lease->closed.load(), 1);
  EXPECT_FALSE(fences_->HostBusy(f_.host.host_id));
  EXPECT_EQ(authority_->Registered(), 0U);
  EXPECT_FALSE(device.Sign(Context::Background(), message));
  // Given to a dead capture, a step runs at once.
  int at_once = 0;
  std::function<void()> none = (*d)->OnRetired([&] { ++at_once; });
  EXPECT_EQ(at_once, 1);
  ASSERT_TRUE(none);
  none();
}

TEST_F(RuriAdmissionDeviceTest, TheCaptureDiesWithItsTokenHostOrAuthority) {
  struct Case {
    const char* name;
    Duration left;
    std::function<void(CountingLease&)> end;
  };
  const std::vector<Case> cases = {
      {"token expiry", std::chrono::seconds(1), [this](CountingLease&) { clock_.Advance(std::chrono::seconds(1)); }},
      {"token retired", std::chrono::hours(1), [](CountingLease& l) { l.retired->Fire(); }},
      {"host retired", std::chrono::hours(1),
       [this](CountingLease&) { ASSERT_TRUE(gate_->RetireHost(f_.principal, f_.host.host_id)); }},
      {"authority retired", std::chrono::hours(1), [this](CountingLease&) { authority_->Retire(); }},
  };
  for (const Case& c : cases) {
    authority_ = std::make_shared<FakeAuthority>();
    retired_.store(0);
    auto lease = Lease(c.left);
    Result<std::shared_ptr<AdmissionDevice>> d = Capture(lease, stream_, Retire());
    ASSERT_TRUE(d) << c.name << ": " << d.error().Text();
    if (c.left < std::chrono::minutes(1)) {
      ASSERT_TRUE(clock_.WaitForTimers(1)) << c.name;  // the token watcher's wait is armed
    }
    EXPECT_FALSE((*d)->endpoint()->Done()->Fired()) << c.name;
    c.end(*lease);
    EXPECT_TRUE(Eventually([&] { return (*d)->endpoint()->Done()->Fired(); })) << c.name;
    // The done watcher closes it without the owner.
    EXPECT_TRUE(Eventually([&] { return lease->closed.load() == 1; })) << c.name;
    EXPECT_TRUE(Eventually([&] { return !fences_->HostBusy(f_.host.host_id); })) << c.name;
    EXPECT_EQ(retired_.load(), 1) << c.name;
    EXPECT_TRUE(Is((*d)->Commit(Context::Background(), [] { return Ok(); }).error(), ErrAuthorityRetired())) << c.name;
    (*d)->Close();
    EXPECT_EQ(lease->closed.load(), 1) << c.name;
  }
}

}  // namespace
}  // namespace kiv::clients::ruri
