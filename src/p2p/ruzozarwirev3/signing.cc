#include "p2p/ruzozarwirev3/signing.h"

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/ruzozarwirev3/checks.h"
#include "p2p/ruzozarwirev3/wire_error.h"

namespace kiv::p2p::ruzozarwirev3 {

namespace {
void AppendLE64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xff));
}
void AppendBE64(Bytes& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xff));
}
Error Plain(const char* text) { return Error::New(text); }
const std::string kZeroSig(86, 'A');
// The SHA-256 of signing bytes, or the error that refused them.
Result<Bytes> Digest(const Result<Bytes>& bytes) {
  if (!bytes) return Fail(bytes.error());
  auto d = crypto::Sha256(*bytes);
  return Bytes(d.begin(), d.end());
}
}  // namespace

void LinkSigningBytes::Part(ByteView raw) {
  AppendLE64(out_, raw.size());
  out_.insert(out_.end(), raw.begin(), raw.end());
}
void LinkSigningBytes::Text(std::string_view s) { Part(AsBytes(s)); }
void LinkSigningBytes::Uint(uint64_t v) {
  Bytes b;
  AppendBE64(b, v);
  Part(b);
}
void LinkSigningBytes::Int(int64_t v) { Uint(static_cast<uint64_t>(v)); }
void LinkSigningBytes::Bool(bool b) {
  std::byte one{static_cast<unsigned char>(b ? 1 : 0)};
  Part(ByteView(&one, 1));
}
Status LinkSigningBytes::B64(std::string_view text, size_t n) {
  auto raw = RawB64(text, n);
  if (!raw) return Fail(raw.error());
  Part(*raw);
  return Ok();
}
Status LinkSigningBytes::NullableB64(const std::optional<std::string>& text, size_t n) {
  auto raw = ruzozarwirev3::NullableB64(text, n);
  if (!raw) return Fail(raw.error());
  Part(*raw);
  return Ok();
}
void LinkSigningBytes::NullableUint(const std::optional<uint64_t>& v) {
  Bytes b;
  if (!v) {
    b.push_back(std::byte{0});
  } else {
    b.push_back(std::byte{1});
    AppendBE64(b, *v);
  }
  Part(b);
}

Result<Bytes> RawB64(std::string_view text, size_t n) {
  auto r = encoding::Base64UrlDecode(text);
  if (!r || r->size() != n || encoding::Base64UrlEncode(*r) != text) return Fail(encoding::ErrInvalidBase64Url());
  return std::move(*r);
}

Result<Bytes> NullableB64(const std::optional<std::string>& text, size_t n) {
  if (!text) return Bytes{std::byte{0}};
  auto raw = RawB64(*text, n);
  if (!raw) return Fail(raw.error());
  Bytes out{std::byte{1}};
  out.insert(out.end(), raw->begin(), raw->end());
  return out;
}

const Error& ErrInvalidResumeChallenge() { static const Error e = Plain("invalid resume challenge"); return e; }
const Error& ErrInvalidResumeProof() { static const Error e = Plain("invalid resume proof"); return e; }
const Error& ErrInvalidClientAuthOK() { static const Error e = Plain("invalid client auth ok"); return e; }
const Error& ErrInvalidRenewOK() { static const Error e = Plain("invalid renew ok"); return e; }
const Error& ErrInvalidCheckedTime() { static const Error e = Plain("invalid checked time"); return e; }
const Error& ErrInvalidServerPins() { static const Error e = Plain("invalid server pins"); return e; }
const Error& ErrInvalidPreviousPin() { static const Error e = Plain("invalid previous pin"); return e; }

Result<Bytes> ResumeChallengeBytes(const ResumeChallengeV3& v) {
  if (!internal::ValidateResumeChallenge(SignedResumeChallengeV3{v, "k", kZeroSig})) {
    return Fail(ErrInvalidResumeChallenge());
  }
  LinkSigningBytes b("kiv-resume-challenge-v3");
  b.Int(v.V);
  b.Text(v.SID);
  if (!b.B64(v.AuthorizationDigestBase64, 32) || !b.B64(v.ChannelID, 16) || !b.B64(v.Nonce, 16)) {
    return Fail(ErrInvalidResumeChallenge());
  }
  b.Uint(v.IssuedAt);
  b.Uint(v.ExpiresAt);
  return b.Take();
}

