#include "p2p/ruri/hostaccess.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/directorystore/directorystore.h"
#include "p2p/directorystore/lock_testing.h"
#include "p2p/ruri/hostaccess_testing.h"

namespace kiv::p2p::ruri {
namespace {

using registry::ErrConflict;
using registry::ErrInvalidAuthority;
using registry::HostAccessEvent;
using registry::testing::DevicePub;
using testing::HostFixture;
using registry::testing::Id;
using registry::testing::Principal;

constexpr std::int64_t kExpiry = 1767225600;  // 2026-01-01T00:00:00Z

void ExpectError(const Result<PairedStore>& got, const Error& want, const char* what) {
  ASSERT_FALSE(got) << what;
  EXPECT_TRUE(Is(got.error(), want)) << what << ": " << got.error().Text();
}

TEST(HostAccessStore, ADisabledStoreTouchesNoLockOrFile) {
  HostFixture f;
  HostAccessStore off{f.dir / "state/paired.json", false, f.h.key.pub};
  const HostAccessEvent e = f.Enroll(Principal(1), 1);
  ExpectError(off.CommitEnrollment(0, "", e, "", {}), ErrStorageDisabled(), "commit");
  ExpectError(off.RevokeDevice(0, f.h.Revoke(f.h.New(Principal(1)), e.DeviceID, e.EnrollmentID, Id("revoke", 1))),
              ErrStorageDisabled(), "revoke");
  EXPECT_EQ(off.CommitEnrollment(0, "", e, "", {}).error().Text(), "ruri: Host access storage activation disabled");
  struct stat st {};
  EXPECT_NE(stat((f.dir / "state").c_str(), &st), 0);  // not even the folder of the lock
}

TEST(HostAccessStore, WithoutAFileEveryTransactionFailsWithNotFound) {
  HostFixture f;
  const HostAccessEvent e = f.Enroll(Principal(1), 1);
  const Result<PairedStore> got[] = {
      f.store.CommitEnrollment(0, "", e, "", {}),
      f.store.RevokeDevice(0, f.h.Revoke(f.h.New(Principal(1)), e.DeviceID, e.EnrollmentID, Id("revoke", 1))),
      f.Ack(e),
  };
  for (const Result<PairedStore>& g : got) {
    ASSERT_FALSE(g);
    EXPECT_TRUE(durable::IsNotFound(g.error())) << g.error().Text();
  }
  std::string content;
  EXPECT_FALSE(durable::testing::ReadWhole(f.path, content));
}

TEST(HostAccessStore, CommitEnrollmentMakesTheBindingOnceAndRepeatsWithoutWriting) {
  HostFixture f;
  ASSERT_TRUE(f.Init());
  const std::string p = Principal(1);
  const HostAccessEvent e = f.Enroll(p, 1);
  Result<PairedStore> s = f.store.CommitEnrollment(0, "Laptop", e, "on", {});
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(s->access);
  ASSERT_EQ(s->access->Bindings.size(), 1u);
  EXPECT_EQ(s->access->Bindings[0].ApprovalPolicy, "on");
  EXPECT_TRUE(s->access->Bindings[0].Committed.empty());  // not committed before its acknowledgment
  EXPECT_EQ(s->access->Bindings[0].Access.Devices.at(e.DeviceID).Label, "Laptop");
  ASSERT_EQ(s->PendingHostAccess().size(), 1u);
  EXPECT_EQ(s->PendingHostAccess()[0].Phase, "pending-signal");
  EXPECT_FALSE(s->LookupActiveDevice(p, f.h.host_id, e.DeviceID));

  const std::string before = f.Bytes();
  struct stat st1 {};
  ASSERT_EQ(stat(f.path.c_str(), &st1), 0);
  Result<PairedStore> again = f.store.CommitEnrollment(0, "Laptop", e, "on", {});
  ASSERT_TRUE(again) << again.error().Text();
  struct stat st2 {};
  ASSERT_EQ(stat(f.path.c_str(), &st2), 0);
  EXPECT_EQ(f.Bytes(), before);
  EXPECT_EQ(st1.st_ino, st2.st_ino);  // nothing was written

  // The same transaction id with another device is a conflict.
  HostAccessEvent other = f.h.Enroll(f.h.New(p), DevicePub(2), Id("enroll", 1));
  ExpectError(f.store.CommitEnrollment(0, "Laptop", other, "on", {}), ErrConflict(), "same transaction, other device");
  // Another principal on a host that has a binding.
  ExpectError(f.store.CommitEnrollment(0, "", f.Enroll(Principal(2), 3), "on", {}), ErrInvalidAuthority(),
              "second principal");
  // Another approval policy than the binding's, and a stale expected revision.
  ASSERT_TRUE(f.Ack(e));
  ExpectError(f.store.CommitEnrollment(1, "", f.Enroll(p, 4), "off", {}), ErrInvalidAuthority(), "policy");
  ExpectError(f.store.CommitEnrollment(0, "", f.Enroll(p, 4), "on", {}), ErrBindingRevisionChanged(), "revision");
}

TEST(HostAccessStore, CommitEnrollmentChecksBeforeTheTransaction) {
  HostFixture f;
  ASSERT_TRUE(f.Init());
  const std::string p = Principal(1);
  const HostAccessEvent e = f.Enroll(p, 1);
  const pairing::AccessDeviceAuthorization a = f.Authorize(f.h.New(p), 1, kExpiry, "Laptop");
  const std::string before = f.Bytes();
  HostAccessEvent unsigned_event = e;
  unsigned_event.Signature[0] ^= std::byte{1};
  ExpectError(f.store.CommitEnrollment(0, "", unsigned_event, "", {}), ErrInvalidAuthority(), "bad signature");
  ExpectError(f.store.CommitEnrollment(0, "a\tb", e, "", {}), ErrInvalidAuthority(), "label");
  ExpectError(f.store.CommitEnrollment(0, "", e, "sometimes", {}), ErrInvalidAuthority(), "policy");
  ExpectError(f.store.CommitEnrollment(0, "Laptop", e, "", {a, a}), ErrInvalidAuthority(), "two authorizations");
  ExpectError(f.store.CommitEnrollment(0, "Desk", e, "", {a}), ErrInvalidAuthority(), "label not the request's");
  ExpectError(f.store.CommitEnrollment(0, "Laptop", f.Enroll(p, 2), "", {a}), ErrInvalidAuthority(),
              "authorization of another device");
  EXPECT_EQ(f.Bytes(), before);
  Result<PairedStore> ok = f.store.CommitEnrollment(0, "Laptop", e, "", {a});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(ok->HostAccessOutbox(e.TransactionID)->Authorization);
  // The repeat must carry the same authorization.
  EXPECT_TRUE(f.store.CommitEnrollment(0, "Laptop", e, "", {a}));
  ExpectError(f.store.CommitEnrollment(0, "Laptop", e, "", {}), ErrConflict(), "repeat without the authorization");
}

TEST(HostAccessStore, RevokeWaitsForThePendingEnrollment) {
  HostFixture f;
  ASSERT_TRUE(f.Init());
  const std::string p = Principal(1);
  const HostAccessEvent e = f.Enroll(p, 1);
  ASSERT_TRUE(f.store.CommitEnrollment(0, "", e, "", {}));
  const HostAccessEvent r = f.h.Revoke(f.State(p), e.DeviceID, e.EnrollmentID, Id("revoke", 1));
  Result<PairedStore> refused = f.store.RevokeDevice(1, r);
  ExpectError(refused, ErrFinishEnrollment(), "pending enrollment");
  EXPECT_EQ(refused.error().Text(), "Finish enrollment or wait for its code to expire, then manage devices on the Host.");

  Result<PairedStore> acked = f.Ack(e);
  ASSERT_TRUE(acked) << acked.error().Text();
  EXPECT_EQ(acked->HostAccessOutbox(e.TransactionID)->Phase, "committed");
  EXPECT_TRUE(acked->LookupBinding(p, f.h.host_id)->Committed.at(e.DeviceID));
  EXPECT_TRUE(acked->LookupActiveDevice(p, f.h.host_id, e.DeviceID));
  EXPECT_EQ(*acked->HostCustodyDeviceCount(f.h.key.pub), 1u);

  ExpectError(f.store.RevokeDevice(0, r), ErrBindingRevisionChanged(), "stale revision");
  Result<PairedStore> revoked = f.store.RevokeDevice(1, r);
  ASSERT_TRUE(revoked) << revoked.error().Text();
  // Still marked committed, but no longer active.
  EXPECT_TRUE(revoked->LookupBinding(p, f.h.host_id)->Committed.at(e.DeviceID));
  EXPECT_FALSE(revoked->LookupActiveDevice(p, f.h.host_id, e.DeviceID));
  EXPECT_EQ(*revoked->HostCustodyDeviceCount(f.h.key.pub), 0u);
  EXPECT_TRUE(f.store.RevokeDevice(1, r));  // a repeat
  HostAccessEvent changed = r;
  changed.At.emplace("2026-09-09T09:09:09Z");
  ExpectError(f.store.RevokeDevice(1, f.h.Sign(changed)), ErrConflict(), "same transaction, other content");
  ExpectError(f.store.RevokeDevice(0, f.h.Revoke(f.h.New(Principal(2)), e.DeviceID, e.EnrollmentID, Id("revoke", 9))),
              ErrInvalidAuthority(), "no binding");
}

TEST(HostAccessStore, AcknowledgeStoresOneReceipt) {
  HostFixture f;
  ASSERT_TRUE(f.Init());
  const std::string p = Principal(1);
  const HostAccessEvent e = f.Enroll(p, 1);
  ASSERT_TRUE(f.store.CommitEnrollment(0, "", e, "", {}));
  // A receipt under another key than the trusted one.
  const registry::testing::TestKey other = registry::testing::KeyFromSeed(0x60);
  const registry::HostAccessReceipt foreign = registry::testing::SignReceipt(e, other);
  const registry::HostAccessAcknowledgment foreign_ack = *registry::SignHostAcknowledgment(f.h.key.priv, e, foreign);
  ExpectError(f.store.Acknowledge(f.signal.pub, foreign, foreign_ack), ErrInvalidAuthority(), "untrusted receipt");
  ASSERT_TRUE(f.Ack(e));
  const std::string before = f.Bytes();
  EXPECT_TRUE(f.Ack(e));
  EXPECT_EQ(f.Bytes(), before);
  // Another valid receipt for the committed item (another service key) is a conflict.
  ExpectError(f.store.Acknowledge(other.pub, foreign, foreign_ack), ErrConflict(), "second receipt");
  EXPECT_EQ(f.Bytes(), before);
  // An acknowledgment of no item.
  registry::HostAccessAcknowledgment stray = foreign_ack;
  stray.TransactionID = Id("none", 1);
  ExpectError(f.store.Acknowledge(other.pub, foreign, stray), ErrInvalidAuthority(), "no item");
}

// An expired, unacknowledged enrollment is undone by the revoke chained right after it.
TEST(HostAccessStore, CompleteExpiredAbort) {
  HostFixture f;
  ASSERT_TRUE(f.Init());
  const std::string p = Principal(1);
  const registry::HostAccessState s0 = f.State(p);
  const HostAccessEvent e = f.Enroll(p, 1);
  const pairing::AccessDeviceAuthorization a = f.Authorize(s0, 1, kExpiry, "Laptop");
  ASSERT_TRUE(f.store.CommitEnrollment(0, "Laptop", e, "", {a}));
  const HostAccessEvent r = f.h.Revoke(f.State(p), e.DeviceID, e.EnrollmentID, Id("abort", 1));

  const std::string before = f.Bytes();
  ExpectError(f.store.CompleteExpiredAbort(Time::FromUnixSeconds(kExpiry - 1), e, r), ErrInvalidAuthority(),
              "one second early");
  EXPECT_EQ(f.Bytes(), before);
  Result<PairedStore> s = f.store.CompleteExpiredAbort(Time::FromUnixSeconds(kExpiry), e, r);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->HostAccessOutbox(e.TransactionID)->Phase, "aborted-signal");
  EXPECT_EQ(s->HostAccessOutbox(r.TransactionID)->Phase, "pending-signal");
  // A second call would hold the revoke twice: refused, nothing written.
  const std::string aborted = f.Bytes();
  ExpectError(f.store.CompleteExpiredAbort(Time::FromUnixSeconds(kExpiry), e, r), ErrInvalidAuthority(), "again");
  EXPECT_EQ(f.Bytes(), aborted);
  // The aborted enroll cannot be acknowledged; the revoke's acknowledgment recovers it.
  ExpectError(f.Ack(e), ErrInvalidAuthority(), "aborted item");
  Result<PairedStore> recovered = f.Ack(r);
  ASSERT_TRUE(recovered) << recovered.error().Text();
  EXPECT_EQ(recovered->HostAccessOutbox(e.TransactionID)->Phase, "recovered-signal");
  EXPECT_EQ(recovered->HostAccessOutbox(r.TransactionID)->Phase, "committed");
  EXPECT_TRUE(recovered->PendingHostAccess().empty());
}

TEST(HostAccessStore, CompleteExpiredAbortRefusesACommittedDevice) {
  HostFixture f;
  ASSERT_TRUE(f.Init());
  const std::string p = Principal(1);
  const HostAccessEvent e = f.Enroll(p, 1);
  ASSERT_TRUE(f.store.CommitEnrollment(0, "", e, "", {f.Authorize(f.h.New(p), 1, kExpiry, "")}));
  ASSERT_TRUE(f.Ack(e));
  const HostAccessEvent r = f.h.Revoke(f.State(p), e.DeviceID, e.EnrollmentID, Id("abort", 1));
  ExpectError(f.store.CompleteExpiredAbort(Time::FromUnixSeconds(kExpiry), e, r), ErrInvalidAuthority(), "committed");
  // Without an authorization there is no expiry to check.
  HostFixture g;
  ASSERT_TRUE(g.Init());
  const HostAccessEvent e2 = g.Enroll(p, 1);
  ASSERT_TRUE(g.store.CommitEnrollment(0, "", e2, "", {}));
  const HostAccessEvent r2 = g.h.Revoke(g.State(p), e2.DeviceID, e2.EnrollmentID, Id("abort", 1));
  ExpectError(g.store.CompleteExpiredAbort(Time::FromUnixSeconds(kExpiry), e2, r2), ErrInvalidAuthority(),
              "no authorization");
}

// While one enrollment of a principal waits for its acknowledgment, a second is refused: had it
// been admitted, the first could never be aborted once expired (its revoke must follow it
// directly), and its pending item would refuse every revocation of the principal for good.
TEST(HostAccessStore, ASecondEnrollmentWaitsForThePendingOne) {
  HostFixture f;
  ASSERT_TRUE(f.Init());
  const std::string p = Principal(1);
  const registry::HostAccessState s0 = f.State(p);
  const HostAccessEvent e1 = f.Enroll(p, 1);
  ASSERT_TRUE(f.store.CommitEnrollment(0, "", e1, "", {f.Authorize(s0, 1, kExpiry, "")}));
  const registry::HostAccessState s1 = f.State(p);
  const HostAccessEvent e2 = f.h.Enroll(s1, DevicePub(2), Id("enroll", 2));
  ExpectError(f.store.CommitEnrollment(1, "", e2, "", {f.Authorize(s1, 2, kExpiry, "")}), ErrFinishEnrollment(),
              "second enrollment while the first is pending");

  // The first expires unacknowledged and is aborted; the principal's devices can be managed again.
  const HostAccessEvent abort = f.h.Revoke(s1, e1.DeviceID, e1.EnrollmentID, Id("abort", 1));
  Result<PairedStore> aborted = f.store.CompleteExpiredAbort(Time::FromUnixSeconds(kExpiry), e1, abort);
  ASSERT_TRUE(aborted) << aborted.error().Text();
  const registry::HostAccessState s2 = f.State(p);
  const HostAccessEvent e3 = f.h.Enroll(s2, DevicePub(3), Id("enroll", 3));
  Result<PairedStore> third = f.store.CommitEnrollment(2, "", e3, "", {f.Authorize(s2, 3, kExpiry + 100, "")});
  ASSERT_TRUE(third) << third.error().Text();
  ASSERT_TRUE(f.Ack(e3));
  const HostAccessEvent r3 = f.h.Revoke(f.State(p), e3.DeviceID, e3.EnrollmentID, Id("revoke", 3));
  EXPECT_TRUE(f.store.RevokeDevice(3, r3));
}

// Only a waiting enrollment that carries an authorization holds the principal's next one: it is
// the one whose abort must follow it directly. Whether the next carries one does not matter.
TEST(HostAccessStore, OnlyAWaitingAuthorizedEnrollmentHoldsTheNext) {
  struct Case {
    bool first_authorized;
    bool second_authorized;
    bool admitted;
  };
  const Case cases[] = {
      {false, false, true},
      {false, true, true},
      {true, false, false},
      {true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("first ") + (c.first_authorized ? "authorized" : "unauthorized") + ", second " +
                 (c.second_authorized ? "authorized" : "unauthorized"));
    HostFixture f;
    ASSERT_TRUE(f.Init());
    const std::string p = Principal(1);
    const registry::HostAccessState s0 = f.State(p);
    std::vector<pairing::AccessDeviceAuthorization> a1, a2;
    if (c.first_authorized) a1.push_back(f.Authorize(s0, 1, kExpiry, ""));
    ASSERT_TRUE(f.store.CommitEnrollment(0, "", f.Enroll(p, 1), "", a1));
    const registry::HostAccessState s1 = f.State(p);
    if (c.second_authorized) a2.push_back(f.Authorize(s1, 2, kExpiry, ""));
    const std::string before = f.Bytes();
    Result<PairedStore> second = f.store.CommitEnrollment(1, "", f.Enroll(p, 2), "", a2);
    if (c.admitted) {
      EXPECT_TRUE(second) << second.error().Text();
      EXPECT_EQ(f.State(p).Revision, 2u);
    } else {
      ExpectError(second, ErrFinishEnrollment(), "second enrollment");
      EXPECT_EQ(f.Bytes(), before);
    }
  }
}

// An enrollment committed without an access-device authorization has no expiry, so no expired
// abort can ever undo it, and the revoke of the principal's devices waits for its receipt. Such an
// enrollment must not also hold the principal's next enrollment: nothing the host can do would
// then ever let the principal enroll or revoke a device again if the service never answers.
TEST(HostAccessStore, AnEnrollmentThatCannotExpireDoesNotHoldTheNextOne) {
  HostFixture f;
  ASSERT_TRUE(f.Init());
  const std::string p = Principal(1);
  const HostAccessEvent e1 = f.Enroll(p, 1);
  ASSERT_TRUE(f.store.CommitEnrollment(0, "Laptop", e1, "", {}));
  const registry::HostAccessState s1 = f.State(p);

  // No abort exists for it, however late, and the principal's revocations wait for it.
  const HostAccessEvent abort = f.h.Revoke(s1, e1.DeviceID, e1.EnrollmentID, Id("abort", 1));
  Result<PairedStore> aborted = f.store.CompleteExpiredAbort(Time::FromUnixSeconds(kExpiry + 86400 * 365), e1, abort);
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(Is(aborted.error(), ErrInvalidAuthority())) << aborted.error().Text();
  Result<PairedStore> revoked = f.store.RevokeDevice(1, abort);
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(Is(revoked.error(), ErrFinishEnrollment())) << revoked.error().Text();

  // A new enrollment of the same principal, on the ledger as it stands, is still admitted, and it
  // can itself be aborted once it expires: its revoke directly follows it.
  const HostAccessEvent e2 = f.h.Enroll(s1, DevicePub(2), Id("enroll", 2));
  Result<PairedStore> second = f.store.CommitEnrollment(1, "Phone", e2, "", {f.Authorize(s1, 2, kExpiry, "Phone")});
  ASSERT_TRUE(second) << second.error().Text();
  const HostAccessEvent abort2 = f.h.Revoke(f.State(p), e2.DeviceID, e2.EnrollmentID, Id("abort", 2));
  Result<PairedStore> undone = f.store.CompleteExpiredAbort(Time::FromUnixSeconds(kExpiry), e2, abort2);
  EXPECT_TRUE(undone) << undone.error().Text();
}

// The enroll event's state: what a revoke chained directly after it extends.
registry::HostAccessState After(const HostAccessEvent& e) {
  registry::HostAccessState s;
  s.Principal = e.Principal;
  s.Revision = e.Revision;
  const crypto::Sha256Digest head = registry::HostEventHash(e);
  s.HeadHash = Bytes(head.begin(), head.end());
  return s;
}

// Seeded random transactions of one principal (enrollments with and without an authorization,
// revocations, receipts, expired aborts, repeats, time passing) keep three rules after every step:
// a refused transaction leaves the file byte for byte as it was; a repeat of a transaction that
// took effect (other than an abort) succeeds without writing; and, with the service silent and
// every code expired, each enrollment still waiting that carries an authorization can be aborted,
// after which no authorized enrollment holds the principal's revocations.
TEST(HostAccessStore, RandomTransactionsKeepEveryWaitingEnrollmentAbortable) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    HostFixture f;
    ASSERT_TRUE(f.Init());
    const std::string p = Principal(1);
    std::int64_t now = kExpiry - 40;
    unsigned next_device = 1;
    for (int step = 0; step < 60; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const std::string before = f.Bytes();
      const registry::HostAccessState state = f.State(p);
      Result<PairedStore> loaded = LoadPairedStore(f.path);
      ASSERT_TRUE(loaded && loaded->access) << (loaded ? "first form" : loaded.error().Text());
      const std::vector<HostOutboxItem>& outbox = loaded->access->Outbox;
      std::function<Result<PairedStore>()> op;
      bool repeatable = true;
      switch (pick(5)) {
        case 0: {  // an enrollment, with an authorization half of the time
          if (next_device > 40) continue;
          const unsigned d = next_device++;
          const HostAccessEvent e = f.h.Enroll(state, DevicePub(d), Id("enroll", d));
          std::vector<pairing::AccessDeviceAuthorization> auth;
          if (pick(2) == 0) auth.push_back(f.Authorize(state, d, now + static_cast<std::int64_t>(pick(30)), ""));
          op = [&f, e, auth, rev = state.Revision] { return f.store.CommitEnrollment(rev, "", e, "", auth); };
          break;
        }
        case 1: {  // a revocation of an active device
          std::vector<std::string> active;
          for (const auto& [id, dev] : state.Devices) {
            if (!dev.Revocation) active.push_back(id);
          }
          if (active.empty()) continue;
          const std::string id = active[pick(active.size())];
          const HostAccessEvent r = f.h.Revoke(state, id, state.Devices.at(id).Grant.EnrollmentID,
                                               Id("revoke", static_cast<unsigned>(state.Revision + 1)));
          op = [&f, r, rev = state.Revision] { return f.store.RevokeDevice(rev, r); };
          break;
        }
        case 2: {  // the service's receipt of an item
          if (outbox.empty()) continue;
          const HostAccessEvent e = outbox[pick(outbox.size())].Event;
          op = [&f, e] { return f.Ack(e); };
          break;
        }
        case 3: {  // an expired abort of an enrollment with an authorization
          std::vector<HostAccessEvent> enrolls;
          for (const HostOutboxItem& item : outbox) {
            if (item.Event.Operation == "enroll" && item.Authorization) enrolls.push_back(item.Event);
          }
          if (enrolls.empty()) continue;
          const HostAccessEvent e = enrolls[pick(enrolls.size())];
          const HostAccessEvent r = f.h.Revoke(After(e), e.DeviceID, e.EnrollmentID,
                                               Id("abort", static_cast<unsigned>(e.Revision)));
          op = [&f, e, r, now] { return f.store.CompleteExpiredAbort(Time::FromUnixSeconds(now), e, r); };
          repeatable = false;
          break;
        }
        default:
          now += static_cast<std::int64_t>(1 + pick(15));
          continue;
      }
      Result<PairedStore> got = op();
      if (!got) {
        ASSERT_EQ(f.Bytes(), before) << "refused with " << got.error().Text() << " yet written";
        continue;
      }
      if (repeatable) {
        const std::string after = f.Bytes();
        Result<PairedStore> again = op();
        ASSERT_TRUE(again) << "a repeat refused: " << again.error().Text();
        ASSERT_EQ(f.Bytes(), after) << "a repeat wrote";
      }

      // With the service silent and every code expired, every authorized waiting enrollment can
      // be undone. Tried on the file as it stands, which is then put back.
      const std::string kept = f.Bytes();
      Result<PairedStore> snap = LoadPairedStore(f.path);
      ASSERT_TRUE(snap && snap->access);
      for (const HostOutboxItem& item : snap->access->Outbox) {
        const HostAccessEvent& e = item.Event;
        if (e.Operation != "enroll" || !item.Authorization || item.Phase != "pending-signal") continue;
        const registry::HostAccessState now_state = f.State(p);
        if (now_state.Devices.count(e.DeviceID) && now_state.Devices.at(e.DeviceID).Revocation) continue;
        const HostAccessEvent r = f.h.Revoke(After(e), e.DeviceID, e.EnrollmentID, Id("drain", 1));
        Result<PairedStore> undone = f.store.CompleteExpiredAbort(Time::FromUnixSeconds(kExpiry + 86400), e, r);
        EXPECT_TRUE(undone) << "the waiting enrollment " << e.TransactionID << " cannot be aborted: "
                            << undone.error().Text();
      }
      ASSERT_TRUE(durable::testing::WriteWhole(f.path, kept));
    }
  }
}

