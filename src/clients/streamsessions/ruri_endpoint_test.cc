#include "clients/streamsessions/ruri_endpoint.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clients/currentstate/frontier.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/owned_testing.h"
#include "clients/sessions/sessions_testing.h"
#include "clients/streamsessions/reconnect.h"
#include "clients/streamsessions/stream_runtime.h"

namespace kiv::clients::streamsessions {
namespace {

using ruri::testing::CountingLease;

class EndpointOpenerTest : public ruri::testing::OwnedEndpointFixture {
 protected:
  void SetUp() override {
    OwnedEndpointFixture::SetUp();
    if (HasFatalFailure()) return;
    runtime_ = std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
    runtime_->Sessions = sessions::Manager::NewManager(0, 0, 0);
    runtime_->SetNativeEngineEligibleForTesting(true);
    capture_ = [this](const std::shared_ptr<desktopstate::Document>&, const std::string& id, std::uint64_t generation,
                      std::uint64_t) -> Result<RuzOzarCapture> {
      captured_id_ = id;
      captured_generation_ = generation;
      return RuzOzarCapture{authority_, tokens_, gate_};
    };
    ASSERT_TRUE(ConfigureRuzOzarSessions(
        *runtime_, nullptr, nullptr,
        [this](const std::shared_ptr<desktopstate::Document>& d, const std::string& id, std::uint64_t g,
               std::uint64_t e) { return capture_(d, id, g, e); }));

    sessions::Owner owner{document_->ID, document_->Epoch, [d = document_] { return d->Current(); }};
    Result<sessions::ConnectResult> connected = runtime_->Sessions->Connect(ctx_, {owner, "op-1", handles_.Get()});
    ASSERT_TRUE(connected);
    record_->id = connected->ID;
    record_->document = document_;
    record_->diagnostic.Ordinal = 41;
    record_->diagnostic.Profile = 7;
    generation_ = connected->Generation;
    target_.KindValue = "ruri";
    target_.DeviceID = pin_.RuriRef;
    target_.Tag = "vnc";
    tokens_->make = [this] {
      auto lease = std::make_shared<CountingLease>(f_.principal, clock_.Now() + lease_life_);
      std::lock_guard lock(leases_mu_);
      leases_.push_back(lease);
      return lease;
    };
  }
  void TearDown() override {
    for (auto& e : opened_) e->Close();
    opened_.clear();
    // The session's engine ends, so the manager has nothing to wait for.
    if (sessions::Eventually([&] { return handles_.At(0) != nullptr; })) handles_.At(0)->Finish(std::nullopt);
    runtime_.reset();
    OwnedEndpointFixture::TearDown();
  }

