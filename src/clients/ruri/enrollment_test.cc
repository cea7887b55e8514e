#include "clients/ruri/enrollment.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "clients/ruri/custody.h"
#include "clients/ruri/custody_testing.h"
#include "clients/ruri/devicekeys.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/fences.h"
#include "clients/ruri/forget.h"
#include "p2p/clientpairing/failure.h"
#include "p2p/clientpairing/results_testing.h"
#include "p2p/registry/canonical.h"
#include "p2p/registry/ledger.h"
#include "p2p/registry/ledger_testing.h"

namespace kiv::clients::ruri {
namespace {

using testing::kOperation;
using testing::kOperation2;
using Kind = clientpairing::EnrollmentKind;

const std::string kRevokeOp = "5b6c7d8e-9f0a-4b1c-8d2e-3f4a5b6c7d8e";
const std::string kRevokeOp2 = "6b6c7d8e-9f0a-4b1c-8d2e-3f4a5b6c7d8e";

class RuriEnrollmentTest : public testing::CustodyFixture {
 protected:
  void SetUp() override {
    CustodyFixture::SetUp();
    PutDeviceKey();
  }

  std::vector<std::string> Keys(const std::string& under) {
    std::vector<std::string> out;
    EXPECT_TRUE(service_->Read(epoch_, [&](vault::Store& s) {
      Result<std::vector<std::string>> keys = s.RecordKeys(under);
      if (keys) out = *keys;
      return Ok();
    }));
    return out;
  }

  // Counts the retirements of one session tracked on the fixture's host, and the recovery of
  // one reconnect intent.
  struct Watch {
    std::atomic<int> retired{0};
    std::optional<Recovery> recovery;
  };
  std::shared_ptr<Watch> WatchHost() {
    auto w = std::make_shared<Watch>();
    EXPECT_TRUE(fences_->WithMutation(f_.principal, f_.host.host_id, [&](HostMutation& m) -> Status {
      m.Track([w] { w->retired.fetch_add(1); });
      if (!m.intents) m.intents.emplace();
      (*m.intents)[m.next++] = [w](const Recovery& r) { w->recovery = r; };
      return Ok();
    }));
    return w;
  }

  // A second valid revoke event of the same enrolment, at another revision and time.
  registry::HostAccessEvent OtherRevokeEvent() const {
    registry::HostAccessState after = *registry::ApplyHostAccess(f_.Ledger(), f_.EnrollEvent());
    return f_.host.Revoke(after, registry::DeviceID(f_.device.pub), f_.Request().TransactionID,
                          registry::testing::Id("revoke", 10), "2027-03-01T10:00:00Z");
  }
};

TEST_F(RuriEnrollmentTest, StageWritesTheRecordAndItsHistoryOnce) {
  const PendingPin pending = PendGranted();
  const pairing::AccessDeviceRequest request = f_.Request();
  Result<PendingAccess> staged = custody_->StageEnrollment(Context::Background(), authority_, pending, request);
  ASSERT_TRUE(staged) << staged.error().Text();
  EXPECT_EQ(staged->Pin, pending);
  EXPECT_EQ(staged->Request, request);
  const crypto::Sha256Digest digest = crypto::Sha256(pairing::AccessDeviceRequestBytes(request));
  EXPECT_EQ(staged->Digest, Bytes(digest.begin(), digest.end()));

  const std::string ref = pending.Candidate.RuriRef;
  const std::optional<Bytes> stored = Get(prefix_ + "access-pending/" + ref);
  ASSERT_TRUE(stored);
  EXPECT_EQ(Get(prefix_ + "access-pending-history/" + ref + "/" + kOperation), stored);
  EXPECT_EQ(ToString(*stored), *encodeJSON(*staged));
  Result<PendingAccess> loaded = custody_->LoadPending(Context::Background(), f_.principal, ref);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, *staged);

  // The same pending pin and request again: accepted, one history record.
  ASSERT_TRUE(custody_->StageEnrollment(Context::Background(), authority_, pending, request));
  EXPECT_EQ(Keys(prefix_ + "access-pending-history/").size(), 1u);

  // A history record of the operation with other content refuses the stage.
  pairing::AccessDeviceRequest other = request;
  other.TransactionID = "txn-fedcba9876543210";
  Result<PendingAccess> changed = custody_->StageEnrollment(Context::Background(), authority_, pending, other);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().SameAs(ErrPairingStale())) << changed.error().Text();
  EXPECT_EQ(Get(prefix_ + "access-pending/" + ref), stored);

