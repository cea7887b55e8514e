// What a client device keeps for a host it has paired with: the signed binding of the device's
// account to the host's identity, and the check that an access-device receipt bundle proves a
// committed, receipted and acknowledged enrollment of this device.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "p2p/signal/messages.h"

namespace kiv::p2p::ruriclient {

// "ruri: incomplete or mismatched access-device receipt"
const Error& ErrIncompleteAccessDeviceReceipt();

// "kiv-binding-v1" (no length, no terminator), then principal, host id, connector key and host
// OS as length-framed fields, then the pairing time as 8 bare bytes big-endian (two's complement,
// no length before them).
Bytes BindingBytes(std::string_view principal, std::string_view host_id, ByteView connector_pub,
                   std::string_view host_os, std::int64_t paired_at);

// The Ed25519 signature of the binding bytes; empty when the key is not 64 bytes long.
Bytes SignBinding(const Secret& device_priv, std::string_view principal, std::string_view host_id,
                  ByteView connector_pub, std::string_view host_os, std::int64_t paired_at);

// True only when the device key is 32 bytes and the signature is its plain Ed25519 signature
// of the binding bytes; a signature of another size is false.
bool VerifyBindingSig(ByteView device_pub, ByteView sig, std::string_view principal, std::string_view host_id,
                      ByteView connector_pub, std::string_view host_os, std::int64_t paired_at);

// A receipt bundle with the keys it is checked against.
struct AccessDeviceBundleCheck {
  signal::AccessDeviceBundle Bundle;
  Bytes DevicePub;  // this device's key, which the bundle's grant must name
  Bytes SignalPub;  // the signalling service's 32-byte receipt key
};

// Succeeds only when the bundle's event carries a grant for the device key, under the given
// (non-empty) transaction id; the bundle carries an acknowledgment; the event is the host's for
// the principal, host id and connector key; the receipt is the service's under the receipt key
// for that event; and the acknowledgment is the host's for the event and the receipt. Anything
// else is ErrIncompleteAccessDeviceReceipt.
Status ValidateAccessDeviceBundle(std::string_view principal, std::string_view host_id, ByteView connector_pub,
                                  std::string_view transaction_id, const AccessDeviceBundleCheck& check);

}  // namespace kiv::p2p::ruriclient