  RuriEndpointParts Parts() {
    RuriEndpointParts parts;
    parts.record = [this](const Context&, const clientdiagnostics::Row& row) {
      std::lock_guard lock(leases_mu_);
      rows_.push_back(row);
    };
    parts.start = Starter();
    return parts;
  }
  Result<RuriEndpointOpener> Opener(const Context& ctx) {
    return ruriEndpointOpener(*runtime_, ctx, record_, target_, Parts());
  }
  Result<RuriEndpointOpening> Open(const RuriEndpointOpener& opener) {
    Result<RuriEndpointOpening> out = opener(Context::Background(clock_));
    if (out) opened_.push_back(out->endpoint);
    return out;
  }
  int ClosedLeases() {
    std::lock_guard lock(leases_mu_);
    int n = 0;
    for (auto& l : leases_) n += l->closed.load();
    return n;
  }
  clientdiagnostics::Row LastRow() {
    std::lock_guard lock(leases_mu_);
    return rows_.empty() ? clientdiagnostics::Row{} : rows_.back();
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<ruri::testing::FakeAuthority> authority_ = std::make_shared<ruri::testing::FakeAuthority>();
  std::unique_ptr<desktopstate::Runtime> runtime_;
  CaptureFunc capture_;
  std::string captured_id_;
  std::uint64_t captured_generation_ = 0;
  std::shared_ptr<desktopstate::Document> document_ = desktopstate::NewDocument("doc-1", 2, nullptr);
  std::shared_ptr<desktopstate::sessionMeta> record_ = std::make_shared<desktopstate::sessionMeta>();
  std::uint64_t generation_ = 0;
  sessions::HandleFactory handles_;
  profile::RuriTarget target_;
  Duration lease_life_ = std::chrono::hours(1);
  std::mutex leases_mu_;
  std::vector<std::shared_ptr<CountingLease>> leases_;
  std::vector<clientdiagnostics::Row> rows_;
  std::vector<std::shared_ptr<ruri::OwnedEndpoint>> opened_;
};

TEST_F(EndpointOpenerTest, EachCallOpensItsOwnEndpointWithItsOwnLease) {
  Result<RuriEndpointOpener> opener = Opener(ctx_);
  ASSERT_TRUE(opener) << opener.error().Text();
  EXPECT_EQ(captured_id_, record_->id);
  EXPECT_EQ(captured_generation_, generation_);
  Result<RuriEndpointOpening> first = Open(*opener);
  ASSERT_TRUE(first) << first.error().Text();
  Result<RuriEndpointOpening> second = Open(*opener);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_NE(first->endpoint, second->endpoint);
  EXPECT_NE(first->endpoint->DialAddress().port, 0);
  EXPECT_NE(first->endpoint->DialAddress().port, second->endpoint->DialAddress().port);
  EXPECT_EQ(first->peer.hostID, pin_.HostID);
  EXPECT_EQ(tokens_->asked.load(), 2);
  EXPECT_EQ(ClosedLeases(), 0);  // both leases belong to their endpoints now
  EXPECT_EQ(LastRow().Stage, kTokenLeaseStage);
  EXPECT_EQ(LastRow().Error, 0);
  EXPECT_EQ(LastRow().Expiry, 5);
  // The caller owns the endpoint: closing it ends that endpoint only and closes its lease.
  first->endpoint->Close();
  EXPECT_EQ(ClosedLeases(), 1);
  EXPECT_NE(second->endpoint->DialAddress().port, 0);
}

TEST_F(EndpointOpenerTest, OpenerRefusals) {
  auto unknown = std::make_shared<desktopstate::sessionMeta>();
  unknown->id = "no-such-session";
  Result<RuriEndpointOpener> gone = ruriEndpointOpener(*runtime_, ctx_, unknown, target_, Parts());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");

  const Error own = Error::New("capture says no");
  capture_ = [&](auto&&...) -> Result<RuzOzarCapture> { return Fail(own); };
  Result<RuriEndpointOpener> refused = Opener(ctx_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(own));

  capture_ = [&](auto&&...) -> Result<RuzOzarCapture> { return RuzOzarCapture{authority_, tokens_, nullptr}; };
  Result<RuriEndpointOpener> partial = Opener(ctx_);
  ASSERT_FALSE(partial);
  EXPECT_TRUE(partial.error().SameAs(ruri::ErrUnavailable()));

  auto bare = std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
  bare->Sessions = sessions::Manager::NewManager(0, 0, 0);
  sessions::Owner owner{document_->ID, document_->Epoch, [d = document_] { return d->Current(); }};
  sessions::HandleFactory handles;
  Result<sessions::ConnectResult> c = bare->Sessions->Connect(ctx_, {owner, "op-2", handles.Get()});
  ASSERT_TRUE(c);
  auto rec = std::make_shared<desktopstate::sessionMeta>();
  rec->id = c->ID;
  Result<RuriEndpointOpener> none = ruriEndpointOpener(*bare, ctx_, rec, target_, Parts());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "session engine unavailable");
  ASSERT_TRUE(sessions::Eventually([&] { return handles.At(0) != nullptr; }));
  handles.At(0)->Finish(std::nullopt);
}

TEST_F(EndpointOpenerTest, RetiredAuthorityNeverLeases) {
  Result<RuriEndpointOpener> opener = Opener(ctx_);
  ASSERT_TRUE(opener);
  authority_->Retire();
  Result<RuriEndpointOpening> out = Open(*opener);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().SameAs(ruri::ErrAuthorityRetired()));
  EXPECT_EQ(tokens_->asked.load(), 0);

