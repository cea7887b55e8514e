#include "host/broker/requests/cycle.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json/record.h"
#include "host/broker/requests/cycle_testing.h"

namespace kiv::host::broker {

using machineservice::ConsoleFacts;

namespace {

using machineservice::Endpoint;
using machineservice::Frame;
using machineservice::kFlagDrainStaleGeneration;
using machineservice::kFlagPending;
using machineservice::kFlagRefused;
using machineservice::kFlagServing;
using machineservice::kFlagStatusFrame;
using machineservice::PublicDetail;
using testing::CycleFixture;
using testing::RawClient;

class RequestCycleTest : public CycleFixture {};

TEST(PhaseCodeTest, HelloPhaseCodes) {
  struct Case {
    const char* phase;
    uint32_t code;
  } cases[] = {{"off", 1},      {"checking", 2},   {"notification-blocked", 3}, {"registering", 4},
               {"ready", 5},    {"connected", 6},  {"stopping", 7},             {"waiting-for-pairing", 9},
               {"stream-transition", 10}, {"update-validation", 8}, {"cleanup-uncertain", 8}, {"", 8}};
  for (const Case& c : cases) EXPECT_EQ(PhaseCode(c.phase), c.code) << c.phase;
}

// The hello is the authority's state; a request echoing an older hello is refused with a fresh
// challenge that the next request may echo.
TEST_F(RequestCycleTest, StaleHelloIsRefusedAndTheRefusalIsTheNextHello) {
  Make();
  Serve(testing::kRuri, Endpoint::Ruri);
  auto c = RawClient::Connect(env, testing::kRuri);
  ASSERT_TRUE(c);
  const Frame first = c->hello();
  const authority::Snapshot s = host->authority().GetSnapshot();
  EXPECT_EQ(first.Operation, 1u);
  EXPECT_EQ(first.Epoch, s.Epoch);
  EXPECT_EQ(first.Generation, s.Generation);
  EXPECT_EQ(first.Revision, s.Revision);
  EXPECT_EQ(first.Value, 1u);  // "off"
  EXPECT_EQ(first.Flags, kFlagStatusFrame);
  EXPECT_FALSE(machineservice::IsZero(first.Challenge));

  auto sync = c->Send(c->Request(26));
  ASSERT_TRUE(sync.has_value());
  EXPECT_EQ(sync->Flags & kFlagRefused, 0u);
  EXPECT_NE(sync->Challenge, first.Challenge);

  auto stale = c->Send(c->Request(26, 0, 0, 0, 0, 0, first));
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->Flags & kFlagRefused, kFlagRefused);
  EXPECT_NE(stale->Challenge, sync->Challenge);
  EXPECT_TRUE(WaitReport("request-nonce"));

  auto again = c->Send(c->Request(26));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Flags & kFlagRefused, 0u);
}

// The Ruri.Management instances serve only the management operations: anything else ends the
// connection without a reply.
TEST_F(RequestCycleTest, ManagementPipeServesOnlyItsOperations) {
  Make();
  Serve(testing::kRuriManagement, Endpoint::Ruri, true, 2);
  auto c = RawClient::Connect(env, testing::kRuriManagement);
  ASSERT_TRUE(c);
  auto sync = c->Send(c->Request(26));
  ASSERT_TRUE(sync.has_value());
  EXPECT_EQ(sync->Flags & kFlagRefused, 0u);
  PublicDetail body;
  ASSERT_TRUE(c->pipe().WriteFrame(c->Request(5), std::chrono::seconds(2)).has_value());
  (void)c->pipe().WritePublic(body);  // the server may have ended the connection already
  EXPECT_FALSE(c->pipe().ReadFrame(std::chrono::seconds(3)).has_value());
  EXPECT_TRUE(WaitReport("request-authorize-denied"));
}

// A drain acknowledgement refused only because the generation moved on carries 0x40 besides the
// refusal.
TEST_F(RequestCycleTest, StaleDrainAcknowledgementCarriesItsFlag) {
  Make();
  Serve(testing::kRuri, Endpoint::Ruri);
  auto c = RawClient::Connect(env, testing::kRuri);
  ASSERT_TRUE(c);
  // Sharing starts after the hello: the generation moves on.
  authority::Authority& a = host->authority();
  ConsoleFacts facts = host->console;
  a.ReconcileObserved(std::nullopt, facts);
  ASSERT_TRUE(a.Start(Context::Background(host->fake_clock), machineservice::kModeNativeRDP, false,
                      testing::kOwner)
                  .has_value());
  ASSERT_NE(a.GetSnapshot().Generation, c->hello().Generation);
  auto drained = c->Send(c->Request(7));
  ASSERT_TRUE(drained.has_value());
  EXPECT_EQ(drained->Flags & (kFlagRefused | kFlagDrainStaleGeneration), kFlagRefused | kFlagDrainStaleGeneration);
  EXPECT_EQ(drained->Flags & kFlagServing, kFlagServing);
  // Any other refusal carries no 0x40.
  auto poll = c->Send(c->Request(6, 0, 0, 0, 0, 0, c->hello()));
  ASSERT_TRUE(poll.has_value());
  auto stale_lease = c->Send(c->Request(6, 0, 1, 0, 0, 0, drained.value()));
  ASSERT_TRUE(stale_lease.has_value());
  EXPECT_EQ(stale_lease->Flags & kFlagDrainStaleGeneration, 0u);
}

// The stop moves the generation at once and the revision only when its OFF commit lands. A runtime
// that synced and polled in between acknowledges its drain with the stop's generation and the old
// revision: the acknowledgement is taken and the stop finishes, whether the commit landed before
// it or after it.
TEST_F(RequestCycleTest, DrainAcknowledgementBetweenTheStopAndItsOffCommitIsTaken) {
  for (bool commit_first : {true, false}) {
    SCOPED_TRACE(commit_first ? "OFF commit before the acknowledgement" : "OFF commit after it");
    Make();
    Serve(testing::kRuri, Endpoint::Ruri);
    auto c = RawClient::Connect(env, testing::kRuri);
    ASSERT_TRUE(c);
    ASSERT_TRUE(cycle->AttachedRuntime());
    StartNativeForOwner();
    authority::Authority& a = host->authority();
    host->runner.RunAll();
    ASSERT_TRUE(a.GetSnapshot().Serving);
    ASSERT_TRUE(c->Send(c->Request(26)).has_value());
    const authority::Snapshot serving = a.GetSnapshot();

    ASSERT_TRUE(a.Stop().has_value());
    const authority::Snapshot stopped = a.GetSnapshot();
    ASSERT_EQ(stopped.Phase, "stopping");
    ASSERT_NE(stopped.Generation, serving.Generation);
    ASSERT_EQ(stopped.Revision, serving.Revision) << "the OFF commit is still queued";
    // The runtime's next tick: the sync crosses into the stop's generation, the poll shows no lease.
    auto sync = c->Send(c->Request(26));
    ASSERT_TRUE(sync.has_value());
    EXPECT_EQ(sync->Generation, stopped.Generation);
    auto poll = c->Send(c->Request(5), PublicDetail{});
    ASSERT_TRUE(poll.has_value());
    ASSERT_TRUE(c->ReadBody().has_value());
    ASSERT_EQ(poll->Flags & kFlagRefused, 0u);
    ASSERT_EQ(poll->Flags & kFlagServing, 0u);
    if (commit_first) {
      host->runner.RunAll();  // the OFF commit and the helper reap
      ASSERT_EQ(a.GetSnapshot().Revision, serving.Revision + 1);
      ASSERT_EQ(a.GetSnapshot().Phase, "stopping") << "the drain is still awaited";
    }

    auto drained = c->Send(c->Request(7, 0, 0, 0, 0, 0, poll.value()));
    ASSERT_TRUE(drained.has_value());
    EXPECT_EQ(drained->Flags & kFlagRefused, 0u);
    host->runner.RunAll();
    EXPECT_EQ(a.GetSnapshot().Phase, "off");
    EXPECT_EQ(a.GetSnapshot().Revision, serving.Revision + 1);
    EXPECT_FALSE(host->store.Last().RunDirty) << "a drained stop is clean";
    const auto reports = host->Reports();
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "request-stale-revision"), 0);
    TearDown();
    SetUp();
  }
}

