#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "clients/ruri/custody.h"
#include "clients/ruri/custody_testing.h"
#include "clients/ruri/errors.h"
#include "p2p/registry/ledger.h"
#include "p2p/registry/ledger_testing.h"

namespace kiv::clients::ruri {
namespace {

class RuriAccessNotificationTest : public testing::CustodyFixture {
 protected:
  void SetUp() override {
    CustodyFixture::SetUp();
    PutDeviceKey();
    pin_ = f_.Granted();
    ASSERT_TRUE(PutRecord(prefix_ + "pin/" + pin_.RuriRef, pin_));
  }
  std::string CursorKey() const { return prefix_ + "notification-cursor/" + pin_.RuriRef; }
  std::string NotificationKey(const signal::AccessDeviceBundle& b) const {
    return prefix_ + "notification/" + pin_.RuriRef + "/" + b.Event.TransactionID;
  }
  Status Retain(const signal::AccessDeviceBundle& b) {
    return custody_->retainAccessNotification(Context::Background(), authority_, f_.signal.pub, pin_, b);
  }
  HostPinRecord Stored() {
    HostPinRecord r;
    EXPECT_TRUE(service_->Read(epoch_, [&](vault::Store& s) { return readJSON(s, prefix_ + "pin/" + pin_.RuriRef, r); }));
    return r;
  }
  // The ledger after this device's enrolment, and after another device's enrolment on top.
  registry::HostAccessState Enrolled() const { return *registry::ApplyHostAccess(f_.Ledger(), f_.EnrollEvent()); }
  registry::HostAccessState Grown() const {
    const registry::HostAccessState one = Enrolled();
    return *registry::ApplyHostAccess(
        one, f_.host.Enroll(one, registry::testing::KeyFromSeed(0x55).pub, "txn-second-device", "2027-01-20T08:00:00Z"));
  }

  HostPinRecord pin_;
};

TEST_F(RuriAccessNotificationTest, TheCursorIsZeroUntilANotificationIsKept) {
  Result<std::uint64_t> none = custody_->accessNotificationCursor(pin_);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(*none, 0u);
  struct Case {
    const char* stored;
    std::optional<std::uint64_t> want;
  };
  for (const Case& c : {Case{"5", 5}, Case{"9007199254740991", 9007199254740991ull}, Case{"9007199254740992", std::nullopt},
                        Case{" 5", std::nullopt}, Case{"\"5\"", std::nullopt}, Case{"-1", std::nullopt}}) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(Put(CursorKey(), AsBytes(std::string(c.stored))));
    Result<std::uint64_t> cursor = custody_->accessNotificationCursor(pin_);
    ASSERT_EQ(static_cast<bool>(cursor), c.want.has_value());
    if (cursor) {
      EXPECT_EQ(*cursor, *c.want);
    } else {
      EXPECT_TRUE(cursor.error().SameAs(ErrUnavailable())) << cursor.error().Text();
    }
  }
}

TEST_F(RuriAccessNotificationTest, ANotificationIsKeptOnceAndMovesTheCursor) {
  const signal::AccessDeviceBundle bundle = f_.BundleFor(f_.EnrollEvent());
  ASSERT_TRUE(Retain(bundle));
  EXPECT_EQ(*custody_->accessNotificationCursor(pin_), bundle.Event.Revision);
  const std::optional<Bytes> kept = Get(NotificationKey(bundle));
  ASSERT_TRUE(kept);
  // The same notification again: nothing to write, the cursor stays.
  ASSERT_TRUE(Retain(bundle));
  EXPECT_EQ(*custody_->accessNotificationCursor(pin_), bundle.Event.Revision);
  // Other bytes already kept under its transaction id: a conflict.
  ASSERT_TRUE(Put(NotificationKey(bundle), AsBytes(std::string("{}"))));
  Status conflict = Retain(bundle);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().SameAs(ErrPairingStale())) << conflict.error().Text();
}

TEST_F(RuriAccessNotificationTest, ANotificationNotNewerThanTheCursorLeavesNothing) {
  ASSERT_TRUE(Put(CursorKey(), AsBytes(std::string("5"))));
  const signal::AccessDeviceBundle bundle = f_.BundleFor(f_.EnrollEvent());
  Status s = Retain(bundle);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(ErrPairingStale())) << s.error().Text();
  EXPECT_FALSE(Get(NotificationKey(bundle)));
  EXPECT_EQ(*custody_->accessNotificationCursor(pin_), 5u);
  // A cursor that does not decode refuses the notification.
  ASSERT_TRUE(Put(CursorKey(), AsBytes(std::string("x"))));
  s = Retain(bundle);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(ErrUnavailable())) << s.error().Text();
  EXPECT_FALSE(Get(NotificationKey(bundle)));
}