  // An ended caller's context is the same refusal.
  authority_ = std::make_shared<ruri::testing::FakeAuthority>();
  Result<RuriEndpointOpener> fresh = Opener(ctx_);
  ASSERT_TRUE(fresh);
  auto ended = WithCancel(Context::Background(clock_));
  ended.second();
  Result<RuriEndpointOpening> late = (*fresh)(ended.first);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().SameAs(ruri::ErrAuthorityRetired()));
  EXPECT_EQ(tokens_->asked.load(), 0);
  // The opener's registration on the authority is gone after each call.
  EXPECT_EQ(authority_->Registered(), 0u);
}

TEST_F(EndpointOpenerTest, LeaseRowsAndRefusals) {
  Result<RuriEndpointOpener> opener = Opener(ctx_);
  ASSERT_TRUE(opener);
  tokens_->make = nullptr;
  tokens_->next = nullptr;
  Result<RuriEndpointOpening> none = Open(*opener);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameAs(ruri::ErrUnavailable()));
  EXPECT_EQ(LastRow().Error, kTokenLeaseFailed);
  EXPECT_EQ(LastRow().Expiry, 0);

  struct Row {
    Duration left;
    std::uint8_t expiry;
  };
  for (const Row& row : {Row{std::chrono::seconds(59), 3}, Row{std::chrono::seconds(60), 4},
                         Row{std::chrono::seconds(299), 4}, Row{std::chrono::seconds(300), 5}}) {
    auto lease = std::make_shared<CountingLease>(f_.principal, clock_.Now() + row.left);
    {
      std::lock_guard lock(tokens_->mu);
      tokens_->next = lease;
    }
    Result<RuriEndpointOpening> out = Open(*opener);
    EXPECT_EQ(LastRow().Expiry, row.expiry) << row.left.count();
    EXPECT_EQ(LastRow().Error, 0);
    if (out) out->endpoint->Close();
  }
}

TEST_F(EndpointOpenerTest, ARetryResolvesThroughItsCyclesBinding) {
  auto cycle = ruzOzarReconnect::New(ctx_, generation_, false);
  auto attempt = std::make_shared<reconnectAttempt>(cycle);
  const Context retry = WithReconnectAttempt(ctx_, attempt);

  // A cycle that has not captured its link yet cannot carry an open.
  Result<RuriEndpointOpener> early = Opener(retry);
  ASSERT_TRUE(early);
  Result<RuriEndpointOpening> refused = Open(*early);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(ruri::ErrAuthorityRetired()));
  EXPECT_EQ(ClosedLeases(), 1);

  auto cycle_authority = std::make_shared<ruri::testing::FakeAuthority>();
  Result<std::shared_ptr<const ruri::ReconnectPinBinding>> binding = ruri::ReconnectPinBinding::Capture(peer_, pin_);
  ASSERT_TRUE(binding) << binding.error().Text();
  cycle->SetLink(cycle_authority, *binding);
  Result<RuriEndpointOpening> opened = Open(*early);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->peer.reconnect, *binding);
  EXPECT_GE(cycle_authority->commits.load(), 1);

  // A binding of another tag, or a cycle whose authority retired, refuses the open.
  ruri::ResolvedRuriPeer rdp = peer_;
  rdp.tag = "rdp";
  Result<std::shared_ptr<const ruri::ReconnectPinBinding>> other = ruri::ReconnectPinBinding::Capture(rdp, pin_);
  ASSERT_TRUE(other);
  cycle->SetLink(cycle_authority, *other);
  Result<RuriEndpointOpening> stale = Open(*early);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().SameAs(ruri::ErrPairingStale()));
  cycle->SetLink(cycle_authority, *binding);
  cycle_authority->Retire();
  Result<RuriEndpointOpening> retired = Open(*early);
  ASSERT_FALSE(retired);
  EXPECT_TRUE(retired.error().SameAs(ruri::ErrAuthorityRetired()));
  EXPECT_EQ(ClosedLeases(), 3);
}


