#include "clients/contract/clientconnectv3/signing.h"

#include "base/encoding/utf8.h"

namespace kiv::clients::contract::clientconnectv3 {

const Error& ErrInvalidV3SignedDelivery() {
  static const Error err = Error::New("invalid v3 signed delivery");
  return err;
}
const Error& ErrInvalidV3SignedField() {
  static const Error err = Error::New("invalid v3 signed field");
  return err;
}
const Error& ErrInvalidPrivateKey() {
  static const Error err = Error::New("invalid private key");
  return err;
}

Result<Bytes> EncodeSigningMessage(ByteView payload, const DeliveryFields& f, std::string* payload_digest) {
  if (f.ContextID.empty() || f.Endpoint.empty() || f.DeliveryID.empty() || f.ReadNonce.empty() ||
      f.ProcessGeneration == 0 || f.ContextGeneration == 0 || f.SubscriptionGeneration == 0 ||
      payload.size() > kPayloadLimit || !encoding::IsValidUtf8(AsText(payload))) {
    return Fail(ErrInvalidV3SignedDelivery());
  }
  return desktopconnectv2::FrameSigningMessage(payload, f, 3, ErrInvalidV3SignedField(), payload_digest);
}

Result<crypto::Ed25519Signature> Sign(const Secret& private_key, ByteView payload, const DeliveryFields& fields) {
  if (private_key.size() != crypto::kEd25519SecretKeySize) return Fail(ErrInvalidPrivateKey());
  auto message = clientconnectv3::EncodeSigningMessage(payload, fields);
  if (!message) return Fail(message.error());
  auto signature = crypto::Ed25519Sign(private_key, *message);
  if (!signature) return Fail(ErrInvalidPrivateKey().Because(signature.error()));
  return *signature;
}

}  // namespace kiv::clients::contract::clientconnectv3
