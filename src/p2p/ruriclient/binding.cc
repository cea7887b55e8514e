#include "p2p/ruriclient/binding.h"

#include "base/canonical/labeled_fields.h"
#include "base/crypto/crypto.h"
#include "p2p/registry/ledger.h"
#include "p2p/registry/receipts.h"

namespace kiv::p2p::ruriclient {

const Error& ErrIncompleteAccessDeviceReceipt() {
  static const Error e = Error::New("ruri: incomplete or mismatched access-device receipt");
  return e;
}

Bytes BindingBytes(std::string_view principal, std::string_view host_id, ByteView connector_pub,
                   std::string_view host_os, std::int64_t paired_at) {
  Bytes out = canonical::LabeledFields("kiv-binding-v1")
                  .Reserve(4 * 8 + principal.size() + host_id.size() + connector_pub.size() + host_os.size() + 8)
                  .Text(principal)
                  .Text(host_id)
                  .Field(connector_pub)
                  .Text(host_os)
                  .Take();
  // The time closes the bytes bare, with no length before it.
  const auto t = static_cast<std::uint64_t>(paired_at);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::byte>((t >> shift) & 0xff));
  return out;
}

Bytes SignBinding(const Secret& device_priv, std::string_view principal, std::string_view host_id,
                  ByteView connector_pub, std::string_view host_os, std::int64_t paired_at) {
  if (device_priv.size() != crypto::kEd25519SecretKeySize) return {};
  auto sig = crypto::Ed25519Sign(device_priv, BindingBytes(principal, host_id, connector_pub, host_os, paired_at));
  if (!sig) return {};
  return Bytes(sig->begin(), sig->end());
}

bool VerifyBindingSig(ByteView device_pub, ByteView sig, std::string_view principal, std::string_view host_id,
                      ByteView connector_pub, std::string_view host_os, std::int64_t paired_at) {
  if (device_pub.size() != crypto::kEd25519PublicKeySize || sig.size() != crypto::kEd25519SignatureSize) return false;
  return static_cast<bool>(
      crypto::Ed25519Verify(device_pub, BindingBytes(principal, host_id, connector_pub, host_os, paired_at), sig));
}

Status ValidateAccessDeviceBundle(std::string_view principal, std::string_view host_id, ByteView connector_pub,
                                  std::string_view transaction_id, const AccessDeviceBundleCheck& check) {
  const registry::HostAccessEvent& event = check.Bundle.Event;
  const bool complete =
      event.Grant && !transaction_id.empty() && transaction_id == event.TransactionID &&
      event.Grant->DevicePub == check.DevicePub && check.Bundle.Acknowledgment &&
      registry::VerifyHostEvent(principal, host_id, connector_pub, event) &&
      registry::VerifyHostReceipt(check.SignalPub, check.Bundle.Receipt, event) &&
      registry::VerifyHostAcknowledgment(principal, host_id, connector_pub, *check.Bundle.Acknowledgment, event,
                                         check.Bundle.Receipt);
  if (!complete) return Fail(ErrIncompleteAccessDeviceReceipt());
  return Ok();
}

}  // namespace kiv::p2p::ruriclient
