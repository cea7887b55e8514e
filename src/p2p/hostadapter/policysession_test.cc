#include "p2p/hostadapter/policysession.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <random>
#include <set>

#include "p2p/hostadapter/policysession_testing.h"

namespace kiv::p2p::ownerauth {
void PrintTo(const Event& e, std::ostream* os) {
  *os << "{" << e.Type << " " << e.Outcome.value_or("-") << "/" << e.Reason.value_or("-") << "}";
}
}  // namespace kiv::p2p::ownerauth

namespace kiv::p2p::hostadapter {
namespace {

using namespace testing;

TEST(PolicyControlSessionConfig, RefusesAnIncompleteOrInconsistentConfiguration) {
  SessionWorld w("config");
  struct Row {
    const char* name;
    std::function<void(PolicyControlConfig&)> edit;
  };
  const Row rows[] = {
      {"no dialer", [](PolicyControlConfig& c) { c.Dialer.reset(); }},
      {"no store", [](PolicyControlConfig& c) { c.Store.reset(); }},
      {"no secrets", [](PolicyControlConfig& c) { c.Secrets.reset(); }},
      {"no verifier", [](PolicyControlConfig& c) { c.PolicyVerifier.reset(); }},
      {"no metadata", [](PolicyControlConfig& c) { c.Metadata = nullptr; }},
      {"63-byte key", [](PolicyControlConfig& c) { c.HostPriv = Secret(c.HostPriv.View().first(63)); }},
      {"public half of another key",
       [](PolicyControlConfig& c) {
         Bytes k(c.HostPriv.View().begin(), c.HostPriv.View().end());
         k[40] ^= std::byte{1};
         c.HostPriv = Secret(ByteView(k));
       }},
      {"no frame keys", [](PolicyControlConfig& c) { c.FrameKeys.clear(); }},
      {"no policy keys", [](PolicyControlConfig& c) { c.PolicyKeys.clear(); }},
      {"empty key id", [](PolicyControlConfig& c) { c.FrameKeys.emplace("", Bytes(32)); }},
      {"short key", [](PolicyControlConfig& c) { c.PolicyKeys.emplace("k2", Bytes(31)); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PolicyControlConfig c = w.Config();
    row.edit(c);
    auto s = NewPolicyControlSession(std::move(c));
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrServerAgreementRequired()));
  }
  EXPECT_TRUE(NewPolicyControlSession(w.Config()));
}

TEST(PolicyControlSession, AttachUnderRequiredInstallsReportsAndPublishes) {
  SessionWorld w("attach");
  w.Start();
  // Before anything is published the status carries no policy state.
  FakeDuplex* ch = w.AttachRequired(0, 9);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(w.StatusText(), "READY_REQUIRED; secret=ABSENT; generation=0; attached=true");
  ruri::PolicyAvailability a = w.store->Availability();
  ASSERT_EQ(a.Status, ruri::PolicyStatus::kReadyRequired);
  EXPECT_EQ(a.Snapshot->Value.PolicyRevision, 9u);
  EXPECT_EQ(w.session->AttachedDigest(), a.StateDigest);
  EXPECT_EQ(w.ready_calls.load(), 1);
  // A REQUIRED push at a higher revision is installed; the same revision ends the connection.
  ch->Push(w.service.Required(10));
  EXPECT_TRUE(Eventually([&] { return HeldRevision(*w.store) == 10; }));
  ch->Push(w.service.Required(10));
  EXPECT_TRUE(Eventually([&] { return ch->closed.Fired(); }));
  EXPECT_EQ(HeldRevision(*w.store), 10u);
  // The next cycle attaches again after its wait, and OnReady is not run a second time.
  ASSERT_NE(w.AttachRequired(1, 10), nullptr);
  EXPECT_EQ(w.ready_calls.load(), 1);
}

TEST(PolicyControlSession, StatusAndActionsOutsideTheLoop) {
  SessionWorld w("outside");
  auto made = NewPolicyControlSession(w.Config());
  ASSERT_TRUE(made);
  w.session = *made;
  ownerauth::Event initial = w.session->Status();
  EXPECT_EQ(initial.Outcome, "refused");
  EXPECT_EQ(initial.Reason, "disconnected");
  EXPECT_FALSE(initial.PolicyState.has_value());
  EXPECT_EQ(w.session->HandleOwnerAction(Context::Background(), "status", nullptr), initial);
  // A require before Run waits for the loop; when its context ends it is refused and the urgent
  // signal is taken back (a later write is not cut short).
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(w.clock), 5s);
    std::thread later([&] {
      ASSERT_TRUE(w.clock.WaitForTimers(1));
      w.clock.Advance(5s);
    });
    ownerauth::Event got = w.session->HandleOwnerAction(ctx, "require", nullptr);
    later.join();
    EXPECT_EQ(got, OwnerResult("refused", "disconnected"));
  }
  w.StartRun();
  ASSERT_TRUE(Eventually([&] { return w.dialer->dials.load() == 1; }));
  // A second Run is refused at once and the first keeps running.
  EXPECT_TRUE(Is(w.session->Run(Context::Background()).error(), ErrServerAgreementRequired()));
  ASSERT_NE(w.AttachRequired(0, 9), nullptr);
  w.Stop();
  EXPECT_TRUE(Is(w.run_result.error(), Canceled()));
  EXPECT_EQ(w.session->HandleOwnerAction(Context::Background(), "rotate", nullptr), OwnerResult("refused", "disconnected"));
  EXPECT_TRUE(Is(w.session->SetServing(w.store->NewFilePolicyProvider(&w.clock)).error(), ErrServerAgreementRequired()));
  EXPECT_EQ(w.session->HandleOwnerAction(Context::Background(), "status", nullptr).Outcome, "done");
  EXPECT_EQ(w.StatusText(), "READY_REQUIRED; secret=ABSENT; generation=0; attached=false");
}

