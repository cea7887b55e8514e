#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/clientpairing/ceremony.h"
#include "p2p/clientpairing/ceremony_testing.h"
#include "p2p/pairing/authorization.h"
#include "p2p/pairing/exchange_testing.h"
#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/accessdevice_testing.h"
#include "p2p/signal/fixture_testing.h"
#include "p2p/signal/proofs.h"
#include "p2p/sigwire/wire.h"

namespace kiv::p2p::ruri {
namespace {

using registry::HostAccessEvent;
using registry::testing::DevicePub;
using registry::testing::Principal;
using testing::kClockStart;

signal::fixture::Options Service(bool lease_proof = true) {
  signal::fixture::Options o;
  o.access_receipts = true;
  o.access_proof_with_lease_key = lease_proof;
  // The service's time is the managers' fake clock's start, so that a window ending by that
  // clock is live at the service.
  o.now = [] { return kClockStart; };
  return o;
}

// A host manager and the test signalling service, with the device side of the ceremony played by
// the client's own pairing ceremony.
struct AddFixture : testing::ManagerFixture {
  explicit AddFixture(signal::fixture::Options o = Service()) : service(std::move(o)) {
    cfg = Config();
    cfg.Lease.Pub = service.LeasePublicKey();
    cfg.SignalURL = service.URL();
    cfg.OutboundPolicy = signal::fixture::Trusting(service);
    cfg.ObserveEnrollmentStage = [this](std::string_view stage) {
      std::lock_guard lock(mu);
      stages.emplace_back(stage);
    };
  }
  std::shared_ptr<AccessDeviceManager> Attach() {
    if (!ConfigureHostAccessDevices(cfg, pairing::testing::GoodInfo())) return nullptr;
    if (!cfg.AccessDevices->attach(cfg)) return nullptr;
    return cfg.AccessDevices;
  }
  // Shows the code by starting the device's ceremony with it.
  DisplayFn StartsDevice() {
    return [this](const pairing::DisplayCode& code, Time expiry) -> Status {
      ++shown;
      shown_expiry = expiry;
      input = std::make_unique<clientpairing::testing::Input>(code.Typed);
      clientpairing::Config c = clientpairing::testing::AccessConfig(service, *input);
      c.SignalReceiptPin = service.LeasePublicKey();
      Result<std::unique_ptr<clientpairing::Prepared>> p = clientpairing::Prepare(std::move(c));
      if (!p) return Fail(p.error());
      device = std::move(*p);
      running.emplace(clientpairing::testing::Start(*device, Context::Background(clock)));
      return Ok();
    };
  }
  std::vector<std::string> Stages() {
    std::lock_guard lock(mu);
    return stages;
  }

  signal::fixture::Service service;
  std::mutex mu;
  std::vector<std::string> stages;
  int shown = 0;
  Time shown_expiry;
  std::unique_ptr<clientpairing::testing::Input> input;
  std::unique_ptr<clientpairing::Prepared> device;
  std::optional<clientpairing::testing::Running> running;
};

ApprovalFn Approve(int* asked = nullptr, pairing::AccessDeviceRequest* seen = nullptr) {
  return [asked, seen](const Context&, const pairing::AccessDeviceRequest& r) -> Status {
    if (asked) ++*asked;
    if (seen) *seen = r;
    return Ok();
  };
}

TEST(AccessDeviceAdd, EnrolsADeviceThroughTheWholeCeremony) {
  AddFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attach();
  ASSERT_TRUE(m);
  int asked = 0;
  pairing::AccessDeviceRequest seen;
  Status added = m->AddAccessDevice(Context::Background(f.clock), f.StartsDevice(), Approve(&asked, &seen));
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_EQ(f.shown, 1);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(f.shown_expiry, Time::FromUnixSeconds(kClockStart + 300));
  const std::vector<std::string> want = {"signal-dial",      "register-sent-await-register-ok",
                                         "register-ok",      "device-authenticated",
                                         "access-offer-sent", "claim-authorized",
                                         "host-prompt",      "host-answer",
                                         "grant-persisted",  "grant-send",
                                         "receipt-wait",     "receipt",
                                         "acknowledgment",   "final-pair-ok"};
  EXPECT_EQ(f.Stages(), want);
  EXPECT_EQ(m->Phase(), AccessPhase::kIdle);

  Result<PairedStore> s = LoadPairedStore(f.path);
  ASSERT_TRUE(s);
  const std::string device_id = registry::DeviceID(seen.DevicePub);
  std::optional<registry::DeviceEnrollment> active =
      s->LookupActiveDevice(seen.Principal, f.h.host_id, device_id);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->Label, "Office laptop");
  EXPECT_EQ(active->Grant.EnrollmentID, seen.TransactionID);
  EXPECT_EQ(s->LookupBinding(seen.Principal, f.h.host_id)->ApprovalPolicy, "off");
  std::optional<HostOutboxItem> item = s->HostAccessOutbox(seen.TransactionID);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Phase, kPhaseCommitted);
  EXPECT_TRUE(item->Acknowledgment);
  EXPECT_EQ(seen.ExpiresAt, kClockStart + 600);
  EXPECT_EQ(seen.ExpectedRevision, 0u);

