// Review demonstrations for the host access store's transactions: sequences after which a
// principal's devices can no longer be managed.
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/ruri/hostaccess.h"
#include "p2p/ruri/hostaccess_testing.h"

namespace kiv::p2p::ruri {
namespace {

using registry::ErrInvalidAuthority;
using registry::HostAccessEvent;
using testing::DevicePub;
using testing::HostFixture;
using testing::Id;
using testing::Principal;

constexpr std::int64_t kExpiry = 1767225600;  // 2026-01-01T00:00:00Z

// An enrollment committed without an access-device authorization has no expiry, so no expired
// abort can ever undo it, and the revoke of the principal's devices waits for its receipt. Such an
// enrollment must not also hold the principal's next enrollment: nothing the host can do would
// then ever let the principal enroll or revoke a device again if the service never answers.
TEST(HostAccessStoreReview, AnEnrollmentThatCannotExpireDoesNotHoldTheNextOne) {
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
TEST(HostAccessStoreReview, RandomTransactionsKeepEveryWaitingEnrollmentAbortable) {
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

}  // namespace
}  // namespace kiv::p2p::ruri