// A tracker that records what it was given and counts its stops.
struct FakeTracker {
  ReconnectTracker Func() {
    return [this](const Context& ctx, const std::shared_ptr<ruri::Authority>& a,
                  const std::shared_ptr<const ruri::ReconnectPinBinding>& b,
                  ReconnectRetire r) -> Result<std::function<void()>> {
      ++calls;
      if (refusal) return Fail(*refusal);
      authority = a;
      binding = b;
      retire = std::move(r);
      tracked_ctx_done = [ctx] { return ctx.Done(); };
      return std::function<void()>([this] { ++stops; });
    };
  }
  int calls = 0;
  int stops = 0;
  std::optional<Error> refusal;
  std::shared_ptr<ruri::Authority> authority;
  std::shared_ptr<const ruri::ReconnectPinBinding> binding;
  ReconnectRetire retire;
  std::function<bool()> tracked_ctx_done;
};

TEST_F(EndpointOpenerTest, ACyclesLinkCaptureCarriesTheAuthorityAndPinUntilItsCleanup) {
  auto cycle = ruzOzarReconnect::New(Context::Background(clock_), generation_, false);
  FakeTracker tracker;
  Result<std::function<void()>> cleanup = CaptureReconnectLink(*runtime_, document_, cycle, target_, tracker.Func());
  ASSERT_TRUE(cleanup) << cleanup.error().Text();
  // The document's own link session: no session id, generation 0.
  EXPECT_EQ(captured_id_, "");
  EXPECT_EQ(captured_generation_, 0u);
  EXPECT_GE(authority_->commits.load(), 1);
  EXPECT_EQ(cycle->link_authority(), authority_);
  ASSERT_TRUE(cycle->pin_binding());
  EXPECT_EQ(tracker.binding, cycle->pin_binding());
  EXPECT_EQ(tracker.authority, authority_);
  EXPECT_EQ(ClosedLeases(), 1);
  // The captured binding is the one a retry's resolution accepts.
  Result<ruri::ResolvedRuriPeer> again =
      ResolveRuriForReconnect(*gate_, ctx_, f_.principal, cycle->pin_binding(), target_);
  EXPECT_TRUE(again) << again.error().Text();

  // What the tracker reports retires the cycle.
  tracker.retire("offline", "hostUnavailable");
  EXPECT_EQ(cycle->snapshot(), (LinkRecovery{"offline", "hostUnavailable"}));
  EXPECT_TRUE(tracker.tracked_ctx_done());

  (*cleanup)();
  (*cleanup)();
  EXPECT_EQ(tracker.stops, 1);
  EXPECT_EQ(authority_->unregistered.load(), 1);
  EXPECT_EQ(authority_->Registered(), 0u);
  EXPECT_FALSE(cycle->link_authority());
  EXPECT_FALSE(cycle->pin_binding());
}

TEST_F(EndpointOpenerTest, TheAuthoritysRetirementStopsTheCycle) {
  auto cycle = ruzOzarReconnect::New(Context::Background(clock_), generation_, false);
  FakeTracker tracker;
  Result<std::function<void()>> cleanup = CaptureReconnectLink(*runtime_, document_, cycle, target_, tracker.Func());
  ASSERT_TRUE(cleanup) << cleanup.error().Text();
  authority_->Retire();
  EXPECT_EQ(cycle->snapshot(), (LinkRecovery{"stopped", "none"}));
  EXPECT_TRUE(cycle->ctx().Done());
  (*cleanup)();
  EXPECT_EQ(tracker.stops, 1);
}