// A start that the runtime is still being prepared for is answered pending (0x10), not refused.
TEST_F(RequestCycleTest, PendingStartCarriesItsFlag) {
  Make();
  AsOwner();
  host->prepared.pending = true;
  Serve(testing::kControl, Endpoint::Control);
  auto c = RawClient::Connect(env, testing::kControl);
  ASSERT_TRUE(c);
  auto started = c->Send(c->Request(3, machineservice::kModeNativeRDP));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->Flags & (kFlagPending | kFlagRefused), kFlagPending);
  EXPECT_FALSE(host->authority().GetSnapshot().Serving);
}

// A stop that did not begin is refused: the reply judges the stop's own result.
TEST_F(RequestCycleTest, FailedStopIsRefused) {
  Make();
  AsOwner();
  Serve(testing::kStop, Endpoint::Stop);
  for (bool fails : {false, true}) {
    host->stop_result = fails ? Status(Fail(Error::New("stop did not begin"))) : Status(Ok());
    auto c = RawClient::Connect(env, testing::kStop);
    ASSERT_TRUE(c);
    auto stopped = c->Send(c->Request(4));
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ((stopped->Flags & kFlagRefused) != 0, fails);
  }
  EXPECT_EQ(host->stops.load(), 2);
}

// With the random source failing, no frame is written at all.
TEST_F(RequestCycleTest, NoHelloWithoutRandomness) {
  Make();
  host->random_fails = true;
  Serve(testing::kRuri, Endpoint::Ruri);
  EXPECT_FALSE(RawClient::Connect(env, testing::kRuri));
  EXPECT_TRUE(WaitReport("client-hello-nonce"));
}

// A refused request's reply carries no ticket state; an admitted one shows it.
TEST_F(RequestCycleTest, RefusedReplyCarriesNoTicketState) {
  Make();
  // The ticket's holder is a process of the owner's.
  testing::SleepingChild holder;
  ASSERT_NO_FATAL_FAILURE(IssueOwnerTicket(holder));
  ASSERT_TRUE(cycle->tickets().Progress().ticket);

  Serve(testing::kRuri, Endpoint::Ruri);
  auto r = RawClient::Connect(env, testing::kRuri);
  ASSERT_TRUE(r);
  authority::MigrationTicket wrong = *cycle->tickets().Progress().ticket;
  wrong.ID[0] ^= 0xFF;
  PublicDetail ask;
  ask.Ticket = json::ToValue(wrong);
  ask.ImportPipe = std::string(kImportPipePrefix) + "x";
  auto refused = r->Send(r->Request(14), ask);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Flags & kFlagRefused, kFlagRefused);
  auto refused_body = r->ReadBody();
  ASSERT_TRUE(refused_body.has_value());
  EXPECT_TRUE(refused_body->Ticket.is_null());
  EXPECT_TRUE(refused_body->ImportPipe.empty());
  EXPECT_TRUE(cycle->tickets().Progress().ticket) << "a wrong ticket leaves the current one";
  // The current ticket is shown to an admitted request.
  PublicDetail right;
  right.Ticket = json::ToValue(*cycle->tickets().Progress().ticket);
  right.ImportPipe = std::string(kImportPipePrefix) + "x";
  auto admitted = r->Send(r->Request(14), right);
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(admitted->Flags & kFlagRefused, 0u);
  auto admitted_body = r->ReadBody();
  ASSERT_TRUE(admitted_body.has_value());
  EXPECT_FALSE(admitted_body->Ticket.is_null());
  EXPECT_EQ(admitted_body->ImportPipe, right.ImportPipe);
}

PublicDetail Report(uint64_t pairs) {
  PublicDetail d;
  d.PairCount = pairs;
  return d;
}

// The runtime's poll: counts above 128 are refused before anything is stored; a new generation
// starts the notice accounting over; the seen count never passes the total.
TEST_F(RequestCycleTest, RuntimePollAccounting) {
  Make();
  Serve(testing::kRuri, Endpoint::Ruri);
  auto c = RawClient::Connect(env, testing::kRuri);
  ASSERT_TRUE(c);
  auto poll = [&](uint64_t seq, uint64_t value, uint64_t window, uint64_t pairs) {
    auto reply = c->Send(c->Request(5, 0, seq, value, window, 0), Report(pairs));
    EXPECT_TRUE(reply.has_value());
    auto body = c->ReadBody();
    EXPECT_TRUE(body.has_value());
    return reply ? *reply : Frame{};
  };
  Frame ok = poll(2, 4, 3, 7);
  EXPECT_EQ(ok.Flags & kFlagRefused, 0u);
  EXPECT_EQ(ok.Sequence, 0u) << "no lease while sharing is off";
  PollCounters counts = cycle->Counters();
  EXPECT_EQ(counts.noticeTotal, 4u);
  EXPECT_EQ(counts.noticeSeen, 2u);
  EXPECT_EQ(counts.connections, 3u);
  EXPECT_EQ(counts.pairCount, 7u);
  EXPECT_EQ(c->hello().Window, 3u);
  EXPECT_EQ(c->hello().Sequence, 0u);

  Frame too_many = poll(3, 4, 1, 129);
  EXPECT_EQ(too_many.Flags & kFlagRefused, kFlagRefused);
  counts = cycle->Counters();
  EXPECT_EQ(counts.pairCount, 7u);
  EXPECT_EQ(counts.connections, 3u);
  EXPECT_EQ(counts.noticeSeen, 2u);

  Frame past_total = poll(5, 3, 3, 7);
  EXPECT_EQ(past_total.Flags & kFlagRefused, 0u);
  EXPECT_EQ(cycle->Counters().noticeSeen, 2u);
}

// The runtime attaches once; a second runtime process is refused before any frame until the
// first is released, and the boot runs on the first attach only.
TEST_F(RequestCycleTest, RuntimeAttachesOnceAndBootsOnce) {
  Make();
  Serve(testing::kRuri, Endpoint::Ruri);
  ASSERT_TRUE(RawClient::Connect(env, testing::kRuri));
  ASSERT_TRUE(cycle->AttachedRuntime());
  EXPECT_EQ(cycle->attachRuntime(static_cast<uint32_t>(::getpid())).has_value(), true);
  testing::SleepingChild second;
  host->token_source.Set(second.pid(), testing::UserToken(testing::kRuntimeSID, 0, 90));
  Status refused = cycle->attachRuntime(static_cast<uint32_t>(second.pid()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(machineservice::IPCCheckOf(refused.error()), "runtime-instance");
  host->ReleaseRuntime();
  EXPECT_TRUE(cycle->attachRuntime(static_cast<uint32_t>(second.pid())).has_value());
  EXPECT_TRUE(host->WaitBoots(1));
  EXPECT_EQ(host->TasksStarted(), 1u);
  EXPECT_EQ(host->boots.load(), 1);
}

TEST_F(RequestCycleTest, NoBootWhileFenced) {
  Make();
  host->fenced = true;
  EXPECT_TRUE(cycle->attachRuntime(static_cast<uint32_t>(::getpid())).has_value());
  // The boot is decided inside the attach: no task was started for it.
  EXPECT_EQ(host->TasksStarted(), 0u);
  EXPECT_EQ(host->boots.load(), 0);
}

// A process that is not the runtime's is refused on the Ruri pipe before any frame.
TEST_F(RequestCycleTest, OtherProcessRefusedBeforeTheHello) {
  Make();
  AsOwner();
  Serve(testing::kRuri, Endpoint::Ruri);
  EXPECT_FALSE(RawClient::Connect(env, testing::kRuri));
  EXPECT_TRUE(WaitReport("runtime-instance"));
  EXPECT_FALSE(cycle->AttachedRuntime());
}

// While a request holds the management gate, a Status request is refused after its 500 ms and a
// runtime poll proceeds at once.
TEST_F(RequestCycleTest, StatusRefusedBehindABusyGateWhileThePollProceeds) {
  Make();
  Serve(testing::kStatus, Endpoint::Status, false, 4);
  Serve(testing::kRuri, Endpoint::Ruri);
  auto runtime = RawClient::Connect(env, testing::kRuri);
  ASSERT_TRUE(runtime);
  cycle->managementAuth().lock();
  auto status = RawClient::Connect(env, testing::kStatus);
  ASSERT_TRUE(status);
  const auto asked = std::chrono::steady_clock::now();
  auto refused = status->Send(status->Request(2));
  const auto waited = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Flags & kFlagRefused, kFlagRefused);
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  auto poll = runtime->Send(runtime->Request(5), PublicDetail{});
  ASSERT_TRUE(poll.has_value());
  EXPECT_EQ(poll->Flags & kFlagRefused, 0u);
  ASSERT_TRUE(runtime->ReadBody().has_value());
  cycle->managementAuth().unlock();
  auto admitted = RawClient::Connect(env, testing::kStatus);
  ASSERT_TRUE(admitted);
  auto reply = admitted->Send(admitted->Request(2));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Flags & kFlagRefused, 0u);
}

