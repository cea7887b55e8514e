#include "clients/ruri/custody.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "clients/ruri/authority_testing.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/forget.h"
#include "clients/ruri/records_testing.h"
#include "clients/ruri/custody_testing.h"
#include "p2p/clientpairing/results_testing.h"

namespace kiv::clients::ruri {
namespace {

using testing::FakeAuthority;
using testing::PinFixture;

using testing::kOperation;
using testing::kOperation2;

class RuriCustodyTest : public testing::CustodyFixture {};

TEST_F(RuriCustodyTest, PendThenCommitMakesTheServingPin) {
  PutDeviceKey();
  Result<PendingPin> pending = custody_->PendPin(Context::Background(), authority_, kOperation, f_.Pending());
  ASSERT_TRUE(pending) << pending.error().Text();
  const HostPinRecord& c = pending->Candidate;
  EXPECT_TRUE(ValidRuriRef(c.RuriRef));
  EXPECT_EQ(c.Version, kPinVersionKeyed);
  EXPECT_EQ(c.KeyRef, keyReference(f_.device.pub));
  EXPECT_EQ(pending->ExpectedLocalRevision, 0U);
  const std::string pending_key = prefix_ + "pending/" + c.RuriRef + "/" + kOperation;
  EXPECT_TRUE(Has(pending_key));

  Result<HostPinRecord> pin = custody_->CommitPin(Context::Background(), authority_, *pending, ResultFor(*pending));
  ASSERT_TRUE(pin) << pin.error().Text();
  EXPECT_EQ(pin->State, PinState::kServing);
  EXPECT_EQ(pin->LocalRevision, 1U);
  ASSERT_TRUE(pin->PublicationOrder);
  EXPECT_EQ(*pin->PublicationOrder, 1U);
  EXPECT_TRUE(pin->CeremonyID.empty());
  EXPECT_TRUE(validRecord(PinState::kServing, *pin));
  EXPECT_FALSE(Has(pending_key));

  Result<HostPinRecord> read = custody_->Pin(Context::Background(), f_.principal, c.RuriRef);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, *pin);
  Result<std::map<std::string, std::string>> pins = custody_->Pins(Context::Background(), f_.principal);
  ASSERT_TRUE(pins);
  EXPECT_EQ(*pins, (std::map<std::string, std::string>{{c.RuriRef, f_.host.host_id}}));
  EXPECT_TRUE(custody_->PinForTarget(Context::Background(), f_.principal, c.RuriRef, "vnc"));

  // The next pairing of the host keeps its link reference and raises the revision.
  Result<HostPinRecord> again = Pair(kOperation2);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->RuriRef, c.RuriRef);
  EXPECT_EQ(again->LocalRevision, 2U);
  EXPECT_EQ(*again->PublicationOrder, 2U);
}

TEST_F(RuriCustodyTest, StalePairingsAreRefusedAndWriteNothing) {
  PutDeviceKey();
  Result<PendingPin> a = custody_->PendPin(Context::Background(), authority_, kOperation, f_.Pending());
  ASSERT_TRUE(a);
  Result<PendingPin> same_op = custody_->PendPin(Context::Background(), authority_, kOperation, f_.Pending());
  ASSERT_FALSE(same_op);
  EXPECT_TRUE(Is(same_op.error(), ErrPairingStale()));
  Result<PendingPin> b = custody_->PendPin(Context::Background(), authority_, kOperation2, f_.Pending());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Candidate.RuriRef, a->Candidate.RuriRef);

  ASSERT_TRUE(custody_->CommitPin(Context::Background(), authority_, *a, ResultFor(*a)));
  Result<HostPinRecord> twice = custody_->CommitPin(Context::Background(), authority_, *a, ResultFor(*a));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(Is(twice.error(), ErrPairingStale()));
  // b expected no pin; the first commit raised the revision.
  Result<HostPinRecord> second = custody_->CommitPin(Context::Background(), authority_, *b, ResultFor(*b));
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrPairingStale()));
  EXPECT_TRUE(Has(prefix_ + "pending/" + b->Candidate.RuriRef + "/" + kOperation2));
}