Result<Bytes> ResumeChallengeDigest(const ResumeChallengeV3& v) { return Digest(ResumeChallengeBytes(v)); }

Result<Bytes> ResumeProofBytes(const ResumeProofV3& v) {
  if (!IsSID(v.SID) || v.V != 3 || v.Type != "resume-proof-v3") return Fail(ErrInvalidResumeProof());
  LinkSigningBytes b("kiv-resume-proof-v3");
  b.Int(v.V);
  if (auto s = b.B64(v.ChallengeDigestBase64, 32); !s) return Fail(s.error());
  return b.Take();
}

Result<Bytes> ClientAuthOKBytes(const ClientAuthOKValue& v) {
  if (!internal::ValidateClientAuthOK(SignedClientAuthOK{v, "k", kZeroSig})) return Fail(ErrInvalidClientAuthOK());
  LinkSigningBytes b("kiv-client-auth-ok-v3");
  b.Int(v.V);
  b.Text(v.Type);
  if (!b.B64(v.RequestID, 16) || !b.B64(v.ChannelID, 16)) return Fail(ErrInvalidClientAuthOK());
  b.Text(v.Principal);
  b.Uint(v.AuthExpiresAt);
  b.Uint(v.IssuedAt);
  b.Uint(v.ExpiresAt);
  return b.Take();
}

Result<Bytes> LeaseRenewOKBytes(const LeaseRenewOKValue& v) {
  if (!internal::ValidateRenewOK(SignedLeaseRenewOK{v, "k", kZeroSig})) return Fail(ErrInvalidRenewOK());
  LinkSigningBytes b("kiv-lease-renew-ok-v3");
  b.Int(v.V);
  b.Text(v.Type);
  b.Text(v.SID);
  if (!b.B64(v.ChannelID, 16)) return Fail(ErrInvalidRenewOK());
  b.Text(v.ReqID);
  if (!b.B64(v.AuthorizationDigestBase64, 32)) return Fail(ErrInvalidRenewOK());
  b.Text(v.LeaseJWS);
  b.Uint(v.IssuedAt);
  b.Uint(v.ExpiresAt);
  return b.Take();
}

Result<Bytes> RegisterChallengeBytes(const RegisterChallengeV3& v) {
  static const Error e = Plain("invalid register challenge");
  if (!internal::ValidateRegisterChallenge(SignedRegisterChallengeV3{v, "k", kZeroSig})) return Fail(e);
  LinkSigningBytes b("ruzozar-register-challenge-v3");
  b.Int(v.V);
  b.Text(v.Issuer);
  b.Text(v.Environment);
  b.Text(v.HostID);
  if (!b.B64(v.ChannelID, 16) || !b.B64(v.Nonce, 16)) return Fail(e);
  b.Uint(v.AssociationGeneration);
  b.Uint(v.PolicyRevision);
  if (!b.B64(v.PolicyStateDigest, 32)) return Fail(e);
  b.Uint(v.IssuedAt);
  b.Uint(v.ExpiresAt);
  return b.Take();
}
Result<Bytes> RegisterChallengeDigest(const RegisterChallengeV3& v) { return Digest(RegisterChallengeBytes(v)); }

Result<Bytes> EnrollmentChallengeBytes(const EnrollmentRegisterChallengeV2& v) {
  static const Error e = Plain("invalid enrollment challenge");
  if (!internal::ValidateEnrollmentChallenge(SignedEnrollmentRegisterChallengeV2{v, "k", kZeroSig})) return Fail(e);
  LinkSigningBytes b("kiv-enrollment-register-challenge-v2");
  b.Int(v.V);
  b.Text(v.Issuer);
  b.Text(v.Environment);
  b.Text(v.HostID);
  if (!b.B64(v.ChannelID, 16) || !b.B64(v.Nonce, 16)) return Fail(e);
  b.Uint(v.IssuedAt);
  b.Uint(v.ExpiresAt);
  return b.Take();
}
Result<Bytes> EnrollmentChallengeDigest(const EnrollmentRegisterChallengeV2& v) {
  return Digest(EnrollmentChallengeBytes(v));
}