// The forms of a sharing start as the owner at the console.
TEST_F(RequestCycleTest, SharingStartForms) {
  struct Case {
    const char* name;
    bool stream_scope;
    std::string maintenance;
    bool retirement_pending;
    machineservice::Mode mode;
    uint64_t value;
    uint32_t flags;
    uint32_t want;  // the reply's refused and pending bits
    bool denied_diagnostic;
  } cases[] = {
      {"attended Stream outside a stream scope", false, "off", false, 2, 1, 2, kFlagRefused, true},
      {"start during an update", false, "applying", false, 1, 0, 0, kFlagRefused, true},
      {"unattended disable with nothing enabled", true, "off", false, 2, 1, 5, 0, false},
      {"unattended enable during a pending retirement", true, "off", true, 2, 1, 3, kFlagPending, false},
      {"unattended start during an update", true, "recovering-no", false, 2, 1, 4, kFlagRefused, false},
      {"unattended disable during an update", true, "applying", false, 2, 1, 5, kFlagRefused, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Make(c.stream_scope ? authority::testing::AttendedStreamPolicy() : authority::testing::NativePolicy());
    AsOwner();
    host->maintenance_phase = c.maintenance;
    testing::SleepingChild holder;
    if (c.retirement_pending) {
      host->token_source.Set(holder.pid(), testing::UserToken(testing::kOwner.SID, 1, 77));
      machineservice::Peer peer;
      peer.Instance = holder.Instance();
      peer.Identity = testing::kOwner;
      peer.roles = {machineservice::Role::Operator};
      Frame issue;
      issue.Operation = 18;
      issue.Mode = 1;
      issue.Epoch = host->authority().GetSnapshot().Epoch;
      ASSERT_TRUE(cycle->tickets().Issue(issue, peer, {}, host->authority().GetSnapshot()).has_value());
      PublicDetail pair;
      pair.Ticket = json::ToValue(*cycle->tickets().Progress().ticket);
      authority::PairAuthorization authorization;
      authorization.StreamID[0] = 1;
      authorization.ApprovalID = std::string(32, 'a');
      authorization.RequestDigest = std::string(64, 'b');
      pair.PairAuthorization = json::ToValue(authorization);
      Frame check;
      check.Operation = 28;
      ASSERT_TRUE(cycle->tickets().RuntimeCheck(check, pair).has_value());
      cycle->tickets().retireManagementTicketLocked();
      ASSERT_TRUE(cycle->tickets().RetirementPending());
    }
    Serve(testing::kControl, Endpoint::Control);
    auto client = RawClient::Connect(env, testing::kControl);
    ASSERT_TRUE(client);
    auto reply = client->Send(client->Request(3, c.mode, 0, c.value, 0, c.flags));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Flags & (kFlagRefused | kFlagPending), c.want);
    const auto paths = host->OFFPaths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "broker-start-denied") > 0, c.denied_diagnostic);
  }
}

// Unattended enable while sharing runs: answered pending, and sharing is stopped so that the
// repeated request finds it off.
TEST_F(RequestCycleTest, UnattendedEnableWhileSharingStopsAndAnswersPending) {
  Make(authority::testing::AttendedStreamPolicy());
  AsOwner();
  authority::Authority& a = host->authority();
  a.ReconcileObserved(std::nullopt, host->console);
  ASSERT_TRUE(a.Attach({4242, 4242}).has_value());
  Status started = a.Start(Context::Background(host->fake_clock), machineservice::kModeNativeRDP, false, testing::kOwner);
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  ASSERT_TRUE(a.GetSnapshot().Serving);
  Serve(testing::kControl, Endpoint::Control);
  auto c = RawClient::Connect(env, testing::kControl);
  ASSERT_TRUE(c);
  auto reply = c->Send(c->Request(3, machineservice::kModeStream, 0, 1, 0, 3));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Flags & (kFlagPending | kFlagRefused), kFlagPending);
  EXPECT_FALSE(a.GetSnapshot().Serving);
}

// The native-RDP preference is stored and shown in the reply built after the store.
TEST_F(RequestCycleTest, NativeRDPPreferenceIsInTheReply) {
  Make();
  AsOwner();
  Serve(testing::kControl, Endpoint::Control);
  for (uint32_t on : {1u, 0u}) {
    auto client = RawClient::Connect(env, testing::kControl);
    ASSERT_TRUE(client);
    auto reply = client->Send(client->Request(55, 0, 0, 0, 0, on));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Flags & kFlagRefused, 0u);
    EXPECT_EQ(host->preference, on == 1);
    EXPECT_EQ((reply->Flags & machineservice::kFlagNativeRDPPreference) != 0, on == 1);
  }
}

// The Status pipe's update status answers with only the update status: no console, no tickets.
TEST_F(RequestCycleTest, UpdateStatusCarriesOnlyTheUpdateStatus) {
  Make();
  host->update_status = json::Value(json::Object{{"Phase", json::Value("idle")}});
  Serve(testing::kStatus, Endpoint::Status, false, 4);
  auto c = RawClient::Connect(env, testing::kStatus);
  ASSERT_TRUE(c);
  auto reply = c->Send(c->Request(46), PublicDetail{});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Flags & kFlagRefused, 0u);
  auto body = c->ReadBody();
  ASSERT_TRUE(body.has_value());
  PublicDetail want;
  want.UpdateStatus = host->update_status;
  EXPECT_TRUE(*body == want);
  EXPECT_EQ(host->update_actions, std::vector<std::string>{"status"});
}

// An operation no endpoint admits is read with its body, refused and answered with an empty
// body, and reported as an admission refusal.
TEST_F(RequestCycleTest, NeverAdmittedOperationGetsAnEmptyBody) {
  Make();
  AsOwner();
  host->update_status = json::Value(json::Object{{"Phase", json::Value("idle")}});
  Serve(testing::kAdmin, Endpoint::Admin);
  auto c = RawClient::Connect(env, testing::kAdmin);
  ASSERT_TRUE(c);
  PublicDetail ask;
  ask.ImportPipe = "anything";
  auto reply = c->Send(c->Request(20), ask);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Flags & kFlagRefused, kFlagRefused);
  auto body = c->ReadBody();
  ASSERT_TRUE(body.has_value());
  EXPECT_TRUE(*body == PublicDetail{});
  EXPECT_TRUE(WaitReport("request-authorize-denied"));
}

