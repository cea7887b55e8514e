// Access-device requests and authorizations for tests: a request from a pairing's values, and
// one signed by the device and the host with the device's claim and the host's acceptance.
#pragma once

#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/crypto/crypto.h"
#include "base/secret/secret.h"
#include "p2p/hostid/hostid.h"
#include "p2p/pairing/authorization.h"

namespace kiv::p2p::pairing::testing {

inline Bytes SignWith(const Secret& key, ByteView message) {
  Result<crypto::Ed25519Signature> sig = crypto::Ed25519Sign(key, message);
  return sig ? Bytes(sig->begin(), sig->end()) : Bytes();
}

// A valid request from a pairing's own values: its rendezvous and expiry, the principal, the
// host's and the device's keys; a fixed transaction, the ledger at revision 0, the label "Laptop".
inline AccessDeviceRequest RequestFor(std::string_view rendezvous, Time expires_at, std::string_view principal,
                                      ByteView connector_pub, ByteView device_pub) {
  AccessDeviceRequest r;
  r.Capability = std::string(kAccessDeviceCapability);
  r.TransactionID = "txn-0123456789abcdef";
  r.Rendezvous = std::string(rendezvous);
  r.ExpiresAt = expires_at.UnixSeconds();
  r.ExpectedHead = Bytes(32);
  r.Principal = std::string(principal);
  r.ConnectorPub = Bytes(connector_pub.begin(), connector_pub.end());
  r.HostID = hostid::deriveHostID(r.ConnectorPub);
  r.DevicePub = Bytes(device_pub.begin(), device_pub.end());
  r.Label = "Laptop";
  return r;
}

// All four signatures over `request`, made with the two 64-byte keys.
inline AccessDeviceAuthorization Authorize(const AccessDeviceRequest& request, const Secret& host_priv,
                                           const Secret& device_priv) {
  AccessDeviceAuthorization a;
  a.Request = request;
  const Bytes bytes = AccessDeviceRequestBytes(request);
  a.DeviceSignature = SignWith(device_priv, bytes);
  a.HostSignature = SignWith(host_priv, bytes);
  a.ClaimSignature = SignWith(device_priv, ClaimBytes(kClaimClientDomain, request.Rendezvous, request.Principal,
                                                      request.HostID, request.ConnectorPub, request.DevicePub));
  a.AcceptSignature = SignWith(host_priv, ClaimBytes(kClaimConnectorDomain, request.Rendezvous, request.Principal,
                                                     request.HostID, request.ConnectorPub, request.DevicePub));
  return a;
}

}  // namespace kiv::p2p::pairing::testing
