#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/lenient.h"
#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/accessdevice_testing.h"
#include "p2p/signal/fixture_testing.h"
#include "p2p/signal/messages.h"

namespace kiv::p2p::ruri {
namespace {

using registry::ErrInvalidAuthority;
using registry::HostAccessEvent;
using registry::testing::DevicePub;
using registry::testing::Principal;
using signal::fixture::Service;
using testing::kClockStart;

signal::fixture::Options Receipting() {
  signal::fixture::Options o;
  o.tls = false;
  o.access_receipts = true;
  return o;
}

// A manager whose service is the fixture: its receipts are signed with the lease key.
struct ReconcileFixture : testing::ManagerFixture {
  explicit ReconcileFixture(signal::fixture::Options o = Receipting()) : service(std::move(o)) {}
  std::shared_ptr<AccessDeviceManager> Attach() {
    cfg = Config();
    cfg.Lease.Pub = service.LeasePublicKey();
    cfg.SignalURL = service.URL();
    if (!ConfigureHostAccessDevices(cfg, {})) return nullptr;
    if (!cfg.AccessDevices->attach(cfg)) return nullptr;
    return cfg.AccessDevices;
  }
  // The syncs the next connection sent, decoded; `session` is left on that connection.
  std::vector<signal::AccessDeviceSync> Syncs(std::size_t n) {
    std::vector<signal::AccessDeviceSync> out;
    session = service.NextSession();
    std::shared_ptr<signal::fixture::Session> s = session;
    if (!s) return out;
    for (std::size_t i = 0; i < n; ++i) {
      std::optional<std::string> m = s->Next();
      if (!m) break;
      auto sync = signal::Unmarshal<signal::AccessDeviceSync>(*m);
      if (sync) out.push_back(*sync);
    }
    return out;
  }
  std::string PhaseOf(const std::string& transaction) {
    Result<PairedStore> s = LoadPairedStore(path);
    if (!s) return "<no store>";
    std::optional<HostOutboxItem> item = s->HostAccessOutbox(transaction);
    return item ? item->Phase : "<no item>";
  }
  Service service;
  std::shared_ptr<signal::fixture::Session> session;
};

TEST(AccessDeviceReconcile, APendingEnrolmentIsReceiptedAcknowledgedAndProvenHeld) {
  ReconcileFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attach();
  ASSERT_TRUE(m);
  const std::string p = Principal(1);
  const HostAccessEvent e = f.Pending(p, 1, kClockStart + 60);
  ASSERT_TRUE(m->ReconcileAccessDevices(Context::Background(f.clock)));
  EXPECT_EQ(f.PhaseOf(e.TransactionID), kPhaseCommitted);
  Result<PairedStore> s = LoadPairedStore(f.path);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->LookupActiveDevice(p, f.h.host_id, e.DeviceID));
  std::vector<signal::AccessDeviceSync> syncs = f.Syncs(2);
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(syncs[0].Commit.Event, e);
  EXPECT_FALSE(syncs[0].Acknowledgment);
  EXPECT_FALSE(syncs[0].RevokeEvent || syncs[0].RecoveryEvent || syncs[0].MigrationEvent);
  ASSERT_TRUE(syncs[1].Acknowledgment);
  EXPECT_EQ(*syncs[1].Acknowledgment, *s->HostAccessOutbox(e.TransactionID)->Acknowledgment);
  EXPECT_EQ(m->Phase(), AccessPhase::kIdle);