  // The device's side ended with the host's grant, receipted and acknowledged.
  ASSERT_TRUE(f.running);
  std::optional<kiv::Result<clientpairing::Result>> done = f.running->Wait();
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done) << (*done).error().Text();
  EXPECT_EQ((*done)->Enrollment.EnrollmentID, seen.TransactionID);
}

TEST(AccessDeviceAdd, TheOwnersRefusalRecordsNothing) {
  AddFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attach();
  ASSERT_TRUE(m);
  const std::string before = f.Bytes();
  Status refused = m->AddAccessDevice(Context::Background(f.clock), f.StartsDevice(),
                                      [](const Context&, const pairing::AccessDeviceRequest&) -> Status {
                                        return Fail(Error::New("owner declined"));
                                      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "owner declined");
  EXPECT_EQ(f.Bytes(), before);
  EXPECT_EQ(m->Phase(), AccessPhase::kIdle);
}

TEST(AccessDeviceAdd, AWindowProofNotUnderTheLeaseKeyEndsBeforeAnyCode) {
  AddFixture f(Service(false));
  std::shared_ptr<AccessDeviceManager> m = f.Attach();
  ASSERT_TRUE(m);
  Status got = m->AddAccessDevice(Context::Background(f.clock), f.StartsDevice(), Approve());
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), pairing::ErrPairingFailed())) << got.error().Text();
  EXPECT_EQ(f.shown, 0);
}

TEST(AccessDeviceAdd, ACodeNobodyUsesEndsAtItsExpiry) {
  AddFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attach();
  ASSERT_TRUE(m);
  std::promise<void> displayed;
  auto shown = displayed.get_future();
  DisplayFn display = [&](const pairing::DisplayCode&, Time) -> Status {
    ++f.shown;
    displayed.set_value();
    return Ok();
  };
  auto result = std::async(std::launch::async,
                           [&] { return m->AddAccessDevice(Context::Background(f.clock), display, Approve()); });
  ASSERT_EQ(shown.wait_for(signal::fixture::kWait), std::future_status::ready);
  // The ceremony's deadline and the code's expiry.
  ASSERT_TRUE(f.clock.WaitForTimers(2));
  f.clock.Advance(std::chrono::seconds(299));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  f.clock.Advance(std::chrono::seconds(1));
  ASSERT_EQ(result.wait_for(signal::fixture::kWait), std::future_status::ready);
  Status got = result.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), DeadlineExceeded())) << got.error().Text();
  EXPECT_EQ(f.shown, 1);  // no second code
}

