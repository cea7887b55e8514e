#include "clients/nativeconnect/reply_signer.h"

#include <mutex>
#include <utility>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "clients/contract/clientconnectv3/signing.h"
#include "clients/contract/desktopconnectv2/delivery.h"
#include "clients/nativeconnect/bootstrap.h"

namespace kiv::clients::nativeconnect {

namespace {

using contract::clientconnectv3::ErrInvalidPrivateKey;

const Error& ErrReplySigning() {
  static const Error e = Error::New("reply signing");
  return e;
}

}  // namespace

PreparedReplySigner::PreparedReplySigner(crypto::Ed25519Signer key, std::uint16_t version)
    : key_(std::move(key)), public_key_(key_.PublicKey()), version_(version) {}

Result<std::shared_ptr<PreparedReplySigner>> PreparedReplySigner::New(const Secret& secret_key,
                                                                      std::uint16_t version) {
  // Only the 64-byte private key (seed, then public key) is taken; a bare seed is refused.
  if (secret_key.size() != crypto::kEd25519SecretKeySize) return Fail(ErrInvalidPrivateKey());
  if (version != 2 && version != 3) return Fail(ErrReplySigning());
  auto key = crypto::Ed25519Signer::New(secret_key);
  if (!key) return Fail(ErrInvalidPrivateKey().Because(key.error()));
  return std::make_shared<PreparedReplySigner>(std::move(*key), version);
}

Result<std::string> PreparedReplySigner::Sign(const NativeReplyFields& f, ByteView reply) const {
  namespace dc2 = contract::desktopconnectv2;
  // Only a reply is signed here: the reply endpoint, no topic, and a request nonce that is the read
  // nonce. The builder then holds the signed identity, the reply payload limit and UTF-8.
  auto reply_route = [](const dc2::DesktopDeliveryFields& d) -> Status {
    if (d.Direction != dc2::kDirectionReply || d.Endpoint != dc2::kReplyEndpoint || !d.Topic.empty() ||
        d.TopicSequence != 0 || d.RequestNonce.empty() || d.RequestNonce != d.ReadNonce) {
      return Fail(dc2::ErrInvalidReplyRoute());
    }
    return Ok();
  };
  auto message = dc2::encodeSigningMessage(reply, reply_route, f, version_);
  if (!message) return Fail(message.error());
  Result<crypto::Ed25519Signature> signature = [&] {
    std::shared_lock lock(mu_);
    return key_.Sign(*message);
  }();
  if (!signature) return Fail(signature.error());
  const crypto::Sha256Digest digest = crypto::Sha256(reply);
  auto n64 = [](std::uint64_t v) { return json::Value(static_cast<std::int64_t>(v)); };
  json::Object o{{"direction", json::Value(f.Direction)},
                 {"contextId", json::Value(f.ContextID)},
                 {"processGeneration", n64(f.ProcessGeneration)},
                 {"contextGeneration", n64(f.ContextGeneration)},
                 {"subscriptionGeneration", n64(f.SubscriptionGeneration)},
                 {"endpoint", json::Value(f.Endpoint)},
                 {"topic", json::Value(f.Topic)},
                 {"topicSequence", n64(f.TopicSequence)},
                 {"deliveryId", json::Value(f.DeliveryID)},
                 {"command", json::Value(f.Command)},
                 {"method", json::Value(f.Method)},
                 {"requestNonce", json::Value(f.RequestNonce)},
                 {"readNonce", json::Value(f.ReadNonce)},
                 {"payloadLength", n64(reply.size())},
                 {"payloadSha256", json::Value(encoding::HexEncode(ByteView(digest.data(), digest.size())))},
                 {"payloadBase64", json::Value(encoding::Base64Encode(reply))},
                 {"signatureBase64", json::Value(encoding::Base64Encode(ByteView(signature->data(), signature->size())))}};
  return json::Encode(json::Value(std::move(o)), {});
}

NativeReplySigner PreparedReplySigner::ForDocument(std::shared_ptr<const PreparedReplySigner> signer) {
  if (!signer) return nullptr;
  return [signer = std::move(signer)](const NativeReplyFields& fields, ByteView reply) {
    return signer->Sign(fields, reply);
  };
}

Result<std::string> PreparedReplySigner::KeyCheckSignature() const {
  const Bytes message = KeyCheckMessage(version_);
  Result<crypto::Ed25519Signature> signature = [&] {
    std::shared_lock lock(mu_);
    return key_.Sign(message);
  }();
  if (!signature) return Fail(signature.error());
  return encoding::Base64Encode(ByteView(signature->data(), signature->size()));
}

void PreparedReplySigner::Wipe() {
  std::unique_lock lock(mu_);
  key_.Wipe();
}

}  // namespace kiv::clients::nativeconnect