TEST(PolicyControlSession, OwnerActionsWhileDialling) {
  SessionWorld w("dialling");
  ASSERT_TRUE(w.secrets->Set());
  w.dialer->hold = true;
  w.Start();
  ASSERT_TRUE(Eventually([&] { return w.dialer->dials.load() == 1; }));
  EXPECT_EQ(w.session->HandleOwnerAction(Context::Background(), "rotate", nullptr), OwnerResult("refused", "offline"));
  EXPECT_EQ(w.session->HandleOwnerAction(Context::Background(), "off", nullptr), OwnerResult("refused", "offline"));
  EXPECT_EQ(w.session->HandleOwnerAction(Context::Background(), "require", nullptr), OwnerResult("done-local", ""));
  EXPECT_EQ(w.secrets->ObserveUnattendedSecret().State, pairing::UnattendedSecretState::kAbsent);
  // The serving provider is taken while dialling; a second is refused.
  EXPECT_TRUE(w.session->SetServing(w.store->NewFilePolicyProvider(&w.clock)));
  EXPECT_TRUE(Is(w.session->SetServing(w.store->NewFilePolicyProvider(&w.clock)).error(), ErrServerAgreementRequired()));
  EXPECT_TRUE(Is(w.session->SetServing(nullptr).error(), ErrServerAgreementRequired()));
}

TEST(PolicyControlSession, BackOffDoublesToThirtySecondsAndResetsAfterAnAttach) {
  SessionWorld w("backoff");
  w.dialer->FailNext(7);
  std::atomic<int> waited{0};
  w.wait_hook = [&](const Context&, Duration) -> Status {
    ++waited;
    return Ok();
  };
  w.Start();
  ASSERT_NE(w.AttachRequired(0, 9), nullptr);
  {
    std::lock_guard lock(w.mu);
    EXPECT_EQ(w.waits, (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  }
  EXPECT_EQ(w.dialer->dials.load(), 8);
  // Silence: 120 s after the last accepted frame the channel is dropped, and the next wait is 1 s.
  w.dialer->FailNext(1000);
  FakeDuplex* ch = w.dialer->Channel(0);
  w.Advance(119s, 500ms);
  EXPECT_FALSE(ch->closed.Fired());
  auto took = w.AdvanceUntil([&] { return ch->closed.Fired(); }, 100ms);
  ASSERT_TRUE(took.has_value());
  EXPECT_LE(*took, 5s);  // soon after 120 s of silence (the loop may lag a few steps behind)
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(w.mu);
    return w.waits.size() >= 8;
  }));
  std::lock_guard lock(w.mu);
  EXPECT_EQ(w.waits[7], 1s);
}

TEST(PolicyControlSession, AServiceThatKeepsRefusingDialsDoesNotGrowTheLoopsRecord) {
  // Every failed cycle is three moves of the loop; a long run of them must not be kept whole.
  constexpr int kDials = 1500;
  SessionWorld w("refused-dials");
  w.dialer->FailNext(1 << 30);
  w.wait_hook = [](const Context& ctx, Duration) { return ctx.Check(); };
  w.Start();
  ASSERT_TRUE(Eventually([&] { return w.dialer->dials.load() >= kDials; }, 120s));
  w.Stop();
  const std::vector<PolicyLoopState> trace = w.session->LoopTrace();
  ASSERT_FALSE(trace.empty());
  EXPECT_LT(trace.size(), static_cast<std::size_t>(kDials)) << "the record grows with every dial";
  EXPECT_EQ(trace.back(), PolicyLoopState::kEnded);
  for (std::size_t i = 1; i < trace.size(); ++i) {
    const bool follows = std::ranges::any_of(
        std::array{PolicyLoopEvent::kRun, PolicyLoopEvent::kDialled, PolicyLoopEvent::kDialFailed,
                   PolicyLoopEvent::kAttachDone, PolicyLoopEvent::kAttachFailed, PolicyLoopEvent::kIdleEnded,
                   PolicyLoopEvent::kBackOff, PolicyLoopEvent::kWaited, PolicyLoopEvent::kEnd},
        [&](PolicyLoopEvent e) { return NextPolicyLoopState(trace[i - 1], e) == trace[i]; });
    ASSERT_TRUE(follows) << "step " << i;
  }
}

TEST(PolicyControlSession, AChannelIsNeverKeptBeyondSixHundredSeconds) {
  SessionWorld w("life");
  w.Start();
  FakeDuplex* ch = w.AttachRequired(0, 9);
  ASSERT_NE(ch, nullptr);
  // Pushes keep the channel from falling silent; its life still ends 600 s after the dial.
  for (int i = 0; i < 5; ++i) {
    w.Advance(100s, 1s);
    ch->Push(w.service.Required(10 + i));
    ASSERT_TRUE(Eventually([&] { return HeldRevision(*w.store) == 10u + i; }));
  }
  EXPECT_FALSE(ch->closed.Fired());
  w.Advance(101s, 1s);
  EXPECT_TRUE(Eventually([&] { return ch->closed.Fired(); }));
}

TEST(PolicyControlSession, AChannelForAnotherHostIsClosedAndDialledAgainAfterBackOff) {
  SessionWorld w("otherhost");
  w.dialer->Host("0000000000000000000000000000000a");
  sync::Signal waited;
  w.wait_hook = [&](const Context& ctx, Duration) -> Status {
    w.dialer->Host(std::string(golden::kHostID));
    waited.Fire();
    return ctx.Check();
  };
  w.Start();
  FakeDuplex* first = w.dialer->Channel(0);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(Eventually([&] { return first->closed.Fired(); }));
  EXPECT_TRUE(waited.Wait(Context::Background()));
  ASSERT_NE(w.AttachRequired(1, 9), nullptr);
}

