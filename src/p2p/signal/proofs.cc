#include "p2p/signal/proofs.h"

#include "base/canonical/labeled_fields.h"
#include "p2p/registry/canonical.h"

namespace kiv::p2p::signal {

namespace {

Bytes WindowFields(std::string_view label, ByteView nonce, std::string_view host_id,
                   std::string_view rendezvous, std::uint64_t expiry) {
  return canonical::LabeledFields(label)
      .Field(nonce)
      .Text(host_id)
      .Text(rendezvous)
      .Uint64(expiry)
      .Text(kAccessDeviceCapability)
      .Take();
}

}  // namespace

Bytes RegisterProofBytes(ByteView nonce, std::string_view host_id) {
  return canonical::LabeledFields("kiv-register-v1").Field(nonce).Text(host_id).Take();
}

Bytes AccessDeviceWindowProofBytes(ByteView nonce, std::string_view host_id,
                                   std::string_view rendezvous, std::uint64_t expiry) {
  return WindowFields("ruzozar/access-device-window/v1", nonce, host_id, rendezvous, expiry);
}

Bytes AccessDeviceSignalProofBytes(ByteView nonce, std::string_view host_id,
                                   std::string_view rendezvous, std::uint64_t expiry) {
  return WindowFields("ruzozar/access-device-capability/v1", nonce, host_id, rendezvous, expiry);
}

Bytes AccessDeviceSyncProofBytes(ByteView nonce, const registry::HostAccessEvent& event) {
  return canonical::LabeledFields("ruzozar/access-device-sync/v1")
      .Field(nonce)
      .Field(registry::HostEventHash(event))
      .Take();
}

Bytes AccessDeviceWatchProofBytes(ByteView nonce, std::string_view principal,
                                  std::string_view host_id, std::string_view device_id,
                                  std::string_view enrollment_id, std::uint64_t revision) {
  return canonical::LabeledFields("ruzozar/access-device-watch/v1")
      .Field(nonce)
      .Text(principal)
      .Text(host_id)
      .Text(device_id)
      .Text(enrollment_id)
      .Uint64(revision)
      .Take();
}

}  // namespace kiv::p2p::signal
