#include "p2p/registry/canonical.h"

#include "p2p/fields.h"

namespace kiv::p2p::registry {

namespace {

Bytes OptionalTime(const json::Ref<std::string>& at) {
  Bytes out;
  if (!at) {
    out.push_back(std::byte{0});
    return out;
  }
  out.push_back(std::byte{1});
  ByteView text = AsBytes(*at);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

}  // namespace

Bytes HostGrantBytes(const HostDeviceGrant& g) {
  return FieldBytes("ruzozar/host-device-grant/v1")
      .Text(g.Principal)
      .Text(g.HostID)
      .Field(g.ConnectorPub)
      .Text(g.DeviceID)
      .Field(g.DevicePub)
      .Text(g.EnrollmentID)
      .Field(OptionalTime(g.EnrolledAt))
      .Uint64(g.Revision)
      .Text(g.Rights)
      .Take();
}

Bytes HostEventBytes(const HostAccessEvent& e) {
  Bytes signed_grant;
  if (e.Grant) {
    signed_grant =
        FieldBytes("ruzozar/signed-host-grant/v1").Field(HostGrantBytes(*e.Grant)).Field(e.Grant->Signature).Take();
  }
  return FieldBytes("ruzozar/host-access-event/v1")
      .Text(e.Principal)
      .Text(e.HostID)
      .Field(e.ConnectorPub)
      .Uint64(e.Revision)
      .Field(e.PreviousHead)
      .Text(e.Operation)
      .Text(e.TransactionID)
      .Text(e.DeviceID)
      .Text(e.EnrollmentID)
      .Field(OptionalTime(e.At))
      .Field(signed_grant)
      .Take();
}

crypto::Sha256Digest HostEventHash(const HostAccessEvent& e) {
  return crypto::Sha256(
      FieldBytes("ruzozar/host-access-head/v1").Field(HostEventBytes(e)).Field(e.Signature).Take());
}

}  // namespace kiv::p2p::registry
