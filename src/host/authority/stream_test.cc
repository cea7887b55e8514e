// Scenarios of Stream mode: unattended Stream start, transitions and their back-off, the secure
// notice budget, admission, the device revoke ceremony and the update fence.
#include <gtest/gtest.h>

#include "host/authority/authority.h"
#include "host/authority/fixture_testing.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"

using namespace std::chrono_literals;

namespace kiv::host::authority {

using machineservice::Instance;
using machineservice::SASResult;
using streamtypes::DesktopClass;
using streamtypes::SecureNoticeEvidence;
using streamtypes::kDesktopSecure;

namespace {

using machineservice::ErrAuthorityRefused;
using machineservice::IPCCheckOf;
using machineservice::Peer;
using machineservice::Role;
using streamtypes::StreamConsoleSnapshot;
using testing::AttendedStreamPolicy;
using testing::AuthorityFixture;
using testing::FakeTransaction;
using testing::NativePolicy;
using testing::UnattendedPolicy;

class StreamTest : public AuthorityFixture {
 protected:
  const Instance agent{300, 3000};
  const Instance sensor{400, 4000};
  const Instance notice{500, 5000};
  uint64_t tracker = 0;

  Peer OwnerPeer() {
    Peer p;
    p.Identity = owner;
    p.roles = {Role::Operator};
    return p;
  }

  StreamConsoleSnapshot Snap(DesktopClass desktop, Time at, streamtypes::StreamConsoleState state =
                                                                streamtypes::kConsoleStateUnlocked) {
    StreamConsoleSnapshot s;
    s.facts.session = 1;
    s.facts.state = state;
    s.facts.logon = 1234;
    s.facts.userTag[0] = 7;
    s.generation = ++tracker;
    s.observedAt = at;
    s.desktop = desktop;
    s.sensor = sensor;
    return s;
  }
  StreamConsoleSnapshot Absent(Time at) {
    StreamConsoleSnapshot s;
    s.facts = streamtypes::AbsentConsoleFacts();
    s.generation = ++tracker;
    s.observedAt = at;
    return s;
  }

  // Unattended consent committed, runtime attached, the unattended generation started and
  // serving the default desktop with the agent ready and an acknowledged lease.
  void ServeUnattended(DesktopClass desktop = kDesktopDefault) {
    Make(UnattendedPolicy());
    ASSERT_TRUE(a->CommitUnattendedStream(ctx, OwnerPeer()).has_value());
    ASSERT_TRUE(a->Attach(runtime).has_value());
    ASSERT_TRUE(a->StartUnattendedStream(ctx, OwnerPeer()).has_value());
    EXPECT_EQ(a->LockState(), "WAIT_CONSOLE");
    EXPECT_TRUE(a->UnattendedStreamIntent());
    a->ObserveStreamStandby(std::nullopt, Snap(desktop, Now()));
    ASSERT_TRUE(a->StreamAcquired(runtime, agent, Req(kModeStream)).has_value());
    auto lease = a->IssueCurrent(runtime, Now(), true, true, Req());
    ASSERT_TRUE(lease.has_value()) << lease.error().Text();
    ASSERT_TRUE(a->Acknowledge(runtime, Gen(), lease->sequence, Now()).has_value());
  }

  // Observes the serving snapshot again now and renews the lease, as the broker keeps doing.
  void Keep() {
    StreamConsoleSnapshot s = a->StreamPreparation(runtime, Now(), Req(kModeStream)).serving_observation;
    s.observedAt = Now();
    a->ObserveStreamStandby(std::nullopt, s);
    auto lease = a->IssueCurrent(runtime, Now(), true, true, Req());
    if (lease) {
      EXPECT_TRUE(a->Acknowledge(runtime, Gen(), lease->sequence, Now()).has_value());
    }
  }

  // Native-RDP sharing with an acknowledged lease, and an update transaction prepared under its
  // policy revision.
  FakeTransaction ServeNativeForAnUpdate() {
    Make(NativePolicy());
    StartNative();
    BindAndProve();
    LeaseAndAck();
    FakeTransaction tx;
    tx.revision = a->GetSnapshot().Revision;
    return tx;
  }

