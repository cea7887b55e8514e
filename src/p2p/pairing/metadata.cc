#include "p2p/pairing/metadata.h"

#include <algorithm>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/pairing/authorization.h"
#include "p2p/pairing/code.h"
#include "p2p/pairing/factor.h"
#include "p2p/ruzozarwirev3/message.h"
#include "p2p/ruzozarwirev3/preflight.h"

namespace kiv::p2p::pairing {

using ruzozarwirev3::AssociatedHostPayloadV3;
using ruzozarwirev3::FactorContext;
using ruzozarwirev3::UnattendedPreflightSetupV3;

namespace {

constexpr std::string_view kMetadataKind = "unattended-host-metadata-v3";
constexpr std::string_view kUnattendedSecondFactor = "unattended-password";

// The instant `expires_at` (Unix seconds) lies after now: for a whole number of seconds E,
// floor(now) < E exactly when now < E.
bool Before(Time now, std::uint64_t expires_at) {
  const std::int64_t t = now.UnixSeconds();
  return t < 0 || static_cast<std::uint64_t>(t) < expires_at;
}

}  // namespace

bool metadataPayloadMatches(const AssociatedHostPayloadV3& payload, const UnattendedPreflightSetupV3& setup) {
  const auto& policy = payload.AccessPolicy;
  return std::find(payload.Targets.begin(), payload.Targets.end(), setup.Target) != payload.Targets.end() &&
         payload.V == 3 && payload.AssociationState == "associated" && payload.HostID == setup.HostID &&
         !policy.TwoFactorRequired && policy.SecondFactor == kUnattendedSecondFactor &&
         policy.AssociationGeneration == setup.AssociationGeneration &&
         policy.PolicyRevision == setup.PolicyRevision && policy.PasswordGeneration.has_value() &&
         *policy.PasswordGeneration == setup.PasswordGeneration && policy.KdfSaltBase64.has_value() &&
         *policy.KdfSaltBase64 == setup.KDFSaltBase64;
}

Result<UnattendedMetadataReceipt> ConnectFactorClient::VerifyUnattendedMetadataAt(std::string_view frame, Time now) {
  std::lock_guard lock(mu_);
  auto fail = [&] {
    FailLocked();
    return Fail(ErrPairingFailed());
  };
  if (!metadata_ || metadata_consumed_) return fail();
  if (stage_ != ConnectFactorStage::kConfirmed || normalized_.purpose != kConnectUnattendedPurpose ||
      !ctx_.Unattended) {
    return fail();
  }
  if (!FactorContextLive(normalized_, now)) return fail();
  // The route is spent from here on, whatever follows: a failure cannot be retried on this client.
  metadata_consumed_ = true;

  Result<ruzozarwirev3::Message> message = ruzozarwirev3::Decode(frame);
  if (!message || message->Kind() != kMetadataKind) return fail();
  auto [metadata_frame, is_metadata] = message->AsUnattendedMetadata();  // a copy of its own
  if (!is_metadata) return fail();
  const ruzozarwirev3::UnattendedHostMetadata& metadata = metadata_frame.Body;

  Result<Bytes> context_bytes = ConnectFactorContextBytes(ctx_);
  if (!context_bytes) return fail();
  if (metadata.ContextDigestBase64 != encoding::Base64UrlEncode(crypto::Sha256(*context_bytes))) return fail();
  if (!metadataPayloadMatches(metadata.HostPayload, metadata_->setup)) return fail();
  if (DeriveHostID(pinned_pub_) != metadata.HostPayload.HostID) return fail();
  Result<Bytes> signed_bytes = ruzozarwirev3::UnattendedMetadataBytes(metadata);
  if (!signed_bytes) return fail();
  Result<Bytes> signature = encoding::Base64UrlDecode(metadata.ConnectorSigBase64);
  if (!signature || !crypto::Ed25519Verify(pinned_pub_, *signed_bytes, *signature)) return fail();

  auto state = std::make_shared<UnattendedMetadataReceipt::metadataReceiptState>();
  state->payload = metadata.HostPayload;
  state->context = *ctx_.Unattended;
  state->setup = metadata_->setup;
  return UnattendedMetadataReceipt(std::move(state));
}

Result<AssociatedHostPayloadV3> UnattendedMetadataReceipt::Consume(Time now) const {
  if (!state_) return Fail(ErrPairingFailed());
  std::lock_guard lock(state_->mu);
  if (state_->consumed) return Fail(ErrPairingFailed());
  state_->consumed = true;
  std::optional<NormalizedFactorContext> context = NormalizeFactorContext(FactorContext{std::nullopt, state_->context});
  if (!context || !FactorContextLive(*context, now) || !Before(now, state_->setup.ExpiresAt)) {
    return Fail(ErrPairingFailed());
  }
  return AssociatedHostPayloadV3(state_->payload);
}

}  // namespace kiv::p2p::pairing
