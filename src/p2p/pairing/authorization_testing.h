// Access-device authorizations for tests: a request signed by the device and the host, with the
// device's claim and the host's acceptance.
#pragma once

#include "base/crypto/crypto.h"
#include "base/secret/secret.h"
#include "p2p/pairing/authorization.h"

namespace kiv::p2p::pairing::testing {

inline Bytes SignWith(const Secret& key, ByteView message) {
  Result<crypto::Ed25519Signature> sig = crypto::Ed25519Sign(key, message);
  return sig ? Bytes(sig->begin(), sig->end()) : Bytes();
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
