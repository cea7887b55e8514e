#include "p2p/ruzozarwirev3/checks.h"

#include "p2p/ruzozarwirev3/wire_error.h"

namespace kiv::p2p::ruzozarwirev3::internal {
namespace {

bool Signed(std::string_view kid, std::string_view sig) { return ValidateSigned(kid, sig).has_value(); }
bool ID16(std::string_view s) { return ValidB64(s, 16); }
bool D32(std::string_view s) { return ValidB64(s, 32); }
bool S64(std::string_view s) { return ValidB64(s, 64); }
bool Bytes(std::string_view s, size_t lo, size_t hi) { return s.size() >= lo && s.size() <= hi; }

template <class... T>
bool OneOf(std::string_view s, T... options) {
  return ((s == options) || ...);
}

size_t CountChars(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  }
  return n;
}

bool ContextCommon(std::string_view host_id, std::string_view principal, std::string_view target,
                   std::string_view digest, std::string_view snapshot, std::string_view generation,
                   std::string_view nonce) {
  return IsHostID(host_id) && IsPrincipal(principal) && IsTarget(target) && D32(digest) &&
         IsAsciiLabel(snapshot) && IsAsciiLabel(generation) && ID16(nonce);
}

bool Window60(uint64_t i, uint64_t e) { return e >= i && e - i <= 60; }

}  // namespace

bool Window30(uint64_t i, uint64_t e) { return e >= i && e - i <= 30; }

bool IsPurpose(std::string_view p) { return OneOf(p, "kiv-connect-factor-v1", "kiv-connect-unattended-v1"); }

bool ValidateClientAuth(const ClientAuthBody& b) {
  return ID16(b.RequestID) && Bytes(b.Token, 1, 8192) && IsToken(b.Token);
}

bool ValidateClientAuthOK(const SignedClientAuthOK& b) {
  const auto& v = b.Value;
  return v.V == 3 && v.Type == "client-auth-ok-v3" && ID16(v.RequestID) && ID16(v.ChannelID) &&
         IsPrincipal(v.Principal) && Window30(v.IssuedAt, v.ExpiresAt) && Signed(b.Kid, b.SigBase64);
}

bool ValidateHostBootstrap(const HostBootstrapBody& b) {
  return ID16(b.RequestID) && IsHostID(b.HostID) && D32(b.ConnectorPubBase64) && IsScope(b.Scope);
}

bool ValidateRegisterChallenge(const SignedRegisterChallengeV3& b) {
  const auto& v = b.Value;
  return v.V == 3 && ValidURI(v.Issuer) && IsAsciiLabel(v.Environment) && IsHostID(v.HostID) &&
         ID16(v.ChannelID) && ID16(v.Nonce) && v.AssociationGeneration != 0 && v.PolicyRevision != 0 &&
         D32(v.PolicyStateDigest) && Window30(v.IssuedAt, v.ExpiresAt) && Signed(b.Kid, b.SigBase64);
}

bool ValidateRegisterProof(const RegisterProofV3& b) {
  return b.V == 3 && D32(b.ChallengeDigest) &&
         OneOf(b.Capability, "ruzozar-session-auth-v3-unattended-v1",
               "ruzozar-session-auth-v3-unattended-stream-v1") &&
         D32(b.PolicyStateDigest) && S64(b.ConnectorSig);
}

bool ValidateControlChallenge(const SignedControlAuthChallenge& b) {
  const auto& v = b.Value;
  return v.V == 3 && v.Type == "control-auth-challenge-v3" && ValidURI(v.Issuer) &&
         IsAsciiLabel(v.Environment) && IsHostID(v.HostID) && ID16(v.ChannelID) && ID16(v.Nonce) &&
         v.AssociationGeneration != 0 && Window30(v.IssuedAt, v.ExpiresAt) && Signed(b.Kid, b.SigBase64);
}

bool ValidateControlProof(const ControlAuthProofBody& b) {
  return D32(b.ChallengeDigestBase64) && b.Capability == "ruzozar-host-control-auth-v3" &&
         S64(b.ConnectorSigBase64);
}