TEST_F(RuriCustodyTest, CommitRefusesAResultThatDoesNotMatch) {
  PutDeviceKey();
  Result<PendingPin> pending = custody_->PendPin(Context::Background(), authority_, kOperation, f_.Pending());
  ASSERT_TRUE(pending);
  struct Case {
    const char* name;
    std::function<void(clientpairing::Result&)> change;
  };
  const std::vector<Case> cases = {
      {"unsealed",
       [](clientpairing::Result& r) {
         clientpairing::Result bare;
         bare.Host = r.Host;
         bare.Enrollment = r.Enrollment;
         r = bare;
       }},
      {"changed after sealing", [](clientpairing::Result& r) { r.Host.HostName = "Other"; }},
      {"another label", [&pending](clientpairing::Result& r) {
         r.Enrollment.Label = "Phone";
         clientpairing::ReceiptTesting::Seal(r, pending->Candidate.CeremonyID);
       }},
      {"another ceremony", [](clientpairing::Result& r) { clientpairing::ReceiptTesting::Seal(r, std::string(32, 'f')); }},
  };
  for (const Case& c : cases) {
    clientpairing::Result r = ResultFor(*pending);
    c.change(r);
    Result<HostPinRecord> pin = custody_->CommitPin(Context::Background(), authority_, *pending, r);
    ASSERT_FALSE(pin) << c.name;
    EXPECT_TRUE(Is(pin.error(), ErrPairingStale())) << c.name;
  }
  EXPECT_FALSE(Has(prefix_ + "pin/" + pending->Candidate.RuriRef));
}

TEST_F(RuriCustodyTest, ALegacySeedOfTheDeviceKeyPinsVersionZero) {
  ASSERT_TRUE(Put(prefix_ + "device-seed", p2p::registry::testing::Seed(0x83)));
  Result<HostPinRecord> pin = Pair(kOperation);
  ASSERT_TRUE(pin) << pin.error().Text();
  EXPECT_EQ(pin->Version, kPinVersionSeed);
  EXPECT_TRUE(pin->KeyRef.empty());
  EXPECT_TRUE(custody_->Pin(Context::Background(), f_.principal, pin->RuriRef));
  // A seed of another key refuses the pairing.
  ASSERT_TRUE(Put(prefix_ + "device-seed", p2p::registry::testing::Seed(0x84)));
  Result<PendingPin> other = custody_->PendPin(Context::Background(), authority_, kOperation2, f_.Pending());
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), ErrUnavailable()));
}

TEST_F(RuriCustodyTest, CommitRetiresTheHostsSessionsOnlyOnSuccess) {
  PutDeviceKey();
  int retired = 0;
  std::vector<std::string> intents;
  std::function<void()> release;
  ASSERT_TRUE(fences_->WithMutation(f_.principal, f_.host.host_id, [&](HostMutation& m) -> Status {
    release = *m.reserveSession([&] { ++retired; });
    m.intents.emplace();
    (*m.intents)[++m.next] = [&](const Recovery& r) { intents.push_back(r.State + "/" + r.Reason); };
    return Ok();
  }));
  Result<PendingPin> pending = custody_->PendPin(Context::Background(), authority_, kOperation, f_.Pending());
  ASSERT_TRUE(pending);
  clientpairing::Result bad = ResultFor(*pending);
  bad.Host.HostName = "changed";
  EXPECT_FALSE(custody_->CommitPin(Context::Background(), authority_, *pending, bad));
  EXPECT_EQ(retired, 0);
  ASSERT_TRUE(custody_->CommitPin(Context::Background(), authority_, *pending, ResultFor(*pending)));
  EXPECT_EQ(retired, 1);
  EXPECT_EQ(intents, std::vector<std::string>{"stopped/pinSuperseded"});
  release();
}

TEST_F(RuriCustodyTest, ARetiredAuthorityWritesNothing) {
  PutDeviceKey();
  authority_->Retire();
  Result<PendingPin> pending = custody_->PendPin(Context::Background(), authority_, kOperation, f_.Pending());
  ASSERT_FALSE(pending);
  EXPECT_TRUE(Is(pending.error(), ErrAuthorityRetired()));
  Result<std::vector<std::string>> keys = Fail(ErrUnavailable());
  ASSERT_TRUE(service_->Read(epoch_, [&](vault::Store& s) {
    keys = s.RecordKeys(prefix_);
    return Ok();
  }));
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 1U);  // only the key put above
  EXPECT_FALSE(custody_->PendPin(Context::Background(), nullptr, kOperation, f_.Pending()));
  EXPECT_FALSE(custody_->PendPin(Context::Background(), std::make_shared<FakeAuthority>(), "not-a-ref", f_.Pending()));
}