TEST(AccessDeviceAdd, DetachingTheManagerEndsTheCeremony) {
  AddFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attach();
  ASSERT_TRUE(m);
  std::promise<void> displayed;
  auto shown = displayed.get_future();
  DisplayFn display = [&](const pairing::DisplayCode&, Time) -> Status {
    displayed.set_value();
    return Ok();
  };
  auto result = std::async(std::launch::async,
                           [&] { return m->AddAccessDevice(Context::Background(f.clock), display, Approve()); });
  ASSERT_EQ(shown.wait_for(signal::fixture::kWait), std::future_status::ready);
  m->detach();
  ASSERT_EQ(result.wait_for(signal::fixture::kWait), std::future_status::ready);
  Status got = result.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), Canceled())) << got.error().Text();
  EXPECT_EQ(m->Phase(), AccessPhase::kDetached);
  ASSERT_TRUE(m->attach(f.cfg));  // management ended with the ceremony
  EXPECT_EQ(m->Phase(), AccessPhase::kIdle);
}

TEST(AccessDeviceAdd, TooLittleTimeForAWholeCodeShowsNone) {
  AddFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attach();
  ASSERT_TRUE(m);
  EnrollmentOptions o;
  o.CeremonyDeadline = f.clock.Now() + std::chrono::seconds(299);
  o.CommitFence = [](const Context&, const pairing::AccessDeviceRequest&, const std::function<Status()>& step) {
    return step();
  };
  o.MutationFence = [](const std::function<Status()>& mutation) { return mutation(); };
  Status got = m->AddAccessDevice(Context::Background(f.clock), f.StartsDevice(), Approve(), {o});
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), DeadlineExceeded())) << got.error().Text();
  EXPECT_EQ(f.shown, 0);
}

TEST(AccessDeviceAdd, PreChecksBeforeAnyConnection) {
  AddFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attach();
  ASSERT_TRUE(m);
  auto fences = [](Time deadline) {
    EnrollmentOptions o;
    o.CeremonyDeadline = deadline;
    o.CommitFence = [](const Context&, const pairing::AccessDeviceRequest&, const std::function<Status()>& step) {
      return step();
    };
    o.MutationFence = [](const std::function<Status()>& mutation) { return mutation(); };
    return o;
  };
  const Time now = f.clock.Now();
  EnrollmentOptions no_commit = fences(now + std::chrono::seconds(60));
  no_commit.CommitFence = nullptr;
  EnrollmentOptions no_mutation = fences(now + std::chrono::seconds(60));
  no_mutation.MutationFence = nullptr;
  struct Row {
    const char* what;
    std::vector<EnrollmentOptions> options;
    const Error* want;
  };
  const Row rows[] = {
      {"deadline 601 s ahead", {fences(now + std::chrono::seconds(601))}, &pairing::ErrPairingFailed()},
      {"deadline now", {fences(now)}, &pairing::ErrPairingFailed()},
      {"no deadline", {fences(Time())}, &ErrStorageDisabled()},
      {"no commit fence", {no_commit}, &ErrStorageDisabled()},
      {"no mutation fence", {no_mutation}, &ErrStorageDisabled()},
      {"two options", {fences(now + std::chrono::seconds(60)), fences(now + std::chrono::seconds(60))},
       &ErrStorageDisabled()},
  };
  for (const Row& r : rows) {
    Status got = m->AddAccessDevice(Context::Background(f.clock), f.StartsDevice(), Approve(), r.options);
    ASSERT_FALSE(got) << r.what;
    EXPECT_TRUE(Is(got.error(), *r.want)) << r.what << ": " << got.error().Text();
    EXPECT_EQ(m->Phase(), AccessPhase::kIdle) << r.what;
  }
  EXPECT_EQ(f.service.Accepted(), 0u);

  // Exactly 600 s ahead is taken: the ceremony goes on to its connection.
  std::promise<void> displayed;
  DisplayFn display = [&](const pairing::DisplayCode&, Time) -> Status {
    displayed.set_value();
    return Fail(Error::New("no screen"));
  };
  Status taken = m->AddAccessDevice(Context::Background(f.clock), display, Approve(),
                                    {fences(now + std::chrono::seconds(600))});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Text(), "no screen");

  SessionReservation held = m->reserveSession("s1");
  Status busy = m->AddAccessDevice(Context::Background(f.clock), f.StartsDevice(), Approve());
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), ErrManagementBlocked()));
  held.release();
}