// The runtime's connection ending while sharing runs stops sharing.
TEST_F(RequestCycleTest, RuntimeLeavingWhileSharingStopsIt) {
  Make();
  Serve(testing::kRuri, Endpoint::Ruri);
  auto c = RawClient::Connect(env, testing::kRuri);
  ASSERT_TRUE(c);
  authority::Authority& a = host->authority();
  ASSERT_NO_FATAL_FAILURE(StartNativeForOwner());
  ASSERT_TRUE(a.GetSnapshot().Serving);
  c.reset();
  ASSERT_TRUE(WaitReport("request-read"));
  EXPECT_FALSE(a.GetSnapshot().Serving);
}

// The badge's connection: the session detail follows the hello at once; a deadline with 25 ms or
// less left is given as 0; a refused proof writes its diagnostic and leaves the notice count.
TEST_F(RequestCycleTest, BadgeSessionDetailAndRefusedProof) {
  Make();
  AsOwner();
  auto self = platform::Process::Self();
  ASSERT_TRUE(self.has_value());
  const machineservice::Instance me{static_cast<uint32_t>(::getpid()), self->start()};
  host->badge = me;
  authority::Authority& a = host->authority();
  ASSERT_NO_FATAL_FAILURE(StartNativeForOwner(machineservice::Instance{4242, 4242}));
  const uint64_t generation = a.GetSnapshot().Generation;
  ASSERT_TRUE(a.bindIndicator(me, testing::kOwner, generation, false).has_value());
  const Duration left = a.FirstProofRemaining(me, generation, host->fake_clock.Now());
  ASSERT_GT(left, std::chrono::milliseconds(100));
  Serve(testing::kSession, Endpoint::Session);
  {
    auto c = RawClient::Connect(env, testing::kSession);
    ASSERT_TRUE(c) << ::testing::PrintToString(host->Reports());
    auto detail = c->ReadBody();
    ASSERT_TRUE(detail.has_value());
    const uint64_t tick = static_cast<uint64_t>(host->fake_clock.Monotonic().Nanos() / 1'000'000);
    EXPECT_EQ(detail->FirstProofDeadline,
              tick + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) - 25);
  }
  host->fake_clock.Advance(left - std::chrono::milliseconds(20));
  {
    auto c = RawClient::Connect(env, testing::kSession);
    ASSERT_TRUE(c);
    auto detail = c->ReadBody();
    ASSERT_TRUE(detail.has_value());
    EXPECT_EQ(detail->FirstProofDeadline, 0u);
  }
}

// The stages of a request's console observation reach the request's step reporter: on the badge's
// proof they are in the proof trace a later stop records.
TEST_F(RequestCycleTest, TheConsoleStagesOfARequestAreItsSteps) {
  Make();
  AsOwner();
  auto self = platform::Process::Self();
  ASSERT_TRUE(self.has_value());
  const machineservice::Instance me{static_cast<uint32_t>(::getpid()), self->start()};
  host->badge = me;
  host->console_stages = [] { return std::vector<std::string>{"console-session", "console-user-token"}; };
  authority::Authority& a = host->authority();
  ASSERT_NO_FATAL_FAILURE(StartNativeForOwner(machineservice::Instance{4242, 4242}));
  ASSERT_TRUE(a.bindIndicator(me, testing::kOwner, a.GetSnapshot().Generation, false).has_value());
  Serve(testing::kSession, Endpoint::Session);
  auto c = RawClient::Connect(env, testing::kSession);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->ReadBody().has_value());
  auto proof = c->Send(c->Request(8, 0, 1, 0, 0x55, 1));
  ASSERT_TRUE(proof.has_value());
  ASSERT_EQ(proof->Flags & kFlagRefused, 0u);
  // The proof expires; the stop records the proof trace.
  host->fake_clock.Advance(std::chrono::seconds(2));
  a.Tick(host->fake_clock.Now());
  host->runner.RunAll();
  auto stops = host->effects.OffsWith("indicator-visibility-expired");
  ASSERT_EQ(stops.size(), 1u);
  ASSERT_TRUE(stops[0].Proof.has_value());
  const authority::ProofTrace& trace = stops[0].Proof->Trace;
  std::vector<std::string> stages;
  for (int i = 0; i < trace.Count; ++i) {
    const int at = (trace.Next - trace.Count + i + static_cast<int>(trace.Steps.size())) %
                   static_cast<int>(trace.Steps.size());
    stages.push_back(trace.Steps[static_cast<size_t>(at)].Stage);
  }
  const auto console_state = std::find(stages.begin(), stages.end(), "console-state");
  const auto session = std::find(stages.begin(), stages.end(), "console-session");
  const auto token = std::find(stages.begin(), stages.end(), "console-user-token");
  EXPECT_TRUE(console_state < session && session < token && token != stages.end())
      << ::testing::PrintToString(stages);
}

// A badge proof the authority refuses (another badge is bound) writes the "session-visible-refused"
// diagnostic, is answered refused on a connection that stays open, and counts no notice as seen.
TEST_F(RequestCycleTest, RefusedBadgeProofWritesItsDiagnostic) {
  Make();
  AsOwner();
  auto self = platform::Process::Self();
  ASSERT_TRUE(self.has_value());
  host->badge = machineservice::Instance{static_cast<uint32_t>(::getpid()), self->start()};
  authority::Authority& a = host->authority();
  ASSERT_NO_FATAL_FAILURE(StartNativeForOwner(machineservice::Instance{4242, 4242}));
  ASSERT_TRUE(a.bindIndicator({4243, 1}, testing::kOwner, a.GetSnapshot().Generation, false).has_value());
  Serve(testing::kSession, Endpoint::Session);
  auto c = RawClient::Connect(env, testing::kSession);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->ReadBody().has_value());
  auto proof = c->Send(c->Request(8, 0, 1, 0, 0x55, 1));
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(proof->Flags & kFlagRefused, kFlagRefused);
  const auto paths = host->OFFPaths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "session-visible-refused"), 1);
  EXPECT_EQ(cycle->Counters().noticeSeen, 0u);
  auto again = c->Send(c->Request(2));
  ASSERT_TRUE(again.has_value()) << "the Session connection carries the next request";
  ASSERT_TRUE(c->ReadBody().has_value());
}

// Runs the link runtime stand-in with a script; its output lines.
std::vector<std::string> RunFakeRuntime(const std::string& root, std::string_view pipe,
                                        const std::vector<std::string>& script) {
  int out[2];
  if (::pipe(out) != 0) return {};
  // Built before the fork: the child of a process with other threads must not allocate.
  std::vector<std::string> args = {KIV_FAKE_RUNTIME, root, std::string(pipe)};
  args.insert(args.end(), script.begin(), script.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// The runtime stand-in, a process of its own on the real pipe client: its sync and poll are
// served, and it attaches as the runtime.
TEST_F(RequestCycleTest, FakeRuntimeSyncsAndPolls) {
  Make();
  host->token_source.SetDefault(testing::UserToken(testing::kRuntimeSID, 0, 90));
  host->token_source.Set(::getpid(), testing::UserToken(testing::kOwner.SID, 1, 77));
  Serve(testing::kRuri, Endpoint::Ruri);
  const auto lines = RunFakeRuntime(env.root, testing::kRuri, {"sync", "poll:1:2:0", "sync"});
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "26 ok 100");
  EXPECT_EQ(lines[1], "5 ok 100");
  EXPECT_EQ(lines[2], "26 ok 100");
  EXPECT_EQ(cycle->Counters().noticeTotal, 2u);
  EXPECT_TRUE(cycle->AttachedRuntime());
}

// A request written after the connection's process has ended, by another process holding its
// pipe end, ends the connection with "process-live" and gets no reply.
TEST_F(RequestCycleTest, RequestAfterTheClientProcessEndedIsNotServed) {
  Make();
  host->token_source.SetDefault(testing::UserToken(testing::kRuntimeSID, 0, 90));
  host->token_source.Set(::getpid(), testing::UserToken(testing::kOwner.SID, 1, 77));
  Serve(testing::kRuri, Endpoint::Ruri);
  const auto lines = RunFakeRuntime(env.root, testing::kRuri, {"sync", "fork", "sync"});
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], "26 ok 100");
  EXPECT_TRUE(WaitReport("process-live")) << ::testing::PrintToString(host->Reports());
}