TEST_F(RuriCustodyTest, ReadsByStateAndAbsence) {
  PutDeviceKey();
  Result<std::map<std::string, std::string>> none = custody_->Pins(Context::Background(), f_.principal);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  Result<HostPinRecord> missing = custody_->Pin(Context::Background(), f_.principal, f_.ruri_ref);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), vault::ErrRecordMissing()));

  // A granted pin in state 3 is skipped by Pins; in state 4 it fails Pins with the joined error.
  HostPinRecord retained = f_.Granted();
  retained.State = PinState::kRevocationRetained;
  ASSERT_TRUE(PutRecord(prefix_ + "pin/" + f_.ruri_ref, retained));
  Result<HostPinRecord> r3 = custody_->Pin(Context::Background(), f_.principal, f_.ruri_ref);
  ASSERT_FALSE(r3);
  EXPECT_TRUE(r3.error().SameAs(ErrEnrollmentNonServing()));
  Result<std::map<std::string, std::string>> skipped = custody_->Pins(Context::Background(), f_.principal);
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->empty());

  ASSERT_TRUE(PutRecord(prefix_ + "pin/" + f_.ruri_ref, f_.Revoked()));
  Result<HostPinRecord> r4 = custody_->Pin(Context::Background(), f_.principal, f_.ruri_ref);
  ASSERT_FALSE(r4);
  EXPECT_TRUE(Is(r4.error(), ErrEnrollmentNonServing()));
  EXPECT_TRUE(Is(r4.error(), ErrAccessRevoked()));
  EXPECT_EQ(r4.error().Text(), "ruri enrollment non-serving\nruri access revoked");
  Result<std::map<std::string, std::string>> failed = custody_->Pins(Context::Background(), f_.principal);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), ErrAccessRevoked()));

  // A pending-state record where a pin belongs refuses every read.
  HostPinRecord pending = f_.Pending();
  pending.RuriRef = f_.ruri_ref;
  ASSERT_TRUE(PutRecord(prefix_ + "pin/" + f_.ruri_ref, pending));
  EXPECT_TRUE(Is(custody_->Pin(Context::Background(), f_.principal, f_.ruri_ref).error(), ErrUnavailable()));
  EXPECT_TRUE(Is(custody_->Pins(Context::Background(), f_.principal).error(), ErrUnavailable()));
  EXPECT_TRUE(Is(custody_->records(f_.principal).error(), ErrUnavailable()));

  // A serving granted pin whose stored key is another's is refused.
  ASSERT_TRUE(PutRecord(prefix_ + "pin/" + f_.ruri_ref, f_.Granted()));
  EXPECT_TRUE(custody_->Pin(Context::Background(), f_.principal, f_.ruri_ref));
  ASSERT_TRUE(Put(prefix_ + "keys/" + keyReference(f_.device.pub), p2p::registry::testing::Seed(0x84)));
  EXPECT_TRUE(Is(custody_->Pin(Context::Background(), f_.principal, f_.ruri_ref).error(), ErrUnavailable()));

  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Is(custody_->Pin(done, f_.principal, f_.ruri_ref).error(), ErrUnavailable()));
  EXPECT_TRUE(Is(custody_->Pins(done, f_.principal).error(), ErrUnavailable()));
}

TEST_F(RuriCustodyTest, ForgetFencesRefuseTheirTargetOrHost) {
  PutDeviceKey();
  Result<HostPinRecord> pin = Pair(kOperation);
  ASSERT_TRUE(pin);
  const std::string fence = *EncodeFence(freshForgetOperations{});
  ASSERT_TRUE(Put(ForgetFenceKey(prefix_, f_.host.host_id, "vnc"), AsBytes(fence)));
  Result<HostPinRecord> vnc = custody_->PinForTarget(Context::Background(), f_.principal, pin->RuriRef, "vnc");
  ASSERT_FALSE(vnc);
  EXPECT_TRUE(Is(vnc.error(), ErrEnrollmentNonServing()));
  EXPECT_TRUE(custody_->PinForTarget(Context::Background(), f_.principal, pin->RuriRef, "rdp"));
  EXPECT_TRUE(custody_->Pin(Context::Background(), f_.principal, pin->RuriRef));

  // A later pairing registers in the fence and its commit clears it.
  Result<HostPinRecord> again = Pair(kOperation2);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(Has(ForgetFenceKey(prefix_, f_.host.host_id, "vnc")));
  EXPECT_TRUE(custody_->PinForTarget(Context::Background(), f_.principal, pin->RuriRef, "vnc"));

  // A whole-host fence: Pin refuses, Pins skips the host; an active fence refuses pairing.
  freshForgetOperations active;
  active.Active = true;
  ASSERT_TRUE(Put(ForgetFenceKey(prefix_, f_.host.host_id, "*"), AsBytes(*EncodeFence(active))));
  EXPECT_TRUE(custody_->Pin(Context::Background(), f_.principal, pin->RuriRef).error().SameAs(ErrEnrollmentNonServing()));
  Result<std::map<std::string, std::string>> pins = custody_->Pins(Context::Background(), f_.principal);
  ASSERT_TRUE(pins);
  EXPECT_TRUE(pins->empty());
  Result<PendingPin> refused = custody_->PendPin(Context::Background(), authority_,
                                                 "2a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d", f_.Pending());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrEnrollmentNonServing()));
}

