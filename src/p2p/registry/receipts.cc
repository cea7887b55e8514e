#include "p2p/registry/receipts.h"

#include <algorithm>

#include "base/canonical/labeled_fields.h"

namespace kiv::p2p::registry {

namespace {

Bytes Copy(ByteView v) { return Bytes(v.begin(), v.end()); }
bool Equal(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// The receipt or acknowledgment names exactly this event.
bool RefersTo(const EventReference& r, const HostAccessEvent& e) {
  return r.Principal == e.Principal && r.HostID == e.HostID && r.DeviceID == e.DeviceID &&
         r.EnrollmentID == e.EnrollmentID && r.TransactionID == e.TransactionID && r.Revision == e.Revision &&
         Equal(r.EventHash, HostEventHash(e));
}

canonical::LabeledFields& Reference(canonical::LabeledFields& f, const EventReference& r) {
  return f.Text(r.Principal)
      .Text(r.HostID)
      .Text(r.DeviceID)
      .Text(r.EnrollmentID)
      .Text(r.TransactionID)
      .Uint64(r.Revision)
      .Field(r.EventHash);
}

}  // namespace

crypto::Sha256Digest HostGrantHash(const HostDeviceGrant& g) {
  return crypto::Sha256(
      canonical::LabeledFields("ruzozar/host-grant-hash/v1").Field(HostGrantBytes(g)).Field(g.Signature).Take());
}

Bytes HostReceiptBytes(const HostAccessReceipt& r) {
  canonical::LabeledFields f("ruzozar/host-access-receipt/v1");
  return Reference(f, r).Field(r.GrantHash).Field(r.SignalPub).Take();
}

crypto::Sha256Digest ReceiptHash(const HostAccessReceipt& r) {
  return crypto::Sha256(canonical::LabeledFields("ruzozar/signed-host-access-receipt/v1")
                            .Field(HostReceiptBytes(r))
                            .Field(r.Signature)
                            .Take());
}

Bytes HostAcknowledgmentBytes(const HostAccessAcknowledgment& a) {
  canonical::LabeledFields f("ruzozar/access-device-committed/v1");
  return Reference(f, a).Field(a.ReceiptHash).Take();
}

bool VerifyHostReceipt(ByteView signal_pub, const HostAccessReceipt& r, const HostAccessEvent& e) {
  if (!VerifyHostEvent(e.Principal, e.HostID, e.ConnectorPub, e)) return false;
  if (!RefersTo(r, e)) return false;
  if (e.Grant) {
    if (!Equal(r.GrantHash, HostGrantHash(*e.Grant))) return false;
  } else if (!r.GrantHash.empty()) {
    return false;
  }
  if (signal_pub.size() != crypto::kEd25519PublicKeySize || !Equal(r.SignalPub, signal_pub)) return false;
  return crypto::Ed25519Verify(signal_pub, HostReceiptBytes(r), r.Signature).has_value();
}

bool VerifyHostAcknowledgment(std::string_view principal, std::string_view host_id, ByteView connector_pub,
                              const HostAccessAcknowledgment& a, const HostAccessEvent& e,
                              const HostAccessReceipt& r) {
  if (!VerifyHostEvent(principal, host_id, connector_pub, e)) return false;
  if (!VerifyHostReceipt(r.SignalPub, r, e)) return false;
  if (!RefersTo(a, e) || !Equal(a.ReceiptHash, ReceiptHash(r))) return false;
  return crypto::Ed25519Verify(e.ConnectorPub, HostAcknowledgmentBytes(a), a.Signature).has_value();
}

Result<HostAccessAcknowledgment> SignHostAcknowledgment(const Secret& host_priv, const HostAccessEvent& e,
                                                        const HostAccessReceipt& r) {
  if (host_priv.size() != crypto::kEd25519SecretKeySize) return Fail(ErrInvalidAuthority());
  HostAccessAcknowledgment a;
  a.Principal = e.Principal;
  a.HostID = e.HostID;
  a.DeviceID = e.DeviceID;
  a.EnrollmentID = e.EnrollmentID;
  a.TransactionID = e.TransactionID;
  a.Revision = e.Revision;
  a.EventHash = Copy(HostEventHash(e));
  a.ReceiptHash = Copy(ReceiptHash(r));
  Result<crypto::Ed25519Signature> sig = crypto::Ed25519Sign(host_priv, HostAcknowledgmentBytes(a));
  if (!sig) return Fail(ErrInvalidAuthority());
  a.Signature = Copy(*sig);
  const Bytes connector = Copy(host_priv.View().subspan(crypto::kEd25519SeedSize));
  if (!VerifyHostAcknowledgment(e.Principal, e.HostID, connector, a, e, r)) return Fail(ErrInvalidAuthority());
  return a;
}

bool ValidExpiredAccessAbort(const HostAccessEvent& enroll, const HostAccessEvent& revoke) {
  if (enroll.Operation != "enroll" || revoke.Operation != "revoke") return false;
  if (!VerifyHostEvent(enroll.Principal, enroll.HostID, enroll.ConnectorPub, enroll) ||
      !VerifyHostEvent(enroll.Principal, enroll.HostID, enroll.ConnectorPub, revoke)) {
    return false;
  }
  if (revoke.DeviceID != enroll.DeviceID || revoke.EnrollmentID != enroll.EnrollmentID) return false;
  return enroll.Revision < kMaxRevision && revoke.Revision == enroll.Revision + 1 &&
         Equal(revoke.PreviousHead, HostEventHash(enroll));
}

}  // namespace kiv::p2p::registry
