// Valid pins for tests: a legacy pin (the principal's seed key) and a host-granted one (a named
// device key with its enrolment request, authorization and receipted bundle), both signed by the
// registry fixtures' fixed keys, so the same inputs always give the same bytes.
#pragma once

#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/encoding/encoding.h"
#include "clients/ruri/records.h"
#include "p2p/pairing/authorization_testing.h"
#include "p2p/registry/ledger_testing.h"
#include "p2p/registry/receipts.h"
#include "p2p/ruriclient/binding.h"

namespace kiv::clients::ruri::testing {

namespace ruriclient = p2p::ruriclient;

inline constexpr std::int64_t kPairedAt = 1'800'000'000;

struct PinFixture {
  registry::testing::TestHost host;
  registry::testing::TestKey device = registry::testing::KeyFromSeed(0x83);
  registry::testing::TestKey signal = registry::testing::KeyFromSeed(0x40);
  std::string principal = registry::testing::Principal(7);
  std::string ruri_ref = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
  // What the host shares, in their sorted order.
  std::vector<std::string> targets = {"rdp", "vnc"};

  // State 1, as a pairing leaves it before it commits.
  HostPinRecord Pending(clientpairing::EnrollmentKind kind = clientpairing::EnrollmentKind::kLegacyUnenrolled) const {
    HostPinRecord r;
    if (kind == clientpairing::EnrollmentKind::kHostGranted) {
      r.Version = kPinVersionKeyed;
      r.KeyRef = keyReference(device.pub);
    }
    r.CeremonyID = "c0ffee00c0ffee00c0ffee00c0ffee00";
    r.Principal = principal;
    r.RuriRef = ruri_ref;
    r.HostID = host.host_id;
    r.ConnectorPub = host.key.pub;
    r.State = PinState::kPending;
    r.Baseline = std::string(kBaselineLegacyM1C);
    r.ConnectorVersion = "2.4.1";
    r.HostName = "Office PC";
    r.HostOS = "windows";
    r.Targets = targets;
    r.Enrollment.Kind = kind;
    r.Enrollment.DevicePub = device.pub;
    r.Enrollment.Label = "Laptop";
    return r;
  }

  // Signs the binding of `r` as committed at `paired_at`.
  void Bind(HostPinRecord& r, std::int64_t paired_at = kPairedAt) const {
    r.CeremonyID.clear();
    r.PairedAt = paired_at;
    r.Enrollment.PairedAt = paired_at;
    r.LocalRevision = r.LocalRevision == 0 ? 1 : r.LocalRevision;
    r.BindingB64 = encoding::Base64Encode(PinBindingBytes(r));
    r.BindingSigB64 = encoding::Base64Encode(ruriclient::SignBinding(device.priv, r.Principal, r.HostID,
                                                                     r.ConnectorPub, r.HostOS, r.PairedAt));
  }

  HostPinRecord Legacy() const {
    HostPinRecord r = Pending();
    r.State = PinState::kServing;
    Bind(r);
    return r;
  }

  pairing::AccessDeviceRequest Request() const {
    pairing::AccessDeviceRequest q = pairing::testing::RequestFor(
        "ab12", Time::FromUnixSeconds(kPairedAt + 600), principal, host.key.pub, device.pub);
    return q;
  }

  // The ledger before this device's enrolment, and its enroll event.
  registry::HostAccessState Ledger() const { return host.New(principal); }
  registry::HostAccessEvent EnrollEvent() const {
    return host.Enroll(Ledger(), device.pub, Request().TransactionID, "2027-01-15T08:00:00Z");
  }

  signal::AccessDeviceBundle BundleFor(const registry::HostAccessEvent& e) const {
    signal::AccessDeviceBundle b;
    b.Event = e;
    b.Receipt = registry::testing::SignReceipt(e, signal);
    // The host acknowledges only an event it would sign; any other bundle goes without.
    Result<registry::HostAccessAcknowledgment> ack = registry::SignHostAcknowledgment(host.key.priv, e, b.Receipt);
    if (ack) b.Acknowledgment.emplace(*ack);
    return b;
  }

  HostPinRecord Granted() const {
    HostPinRecord r = Pending(clientpairing::EnrollmentKind::kHostGranted);
    r.State = PinState::kServing;
    const pairing::AccessDeviceRequest q = Request();
    r.Enrollment.DeviceID = registry::DeviceID(device.pub);
    r.Enrollment.EnrollmentID = q.TransactionID;
    r.Enrollment.Request.emplace(q);
    r.Enrollment.Authorization.emplace(pairing::testing::Authorize(q, host.key.priv, device.priv));
    r.Enrollment.Bundle.emplace(BundleFor(EnrollEvent()));
    Bind(r);
    return r;
  }

  // The host's revoke event of the granted enrolment.
  registry::HostAccessEvent RevokeEvent() const {
    registry::HostAccessState after = *registry::ApplyHostAccess(Ledger(), EnrollEvent());
    return host.Revoke(after, registry::DeviceID(device.pub), Request().TransactionID,
                       registry::testing::Id("revoke", 9), "2027-02-01T09:30:00Z");
  }

  HostPinRecord Revoked() const {
    HostPinRecord r = Granted();
    r.State = PinState::kRevoked;
    r.LocalRevision = 3;
    r.RevokeEvent.emplace(RevokeEvent());
    return r;
  }
};

}  // namespace kiv::clients::ruri::testing