  // A committed item is settled again, both exchanges carrying its acknowledgment.
  const std::string settled = f.Bytes();
  ASSERT_TRUE(m->ReconcileAccessDevices(Context::Background(f.clock)));
  std::vector<signal::AccessDeviceSync> again = f.Syncs(2);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_TRUE(again[0].Acknowledgment && again[1].Acknowledgment);
  EXPECT_EQ(f.Bytes(), settled);
}

TEST(AccessDeviceReconcile, AnExpiredEnrolmentIsAbortedAndItsRevocationGoesAsRecovery) {
  ReconcileFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attach();
  ASSERT_TRUE(m);
  const std::string p = Principal(1);
  const HostAccessEvent e = f.Pending(p, 1, kClockStart);  // expires now
  ASSERT_TRUE(m->ReconcileAccessDevices(Context::Background(f.clock)));
  EXPECT_EQ(f.PhaseOf(e.TransactionID), kPhaseRecoveredSignal);
  Result<PairedStore> s = LoadPairedStore(f.path);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->access->Outbox.size(), 2u);
  const HostOutboxItem& revoke = s->access->Outbox[1];
  EXPECT_EQ(revoke.Event.Operation, "revoke");
  EXPECT_EQ(revoke.Phase, kPhaseCommitted);
  // One connection only: the aborted enrolment itself is never sent.
  std::vector<signal::AccessDeviceSync> syncs = f.Syncs(2);
  ASSERT_EQ(syncs.size(), 2u);
  ASSERT_TRUE(syncs[0].RecoveryEvent);
  EXPECT_EQ(*syncs[0].RecoveryEvent, revoke.Event);
  EXPECT_FALSE(syncs[0].RevokeEvent);
  EXPECT_EQ(syncs[0].Commit.Event, e);
  EXPECT_EQ(f.service.Accepted(), 1u);

  // Settled chains are skipped from then on, and the enrolment is not aborted twice.
  const std::string done = f.Bytes();
  ASSERT_TRUE(m->ReconcileAccessDevices(Context::Background(f.clock)));
  f.Syncs(2);
  EXPECT_EQ(f.Bytes(), done);
}

TEST(AccessDeviceReconcile, AMigratedGrantGoesAsAMigration) {
  ReconcileFixture f;
  const std::string p = Principal(1);
  ASSERT_TRUE(writePairedStoreAtomic(f.path, {PairedEntry{p, DevicePub(1), "Old", 1'600'000'000, "on"}}));
  std::shared_ptr<AccessDeviceManager> m = f.Attach();
  ASSERT_TRUE(m);
  const std::string txn = f.cfg.Paired.access->Outbox[0].Event.TransactionID;
  ASSERT_TRUE(m->ReconcileAccessDevices(Context::Background(f.clock)));
  EXPECT_EQ(f.PhaseOf(txn), kPhaseCommitted);
  std::vector<signal::AccessDeviceSync> syncs = f.Syncs(1);
  ASSERT_EQ(syncs.size(), 1u);
  ASSERT_TRUE(syncs[0].MigrationEvent);
  EXPECT_EQ(syncs[0].MigrationEvent->TransactionID, txn);
}

TEST(AccessDeviceReconcile, RefusedWhileServingOrDetached) {
  ReconcileFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attach();
  ASSERT_TRUE(m);
  SessionReservation held = m->reserveSession("s1");
  Status busy = m->ReconcileAccessDevices(Context::Background(f.clock));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), ErrManagementBlocked()));
  held.release();
  m->detach();
  Status off = m->ReconcileAccessDevices(Context::Background(f.clock));
  ASSERT_FALSE(off);
  EXPECT_TRUE(Is(off.error(), ErrStorageDisabled()));
  EXPECT_EQ(f.service.Accepted(), 0u);
}

TEST(AccessDeviceReconcile, DuringServingAnEnrolmentIsNotAcknowledged) {
  ReconcileFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attach();
  ASSERT_TRUE(m);
  const HostAccessEvent e = f.Pending(Principal(1), 1, kClockStart + 60);
  SessionReservation held = m->reserveSession("s1");
  Result<PairedStore> s = LoadPairedStore(f.path);
  const std::string before = f.Bytes();
  Status got = m->reconcileItem(Context::Background(f.clock), *s->HostAccessOutbox(e.TransactionID));
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrInvalidAuthority()));
  EXPECT_EQ(f.Bytes(), before);
  EXPECT_EQ(f.Syncs(2).size(), 1u);  // the first exchange only
  held.release();
}