bool ValidateEnrollmentChallenge(const SignedEnrollmentRegisterChallengeV2& b) {
  const auto& v = b.Value;
  return v.V == 2 && ValidURI(v.Issuer) && IsAsciiLabel(v.Environment) && IsHostID(v.HostID) &&
         ID16(v.ChannelID) && ID16(v.Nonce) && Window30(v.IssuedAt, v.ExpiresAt) && Signed(b.Kid, b.SigBase64);
}

bool ValidateEnrollmentProof(const EnrollmentRegisterProofV2& b) {
  return b.V == 2 && D32(b.ChallengeDigest) && b.Capability == "ruzozar-enrollment-v3" && S64(b.ConnectorSig);
}

bool ValidateHostAuthOK(const SignedHostAuthOK& b) {
  const auto& v = b.Value;
  if (!(v.V == 3 && v.Type == "host-auth-ok-v3" && ID16(v.RequestID) && IsHostID(v.HostID) &&
        ID16(v.ChannelID) && D32(v.ChallengeDigestBase64)))
    return false;
  if (v.Scope == "serve") {
    if (!(v.AssociationGeneration && *v.AssociationGeneration != 0 && v.PolicyRevision &&
          *v.PolicyRevision != 0 && v.PolicyStateDigestBase64 && D32(*v.PolicyStateDigestBase64) &&
          v.HostCapabilityDigestBase64 && D32(*v.HostCapabilityDigestBase64)))
      return false;
  } else if (v.Scope == "control") {
    if (!(v.AssociationGeneration && *v.AssociationGeneration != 0 && !v.PolicyRevision &&
          !v.PolicyStateDigestBase64 && !v.HostCapabilityDigestBase64))
      return false;
  } else if (v.Scope == "enrollment") {
    if (v.AssociationGeneration || v.PolicyRevision || v.PolicyStateDigestBase64 || v.HostCapabilityDigestBase64)
      return false;
  } else {
    return false;
  }
  return Window30(v.IssuedAt, v.ExpiresAt) && Signed(b.Kid, b.SigBase64);
}

bool ValidateConnectInit(const ConnectInitV3& r) {
  return r.V == 3 && r.Type == "connect-init-v3" && IsHostID(r.HostID) && IsTarget(r.Target) &&
         ID16(r.AttemptIDBase64) && D32(r.TransportPubBase64);
}

bool ValidateConnectOK(const LeaseHandoffV3& r) { return IsSID(r.SID) && Bytes(r.LeaseJWS, 1, 16384); }

bool ValidateOffer(std::string_view role, const OfferV3& r) {
  const auto& t = r.Transcript;
  const auto& c = t.C;
  return IsSID(r.SID) && r.Gen != 0 && r.SDP.size() <= 10240 && CountChars(r.SDP) <= 10240 &&
         t.SID == r.SID && c.V == 1 && c.SID == r.SID && c.Gen == r.Gen && c.Role == role &&
         IsLowerHex(c.SelfFp, 64) && Bytes(c.SelfID, 1, 128) && Bytes(c.PeerID, 1, 128) &&
         OneOf(c.Proto, "rdp", "vnc", "shadow", "stream") && c.Exp >= c.Iat && ValidStd64(t.Sig);
}

bool ValidateCandidate(const CandidateV3& r) { return IsSID(r.SID) && Bytes(r.Candidate, 1, 4096); }

bool ValidateLeaseRenew(const LeaseRenewV3& r) {
  return IsSID(r.SID) && IsRequestLabel(r.ReqID) && D32(r.AuthorizationDigestBase64);
}

bool ValidateRenewOK(const SignedLeaseRenewOK& b) {
  const auto& v = b.Value;
  return v.V == 3 && v.Type == "lease-renew-ok-v3" && IsSID(v.SID) && ID16(v.ChannelID) &&
         IsRequestLabel(v.ReqID) && D32(v.AuthorizationDigestBase64) && Bytes(v.LeaseJWS, 1, 16384) &&
         Window30(v.IssuedAt, v.ExpiresAt) && Signed(b.Kid, b.SigBase64);
}