TEST(PolicyControlSession, RequireWhileTheAttachWaitsClearsTheSecretAndFailsTheAttach) {
  SessionWorld w("requireattach");
  ASSERT_TRUE(w.secrets->Set());
  w.Start();
  FakeDuplex* ch = w.dialer->Channel(0);
  ASSERT_NE(ch, nullptr);
  // The attach waits for the first state frame. The dial hands the channel out before the loop
  // takes it: a require that came while the loop was still dialling would be answered offline.
  ASSERT_TRUE(Eventually([&] { return w.session->LoopState() == PolicyLoopState::kAttaching; }));
  EXPECT_EQ(w.session->HandleOwnerAction(Context::Background(), "require", nullptr), OwnerResult("done-local", ""));
  EXPECT_EQ(w.secrets->ObserveUnattendedSecret().State, pairing::UnattendedSecretState::kAbsent);
  EXPECT_TRUE(Eventually([&] { return ch->closed.Fired(); }));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(w.mu);
    return w.waits.size() == 1;
  }));
  EXPECT_EQ(w.session->Status().Outcome, "done-local");
}

TEST(PolicyControlSession, AConflictOnAPresentReportAtAttachIsShownAndTheChannelStays) {
  SessionWorld w("behind");
  ASSERT_TRUE(w.secrets->Set());
  w.Start();
  FakeDuplex* ch = w.dialer->Channel(0);
  ASSERT_NE(ch, nullptr);
  ch->Push(w.service.Required(9));
  auto report = Service::Read(ch->Take());
  ASSERT_TRUE(report);
  ASSERT_EQ(report->kind, control::kKindPasswordObservation);
  ch->Push(w.service.Result(*report, "conflict", 9));
  auto meta = Service::Read(ch->Take());
  ASSERT_TRUE(meta);
  ASSERT_EQ(meta->kind, control::kKindMetadata);
  ch->Push(w.service.Result(*meta, "stored", 9));
  ASSERT_TRUE(Eventually([&] { return w.StatusText().find("attached=true") != std::string::npos; }));
  ownerauth::Event status = w.session->Status();
  EXPECT_EQ(status.Outcome, "failed");
  EXPECT_EQ(status.Reason, "generation-behind-server");
  EXPECT_FALSE(ch->closed.Fired());
}

TEST(PolicyControlSession, UnknownActionsAreBadRequestsAndOffNeedsRequired) {
  SessionWorld w("badrequest");
  ASSERT_TRUE(w.secrets->Set());
  w.Start();
  FakeDuplex* ch = w.dialer->Channel(0);
  ch->Push(w.service.Required(9));
  for (int i = 0; i < 2; ++i) {
    auto f = Service::Read(ch->Take());
    ASSERT_TRUE(f);
    ch->Push(w.service.Result(*f, "stored", 9));
  }
  ASSERT_TRUE(Eventually([&] { return w.StatusText().find("attached=true") != std::string::npos; }));
  for (const char* action : {"", "Off", "bogus"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(w.session->HandleOwnerAction(Context::Background(), action, nullptr), OwnerResult("refused", "bad-request"));
  }
  EXPECT_EQ(w.session->HandleOwnerAction(Context::Background(), "rotate", nullptr), OwnerResult("refused", "not-off"));
  EXPECT_TRUE(ch->Idle());
}

}  // namespace
}  // namespace kiv::p2p::hostadapter

namespace kiv::p2p::hostadapter {
namespace {

using namespace testing;

// An attached session with the store's file provider as its serving provider.
struct Served {
  explicit Served(const std::string& name) : w(name) {
    w.Start();
    EXPECT_TRUE(w.session->SetServing(w.store->NewFilePolicyProvider(&w.clock)));
    ch = w.AttachRequired(0, 9);
  }
  SessionWorld w;
  FakeDuplex* ch = nullptr;
};

TEST(PolicyOffCeremony, OffWalksToAConfirmedOffAndHandsOverThePasswordOnce) {
  Served s("off");
  ASSERT_NE(s.ch, nullptr);
  std::vector<ownerauth::Event> progress;
  ownerauth::Event result;
  std::thread owner([&] {
    result = s.w.session->HandleOwnerAction(Context::Background(), "off", [&](const ownerauth::Event& e) -> Status {
      progress.push_back(e);
      return Fail(Error::New("owner program gone"));  // a failing progress does not stop the ceremony
    });
  });
  ASSERT_TRUE(ServeOff(s.w.service, s.ch, 9));
  owner.join();
  EXPECT_EQ(result.Outcome, "done");
  EXPECT_EQ(result.Reason, "");
  ASSERT_TRUE(result.Password.has_value());
  EXPECT_FALSE(result.Password->empty());
  EXPECT_FALSE(result.AuthorizationURL.has_value());
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].Type, "owner-action-progress");
  EXPECT_EQ(progress[0].Stage, "reauth");
  EXPECT_EQ(progress[0].AuthorizationURL, "https://account.example.test/reauth?t=1");
  EXPECT_EQ(progress[0].ExpiresAt, s.w.service.challenge_expires);
  // Durable: confirmed OFF at revision 10, the digest the session attached.
  ruri::PolicyAvailability a = s.w.store->Availability();
  ASSERT_EQ(a.Status, ruri::PolicyStatus::kReadyOff);
  EXPECT_EQ(a.Snapshot->Value.PolicyRevision, 10u);
  EXPECT_EQ(s.w.store->ConfirmedOffDigest(), a.StateDigest);
  EXPECT_EQ(s.w.session->AttachedDigest(), a.StateDigest);
  // The status keeps the outcome, never the password; this process delivered it.
  ownerauth::Event status = s.w.session->Status();
  EXPECT_EQ(status.Outcome, "done");
  EXPECT_FALSE(status.Password.has_value());
  EXPECT_EQ(status.PolicyState, "READY_OFF; secret=PRESENT; generation=1; attached=true");
  // OFF stays in force while the serving side shows it: the watch sends nothing.
  s.w.Advance(200ms);
  EXPECT_TRUE(s.ch->Idle());
  EXPECT_FALSE(s.ch->closed.Fired());
}