// The runtime's Stream retirements (31 for a connection, 30 for a session worker) go to the
// stream set-up with the runtime's instance and the request's frame; its refusal refuses.
TEST_F(RequestCycleTest, StreamRetirementsReachTheStreamSetup) {
  Make();
  Serve(testing::kRuri, Endpoint::Ruri);
  Serve(testing::kAdmission, Endpoint::Admission);
  auto ruri = RawClient::Connect(env, testing::kRuri);
  ASSERT_TRUE(ruri);
  ASSERT_TRUE(ruri->Send(ruri->Request(26)).has_value());
  ASSERT_TRUE(host->runtime.has_value()) << "the sync attached the runtime";
  auto c = RawClient::Connect(env, testing::kAdmission);
  ASSERT_TRUE(c);
  auto retired = c->Send(c->Request(31, 0, 0x0102, 0x0304));
  ASSERT_TRUE(retired.has_value());
  EXPECT_EQ(retired->Flags & kFlagRefused, 0u);
  // One request per Admission connection.
  host->stream_retire_result = Fail(machineservice::ErrAuthorityRefused());
  c = RawClient::Connect(env, testing::kAdmission);
  ASSERT_TRUE(c);
  auto worker = c->Send(c->Request(30, 0, 0, 4242, 99));
  ASSERT_TRUE(worker.has_value());
  EXPECT_EQ(worker->Flags & kFlagRefused, kFlagRefused);
  ASSERT_EQ(host->stream_retirements.size(), 2u);
  EXPECT_EQ(host->stream_retirements[0].op, 31u);
  EXPECT_EQ(host->stream_retirements[0].runtime, host->runtime->Instance);
  EXPECT_EQ(machineservice::LocalConnectionID(host->stream_retirements[0].request),
            (machineservice::Nonce{0x02, 0x01, 0, 0, 0, 0, 0, 0, 0x04, 0x03, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(host->stream_retirements[1].op, 30u);
  EXPECT_EQ(host->stream_retirements[1].request.Value, 4242u);
  EXPECT_EQ(host->stream_retirements[1].request.Window, 99u);
}

// An admission while the badge has not shown every notice of a usable console is refused with
// "admission-summary" before anything else is asked; once the seen count reaches the total, or
// while the console is not usable, the admission goes on to the backend check (which this
// authority, with nothing started, refuses).
TEST_F(RequestCycleTest, AdmissionWaitsForTheSummaryToBeShown) {
  struct Case {
    const char* name;
    uint64_t seen;
    bool usable;
    const char* check;
  };
  const std::vector<Case> cases = {
      {"a notice not yet shown", 2, true, "admission-summary"},
      {"every notice shown", 4, true, "admission-backend"},
      {"a console that is not usable", 2, false, "admission-backend"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Make();
    host->console.Usable = k.usable;
    Serve(testing::kRuri, Endpoint::Ruri);
    Serve(testing::kAdmission, Endpoint::Admission);
    auto ruri = RawClient::Connect(env, testing::kRuri);
    ASSERT_TRUE(ruri);
    // The runtime reports four notices, of which the badge has shown `seen`.
    ASSERT_TRUE(ruri->Send(ruri->Request(5, 0, k.seen, 4, 0, 0), Report(0)).has_value());
    ASSERT_TRUE(ruri->ReadBody().has_value());
    ASSERT_EQ(cycle->Counters().noticeSeen, k.seen);
    auto c = RawClient::Connect(env, testing::kAdmission);
    ASSERT_TRUE(c);
    auto admitted = c->Send(c->Request(15, machineservice::kModeNativeRDP, 1, 2));
    ASSERT_TRUE(admitted.has_value());
    EXPECT_EQ(admitted->Flags & kFlagRefused, kFlagRefused);
    EXPECT_TRUE(WaitReport(k.check)) << ::testing::PrintToString(host->Reports());
    const std::vector<std::string> reports = host->Reports();
    const char* other = std::string(k.check) == "admission-summary" ? "admission-backend" : "admission-summary";
    EXPECT_EQ(std::count(reports.begin(), reports.end(), other), 0);
    ruri.reset();
    c.reset();
    TearDown();
    SetUp();
  }
}

// An admission the authority allows no backend for is refused and reported with its check.
TEST_F(RequestCycleTest, AdmissionWithoutABackendIsRefusedAndReported) {
  Make();
  Serve(testing::kRuri, Endpoint::Ruri);
  Serve(testing::kAdmission, Endpoint::Admission);
  auto ruri = RawClient::Connect(env, testing::kRuri);
  ASSERT_TRUE(ruri);
  ASSERT_TRUE(ruri->Send(ruri->Request(26)).has_value());
  auto c = RawClient::Connect(env, testing::kAdmission);
  ASSERT_TRUE(c);
  auto admitted = c->Send(c->Request(15, machineservice::kModeNativeRDP, 1, 2));
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(admitted->Flags & kFlagRefused, kFlagRefused);
  EXPECT_TRUE(WaitReport("admission-backend")) << ::testing::PrintToString(host->Reports());
}


// Operations 38-40 reach the device revoke on the Control pipe; the reply's end follows only an
// admitted commit or an admitted listing, once its body was written.
TEST_F(RequestCycleTest, DeviceRevokeOperationsAndTheirReplyEnds) {
  Make(authority::testing::AttendedStreamPolicy());
  AsOwner();
  Serve(testing::kControl, Endpoint::Control);
  auto command = [](const std::string& action) {
    PublicDetail d;
    authority::DeviceCommand c;
    c.Generation = 1;
    c.RequestId = std::string(32, 'f');
    c.Action = action;
    d.DeviceCommand = json::ToValue(c);
    return d;
  };
  PublicDetail ticket_body;
  ticket_body.DeviceRevoke = json::ToValue(authority::DeviceRevokeTicket{});
  struct Case {
    machineservice::Operation op;
    PublicDetail body;
    bool admitted;
    bool ends;
  };
  const std::vector<Case> cases = {
      {38, command("list"), true, true},      {38, command("remove"), true, false},
      {39, ticket_body, true, true},          {39, ticket_body, false, false},
      {40, ticket_body, true, false},         {38, command("list"), false, false},
  };
  size_t n = 0;
  size_t ends = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.op) + (k.admitted ? " admitted" : " refused"));
    host->revoke_result = k.admitted ? Ok() : Status(Fail(machineservice::ErrAuthorityRefused()));
    auto c = RawClient::Connect(env, testing::kControl);
    ASSERT_TRUE(c);
    auto reply = c->Send(c->Request(k.op), k.body);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Flags & kFlagRefused, k.admitted ? 0u : kFlagRefused);
    ASSERT_TRUE(c->ReadBody().has_value());
    ++n;
    const std::vector<machineservice::Operation> ops = host->RevokeOps();
    ASSERT_EQ(ops.size(), n);
    EXPECT_EQ(ops.back(), k.op);
    if (k.ends) ++ends;
    // No revoke is in flight at the authority, so the replies carried no ticket.
    EXPECT_EQ(host->RevokeReplies(ends), std::vector<bool>(ends, false));
  }
  EXPECT_EQ(host->RevokeReplies(ends + 1).size(), ends) << "no end after a refused or other request";
}