bool ValidateResumeInit(const ResumeInitBody& b) { return IsSID(b.SID) && D32(b.AuthorizationDigestBase64); }

bool ValidateResumeChallenge(const SignedResumeChallengeV3& b) {
  const auto& v = b.Value;
  return v.V == 3 && IsSID(v.SID) && D32(v.AuthorizationDigestBase64) && ID16(v.ChannelID) &&
         ID16(v.Nonce) && Window30(v.IssuedAt, v.ExpiresAt) && Signed(b.Kid, b.SigBase64);
}

bool ValidateResumeProof(const ResumeProofV3& r) {
  return IsSID(r.SID) && D32(r.ChallengeDigestBase64) && S64(r.TransportSigBase64);
}

bool ValidateRecreate(const RecreateV3& r) { return IsSID(r.SID) && D32(r.AuthorizationDigestBase64); }

bool ValidateCancel(const SessionCancelBody& b) {
  return IsSID(b.SID) && D32(b.AuthorizationDigestBase64) && OneOf(b.Reason, "cancelled", "local-unavailable");
}

bool ValidateTerminal(const SignedSessionTerminal& b) {
  const auto& v = b.Value;
  return v.V == 3 && v.Type == "session-terminal-v3" && ID16(v.EventID) && IsSID(v.SID) &&
         IsHostID(v.HostID) && ID16(v.ChannelID) && D32(v.AuthorizationDigestBase64) &&
         OneOf(v.Reason, "new-connect-required", "authorization-changed", "revoked", "lease-expired",
               "setup-expired", "cancelled", "local-unavailable", "channel-replaced") &&
         Window30(v.IssuedAt, v.ExpiresAt) && Signed(b.Kid, b.SigBase64);
}

bool ValidateInvalidated(const SignedHostChannelInvalidated& b) {
  const auto& v = b.Value;
  return v.V == 3 && v.Type == "host-channel-invalidated-v3" && ID16(v.EventID) && IsHostID(v.HostID) &&
         ID16(v.ChannelID) && v.AssociationGeneration != 0 &&
         OneOf(v.Reason, "authorization-changed", "revoked", "channel-replaced", "server-shutdown") &&
         Window30(v.IssuedAt, v.ExpiresAt) && Signed(b.Kid, b.SigBase64);
}

bool ValidateWireErrorBody(const WireErrorBody& b) {
  if (b.RequestID && !ID16(*b.RequestID)) return false;
  return OneOf(b.Code, "update-required", "auth-refused", "registration-refused", "not-found",
               "rate-limited", "unavailable", "invalid-frame");
}

bool ValidateFactor(std::string_view purpose, std::string_view sid, std::string_view attempt,
                    std::string_view member) {
  return IsPurpose(purpose) && IsSID(sid) && ID16(attempt) && D32(member);
}

bool ValidateRequiredContext(const ConnectFactorContext& c) {
  if (!ContextCommon(c.HostID, c.Principal, c.Target, c.SessionAuthorizationDigestBase64,
                     c.TargetSnapshotVersion, c.HostSessionGeneration, c.HostNonceBase64))
    return false;
  if (c.Rendezvous.size() != 4) return false;
  for (char ch : c.Rendezvous) {
    bool ok = (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z');
    if (!ok || ch == 'I' || ch == 'L' || ch == 'O' || ch == 'U') return false;
  }
  return Window60(c.IssuedAt, c.ExpiresAt);
}

bool ValidateUnattendedContext(const UnattendedFactorContext& c) {
  return ContextCommon(c.HostID, c.Principal, c.Target, c.SessionAuthorizationDigestBase64,
                       c.TargetSnapshotVersion, c.HostSessionGeneration, c.HostNonceBase64) &&
         c.PasswordGeneration != 0 && ID16(c.KdfSaltBase64) && Window60(c.IssuedAt, c.ExpiresAt);
}

}  // namespace kiv::p2p::ruzozarwirev3::internal