TEST(PolicyOffCeremony, OwnerActionsDuringTheCeremonyAreBusyAndOffIsRefusedUnderOff) {
  Served s("busy");
  ASSERT_NE(s.ch, nullptr);
  ownerauth::Event result;
  std::thread owner([&] { result = s.w.session->HandleOwnerAction(Context::Background(), "off", nullptr); });
  // The ceremony waits for the answer to its first report.
  ASSERT_TRUE(Eventually([&] { return !s.ch->Idle(); }));
  EXPECT_EQ(s.w.session->HandleOwnerAction(Context::Background(), "rotate", nullptr), OwnerResult("refused", "busy"));
  EXPECT_EQ(s.w.session->HandleOwnerAction(Context::Background(), "off", nullptr), OwnerResult("refused", "busy"));
  ASSERT_TRUE(ServeOff(s.w.service, s.ch, 9));
  owner.join();
  ASSERT_EQ(result.Outcome, "done");
  EXPECT_EQ(s.w.session->HandleOwnerAction(Context::Background(), "off", nullptr), OwnerResult("refused", "not-required"));
}

TEST(PolicyOffCeremony, ARequireCutsTheCeremonysHungWriteAtOnce) {
  Served s("urgent");
  ASSERT_NE(s.ch, nullptr);
  ownerauth::Event result;
  std::thread owner([&] { result = s.w.session->HandleOwnerAction(Context::Background(), "off", nullptr); });
  auto report = Service::Read(s.ch->Take());
  ASSERT_TRUE(report);
  // The answer arrives; the challenge request's write then hangs (the fake clock does not move,
  // so its 5 s bound never comes).
  s.ch->stuck = true;
  s.ch->Push(s.w.service.Result(*report, "stored", 9));
  ASSERT_TRUE(Eventually([&] { return s.ch->stuck_writes.load() == 1; }));
  // The require's signal cuts it; the require itself is then carried out with no channel.
  ownerauth::Event required = s.w.session->HandleOwnerAction(Context::Background(), "require", nullptr);
  owner.join();
  EXPECT_EQ(result, OwnerResult("failed", "disconnected"));
  EXPECT_EQ(required, OwnerResult("done-local", ""));
  EXPECT_EQ(s.w.secrets->ObserveUnattendedSecret().State, pairing::UnattendedSecretState::kAbsent);
  EXPECT_TRUE(s.ch->closed.Fired());
  EXPECT_EQ(s.w.store->Availability().Status, ruri::PolicyStatus::kReadyRequired);
}

TEST(PolicyControlSession, AStuckWriteEndsFiveSecondsAfterItBegan) {
  SessionWorld w("stuck");
  w.Start();
  FakeDuplex* ch = w.dialer->Channel(0);
  ASSERT_NE(ch, nullptr);
  ch->stuck = true;
  ch->Push(w.service.Required(9));
  ASSERT_TRUE(Eventually([&] { return ch->stuck_writes.load() == 1; }));  // the metadata report
  w.Advance(4900ms);
  EXPECT_FALSE(ch->closed.Fired());
  w.Advance(200ms);
  EXPECT_TRUE(Eventually([&] { return ch->closed.Fired(); }));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(w.mu);
    return !w.waits.empty();
  }));
  EXPECT_EQ(w.ready_calls.load(), 0);
}

TEST(PolicyOffCeremony, TheOwnerNotFinishingReauthenticationTimesOutAndTheStoreStaysRequired) {
  Served s("reauth");
  ASSERT_NE(s.ch, nullptr);
  ownerauth::Event result;
  sync::Signal started;  // the start frame was accepted and passed on
  std::thread owner([&] {
    result = s.w.session->HandleOwnerAction(Context::Background(), "off", [&](const ownerauth::Event&) -> Status {
      started.Fire();
      return Ok();
    });
  });
  auto report = Service::Read(s.ch->Take());
  ASSERT_TRUE(report);
  auto observed = json::FromValue<control::HostPasswordObservation>(*report->body.Find("value"));
  s.ch->Push(s.w.service.Result(*report, "stored", 9));
  auto asked = Service::Read(s.ch->Take());
  ASSERT_TRUE(asked);
  s.ch->Push(s.w.service.Result(*asked, "stored", 9));
  s.ch->Push(s.w.service.Challenge(9, observed->PasswordGeneration, *observed->KdfSaltBase64));
  s.ch->Push(s.w.service.ReauthStart());
  // No ready frame: the challenge's minute runs out.
  ASSERT_TRUE(Eventually([&] { return started.Fired(); }));
  std::atomic<bool> answered{false};
  std::thread clock([&] {
    auto took = s.w.AdvanceUntil([&] { return answered.load(); }, 50ms);
    ASSERT_TRUE(took.has_value());
    EXPECT_GE(*took, 59s);  // not before the challenge's minute
  });
  owner.join();
  answered = true;
  clock.join();
  EXPECT_EQ(result, OwnerResult("failed", "reauth-timeout"));
  EXPECT_TRUE(s.ch->closed.Fired());
  EXPECT_EQ(s.w.store->Availability().Status, ruri::PolicyStatus::kReadyRequired);
  EXPECT_EQ(HeldRevision(*s.w.store), 9u);
}