  // Another operation of the same host replaces the staged record and keeps its own history.
  const PendingPin second = PendGranted(kOperation2);
  ASSERT_EQ(second.Candidate.RuriRef, ref);
  Result<PendingAccess> again = custody_->StageEnrollment(Context::Background(), authority_, second, other);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(Keys(prefix_ + "access-pending-history/").size(), 2u);
  EXPECT_EQ(ToString(*Get(prefix_ + "access-pending/" + ref)), *encodeJSON(*again));
}

TEST_F(RuriEnrollmentTest, StageRefusesMismatchesBeforeWriting) {
  const PendingPin pending = PendGranted();
  struct Case {
    const char* name;
    std::function<void(PendingPin&, pairing::AccessDeviceRequest&)> change;
    const Error& want;
  };
  const std::vector<Case> cases = {
      {"other label", [](PendingPin&, pairing::AccessDeviceRequest& q) { q.Label = "Desktop"; }, ErrUnavailable()},
      {"other principal",
       [](PendingPin&, pairing::AccessDeviceRequest& q) { q.Principal = registry::testing::Principal(8); },
       ErrUnavailable()},
      {"other device key",
       [](PendingPin&, pairing::AccessDeviceRequest& q) { q.DevicePub = registry::testing::KeyFromSeed(0x99).pub; },
       ErrUnavailable()},
      {"other connector key",
       [](PendingPin&, pairing::AccessDeviceRequest& q) { q.ConnectorPub = registry::testing::KeyFromSeed(0x98).pub; },
       ErrUnavailable()},
      {"invalid request", [](PendingPin&, pairing::AccessDeviceRequest& q) { q.Capability = "other"; },
       ErrUnavailable()},
      {"legacy candidate",
       [](PendingPin& p, pairing::AccessDeviceRequest&) {
         p.Candidate.Enrollment.Kind = Kind::kLegacyUnenrolled;
       },
       ErrUnavailable()},
      {"operation not of its form", [](PendingPin& p, pairing::AccessDeviceRequest&) { p.Operation = "../x"; },
       ErrUnavailable()},
      {"pending pin changed since",
       [](PendingPin& p, pairing::AccessDeviceRequest&) { p.ExpectedLocalRevision = 5; }, ErrPairingStale()},
      {"pending pin of another operation",
       [](PendingPin& p, pairing::AccessDeviceRequest&) { p.Operation = kOperation2; }, ErrPairingStale()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingPin p = pending;
    pairing::AccessDeviceRequest q = f_.Request();
    c.change(p, q);
    Result<PendingAccess> staged = custody_->StageEnrollment(Context::Background(), authority_, p, q);
    ASSERT_FALSE(staged);
    EXPECT_TRUE(staged.error().SameAs(c.want)) << staged.error().Text();
    EXPECT_TRUE(Keys(prefix_ + "access-pending").empty());
  }
  Result<PendingAccess> no_authority = custody_->StageEnrollment(Context::Background(), nullptr, pending, f_.Request());
  ASSERT_FALSE(no_authority);
  EXPECT_TRUE(no_authority.error().SameAs(ErrUnavailable()));

  authority_->Retire();
  Result<PendingAccess> retired = custody_->StageEnrollment(Context::Background(), authority_, pending, f_.Request());
  ASSERT_FALSE(retired);
  EXPECT_TRUE(retired.error().SameAs(ErrAuthorityRetired()));
  EXPECT_TRUE(Keys(prefix_ + "access-pending").empty());
}

TEST_F(RuriEnrollmentTest, StageWaitsOutALocalForgetOfTheHost) {
  const PendingPin pending = PendGranted();
  freshForgetOperations fence;
  fence.Active = true;
  ASSERT_TRUE(Put(ForgetFenceKey(prefix_, f_.host.host_id, "*"), AsBytes(*EncodeFence(fence))));
  Result<PendingAccess> staged = custody_->StageEnrollment(Context::Background(), authority_, pending, f_.Request());
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().SameAs(ErrEnrollmentNonServing())) << staged.error().Text();
  EXPECT_TRUE(Keys(prefix_ + "access-pending").empty());
}