TEST(AccessDeviceReconcile, AnAuthorizationExpiringBeforeTheAcknowledgmentIsNotAcknowledged) {
  // The clock reaches the authorization's expiry while the first receipt is on its way.
  auto on_reply = std::make_shared<std::function<void()>>();
  signal::fixture::Options o = Receipting();
  o.access_reply = [on_reply](std::string reply) {
    if (*on_reply) {
      (*on_reply)();
      *on_reply = nullptr;
    }
    return reply;
  };
  ReconcileFixture f(o);
  std::shared_ptr<AccessDeviceManager> m = f.Attach();
  ASSERT_TRUE(m);
  const HostAccessEvent e = f.Pending(Principal(1), 1, kClockStart + 1);
  const std::string before = f.Bytes();
  *on_reply = [&] { f.clock.Advance(std::chrono::seconds(1)); };
  Status got = m->ReconcileAccessDevices(Context::Background(f.clock));
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrInvalidAuthority())) << got.error().Text();
  EXPECT_EQ(f.Bytes(), before);
  EXPECT_EQ(f.PhaseOf(e.TransactionID), kPhasePendingSignal);
}

TEST(AccessDeviceReconcile, ReceiptFaultsFailTheItem) {
  struct Row {
    const char* what;
    std::function<std::string(std::string)> reply;
  };
  auto strip_second_ack = [](std::string reply) {
    auto r = signal::Unmarshal<signal::AccessDeviceReceipt>(reply);
    if (r && r->Bundle.Acknowledgment) {
      r->Bundle.Acknowledgment.reset();
      return *signal::Marshal(*r);
    }
    return reply;
  };
  auto other_event = [](std::string reply) {
    auto r = signal::Unmarshal<signal::AccessDeviceReceipt>(reply);
    if (r) r->Bundle.Event.Revision += 1;
    return r ? *signal::Marshal(*r) : reply;
  };
  auto bad_signature = [](std::string reply) {
    auto r = signal::Unmarshal<signal::AccessDeviceReceipt>(reply);
    if (r) r->Bundle.Receipt.Signature[0] ^= std::byte{1};
    return r ? *signal::Marshal(*r) : reply;
  };
  const Row rows[] = {
      {"second receipt without acknowledgment", strip_second_ack},
      {"receipt for another event", other_event},
      {"receipt not the service's", bad_signature},
      {"another message type", [](std::string) { return std::string(R"({"v":1,"type":"pair-ok"})"); }},
      {"not canonical", [](std::string reply) { return reply + " "; }},
  };
  for (const Row& r : rows) {
    signal::fixture::Options o = Receipting();
    o.access_reply = r.reply;
    ReconcileFixture f(o);
    std::shared_ptr<AccessDeviceManager> m = f.Attach();
    ASSERT_TRUE(m);
    f.Active(Principal(1), 1);  // acknowledged with another key: the re-send carries that acknowledgment
    Result<PairedStore> s = LoadPairedStore(f.path);
    ASSERT_TRUE(s);
    // A fresh pending revocation is acknowledged by this service, so only the fault under test fails it.
    RevocationResult rv = m->RemoveAccessDevice(Context::Background(f.clock), Principal(1),
                                                s->access->Outbox[0].Event.DeviceID,
                                                s->access->Outbox[0].Event.EnrollmentID,
                                                [](const AccessDeviceView&) { return Ok(); });
    ASSERT_TRUE(rv.status) << r.what;
    Result<PairedStore> now = LoadPairedStore(f.path);
    Status got = m->reconcileItem(Context::Background(f.clock), *now->HostAccessOutbox(rv.event->TransactionID));
    ASSERT_FALSE(got) << r.what;
    EXPECT_TRUE(Is(got.error(), ErrInvalidAuthority())) << r.what << ": " << got.error().Text();
  }
}