TEST(AccessDeviceAdd, APendingEnrolmentBlocksANewCodeButAPendingRevocationDoesNot) {
  AddFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attach();
  ASSERT_TRUE(m);
  const std::string p = std::string(pairing::testing::kPrincipal);
  const HostAccessEvent pending = f.Pending(p, 1, kClockStart + 60);
  Status blocked = m->AddAccessDevice(Context::Background(f.clock), f.StartsDevice(), Approve());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(Is(blocked.error(), ErrReconcilePending())) << blocked.error().Text();
  EXPECT_EQ(f.service.Accepted(), 0u);

  // Acknowledged, then revoked: the revocation still waits for the service, and a code opens.
  ASSERT_TRUE(f.Ack(pending));
  RevocationResult r = m->RemoveAccessDevice(Context::Background(f.clock), p, pending.DeviceID, pending.EnrollmentID,
                                             [](const AccessDeviceView&) { return Ok(); });
  ASSERT_TRUE(r.status) << r.status.error().Text();
  DisplayFn display = [](const pairing::DisplayCode&, Time) -> Status { return Fail(Error::New("shown")); };
  Status opened = m->AddAccessDevice(Context::Background(f.clock), display, Approve());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Text(), "shown");
}

TEST(AccessDeviceAdd, AReceiptThatNeverComesIsReconciledWithinTheInvitation) {
  // The service drops the receipt of the enrolment commit (the one under a rendezvous); the
  // settlement of the outbox item, 15 s after the owner's answer, is receipted as usual.
  signal::fixture::Options o = Service();
  o.access_reply = [](std::string reply) {
    auto r = signal::Unmarshal<signal::AccessDeviceReceipt>(reply);
    if (r && r->Type == signal::kTypeAccessDeviceReceipt && !r->Rendezvous.empty()) return std::string();
    return reply;
  };
  AddFixture f(o);
  std::promise<void> waiting;
  auto waiting_seen = waiting.get_future();
  auto observe = f.cfg.ObserveEnrollmentStage;
  f.cfg.ObserveEnrollmentStage = [&, observe](std::string_view stage) {
    observe(stage);
    if (stage == "receipt-wait") waiting.set_value();
  };
  std::shared_ptr<AccessDeviceManager> m = f.Attach();
  ASSERT_TRUE(m);
  auto result = std::async(std::launch::async, [&] {
    return m->AddAccessDevice(Context::Background(f.clock), f.StartsDevice(), Approve());
  });
  ASSERT_EQ(waiting_seen.wait_for(signal::fixture::kWait), std::future_status::ready);
  // The ceremony's deadline and the commit window's are armed; the window runs out.
  ASSERT_TRUE(f.clock.WaitForTimers(2));
  f.clock.Advance(std::chrono::seconds(15));
  ASSERT_EQ(result.wait_for(signal::fixture::kWait), std::future_status::ready);
  Status got = result.get();
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> stages = f.Stages();
  ASSERT_GE(stages.size(), 3u);
  const std::vector<std::string> tail(stages.end() - 3, stages.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"receipt-reconciliation", "receipt-reconciled", "final-pair-ok"}));
  Result<PairedStore> s = LoadPairedStore(f.path);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->access->Outbox.size(), 1u);
  EXPECT_EQ(s->access->Outbox[0].Phase, kPhaseCommitted);
}