TEST_F(RuriEnrollmentTest, LoadPendingChecksTheStagedRecord) {
  const PendingPin pending = PendGranted();
  const std::string ref = pending.Candidate.RuriRef;
  Result<PendingAccess> absent = custody_->LoadPending(Context::Background(), f_.principal, ref);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(Is(absent.error(), vault::ErrRecordMissing())) << absent.error().Text();

  Result<PendingAccess> staged = custody_->StageEnrollment(Context::Background(), authority_, pending, f_.Request());
  ASSERT_TRUE(staged);
  struct Case {
    const char* name;
    std::function<void(PendingAccess&)> change;
  };
  const std::vector<Case> cases = {
      {"digest altered", [](PendingAccess& a) { a.Digest[0] ^= std::byte{1}; }},
      {"digest short", [](PendingAccess& a) { a.Digest.resize(31); }},
      {"request altered under its digest", [](PendingAccess& a) { a.Request.Rendezvous = "zz99"; }},
      {"candidate of another principal", [](PendingAccess& a) { a.Pin.Candidate.Principal = registry::testing::Principal(8); }},
      {"candidate under another reference",
       [](PendingAccess& a) { a.Pin.Candidate.RuriRef = "1f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0"; }},
      {"candidate no longer pending", [](PendingAccess& a) { a.Pin.Candidate.State = PinState::kServing; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingAccess bad = *staged;
    c.change(bad);
    ASSERT_TRUE(Put(prefix_ + "access-pending/" + ref, AsBytes(*encodeJSON(bad))));
    Result<PendingAccess> loaded = custody_->LoadPending(Context::Background(), f_.principal, ref);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().SameAs(ErrUnavailable())) << loaded.error().Text();
  }
  // Bytes that are not the canonical form.
  ASSERT_TRUE(Put(prefix_ + "access-pending/" + ref, AsBytes(" " + *encodeJSON(*staged))));
  EXPECT_FALSE(custody_->LoadPending(Context::Background(), f_.principal, ref));
  EXPECT_FALSE(custody_->LoadPending(Context::Background(), f_.principal, "not-a-ref"));
  EXPECT_FALSE(custody_->LoadPending(Context::Background(), "someone", ref));
  auto cancelled = WithCancel(Context::Background());
  cancelled.second();
  Result<PendingAccess> done = custody_->LoadPending(cancelled.first, f_.principal, ref);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().SameAs(ErrUnavailable()));
}

TEST_F(RuriEnrollmentTest, CommitEnrollmentServesThePinAndKeepsTheHistory) {
  const PendingPin pending = PendGranted();
  Result<PendingAccess> staged = custody_->StageEnrollment(Context::Background(), authority_, pending, f_.Request());
  ASSERT_TRUE(staged);
  const std::string ref = pending.Candidate.RuriRef;

  // The result must carry the staged request.
  clientpairing::Result without = GrantedResultFor(pending);
  without.Enrollment.Request.reset();
  Result<HostPinRecord> refused = custody_->CommitEnrollment(Context::Background(), authority_, *staged, without);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(ErrPairingStale()));
  PendingAccess other = *staged;
  other.Request.Rendezvous = "zz99";
  refused = custody_->CommitEnrollment(Context::Background(), authority_, other, GrantedResultFor(pending));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(ErrPairingStale()));
  EXPECT_FALSE(Get(prefix_ + "pin/" + ref));

  const std::shared_ptr<Watch> watch = WatchHost();
  Result<HostPinRecord> pin =
      custody_->CommitEnrollment(Context::Background(), authority_, *staged, GrantedResultFor(pending));
  ASSERT_TRUE(pin) << pin.error().Text();
  EXPECT_EQ(pin->State, PinState::kServing);
  EXPECT_EQ(pin->Enrollment, f_.Granted().Enrollment);
  EXPECT_EQ(watch->retired.load(), 1);
  EXPECT_FALSE(Get(prefix_ + "access-pending/" + ref));
  EXPECT_FALSE(Get(prefix_ + "pending/" + ref + "/" + kOperation));
  EXPECT_TRUE(Get(prefix_ + "access-pending-history/" + ref + "/" + kOperation));
  Result<HostPinRecord> read = custody_->AccessPin(Context::Background(), f_.principal, ref);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, *pin);
}

