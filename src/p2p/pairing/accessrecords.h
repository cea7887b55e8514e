// The access-device records the pairing ceremonies exchange: the host's offer and the finished
// four-signature authorization, and a device's access-management request and the host's
// challenge to it. What each member must hold is checked by the ceremonies, not by reading.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes/bytes.h"
#include "base/json/lenient.h"

namespace kiv::p2p::pairing {

struct AccessDeviceRequest {
  std::string Capability;
  std::string TransactionID;
  std::string Rendezvous;
  std::int64_t ExpiresAt = 0;
  std::uint64_t ExpectedRevision = 0;
  Bytes ExpectedHead;
  std::string Principal;
  std::string HostID;
  Bytes ConnectorPub;
  Bytes DevicePub;
  std::string Label;

  bool operator==(const AccessDeviceRequest&) const = default;
  static const json::LenientMembers<AccessDeviceRequest>& Members() {
    using R = AccessDeviceRequest;
    static const json::LenientMembers<R> table{
        json::Plain<&R::Capability>("capability"),
        json::Plain<&R::TransactionID>("transactionId"),
        json::Plain<&R::Rendezvous>("rendezvous"),
        json::Plain<&R::ExpiresAt>("expiresAt"),
        json::Plain<&R::ExpectedRevision>("expectedRevision"),
        json::Plain<&R::ExpectedHead>("expectedHead"),
        json::Plain<&R::Principal>("principal"),
        json::Plain<&R::HostID>("hostId"),
        json::Plain<&R::ConnectorPub>("connectorPub"),
        json::Plain<&R::DevicePub>("devicePub"),
        json::Plain<&R::Label>("label"),
    };
    return table;
  }
};

struct AccessDeviceAuthorization {
  AccessDeviceRequest Request;
  Bytes DeviceSignature;
  Bytes HostSignature;
  Bytes ClaimSignature;
  Bytes AcceptSignature;

  bool operator==(const AccessDeviceAuthorization&) const = default;
  static const json::LenientMembers<AccessDeviceAuthorization>& Members() {
    using A = AccessDeviceAuthorization;
    static const json::LenientMembers<A> table{
        json::Plain<&A::Request>("request"),
        json::Plain<&A::DeviceSignature>("deviceSignature"),
        json::Plain<&A::HostSignature>("hostSignature"),
        json::Plain<&A::ClaimSignature>("claimSignature"),
        json::Plain<&A::AcceptSignature>("acceptSignature"),
    };
    return table;
  }
};

struct AccessManagementRequest {
  std::string Capability;
  std::string Operation;
  std::string RequestID;
  std::string Principal;
  std::string HostID;
  Bytes ConnectorPub;
  std::string DeviceID;
  std::string EnrollmentID;
  std::int64_t ExpiresAt = 0;

  bool operator==(const AccessManagementRequest&) const = default;
  static const json::LenientMembers<AccessManagementRequest>& Members() {
    using R = AccessManagementRequest;
    static const json::LenientMembers<R> table{
        json::Plain<&R::Capability>("capability"),
        json::Plain<&R::Operation>("operation"),
        json::Plain<&R::RequestID>("requestId"),
        json::Plain<&R::Principal>("principal"),
        json::Plain<&R::HostID>("hostId"),
        json::Plain<&R::ConnectorPub>("connectorPub"),
        json::Plain<&R::DeviceID>("deviceId"),
        json::Plain<&R::EnrollmentID>("enrollmentId"),
        json::Plain<&R::ExpiresAt>("expiresAt"),
    };
    return table;
  }
};

struct AccessManagementChallenge {
  AccessManagementRequest Request;
  Bytes Nonce;
  Bytes Signature;

  bool operator==(const AccessManagementChallenge&) const = default;
  static const json::LenientMembers<AccessManagementChallenge>& Members() {
    using C = AccessManagementChallenge;
    static const json::LenientMembers<C> table{
        json::Plain<&C::Request>("request"),
        json::Plain<&C::Nonce>("nonce"),
        json::Plain<&C::Signature>("signature"),
    };
    return table;
  }
};

}  // namespace kiv::p2p::pairing