TEST(AccessDeviceAdd, AWrongCodeLeadsToAFreshInvitationASecondLater) {
  AddFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attach();
  ASSERT_TRUE(m);
  std::mutex mu;
  std::vector<std::string> rendezvous;
  std::condition_variable shown_cv;
  DisplayFn display = [&](const pairing::DisplayCode& code, Time) -> Status {
    std::lock_guard lock(mu);
    rendezvous.push_back(code.Rendezvous);
    shown_cv.notify_all();
    return Ok();
  };
  auto [ctx, cancel] = WithCancel(Context::Background(f.clock));
  auto result = std::async(std::launch::async, [&, ctx = ctx] { return m->AddAccessDevice(ctx, display, Approve()); });
  auto shown = [&](std::size_t n, std::chrono::milliseconds limit = signal::fixture::kWait) {
    std::unique_lock lock(mu);
    return shown_cv.wait_for(lock, limit, [&] { return rendezvous.size() >= n; });
  };
  ASSERT_TRUE(shown(1));
  std::shared_ptr<signal::fixture::Session> host = f.service.NextSession();
  ASSERT_TRUE(host);
  // A device that knows the rendezvous but not the code: its first message does not decode.
  Result<sigwire::Dialed> device =
      sigwire::DialChallengeOnly(Context::Background(f.clock), f.service.URL(), signal::fixture::Trusting(f.service));
  ASSERT_TRUE(device) << device.error().Text();
  signal::PakeLeg leg;
  static_cast<signal::Envelope&>(leg) = sigwire::PakeLegEnv(signal::kTypePakeA);
  {
    std::lock_guard lock(mu);
    leg.Rendezvous = rendezvous[0];
  }
  leg.Payload.bytes = R"({"Rendezvous":1})";
  ASSERT_TRUE(device->wire->Send(Context::Background(f.clock), leg));
  // The invitation ends (its connection closes); a second later the next opens with a new code.
  EXPECT_TRUE(host->WaitClosed().closed);
  EXPECT_FALSE(shown(2, std::chrono::milliseconds(200)));  // not before the pause
  // The pause is on the fake clock: move it a second at a time until the next code shows (the
  // pause may be armed only after the first step). Each step waits long enough for a loaded
  // machine, so the clock moves no further than the pause needs (past it, the next invitation's
  // own signalling limits would run out).
  bool next = false;
  for (int i = 0; i < 5 && !next; ++i) {
    f.clock.Advance(std::chrono::seconds(1));
    next = shown(2, std::chrono::seconds(3));
  }
  ASSERT_TRUE(next);
  {
    std::lock_guard lock(mu);
    EXPECT_NE(rendezvous[0], rendezvous[1]);
  }
  cancel();
  ASSERT_EQ(result.wait_for(signal::fixture::kWait), std::future_status::ready);
  Status got = result.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), Canceled())) << got.error().Text();
  device->wire->CloseAndWait();
}

TEST(AccessDeviceAdd, AtMostEightExpiredChainsTravelWithTheCommit) {
  AddFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attach();
  ASSERT_TRUE(m);
  const std::string p = std::string(pairing::testing::kPrincipal);
  auto abort_one = [&](unsigned device) {
    const HostAccessEvent e = f.Pending(p, device, kClockStart);  // expired at once
    RevocationResult r = m->RemoveAccessDevice(Context::Background(f.clock), p, e.DeviceID, e.EnrollmentID,
                                               [](const AccessDeviceView&) { return Ok(); });
    ASSERT_TRUE(r.status) << r.status.error().Text();
  };
  for (unsigned d = 1; d <= 8; ++d) abort_one(d);
  Result<std::vector<registry::ExpiredAccessAbort>> chains = expiredAborts(*LoadPairedStore(f.path));
  ASSERT_TRUE(chains);
  ASSERT_EQ(chains->size(), 8u);
  // Eight are taken: the ceremony goes on to show its code.
  DisplayFn display = [](const pairing::DisplayCode&, Time) -> Status { return Fail(Error::New("shown")); };
  Status eight = m->AddAccessDevice(Context::Background(f.clock), display, Approve());
  ASSERT_FALSE(eight);
  EXPECT_EQ(eight.error().Text(), "shown");
  const std::size_t dialled = f.service.Accepted();
  abort_one(9);
  Status nine = m->AddAccessDevice(Context::Background(f.clock), display, Approve());
  ASSERT_FALSE(nine);
  EXPECT_TRUE(Is(nine.error(), ErrExpiredChainBudget())) << nine.error().Text();
  EXPECT_EQ(f.service.Accepted(), dialled);  // refused before any connection
}