// A binding at revision 4, built through the transactions, refuses an event based on revision 3.
TEST(HostAccessStore, ARevisionTheCallerDidNotSeeIsRefused) {
  HostFixture f;
  ASSERT_TRUE(f.Init());
  const std::string p = Principal(1);
  for (unsigned d = 1; d <= 2; ++d) {
    const HostAccessEvent e = f.Enroll(p, d);
    ASSERT_TRUE(f.store.CommitEnrollment(f.State(p).Revision, "", e, "", {}));
    ASSERT_TRUE(f.Ack(e));
  }
  for (unsigned d = 1; d <= 2; ++d) {
    const HostAccessEvent r = f.h.Revoke(f.State(p), registry::DeviceID(DevicePub(d)), Id("enroll", d), Id("revoke", d));
    ASSERT_TRUE(f.store.RevokeDevice(f.State(p).Revision, r));
  }
  ASSERT_EQ(f.State(p).Revision, 4u);
  ExpectError(f.store.CommitEnrollment(3, "", f.Enroll(p, 5), "", {}), ErrBindingRevisionChanged(), "revision 3");
}

// A second process holding the writer lock makes a transaction fail at once.
TEST(HostAccessStore, AnotherWriterMakesTheTransactionFailAtOnce) {
  HostFixture f;
  ASSERT_TRUE(f.Init());
  directorystore::testing::LockHeldElsewhere other(f.path);
  ASSERT_TRUE(other.Started());
  ASSERT_TRUE(other.Held());
  ExpectError(f.store.CommitEnrollment(0, "", f.Enroll(Principal(1), 1), "", {}),
              directorystore::ErrWriterLockHeld(), "held by another process");
  ASSERT_TRUE(other.LetGo());
  EXPECT_TRUE(f.store.CommitEnrollment(0, "", f.Enroll(Principal(1), 1), "", {}));
}

}  // namespace
}  // namespace kiv::p2p::ruri