  // A transition to a new console snapshot, fenced, retired and with the connector drained.
  void TransitionRetiredAndDrained() {
    a->ObserveStreamStandby(std::nullopt, Snap(kDesktopSecure, Now()));
    ASSERT_TRUE(a->StreamTransitionPending());
    ASSERT_TRUE(a->RetireStreamTransition().has_value());
    ASSERT_TRUE(a->DrainAcknowledged(runtime, Gen(), true, a->GetSnapshot().Epoch).has_value());
  }
};

TEST_F(StreamTest, UnattendedTransitionRetiresAndCompletes) {
  ServeUnattended();
  uint64_t old_generation = Gen();
  size_t fences = effects.fences.size();
  a->ObserveStreamStandby(std::nullopt, Snap(kDesktopSecure, Now()));
  Snapshot s = a->GetSnapshot();
  EXPECT_EQ(s.Phase, "stream-transition");
  EXPECT_FALSE(s.Serving);
  EXPECT_EQ(s.Generation, old_generation + 1);
  EXPECT_EQ(a->LockState(), "STREAM_TRANSITION");
  EXPECT_EQ(effects.fences.size(), fences + 1);
  EXPECT_TRUE(a->BeginStreamTransition()) << "a second begin finds the pending one";
  EXPECT_EQ(Gen(), old_generation + 1);

  EXPECT_FALSE(a->CompleteStreamTransition(runtime, Now(), Snap(kDesktopSecure, Now())).has_value())
      << "not retired yet";
  ASSERT_TRUE(a->RetireStreamTransition().has_value());
  EXPECT_EQ(effects.generation_reaps, std::vector<uint64_t>{old_generation});
  EXPECT_TRUE(a->RetireStreamTransition().has_value());
  EXPECT_EQ(effects.generation_reaps.size(), 1u) << "retired once";
  EXPECT_TRUE(a->StreamRetirementConfirmed(runtime, old_generation));
  EXPECT_FALSE(a->StreamRetirementConfirmed(runtime, old_generation + 1));
  ASSERT_TRUE(a->DrainAcknowledged(runtime, Gen(), true, a->GetSnapshot().Epoch).has_value());

  // A completion that finds no console waits without a deadline.
  EXPECT_FALSE(a->CompleteStreamTransition(runtime, Now(), Absent(Now())).has_value());
  auto sig = a->StreamClientSignal(runtime, Now(), StreamSignalRequest{Req(kModeStream), ID16{1}});
  EXPECT_FALSE(sig.has_value());
  Advance(120s);
  a->Tick(Now());
  EXPECT_TRUE(a->StreamTransitionPending()) << "no attempt is counted while waiting for a console";
  ASSERT_TRUE(a->CompleteStreamTransition(runtime, Now(), Snap(kDesktopSecure, Now())).has_value());
  EXPECT_EQ(a->LockState(), "ON_SECURE_STREAM");
  EXPECT_TRUE(a->GetSnapshot().Serving);
  EXPECT_EQ(Phase(), "notification-blocked");
}

TEST_F(StreamTest, CompletionOnTheDefaultDesktopAwaitsALogonProof) {
  ServeUnattended();
  TransitionRetiredAndDrained();
  ASSERT_TRUE(a->CompleteStreamTransition(runtime, Now(), Snap(kDesktopDefault, Now())).has_value());
  EXPECT_EQ(a->LockState(), "WAIT_BADGE");
  EXPECT_TRUE(a->FirstPublicationPending());
}

TEST_F(StreamTest, FailedAttemptsBackOffOneFiveThirtyThirty) {
  const Duration backoffs[] = {1s, 5s, 30s, 30s};
  for (int k = 1; k <= 4; ++k) {
    ServeUnattended();
    TransitionRetiredAndDrained();
    Time deadline = Now() + 30s;
    Time restart;
    for (int i = 0; i < k; ++i) {
      a->Tick(deadline - 1ms);
      a->Tick(deadline);
      restart = deadline + backoffs[i];
      deadline = restart + 30s;
    }
    EXPECT_FALSE(a->CompleteStreamTransition(runtime, restart - 1ms, Snap(kDesktopDefault, restart - 1ms)).has_value())
        << "attempt " << k;
    EXPECT_TRUE(a->CompleteStreamTransition(runtime, restart, Snap(kDesktopDefault, restart)).has_value())
        << "attempt " << k;
    runner.RunAll();
  }
}

TEST_F(StreamTest, SecureDesktopNeedsTheNoticeAfterItsStartupWindow) {
  ServeUnattended(kDesktopSecure);
  EXPECT_TRUE(a->GetSnapshot().Serving);
  for (int i = 0; i < 3; ++i) {
    Advance(3s);
    Keep();
    a->Tick(Now());
  }
  EXPECT_TRUE(a->BackendAllowed(runtime, Gen(), Now())) << "within the notice's start-up window";
  ExpectTransitionAfter(1s, "no notice within 10 s ends this generation");
}

TEST_F(StreamTest, SecureDesktopServesWhileTheNoticeIsEvident) {
  ServeUnattended(kDesktopSecure);
  Snapshot s = a->GetSnapshot();
  SecureNoticeEvidence ev;
  ev.binding.Boot = s.Epoch;
  ev.binding.Generation = s.Generation;
  ev.binding.Console = a->StreamPreparation(runtime, Now(), Req(kModeStream)).serving_observation;
  ev.binding.Count = 1;
  ev.helper = notice;
  ev.at = Now();
  SecureNoticeEvidence wrong = ev;
  wrong.binding.Generation += 1;
  EXPECT_FALSE(a->SecureStreamVisible(wrong).has_value());
  ASSERT_TRUE(a->SecureStreamVisible(ev).has_value());
  for (int i = 0; i < 3; ++i) {
    Advance(3s);
    Keep();
    a->Tick(Now());
  }
  EXPECT_FALSE(a->StreamTransitionPending()) << "evidence held: the start-up clock is gone";
  EXPECT_TRUE(a->BackendAllowed(runtime, Gen(), Now()));
  Advance(999ms);
  EXPECT_TRUE(a->BackendAllowed(runtime, Gen(), Now())) << "9.999 s after the last paint";
  Advance(1ms);
  EXPECT_FALSE(a->BackendAllowed(runtime, Gen(), Now())) << "stale evidence: the secure desktop is not served";
  EXPECT_FALSE(a->IssueCurrent(runtime, Now(), true, true, Req()).has_value());
}

TEST_F(StreamTest, UnattendedStartupClocks) {
  Make(UnattendedPolicy());
  ASSERT_TRUE(a->CommitUnattendedStream(ctx, OwnerPeer()).has_value());
  ASSERT_TRUE(a->Attach(runtime).has_value());
  ASSERT_TRUE(a->StartUnattendedStream(ctx, OwnerPeer()).has_value());
  // No console observation for 30 s: the generation is restarted rather than stopped.
  ExpectTransitionAfter(30s);
}

TEST_F(StreamTest, AgentStartupBudget) {
  Make(UnattendedPolicy());
  ASSERT_TRUE(a->CommitUnattendedStream(ctx, OwnerPeer()).has_value());
  ASSERT_TRUE(a->Attach(runtime).has_value());
  ASSERT_TRUE(a->StartUnattendedStream(ctx, OwnerPeer()).has_value());
  a->ObserveStreamStandby(std::nullopt, Snap(kDesktopDefault, Now()));
  for (int i = 0; i < 2; ++i) {
    Advance(8s);
    a->ObserveStreamStandby(std::nullopt, [&] {
      StreamConsoleSnapshot s = a->StreamPreparation(runtime, Now(), Req(kModeStream)).serving_observation;
      s.observedAt = Now();
      return s;
    }());
  }
  ExpectTransitionAfter(9s, "25 s without the agent");
}

TEST_F(StreamTest, UserStopEndsUnattendedAndClearsConsent) {
  ServeUnattended();
  OFFCause cause;
  cause.Path = "broker-stop-control";
  ASSERT_TRUE(a->StopWithCause(false, cause).has_value());
  DrainAndSettle();
  EXPECT_EQ(Phase(), "off");
  EXPECT_EQ(store.Last().StreamConsentVersion, 0u);
  EXPECT_TRUE(store.Last().UnattendedStream);
  EXPECT_FALSE(a->RecoveryPending());
}

TEST_F(StreamTest, LeaseExpiryRestartsUnattendedOncePerGeneration) {
  ServeUnattended();
  uint64_t generation = Gen();
  Advance(5s);
  a->Tick(Now());
  EXPECT_TRUE(a->StreamTransitionPending());
  EXPECT_EQ(Gen(), generation + 1);
  OFFCause again;
  again.Path = "lease-expired";
  EXPECT_TRUE(a->stopTransitionWithCauseAt(false, {}, generation, false, Now(), again, std::nullopt));
  EXPECT_EQ(Gen(), generation + 1);
}

TEST_F(StreamTest, CommitAndStartRefusals) {
  Make(AttendedStreamPolicy());
  EXPECT_FALSE(a->CommitUnattendedStream(ctx, OwnerPeer()).has_value()) << "the scope must already be unattended";
  Make(UnattendedPolicy());
  Peer stranger;
  stranger.Identity = other;
  stranger.roles = {Role::Operator};
  EXPECT_FALSE(a->CommitUnattendedStream(ctx, stranger).has_value());
  Peer agent_peer = OwnerPeer();
  agent_peer.roles.Set(Role::Agent);
  EXPECT_FALSE(a->CommitUnattendedStream(ctx, agent_peer).has_value());
  store.fail_commits = 1;
  EXPECT_FALSE(a->CommitUnattendedStream(ctx, OwnerPeer()).has_value());
  EXPECT_EQ(Phase(), "cleanup-uncertain");
  EXPECT_FALSE(a->CurrentPolicy().UnattendedStream);
}

TEST_F(StreamTest, StopBetweenCommitAndRelockRefusesTheStart) {
  Make(UnattendedPolicy());
  ASSERT_TRUE(a->CommitUnattendedStream(ctx, OwnerPeer()).has_value());
  ASSERT_TRUE(a->Attach(runtime).has_value());
  bool once = false;
  store.on_commit = [&](const Policy&) {
    if (once) return;
    once = true;
    OFFCause cause;
    cause.Path = "broker-stop-control";
    (void)a->StopWithCause(false, cause);
  };
  EXPECT_FALSE(a->StartUnattendedStream(ctx, OwnerPeer()).has_value());
  store.on_commit = nullptr;
  EXPECT_TRUE(a->CurrentPolicy().RunDirty);
  EXPECT_FALSE(a->GetSnapshot().Serving);
}

// A start or consent commit that fails starts nothing: the next stop, of whatever cause, completes
// at once without a drain, a fence or a reap, and sharing can start again.
TEST_F(StreamTest, StopAfterAFailedStartCommitCompletes) {
  struct Case {
    const char* name;
    std::function<Status()> start;
    bool unattended;  // the consent is committed first
  };
  const Case cases[] = {
      {"native start", [&] { return a->Start(ctx, kModeNativeRDP, false, owner); }, false},
      {"attended stream start", [&] { return a->StartAttendedStream(ctx, owner); }, false},
      {"unattended consent", [&] { return a->CommitUnattendedStream(ctx, OwnerPeer()); }, false},
      {"unattended start", [&] { return a->StartUnattendedStream(ctx, OwnerPeer()); }, true},
  };
  for (const Case& c : cases) {
    for (const char* path : {"authority-stop", "broker-runtime-exit"}) {
      SCOPED_TRACE(std::string(c.name) + " / " + path);
      Make(UnattendedPolicy());
      a->ReconcileObserved(std::nullopt, Facts(owner, true));
      if (c.unattended) {
        ASSERT_TRUE(a->CommitUnattendedStream(ctx, OwnerPeer()).has_value());
      }
      ASSERT_TRUE(a->Attach(runtime).has_value());
      Snapshot before = a->GetSnapshot();
      size_t fences = effects.fences.size();
      int reaps = effects.reaps;
      store.fail_commits = 1;
      EXPECT_FALSE(c.start().has_value());
      EXPECT_EQ(Phase(), "cleanup-uncertain");
      EXPECT_FALSE(a->Start(ctx, kModeNativeRDP, false, owner).has_value()) << "no start while parked";
      OFFCause cause;
      cause.Path = path;
      ASSERT_TRUE(a->StopWithCause(false, cause).has_value());
      Settle();
      EXPECT_EQ(Phase(), "off") << "nothing to drain or reap";
      EXPECT_EQ(Gen(), before.Generation);
      EXPECT_EQ(effects.fences.size(), fences);
      EXPECT_EQ(effects.reaps, reaps);
      EXPECT_EQ(store.Last().OffRevision, store.Last().Revision) << "the OFF was made durable";
      ASSERT_TRUE(a->Start(ctx, kModeNativeRDP, false, owner).has_value());
      EXPECT_TRUE(a->GetSnapshot().Serving);
      Settle();
    }
  }
}

// A fence that ends a generation with a Stream transition pending drops the transition: the
// generation the update completion resumes can be leased again.
TEST_F(StreamTest, UpdateFenceDropsThePendingStreamTransition) {
  ServeUnattended();
  a->ObserveStreamStandby(std::nullopt, Snap(kDesktopSecure, Now()));
  ASSERT_TRUE(a->StreamTransitionPending());
  FakeTransaction tx;
  tx.revision = a->GetSnapshot().Revision;
  ASSERT_TRUE(a->SuspendUpdate(ctx, tx).has_value());
  EXPECT_EQ(Phase(), "update-suspended");
  ASSERT_TRUE(a->CompleteUpdate(ctx, tx).has_value());
  ASSERT_TRUE(a->GetSnapshot().Serving) << "the unattended Stream resumes";
  EXPECT_EQ(Phase(), "notification-blocked");
  a->ObserveStreamStandby(std::nullopt, Snap(kDesktopDefault, Now()));
  ASSERT_TRUE(a->StreamAcquired(runtime, agent, Req(kModeStream)).has_value());
  auto lease = a->IssueCurrent(runtime, Now(), true, true, Req());
  ASSERT_TRUE(lease.has_value()) << lease.error().Text();
  // A failure of the resumed generation restarts it instead of being swallowed.
  uint64_t generation = Gen();
  OFFCause cause;
  cause.Path = "broker-runtime-exit";
  ASSERT_TRUE(a->StopWithCause(false, cause).has_value());
  EXPECT_TRUE(a->StreamTransitionPending());
  EXPECT_EQ(Gen(), generation + 1);
}

class AttendedTest : public StreamTest {
 protected:
  const std::string device = std::string(64, 'd');
  const std::string enrollment = "enrollment_0001-ab";
  const ID16 local{1, 1};
  const ID16 native{2, 2};

