#include "p2p/clientpairing/enrollment.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/clientpairing/failure.h"
#include "p2p/pairing/authorization.h"
#include "p2p/pairing/authorization_testing.h"
#include "p2p/registry/canonical.h"
#include "p2p/registry/ledger_testing.h"

namespace kiv::p2p::clientpairing {
namespace {

using registry::testing::DevicePub;
using registry::testing::Id;
using registry::testing::KeyFromSeed;
using registry::testing::Principal;
using registry::testing::TestHost;
using registry::testing::TestKey;

constexpr Time kNow = Time::FromUnixSeconds(1'800'000'000);

// Device 3 asks to be enrolled with the test host for principal 7, on a ledger that already
// holds one device (revision 1).
struct Enrollment {
  TestHost h;
  TestKey signal = KeyFromSeed(0x40);
  TestKey device = KeyFromSeed(0x83);  // DevicePub(3)
  registry::HostAccessState before;
  pairing::AccessDeviceRequest request;
  PinCandidate candidate;

  Enrollment() {
    const std::string principal = Principal(7);
    registry::HostAccessState empty = h.New(principal);
    before = *registry::ApplyHostAccess(empty, h.Enroll(empty, DevicePub(1), Id("enroll", 1)));
    request.Capability = std::string(pairing::kAccessDeviceCapability);
    request.TransactionID = Id("enroll", 3);
    request.Rendezvous = "ABCD";
    request.ExpiresAt = kNow.UnixSeconds() + 300;
    request.ExpectedRevision = before.Revision;
    request.ExpectedHead = before.HeadHash;
    request.Principal = principal;
    request.HostID = h.host_id;
    request.ConnectorPub = h.key.pub;
    request.DevicePub = DevicePub(3);
    request.Label = "Office laptop";
    candidate.Principal = principal;
    candidate.HostID = h.host_id;
    candidate.ConnectorPub = h.key.pub;
    candidate.DevicePub = DevicePub(3);
  }

  // The enroll event the host commits for the request, at `at`.
  registry::HostAccessEvent Event() const { return h.Enroll(before, DevicePub(3), request.TransactionID, "2026-05-06T07:08:09Z"); }

  // The service's receipt and the host's acknowledgment of an event.
  signal::AccessDeviceBundle Bundle(const registry::HostAccessEvent& e) const {
    signal::AccessDeviceBundle b;
    b.Event = e;
    b.Receipt = registry::testing::SignReceipt(e, signal);
    // Made by hand rather than by SignHostAcknowledgment, which refuses events that do not verify.
    registry::HostAccessAcknowledgment a;
    static_cast<registry::EventReference&>(a) = b.Receipt;
    const crypto::Sha256Digest receipt_hash = registry::ReceiptHash(b.Receipt);
    a.ReceiptHash = Bytes(receipt_hash.begin(), receipt_hash.end());
    a.Signature = pairing::testing::SignWith(h.key.priv, registry::HostAcknowledgmentBytes(a));
    b.Acknowledgment.emplace(std::move(a));
    return b;
  }

  // An event as `change` leaves it, its grant and itself signed again by the host, so that only
  // the changed member is wrong.
  registry::HostAccessEvent Resigned(const std::function<void(registry::HostAccessEvent&)>& change) const {
    registry::HostAccessEvent e = Event();
    change(e);
    if (e.Grant) e.Grant.emplace(h.SignGrant(*e.Grant));
    return h.Sign(e);
  }

  pairing::AccessDeviceAuthorization Authorization() const {
    return pairing::testing::Authorize(request, h.key.priv, device.priv);
  }
};

bool IdentityRefused(const Status& s) { return !s && ClassOf(s.error()) == FailureClass::kIdentityRefused; }

TEST(ValidOfferTest, TheOfferMustNameThisDeviceHostCeremonyAndLabelAndExpireWithinTenMinutes) {
  struct Case {
    const char* name;
    std::function<void(pairing::AccessDeviceRequest&, PinCandidate&)> change;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"as offered", [](auto&, auto&) {}, true},
      {"expires 600 s from now", [](auto& r, auto&) { r.ExpiresAt = kNow.UnixSeconds() + 600; }, true},
      {"expires 601 s from now", [](auto& r, auto&) { r.ExpiresAt = kNow.UnixSeconds() + 601; }, false},
      {"expires this second", [](auto& r, auto&) { r.ExpiresAt = kNow.UnixSeconds(); }, false},
      {"expires a second ago", [](auto& r, auto&) { r.ExpiresAt = kNow.UnixSeconds() - 1; }, false},
      {"label differs in case", [](auto& r, auto&) { r.Label = "office laptop"; }, false},
      {"another rendezvous", [](auto& r, auto&) { r.Rendezvous = "ABCE"; }, false},
      {"another principal", [](auto&, auto& c) { c.Principal = Principal(8); }, false},
      {"another host id", [](auto&, auto& c) { c.HostID[3] = c.HostID[3] == 'a' ? 'b' : 'a'; }, false},
      {"another connector key", [](auto&, auto& c) { c.ConnectorPub = KeyFromSeed(0x21).pub; }, false},
      {"another device key", [](auto&, auto& c) { c.DevicePub = DevicePub(4); }, false},
      {"not well-formed", [](auto& r, auto&) { r.Capability = "host-access-device-v2"; }, false},
      {"label of 129 bytes", [](auto& r, auto&) { r.Label = std::string(129, 'a'); }, false},
  };
  for (const Case& c : cases) {
    Enrollment e;
    std::string label = e.request.Label;
    c.change(e.request, e.candidate);
    if (e.request.Label.size() == 129) label = e.request.Label;  // the label is the device's own
    EXPECT_EQ(validOffer(label, "ABCD", kNow, e.request, e.candidate), c.valid) << c.name;
  }
}

TEST(ValidOfferTest, WholeSecondsDecideTheExpiry) {
  Enrollment e;
  e.request.ExpiresAt = kNow.UnixSeconds() + 1;
  // Late within the second before expiry: still valid; at the expiry second: not.
  EXPECT_TRUE(validOffer(e.request.Label, "ABCD", kNow + std::chrono::milliseconds(999), e.request, e.candidate));
  EXPECT_FALSE(validOffer(e.request.Label, "ABCD", kNow + std::chrono::seconds(1), e.request, e.candidate));
}

TEST(ValidOfferTest, AnExpiryTheClockCannotReachIsRefused) {
  // Near the end of what a Time holds, an expiry within 600 seconds may lie past it: the ceremony
  // could not arm its timer for it.
  const Time now = Time::Max() - std::chrono::seconds(300);
  Enrollment e;
  e.request.ExpiresAt = 9223372036;  // the last whole second a Time holds
  EXPECT_TRUE(validOffer(e.request.Label, "ABCD", now, e.request, e.candidate));
  e.request.ExpiresAt = 9223372037;
  EXPECT_FALSE(validOffer(e.request.Label, "ABCD", now, e.request, e.candidate));
}

TEST(EnrollmentRequestMatchesEventTest, TheEventMustExtendOrBeTheExpectedState) {
  Enrollment e;
  registry::HostAccessEvent next = e.Event();  // revision E + 1, previous head = expected head
  ASSERT_EQ(next.Revision, e.request.ExpectedRevision + 1);
  EXPECT_TRUE(enrollmentRequestMatchesEvent(e.request, next));
  registry::HostAccessEvent forked = next;
  forked.PreviousHead[31] ^= std::byte{1};
  EXPECT_FALSE(enrollmentRequestMatchesEvent(e.request, forked));

  // R = E: the event is the expected head itself.
  pairing::AccessDeviceRequest at_event = e.request;
  at_event.ExpectedRevision = next.Revision;
  const crypto::Sha256Digest hash = registry::HostEventHash(next);
  at_event.ExpectedHead = Bytes(hash.begin(), hash.end());
  EXPECT_TRUE(enrollmentRequestMatchesEvent(at_event, next));
  at_event.ExpectedHead[0] ^= std::byte{1};
  EXPECT_FALSE(enrollmentRequestMatchesEvent(at_event, next));

  // R < E holds whatever the heads; R > E + 1 never does.
  pairing::AccessDeviceRequest ahead = e.request;
  ahead.ExpectedRevision = next.Revision + 5;
  ahead.ExpectedHead = Bytes(32, std::byte{0x77});
  EXPECT_TRUE(enrollmentRequestMatchesEvent(ahead, next));
  pairing::AccessDeviceRequest behind = e.request;
  behind.ExpectedRevision = next.Revision - 2;
  behind.ExpectedHead = next.PreviousHead;
  EXPECT_FALSE(enrollmentRequestMatchesEvent(behind, next));
  // The largest revisions do not wrap.
  registry::HostAccessEvent top = next;
  top.Revision = ~std::uint64_t{0};
  pairing::AccessDeviceRequest zero = e.request;
  zero.ExpectedRevision = 0;
  EXPECT_FALSE(enrollmentRequestMatchesEvent(zero, top));
}

TEST(VerifyBundleRequestTest, ACommittedReceiptedAcknowledgedEnrollmentOfThisDevicePasses) {
  Enrollment e;
  EXPECT_TRUE(verifyBundleRequest(e.signal.pub, e.request, e.Bundle(e.Event())));
  EXPECT_TRUE(verifyEnrollment(e.signal.pub, e.request, e.Authorization(), e.Bundle(e.Event())));
}

TEST(VerifyBundleRequestTest, EveryRefusalIsTheIdentityFailure) {
  struct Case {
    const char* name;
    std::function<registry::HostAccessEvent(const Enrollment&)> event;
  };
  const std::vector<Case> cases = {
      {"rights with a trailing blank",
       [](const Enrollment& e) { return e.Resigned([](auto& ev) { ev.Grant->Rights = "connect "; }); }},
      {"no grant", [](const Enrollment& e) { return e.Resigned([](auto& ev) { ev.Grant.reset(); }); }},
      {"operation other than enroll",
       [](const Enrollment& e) { return e.Resigned([](auto& ev) { ev.Operation = "revoke"; }); }},
      {"device id of another key",
       [](const Enrollment& e) { return e.Resigned([](auto& ev) { ev.DeviceID = registry::DeviceID(DevicePub(4)); }); }},
      {"enrollment id other than the transaction",
       [](const Enrollment& e) { return e.Resigned([](auto& ev) { ev.EnrollmentID = Id("enroll", 9); }); }},
      {"grant revision other than the event's",
       [](const Enrollment& e) { return e.Resigned([](auto& ev) { ev.Grant->Revision += 1; }); }},
      {"previous head one byte off",
       [](const Enrollment& e) { return e.Resigned([](auto& ev) { ev.PreviousHead[7] ^= std::byte{1}; }); }},
      {"two revisions ahead", [](const Enrollment& e) {
         return e.Resigned([](auto& ev) {
           ev.Revision += 1;
           ev.Grant->Revision += 1;
         });
       }},
  };
  for (const Case& c : cases) {
    Enrollment e;
    EXPECT_TRUE(IdentityRefused(verifyBundleRequest(e.signal.pub, e.request, e.Bundle(c.event(e))))) << c.name;
  }
}

TEST(VerifyBundleRequestTest, AnEventBelowTheExpectedRevisionPassesTheRevisionRule) {
  Enrollment e;
  e.request.ExpectedRevision = 4;
  e.request.ExpectedHead = Bytes(32, std::byte{0x55});
  EXPECT_TRUE(verifyBundleRequest(e.signal.pub, e.request, e.Bundle(e.Event())));
}

TEST(VerifyBundleRequestTest, AnIncompleteBundleIsRefused) {
  Enrollment e;
  signal::AccessDeviceBundle no_ack = e.Bundle(e.Event());
  no_ack.Acknowledgment.reset();
  EXPECT_TRUE(IdentityRefused(verifyBundleRequest(e.signal.pub, e.request, no_ack)));
  EXPECT_TRUE(IdentityRefused(verifyBundleRequest(KeyFromSeed(0x41).pub, e.request, e.Bundle(e.Event()))));
}

TEST(VerifyEnrollmentTest, TheAuthorizationMustVerifyAndCarryExactlyTheRequest) {
  Enrollment e;
  const signal::AccessDeviceBundle bundle = e.Bundle(e.Event());
  pairing::AccessDeviceAuthorization bad_sig = e.Authorization();
  bad_sig.HostSignature[0] ^= std::byte{1};
  EXPECT_TRUE(IdentityRefused(verifyEnrollment(e.signal.pub, e.request, bad_sig, bundle)));

  // Well signed, but over another label than the request the device holds.
  pairing::AccessDeviceRequest relabelled = e.request;
  relabelled.Label = "Other";
  const pairing::AccessDeviceAuthorization other = pairing::testing::Authorize(relabelled, e.h.key.priv, e.device.priv);
  ASSERT_TRUE(pairing::VerifyAccessDeviceAuthorization(other));
  EXPECT_TRUE(IdentityRefused(verifyEnrollment(e.signal.pub, e.request, other, bundle)));

  // A good authorization does not rescue a bundle that fails.
  signal::AccessDeviceBundle spoilt = bundle;
  spoilt.Receipt.Signature[3] ^= std::byte{1};
  EXPECT_TRUE(IdentityRefused(verifyEnrollment(e.signal.pub, e.request, e.Authorization(), spoilt)));
}

}  // namespace
}  // namespace kiv::p2p::clientpairing