TEST(PolicyOffCeremony, APendingOffAtTheWrongRevisionFailsVerificationAndChangesNothing) {
  Served s("wrongrev");
  ASSERT_NE(s.ch, nullptr);
  ownerauth::Event result;
  std::thread owner([&] { result = s.w.session->HandleOwnerAction(Context::Background(), "off", nullptr); });
  ASSERT_TRUE(ServeOff(s.w.service, s.ch, 9, 9, 11));
  owner.join();
  EXPECT_EQ(result, OwnerResult("failed", "verification-failed"));
  EXPECT_TRUE(s.ch->Idle());  // no acknowledgement left
  ruri::PolicyAvailability a = s.w.store->Availability();
  EXPECT_EQ(a.Status, ruri::PolicyStatus::kReadyRequired);
  EXPECT_EQ(a.Snapshot->Value.PolicyRevision, 9u);
  EXPECT_EQ(s.w.store->RecordForTest().Phase, "required");
}

TEST(PolicyOffCeremony, RequireFromOffTightensToTheNextRevision) {
  Served s("require");
  ASSERT_NE(s.ch, nullptr);
  ownerauth::Event off;
  std::thread owner([&] { off = s.w.session->HandleOwnerAction(Context::Background(), "off", nullptr); });
  ASSERT_TRUE(ServeOff(s.w.service, s.ch, 9));
  owner.join();
  ASSERT_EQ(off.Outcome, "done");
  ownerauth::Event required;
  std::thread again([&] { required = s.w.session->HandleOwnerAction(Context::Background(), "require", nullptr); });
  auto tighten = Service::Read(s.ch->Take());
  ASSERT_TRUE(tighten);
  EXPECT_EQ(tighten->kind, control::kKindTighten);
  s.ch->Push(s.w.service.Result(*tighten, "stored", 11));
  s.ch->Push(s.w.service.Required(11));
  auto absent = Service::Read(s.ch->Take());
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->kind, control::kKindPasswordObservation);
  EXPECT_EQ(*absent->body.Find("value")->Find("state")->if_string(), "absent");
  s.ch->Push(s.w.service.Result(*absent, "stored", 11));
  again.join();
  EXPECT_EQ(required, OwnerResult("done", ""));
  ruri::PolicyAvailability a = s.w.store->Availability();
  ASSERT_EQ(a.Status, ruri::PolicyStatus::kReadyRequired);
  EXPECT_EQ(a.Snapshot->Value.PolicyRevision, 11u);
  EXPECT_EQ(s.w.secrets->ObserveUnattendedSecret().State, pairing::UnattendedSecretState::kAbsent);
}

}  // namespace
}  // namespace kiv::p2p::hostadapter