  void ServeAttended() {
    Make(AttendedStreamPolicy());
    a->ReconcileObserved(std::nullopt, Facts(owner, true));
    ASSERT_TRUE(a->Attach(runtime).has_value());
    ASSERT_TRUE(a->StartAttendedStream(ctx, owner).has_value());
    ASSERT_TRUE(a->StreamAcquired(runtime, agent, Req(kModeStream)).has_value());
    BindAndProve();
    LeaseAndAck();
  }
  Status Admit(const ID16& id, const Digest& digest) {
    return a->admitConnection(runtime, Now(), AdmitRequest{Req(kModeStream), id, digest});
  }
  DeviceCommand Remove() {
    DeviceCommand c;
    c.Generation = 1;
    c.RequestId = std::string(32, 'f');
    c.Action = "remove";
    c.Principal = "00000000-0000-0000-0000-000000000001:00000000-0000-0000-0000-000000000002";
    c.DeviceId = device;
    c.EnrollmentId = enrollment;
    c.ConfirmFingerprint = device;
    return c;
  }
};

TEST_F(AttendedTest, AdmissionAndConnectionLeases) {
  ServeAttended();
  Digest mine = EnrollmentDigest(device, enrollment);
  Digest theirs = EnrollmentDigest(std::string(64, 'e'), enrollment);
  ASSERT_TRUE(Admit(local, mine).has_value());
  EXPECT_FALSE(Admit(ID16{9}, theirs).has_value()) << "one live Stream connection at a time";
  EXPECT_FALSE(Admit(local, mine).has_value());
  std::array<Digest, 1> digests{mine};
  auto lease = a->StreamConnectionLease(runtime, digests, StreamLeaseRequest{Req(kModeStream), local, native});
  ASSERT_TRUE(lease.has_value());
  EXPECT_LE(*lease, Duration(5s));
  EXPECT_FALSE(a->StreamConnectionLease(runtime, digests, StreamLeaseRequest{Req(kModeStream), local, ID16{3}})
                   .has_value())
      << "the native binding never changes";
  std::array<Digest, 2> two{mine, mine};
  EXPECT_FALSE(a->StreamConnectionLease(runtime, two, StreamLeaseRequest{Req(kModeStream), local, native}).has_value());
  auto native_id = a->StreamNativeConnection(runtime, Req(kModeStream), local);
  ASSERT_TRUE(native_id.has_value());
  EXPECT_EQ(*native_id, native);
  auto sig = a->StreamClientSignal(runtime, Now(), StreamSignalRequest{Req(kModeStream), local});
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->State, "default");
  EXPECT_EQ(sig->Attendance, "attended");
  EXPECT_EQ(sig->ValidForMS, 250u);
  ASSERT_TRUE(a->ReleaseConnection(runtime, Req(kModeStream), local).has_value());
  EXPECT_FALSE(a->ReleaseConnection(runtime, Req(kModeStream), local).has_value()) << "retired once";
  EXPECT_TRUE(Admit(ID16{9}, theirs).has_value()) << "a new one after the first is retired";
}

TEST_F(AttendedTest, AdmissionTableIsBoundedPerGeneration) {
  Make(NativePolicy());
  a->ReconcileObserved(std::nullopt, Facts(owner, true));
  ASSERT_TRUE(a->Attach(runtime).has_value());
  ASSERT_TRUE(a->Start(ctx, kModeLocalVNC, false, owner).has_value());
  BindAndProve();
  LeaseAndAck();
  // Released local-VNC entries are retired and still count.
  for (uint32_t i = 1; i <= 1024; ++i) {
    ID16 id{};
    id[0] = static_cast<uint8_t>(i);
    id[1] = static_cast<uint8_t>(i >> 8);
    ASSERT_TRUE(a->admitConnection(runtime, Now(), AdmitRequest{Req(kModeLocalVNC), id, {}}).has_value()) << i;
    ASSERT_TRUE(a->ReleaseConnection(runtime, Req(kModeLocalVNC), id).has_value());
  }
  ID16 extra{0, 0, 9};
  EXPECT_FALSE(a->admitConnection(runtime, Now(), AdmitRequest{Req(kModeLocalVNC), extra, {}}).has_value());
  EXPECT_EQ(a->UpdateLiveCount(), 1024);
  // A proof 2 s old is too old for an admission at a usable console.
  ID16 late{0, 0, 10};
  EXPECT_FALSE(a->admitConnection(runtime, Now() + 2s, AdmitRequest{Req(kModeLocalVNC), late, {}}).has_value());
}

TEST_F(AttendedTest, DeviceRevokeCeremony) {
  ServeAttended();
  Digest mine = EnrollmentDigest(device, enrollment);
  ASSERT_TRUE(Admit(local, mine).has_value());
  const Instance caller{600, 6000};
  DeviceCommand bad = Remove();
  bad.ConfirmFingerprint = std::string(64, 'a');
  EXPECT_FALSE(a->BeginDeviceRevoke(caller, owner, bad, Now()).has_value());
  auto ticket = a->BeginDeviceRevoke(caller, owner, Remove(), Now());
  ASSERT_TRUE(ticket.has_value());
  EXPECT_EQ(ticket->Phase, "prepare");
  EXPECT_FALSE(a->BeginDeviceRevoke(caller, owner, Remove(), Now()).has_value()) << "one revoke in flight";
  EXPECT_FALSE(a->CommitDeviceRevoke(caller, owner, *ticket, Now()).has_value()) << "not authorized";
  ASSERT_TRUE(a->DeviceRevokeAgentHeld(Now()).has_value());
  EXPECT_FALSE(Admit(ID16{7}, EnrollmentDigest(std::string(64, 'e'), enrollment)).has_value())
      << "no admission while the removal holds the stream";
  ASSERT_TRUE(a->DeviceRevokePrepared(runtime, Now(), *ticket).has_value());
  EXPECT_TRUE(a->DeviceRevokeHoldReady());
  EXPECT_FALSE(a->AuthorizeDeviceRevoke(Instance{601, 6000}, owner, *ticket, Now()).has_value());
  ASSERT_TRUE(a->AuthorizeDeviceRevoke(caller, owner, *ticket, Now()).has_value());
  DeviceResult result;
  result.RequestId = ticket->Command.RequestId;
  EXPECT_FALSE(a->CompleteDeviceRevoke(runtime, Now(), *ticket, result).has_value()) << "a removal completes after commit";
  ASSERT_TRUE(a->CommitDeviceRevoke(caller, owner, *ticket, Now()).has_value());
  EXPECT_FALSE(a->RetireDeviceRevoke(*ticket).has_value()) << "committed but not completed";
  result.Error = "sync-pending";
  ASSERT_TRUE(a->CompleteDeviceRevoke(runtime, Now(), *ticket, result).has_value());
  auto [status_ticket, status_result] = a->DeviceRevokeStatus();
  ASSERT_TRUE(status_ticket && status_result);
  EXPECT_EQ(status_ticket->Phase, "completed");
  auto binding = a->RetireDeviceRevoke(*ticket);
  ASSERT_TRUE(binding.has_value());
  EXPECT_TRUE(SameRevoke(*binding, *ticket));
  EXPECT_FALSE(Admit(ID16{8}, mine).has_value()) << "the removed enrolment is barred";
  // Barred for the rest of the run, also in later generations.
  ASSERT_TRUE(a->Stop().has_value());
  DrainAndSettle();
  ASSERT_TRUE(a->StartAttendedStream(ctx, owner).has_value());
  ASSERT_TRUE(a->StreamAcquired(runtime, agent, Req(kModeStream)).has_value());
  BindAndProve();
  LeaseAndAck();
  EXPECT_FALSE(Admit(ID16{8}, mine).has_value());
  EXPECT_TRUE(Admit(ID16{8}, EnrollmentDigest(std::string(64, 'e'), enrollment)).has_value());
}

TEST_F(AttendedTest, DeviceRevokeRefusalsAndFailure) {
  ServeAttended();
  const Instance caller{600, 6000};
  ASSERT_TRUE(Admit(local, EnrollmentDigest(std::string(64, 'e'), enrollment)).has_value());
  EXPECT_FALSE(a->BeginDeviceRevoke(caller, owner, Remove(), Now()).has_value())
      << "another device's connection is live";
  ASSERT_TRUE(a->ReleaseConnection(runtime, Req(kModeStream), local).has_value());
  EXPECT_FALSE(a->BeginDeviceRevoke(caller, owner, Remove(), Now() + 2s).has_value()) << "the proof is 2 s old";
  auto ticket = a->BeginDeviceRevoke(caller, owner, Remove(), Now() + 1999ms);
  ASSERT_TRUE(ticket.has_value());
  ASSERT_TRUE(a->DeviceRevokeAgentHeld(Now()).has_value());
  ASSERT_TRUE(a->DeviceRevokePrepared(runtime, Now(), *ticket).has_value());
  ASSERT_TRUE(a->AuthorizeDeviceRevoke(caller, owner, *ticket, Now()).has_value());
  ASSERT_TRUE(a->CommitDeviceRevoke(caller, owner, *ticket, Now()).has_value());
  DeviceResult failed;
  failed.RequestId = ticket->Command.RequestId;
  failed.Error = "access-store";
  EXPECT_FALSE(a->CompleteDeviceRevoke(runtime, Now(), *ticket, failed).has_value());
  a->FailDeviceRevoke(*ticket);
  EXPECT_FALSE(a->GetSnapshot().Serving);
  Settle();
  EXPECT_EQ(effects.OffsWith("device-revoke-uncertain").size(), 1u);
}

// Failing a ticket that is no longer the revoke in flight (retired, or replaced by a later one)
// leaves Stream sharing alone; failing the current one stops it.
TEST_F(AttendedTest, FailingAStaleRevokeTicketStopsNothing) {
  ServeAttended();
  const Instance caller{600, 6000};
  auto first = a->BeginDeviceRevoke(caller, owner, Remove(), Now());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(a->RetireDeviceRevoke(*first).has_value());
  a->FailDeviceRevoke(*first);
  Settle();
  EXPECT_TRUE(a->GetSnapshot().Serving) << "a retired ticket is not the revoke in flight";
  EXPECT_TRUE(effects.OffsWith("device-revoke-uncertain").empty());

  DeviceCommand again = Remove();
  again.RequestId = std::string(32, 'e');
  auto second = a->BeginDeviceRevoke(caller, owner, again, Now());
  ASSERT_TRUE(second.has_value());
  a->FailDeviceRevoke(*first);
  Settle();
  EXPECT_TRUE(a->GetSnapshot().Serving) << "an earlier ticket does not fail the later revoke";
  EXPECT_TRUE(effects.OffsWith("device-revoke-uncertain").empty());

  a->FailDeviceRevoke(*second);
  Settle();
  EXPECT_FALSE(a->GetSnapshot().Serving);
  EXPECT_EQ(effects.OffsWith("device-revoke-uncertain").size(), 1u);
}


TEST_F(StreamTest, UpdateSuspendAndComplete) {
  FakeTransaction tx = ServeNativeForAnUpdate();
  uint64_t generation = Gen();
  uint64_t revision = tx.revision;
  ASSERT_TRUE(a->SuspendUpdate(ctx, tx).has_value());
  Snapshot fenced = a->GetSnapshot();
  EXPECT_EQ(fenced.Phase, "update-suspended");
  EXPECT_FALSE(fenced.Serving);
  EXPECT_EQ(fenced.Generation, generation + 1);
  EXPECT_EQ(fenced.Revision, revision) << "the suspend commit keeps the revision";
  EXPECT_EQ(effects.fences.back(), generation + 1);
  ASSERT_FALSE(effects.cancels.empty());
  EXPECT_EQ(effects.cancels.back().first, runtime);
  EXPECT_TRUE(store.Last().RunDirty);
  EXPECT_FALSE(a->Start(ctx, kModeNativeRDP, false, owner).has_value()) << "no start while fenced";
  EXPECT_FALSE(a->IssueCurrent(runtime, Now(), true, true, Req()).has_value());

  store.fail_commits = 1;
  EXPECT_FALSE(a->CompleteUpdate(ctx, tx).has_value());
  EXPECT_EQ(Phase(), "update-suspended");
  ASSERT_TRUE(a->CompleteUpdate(ctx, tx).has_value());
  Snapshot resumed = a->GetSnapshot();
  EXPECT_EQ(resumed.Revision, revision + 2) << "the complete commit and the restart's";
  EXPECT_TRUE(resumed.Serving) << "the owner at the console gets sharing back";
  EXPECT_EQ(resumed.Phase, "notification-blocked");
  EXPECT_FALSE(a->CompleteUpdate(ctx, tx).has_value()) << "no fence held";
}

// A stop that runs while the fence is held keeps its phase through the update's completion: no
// generation starts before that stop has finished.
TEST_F(StreamTest, UpdateCompletionLeavesARunningStopItsPhase) {
  FakeTransaction tx = ServeNativeForAnUpdate();
  ASSERT_TRUE(a->SuspendUpdate(ctx, tx).has_value());
  ASSERT_TRUE(a->Stop().has_value());
  Settle();
  uint64_t revision = a->GetSnapshot().Revision;
  ASSERT_TRUE(a->CompleteUpdate(ctx, tx).has_value());
  EXPECT_EQ(a->GetSnapshot().Revision, revision + 1) << "the fence is lifted";
  EXPECT_EQ(Phase(), "stopping");
  EXPECT_FALSE(a->Start(ctx, kModeNativeRDP, false, owner).has_value()) << "the stop has not finished";
  DrainAndSettle();
  EXPECT_EQ(Phase(), "off");
  ASSERT_TRUE(a->Start(ctx, kModeNativeRDP, false, owner).has_value());
}

TEST_F(StreamTest, UpdateFenceRefusals) {
  Make(NativePolicy());
  StartNative();
  ASSERT_TRUE(a->Stop().has_value());
  FakeTransaction tx;
  tx.revision = a->GetSnapshot().Revision;
  EXPECT_FALSE(a->SuspendUpdate(ctx, tx).has_value()) << "stopping";
  DrainAndSettle();
  tx.revision = a->GetSnapshot().Revision;
  tx.resume = false;
  EXPECT_FALSE(a->SuspendUpdate(ctx, tx).has_value());
  tx.resume = true;
  tx.revision += 1;
  EXPECT_FALSE(a->SuspendUpdate(ctx, tx).has_value());
  tx.revision -= 1;
  ASSERT_TRUE(a->SuspendUpdate(ctx, tx).has_value());
  tx.resume = false;
  uint64_t revision = a->GetSnapshot().Revision;
  ASSERT_TRUE(a->CompleteUpdate(ctx, tx).has_value());
  EXPECT_EQ(a->GetSnapshot().Revision, revision + 1) << "the revision rises even when nothing restarts";
  EXPECT_FALSE(a->GetSnapshot().Serving);

  Make(NativePolicy());
  a->EnterUpdateValidation();
  EXPECT_EQ(Phase(), "update-validation");
  a->ReconcileObserved(std::nullopt, Facts(owner, true));
  ASSERT_TRUE(a->Attach(runtime).has_value());
  EXPECT_FALSE(a->Start(ctx, kModeNativeRDP, false, owner).has_value());
}

}  // namespace
}  // namespace kiv::host::authority

