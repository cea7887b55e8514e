#include "p2p/ruzozarwirev3/host.h"

#include <utility>

#include "base/encoding/encoding.h"
#include "p2p/ruzozarwirev3/wire_error.h"

namespace kiv::p2p::ruzozarwirev3 {

namespace {

Error Rejected(std::string_view code) { return MakeWireError(kStageSignature, code); }
Status Expectation() { return Fail(Rejected("EXPECTATION")); }

// The time window, the canonical bytes and the pinned signature: the tail every verifier shares.
Status WindowBytesSignature(const CheckedTime& now, uint64_t issued_at, uint64_t expires_at,
                            const Result<Bytes>& bytes, std::string_view kid, std::string_view sig,
                            const ServerPins& pins) {
  if (!Live(now, issued_at, expires_at)) return Expectation();
  if (!bytes) return Fail(Rejected("CANONICAL"));
  return VerifyPinned(*bytes, kid, sig, pins);
}

}  // namespace

Result<Message> NewHostBootstrap(HostBootstrapBody b) {
  return internal::Checked("host-bootstrap-v3", HostBootstrapFrameV3{std::move(b)});
}
Result<Message> NewRegisterProof(RegisterProofV3 b) {
  return internal::Checked("register-proof-v3", RegisterProofFrameV3{std::move(b)});
}
Result<Message> NewControlAuthProof(ControlAuthProofBody b) {
  return internal::Checked("control-auth-proof-v3", ControlAuthProofFrameV3{std::move(b)});
}
Result<Message> NewFactorChallenge(ConnectFactorChallenge r) {
  return internal::Checked("challenge", FactorChallengeFrameV1{std::move(r)});
}
Result<Message> NewFactorPakeB(ConnectFactorPakeB r) {
  return internal::Checked("pake-b", FactorPakeBFrameV1{std::move(r)});
}
Result<Message> NewFactorConfirmB(ConnectFactorConfirmA r) {
  return internal::Checked("confirm-b", FactorConfirmBFrameV1{std::move(r)});
}
Result<Message> NewSessionCancel(SessionCancelBody b) {
  return internal::Checked("session-cancel-v3", SessionCancelFrameV3{std::move(b)});
}

Result<RegisterChallengeExpectation> NewRegisterChallengeExpectation(HostProofContext proof, uint64_t generation,
                                                                     uint64_t revision, std::string digest) {
  const auto& p = proof.input();
  if (!proof.valid() || p.Mode != "serve" || p.Stage != "receiving" || generation == 0 || revision == 0 ||
      !ValidB64(digest, 32)) {
    return Fail(ErrInvalidExpectation());
  }
  return RegisterChallengeExpectation{std::move(proof), generation, revision, std::move(digest)};
}

Result<ControlAuthChallengeExpectation> NewControlAuthChallengeExpectation(HostProofContext proof,
                                                                           uint64_t generation) {
  const auto& p = proof.input();
  if (!proof.valid() || p.Mode != "control" || p.Stage != "receiving" || generation == 0) {
    return Fail(ErrInvalidExpectation());
  }
  ControlAuthChallengeExpectation e;
  e.Issuer = p.Issuer;
  e.Environment = p.Environment;
  e.HostID = p.Bootstrap.input().HostID;
  e.AssociationGeneration = generation;
  e.Proof = std::move(proof);
  return e;
}

Result<HostAuthOKExpectation> NewHostAuthOKExpectation(HostAuthReplyContext reply) {
  if (!reply.valid()) return Fail(ErrInvalidExpectation());
  return HostAuthOKExpectation{std::move(reply)};
}

Result<HostInvalidationContext> NewHostChannelInvalidatedExpectation(HostChannelInput host) {
  if (host.Scope != "serve" && host.Scope != "control") return Fail(ErrInvalidExpectation());
  auto snapshot = NewHostChannelSnapshot(std::move(host));
  if (!snapshot) return Fail(ErrInvalidExpectation());
  auto ctx = NewHostInvalidationContext(std::move(*snapshot));
  if (!ctx) return Fail(ErrInvalidExpectation());
  return std::move(*ctx);
}

Result<SessionTerminalExpectation> NewOwnedSessionTerminalExpectation(OwnedSession owned) {
  if (!owned.valid()) return Fail(ErrInvalidExpectation());
  return SessionTerminalExpectation{std::move(owned)};
}

Status VerifyRegisterChallenge(const CheckedTime& now, const SignedRegisterChallengeV3& body, const ServerPins& pins,
                               const RegisterChallengeExpectation& exp) {
  const auto& p = exp.Proof.input();
  const auto& v = body.Value;
  if (!exp.Proof.valid() || pins.issuer() != p.Issuer || pins.environment() != p.Environment ||
      v.Issuer != p.Issuer || v.Environment != p.Environment || v.HostID != p.Bootstrap.input().HostID ||
      v.AssociationGeneration != exp.AssociationGeneration || v.PolicyRevision != exp.PolicyRevision ||
      v.PolicyStateDigest != exp.PolicyStateDigest) {
    return Expectation();
  }
  if (!Live(now, v.IssuedAt, v.ExpiresAt)) return Expectation();
  if (!p.ChannelID.empty() && v.ChannelID != p.ChannelID) return Fail(Rejected("CHANNEL"));
  return WindowBytesSignature(now, v.IssuedAt, v.ExpiresAt, RegisterChallengeBytes(v), body.Kid, body.SigBase64, pins);
}

Status VerifyControlAuthChallenge(const CheckedTime& now, const SignedControlAuthChallenge& body,
                                  const ServerPins& pins, const ControlAuthChallengeExpectation& exp) {
  const auto& p = exp.Proof.input();
  const auto& v = body.Value;
  if (!exp.Proof.valid() || pins.issuer() != exp.Issuer || pins.environment() != exp.Environment ||
      v.Issuer != exp.Issuer || v.Environment != exp.Environment || v.HostID != exp.HostID ||
      v.AssociationGeneration != exp.AssociationGeneration) {
    return Expectation();
  }
  if (!Live(now, v.IssuedAt, v.ExpiresAt)) return Expectation();
  if (!p.ChannelID.empty() && v.ChannelID != p.ChannelID) return Fail(Rejected("CHANNEL"));
  return WindowBytesSignature(now, v.IssuedAt, v.ExpiresAt, ControlAuthChallengeBytes(v), body.Kid, body.SigBase64,
                              pins);
}

Status VerifyHostAuthOK(const CheckedTime& now, const SignedHostAuthOK& body, const ServerPins& pins,
                        const HostAuthOKExpectation& exp) {
  const auto& c = exp.Reply.input();
  const auto& v = body.Value;
  if (!exp.Reply.valid() || v.RequestID != c.RequestID || v.HostID != c.HostID || v.ChannelID != c.ChannelID ||
      v.Scope != c.Scope || v.ChallengeDigestBase64 != c.ChallengeDigest) {
    return Expectation();
  }
  bool scoped = false;
  if (c.Scope == "serve") {
    scoped = v.AssociationGeneration == c.AssociationGeneration && v.PolicyRevision == c.PolicyRevision &&
             v.PolicyStateDigestBase64 == c.PolicyStateDigest && v.HostCapabilityDigestBase64 == c.HostCapabilityDigest;
  } else if (c.Scope == "control") {
    scoped = v.AssociationGeneration == c.AssociationGeneration;
  } else {
    scoped = !v.AssociationGeneration && !v.PolicyRevision && !v.PolicyStateDigestBase64 &&
             !v.HostCapabilityDigestBase64;
  }
  if (!scoped) return Expectation();
  return WindowBytesSignature(now, v.IssuedAt, v.ExpiresAt, HostAuthOKBytes(v), body.Kid, body.SigBase64, pins);
}

Status VerifySessionTerminal(const CheckedTime& now, const SignedSessionTerminal& body, const ServerPins& pins,
                             const SessionTerminalExpectation& exp) {
  const auto& v = body.Value;
  const auto matches = [&v](const auto& in) {
    return v.SID == in.SID && v.HostID == in.HostID && v.ChannelID == in.ChannelID &&
           v.AuthorizationDigestBase64 == in.AuthorizationDigest;
  };
  if (exp.Owned.valid()) {
    if (!matches(exp.Owned.input())) return Expectation();
  } else if (!exp.Resume.valid() || !matches(exp.Resume.input())) {
    return Expectation();
  }
  return WindowBytesSignature(now, v.IssuedAt, v.ExpiresAt, SessionTerminalBytes(v), body.Kid, body.SigBase64, pins);
}

Status VerifyHostChannelInvalidated(const CheckedTime& now, const SignedHostChannelInvalidated& body,
                                    const ServerPins& pins, const HostInvalidationContext& exp) {
  const auto& h = exp.host().input();
  const auto& v = body.Value;
  if (!exp.valid() || v.HostID != h.HostID || v.ChannelID != h.ChannelID ||
      v.AssociationGeneration != h.AssociationGeneration) {
    return Expectation();
  }
  return WindowBytesSignature(now, v.IssuedAt, v.ExpiresAt, HostChannelInvalidatedBytes(v), body.Kid,
                              body.SigBase64, pins);
}

}  // namespace kiv::p2p::ruzozarwirev3
