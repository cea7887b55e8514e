// The access-device signalling proofs: the bytes a host, the signalling service or a device signs
// to prove, over the fresh challenge nonce of its signalling connection, that it owns its key. Each
// is a fixed label (no length, no terminator) followed by fields, each an 8-byte little-endian
// length and its bytes; a 64-bit integer field is 8 bytes big-endian. The builders check nothing:
// callers check sizes and ranges before, and signatures after.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes/bytes.h"
#include "p2p/registry/ledgerrecords.h"

namespace kiv::p2p::signal {

inline constexpr std::string_view kAccessDeviceCapability = "host-access-device-v1";

// Signed by the host key; "proof" of Register: "kiv-register-v1", then the nonce and the host id.
Bytes RegisterProofBytes(ByteView nonce, std::string_view host_id);

// Signed by the host key; "proof" of RegisterPairingWindow.
Bytes AccessDeviceWindowProofBytes(ByteView nonce, std::string_view host_id,
                                   std::string_view rendezvous, std::uint64_t expiry);
// Signed by the signalling service's key; "accessProof" of RegisterOK.
Bytes AccessDeviceSignalProofBytes(ByteView nonce, std::string_view host_id,
                                   std::string_view rendezvous, std::uint64_t expiry);
// Signed by the host key; "proof" of AccessDeviceSync: the nonce and the reported event's head
// hash.
Bytes AccessDeviceSyncProofBytes(ByteView nonce, const registry::HostAccessEvent& event);
// Signed by the device key; "proof" of AccessDeviceWatch.
Bytes AccessDeviceWatchProofBytes(ByteView nonce, std::string_view principal,
                                  std::string_view host_id, std::string_view device_id,
                                  std::string_view enrollment_id, std::uint64_t revision);

}  // namespace kiv::p2p::signal