TEST_F(RuriEnrollmentTest, CommitPinRefusesAGrantedPinWithoutItsStagedRecord) {
  const PendingPin pending = PendGranted();
  Result<HostPinRecord> pin = custody_->CommitPin(Context::Background(), authority_, pending, GrantedResultFor(pending));
  ASSERT_FALSE(pin);
  EXPECT_TRUE(pin.error().SameAs(ErrPairingStale())) << pin.error().Text();
  // A staged record of another pending pin counts as changed too.
  Result<PendingAccess> staged = custody_->StageEnrollment(Context::Background(), authority_, pending, f_.Request());
  ASSERT_TRUE(staged);
  PendingAccess moved = *staged;
  moved.Pin.ExpectedLocalRevision = 7;
  ASSERT_TRUE(Put(prefix_ + "access-pending/" + pending.Candidate.RuriRef, AsBytes(*encodeJSON(moved))));
  pin = custody_->CommitPin(Context::Background(), authority_, pending, GrantedResultFor(pending));
  ASSERT_FALSE(pin);
  EXPECT_TRUE(pin.error().SameAs(ErrPairingStale())) << pin.error().Text();
}

TEST_F(RuriEnrollmentTest, AccessPinReturnsGrantedPinsInEveryCommittedState) {
  struct Case {
    const char* name;
    std::function<HostPinRecord()> make;
    bool found;
  };
  const std::vector<Case> cases = {
      {"serving", [&] { return f_.Granted(); }, true},
      {"non-serving",
       [&] {
         HostPinRecord r = f_.Granted();
         r.State = PinState::kRevocationRetained;
         return r;
       },
       true},
      {"revoked", [&] { return f_.Revoked(); }, true},
      {"legacy", [&] { return f_.Legacy(); }, false},
      {"still a candidate",
       [&] {
         HostPinRecord r = f_.Pending(Kind::kHostGranted);
         return r;
       },
       false},
      {"other principal",
       [&] {
         HostPinRecord r = f_.Granted();
         r.Principal = registry::testing::Principal(8);
         return r;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostPinRecord pin = c.make();
    ASSERT_TRUE(PutRecord(prefix_ + "pin/" + f_.ruri_ref, pin));
    Result<HostPinRecord> read = custody_->AccessPin(Context::Background(), f_.principal, f_.ruri_ref);
    EXPECT_EQ(static_cast<bool>(read), c.found);
    if (read) {
      EXPECT_EQ(*read, pin);
    } else {
      EXPECT_TRUE(read.error().SameAs(ErrUnavailable())) << read.error().Text();
    }
  }
  Result<HostPinRecord> missing =
      custody_->AccessPin(Context::Background(), f_.principal, "2f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), vault::ErrRecordMissing()));
}

TEST_F(RuriEnrollmentTest, RevocationRetainsThenCommitsTheHostEvent) {
  const HostPinRecord serving = Enrolled();
  const std::string ref = serving.RuriRef;
  std::shared_ptr<Watch> watch = WatchHost();

  Result<RevocationIntent> intent = custody_->RetainRevocationIntent(Context::Background(), authority_, kRevokeOp, serving);
  ASSERT_TRUE(intent) << intent.error().Text();
  EXPECT_EQ(*intent, (RevocationIntent{kRevokeOp, f_.principal, ref, f_.host.host_id, serving.KeyRef,
                                       serving.Enrollment.DeviceID, serving.Enrollment.EnrollmentID}));
  EXPECT_EQ(watch->retired.load(), 1);
  ASSERT_TRUE(watch->recovery);
  EXPECT_EQ(*watch->recovery, (Recovery{"stopped", "pinSuperseded"}));
  const std::optional<Bytes> intent_bytes = Get(prefix_ + "revoke/" + ref);
  ASSERT_TRUE(intent_bytes);
  EXPECT_EQ(ToString(*intent_bytes), *encodeJSON(*intent));
  EXPECT_EQ(Get(prefix_ + "revoke-history/" + ref + "/" + kRevokeOp), intent_bytes);
  Result<HostPinRecord> retained = custody_->AccessPin(Context::Background(), f_.principal, ref);
  ASSERT_TRUE(retained);
  EXPECT_EQ(retained->State, PinState::kRevocationRetained);

  // A second retention needs a serving pin; the caller resumes from the stored intent.
  Result<RevocationIntent> twice = custody_->RetainRevocationIntent(Context::Background(), authority_, kRevokeOp2, *retained);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().SameAs(ErrUnavailable()));
  Result<RevocationIntent> loaded = custody_->LoadRevocationIntent(Context::Background(), f_.principal, ref);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, *intent);

  // A non-serving pin is not used to connect nor to enrol again.
  Result<HostPinRecord> connect = custody_->Pin(Context::Background(), f_.principal, ref);
  ASSERT_FALSE(connect);
  EXPECT_TRUE(connect.error().SameAs(ErrEnrollmentNonServing()));
  Result<std::shared_ptr<DeviceKeyLease>> key =
      custody_->EnrollmentKeyForHost(Context::Background(), authority_, f_.principal, f_.host.host_id);
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().SameAs(ErrEnrollmentNonServing()));

  watch = WatchHost();
  const registry::HostAccessEvent event = f_.RevokeEvent();
  ASSERT_TRUE(custody_->CommitRevocation(Context::Background(), authority_, *loaded, event));
  EXPECT_EQ(watch->retired.load(), 1);
  ASSERT_TRUE(watch->recovery);
  EXPECT_EQ(*watch->recovery, (Recovery{"blocked", "accessRevoked"}));
  Result<HostPinRecord> revoked = custody_->AccessPin(Context::Background(), f_.principal, ref);
  ASSERT_TRUE(revoked) << revoked.error().Text();
  EXPECT_EQ(revoked->State, PinState::kRevoked);
  ASSERT_TRUE(revoked->RevokeEvent);
  EXPECT_EQ(*revoked->RevokeEvent, event);
  EXPECT_EQ(ToString(*Get(prefix_ + "revoke-event/" + ref + "/" + kRevokeOp)), *json::EncodeCanonical(event));
  const std::optional<Bytes> pin_bytes = Get(prefix_ + "pin/" + ref);

  // The same event again is a repetition; another valid revoke event is stale.
  ASSERT_TRUE(custody_->CommitRevocation(Context::Background(), authority_, *loaded, event));
  EXPECT_EQ(Get(prefix_ + "pin/" + ref), pin_bytes);
  Status other = custody_->CommitRevocation(Context::Background(), authority_, *loaded, OtherRevokeEvent());
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().SameAs(ErrPairingStale())) << other.error().Text();
  EXPECT_EQ(Get(prefix_ + "pin/" + ref), pin_bytes);

  // The intent and its history stay.
  EXPECT_EQ(Get(prefix_ + "revoke/" + ref), intent_bytes);
  Result<RevocationIntent> after = custody_->LoadRevocationIntent(Context::Background(), f_.principal, ref);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *intent);
}