TEST_F(EndpointOpenerTest, AFailedLinkCaptureShowsItsRecoveryAndLeavesNothingAttached) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    const Error* want;
    bool hook_registered;  // the failure came after the retirement hook
  };
  auto tracker = std::make_shared<FakeTracker>();
  const Case cases[] = {
      {"authority refuses", [&] { authority_->refuse = true; }, nullptr, false},
      {"no lease", [&] { tokens_->make = [] { return std::shared_ptr<CountingLease>(); }; }, &ruri::ErrUnavailable(),
       true},
      {"host not shared on the tag", [&] { target_.Tag = "stream"; }, nullptr, true},
      {"tracker refuses", [&] { tracker->refusal = Error::New("no tracking"); }, nullptr, true},
  };
  const auto make = tokens_->make;
  const profile::RuriTarget target = target_;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tokens_->make = make;
    target_ = target;
    authority_ = std::make_shared<ruri::testing::FakeAuthority>();
    const std::size_t leases_before = leases_.size();
    *tracker = FakeTracker{};
    k.arrange();
    auto cycle = ruzOzarReconnect::New(Context::Background(clock_), generation_, false);
    Result<std::function<void()>> cleanup = CaptureReconnectLink(*runtime_, document_, cycle, target_, tracker->Func());
    ASSERT_FALSE(cleanup);
    if (k.want) {
      EXPECT_TRUE(cleanup.error().SameAs(*k.want)) << cleanup.error().Text();
    }
    EXPECT_EQ(cycle->snapshot().state, "blocked");
    EXPECT_FALSE(cycle->link_authority());
    EXPECT_FALSE(cycle->pin_binding());
    EXPECT_EQ(authority_->Registered(), 0u);
    EXPECT_EQ(authority_->unregistered.load(), k.hook_registered ? 1 : 0);
    EXPECT_EQ(tracker->stops, 0);
    EXPECT_EQ(ClosedLeases(), static_cast<int>(leases_.size()));
    EXPECT_EQ(leases_.size() - leases_before, k.hook_registered && k.want == nullptr ? 1u : 0u);
  }
}


// Without a tracker of the caller's the cycle is tracked by the gate's own: the host's reconnect
// intent is registered under the host's lock, a new pairing of the host retires the cycle with
// ("stopped", "pinSuperseded"), and the cleanup removes the intent.
TEST_F(EndpointOpenerTest, WithoutACallersTrackerTheGateTracksTheHost) {
  auto intents = [this] {
    std::size_t n = 0;
    EXPECT_TRUE(fences_->WithMutation(f_.principal, f_.host.host_id, [&](ruri::HostMutation& m) -> Status {
      n = m.intents ? m.intents->size() : 0;
      EXPECT_EQ(m.intentTargets.size(), n);
      return Ok();
    }));
    return n;
  };
  auto cycle = ruzOzarReconnect::New(Context::Background(clock_), generation_, false);
  Result<std::function<void()>> cleanup = CaptureReconnectLink(*runtime_, document_, cycle, target_, nullptr);
  ASSERT_TRUE(cleanup) << cleanup.error().Text();
  EXPECT_EQ(intents(), 1u);
  EXPECT_EQ(cycle->snapshot(), (LinkRecovery{"reconnecting", "none"}));
  EXPECT_FALSE(cycle->ctx().Done());

  Result<ruri::HostPinRecord> again = Pair(ruri::testing::kOperation2);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(cycle->snapshot(), (LinkRecovery{"stopped", "pinSuperseded"}));
  EXPECT_FALSE(cycle->active.load());
  EXPECT_TRUE(cycle->ctx().Done());
  EXPECT_EQ(intents(), 1u) << "the registration lasts until the cleanup";
  (*cleanup)();
  EXPECT_EQ(intents(), 0u);
  EXPECT_EQ(authority_->Registered(), 0u);

  // A pin that changed since the capture: the gate refuses to track, the capture fails stale and
  // leaves nothing registered.
  auto stale = ruzOzarReconnect::New(Context::Background(clock_), generation_, false);
  ruri::HostPinRecord relabelled = *again;
  relabelled.Enrollment.Label = "Another laptop";
  f_.Bind(relabelled);
  const ReconnectTracker relabel_first = [&](const Context& ctx, const std::shared_ptr<ruri::Authority>& a,
                                                   const std::shared_ptr<const ruri::ReconnectPinBinding>& b,
                                                   ReconnectRetire retire) -> Result<std::function<void()>> {
    EXPECT_TRUE(PutRecord(prefix_ + "pin/" + relabelled.RuriRef, relabelled));
    return gate_->TrackReconnect(ctx, a, b, [retire](const ruri::Recovery& r) { retire(r.State, r.Reason); });
  };
  Result<std::function<void()>> refused = CaptureReconnectLink(*runtime_, document_, stale, target_, relabel_first);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(ruri::ErrPairingStale())) << refused.error().Text();
  EXPECT_EQ(stale->snapshot(), (LinkRecovery{"stopped", "pinSuperseded"}));
  EXPECT_EQ(intents(), 0u);
  EXPECT_EQ(authority_->Registered(), 0u);
}

}  // namespace
}  // namespace kiv::clients::streamsessions