TEST_F(RuriAccessNotificationTest, ANotificationThatDoesNotValidateIsRefused) {
  signal::AccessDeviceBundle bundle = f_.BundleFor(f_.EnrollEvent());
  Status other_service =
      custody_->retainAccessNotification(Context::Background(), authority_, registry::testing::KeyFromSeed(0x41).pub, pin_, bundle);
  ASSERT_FALSE(other_service);
  EXPECT_TRUE(other_service.error().SameAs(ErrUnavailable()));
  bundle.Event.Grant = {};
  Status no_grant = Retain(bundle);
  ASSERT_FALSE(no_grant);
  EXPECT_TRUE(no_grant.error().SameAs(ErrUnavailable()));
  EXPECT_FALSE(Get(CursorKey()));
  EXPECT_FALSE(custody_->retainAccessNotification(Context::Background(), nullptr, f_.signal.pub, pin_,
                                                   f_.BundleFor(f_.EnrollEvent())));
}

TEST_F(RuriAccessNotificationTest, TheSnapshotBecomesThePinsCheckpoint) {
  ASSERT_TRUE(custody_->observeAccessSnapshot(Context::Background(), authority_, pin_, Enrolled()));
  HostPinRecord stored = Stored();
  ASSERT_TRUE(stored.ObservedCheckpoint);
  EXPECT_EQ(*stored.ObservedCheckpoint, f_.EnrollEvent());
  // A longer ledger that contains the checkpoint moves it on.
  const registry::HostAccessState grown = Grown();
  ASSERT_TRUE(custody_->observeAccessSnapshot(Context::Background(), authority_, pin_, grown));
  stored = Stored();
  ASSERT_TRUE(stored.ObservedCheckpoint);
  EXPECT_EQ(*stored.ObservedCheckpoint, grown.Events.back());
  EXPECT_EQ(stored.ObservedCheckpoint->Revision, 2u);
  // An older ledger does not contain it.
  Status older = custody_->observeAccessSnapshot(Context::Background(), authority_, pin_, Enrolled());
  ASSERT_FALSE(older);
  EXPECT_TRUE(older.error().SameAs(ErrPairingStale())) << older.error().Text();
  EXPECT_EQ(*Stored().ObservedCheckpoint, grown.Events.back());
}

TEST_F(RuriAccessNotificationTest, ASnapshotThatForksFromTheCheckpointIsStale) {
  ASSERT_TRUE(custody_->observeAccessSnapshot(Context::Background(), authority_, pin_, Grown()));
  // Another history: revision 2 is a different event.
  const registry::HostAccessState one = Enrolled();
  const registry::HostAccessState fork = *registry::ApplyHostAccess(
      one, f_.host.Enroll(one, registry::testing::KeyFromSeed(0x56).pub, "txn-other-device", "2027-01-21T08:00:00Z"));
  Status s = custody_->observeAccessSnapshot(Context::Background(), authority_, pin_, fork);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(ErrPairingStale())) << s.error().Text();
  EXPECT_EQ(*Stored().ObservedCheckpoint, Grown().Events.back());
}

TEST_F(RuriAccessNotificationTest, SnapshotRefusals) {
  HostPinRecord changed = pin_;
  changed.LocalRevision += 1;
  Status stale = custody_->observeAccessSnapshot(Context::Background(), authority_, changed, Enrolled());
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().SameAs(ErrPairingStale()));
  registry::HostAccessState other = Enrolled();
  other.HostID = "another-host";
  Status other_host = custody_->observeAccessSnapshot(Context::Background(), authority_, pin_, other);
  ASSERT_FALSE(other_host);
  EXPECT_TRUE(other_host.error().SameAs(ErrUnavailable()));
  Status empty = custody_->observeAccessSnapshot(Context::Background(), authority_, pin_, f_.Ledger());
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().SameAs(ErrUnavailable()));
  // A pin that no longer serves.
  HostPinRecord retained = pin_;
  retained.State = PinState::kRevocationRetained;
  ASSERT_TRUE(PutRecord(prefix_ + "pin/" + pin_.RuriRef, retained));
  Status not_serving = custody_->observeAccessSnapshot(Context::Background(), authority_, pin_, Enrolled());
  ASSERT_FALSE(not_serving);
  EXPECT_TRUE(not_serving.error().SameAs(ErrPairingStale()));
  EXPECT_FALSE(Stored().ObservedCheckpoint);
}

}  // namespace
}  // namespace kiv::clients::ruri