TEST(AccessDeviceAdd, EnrolWhileNotServingReconcilesFirstAndLeavesNoManagerBehind) {
  AddFixture f;
  std::vector<std::string> log;
  f.cfg.log = [&](std::string_view line) { log.emplace_back(line); };
  ASSERT_FALSE(f.cfg.AccessDevices);
  Status added = EnrollAccessDevice(Context::Background(f.clock), f.cfg, pairing::testing::GoodInfo(),
                                    f.StartsDevice(), Approve());
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_FALSE(f.cfg.AccessDevices);  // the command ran on a private copy
  std::vector<std::string> stages = f.Stages();
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.front(), "receipt-reconciliation");
  EXPECT_EQ(stages.back(), "final-pair-ok");
  EXPECT_TRUE(log.empty());  // the empty outbox reconciled without fault
  Result<PairedStore> s = LoadPairedStore(f.path);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->access->Outbox.size(), 1u);
  EXPECT_EQ(s->access->Outbox[0].Phase, kPhaseCommitted);
}

TEST(AccessDeviceAdd, TheDefaultSetUpServesOnWhenReconciliationFails) {
  testing::ManagerFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attached();
  ASSERT_TRUE(m);
  std::vector<std::string> log;
  m->detach();
  f.cfg.SignalURL = "ws://127.0.0.1:1/signal";  // nothing listens
  f.cfg.log = [&](std::string_view line) { log.emplace_back(line); };
  ASSERT_TRUE(m->attach(f.cfg));
  f.Pending(Principal(1), 1, kClockStart + 60);
  ASSERT_TRUE(f.cfg.AccessDeviceSetup);
  EXPECT_TRUE(f.cfg.AccessDeviceSetup(Context::Background(f.clock), *m));
  EXPECT_EQ(log, (std::vector<std::string>{std::string(kSyncPendingServing)}));
  EXPECT_EQ(m->Phase(), AccessPhase::kIdle);
}

TEST(AccessDeviceAdd, EveryExpiredChainTravelsInTheCommit) {
  AddFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attach();
  ASSERT_TRUE(m);
  const std::string p = std::string(pairing::testing::kPrincipal);
  std::vector<std::string> aborted;
  for (unsigned d = 1; d <= 8; ++d) {
    const HostAccessEvent e = f.Pending(p, d, kClockStart);
    RevocationResult r = m->RemoveAccessDevice(Context::Background(f.clock), p, e.DeviceID, e.EnrollmentID,
                                               [](const AccessDeviceView&) { return Ok(); });
    ASSERT_TRUE(r.status) << r.status.error().Text();
    aborted.push_back(e.TransactionID);
  }
  Status added = m->AddAccessDevice(Context::Background(f.clock), f.StartsDevice(), Approve());
  ASSERT_TRUE(added) << added.error().Text();
  std::shared_ptr<signal::fixture::Session> host = f.service.NextSession();
  ASSERT_TRUE(host);
  std::optional<signal::PairClaimAccept> accept;
  while (std::optional<std::string> m2 = host->Next(std::chrono::milliseconds(500))) {
    auto env = signal::Peek(*m2);
    if (env && env->Type == signal::kTypePairClaimAccept) accept = signal::Unmarshal<signal::PairClaimAccept>(*m2).value();
  }
  ASSERT_TRUE(accept && accept->Access);
  ASSERT_EQ(accept->Access->Aborts.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(accept->Access->Aborts[i].Enrollment.TransactionID, aborted[i]);
  EXPECT_EQ(accept->Access->Event.Revision, 17u);  // after eight enrolments and their eight aborts
}

TEST(AccessDeviceResolve, LegacyOpensAndAccessDeviceOpens) {
  AddFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attach();
  ASSERT_TRUE(m);
  const std::string p = Principal(1);
  const HostAccessEvent e = f.Active(p, 1, "Desk");
  AccessDeviceConfig c = f.cfg;
  c.Paired = *LoadPairedStore(f.path);
  signal::SessionOpen open;
  open.Principal = p;
  open.AccessCapability = std::string(signal::kAccessDeviceCapability);
  open.DeviceId = e.DeviceID;
  open.EnrollmentId = e.EnrollmentID;
  std::optional<PairedEntry> found = resolveSessionDevice(c, open);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->DevicePub, DevicePub(1));
  EXPECT_EQ(found->Label, "Desk");
  EXPECT_EQ(found->Principal, p);

  struct Row {
    const char* what;
    std::function<void(signal::SessionOpen&)> change;
  };
  const Row rows[] = {
      {"another capability", [](signal::SessionOpen& o) { o.AccessCapability = "host-access-device-v2"; }},
      {"no capability", [](signal::SessionOpen& o) { o.AccessCapability.clear(); }},
      {"another enrollment", [](signal::SessionOpen& o) { o.EnrollmentId = "enroll-000000000099"; }},
      {"another device", [](signal::SessionOpen& o) { o.DeviceId = registry::DeviceID(DevicePub(2)); }},
      {"another principal", [](signal::SessionOpen& o) { o.Principal = Principal(2); }},
  };
  for (const Row& r : rows) {
    signal::SessionOpen o = open;
    r.change(o);
    EXPECT_FALSE(resolveSessionDevice(c, o)) << r.what;
  }
  // An open naming nothing of an access device is looked up as a first-form entry: none here.
  signal::SessionOpen bare;
  bare.Principal = p;
  EXPECT_FALSE(resolveSessionDevice(c, bare));
}

