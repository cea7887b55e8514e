#include <functional>

#include "p2p/ruzozarwirev3/checks.h"
#include "p2p/ruzozarwirev3/codec_internal.h"
#include "p2p/ruzozarwirev3/contract_bridge.h"
#include "p2p/ruzozarwirev3/preflight.h"
#include "p2p/ruzozarwirev3/raw_scan.h"
#include "p2p/ruzozarwirev3/record_fields.h"

namespace kiv::p2p::ruzozarwirev3 {

namespace internal {
namespace {

template <class Frame, class Body>
Result<Payload> Wrapped(std::string_view kind, std::string_view frame, bool (*check)(const Body&)) {
  Wrapper<Body> w;
  if (!Strict(frame, &w) || w.V != 3 || w.Type != kind) return Fail(ErrInvalidJSON());
  if (check && !check(w.Body)) return Fail(ErrInvalidJSON());
  return Payload(Frame{std::move(w.Body)});
}

template <class Frame, class Rec>
Result<Payload> Bare(std::string_view kind, std::string_view frame, int64_t version,
                     const std::function<bool(const Rec&)>& check) {
  Rec r;
  if (!Strict(frame, &r) || r.V != version || r.Type != kind) return Fail(ErrInvalidJSON());
  if (check && !check(r)) return Fail(ErrInvalidJSON());
  return Payload(Frame{std::move(r)});
}

// A challenge with its context kept as a value, read once its purpose is known.
struct FactorChallengeRaw {
  int64_t V = 0;
  std::string Purpose, SID, AttemptIDBase64, Type;
  json::Value Context;
  std::string ConnectorSigBase64;
  static const json::Table<FactorChallengeRaw>& JsonTable() {
    using R = FactorChallengeRaw;
    static const json::Table<R> table{{
        json::Required("v", &R::V),
        json::Required("purpose", &R::Purpose),
        json::Required("sid", &R::SID),
        json::Required("attemptIdBase64", &R::AttemptIDBase64),
        json::Required("type", &R::Type),
        json::Required("context", &R::Context),
        json::Required("connectorSigBase64", &R::ConnectorSigBase64),
    }};
    return table;
  }
};

Result<Payload> DecodeFactorChallenge(std::string_view frame) {
  FactorChallengeRaw raw;
  if (!Strict(frame, &raw) || raw.V != 1 || raw.Type != "challenge" || !IsPurpose(raw.Purpose) ||
      !IsSID(raw.SID) || !ValidB64(raw.AttemptIDBase64, 16) || !ValidB64(raw.ConnectorSigBase64, 64)) {
    return Fail(ErrInvalidJSON());
  }
  ConnectFactorChallenge c{raw.V, raw.Purpose, raw.SID, raw.AttemptIDBase64, raw.Type, {}, raw.ConnectorSigBase64};
  auto same = [&](const auto& ctx) {
    return ctx.Purpose == raw.Purpose && ctx.SID == raw.SID && ctx.AttemptIDBase64 == raw.AttemptIDBase64;
  };
  if (raw.Purpose == "kiv-connect-factor-v1") {
    ConnectFactorContext ctx;
    if (!ReadObject(raw.Context, &ctx) || !same(ctx) || !ValidateRequiredContext(ctx)) return Fail(ErrInvalidJSON());
    c.Context.Required = std::move(ctx);
  } else {
    UnattendedFactorContext ctx;
    if (!ReadObject(raw.Context, &ctx) || !same(ctx) || !ValidateUnattendedContext(ctx)) {
      return Fail(ErrInvalidJSON());
    }
    c.Context.Unattended = std::move(ctx);
  }
  return Payload(FactorChallengeFrameV1{std::move(c)});
}

template <class Frame, class Rec>
Result<Payload> Factor(std::string_view kind, std::string_view frame, std::string Rec::*member) {
  return Bare<Frame, Rec>(kind, frame, 1, [member](const Rec& r) {
    return ValidateFactor(r.Purpose, r.SID, r.AttemptIDBase64, r.*member);
  });
}

bool PreflightOKCheck(const SignedUnattendedPreflightOK& b) {
  return PreflightOKBytes(b.Value).has_value() && ValidateSigned(b.Kid, b.SigBase64).has_value();
}
bool PreflightOpenCheck(const SignedUnattendedPreflightOpen& b) {
  return PreflightOpenBytes(b.Value).has_value() && ValidateSigned(b.Kid, b.SigBase64).has_value();
}
bool MetadataCheck(const UnattendedHostMetadata& m) { return ValidatePreflightMetadata(m).has_value(); }

}  // namespace

Result<Payload> DecodeKind(std::string_view kind, std::string_view f) {
  using std::function;
  if (kind == "client-auth-v3") return Wrapped<ClientAuthFrameV3>(kind, f, &ValidateClientAuth);
  if (kind == "client-auth-ok-v3") return Wrapped<ClientAuthOKFrameV3>(kind, f, &ValidateClientAuthOK);
  if (kind == "host-bootstrap-v3") return Wrapped<HostBootstrapFrameV3>(kind, f, &ValidateHostBootstrap);
  if (kind == "register-challenge-v3") return Wrapped<RegisterChallengeFrameV3>(kind, f, &ValidateRegisterChallenge);
  if (kind == "register-proof-v3") return Wrapped<RegisterProofFrameV3>(kind, f, &ValidateRegisterProof);
  if (kind == "control-auth-challenge-v3") {
    return Wrapped<ControlAuthChallengeFrameV3>(kind, f, &ValidateControlChallenge);
  }
  if (kind == "control-auth-proof-v3") return Wrapped<ControlAuthProofFrameV3>(kind, f, &ValidateControlProof);
  if (kind == "enrollment-register-challenge-v3") {
    return Wrapped<EnrollmentChallengeFrameV3>(kind, f, &ValidateEnrollmentChallenge);
  }
  if (kind == "enrollment-register-proof-v3") return Wrapped<EnrollmentProofFrameV3>(kind, f, &ValidateEnrollmentProof);
  if (kind == "host-auth-ok-v3") return Wrapped<HostAuthOKFrameV3>(kind, f, &ValidateHostAuthOK);
  if (kind == "lease-renew-ok-v3") return Wrapped<LeaseRenewOKFrameV3>(kind, f, &ValidateRenewOK);
  if (kind == "resume-init-v3") return Wrapped<ResumeInitFrameV3>(kind, f, &ValidateResumeInit);
  if (kind == "resume-challenge-v3") return Wrapped<ResumeChallengeFrameV3>(kind, f, &ValidateResumeChallenge);
  if (kind == "session-cancel-v3") return Wrapped<SessionCancelFrameV3>(kind, f, &ValidateCancel);
  if (kind == "session-terminal-v3") return Wrapped<SessionTerminalFrameV3>(kind, f, &ValidateTerminal);
  if (kind == "host-channel-invalidated-v3") {
    return Wrapped<HostChannelInvalidatedFrameV3>(kind, f, &ValidateInvalidated);
  }
  if (kind == "wire-error-v3") return Wrapped<WireErrorFrameV3>(kind, f, &ValidateWireErrorBody);
  if (kind == "unattended-preflight-init-v3") {
    return Wrapped<UnattendedPreflightInitFrameV3>(kind, f, &ValidatePreflightInit);
  }
  if (kind == "unattended-preflight-ok-v3") return Wrapped<UnattendedPreflightOKFrameV3>(kind, f, &PreflightOKCheck);
  if (kind == "unattended-preflight-open-v3") {
    return Wrapped<UnattendedPreflightOpenFrameV3>(kind, f, &PreflightOpenCheck);
  }
  if (kind == "unattended-host-metadata-v3") return Wrapped<UnattendedHostMetadataFrameV3>(kind, f, &MetadataCheck);
  if (kind == "connect-init-v3") {
    return Bare<ConnectInitFrameV3, ConnectInitV3>(kind, f, 3, function<bool(const ConnectInitV3&)>(ValidateConnectInit));
  }
  if (kind == "connect-ok-v3") return Bare<ConnectOKFrameV3, ConnectOKV3>(kind, f, 3, ValidateConnectOK);
  if (kind == "session-open-v3") return Bare<SessionOpenFrameV3, SessionOpenV3>(kind, f, 3, ValidateConnectOK);
  if (kind == "resume-ok-v3") return Bare<ResumeOKFrameV3, ResumeOKV3>(kind, f, 3, ValidateConnectOK);
  if (kind == "offer-v3") {
    return Bare<OfferFrameV3, OfferV3>(kind, f, 3, [](const OfferV3& r) { return ValidateOffer("client", r); });
  }
  if (kind == "answer-v3") {
    return Bare<AnswerFrameV3, AnswerV3>(kind, f, 3, [](const AnswerV3& r) { return ValidateOffer("connector", r); });
  }
  if (kind == "candidate-v3") return Bare<CandidateFrameV3, CandidateV3>(kind, f, 3, ValidateCandidate);
  if (kind == "lease-renew-v3") return Bare<LeaseRenewFrameV3, LeaseRenewV3>(kind, f, 3, ValidateLeaseRenew);
  if (kind == "resume-proof-v3") return Bare<ResumeProofMessageV3, ResumeProofV3>(kind, f, 3, ValidateResumeProof);
  if (kind == "recreate-v3") return Bare<RecreateFrameV3, RecreateV3>(kind, f, 3, ValidateRecreate);
  if (kind == "challenge") return DecodeFactorChallenge(f);
  if (kind == "pake-a") return Factor<FactorPakeAFrameV1>(kind, f, &ConnectFactorPakeA::PA);
  if (kind == "pake-b") return Factor<FactorPakeBFrameV1>(kind, f, &ConnectFactorPakeB::PB);
  if (kind == "confirm-a") return Factor<FactorConfirmAFrameV1>(kind, f, &ConnectFactorConfirmA::Mac);
  if (kind == "confirm-b") return Factor<FactorConfirmBFrameV1>(kind, f, &ConnectFactorConfirmA::Mac);
  if (kind == "access-device-challenge-v3" || kind == "access-device-proof-v3" ||
      kind == "access-device-authorized-v3") {
    return Bare<AccessDeviceFrame, AccessDeviceAdmission>(
        kind, f, 3, [](const AccessDeviceAdmission& a) { return ValidateAccessDevice(a).has_value(); });
  }
  return Fail(ErrInvalidJSON());
}

Result<std::string> Preflight(std::string_view frame) {
  if (frame.size() > kMaxFrameBytes) return Fail(MakeWireError(kStageRaw, "FRAME_TOO_LARGE"));
  auto scan = ScanRawFrame(frame);
  if (!scan) return Fail(scan.error());
  const KindInfo* info = LookupKind(scan->kind);
  if (info == nullptr) return Fail(MakeWireError(kStageSchema, "UNKNOWN_KIND"));
  if (frame.size() > info->max_bytes) return Fail(MakeWireError(kStageRaw, "KIND_SIZE"));
  if (scan->depth > info->max_depth) return Fail(MakeWireError(kStageRaw, "KIND_DEPTH"));
  if (!ExactSchema(frame)) return Fail(MakeWireError(kStageSchema, "INVALID_BRANCH"));
  return std::move(scan->kind);
}

namespace {
bool IsUnattendedKind(std::string_view k) {
  return k == "unattended-preflight-init-v3" || k == "unattended-preflight-ok-v3" ||
         k == "unattended-preflight-open-v3" || k == "unattended-host-metadata-v3";
}
bool IsUnattendedPayload(const Payload& p) {
  return std::holds_alternative<UnattendedPreflightInitFrameV3>(p) ||
         std::holds_alternative<UnattendedPreflightOKFrameV3>(p) ||
         std::holds_alternative<UnattendedPreflightOpenFrameV3>(p) ||
         std::holds_alternative<UnattendedHostMetadataFrameV3>(p);
}
}  // namespace

Result<std::string> WritePayload(std::string_view kind, const Payload& p) {
  return std::visit(
      [&](const auto& frame) -> Result<std::string> {
        if constexpr (requires { frame.Body; }) {
          using B = std::decay_t<decltype(frame.Body)>;
          return EncodeJSON(Wrapper<B>{3, std::string(kind), frame.Body});
        } else {
          return EncodeJSON(frame.Value);
        }
      },
      p);
}

Result<Message> Checked(std::string_view kind, Payload p) {
  auto bytes = Encode(MessageAccess::Make(std::string(kind), std::move(p)));
  if (!bytes) return Fail(bytes.error());
  auto m = Decode(*bytes);
  ::kiv::Wipe(*bytes);
  return m;
}

}  // namespace internal

namespace {
// Decode's own copy of the frame may hold a bearer token: it is wiped on every path.
struct WipedCopy {
  std::string bytes;
  ~WipedCopy() { ::kiv::Wipe(bytes); }
};
}  // namespace

Result<Message> Decode(std::string_view frame) {
  if (frame.size() > kMaxFrameBytes) return Fail(MakeWireError(kStageRaw, "FRAME_TOO_LARGE"));
  WipedCopy owned{std::string(frame)};
  const std::string& copy = owned.bytes;
  auto kind = internal::Preflight(copy);
  if (!kind) return Fail(kind.error());
  auto payload = internal::DecodeKind(*kind, copy);
  if (!payload) return Fail(MakeWireError(kStageSchema, "INVALID_BRANCH"));
  return internal::MessageAccess::Make(std::move(*kind), std::move(*payload));
}

Result<std::string> Encode(const Message& m) {
  const auto& payload = internal::MessageAccess::PayloadOf(m);
  if (!payload || LookupKind(m.Kind()) == nullptr) return Fail(MakeWireError(kStageSchema, "INVALID_MESSAGE"));
  bool unattended_kind = internal::IsUnattendedKind(m.Kind());
  bool unattended_payload = internal::IsUnattendedPayload(*payload);
  if (unattended_kind && !unattended_payload) return Fail(ErrInvalidJSON());
  if (!unattended_kind && unattended_payload) return Fail(MakeWireError(kStageSchema, "INVALID_MESSAGE"));
  auto bytes = internal::WritePayload(m.Kind(), *payload);
  if (!bytes) return Fail(bytes.error());
  // Every kind, the unattended ones included, must pass the receiver's whole Decode. Refused
  // bytes are wiped before they are dropped: they may hold a bearer token.
  auto refuse = [&](Error e) {
    ::kiv::Wipe(*bytes);
    return Fail(std::move(e));
  };
  auto decoded = Decode(*bytes);
  if (unattended_kind) {
    if (!decoded) return refuse(decoded.error());
  } else if (!decoded) {
    return refuse(MakeWireError(kStageSchema, "INVALID_MESSAGE"));
  }
  if (decoded->Kind() != m.Kind()) return refuse(MakeWireError(kStageSchema, "INVALID_MESSAGE"));
  return bytes;
}

std::pair<AccessDeviceAdmission, bool> Message::AsAccessDevice() const {
  if (kind_ != "access-device-challenge-v3" && kind_ != "access-device-proof-v3" &&
      kind_ != "access-device-authorized-v3") {
    return {AccessDeviceAdmission{}, false};
  }
  auto [frame, ok] = As<AccessDeviceFrame>(kind_);
  if (!ok) return {AccessDeviceAdmission{}, false};
  return {std::move(frame.Value), true};
}

Status ValidateAccessDevice(const AccessDeviceAdmission& a) {
  static const Error range = Error::New("access-device range");
  static const Error encoding = Error::New("access-device encoding");
  static const Error challenge_sig = Error::New("access-device challenge signature");
  static const Error proof_hash = Error::New("access-device proof hash");
  bool is_type = a.Type == "access-device-challenge-v3" || a.Type == "access-device-proof-v3" ||
                 a.Type == "access-device-authorized-v3";
  if (!(a.V == 3 && is_type && a.Capability == "host-access-device-v1" && a.Gen == 1 && a.Revision >= 1 &&
        a.Revision <= kMaxSafeInteger && a.IssuedAt >= 1 && a.IssuedAt <= kMaxSafeInteger &&
        a.ExpiresAt > a.IssuedAt && a.ExpiresAt - a.IssuedAt <= 60 && a.ExpiresAt <= kMaxSafeInteger)) {
    return Fail(range);
  }
  if (!(ValidB64(a.TransportPubBase64, 32) && ValidB64(a.AuthorizationDigestBase64, 32) &&
        ValidB64(a.LeaseDigestBase64, 32) && ValidB64(a.HeadBase64, 32) && ValidB64(a.NonceBase64, 32) &&
        ValidB64(a.AttemptIDBase64, 16) && ValidB64(a.SigBase64, 64))) {
    return Fail(encoding);
  }
  bool proof_or_auth = a.Type != "access-device-challenge-v3";
  if (proof_or_auth && !ValidB64(a.ChallengeSigBase64, 64)) return Fail(challenge_sig);
  if (a.Type == "access-device-authorized-v3" && !ValidB64(a.ProofHashBase64, 32)) return Fail(proof_hash);
  return Ok();
}

Result<Message> NewClientAuth(ClientAuthBody b) { return internal::Checked("client-auth-v3", ClientAuthFrameV3{std::move(b)}); }
Result<Message> NewConnectInit(ConnectInitV3 r) { return internal::Checked("connect-init-v3", ConnectInitFrameV3{std::move(r)}); }
Result<Message> NewOffer(OfferV3 r) { return internal::Checked("offer-v3", OfferFrameV3{std::move(r)}); }
Result<Message> NewCandidate(CandidateV3 r) { return internal::Checked("candidate-v3", CandidateFrameV3{std::move(r)}); }
Result<Message> NewLeaseRenew(LeaseRenewV3 r) { return internal::Checked("lease-renew-v3", LeaseRenewFrameV3{std::move(r)}); }
Result<Message> NewResumeProof(ResumeProofV3 r) { return internal::Checked("resume-proof-v3", ResumeProofMessageV3{std::move(r)}); }
Result<Message> NewFactorPakeA(ConnectFactorPakeA r) { return internal::Checked("pake-a", FactorPakeAFrameV1{std::move(r)}); }
Result<Message> NewFactorConfirmA(ConnectFactorConfirmA r) { return internal::Checked("confirm-a", FactorConfirmAFrameV1{std::move(r)}); }
Result<Message> NewResumeInit(ResumeInitBody b) { return internal::Checked("resume-init-v3", ResumeInitFrameV3{std::move(b)}); }

Result<Message> NewAccessDevice(AccessDeviceAdmission rec) {
  if (auto s = ValidateAccessDevice(rec); !s) return Fail(s.error());
  std::string kind = rec.Type;
  return internal::Checked(kind, AccessDeviceFrame{std::move(rec)});
}

}  // namespace kiv::p2p::ruzozarwirev3