TEST_F(RuriCustodyTest, PublicationOrderFollowsTheLargestValidPin) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::uint64_t>> orders;
    std::optional<std::uint64_t> pending_order;
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt, 1},
      {"3 and 7, pending 9", {3, 7}, 9, 8},
      {"without orders", {std::nullopt}, std::nullopt, 1},
      {"the largest", {UINT64_MAX}, std::nullopt, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string p = *principalPrefix(p2p::registry::testing::Principal(100 + n++));
    std::uint64_t got = 99;
    ASSERT_TRUE(service_->Update(epoch_, [&](vault::Tx& tx) -> Status {
      int i = 0;
      for (const std::optional<std::uint64_t>& order : c.orders) {
        HostPinRecord r = f_.Legacy();
        r.RuriRef[0] = static_cast<char>('0' + i++);
        if (order) r.PublicationOrder.emplace(*order);
        tx.Put(p + "pin/" + r.RuriRef, AsBytes(*encodeJSON(r)));
      }
      if (c.pending_order) {
        HostPinRecord r = f_.Legacy();
        r.State = PinState::kPending;
        r.PublicationOrder.emplace(*c.pending_order);
        tx.Put(p + "pin/ffffffff-0000-4000-8000-000000000000", AsBytes(*encodeJSON(r)));
      }
      got = pairingPublicationOrder(tx, p);
      return Fail(Error::New("roll back"));
    }).error().Text() == "roll back");
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(RuriCustodyTest, PairingDisplayShowsCommittedPinsOnly) {
  PutDeviceKey();
  Result<HostPinRecord> pin = Pair(kOperation);
  ASSERT_TRUE(pin) << pin.error().Text();
  Result<PairingDisplayMetadata> shown = custody_->PairingDisplay(Context::Background(), f_.principal, pin->RuriRef);
  ASSERT_TRUE(shown) << shown.error().Text();
  EXPECT_EQ(shown->Principal, f_.principal);
  EXPECT_EQ(shown->HostID, f_.host.host_id);
  EXPECT_EQ(shown->HostName, "Office PC");
  EXPECT_EQ(shown->PairedAt, testing::kPairedAt);
  ASSERT_TRUE(pin->PublicationOrder);
  EXPECT_EQ(shown->PublicationOrder, std::optional<std::uint64_t>(*pin->PublicationOrder));

  // The stored order as the display reads it: none shows 0, 0 shows none, others pass.
  struct Order {
    std::optional<std::uint64_t> stored;
    std::optional<std::uint64_t> shown;
  };
  for (const Order& o : std::vector<Order>{{std::nullopt, 0}, {0, std::nullopt}, {7, 7}, {UINT64_MAX, UINT64_MAX}}) {
    HostPinRecord r = f_.Legacy();
    r.RuriRef = f_.ruri_ref;
    if (o.stored) r.PublicationOrder.emplace(*o.stored);
    ASSERT_TRUE(PutRecord(prefix_ + "pin/" + f_.ruri_ref, r));
    Result<PairingDisplayMetadata> got = custody_->PairingDisplay(Context::Background(), f_.principal, f_.ruri_ref);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->PublicationOrder, o.shown) << (o.stored ? *o.stored : 42);
  }

  // A revoked pin is still committed and shown.
  HostPinRecord revoked = f_.Revoked();
  revoked.RuriRef = f_.ruri_ref;
  ASSERT_TRUE(PutRecord(prefix_ + "pin/" + f_.ruri_ref, revoked));
  EXPECT_TRUE(custody_->PairingDisplay(Context::Background(), f_.principal, f_.ruri_ref));

  // Refusals: a pending record, a record of another principal or link ref, a record that fails
  // its rules, a bad link ref, a bad principal, a finished context.
  struct Refusal {
    const char* name;
    std::function<void(HostPinRecord&)> change;
  };
  const std::vector<Refusal> refusals = {
      {"pending", [](HostPinRecord& r) { r.State = PinState::kPending; }},
      {"other principal", [](HostPinRecord& r) { r.Principal = p2p::registry::testing::Principal(8); }},
      {"other link ref", [](HostPinRecord& r) { r.RuriRef = "0a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d"; }},
      {"another baseline", [](HostPinRecord& r) { r.Baseline = "legacy-m2"; }},
      {"wrong state for its event", [](HostPinRecord& r) { r.State = PinState::kServing; r.RevokeEvent.emplace(); }},
  };
  for (const Refusal& c : refusals) {
    HostPinRecord r = f_.Legacy();
    r.RuriRef = f_.ruri_ref;
    c.change(r);
    ASSERT_TRUE(PutRecord(prefix_ + "pin/" + f_.ruri_ref, r)) << c.name;
    Result<PairingDisplayMetadata> got = custody_->PairingDisplay(Context::Background(), f_.principal, f_.ruri_ref);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), ErrUnavailable())) << c.name;
  }
  ASSERT_TRUE(PutRecord(prefix_ + "pin/" + f_.ruri_ref, [&] { HostPinRecord r = f_.Legacy(); r.RuriRef = f_.ruri_ref; return r; }()));
  ASSERT_TRUE(custody_->PairingDisplay(Context::Background(), f_.principal, f_.ruri_ref));
  EXPECT_TRUE(Is(custody_->PairingDisplay(Context::Background(), f_.principal, "9A8B7C6D-5E4F-4A3B-9C2D-1E0F9A8B7C6D").error(),
                 ErrUnavailable()));
  EXPECT_TRUE(Is(custody_->PairingDisplay(Context::Background(), f_.principal, "9a8b7c6d-5e4f-6a3b-9c2d-1e0f9a8b7c6d").error(),
                 ErrUnavailable()));
  EXPECT_TRUE(Is(custody_->PairingDisplay(Context::Background(), "not a principal", f_.ruri_ref).error(), ErrUnavailable()));
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Is(custody_->PairingDisplay(done, f_.principal, f_.ruri_ref).error(), ErrUnavailable()));

  // A missing record gives the vault's error.
  Result<PairingDisplayMetadata> missing =
      custody_->PairingDisplay(Context::Background(), f_.principal, "0a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), vault::ErrRecordMissing()));
}

