// The host-access ledger records as they travel: grants, events, receipts, acknowledgments and
// expired-enrollment aborts. Every member is written, byte strings as standard padded base64;
// what each member must hold is checked by the ledger's own verifiers, not by reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/json/lenient.h"
#include "p2p/pairing/accessrecords.h"
#include "p2p/registry/bounded.h"

namespace kiv::p2p::registry {

inline constexpr std::size_t kMaxDevices = 256;
inline constexpr std::size_t kMaxEvents = 4096;

struct HostDeviceGrant {
  std::string Principal;
  std::string HostID;
  Bytes ConnectorPub;
  std::string DeviceID;
  Bytes DevicePub;
  std::string EnrollmentID;
  json::Ref<std::string> EnrolledAt;  // null when absent
  std::uint64_t Revision = 0;
  std::string Rights;
  Bytes Signature;

  bool operator==(const HostDeviceGrant&) const = default;
  static const json::LenientMembers<HostDeviceGrant>& Members() {
    using G = HostDeviceGrant;
    static const json::LenientMembers<G> table{
        json::Plain<&G::Principal>("principal"),
        json::Plain<&G::HostID>("hostId"),
        json::Plain<&G::ConnectorPub>("connectorPub"),
        json::Plain<&G::DeviceID>("deviceId"),
        json::Plain<&G::DevicePub>("devicePub"),
        json::Plain<&G::EnrollmentID>("enrollmentId"),
        json::Plain<&G::EnrolledAt>("enrolledAt"),
        json::Plain<&G::Revision>("revision"),
        json::Plain<&G::Rights>("rights"),
        json::Plain<&G::Signature>("signature"),
    };
    return table;
  }
};

struct HostAccessEvent {
  std::string Principal;
  std::string HostID;
  Bytes ConnectorPub;
  std::uint64_t Revision = 0;
  Bytes PreviousHead;
  std::string Operation;
  std::string TransactionID;
  std::string DeviceID;
  std::string EnrollmentID;
  json::Ref<std::string> At;         // null when absent
  json::Ref<HostDeviceGrant> Grant;  // null in a revoke event
  Bytes Signature;

  bool operator==(const HostAccessEvent&) const = default;
  static const json::LenientMembers<HostAccessEvent>& Members() {
    using E = HostAccessEvent;
    static const json::LenientMembers<E> table{
        json::Plain<&E::Principal>("principal"),
        json::Plain<&E::HostID>("hostId"),
        json::Plain<&E::ConnectorPub>("connectorPub"),
        json::Plain<&E::Revision>("revision"),
        json::Plain<&E::PreviousHead>("previousHead"),
        json::Plain<&E::Operation>("operation"),
        json::Plain<&E::TransactionID>("transactionId"),
        json::Plain<&E::DeviceID>("deviceId"),
        json::Plain<&E::EnrollmentID>("enrollmentId"),
        json::Plain<&E::At>("at"),
        json::Plain<&E::Grant>("grant"),
        json::Plain<&E::Signature>("signature"),
    };
    return table;
  }
};

// One device's entry in a ledger state: the grant that enrolled it, its display label (set by the
// store; empty when only the ledger made the entry) and the revoke event that withdrew it.
struct DeviceEnrollment {
  HostDeviceGrant Grant;
  std::string Label;
  json::Ref<HostAccessEvent> Revocation;  // null while the device is active

  bool operator==(const DeviceEnrollment&) const = default;
  static const json::LenientMembers<DeviceEnrollment>& Members() {
    using D = DeviceEnrollment;
    static const json::LenientMembers<D> table{
        json::Plain<&D::Grant>("grant"),
        json::Plain<&D::Label>("label"),
        json::Plain<&D::Revocation>("revocation"),
    };
    return table;
  }
};

// The folded ledger of one authority (principal, host id, connector key). Devices lists every
// device ever enrolled, revoked ones included, keyed by device id.
struct HostAccessState {
  std::string Principal;
  std::string HostID;
  Bytes ConnectorPub;
  std::uint64_t Revision = 0;
  Bytes HeadHash;
  std::map<std::string, DeviceEnrollment> Devices;
  std::vector<HostAccessEvent> Events;

  bool operator==(const HostAccessState&) const = default;
  static const json::LenientMembers<HostAccessState>& Members() {
    using S = HostAccessState;
    static const json::LenientMembers<S> table{
        json::Plain<&S::Principal>("principal"),
        json::Plain<&S::HostID>("hostId"),
        json::Plain<&S::ConnectorPub>("connectorPub"),
        json::Plain<&S::Revision>("revision"),
        json::Plain<&S::HeadHash>("headHash"),
        BoundedPlain<&S::Devices, kMaxDevices>("devices"),
        BoundedPlain<&S::Events, kMaxEvents>("events"),
    };
    return table;
  }
};

// The members a receipt and an acknowledgment begin with: which event of which ledger they
// answer.
struct EventReference {
  std::string Principal;
  std::string HostID;
  std::string DeviceID;
  std::string EnrollmentID;
  std::string TransactionID;
  std::uint64_t Revision = 0;
  Bytes EventHash;

  bool operator==(const EventReference&) const = default;
  template <class R>
  static std::vector<json::LenientMember<R>> HeadMembers() {
    using E = EventReference;
    return {
        json::Plain<&E::Principal, R>("principal"),
        json::Plain<&E::HostID, R>("hostId"),
        json::Plain<&E::DeviceID, R>("deviceId"),
        json::Plain<&E::EnrollmentID, R>("enrollmentId"),
        json::Plain<&E::TransactionID, R>("transactionId"),
        json::Plain<&E::Revision, R>("revision"),
        json::Plain<&E::EventHash, R>("eventHash"),
    };
  }
};

struct HostAccessReceipt : EventReference {
  Bytes GrantHash;  // empty for an event without a grant
  Bytes SignalPub;
  Bytes Signature;

  bool operator==(const HostAccessReceipt&) const = default;
  static const json::LenientMembers<HostAccessReceipt>& Members() {
    using R = HostAccessReceipt;
    static const json::LenientMembers<R> table(HeadMembers<R>(),
                                               {
                                                   json::Plain<&R::GrantHash>("grantHash"),
                                                   json::Plain<&R::SignalPub>("signalPub"),
                                                   json::Plain<&R::Signature>("signature"),
                                               });
    return table;
  }
};

struct HostAccessAcknowledgment : EventReference {
  Bytes ReceiptHash;
  Bytes Signature;

  bool operator==(const HostAccessAcknowledgment&) const = default;
  static const json::LenientMembers<HostAccessAcknowledgment>& Members() {
    using A = HostAccessAcknowledgment;
    static const json::LenientMembers<A> table(HeadMembers<A>(),
                                               {
                                                   json::Plain<&A::ReceiptHash>("receiptHash"),
                                                   json::Plain<&A::Signature>("signature"),
                                               });
    return table;
  }
};

struct ExpiredAccessAbort {
  HostAccessEvent Enrollment;
  pairing::AccessDeviceAuthorization Authorization;
  HostAccessEvent Revoke;

  bool operator==(const ExpiredAccessAbort&) const = default;
  static const json::LenientMembers<ExpiredAccessAbort>& Members() {
    using X = ExpiredAccessAbort;
    static const json::LenientMembers<X> table{
        json::Plain<&X::Enrollment>("enrollment"),
        json::Plain<&X::Authorization>("authorization"),
        json::Plain<&X::Revoke>("revoke"),
    };
    return table;
  }
};

}  // namespace kiv::p2p::registry