// The link runtime's side of a device listing through the Ruri pipe: 41 hands the ticket over,
// 43 with the device result completes it and the reply carries the result; a 43 whose result
// the authority refuses fails the revoke, which stops Stream sharing.
class StreamServingCycle : public CycleFixture {
 protected:
  // Attended Stream serving for the test process as the runtime; on_fake_clock: the pipes serve
  // on the fake clock.
  void ServeStream(bool on_fake_clock = false) {
    Make(authority::testing::AttendedStreamPolicy());
    if (on_fake_clock) ServeOnTheFakeClock();
    Serve(testing::kRuri, Endpoint::Ruri);
    // The runtime's Ruri connection stays open: the runtime leaving would stop sharing.
    ruri_ = RawClient::Connect(env, testing::kRuri);
    ASSERT_TRUE(ruri_);
    ASSERT_TRUE(ruri_->Send(ruri_->Request(26)).has_value());
    ASSERT_TRUE(host->runtime.has_value());
    const machineservice::Instance runtime = host->runtime->Instance;
    authority::Authority& a = host->authority();
    const Context ctx = Context::Background(host->fake_clock);
    host->console.Desktop = authority::kDesktopDefault;
    a.ReconcileObserved(std::nullopt, host->console);
    ASSERT_TRUE(a.StartAttendedStream(ctx, testing::kOwner).has_value());
    const Frame scope = authority::testing::CurrentFrame(a, machineservice::kModeStream);
    ASSERT_TRUE(a.StreamAcquired(runtime, {4300, 1}, scope).has_value());
    const uint64_t generation = a.GetSnapshot().Generation;
    ASSERT_TRUE(a.bindIndicator({4301, 1}, testing::kOwner, generation, false).has_value());
    ASSERT_TRUE(a.Visible({4301, 1}, generation, 1, 0x55, true, host->fake_clock.Now()).has_value());
    auto lease = a.IssueCurrent(runtime, host->fake_clock.Now(), true, true, authority::testing::CurrentFrame(a));
    ASSERT_TRUE(lease.has_value()) << lease.error().Text();
    ASSERT_TRUE(a.Acknowledge(runtime, generation, lease->sequence, host->fake_clock.Now()).has_value());
    ASSERT_TRUE(a.GetSnapshot().Serving);
  }
  std::unique_ptr<RawClient> ruri_;
};

class DeviceRevokeCycleTest : public StreamServingCycle {
 protected:
  // Attended Stream serving with a listing in flight.
  void ServeStreamWithListing() {
    ServeStream();
    authority::Authority& a = host->authority();
    authority::DeviceCommand list;
    list.Generation = 1;
    list.RequestId = std::string(32, 'f');
    list.Action = "list";
    auto ticket = a.BeginDeviceRevoke({600, 6000}, testing::kOwner, list, host->fake_clock.Now());
    ASSERT_TRUE(ticket.has_value()) << ticket.error().Text();
    ticket_ = *ticket;
    // The next request echoes a hello of the state just made.
    ASSERT_TRUE(ruri_->Send(ruri_->Request(26)).has_value());
  }
  authority::DeviceResult ListResult() const {
    authority::DeviceResult r;
    r.LocalCompleted = true;
    r.RequestId = ticket_.Command.RequestId;
    authority::AccessDeviceView d;
    d.device_id = d.fingerprint = std::string(64, 'd');
    d.principal = "p";
    d.enrollment_id = "enrollment_0001-ab";
    d.label = "Phone";
    d.state = "active";
    d.can_remove = true;
    r.Devices.push_back(d);
    return r;
  }
  PublicDetail Body(const std::optional<authority::DeviceResult>& result) const {
    PublicDetail body;
    body.DeviceRevoke = json::ToValue(ticket_);
    if (result) body.DeviceResult = json::ToValue(*result);
    return body;
  }
  authority::DeviceRevokeTicket ticket_;
};

TEST_F(DeviceRevokeCycleTest, ListingCompletesThroughThePipe) {
  ServeStreamWithListing();
  RawClient* c = ruri_.get();
  auto current = c->Send(c->Request(41), Body(std::nullopt));
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->Flags & kFlagRefused, 0u) << ::testing::PrintToString(host->Reports());
  auto handed = c->ReadBody();
  ASSERT_TRUE(handed.has_value());
  EXPECT_FALSE(handed->DeviceRevoke.is_null()) << "41 hands the current ticket over";

  auto completed = c->Send(c->Request(43), Body(ListResult()));
  ASSERT_TRUE(completed.has_value());
  EXPECT_EQ(completed->Flags & kFlagRefused, 0u);
  auto reply = c->ReadBody();
  ASSERT_TRUE(reply.has_value());
  auto carried = json::FromValue<authority::DeviceResult>(reply->DeviceResult);
  ASSERT_TRUE(carried.has_value()) << "the reply carries the result";
  EXPECT_EQ(*carried, ListResult());
  const authority::DeviceRevokeProgress status = host->authority().DeviceRevokeStatus();
  ASSERT_TRUE(status.ticket && status.result);
  EXPECT_EQ(status.ticket->Phase, "completed");
  EXPECT_EQ(*status.result, ListResult());
  EXPECT_TRUE(host->authority().GetSnapshot().Serving);
}