namespace kiv::host::authority {
namespace {

class SASTest : public StreamTest {};

TEST_F(SASTest, DispatchDecisions) {
  Make(AttendedStreamPolicy());
  a->ReconcileObserved(std::nullopt, Facts(owner, true));
  ASSERT_TRUE(a->Attach(runtime).has_value());
  ASSERT_TRUE(a->StartAttendedStream(ctx, owner).has_value());
  ASSERT_TRUE(a->StreamAcquired(runtime, agent, Req(kModeStream)).has_value());
  BindAndProve();
  LeaseAndAck();
  const ID16 local{1};
  const ID16 native{2};
  Digest digest = EnrollmentDigest(std::string(64, 'd'), "enrollment_0001-ab");
  ASSERT_TRUE(a->admitConnection(runtime, Now(), AdmitRequest{Req(kModeStream), local, digest}).has_value());
  std::array<Digest, 1> digests{digest};
  ASSERT_TRUE(a->StreamConnectionLease(runtime, digests, StreamLeaseRequest{Req(kModeStream), local, native}));

  StreamConsoleSnapshot current = Snap(kDesktopSecure, Now(), streamtypes::kConsoleStateLocked);
  Snapshot s = a->GetSnapshot();
  SASRequest req;
  req.frame = Req(kModeStream);
  req.current = current;
  req.authorization.peer = agent;
  req.authorization.observation = current;
  req.authorization.until = Now() + 1s;
  streamtypes::AgentRecord& r = req.authorization.record;
  r.operation = streamtypes::kAgentOpSASAcknowledged;
  r.sequence = 1;
  r.console = current.generation;
  r.boot = s.Epoch;
  r.revision = s.Revision;
  r.desktopEpoch = s.Generation;
  r.connection = native;
  r.local = local;
  r.enrollment = digest;
  r.controlEpoch = 1;
  r.installation = a->CurrentPolicy().InstallationID;
  r.runtime = runtime;

  int raised = 0;
  auto raise = [&]() -> Status {
    ++raised;
    return Ok();
  };
  SASResult ok = a->DispatchStreamSAS(Now(), raise, req);
  EXPECT_TRUE(ok.Accepted);
  EXPECT_EQ(ok.Outcome, "accepted");
  SASResult replay = a->DispatchStreamSAS(Now(), raise, req);
  EXPECT_EQ(replay.Outcome, "denied") << "the same sequence again";
  EXPECT_EQ(raised, 1);

  struct Case {
    const char* what;
    std::function<void(SASRequest&)> change;
  };
  const Case denials[] = {
      {"expired authorization", [&](SASRequest& q) { q.authorization.until = Now(); }},
      {"another agent", [](SASRequest& q) { q.authorization.peer = Instance{1, 1}; }},
      {"another native id", [](SASRequest& q) { q.authorization.record.connection[0] ^= 1; }},
      {"no control epoch", [](SASRequest& q) { q.authorization.record.controlEpoch = 0; }},
      {"not a secure attention record", [](SASRequest& q) { q.authorization.record.operation = 18; }},
      {"other console generation", [](SASRequest& q) { q.authorization.record.console += 1; }},
      {"stale snapshot", [&](SASRequest& q) {
         q.current.observedAt = Now() - 10s;
         q.authorization.observation = q.current;
       }},
      {"old generation", [](SASRequest& q) { q.authorization.record.desktopEpoch -= 1; }},
  };
  uint64_t seq = 2;
  for (const Case& c : denials) {
    SASRequest q = req;
    q.authorization.record.sequence = seq;
    c.change(q);
    EXPECT_EQ(a->DispatchStreamSAS(Now(), raise, q).Outcome, "denied") << c.what;
  }
  EXPECT_EQ(raised, 1);
  SASRequest failing = req;
  failing.authorization.record.sequence = seq;
  SASResult unknown = a->DispatchStreamSAS(Now(), [] { return Status(Fail(Error::New("no SAS"))); }, failing);
  EXPECT_FALSE(unknown.Accepted);
  EXPECT_EQ(unknown.Outcome, "unknown");
  EXPECT_EQ(a->DispatchStreamSAS(Now(), raise, failing).Outcome, "denied") << "the failed dispatch used its sequence";
}

}  // namespace
}  // namespace kiv::host::authority