Result<Bytes> ControlAuthChallengeBytes(const ControlAuthChallengeValue& v) {
  static const Error e = Plain("invalid control challenge");
  if (!internal::ValidateControlChallenge(SignedControlAuthChallenge{v, "k", kZeroSig})) return Fail(e);
  LinkSigningBytes b("kiv-host-control-auth-challenge-v3");
  b.Int(v.V);
  b.Text(v.Type);
  b.Text(v.Issuer);
  b.Text(v.Environment);
  b.Text(v.HostID);
  if (!b.B64(v.ChannelID, 16) || !b.B64(v.Nonce, 16)) return Fail(e);
  b.Uint(v.AssociationGeneration);
  b.Uint(v.IssuedAt);
  b.Uint(v.ExpiresAt);
  return b.Take();
}
Result<Bytes> ControlAuthChallengeDigest(const ControlAuthChallengeValue& v) {
  return Digest(ControlAuthChallengeBytes(v));
}

Result<Bytes> RegisterProofBytes(const RegisterProofV3& v) {
  static const Error e = Plain("invalid register proof");
  if (!internal::ValidateRegisterProof(v)) return Fail(e);
  LinkSigningBytes b("ruzozar-register-proof-v3");
  b.Int(v.V);
  if (!b.B64(v.ChallengeDigest, 32)) return Fail(e);
  b.Text(v.Capability);
  if (!b.B64(v.PolicyStateDigest, 32)) return Fail(e);
  return b.Take();
}

Result<Bytes> HostCapabilityDigest(const RegisterProofV3& proof, const RegisterChallengeV3& challenge) {
  static const Error e = Plain("register challenge/proof mismatch");
  auto digest = RegisterChallengeDigest(challenge);
  if (!digest || !internal::ValidateRegisterProof(proof) ||
      proof.ChallengeDigest != encoding::Base64UrlEncode(*digest) ||
      proof.PolicyStateDigest != challenge.PolicyStateDigest) {
    return Fail(e);
  }
  LinkSigningBytes b("kiv-host-capability-v3");
  b.Part(*digest);
  b.Text(proof.Capability);
  if (!b.B64(proof.PolicyStateDigest, 32) || !b.B64(proof.ConnectorSig, 64)) return Fail(e);
  return Digest(b.Take());
}

Result<Bytes> ControlAuthProofBytes(const ControlAuthProofBody& v) {
  static const Error e = Plain("invalid control proof");
  ControlAuthProofBody checked = v;
  checked.ConnectorSigBase64 = kZeroSig;  // not covered, so not read
  if (!internal::ValidateControlProof(checked)) return Fail(e);
  LinkSigningBytes b("kiv-host-control-auth-proof-v3");
  b.Uint(3);
  if (!b.B64(v.ChallengeDigestBase64, 32)) return Fail(e);
  b.Text(v.Capability);
  return b.Take();
}

Result<Bytes> HostAuthOKBytes(const HostAuthOKValue& v) {
  static const Error e = Plain("invalid host auth ok");
  if (!internal::ValidateHostAuthOK(SignedHostAuthOK{v, "k", kZeroSig})) return Fail(e);
  LinkSigningBytes b("kiv-host-auth-ok-v3");
  b.Int(v.V);
  b.Text(v.Type);
  if (!b.B64(v.RequestID, 16)) return Fail(e);
  b.Text(v.HostID);
  if (!b.B64(v.ChannelID, 16)) return Fail(e);
  b.Text(v.Scope);
  if (!b.B64(v.ChallengeDigestBase64, 32)) return Fail(e);
  b.NullableUint(v.AssociationGeneration);
  b.NullableUint(v.PolicyRevision);
  if (!b.NullableB64(v.PolicyStateDigestBase64, 32) || !b.NullableB64(v.HostCapabilityDigestBase64, 32)) {
    return Fail(e);
  }
  b.Uint(v.IssuedAt);
  b.Uint(v.ExpiresAt);
  return b.Take();
}