TEST_F(DeviceRevokeCycleTest, RefusedCompletionFailsTheRevoke) {
  struct Case {
    const char* name;
    std::function<void(PublicDetail&)> change;
  };
  const std::vector<Case> cases = {
      {"no result", [](PublicDetail& b) { b.DeviceResult = json::Value(); }},
      {"another request's result",
       [](PublicDetail& b) {
         auto r = json::FromValue<authority::DeviceResult>(b.DeviceResult);
         r->RequestId = std::string(32, 'x');
         b.DeviceResult = json::ToValue(*r);
       }},
      {"a result that is not one", [](PublicDetail& b) { b.DeviceResult = json::Value("done"); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServeStreamWithListing();
    RawClient* c = ruri_.get();
    PublicDetail body = Body(ListResult());
    k.change(body);
    auto refused = c->Send(c->Request(43), body);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->Flags & kFlagRefused, kFlagRefused);
    EXPECT_FALSE(host->authority().DeviceRevokeStatus().result.has_value());
    EXPECT_FALSE(host->authority().GetSnapshot().Serving) << "the failed revoke stops Stream sharing";
    host->runner.RunAll();
    EXPECT_EQ(host->effects.OffsWith("device-revoke-uncertain").size(), 1u);
    ruri_.reset();
    TearDown();
    SetUp();
  }
}


// Operation 34 on the Admission pipe: the grant record reaches the grant, which runs after the
// management gate was left and while the stream lease gate is held; the admitted reply carries
// Value 1 and Window 0. A refused grant refuses the request.
TEST_F(StreamServingCycle, StreamGrantRunsBetweenTheGatesWithItsRecord) {
  ServeStream();
  Serve(testing::kAdmission, Endpoint::Admission);
  machineservice::StreamGrantRequest record;
  record.Local.fill(3);
  record.Native.fill(4);
  record.Enrollment.fill(5);
  for (const bool admitted : {true, false}) {
    SCOPED_TRACE(admitted ? "granted" : "refused");
    host->grant_result = admitted ? Ok() : Status(Fail(machineservice::ErrAuthorityRefused()));
    host->on_grant = [this] {
      const bool management_free = cycle->managementAuth().try_lock();
      if (management_free) cycle->managementAuth().unlock();
      const bool stream_free = cycle->streamLeaseEffects().try_lock();
      if (stream_free) cycle->streamLeaseEffects().unlock();
      EXPECT_TRUE(management_free) << "the grant runs outside the management gate";
      EXPECT_FALSE(stream_free) << "and inside the stream lease gate";
    };
    auto c = RawClient::Connect(env, testing::kAdmission);
    ASSERT_TRUE(c);
    const Frame request = c->Request(34, machineservice::kModeStream, 0, 0, 0, 1);
    ASSERT_TRUE(c->pipe().WriteFrame(request, std::chrono::seconds(2)).has_value());
    const auto raw = machineservice::EncodeGrantRecord(record);
    // The client's write waits for the broker to read the frame first; a loaded machine may take
    // longer than the pipe's own 2 s message bound to get there.
    ASSERT_TRUE(c->pipe()
                    .WriteMessageWithDescriptors(Context::Background(), ByteView(raw.data(), raw.size()), {},
                                                 std::chrono::seconds(10))
                    .has_value());
    auto reply = c->pipe().ReadFrame(std::chrono::seconds(3));
    ASSERT_TRUE(reply.has_value());
    const auto grants = host->Grants();
    ASSERT_FALSE(grants.empty()) << ::testing::PrintToString(host->Reports());
    EXPECT_EQ(grants.back().grant, record);
    EXPECT_EQ(grants.back().request.Flags, 1u);
    if (admitted) {
      EXPECT_EQ(reply->Flags & kFlagRefused, 0u);
      EXPECT_EQ(reply->Value, 1u);
      EXPECT_EQ(reply->Window, 0u);
    } else {
      EXPECT_EQ(reply->Flags & kFlagRefused, kFlagRefused);
    }
  }
  EXPECT_EQ(host->Grants().size(), 2u);
}

// Sharing in `mode` for the test process as the runtime, served on the fake clock, with a first
// lease issued and acknowledged and the badge's visibility proven.
class AdmissionLeaseCycle : public StreamServingCycle {
 protected:
  void ServeSharing(machineservice::Mode mode) {
    if (mode == machineservice::kModeStream) {
      ServeStream(/*on_fake_clock=*/true);
    } else {
      Make();
      ServeOnTheFakeClock();
      Serve(testing::kRuri, Endpoint::Ruri);
      ruri_ = RawClient::Connect(env, testing::kRuri);
      ASSERT_TRUE(ruri_);
      ASSERT_TRUE(ruri_->Send(ruri_->Request(26)).has_value());
      ASSERT_TRUE(host->runtime.has_value());
      authority::Authority& a = host->authority();
      a.ReconcileObserved(std::nullopt, host->console);
      ASSERT_TRUE(a.Start(Context::Background(host->fake_clock), mode, false, testing::kOwner).has_value());
      ASSERT_NO_FATAL_FAILURE(BindAndProveBadge({4301, 1}));
      ASSERT_TRUE(Renew().has_value());
      ASSERT_TRUE(Acknowledge().has_value());
    }
    Serve(testing::kAdmission, Endpoint::Admission);
  }
  // The runtime's next lease, as its poll would have it issued.
  Result<authority::Authority::Lease> Renew() {
    authority::Authority& a = host->authority();
    auto lease = a.IssueCurrent(host->runtime->Instance, host->fake_clock.Now(), true, true,
                                authority::testing::CurrentFrame(a));
    if (lease) sequence_ = lease->sequence;
    return lease;
  }
  Status Acknowledge() {
    authority::Authority& a = host->authority();
    return a.Acknowledge(host->runtime->Instance, a.GetSnapshot().Generation, sequence_, host->fake_clock.Now());
  }
  bool Pending() {
    authority::Authority& a = host->authority();
    return a.LeaseAcknowledgmentPending(host->runtime->Instance, a.GetSnapshot().Generation,
                                        host->fake_clock.Now());
  }

 private:
  // Written by a renewal on the broker's task, read by the test's acknowledgement.
  std::atomic<uint64_t> sequence_{0};
};

// A connection's admission that arrives while the runtime has not yet acknowledged its latest
// lease waits for the acknowledgement, in every mode: it goes on to the backend check once the
// acknowledgement lands (here at +100 ms on the fake clock), and is refused with "lease-ack" at
// 750 ms, not before, when none comes. A refused wait never reaches the backend check. Outside
// Stream sharing the runtime's poll may also renew the lease after the gate, while the admission
// observes the console: the backend check waits for that acknowledgement within the same 750 ms,
// and refuses ("admission-backend") when it does not come.
TEST_F(AdmissionLeaseCycle, AdmissionWaitsForAPendingLeaseAcknowledgementInEveryMode) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    machineservice::Mode mode;
    bool renewed_after_the_gate;
    bool acknowledged;
    const char* refusal;  // the check of a refused case
  };
  const Case cases[] = {
      {"native RDP, acknowledged", machineservice::kModeNativeRDP, false, true, nullptr},
      {"native RDP, never acknowledged", machineservice::kModeNativeRDP, false, false, "lease-ack"},
      {"native RDP, renewed after the gate, acknowledged", machineservice::kModeNativeRDP, true, true, nullptr},
      {"native RDP, renewed after the gate, never acknowledged", machineservice::kModeNativeRDP, true, false,
       "admission-backend"},
      {"local VNC, acknowledged", machineservice::kModeLocalVNC, false, true, nullptr},
      {"local VNC, never acknowledged", machineservice::kModeLocalVNC, false, false, "lease-ack"},
      {"local VNC, renewed after the gate, acknowledged", machineservice::kModeLocalVNC, true, true, nullptr},
      {"Stream, acknowledged", machineservice::kModeStream, false, true, nullptr},
      {"Stream, never acknowledged", machineservice::kModeStream, false, false, "lease-ack"},
  };
  const Duration ack_at = milliseconds(100);
  const Duration step = milliseconds(5);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_NO_FATAL_FAILURE(ServeSharing(k.mode));
    if (k.renewed_after_the_gate) {
      // The runtime's next poll lands while the admission observes the console.
      host->console_stages = [this, renewed = std::make_shared<std::atomic<bool>>(false)] {
        if (!renewed->exchange(true)) {
          EXPECT_TRUE(Renew().has_value());
        }
        return std::vector<std::string>{};
      };
    } else {
      ASSERT_TRUE(Renew().has_value());
      ASSERT_TRUE(Pending());
    }
    auto c = RawClient::Connect(env, testing::kAdmission);
    ASSERT_TRUE(c);
    std::atomic<bool> answered{false};
    auto reply = std::async(std::launch::async, [&]() -> Result<Frame> {
      Result<Frame> out = [&]() -> Result<Frame> {
        if (Status s = c->pipe().WriteFrame(c->Request(15, k.mode, 1, 2), std::chrono::seconds(2)); !s) {
          return Fail(s.error());
        }
        if (k.mode == machineservice::kModeStream) {
          const std::array<uint8_t, machineservice::kEnrollmentDigestSize> digest = {7, 7, 7};
          if (Status s = c->pipe().WriteMessage(ByteView(reinterpret_cast<const std::byte*>(digest.data()), digest.size()));
              !s) {
            return Fail(s.error());
          }
        }
        return c->pipe().ReadFrame(std::chrono::seconds(10));
      }();
      answered = true;
      return out;
    });
    // Advances the fake clock in 5 ms steps, each once the admission has armed its next 5 ms
    // sleep (or answered), acknowledging at ack_at when the case says so.
    Duration elapsed{};
    for (; elapsed <= milliseconds(1000); elapsed += step) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!answered && !host->fake_clock.WaitForTimerDueIn(step, milliseconds(1)) &&
             std::chrono::steady_clock::now() < until) {
      }
      if (answered) break;
      if (k.acknowledged && elapsed == ack_at) {
        ASSERT_TRUE(Acknowledge().has_value());
      }
      host->fake_clock.Advance(step);
    }
    Result<Frame> got = reply.get();
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    const std::vector<std::string> reports = host->Reports();
    const auto reported = [&](const char* check) { return std::count(reports.begin(), reports.end(), check); };
    EXPECT_EQ(Pending(), !k.acknowledged) << "the case's renewal is not as issued and acknowledged";
    if (k.acknowledged) {
      EXPECT_GT(elapsed, ack_at) << "answered before the acknowledgement";
      EXPECT_LE(elapsed, ack_at + 2 * step);
      EXPECT_EQ(reported("lease-ack"), 0) << ::testing::PrintToString(reports);
      if (k.mode != machineservice::kModeStream) {
        EXPECT_EQ(got->Flags & kFlagRefused, 0u) << ::testing::PrintToString(reports);
        EXPECT_TRUE(reports.empty()) << ::testing::PrintToString(reports);
      }
      // The listener proven is the one of the mode sharing was started in (the broker's boot
      // policy selects native RDP); Stream proves none.
      const std::vector<machineservice::Mode> proven = host->ListenerModes();
      if (k.mode == machineservice::kModeStream) {
        EXPECT_TRUE(proven.empty()) << ::testing::PrintToString(proven);
      } else {
        EXPECT_EQ(proven, std::vector<machineservice::Mode>{k.mode});
      }
    } else {
      EXPECT_EQ(got->Flags & kFlagRefused, kFlagRefused);
      EXPECT_GE(elapsed, kAdmissionGateBudget) << "refused before the budget ran out";
      EXPECT_LE(elapsed, kAdmissionGateBudget + 2 * step);
      EXPECT_EQ(reports, std::vector<std::string>{k.refusal});
    }
    c.reset();
    ruri_.reset();
    TearDown();
    SetUp();
  }
}