TEST_F(RuriEnrollmentTest, RevocationRefusals) {
  const HostPinRecord serving = Enrolled();
  const std::string ref = serving.RuriRef;
  std::shared_ptr<Watch> watch = WatchHost();

  // The caller's copy of the pin is stale: nothing written, nothing retired.
  HostPinRecord stale = serving;
  stale.HostName = "Renamed";
  Result<RevocationIntent> refused = custody_->RetainRevocationIntent(Context::Background(), authority_, kRevokeOp, stale);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(ErrPairingStale())) << refused.error().Text();
  Result<RevocationIntent> bad_op = custody_->RetainRevocationIntent(Context::Background(), authority_, "op", serving);
  ASSERT_FALSE(bad_op);
  EXPECT_TRUE(bad_op.error().SameAs(ErrUnavailable()));
  Result<RevocationIntent> legacy =
      custody_->RetainRevocationIntent(Context::Background(), authority_, kRevokeOp, f_.Legacy());
  ASSERT_FALSE(legacy);
  EXPECT_TRUE(legacy.error().SameAs(ErrUnavailable()));
  EXPECT_EQ(watch->retired.load(), 0);
  EXPECT_FALSE(Get(prefix_ + "revoke/" + ref));

  Result<RevocationIntent> intent = custody_->RetainRevocationIntent(Context::Background(), authority_, kRevokeOp, serving);
  ASSERT_TRUE(intent);
  watch = WatchHost();

  struct Case {
    const char* name;
    std::function<void(RevocationIntent&, registry::HostAccessEvent&)> change;
    const Error& want;
  };
  const std::vector<Case> cases = {
      {"intent of another operation", [](RevocationIntent& i, registry::HostAccessEvent&) { i.Operation = kRevokeOp2; },
       ErrPairingStale()},
      {"event of another device",
       [](RevocationIntent&, registry::HostAccessEvent& e) { e.DeviceID = std::string(64, 'a'); }, ErrUnavailable()},
      {"enrol event", [this](RevocationIntent&, registry::HostAccessEvent& e) { e = f_.EnrollEvent(); },
       ErrUnavailable()},
      {"event not signed by the host",
       [](RevocationIntent&, registry::HostAccessEvent& e) { e.Signature[0] ^= std::byte{1}; }, ErrUnavailable()},
      {"reference not of its form", [](RevocationIntent& i, registry::HostAccessEvent&) { i.RuriRef = "../pin"; },
       ErrUnavailable()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RevocationIntent i = *intent;
    registry::HostAccessEvent e = f_.RevokeEvent();
    c.change(i, e);
    Status s = custody_->CommitRevocation(Context::Background(), authority_, i, e);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().SameAs(c.want)) << s.error().Text();
  }
  EXPECT_EQ(watch->retired.load(), 0);
  Result<HostPinRecord> still = custody_->AccessPin(Context::Background(), f_.principal, ref);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->State, PinState::kRevocationRetained);
  EXPECT_TRUE(Keys(prefix_ + "revoke-event/").empty());
}