Result<Bytes> SessionTerminalBytes(const SessionTerminalValue& v) {
  static const Error e = Plain("invalid terminal");
  if (!internal::ValidateTerminal(SignedSessionTerminal{v, "k", kZeroSig})) return Fail(e);
  LinkSigningBytes b("kiv-session-terminal-v3");
  b.Int(v.V);
  b.Text(v.Type);
  if (!b.B64(v.EventID, 16)) return Fail(e);
  b.Text(v.SID);
  b.Text(v.HostID);
  if (!b.B64(v.ChannelID, 16) || !b.B64(v.AuthorizationDigestBase64, 32)) return Fail(e);
  b.Text(v.Reason);
  b.Uint(v.IssuedAt);
  b.Uint(v.ExpiresAt);
  return b.Take();
}

Result<Bytes> HostChannelInvalidatedBytes(const HostChannelInvalidatedValue& v) {
  static const Error e = Plain("invalid invalidation");
  if (!internal::ValidateInvalidated(SignedHostChannelInvalidated{v, "k", kZeroSig})) return Fail(e);
  LinkSigningBytes b("kiv-host-channel-invalidated-v3");
  b.Int(v.V);
  b.Text(v.Type);
  if (!b.B64(v.EventID, 16)) return Fail(e);
  b.Text(v.HostID);
  if (!b.B64(v.ChannelID, 16)) return Fail(e);
  b.Uint(v.AssociationGeneration);
  b.Text(v.Reason);
  b.Uint(v.IssuedAt);
  b.Uint(v.ExpiresAt);
  return b.Take();
}

Result<CheckedTime> NewCheckedTime(Time t) {
  int64_t s = t.UnixSeconds();
  if (s < 1 || static_cast<uint64_t>(s) > kMaxSafeInteger) return Fail(ErrInvalidCheckedTime());
  return CheckedTime{static_cast<uint64_t>(s), true};
}

bool Live(const CheckedTime& now, uint64_t issued_at, uint64_t expires_at) {
  return now.Valid && issued_at <= now.Seconds && now.Seconds < expires_at && internal::Window30(issued_at, expires_at);
}

const ServerKey* ServerPins::Key(std::string_view kid) const {
  if (!current_.kid.empty() && kid == current_.kid) return &current_;
  if (previous_ && kid == previous_->kid) return &*previous_;
  return nullptr;
}

namespace {
bool AllZero(ByteView b) {
  for (std::byte x : b) {
    if (x != std::byte{0}) return false;
  }
  return true;
}
}  // namespace

Result<ServerPins> NewServerPins(std::string issuer, std::string environment, std::string current_kid,
                                 ByteView current_pub, std::optional<std::string> previous_kid,
                                 std::optional<Bytes> previous_pub) {
  if (!ValidURI(issuer) || !IsAsciiLabel(environment) || !IsServerKid(current_kid) ||
      current_pub.size() != 32 || AllZero(current_pub)) {
    return Fail(ErrInvalidServerPins());
  }
  ServerPins pins;
  pins.issuer_ = std::move(issuer);
  pins.environment_ = std::move(environment);
  pins.current_.kid = std::move(current_kid);
  std::copy(current_pub.begin(), current_pub.end(), pins.current_.pub.begin());
  if (previous_kid || previous_pub) {
    if (!previous_kid || !previous_pub || !IsServerKid(*previous_kid) || *previous_kid == pins.current_.kid ||
        previous_pub->size() != 32 || AllZero(*previous_pub)) {
      return Fail(ErrInvalidPreviousPin());
    }
    ServerKey prev;
    prev.kid = std::move(*previous_kid);
    std::copy(previous_pub->begin(), previous_pub->end(), prev.pub.begin());
    pins.previous_ = std::move(prev);
  }
  return pins;
}

Status VerifyPinned(ByteView message, std::string_view kid, std::string_view sig_base64, const ServerPins& pins) {
  const ServerKey* key = pins.Key(kid);
  auto sig = encoding::Base64UrlDecode(sig_base64);
  if (key == nullptr || !sig || sig->size() != 64 || !crypto::Ed25519Verify(key->pub, message, *sig)) {
    return Fail(MakeWireError(kStageSignature, "SIGNATURE"));
  }
  return Ok();
}

}  // namespace kiv::p2p::ruzozarwirev3