TEST(AccessDeviceResolve, ABareOpenFindsTheMigratedDevice) {
  AddFixture f;
  const std::string p = Principal(1);
  ASSERT_TRUE(writePairedStoreAtomic(f.path, {PairedEntry{p, DevicePub(1), "Old", 1'600'000'000, "on"}}));
  std::shared_ptr<AccessDeviceManager> m = f.Attach();
  ASSERT_TRUE(m);
  signal::SessionOpen bare;
  bare.Principal = p;
  std::optional<PairedEntry> found = resolveSessionDevice(f.cfg, bare);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->DevicePub, DevicePub(1));
  EXPECT_EQ(found->ApprovalPolicy, "on");
}

TEST(AccessDeviceAdd, TheInvitationExpiryIsAWholeFiveMinutes) {
  const Secret key = registry::testing::KeyFromSeed(0).priv.Clone();
  struct Row {
    std::int64_t now_ns;  // past kClockStart
    std::int64_t deadline_s;
    std::int64_t want_s;  // 0: refused
  };
  const Row rows[] = {
      {0, 300, 300},
      {1, 301, 301},            // rounded up to the next second
      {999'999'999, 301, 301},
      {1, 300, 0},              // would fall after the deadline
      {0, 299, 0},
  };
  for (const Row& r : rows) {
    const Time now = Time::FromUnixSeconds(kClockStart) + std::chrono::nanoseconds(r.now_ns);
    const Time deadline = Time::FromUnixSeconds(kClockStart + r.deadline_s);
    pairing::Window::Opened w = pairing::Window::NewWindowUntil(key, now, deadline, pairing::testing::GoodInfo());
    Result<Time> got = armEnrollmentInvitation(*w.window, now, deadline);
    if (r.want_s == 0) {
      ASSERT_FALSE(got) << r.now_ns << " " << r.deadline_s;
      EXPECT_TRUE(Is(got.error(), DeadlineExceeded()));
    } else {
      ASSERT_TRUE(got) << r.now_ns << " " << r.deadline_s;
      EXPECT_EQ(*got, Time::FromUnixSeconds(kClockStart + r.want_s));
    }
  }
}

}  // namespace
}  // namespace kiv::p2p::ruri