TEST_F(RuriEnrollmentTest, LoadRevocationIntentRefusesMalformedIntents) {
  const RevocationIntent good{kRevokeOp, f_.principal, f_.ruri_ref, f_.host.host_id, keyReference(f_.device.pub),
                              registry::DeviceID(f_.device.pub), "txn-0123456789abcdef"};
  struct Case {
    const char* name;
    std::function<void(RevocationIntent&)> change;
  };
  const std::vector<Case> cases = {
      {"operation not of its form", [](RevocationIntent& i) { i.Operation = "x"; }},
      {"other principal", [](RevocationIntent& i) { i.Principal = registry::testing::Principal(8); }},
      {"other reference", [](RevocationIntent& i) { i.RuriRef = "1f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0"; }},
      {"short key reference", [](RevocationIntent& i) { i.KeyRef.pop_back(); }},
      {"no device id", [](RevocationIntent& i) { i.DeviceID.clear(); }},
      {"no enrolment id", [](RevocationIntent& i) { i.EnrollmentID.clear(); }},
  };
  ASSERT_TRUE(Put(prefix_ + "revoke/" + f_.ruri_ref, AsBytes(*encodeJSON(good))));
  Result<RevocationIntent> read = custody_->LoadRevocationIntent(Context::Background(), f_.principal, f_.ruri_ref);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, good);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RevocationIntent bad = good;
    c.change(bad);
    ASSERT_TRUE(Put(prefix_ + "revoke/" + f_.ruri_ref, AsBytes(*encodeJSON(bad))));
    Result<RevocationIntent> r = custody_->LoadRevocationIntent(Context::Background(), f_.principal, f_.ruri_ref);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(ErrUnavailable())) << r.error().Text();
  }
  // An unknown member is not the stored form.
  std::string extra = *encodeJSON(good);
  extra.insert(extra.size() - 1, ",\"Extra\":\"x\"");
  ASSERT_TRUE(Put(prefix_ + "revoke/" + f_.ruri_ref, AsBytes(extra)));
  EXPECT_FALSE(custody_->LoadRevocationIntent(Context::Background(), f_.principal, f_.ruri_ref));
}