TEST(AccessDeviceReconcile, TheConfiguredOutboundPolicyIsUsed) {
  // Over TLS under the fixture's own root: only a policy that trusts it reaches the service.
  signal::fixture::Options o = Receipting();
  o.tls = true;
  ReconcileFixture f(o);
  std::shared_ptr<AccessDeviceManager> m = f.Attach();
  ASSERT_TRUE(m);
  const HostAccessEvent e = f.Pending(Principal(1), 1, kClockStart + 60);
  Status untrusted = m->ReconcileAccessDevices(Context::Background(f.clock));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(f.PhaseOf(e.TransactionID), kPhasePendingSignal);

  m->detach();
  f.cfg.OutboundPolicy = signal::fixture::Trusting(f.service);
  ASSERT_TRUE(m->attach(f.cfg));
  Status trusted = m->ReconcileAccessDevices(Context::Background(f.clock));
  ASSERT_TRUE(trusted) << trusted.error().Text();
  EXPECT_EQ(f.PhaseOf(e.TransactionID), kPhaseCommitted);
}

TEST(AccessDeviceReconcile, RepairSettlesTheMigrationBeforeItsRevocationBesideSessions) {
  ReconcileFixture f;
  const std::string p = Principal(1);
  ASSERT_TRUE(writePairedStoreAtomic(f.path, {PairedEntry{p, DevicePub(1), "Old", 1'600'000'000, "on"}}));
  std::shared_ptr<AccessDeviceManager> m = f.Attach();
  ASSERT_TRUE(m);
  const HostAccessEvent migrated = f.cfg.Paired.access->Outbox[0].Event;
  RevocationResult rv = m->RemoveAccessDevice(Context::Background(f.clock), p, migrated.DeviceID,
                                              migrated.EnrollmentID, [](const AccessDeviceView&) { return Ok(); });
  ASSERT_TRUE(rv.status) << rv.status.error().Text();
  SessionReservation held = m->reserveSession("live");  // repair needs no management flag

  auto [ctx, cancel] = WithCancel(Context::Background(f.clock));
  std::thread repair([&, ctx = ctx] { m->repairRevocations(ctx); });
  std::vector<signal::AccessDeviceSync> first = f.Syncs(2);
  std::vector<signal::AccessDeviceSync> second = f.Syncs(2);
  ASSERT_TRUE(f.session);
  EXPECT_TRUE(f.session->WaitClosed().closed);  // the revocation is settled and its wire closed
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  ASSERT_TRUE(first[0].MigrationEvent);
  ASSERT_TRUE(second[0].RevokeEvent);
  EXPECT_EQ(*second[0].RevokeEvent, *rv.event);
  ASSERT_TRUE(f.clock.WaitForTimers(1));
  EXPECT_EQ(f.PhaseOf(migrated.TransactionID), kPhaseCommitted);
  EXPECT_EQ(f.PhaseOf(rv.event->TransactionID), kPhaseCommitted);
  // The next pass, 30 s on, finds nothing left to settle.
  f.clock.Advance(kRevocationRepairEvery);
  ASSERT_TRUE(f.clock.WaitForTimers(1));
  EXPECT_EQ(f.service.Accepted(), 2u);
  cancel();
  repair.join();
  held.release();
}

TEST(AccessDeviceReconcile, AnIncompleteAbortedChainIsRefusedWhole) {
  ReconcileFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attach();
  ASSERT_TRUE(m);
  f.Pending(Principal(1), 1, kClockStart);
  ASSERT_TRUE(m->ReconcileAccessDevices(Context::Background(f.clock)));
  f.Syncs(2);
  Result<PairedStore> s = LoadPairedStore(f.path);
  ASSERT_TRUE(s);
  // The settled chain is "recovered-signal": nothing to carry.
  Result<std::vector<registry::ExpiredAccessAbort>> none = expiredAborts(*s);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  PairedStore aborted = *s;
  aborted.access->Outbox[0].Phase = kPhaseAbortedSignal;
  Result<std::vector<registry::ExpiredAccessAbort>> one = expiredAborts(aborted);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  aborted.access->Outbox[0].Authorization.reset();
  Result<std::vector<registry::ExpiredAccessAbort>> broken = expiredAborts(aborted);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(Is(broken.error(), ErrUnfinishedExpiredChain()));
  EXPECT_TRUE(expiredAborts(PairedStore{})->empty());
}

}  // namespace
}  // namespace kiv::p2p::ruri