namespace kiv::p2p::hostadapter {
namespace {

using namespace testing;
using S = PolicyLoopState;
using E = PolicyLoopEvent;

TEST(PolicyLoopStates, RandomEventSequencesKeepTheLoopsInvariants) {
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  const E events[] = {E::kRun, E::kDialled, E::kDialFailed, E::kAttachDone, E::kAttachFailed,
                      E::kIdleEnded, E::kBackOff, E::kWaited, E::kEnd};
  std::set<S> seen;
  for (int run = 0; run < 200; ++run) {
    S s = S::kCreated;
    bool ran = false;
    for (int i = 0; i < 60; ++i) {
      const E e = events[rng() % std::size(events)];
      const std::optional<S> to = NextPolicyLoopState(s, e);
      if (!to) continue;
      seen.insert(*to);
      // Run happens once, first; nothing leaves Ended; Attached only after an attach; a dial
      // begins only after Run or a completed wait; the end comes only between cycles.
      EXPECT_EQ(e == E::kRun, s == S::kCreated);
      EXPECT_NE(s, S::kEnded);
      if (*to == S::kAttached) {
        EXPECT_EQ(s, S::kAttaching);
      }
      if (*to == S::kDialling) {
        EXPECT_TRUE(s == S::kCreated || s == S::kBackingOff);
      }
      if (*to == S::kEnded) {
        EXPECT_TRUE(s == S::kDisconnected || s == S::kBackingOff);
      }
      if (*to == S::kBackingOff) {
        EXPECT_EQ(s, S::kDisconnected);
      }
      ran = ran || e == E::kRun;
      s = *to;
    }
    EXPECT_TRUE(ran || s == S::kCreated);
  }
  EXPECT_EQ(seen.size(), 6u);  // every state but Created is entered
  for (E e : events) EXPECT_FALSE(NextPolicyLoopState(S::kEnded, e));
}

// A seeded run of the real loop against a service that behaves at random on each dial (refused,
// a bad first frame, an attach then a cut, an attach then a repeated push, an attach then
// silence) and an owner acting at random (actions the script need not answer): the loop's trace follows the table, its waits follow
// the back-off rule, every owner answer is one the loop can give in its state.
TEST(PolicyLoopStates, ASeededRunOfTheLoopFollowsTheTable) {
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  SessionWorld w("seeded");
  constexpr int kDials = 16;
  {
    std::lock_guard lock(w.dialer->mu);
    for (int i = 0; i < kDials; ++i) w.dialer->script.push_back(rng() % 4 == 0);
  }
  std::vector<bool> failing;
  {
    std::lock_guard lock(w.dialer->mu);
    failing = w.dialer->script;
  }
  std::vector<int> behaviour;
  for (int i = 0; i < kDials; ++i) behaviour.push_back(static_cast<int>(rng() % 4));
  w.Start();
  std::atomic<bool> done{false};
  std::vector<ownerauth::Event> answers;
  std::thread owner([&, r = std::mt19937(seed + 1)]() mutable {
    // Actions that never talk to the service here (the script answers only attaches).
    const char* actions[] = {"rotate", "bogus", "status"};
    while (!done) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 5ms);
      answers.push_back(w.session->HandleOwnerAction(ctx, actions[r() % 3], nullptr));
    }
  });
  struct Joined {
    std::atomic<bool>& done;
    std::thread& t;
    ~Joined() {
      done = true;
      if (t.joinable()) t.join();
    }
  } joined{done, owner};
  std::uint64_t revision = 9;
  int channel = 0;
  for (int dial = 0; dial < kDials; ++dial) {
    if (failing[dial]) continue;
    FakeDuplex* ch = w.dialer->Channel(channel++);
    ASSERT_NE(ch, nullptr);
    switch (behaviour[dial]) {
      case 0:  // a cut frame: the attach fails
        ch->Push(w.service.Required(revision).substr(0, 20));
        break;
      case 1:
        ASSERT_NE(w.AttachRequired(channel - 1, revision), nullptr);
        ch->Close();
        break;
      case 2:
        ASSERT_NE(w.AttachRequired(channel - 1, revision), nullptr);
        ch->Push(w.service.Required(revision));  // the same revision again ends the channel
        break;
      default:
        ASSERT_NE(w.AttachRequired(channel - 1, revision), nullptr);
        ASSERT_TRUE(w.AdvanceUntil([&] { return ch->closed.Fired(); }, 1s))
            << PolicyLoopStateName(w.session->LoopState()) << " " << w.StatusText() << " " << w.clock.PendingTimers();
        break;
    }
    ASSERT_TRUE(Eventually([&] { return ch->closed.Fired(); }))
        << "dial " << dial << " behaviour " << behaviour[dial] << " at " << PolicyLoopStateName(w.session->LoopState());
  }
  ASSERT_TRUE(Eventually([&] { return w.dialer->dials.load() > kDials; }));
  done = true;
  owner.join();
  w.Stop();
  // The trace follows the table from Created to Ended.
  const std::vector<S> trace = w.session->LoopTrace();
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.front(), S::kDialling);
  EXPECT_EQ(trace.back(), S::kEnded);
  S at = S::kCreated;
  const E events[] = {E::kRun, E::kDialled, E::kDialFailed, E::kAttachDone, E::kAttachFailed,
                      E::kIdleEnded, E::kBackOff, E::kWaited, E::kEnd};
  int attached_cycles = 0;
  for (S next : trace) {
    bool legal = false;
    for (E e : events) legal = legal || NextPolicyLoopState(at, e) == next;
    EXPECT_TRUE(legal) << PolicyLoopStateName(at) << " -> " << PolicyLoopStateName(next);
    attached_cycles += next == S::kAttached ? 1 : 0;
    at = next;
  }
  int want_attached = 0;
  for (int i = 0; i < kDials; ++i) want_attached += !failing[i] && behaviour[i] != 0 ? 1 : 0;
  EXPECT_EQ(attached_cycles, want_attached);
  // Each wait is 1 s after a cycle that attached, else double the last, at most 30 s.
  std::vector<Duration> waits;
  {
    std::lock_guard lock(w.mu);
    waits = w.waits;
  }
  std::vector<Duration> expected;
  Duration delay = 1s;
  bool attached_before = false;
  for (S s : trace) {
    if (s == S::kAttached) attached_before = true;
    if (s != S::kBackingOff) continue;
    if (attached_before) delay = 1s;
    expected.push_back(delay);
    delay = std::min<Duration>(2 * delay, 30s);
    attached_before = false;
  }
  EXPECT_EQ(waits, expected);
  const std::set<std::pair<std::string, std::string>> allowed = {
      {"refused", "offline"},    {"refused", "busy"},         {"refused", "disconnected"}, {"done-local", ""},
      {"done", ""},              {"refused", "bad-request"},  {"refused", "not-off"},      {"failed", "disconnected"},
      {"refused", "not-required"}};
  for (const ownerauth::Event& e : answers) {
    EXPECT_EQ(e.V, 1);
    EXPECT_EQ(e.Type, "owner-action-result");
    if (e.PolicyState) continue;  // "status"
    EXPECT_TRUE(allowed.count({e.Outcome.value_or(""), e.Reason.value_or("")})) << e.Outcome.value_or("") << "/"
                                                                               << e.Reason.value_or("");
  }
  EXPECT_EQ(w.session->AttachedDigest(), "");
}

}  // namespace
}  // namespace kiv::p2p::hostadapter

