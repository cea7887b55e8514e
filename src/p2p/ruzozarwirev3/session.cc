#include "p2p/ruzozarwirev3/session.h"

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/hostid/hostid.h"
#include "p2p/ruzozarwirev3/contract_bridge.h"
#include "p2p/ruzozarwirev3/preflight.h"
#include "p2p/ruzozarwirev3/record_fields.h"
#include "p2p/ruzozarwirev3/wire_error.h"

namespace kiv::p2p::ruzozarwirev3 {

const json::Table<SessionAuthorization>& SessionAuthorization::JsonTable() {
  using A = SessionAuthorization;
  static const json::Table<A> table{{
      json::Required("v", &A::V),
      json::Required("sid", &A::SID),
      json::Required("attemptIdBase64", &A::AttemptIDBase64),
      json::Required("principal", &A::Principal),
      json::Required("hostId", &A::HostID),
      json::Required("target", &A::Target),
      json::Required("associationGeneration", &A::AssociationGeneration),
      json::Required("policyRevision", &A::PolicyRevision),
      json::Required("twoFactorRequired", &A::TwoFactorRequired),
      json::Required("secondFactor", &A::SecondFactor),
      json::Required("policyAckState", &A::PolicyAckState),
      json::Required("hostCapabilityDigest", &A::HostCapabilityDigest),
      json::Required("transportPubBase64", &A::TransportPubBase64),
      json::Optional("passwordGeneration", &A::PasswordGeneration),
      json::Optional("kdfSaltBase64", &A::KdfSaltBase64),
  }};
  return table;
}

Result<Bytes> SessionAuthorizationDigest(const SessionAuthorization& a) {
  LinkSigningBytes b("kiv-session-authorization-v3");
  auto attempt = RawB64(a.AttemptIDBase64, 16);
  if (!attempt) return Fail(attempt.error());
  auto cap = RawB64(a.HostCapabilityDigest, 32);
  if (!cap) return Fail(cap.error());
  auto transport = RawB64(a.TransportPubBase64, 32);
  if (!transport) return Fail(transport.error());
  b.Int(a.V);
  b.Text(a.SID);
  b.Part(*attempt);
  b.Text(a.Principal);
  b.Text(a.HostID);
  b.Text(a.Target);
  b.Uint(a.AssociationGeneration);
  b.Uint(a.PolicyRevision);
  b.Bool(a.TwoFactorRequired);
  b.Text(a.SecondFactor);
  b.Text(a.PolicyAckState);
  b.Part(*cap);
  b.Part(*transport);
  b.NullableUint(a.PasswordGeneration);
  if (auto s = b.NullableB64(a.KdfSaltBase64, 16); !s) return Fail(s.error());
  auto d = crypto::Sha256(b.bytes());
  return Bytes(d.begin(), d.end());
}

bool ValidLeaseObservation(const LeaseObservation& l) {
  if (!IsSID(l.SID) || !IsHostID(l.HostID) || !IsPrincipal(l.Principal) || !ValidB64(l.AuthorizationDigest, 32)) {
    return false;
  }
  if (l.Epoch < 1 || l.Epoch > kMaxSafeInteger || l.Exp > kMaxSafeInteger) return false;
  const auto& a = l.Authorization;
  if (a.SID != l.SID || a.HostID != l.HostID || a.Principal != l.Principal) return false;
  auto json = internal::EncodeJSON(a);
  if (!json) return false;
  if (!internal::ContractDecodeExact("/contracts/client/entries/v1/ruzozar-session-authorization",
                                     "ruzozar.authorization-validate", *json)) {
    return false;
  }
  SessionAuthorization copy;
  if (!internal::Strict(*json, &copy) || !(copy == a)) return false;
  auto d = SessionAuthorizationDigest(a);
  return d && encoding::Base64UrlEncode(*d) == l.AuthorizationDigest;
}

namespace {
Error Plain(const char* t) { return Error::New(t); }
const Error& ErrClientAuthReply() { static const Error e = Plain("invalid client auth reply"); return e; }
const Error& ErrOwnedSession() { static const Error e = Plain("invalid owned session"); return e; }
const Error& ErrPendingRenew() { static const Error e = Plain("invalid pending renew"); return e; }
const Error& ErrPreflightContext() { static const Error e = Plain("invalid preflight context"); return e; }
bool AllZero(ByteView b) {
  for (std::byte x : b) {
    if (x != std::byte{0}) return false;
  }
  return true;
}
}  // namespace

const Error& ErrInvalidExpectation() { static const Error e = Plain("invalid expectation"); return e; }

bool ClientAuthReplyContext::valid() const {
  const auto& i = in_;
  if (!ValidB64(i.RequestID, 16) || !IsPrincipal(i.ExpectedPrincipal)) return false;
  if (i.Mode == "initial") {
    return i.PriorPrincipal.empty() &&
           (i.InitialChannelAssignment ? i.ExpectedChannelID.empty() : ValidB64(i.ExpectedChannelID, 16));
  }
  if (i.Mode == "reauth") {
    return IsPrincipal(i.PriorPrincipal) && ValidB64(i.ExpectedChannelID, 16) && !i.InitialChannelAssignment;
  }
  return false;
}

Result<ClientAuthReplyContext> NewClientAuthReplyContext(ClientAuthReplyInput in) {
  ClientAuthReplyContext c;
  c.in_ = std::move(in);
  if (!c.valid()) return Fail(ErrClientAuthReply());
  return c;
}

bool ValidHostChannel(const HostChannelInput& h) {
  if (h.SocketIdentity.empty() || !ValidB64(h.ChannelID, 16) || !IsHostID(h.HostID) || h.ConnectorPub.size() != 32 ||
      AllZero(h.ConnectorPub) || hostid::deriveHostID(h.ConnectorPub) != h.HostID || !IsScope(h.Scope)) {
    return false;
  }
  if (h.Scope == "enrollment") return !h.Associated && h.AssociationGeneration == 0;
  return h.Associated && h.AssociationGeneration != 0;
}

bool OwnedSession::valid() const {
  const auto& i = in_;
  bool ok = IsSID(i.SID) && IsHostID(i.HostID) && IsPrincipal(i.Principal) && ValidB64(i.AttemptID, 16) &&
            IsTarget(i.Target) &&
            (i.Proto == "rdp" || i.Proto == "vnc" || i.Proto == "shadow" || i.Proto == "stream") && i.Gen != 0 &&
            (i.Purpose == "kiv-connect-factor-v1" || i.Purpose == "kiv-connect-unattended-v1") &&
            ValidB64(i.AuthorizationDigest, 32) && !i.SocketIdentity.empty() && ValidB64(i.ChannelID, 16) &&
            (i.Phase == 2 || i.Phase == 3);
  if (!ok) return false;
  if (i.Side == 1) return !i.Host.has_value();
  if (i.Side == 2) {
    return i.Host && ValidHostChannel(*i.Host) && i.Host->Scope == "serve" && i.Host->HostID == i.HostID &&
           i.Host->SocketIdentity == i.SocketIdentity && i.Host->ChannelID == i.ChannelID;
  }
  return false;
}

Result<OwnedSession> NewOwnedSession(OwnedSessionInput in) {
  OwnedSession s;
  s.in_ = std::move(in);
  if (!s.valid()) return Fail(ErrOwnedSession());
  return s;
}

bool PendingRenew::valid() const {
  const auto& i = in_;
  const auto& o = i.Owned.input();
  const auto& l = i.PreviousLease;
  return i.Owned.valid() && IsRequestLabel(i.ReqID) && ValidB64(i.RequestDigest, 32) &&
         i.RequestDigest == o.AuthorizationDigest && ValidLeaseObservation(l) && l.SID == o.SID &&
         l.HostID == o.HostID && l.Principal == o.Principal && l.AuthorizationDigest == o.AuthorizationDigest;
}

Result<PendingRenew> NewPendingRenew(PendingRenewInput in) {
  PendingRenew p;
  p.in_ = std::move(in);
  if (!p.valid()) return Fail(ErrPendingRenew());
  return p;
}

bool PreflightContext::valid() const {
  const auto& i = in_;
  if (i.SocketIdentity.empty() || !ValidB64(i.ChannelID, 16) || !IsPrincipal(i.Principal)) return false;
  if (i.Side != 1 && i.Side != 2) return false;
  if (i.Deadline < 1 || i.Deadline > kMaxSafeInteger) return false;
  if (i.Stage == "init" || i.Stage == "ok") return i.Side == 1 && internal::ValidatePreflightInit(i.Request);
  if (!i.Setup) return false;
  const UnattendedPreflightSetupV3& s = i.Setup->setup();
  if (!ValidatePreflightSetup(s) || s.Principal != i.Principal || i.Deadline < s.ExpiresAt) return false;
  if (i.Stage == "metadata" && !ValidB64(i.ContextDigestBase64, 32)) return false;
  for (const char* s : {"open", "challenge", "pake-a", "pake-b", "confirm-a", "confirm-b", "metadata", "cancel",
                        "terminal"}) {
    if (i.Stage == s) return true;
  }
  return false;
}

Result<PreflightContext> NewPreflightContext(PreflightContextInput in) {
  PreflightContext c;
  c.in_ = std::move(in);
  if (!c.valid()) return Fail(ErrPreflightContext());
  return c;
}

Result<ClientAuthOKExpectation> NewClientAuthOKExpectation(ClientAuthReplyContext ctx, std::string principal) {
  if (!ctx.valid() || principal != ctx.input().ExpectedPrincipal) return Fail(ErrInvalidExpectation());
  return ClientAuthOKExpectation{std::move(ctx), std::move(principal)};
}

Status VerifyClientAuthOK(const CheckedTime& now, const SignedClientAuthOK& body, const ServerPins& pins,
                          const ClientAuthOKExpectation& exp) {
  const auto& v = body.Value;
  const auto& c = exp.Context.input();
  bool ok = exp.Context.valid() && v.RequestID == c.RequestID && v.Principal == exp.Principal &&
            (c.InitialChannelAssignment || v.ChannelID == c.ExpectedChannelID) && Live(now, v.IssuedAt, v.ExpiresAt) &&
            now.Seconds < v.AuthExpiresAt;
  if (!ok) return Fail(MakeWireError(kStageSignature, "EXPECTATION"));
  auto bytes = ClientAuthOKBytes(v);
  if (!bytes) return Fail(MakeWireError(kStageSignature, "CANONICAL"));
  return VerifyPinned(*bytes, body.Kid, body.SigBase64, pins);
}

Result<LeaseRenewOKExpectation> NewLeaseRenewOKExpectation(PendingRenew pending) {
  if (!pending.valid()) return Fail(ErrInvalidExpectation());
  return LeaseRenewOKExpectation{std::move(pending)};
}

Status VerifyLeaseRenewOK(const CheckedTime& now, const SignedLeaseRenewOK& body, const ServerPins& pins,
                          const LeaseRenewOKExpectation& exp) {
  const auto& v = body.Value;
  const auto& p = exp.Pending.input();
  const auto& o = p.Owned.input();
  bool ok = exp.Pending.valid() && v.SID == o.SID && v.ChannelID == o.ChannelID && v.ReqID == p.ReqID &&
            v.AuthorizationDigestBase64 == p.RequestDigest && Live(now, v.IssuedAt, v.ExpiresAt);
  if (!ok) return Fail(MakeWireError(kStageSignature, "EXPECTATION"));
  auto bytes = LeaseRenewOKBytes(v);
  if (!bytes) return Fail(MakeWireError(kStageSignature, "CANONICAL"));
  return VerifyPinned(*bytes, body.Kid, body.SigBase64, pins);
}

}  // namespace kiv::p2p::ruzozarwirev3