// Operation 37: the secure attention sequence is asked for only with Flags 1, once the gates
// are released; the body is the host's desktop signal with the sequence's result.
TEST_F(StreamServingCycle, DesktopSignalAsksForTheSequenceOnlyWithFlagsOne) {
  ServeStream();
  Serve(testing::kAdmission, Endpoint::Admission);
  host->sas_result = {true, "observed"};
  for (const uint32_t flags : {0u, 1u}) {
    SCOPED_TRACE(flags);
    auto c = RawClient::Connect(env, testing::kAdmission);
    ASSERT_TRUE(c);
    auto reply = c->Send(c->Request(37, machineservice::kModeStream, 0x0102, 0x0304, 0, flags));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Flags & kFlagRefused, 0u);
    auto body = c->ReadBody();
    ASSERT_TRUE(body.has_value());
    ASSERT_TRUE(body->StreamSAS.has_value());
    EXPECT_EQ(body->StreamSAS.value(),
              flags == 1 ? host->sas_result : (machineservice::SASResult{false, "denied"}));
  }
  const std::vector<Frame> asked = host->SASRequests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(machineservice::LocalConnectionID(asked[0]),
            (machineservice::Nonce{0x02, 0x01, 0, 0, 0, 0, 0, 0, 0x04, 0x03, 0, 0, 0, 0, 0, 0}));
}

// A request whose operation carries a body (46 here; the same for 13, 14, 18, 22, 24, 25, 28,
// 29 and 38-54) sent through the system's pipe client, as the update helper, the host manager
// and the link runtime send it: the client writes the body after the frame only for operation 5,
// so the broker's body read waits out its 2 s and ends the connection ("request-body") without
// a reply.
TEST_F(RequestCycleTest, ThePipeClientsBodyRequestIsAnswered) {
  Make();
  host->update_status = json::Value(json::Object{{"Phase", json::Value("idle")}});
  Serve(testing::kStatus, Endpoint::Status, false, 4);
  machineservice::ServerAuth auth = [](pid_t pid) -> Result<machineservice::ServerIdentity> {
    machineservice::ServerIdentity s;
    s.pid = static_cast<uint32_t>(pid);
    s.start = 1;
    s.identity = {"S-1-5-18", "S-1-5-5-0-999", 0, 0x3e7};
    s.alive = [] { return true; };
    return s;
  };
  auto client = machineservice::Client::NewClientContext(Context::Background(), env, testing::kStatus, auth);
  ASSERT_TRUE(client) << client.error().Text();
  Result<Frame> reply = (*client)->DoContext(Context::Background(), nullptr, 46, 0, 0, 0, 0, 0, {PublicDetail{}});
  const bool answered = reply || As<Frame>(reply.error()) != nullptr;
  EXPECT_TRUE(answered) << "no reply: " << (reply ? "" : reply.error().Text()) << "; reports "
                        << ::testing::PrintToString(host->Reports());
  if (!answered) return;
  auto body = (*client)->ReadPublic();
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_TRUE(body->UpdateStatus == host->update_status);
}

// The runtime's poll asks for the lease with whether the notice summary has been displayed
// (console usable: the badge has shown every notice the runtime raised). Here the runtime reports
// three notices and none has been shown, yet the poll is answered with a lease: the poll never
// passes that input (nor the notice-committed bit), and no "lease-summary" refusal exists.
TEST_F(RequestCycleTest, NoLeaseWhileTheNoticeSummaryIsUnread) {
  Make();
  Serve(testing::kRuri, Endpoint::Ruri);
  auto c = RawClient::Connect(env, testing::kRuri);
  ASSERT_TRUE(c);
  ASSERT_NO_FATAL_FAILURE(StartNativeForOwner());
  ASSERT_NO_FATAL_FAILURE(BindAndProveBadge({4243, 1}));
  // The first sync takes the hello of the serving generation.
  auto synced = c->Send(c->Request(26));
  ASSERT_TRUE(synced.has_value());
  auto reply = c->Send(c->Request(5, 0, /*seen*/ 0, /*total*/ 3, 0, 0), PublicDetail{});
  ASSERT_TRUE(reply.has_value()) << ::testing::PrintToString(host->Reports());
  ASSERT_TRUE(c->ReadBody().has_value());
  ASSERT_TRUE(cycle->Counters().noticeSeen < cycle->Counters().noticeTotal);
  EXPECT_TRUE((reply->Flags & kFlagRefused) != 0 && reply->Sequence == 0)
      << "a lease (sequence " << reply->Sequence << ") was issued with the notice summary unread";
}

// The lease of a poll waits for both: the runtime's notices of the generation committed (Flags
// bit 0x01) and, the console being usable, every notice shown. The runtime's own report of the
// notices seen counts as shown.
TEST_F(RequestCycleTest, TheLeaseWaitsForTheNoticesCommittedAndShown) {
  Make();
  Serve(testing::kRuri, Endpoint::Ruri);
  auto c = RawClient::Connect(env, testing::kRuri);
  ASSERT_TRUE(c);
  ASSERT_NO_FATAL_FAILURE(StartNativeForOwner());
  ASSERT_NO_FATAL_FAILURE(BindAndProveBadge({4243, 1}));
  ASSERT_TRUE(c->Send(c->Request(26)).has_value());
  struct Case {
    const char* what;
    uint32_t flags;
    uint64_t seen;
    uint64_t total;
    bool lease;
  };
  // In this order: a refusal issues nothing, so the last poll is the first issue.
  const Case cases[] = {{"committed, one notice unread", 0x05, 2, 3, false},
                        {"every notice shown, not committed", 0x04, 3, 3, false},
                        {"committed and shown", 0x05, 3, 3, true}};
  for (const Case& k : cases) {
    auto reply = c->Send(c->Request(5, 0, k.seen, k.total, 0, k.flags), PublicDetail{});
    ASSERT_TRUE(reply.has_value()) << k.what;
    ASSERT_TRUE(c->ReadBody().has_value()) << k.what;
    EXPECT_EQ((reply->Flags & kFlagRefused) == 0, k.lease) << k.what;
    EXPECT_EQ(reply->Sequence, k.lease ? 1u : 0u) << k.what;
  }
}

}  // namespace
}  // namespace kiv::host::broker
