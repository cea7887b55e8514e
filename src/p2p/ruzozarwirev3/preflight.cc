#include "p2p/ruzozarwirev3/preflight.h"

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/ruzozarwirev3/contract_bridge.h"
#include "p2p/ruzozarwirev3/message.h"
#include "p2p/ruzozarwirev3/record_fields.h"
#include "p2p/ruzozarwirev3/wire_error.h"

namespace kiv::p2p::ruzozarwirev3 {

Status ValidatePreflightSetup(const UnattendedPreflightSetupV3& s) {
  bool ok = s.V == 3 && s.Continuation == "metadata-only" && IsSID(s.SID) && ValidB64(s.AttemptIDBase64, 16) &&
            IsPrincipal(s.Principal) && IsHostID(s.HostID) && IsTarget(s.Target) && !s.TwoFactorRequired &&
            s.SecondFactor == "unattended-password" && s.PolicyAckState == "effective-off" &&
            ValidB64(s.HostCapabilityDigest, 32) && ValidB64(s.TransportPubBase64, 32) &&
            ValidB64(s.KDFSaltBase64, 16) && s.AssociationGeneration != 0 && s.PolicyRevision != 0 &&
            s.PasswordGeneration != 0 && s.IssuedAt < s.ExpiresAt && s.ExpiresAt - s.IssuedAt <= 60 &&
            s.AssociationGeneration <= kMaxSafeInteger && s.PolicyRevision <= kMaxSafeInteger &&
            s.PasswordGeneration <= kMaxSafeInteger && s.IssuedAt <= kMaxSafeInteger &&
            s.ExpiresAt <= kMaxSafeInteger;
  if (!ok) return Fail(ErrInvalidJSON());
  return Ok();
}

Result<Bytes> PreflightSetupBytes(const UnattendedPreflightSetupV3& s) {
  if (!ValidatePreflightSetup(s)) return Fail(ErrInvalidJSON());
  LinkSigningBytes b("kiv-unattended-preflight-setup-v1");
  b.Int(s.V);
  b.Text(s.Continuation);
  b.Text(s.SID);
  (void)b.B64(s.AttemptIDBase64, 16);
  b.Text(s.Principal);
  b.Text(s.HostID);
  b.Text(s.Target);
  b.Uint(s.AssociationGeneration);
  b.Uint(s.PolicyRevision);
  b.Bool(false);
  b.Text(s.SecondFactor);
  b.Text(s.PolicyAckState);
  (void)b.B64(s.HostCapabilityDigest, 32);
  (void)b.B64(s.TransportPubBase64, 32);
  b.Uint(s.PasswordGeneration);
  (void)b.B64(s.KDFSaltBase64, 16);
  b.Uint(s.IssuedAt);
  b.Uint(s.ExpiresAt);
  return b.Take();
}

Result<Bytes> PreflightSetupDigest(const UnattendedPreflightSetupV3& s) {
  auto bytes = PreflightSetupBytes(s);
  if (!bytes) return Fail(bytes.error());
  auto d = crypto::Sha256(*bytes);
  return Bytes(d.begin(), d.end());
}

namespace internal {

Result<std::string> SetupDigest64(const UnattendedPreflightSetupV3& s) {
  auto d = PreflightSetupDigest(s);
  if (!d) return Fail(d.error());
  return encoding::Base64UrlEncode(*d);
}

bool ValidatePreflightInit(const UnattendedPreflightInitBody& b) {
  return ValidB64(b.RequestID, 16) && IsHostID(b.HostID) && IsTarget(b.Target) && ValidB64(b.AttemptIDBase64, 16) &&
         ValidB64(b.TransportPubBase64, 32);
}

bool ValidatePreflightValue(int64_t v, std::string_view type, std::string_view channel_id,
                            std::string_view setup_digest, uint64_t issued_at, uint64_t expires_at,
                            const UnattendedPreflightSetupV3& setup) {
  return v == 3 && (type == "unattended-preflight-ok-v3" || type == "unattended-preflight-open-v3") &&
         ValidatePreflightSetup(setup).has_value() && ValidB64(channel_id, 16) &&
         SetupDigest64(setup) == setup_digest && issued_at == setup.IssuedAt && expires_at == setup.ExpiresAt;
}

Status ValidatePreflightMetadata(const UnattendedHostMetadata& m) {
  auto bytes = EncodeJSON(m);
  if (!bytes) return Fail(bytes.error());
  if (auto s = ContractDecodeExact("/contracts/client/entries/v1/ruzozar-unattended-host-metadata",
                                   "ruzozar.unattended-metadata-validate", *bytes);
      !s) {
    return s;
  }
  UnattendedHostMetadata copy;
  if (!Strict(*bytes, &copy)) return Fail(ErrInvalidJSON());
  const auto& p = m.HostPayload.AccessPolicy;
  if (p.TwoFactorRequired || p.SecondFactor != "unattended-password" || !p.PasswordGeneration || !p.KdfSaltBase64) {
    return Fail(ErrInvalidJSON());
  }
  return Ok();
}

Result<Bytes> TargetsBytes(const std::vector<std::string>& targets) {
  LinkSigningBytes t;
  t.Uint(targets.size());
  for (const auto& s : targets) t.Text(s);
  return t.Take();
}

Result<Bytes> HostMetadataLayout(const UnattendedHostMetadata& m) {
  const auto& hp = m.HostPayload;
  const auto& ap = hp.AccessPolicy;
  LinkSigningBytes policy;
  policy.Bool(ap.TwoFactorRequired);
  policy.Uint(ap.PolicyRevision);
  policy.Uint(ap.AssociationGeneration);
  policy.Text(ap.SecondFactor);
  policy.NullableUint(ap.PasswordGeneration);
  if (auto s = policy.NullableB64(ap.KdfSaltBase64, 16); !s) return Fail(s.error());
  LinkSigningBytes payload;
  payload.Int(hp.V);
  payload.Text(hp.AssociationState);
  payload.Text(hp.HostID);
  payload.Text(hp.ConnectorVersion);
  payload.Text(hp.HostOS);
  payload.Text(hp.HostName);
  payload.Part(*TargetsBytes(hp.Targets));
  payload.Part(policy.bytes());
  LinkSigningBytes out("kiv-unattended-host-metadata-v1");
  out.Int(m.V);
  if (auto s = out.B64(m.ContextDigestBase64, 32); !s) return Fail(s.error());
  out.Part(payload.bytes());
  return out.Take();
}

}  // namespace internal

Result<Bytes> UnattendedMetadataBytes(const UnattendedHostMetadata& m) {
  if (!internal::ValidatePreflightMetadata(m)) return Fail(ErrInvalidJSON());
  auto msg = internal::MessageAccess::Make("unattended-host-metadata-v3", UnattendedHostMetadataFrameV3{m});
  if (auto enc = Encode(msg); !enc) return Fail(enc.error());
  auto bytes = internal::HostMetadataLayout(m);
  if (!bytes) return Fail(ErrInvalidJSON());
  return bytes;
}

namespace {
template <class V>
Result<Bytes> PreflightValueBytes(const V& v, std::string_view tag, const std::string* request_id) {
  LinkSigningBytes b(tag);
  b.Int(v.V);
  b.Text(v.Type);
  if (request_id && !b.B64(*request_id, 16)) return Fail(ErrInvalidJSON());
  if (!b.B64(v.ChannelID, 16)) return Fail(ErrInvalidJSON());
  auto setup = PreflightSetupBytes(v.Setup);
  if (!setup) return Fail(ErrInvalidJSON());
  b.Part(*setup);
  if (!b.B64(v.SetupDigestBase64, 32)) return Fail(ErrInvalidJSON());
  b.Uint(v.IssuedAt);
  b.Uint(v.ExpiresAt);
  return b.Take();
}
}  // namespace

Result<Bytes> PreflightOKBytes(const UnattendedPreflightOKValue& v) {
  if (v.Type != "unattended-preflight-ok-v3" || !ValidB64(v.RequestID, 16) ||
      !internal::ValidatePreflightValue(v.V, v.Type, v.ChannelID, v.SetupDigestBase64, v.IssuedAt, v.ExpiresAt,
                                        v.Setup)) {
    return Fail(ErrInvalidJSON());
  }
  return PreflightValueBytes(v, "kiv-unattended-preflight-ok-v3", &v.RequestID);
}

Result<Bytes> PreflightOpenBytes(const UnattendedPreflightOpenValue& v) {
  if (v.Type != "unattended-preflight-open-v3" ||
      !internal::ValidatePreflightValue(v.V, v.Type, v.ChannelID, v.SetupDigestBase64, v.IssuedAt, v.ExpiresAt,
                                        v.Setup)) {
    return Fail(ErrInvalidJSON());
  }
  return PreflightValueBytes(v, "kiv-unattended-preflight-open-v3", nullptr);
}

namespace {
bool SetupLive(const CheckedTime& now, const UnattendedPreflightSetupV3& s) {
  return now.Valid && s.IssuedAt <= now.Seconds && now.Seconds < s.ExpiresAt && s.ExpiresAt - s.IssuedAt <= 60;
}
}  // namespace

Result<VerifiedPreflightSetup> VerifyPreflightOK(const CheckedTime& now, const SignedUnattendedPreflightOK& body,
                                                 const ServerPins& pins) {
  if (!SetupLive(now, body.Value.Setup)) return Fail(MakeWireError(kStageSignature, "EXPECTATION"));
  auto bytes = PreflightOKBytes(body.Value);
  if (!bytes) return Fail(MakeWireError(kStageSignature, "CANONICAL"));
  if (auto s = VerifyPinned(*bytes, body.Kid, body.SigBase64, pins); !s) return Fail(s.error());
  return VerifiedPreflightSetup(body.Value.Setup);
}

Result<VerifiedPreflightSetup> VerifyPreflightOpen(const CheckedTime& now, const SignedUnattendedPreflightOpen& body,
                                                   const ServerPins& pins) {
  if (!SetupLive(now, body.Value.Setup)) return Fail(MakeWireError(kStageSignature, "EXPECTATION"));
  auto bytes = PreflightOpenBytes(body.Value);
  if (!bytes) return Fail(MakeWireError(kStageSignature, "CANONICAL"));
  if (auto s = VerifyPinned(*bytes, body.Kid, body.SigBase64, pins); !s) return Fail(s.error());
  return VerifiedPreflightSetup(body.Value.Setup);
}

}  // namespace kiv::p2p::ruzozarwirev3