namespace kiv::host::authority {
namespace {

class BackoffWindowTest : public StreamTest {};

TEST_F(BackoffWindowTest, FailuresOlderThanFiveMinutesNoLongerCount) {
  struct Case {
    Duration between;  // from the first failure to the second
    Duration backoff;  // of the second
  };
  const Case cases[] = {{299999ms, 5s}, {300s, 1s}};
  for (const Case& c : cases) {
    ServeUnattended();
    TransitionRetiredAndDrained();
    Time first = Now() + 30s;
    a->Tick(first);
    Time restart = first + 1s;
    ASSERT_TRUE(a->CompleteStreamTransition(runtime, restart, Snap(kDesktopDefault, restart)).has_value());
    // The next transition's deadline falls `between` after the first failure.
    Advance(first + c.between - 30s - Now());
    TransitionRetiredAndDrained();
    Time second = Now() + 30s;
    a->Tick(second);
    Time next = second + c.backoff;
    EXPECT_FALSE(a->CompleteStreamTransition(runtime, next - 1ms, Snap(kDesktopDefault, next - 1ms)).has_value());
    EXPECT_TRUE(a->CompleteStreamTransition(runtime, next, Snap(kDesktopDefault, next)).has_value());
    runner.RunAll();
  }
}

TEST_F(StreamTest, DesktopClassChangeBeginsATransitionForUnattendedStream) {
  ServeUnattended();
  a->ReconcileObserved(std::nullopt, Facts(owner, true, true, kDesktopDefault));
  if (a->StreamTransitionPending()) {
    ASSERT_TRUE(a->RetireStreamTransition().has_value());
    ASSERT_TRUE(a->DrainAcknowledged(runtime, Gen(), true, a->GetSnapshot().Epoch).has_value());
    ASSERT_TRUE(a->CompleteStreamTransition(runtime, Now(), Snap(kDesktopDefault, Now())).has_value());
  }
  ASSERT_FALSE(a->StreamTransitionPending());
  // The same observation again changes nothing.
  a->ReconcileObserved(std::nullopt, Facts(owner, true, true, kDesktopDefault));
  EXPECT_FALSE(a->StreamTransitionPending());
  // Only the desktop class changes: a transition to the next generation begins, and nothing stops.
  uint64_t before = Gen();
  a->ReconcileObserved(std::nullopt, Facts(owner, true, true, kDesktopSecure));
  EXPECT_TRUE(a->StreamTransitionPending());
  EXPECT_EQ(Gen(), before + 1);
  Settle();
  EXPECT_TRUE(effects.offs.empty());
}

TEST_F(StreamTest, ModeRulesOfConsoleObservations) {
  // Local VNC ends on a locked console; native RDP pauses instead (shown elsewhere).
  Make(NativePolicy());
  a->ReconcileObserved(std::nullopt, Facts(owner, true));
  ASSERT_TRUE(a->Attach(runtime).has_value());
  ASSERT_TRUE(a->Start(ctx, kModeLocalVNC, false, owner).has_value());
  a->ReconcileObserved(std::nullopt, Facts(owner, false));
  EXPECT_FALSE(a->GetSnapshot().Serving);
  Settle();
  EXPECT_EQ(effects.OffsWith("console-invalidated").size(), 1u);

  // Attended Stream ends when another user is at the console; a not-visible badge changes nothing.
  effects.offs.clear();
  Make(AttendedStreamPolicy());
  a->ReconcileObserved(std::nullopt, Facts(owner, true));
  ASSERT_TRUE(a->Attach(runtime).has_value());
  ASSERT_TRUE(a->StartAttendedStream(ctx, owner).has_value());
  BindAndProve();
  EXPECT_TRUE(a->Visible(badge, Gen(), 2, 0x55, false, Now()).has_value());
  EXPECT_TRUE(a->GetSnapshot().Serving);
  OFFCause badge_cause;
  badge_cause.Path = "indicator-visibility-expired";
  EXPECT_TRUE(a->StopWithCause(false, badge_cause).has_value());
  EXPECT_TRUE(a->GetSnapshot().Serving) << "badge causes do not end Stream";
  a->ReconcileObserved(std::nullopt, Facts(other, true));
  EXPECT_FALSE(a->GetSnapshot().Serving);
}

// The completion is on disk and the fence released when the request goes away: the restart that
// follows is the authority's own work, so the unattended Stream resumes and the call succeeds.
TEST_F(StreamTest, UpdateCompletionResumesSharingWhenTheRequestGoesAfterItsCommit) {
  ServeUnattended();
  FakeTransaction tx;
  tx.revision = a->GetSnapshot().Revision;
  ASSERT_TRUE(a->SuspendUpdate(ctx, tx).has_value());
  auto [req, cancel] = WithCancel(ctx);
  const size_t before = store.Committed();
  {
    std::lock_guard<std::mutex> lock(store.mu_);
    store.on_committed = [&, before](const Policy&) {
      if (store.committed.size() == before + 1) cancel();
    };
  }
  Status st = a->CompleteUpdate(req, tx);
  {
    std::lock_guard<std::mutex> lock(store.mu_);
    store.on_committed = nullptr;
  }
  EXPECT_GT(store.Committed(), before) << "the completion committed";
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_TRUE(a->GetSnapshot().Serving) << "phase " << Phase();
}

}  // namespace
}  // namespace kiv::host::authority
