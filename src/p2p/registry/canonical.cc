#include "p2p/registry/canonical.h"

#include <algorithm>

#include "base/canonical/labeled_fields.h"

namespace kiv::p2p::registry {

namespace {

// Sized once: g++ 12 at -O2 (the tsan build) reads a push_back followed by an insert as an
// out-of-bounds copy.
Bytes OptionalTime(const json::Ref<std::string>& at) {
  if (!at) return Bytes{std::byte{0}};
  ByteView text = AsBytes(*at);
  Bytes out(text.size() + 1);
  out[0] = std::byte{1};
  std::copy(text.begin(), text.end(), out.begin() + 1);
  return out;
}

}  // namespace

Bytes HostGrantBytes(const HostDeviceGrant& g) {
  return canonical::LabeledFields("ruzozar/host-device-grant/v1")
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
        canonical::LabeledFields("ruzozar/signed-host-grant/v1").Field(HostGrantBytes(*e.Grant)).Field(e.Grant->Signature).Take();
  }
  return canonical::LabeledFields("ruzozar/host-access-event/v1")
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
      canonical::LabeledFields("ruzozar/host-access-head/v1").Field(HostEventBytes(e)).Field(e.Signature).Take());
}

}  // namespace kiv::p2p::registry