namespace kiv::p2p::hostadapter {
namespace {

using namespace testing;

// The first state the service sends decides the attach.
TEST(PolicyAttach, TheFirstStateDecidesTheAttach) {
  struct Row {
    const char* name;
    std::function<ruri::PolicyStateSnapshot()> first;
    bool attaches;
  };
  const Row rows[] = {
      {"required", [] { return Service::RequiredValue(9); }, true},
      {"pending off",
       [] {
         ruri::PolicyStateSnapshot v = Service::RequiredValue(9);
         v.State = "pending-off";
         v.TransactionDigest = std::string(golden::kTransactionDigest);
         v.RelaxationExpiresAt = golden::kNow + 60;
         v.PasswordGeneration = 1;
         v.KdfSaltBase64 = std::string(golden::kSalt);
         return v;
       },
       false},
      {"another host's required",
       [] {
         ruri::PolicyStateSnapshot v = Service::RequiredValue(9);
         v.HostID = "0000000000000000000000000000000a";
         return v;
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SessionWorld w(std::string("first-") + std::to_string(&row - rows));
    w.Start();
    FakeDuplex* ch = w.dialer->Channel(0);
    ASSERT_NE(ch, nullptr);
    ch->Push(w.service.State(row.first()));
    if (row.attaches) {
      auto meta = Service::Read(ch->Take());
      ASSERT_TRUE(meta);
      EXPECT_EQ(meta->kind, control::kKindMetadata);
      ch->Push(w.service.Result(*meta, "stored", 9));
      EXPECT_TRUE(Eventually([&] { return w.session->LoopState() == PolicyLoopState::kAttached; }));
      EXPECT_EQ(w.store->Availability().Status, ruri::PolicyStatus::kReadyRequired);
    } else {
      EXPECT_TRUE(Eventually([&] { return ch->closed.Fired(); }));
      EXPECT_TRUE(ch->Idle());  // nothing reported, no metadata
      EXPECT_FALSE(w.store->Availability().Snapshot.has_value());
      EXPECT_EQ(w.ready_calls.load(), 0);
    }
  }
}

TEST(PolicyAttach, PushesAndConflictsWhileAttached) {
  SessionWorld w("pushes");
  ASSERT_TRUE(w.secrets->Set());
  ASSERT_TRUE(w.secrets->Clear());  // absent at generation 2
  w.Start();
  FakeDuplex* ch = w.dialer->Channel(0);
  ASSERT_NE(ch, nullptr);
  ch->Push(w.service.Required(9));
  auto report = Service::Read(ch->Take());
  ASSERT_TRUE(report);
  EXPECT_EQ(*report->body.Find("value")->Find("state")->if_string(), "absent");
  // A conflict on an absent report is swallowed (here at attach, with the tolerate flag).
  ch->Push(w.service.Result(*report, "conflict", 9));
  auto meta = Service::Read(ch->Take());
  ASSERT_TRUE(meta);
  ch->Push(w.service.Result(*meta, "stored", 9));
  ASSERT_TRUE(Eventually([&] { return w.session->LoopState() == PolicyLoopState::kAttached; }));
  // A push answered with a conflict on the fresh absent report is swallowed too.
  ch->Push(w.service.Required(10));
  auto again = Service::Read(ch->Take());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, control::kKindPasswordObservation);
  ch->Push(w.service.Result(*again, "conflict", 10));
  // The channel stays: a later push is still taken.
  ch->Push(w.service.Required(11));
  auto third = Service::Read(ch->Take());
  ASSERT_TRUE(third);
  ch->Push(w.service.Result(*third, "stored", 11));
  EXPECT_TRUE(Eventually([&] { return HeldRevision(*w.store) == 11; }));
  EXPECT_FALSE(ch->closed.Fired());
  // A REQUIRED instead of the result of an absent report: installed, and its conflict swallowed.
  ch->Push(w.service.Required(12));
  auto fourth = Service::Read(ch->Take());
  ASSERT_TRUE(fourth);
  ch->Push(w.service.Required(13));
  EXPECT_TRUE(Eventually([&] { return HeldRevision(*w.store) == 13; }));
  w.Advance(100ms);
  EXPECT_FALSE(ch->closed.Fired());
  // The same answer to a present report is a conflict that ends the channel.
  ASSERT_TRUE(w.secrets->Set());
  ch->Push(w.service.Required(14));
  auto fifth = Service::Read(ch->Take());
  ASSERT_TRUE(fifth);
  EXPECT_EQ(*fifth->body.Find("value")->Find("state")->if_string(), "set");
  ch->Push(w.service.Required(15));
  EXPECT_TRUE(Eventually([&] { return ch->closed.Fired(); }));
  EXPECT_EQ(HeldRevision(*w.store), 15u);
}

}  // namespace
}  // namespace kiv::p2p::hostadapter

namespace kiv::p2p::hostadapter {
namespace {

using namespace testing;

// An attached session that completed an off ceremony: confirmed OFF at revision 10.
struct Off : Served {
  explicit Off(const std::string& name) : Served(name) {
    ownerauth::Event result;
    std::thread owner([&] { result = w.session->HandleOwnerAction(Context::Background(), "off", nullptr); });
    EXPECT_TRUE(ServeOff(w.service, ch, 9));
    owner.join();
    EXPECT_EQ(result.Outcome, "done");
  }
};

TEST(PolicyOffWatch, OffNoLongerShownOnTheServingSideIsTightenedAtOnce) {
  Off s("watch");
  ASSERT_EQ(s.w.store->Availability().Status, ruri::PolicyStatus::kReadyOff);
  // The password changes behind the policy: the serving view no longer shows this OFF.
  ASSERT_TRUE(s.w.secrets->Rotate());
  std::optional<HostFrame> tighten;
  auto took = s.w.AdvanceUntil([&] {
    if (!tighten) tighten = Service::Read(s.ch->Take(1ms));
    return tighten.has_value();
  });
  ASSERT_TRUE(took.has_value());
  EXPECT_LE(*took, 1s);  // within a few ticks (the loop may lag a few steps behind the clock)
  EXPECT_EQ(tighten->kind, control::kKindTighten);
  EXPECT_EQ(s.w.secrets->ObserveUnattendedSecret().State, pairing::UnattendedSecretState::kAbsent);
  s.ch->Push(s.w.service.Result(*tighten, "stored", 11));
  s.ch->Push(s.w.service.Required(11));
  auto absent = Service::Read(s.ch->Take());
  ASSERT_TRUE(absent);
  s.ch->Push(s.w.service.Result(*absent, "stored", 11));
  ASSERT_TRUE(Eventually([&] { return s.w.store->Availability().Status == ruri::PolicyStatus::kReadyRequired; }));
  EXPECT_EQ(HeldRevision(*s.w.store), 11u);
  EXPECT_FALSE(s.ch->closed.Fired());
}

TEST(PolicyOffWatch, TheRequiredAnsweringATightenMustBeTheNextRevision) {
  struct Row {
    const char* name;
    std::uint64_t answer;
    std::optional<std::string> reason;  // of the require; none for "done"
    std::uint64_t held;                 // the revision stored afterwards
  };
  const Row rows[] = {
      {"the next revision", 11, std::nullopt, 11},
      {"one beyond: installed, and a conflict", 12, "server-conflict", 12},
      {"not above the held one: refused, nothing installed", 10, "verification-failed", 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Off s(std::string("await-") + std::to_string(row.answer));
    ownerauth::Event required;
    std::thread owner([&] { required = s.w.session->HandleOwnerAction(Context::Background(), "require", nullptr); });
    auto tighten = Service::Read(s.ch->Take());
    ASSERT_TRUE(tighten);
    s.ch->Push(s.w.service.Result(*tighten, "stored", 11));
    s.ch->Push(s.w.service.Required(row.answer));
    if (!row.reason) {
      auto absent = Service::Read(s.ch->Take());
      ASSERT_TRUE(absent);
      s.ch->Push(s.w.service.Result(*absent, "stored", 11));
    }
    owner.join();
    EXPECT_EQ(required, OwnerResult(row.reason ? "failed" : "done", row.reason.value_or("")));
    EXPECT_EQ(s.w.store->RecordForTest().Snapshot.Value.PolicyRevision, row.held);
    EXPECT_EQ(s.ch->closed.Fired(), row.reason.has_value());
  }
}

}  // namespace
}  // namespace kiv::p2p::hostadapter

namespace kiv::p2p::hostadapter {
namespace {

std::string ReadStatusText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The status texts against an independent generator (testdata/status_text_golden.py), and the
// store's confirmed OFF digest asked only when the warning can apply.
TEST(PolicyStatusText, MatchesTheIndependentGenerator) {
  const std::string text = ReadStatusText(std::string(KIV_HOSTADAPTER_TESTDATA) + "/status_text_golden.json");
  ASSERT_FALSE(text.empty()) << "golden file missing";
  const boost::json::array cases = boost::json::parse(text).at("status").as_array();
  ASSERT_EQ(cases.size(), 540u);
  const ruri::PolicyStatus statuses[] = {ruri::PolicyStatus::kUnavailable,   ruri::PolicyStatus::kPendingTighten,
                                         ruri::PolicyStatus::kPendingOff,    ruri::PolicyStatus::kAbsentNew,
                                         ruri::PolicyStatus::kReadyRequired, ruri::PolicyStatus::kReadyOff};
  const pairing::UnattendedSecretState secrets[] = {pairing::UnattendedSecretState::kUnavailable,
                                                    pairing::UnattendedSecretState::kAbsent,
                                                    pairing::UnattendedSecretState::kPresent};
  int warned = 0;
  for (const boost::json::value& v : cases) {
    const boost::json::object& c = v.as_object();
    ruri::PolicyAvailability a;
    const std::string status = boost::json::value_to<std::string>(c.at("status"));
    bool found = false;
    for (ruri::PolicyStatus s : statuses) {
      if (ruri::PolicyStatusWord(s) == status) a.Status = s, found = true;
    }
    ASSERT_TRUE(found) << status;
    a.StateDigest = boost::json::value_to<std::string>(c.at("stateDigest"));
    pairing::UnattendedSecretSnapshot secret;
    const std::string state = boost::json::value_to<std::string>(c.at("secret"));
    found = false;
    for (pairing::UnattendedSecretState s : secrets) {
      if (pairing::UnattendedSecretStateName(s) == state) secret.State = s, found = true;
    }
    ASSERT_TRUE(found) << state;
    secret.PasswordGeneration = std::stoull(boost::json::value_to<std::string>(c.at("generation")));
    const std::string delivered = boost::json::value_to<std::string>(c.at("delivered"));
    std::optional<std::string> confirmed;
    if (!c.at("confirmedOff").is_null()) confirmed = boost::json::value_to<std::string>(c.at("confirmedOff"));
    int asked = 0;
    const std::string got = PolicyStatusText(a, secret, c.at("attached").as_bool(), delivered, [&] {
      asked++;
      return confirmed;
    });
    const std::string want = boost::json::value_to<std::string>(c.at("text"));
    EXPECT_EQ(got, want);
    EXPECT_EQ(asked, a.Status == ruri::PolicyStatus::kReadyOff && delivered != a.StateDigest ? 1 : 0) << want;
    if (want.ends_with("rotate")) warned++;
  }
  EXPECT_EQ(warned, 36);
}

TEST(PolicyStatusText, TheGoldenFileIsTheGeneratorsOutput) {
  const std::string dir = KIV_HOSTADAPTER_TESTDATA;
  const std::string out = ::testing::TempDir() + "status_text_golden.json";
  const std::string command = "/usr/bin/python3 " + dir + "/status_text_golden.py " + out;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string made = ReadStatusText(out);
  EXPECT_FALSE(made.empty());
  EXPECT_EQ(made, ReadStatusText(dir + "/status_text_golden.json"));
  std::remove(out.c_str());
}

}  // namespace
}  // namespace kiv::p2p::hostadapter
