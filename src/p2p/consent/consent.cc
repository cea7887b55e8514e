#include "p2p/consent/consent.h"

#include "base/canonical/labeled_fields.h"
#include "base/crypto/crypto.h"

namespace kiv::p2p::consent {
namespace {

constexpr std::int64_t kMaxAheadSeconds = 60;
constexpr std::size_t kNonceSize = 16;

Bytes Signature(const Secret& priv, ByteView message) {
  if (priv.size() != crypto::kEd25519SecretKeySize) return {};
  auto sig = crypto::Ed25519Sign(priv, message);
  if (!sig) return {};
  return Bytes(sig->begin(), sig->end());
}

bool Verifies(ByteView pub, ByteView message, ByteView sig) {
  return pub.size() == crypto::kEd25519PublicKeySize && static_cast<bool>(crypto::Ed25519Verify(pub, message, sig));
}

}  // namespace

const Error& ErrConsumed() {
  static const Error e = Error::New("p2p/consent: approval request already consumed");
  return e;
}
const Error& ErrExpired() {
  static const Error e = Error::New("p2p/consent: approval request expired");
  return e;
}
const Error& ErrInvalidResponse() {
  static const Error e = Error::New("p2p/consent: invalid approval response");
  return e;
}
const Error& ErrNotPathValid() {
  static const Error e = Error::New("p2p/consent: responder key not path-valid");
  return e;
}
const Error& ErrResponderIsInitiator() {
  static const Error e = Error::New("p2p/consent: responder is the initiating device");
  return e;
}

Bytes RequestBytes(const Request& req) {
  Bytes out = canonical::LabeledFields("kiv-approve-req-v1")
                  .Text(req.SID)
                  .Text(req.HostID)
                  .Text(req.Proto)
                  .Text(req.Principal)
                  .Field(req.InitiatorDevicePub)
                  .Text(req.Policy)
                  .Field(req.Nonce)
                  .Take();
  // The expiry closes the bytes bare, big-endian, with no length before it.
  const auto exp = static_cast<std::uint64_t>(req.Exp);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::byte>((exp >> shift) & 0xff));
  return out;
}

bool VerifyRequestSig(ByteView host_pub, ByteView sig, const Request& req) {
  return Verifies(host_pub, RequestBytes(req), sig);
}

Bytes SignRequest(const Secret& host_priv, const Request& req) { return Signature(host_priv, RequestBytes(req)); }

Bytes ResponseBytes(ByteView request_digest, std::uint8_t verdict, ByteView responder_pub) {
  Bytes out = canonical::LabeledFields("kiv-approve-resp-v1").Field(request_digest).Take();
  out.push_back(static_cast<std::byte>(verdict));
  Bytes key = canonical::LabeledFields("").Field(responder_pub).Take();
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

Bytes SignResponse(const Secret& device_priv, ByteView request_bytes, std::uint8_t verdict, ByteView responder_pub) {
  const crypto::Sha256Digest digest = crypto::Sha256(request_bytes);
  return Signature(device_priv, ResponseBytes(digest, verdict, responder_pub));
}

bool VerifyResponseSig(ByteView pub, ByteView request_bytes, std::uint8_t verdict, ByteView responder_pub,
                       ByteView sig) {
  const crypto::Sha256Digest digest = crypto::Sha256(request_bytes);
  return Verifies(pub, ResponseBytes(digest, verdict, responder_pub), sig);
}

Pending::Pending(consent::Request req) : req_(std::move(req)), req_bytes_(RequestBytes(req_)) {}

Request Pending::Request() const {
  std::lock_guard lock(mu_);
  return req_;
}

Result<Decision> Pending::EvaluateResponse(Time now, std::uint8_t verdict, ByteView responder_pub, ByteView sig,
                                           bool path_valid) {
  std::lock_guard lock(mu_);
  if (consumed_) return Fail(ErrConsumed());
  if (now.UnixSeconds() >= req_.Exp) {
    consumed_ = true;
    return Fail(ErrExpired());
  }
  if (verdict > kVerdictApprove || responder_pub.size() != crypto::kEd25519PublicKeySize) {
    return Fail(ErrInvalidResponse());
  }
  if (!VerifyResponseSig(responder_pub, req_bytes_, verdict, responder_pub, sig)) return Fail(ErrInvalidResponse());
  if (!path_valid) return Fail(ErrNotPathValid());
  const ByteView initiator(req_.InitiatorDevicePub);
  if (req_.Policy == kPolicyOtherDevice && initiator.size() == crypto::kEd25519PublicKeySize &&
      std::equal(initiator.begin(), initiator.end(), responder_pub.begin(), responder_pub.end())) {
    return Fail(ErrResponderIsInitiator());
  }
  consumed_ = true;
  return Decision(verdict == kVerdictApprove, Bytes(responder_pub.begin(), responder_pub.end()));
}

Result<std::unique_ptr<Pending>> NewPending(Time now, Request req) {
  const bool policy_known = req.Policy == kPolicyOn || req.Policy == kPolicyOtherDevice;
  if (req.Nonce.size() != kNonceSize || req.InitiatorDevicePub.size() != crypto::kEd25519PublicKeySize ||
      !policy_known || req.Exp > now.UnixSeconds() + kMaxAheadSeconds) {
    return Fail(ErrInvalidResponse());
  }
  return std::unique_ptr<Pending>(new Pending(std::move(req)));
}

}  // namespace kiv::p2p::consent