TEST_F(RuriEnrollmentTest, EnrollmentKeyForHostFollowsTheHostsFirstPin) {
  // No pin: the default key.
  Result<std::shared_ptr<DeviceKeyLease>> fresh =
      custody_->EnrollmentKeyForHost(Context::Background(), authority_, f_.principal, f_.host.host_id);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  Result<std::shared_ptr<DeviceKeyLease>> default_key = DeviceKey(*custody_, Context::Background(), authority_, f_.principal);
  ASSERT_TRUE(default_key);
  EXPECT_EQ((*fresh)->Public(), (*default_key)->Public());
  (*fresh)->Close();
  (*default_key)->Close();

  // A serving pin: its own key. The smaller link reference decides between two pins of the host.
  HostPinRecord first = f_.Granted();
  first.RuriRef = "0a1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
  HostPinRecord second = f_.Granted();
  second.RuriRef = "0b1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
  second.State = PinState::kRevocationRetained;
  ASSERT_TRUE(PutRecord(prefix_ + "pin/" + first.RuriRef, first));
  ASSERT_TRUE(PutRecord(prefix_ + "pin/" + second.RuriRef, second));
  Result<std::shared_ptr<DeviceKeyLease>> pinned =
      custody_->EnrollmentKeyForHost(Context::Background(), authority_, f_.principal, f_.host.host_id);
  ASSERT_TRUE(pinned) << pinned.error().Text();
  EXPECT_EQ((*pinned)->Public(), f_.device.pub);
  (*pinned)->Close();

  std::swap(first.RuriRef, second.RuriRef);
  ASSERT_TRUE(PutRecord(prefix_ + "pin/" + first.RuriRef, first));
  ASSERT_TRUE(PutRecord(prefix_ + "pin/" + second.RuriRef, second));
  Result<std::shared_ptr<DeviceKeyLease>> retained =
      custody_->EnrollmentKeyForHost(Context::Background(), authority_, f_.principal, f_.host.host_id);
  ASSERT_FALSE(retained);
  EXPECT_TRUE(retained.error().SameAs(ErrEnrollmentNonServing()));
}

TEST_F(RuriEnrollmentTest, EnrollmentKeyForARevokedHost) {
  auto qualified = std::make_shared<std::atomic<bool>>(true);
  Result<std::shared_ptr<VaultCustody>> made = VaultCustody::NewProtectedVaultCustody(
      NewServiceVaultPort(service_, epoch_), fences_, testing::NewTestProtection(qualified));
  ASSERT_TRUE(made);
  std::shared_ptr<VaultCustody> custody = *made;
  ASSERT_TRUE(PutRecord(prefix_ + "pin/" + f_.ruri_ref, f_.Revoked()));
  const std::optional<Bytes> default_ref = Get(prefix_ + "default-key-ref");

  // Nothing staged: a fresh protected key beside the default key.
  Result<std::shared_ptr<DeviceKeyLease>> key =
      custody->EnrollmentKeyForHost(Context::Background(), authority_, f_.principal, f_.host.host_id);
  ASSERT_TRUE(key) << key.error().Text();
  const Bytes pub = (*key)->Public();
  EXPECT_NE(pub, f_.device.pub);
  EXPECT_TRUE(Get(prefix_ + "keys/" + keyReference(pub)));
  EXPECT_EQ(Get(prefix_ + "default-key-ref"), default_ref);
  (*key)->Close();

  // A staged enrolment for the revoked pin's reference: awaiting recovery.
  PendingAccess staged;
  staged.Pin.Operation = kOperation;
  staged.Pin.Candidate = f_.Pending(Kind::kHostGranted);
  staged.Request = f_.Request();
  const crypto::Sha256Digest d = crypto::Sha256(pairing::AccessDeviceRequestBytes(staged.Request));
  staged.Digest = Bytes(d.begin(), d.end());
  ASSERT_TRUE(Put(prefix_ + "access-pending/" + f_.ruri_ref, AsBytes(*encodeJSON(staged))));
  Result<std::shared_ptr<DeviceKeyLease>> pending =
      custody->EnrollmentKeyForHost(Context::Background(), authority_, f_.principal, f_.host.host_id);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().Text(), "enrollment not confirmed; retry recovery or use a fresh Host code");
  EXPECT_EQ(EnrollmentPendingRef(pending.error()), f_.ruri_ref);
  EXPECT_EQ(clientpairing::ClassOf(pending.error()), clientpairing::FailureClass::kEnrollmentUnconfirmed);
  EXPECT_TRUE(Is(pending.error(), clientpairing::FailureError(clientpairing::FailureClass::kEnrollmentUnconfirmed)));

  // A staged record that fails its checks is that error, not a fresh key.
  staged.Digest[0] ^= std::byte{1};
  ASSERT_TRUE(Put(prefix_ + "access-pending/" + f_.ruri_ref, AsBytes(*encodeJSON(staged))));
  Result<std::shared_ptr<DeviceKeyLease>> broken =
      custody->EnrollmentKeyForHost(Context::Background(), authority_, f_.principal, f_.host.host_id);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().SameAs(ErrUnavailable()));
}

}  // namespace
}  // namespace kiv::clients::ruri