TEST_F(RuriCustodyTest, ALockedVaultIsReportedAsItIs) {
  ASSERT_TRUE(service_->Lock());
  Result<HostPinRecord> pin = custody_->Pin(Context::Background(), f_.principal, f_.ruri_ref);
  ASSERT_FALSE(pin);
  EXPECT_TRUE(Is(pin.error(), vault::ErrLocked()));
  Result<PendingPin> pending = custody_->PendPin(Context::Background(), authority_, kOperation, f_.Pending());
  ASSERT_FALSE(pending);
  EXPECT_TRUE(Is(pending.error(), vault::ErrLocked()));
}

TEST(RuriStoredKeyTest, PlainAndWrappedKeysGiveTheirPublicKey) {
  const PinFixture f;
  const std::string ref = keyReference(f.device.pub);
  EXPECT_EQ(*storedKeyPublic(p2p::registry::testing::Seed(0x83), ref), f.device.pub);
  EXPECT_FALSE(storedKeyPublic(p2p::registry::testing::Seed(0x84), ref));
  wrappedDeviceKey w{1, std::string(kDeviceKeyPurpose), ref, f.device.pub, Bytes(48, std::byte{9})};
  const std::string stored = *encodeJSON(w);
  EXPECT_EQ(*storedKeyPublic(AsBytes(stored), ref), f.device.pub);
  struct Case {
    const char* name;
    std::function<void(wrappedDeviceKey&)> change;
  };
  const std::vector<Case> cases = {
      {"version 2", [](wrappedDeviceKey& k) { k.Version = 2; }},
      {"another purpose", [](wrappedDeviceKey& k) { k.Purpose += "x"; }},
      {"another reference", [](wrappedDeviceKey& k) { k.Reference = std::string(64, 'a'); }},
      {"public of another key", [](wrappedDeviceKey& k) { k.Public = p2p::registry::testing::DevicePub(9); }},
  };
  for (const Case& c : cases) {
    wrappedDeviceKey k = w;
    c.change(k);
    EXPECT_FALSE(storedKeyPublic(AsBytes(*encodeJSON(k)), ref)) << c.name;
  }
  EXPECT_FALSE(storedKeyPublic(AsBytes(" " + stored), ref));
}

}  // namespace
}  // namespace kiv::clients::ruri
