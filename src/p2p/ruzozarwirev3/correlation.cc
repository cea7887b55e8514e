#include "p2p/ruzozarwirev3/correlation.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/secret/secret.h"
#include "p2p/hostid/hostid.h"
#include "p2p/ruzozarwirev3/checks.h"
#include "p2p/ruzozarwirev3/codec_internal.h"
#include "p2p/ruzozarwirev3/record_json.h"
#include "p2p/ruzozarwirev3/preflight.h"
#include "p2p/ruzozarwirev3/wire_error.h"

namespace kiv::p2p::ruzozarwirev3 {

namespace {
Error Plain(const char* t) { return Error::New(t); }
bool AllZero(ByteView b) {
  for (std::byte x : b) {
    if (x != std::byte{0}) return false;
  }
  return true;
}
bool KeyMatchesHost(const Bytes& pub, const std::string& host) {
  return pub.size() == 32 && !AllZero(pub) && hostid::deriveHostID(pub) == host;
}
// A value of T holding `in` in its member `field`, or `invalid` when that value is not valid.
template <typename T, typename In>
Result<T> Validated(In T::*field, In in, const Error& invalid) {
  T v;
  v.*field = std::move(in);
  if (!v.valid()) return Fail(invalid);
  return v;
}
}  // namespace

Result<ChannelBinding> AssignedChannel(std::string id) {
  static const Error e = Plain("invalid channel");
  if (!ValidB64(id, 16)) return Fail(e);
  return ChannelBinding{true, std::move(id)};
}

Result<PrincipalBinding> AuthenticatedPrincipal(std::string principal) {
  static const Error e = Plain("invalid principal");
  if (!IsPrincipal(principal)) return Fail(e);
  return PrincipalBinding{true, std::move(principal)};
}

Result<HostChannelSnapshot> NewHostChannelSnapshot(HostChannelInput in) {
  static const Error e = Plain("invalid host channel");
  return Validated(&HostChannelSnapshot::in_, std::move(in), e);
}

bool PendingConnect::valid() const {
  return !in_.SocketIdentity.empty() && ValidB64(in_.ChannelID, 16) && IsPrincipal(in_.Principal) &&
         in_.PendingCount == 1 && internal::ValidateConnectInit(in_.Request);
}
Result<PendingConnect> NewPendingConnect(PendingConnectInput in) {
  static const Error e = Plain("invalid pending connect");
  return Validated(&PendingConnect::in_, std::move(in), e);
}

bool HostBootstrapContext::valid() const {
  const auto& i = in_;
  if (!ValidB64(i.RequestID, 16) || !IsHostID(i.HostID) || !KeyMatchesHost(i.ConnectorPub, i.HostID) ||
      !IsScope(i.Scope)) {
    return false;
  }
  if (i.Transition == "fresh") return !i.ExistingHost.has_value();
  if (i.Transition == "control-to-serve") {
    if (i.Scope != "serve" || !i.ExistingHost || !i.ExistingHost->valid()) return false;
    const auto& h = i.ExistingHost->input();
    return h.Scope == "control" && h.HostID == i.HostID && h.ConnectorPub == i.ConnectorPub;
  }
  return false;
}
Result<HostBootstrapContext> NewHostBootstrapContext(HostBootstrapInput in) {
  static const Error e = Plain("invalid host bootstrap");
  return Validated(&HostBootstrapContext::in_, std::move(in), e);
}

bool HostProofContext::valid() const {
  const auto& i = in_;
  if (!IsScope(i.Mode) || (i.Stage != "receiving" && i.Stage != "proving") || !i.Bootstrap.valid() ||
      i.Bootstrap.input().Scope != i.Mode || i.SocketIdentity.empty() || !ValidURI(i.Issuer) ||
      !IsAsciiLabel(i.Environment)) {
    return false;
  }
  const auto& boot = i.Bootstrap.input();
  int challenges = i.RegisterChallenge.has_value() + i.ControlChallenge.has_value() + i.EnrollmentChallenge.has_value();
  if (i.Stage == "receiving") {
    if (challenges != 0 || i.Outstanding) return false;
    if (boot.Transition == "fresh") return i.ChannelID.empty();
    if (boot.Transition == "control-to-serve") {
      return boot.ExistingHost && i.ChannelID == boot.ExistingHost->input().ChannelID &&
             i.SocketIdentity == boot.ExistingHost->input().SocketIdentity;
    }
    return false;
  }
  if (challenges != 1 || !i.Outstanding || !ValidB64(i.ChannelID, 16) || !ValidB64(i.ChallengeDigest, 32)) {
    return false;
  }
  auto fits = [&](const auto& c, const Result<Bytes>& digest) {
    return digest && encoding::Base64UrlEncode(*digest) == i.ChallengeDigest && c.HostID == boot.HostID &&
           c.ChannelID == i.ChannelID && c.Issuer == i.Issuer && c.Environment == i.Environment;
  };
  if (i.Mode == "serve") return i.RegisterChallenge && fits(*i.RegisterChallenge, RegisterChallengeDigest(*i.RegisterChallenge));
  if (i.Mode == "control") {
    return i.ControlChallenge && fits(*i.ControlChallenge, ControlAuthChallengeDigest(*i.ControlChallenge));
  }
  return i.EnrollmentChallenge && fits(*i.EnrollmentChallenge, EnrollmentChallengeDigest(*i.EnrollmentChallenge));
}
Result<HostProofContext> NewHostProofContext(HostProofInput in) {
  static const Error e = Plain("invalid host proof");
  return Validated(&HostProofContext::in_, std::move(in), e);
}

bool HostAuthReplyContext::valid() const {
  const auto& i = in_;
  if (!IsScope(i.Scope) || !ValidB64(i.RequestID, 16) || !IsHostID(i.HostID) || i.SocketIdentity.empty() ||
      !ValidB64(i.ChannelID, 16) || !ValidB64(i.ChallengeDigest, 32) || !KeyMatchesHost(i.ConnectorPub, i.HostID)) {
    return false;
  }
  if (i.Scope == "serve") {
    return i.AssociationGeneration != 0 && i.PolicyRevision != 0 && ValidB64(i.PolicyStateDigest, 32) &&
           ValidB64(i.HostCapabilityDigest, 32);
  }
  if (i.Scope == "control") {
    return i.AssociationGeneration != 0 && i.PolicyRevision == 0 && i.PolicyStateDigest.empty() &&
           i.HostCapabilityDigest.empty();
  }
  return i.AssociationGeneration == 0 && i.PolicyRevision == 0 && i.PolicyStateDigest.empty() &&
         i.HostCapabilityDigest.empty();
}
Result<HostAuthReplyContext> NewHostAuthReplyContext(HostAuthReplyInput in) {
  static const Error e = Plain("invalid host auth reply");
  return Validated(&HostAuthReplyContext::in_, std::move(in), e);
}

Result<HostInvalidationContext> NewHostInvalidationContext(HostChannelSnapshot host) {
  static const Error e = Plain("invalid host invalidation");
  return Validated(&HostInvalidationContext::host_, std::move(host), e);
}

bool PendingWireError::valid() const {
  const auto& v = in_.Variant;
  bool variant = v == "connect" || v == "client-auth" || v == "host-bootstrap" || v == "unsupported-open";
  return variant && !in_.SocketIdentity.empty();
}
Result<PendingWireError> NewPendingWireError(PendingWireErrorInput in) {
  static const Error e = Plain("invalid pending wire error");
  return Validated(&PendingWireError::in_, std::move(in), e);
}

bool ClientAuthRequestContext::valid() const {
  if (!ValidB64(in_.RequestID, 16)) return false;
  if (in_.Mode == "initial") return in_.PriorPrincipal.empty();
  return in_.Mode == "reauth" && IsPrincipal(in_.PriorPrincipal);
}
Result<ClientAuthRequestContext> NewClientAuthRequestContext(ClientAuthRequestInput in) {
  static const Error e = Plain("invalid client auth request");
  return Validated(&ClientAuthRequestContext::in_, std::move(in), e);
}

bool OpenLookup::valid() const { return IsSID(in_.QueriedSID) && !in_.Lookup.empty() && in_.Host.valid(); }
Result<OpenLookup> NewOpenLookup(OpenLookupInput in) {
  static const Error e = Plain("invalid open lookup");
  return Validated(&OpenLookup::in_, std::move(in), e);
}

bool ResumeCandidate::valid() const {
  return IsSID(in_.SID) && IsHostID(in_.HostID) && ValidB64(in_.AuthorizationDigest, 32) &&
         ValidB64(in_.ChannelID, 16) && !in_.SocketIdentity.empty() && IsPrincipal(in_.Principal);
}
Result<ResumeCandidate> NewResumeCandidate(ResumeCandidateInput in) {
  static const Error e = Plain("invalid resume candidate");
  return Validated(&ResumeCandidate::in_, std::move(in), e);
}

bool PendingResume::valid() const {
  if (!in_.Candidate.valid()) return false;
  if (in_.Stage == "awaiting") return in_.ChallengeDigest.empty();
  return (in_.Stage == "outstanding" || in_.Stage == "proof-submitted") && ValidB64(in_.ChallengeDigest, 32);
}
Result<PendingResume> NewPendingResume(PendingResumeInput in) {
  static const Error e = Plain("invalid pending resume");
  return Validated(&PendingResume::in_, std::move(in), e);
}

Result<ResumeTerminalContext> NewResumeTerminalContext(ResumeCandidate candidate) {
  static const Error e = Plain("invalid resume terminal");
  return Validated(&ResumeTerminalContext::candidate_, std::move(candidate), e);
}

bool ValidCorrelation(const Correlation& c) {
  return std::visit(
      [](const auto& s) {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
          return false;
        } else {
          return s.valid();
        }
      },
      c);
}

Result<FrameContext> NewFrameContext(uint8_t side, uint8_t phase, std::string socket, ChannelBinding channel,
                                     PrincipalBinding principal, Correlation state) {
  static const Error e = Plain("invalid frame context");
  FrameContext ctx{side, phase, std::move(socket), std::move(channel), std::move(principal), std::move(state)};
  if (side < 1 || side > 4 || phase < 1 || phase > 9 || ctx.SocketIdentity.empty() || !ValidCorrelation(ctx.State)) {
    return Fail(e);
  }
  return ctx;
}

namespace {

// Phases, as bit masks, in which a kind may travel in each direction (index: side - 1).
using Row = std::array<uint16_t, 4>;
constexpr uint16_t P(std::initializer_list<int> phases) {
  uint16_t m = 0;
  for (int p : phases) m = static_cast<uint16_t>(m | (1u << p));
  return m;
}
constexpr uint16_t kAny = P({1, 2, 3, 4, 5, 6, 7, 8, 9});

const std::map<std::string_view, Row>& DirectionTable() {
  static const std::map<std::string_view, Row> t = {
      {"client-auth-v3", {P({1, 3}), 0, 0, 0}},
      {"client-auth-ok-v3", {0, 0, P({2}), 0}},
      {"host-bootstrap-v3", {0, P({1, 7}), 0, 0}},
      {"register-challenge-v3", {0, 0, 0, P({4})}},
      {"register-proof-v3", {0, P({4}), 0, 0}},
      {"control-auth-challenge-v3", {0, 0, 0, P({5})}},
      {"control-auth-proof-v3", {0, P({5}), 0, 0}},
      {"enrollment-register-challenge-v3", {0, 0, 0, P({6})}},
      {"enrollment-register-proof-v3", {0, P({6}), 0, 0}},
      {"host-auth-ok-v3", {0, 0, 0, P({4, 5, 6})}},
      {"connect-init-v3", {P({3}), 0, 0, 0}},
      {"connect-ok-v3", {0, 0, P({3}), 0}},
      {"session-open-v3", {0, 0, 0, P({8})}},
      {"offer-v3", {P({3}), 0, 0, P({8})}},
      {"answer-v3", {0, P({8}), P({3}), 0}},
      {"candidate-v3", {P({3}), P({8}), P({3}), P({8})}},
      {"lease-renew-v3", {P({3}), P({8}), 0, 0}},
      {"lease-renew-ok-v3", {0, 0, P({3}), P({8})}},
      {"resume-init-v3", {P({3}), 0, 0, 0}},
      {"resume-challenge-v3", {0, 0, P({3}), 0}},
      {"resume-proof-v3", {P({3}), 0, 0, 0}},
      {"resume-ok-v3", {0, 0, P({3}), 0}},
      {"recreate-v3", {P({3}), P({8}), 0, 0}},
      {"session-cancel-v3", {P({3}), P({8}), 0, 0}},
      {"session-terminal-v3", {0, 0, P({3}), P({8})}},
      {"host-channel-invalidated-v3", {0, 0, 0, P({7, 8})}},
      {"wire-error-v3", {0, 0, kAny, kAny}},
      {"challenge", {0, P({8}), P({3}), 0}},
      {"pake-a", {P({3}), 0, 0, P({8})}},
      {"pake-b", {0, P({8}), P({3}), 0}},
      {"confirm-a", {P({3}), 0, 0, P({8})}},
      {"confirm-b", {0, P({8}), P({3}), 0}},
      {"access-device-challenge-v3", {0, P({8}), P({3}), 0}},
      {"access-device-proof-v3", {P({3}), 0, 0, P({8})}},
      {"access-device-authorized-v3", {0, P({8}), P({3}), 0}},
      {"unattended-preflight-init-v3", {P({3}), 0, 0, 0}},
      {"unattended-preflight-ok-v3", {0, 0, P({3}), 0}},
      {"unattended-preflight-open-v3", {0, 0, 0, P({8})}},
      {"unattended-host-metadata-v3", {0, P({8}), P({3}), 0}},
  };
  return t;
}

bool DirectionPhase(std::string_view kind, uint8_t side, uint8_t phase) {
  auto it = DirectionTable().find(kind);
  if (it == DirectionTable().end()) return false;
  return (it->second[side - 1] & (1u << phase)) != 0;
}

template <class T>
const T* StateAs(const FrameContext& ctx) {
  return std::get_if<T>(&ctx.State);
}

bool CommonMatches(const FrameContext& ctx) {
  const bool assigned = ctx.Channel.Assigned;
  const bool authed = ctx.Principal.Authenticated;
  switch (ctx.Phase) {
    case 1:
      return !assigned && !authed;
    case 2:
      if (const auto* r = StateAs<ClientAuthReplyContext>(ctx)) {
        const auto& i = r->input();
        if (i.Mode == "initial") return !authed;
        if (i.Mode == "reauth") return authed && ctx.Principal.Principal == i.PriorPrincipal;
        return false;
      }
      if (const auto* w = StateAs<PendingWireError>(ctx)) {
        const auto& i = w->input();
        if (i.Variant != "client-auth") return false;
        if (i.Mode == "initial") return !authed;
        if (i.Mode == "reauth") return authed;
        return false;
      }
      return false;
    case 3:
      return authed && assigned;
    case 4:
    case 5:
    case 6:
      if (authed) return false;
      if (const auto* p = StateAs<HostProofContext>(ctx)) {
        const auto& i = p->input();
        if (i.SocketIdentity != ctx.SocketIdentity) return false;
        if (i.Stage == "receiving") {
          const std::string& t = i.Bootstrap.input().Transition;
          if (t == "fresh") return !assigned;
          if (t == "control-to-serve") return assigned && ctx.Channel.ID == i.ChannelID;
          return false;
        }
        return assigned && ctx.Channel.ID == i.ChannelID;
      }
      if (const auto* r = StateAs<HostAuthReplyContext>(ctx)) {
        return assigned && ctx.Channel.ID == r->input().ChannelID && r->input().SocketIdentity == ctx.SocketIdentity;
      }
      if (const auto* w = StateAs<PendingWireError>(ctx)) return w->input().SocketIdentity == ctx.SocketIdentity;
      return false;
    case 7:
    case 8:
      return assigned && !authed;
    default:
      return true;
  }
}

// ---- kind-specific correlation ----

bool OwnedCommon(const OwnedSession& s, const FrameContext& ctx) {
  const auto& i = s.input();
  if (!s.valid() || i.SocketIdentity != ctx.SocketIdentity || i.ChannelID != ctx.Channel.ID) return false;
  if (i.Side == 1) return ctx.Phase == 3 && i.Principal == ctx.Principal.Principal;
  if (i.Side == 2) {
    return ctx.Phase == 8 && i.Host && i.Host->SocketIdentity == ctx.SocketIdentity &&
           i.Host->ChannelID == ctx.Channel.ID;
  }
  return false;
}

// Empty frame members and a gen of 0 impose no condition (except in the access-device row).
bool EqOrEmpty(const std::string& frame, const std::string& want) { return frame.empty() || frame == want; }

template <class R>
bool FactorMatches(const R& r, const OwnedSessionInput& o) {
  return o.Phase == 2 && r.SID == o.SID && EqOrEmpty(r.AttemptIDBase64, o.AttemptID) && EqOrEmpty(r.Purpose, o.Purpose);
}

bool OwnedMessageMatches(const Message& m, const OwnedSession& s) {
  const auto& o = s.input();
  const std::string& k = m.Kind();
  if (k == "access-device-challenge-v3" || k == "access-device-proof-v3" || k == "access-device-authorized-v3") {
    auto [a, ok] = m.AsAccessDevice();
    return ok && o.Phase == 2 && a.SID == o.SID && a.HostID == o.HostID && a.Principal == o.Principal &&
           a.Target == o.Target && a.AttemptIDBase64 == o.AttemptID && a.Gen == o.Gen &&
           a.AuthorizationDigestBase64 == o.AuthorizationDigest;
  }
  if (k == "offer-v3" || k == "answer-v3") {
    const OfferV3* r = nullptr;
    auto offer = m.AsOffer();
    auto answer = m.AsAnswer();
    if (offer.second) r = &offer.first.Value;
    if (answer.second) r = &answer.first.Value;
    return r && o.Phase == 2 && r->SID == o.SID && (r->Gen == 0 || r->Gen == o.Gen) &&
           r->Transcript.C.Proto == o.Proto;
  }
  if (k == "challenge") {
    auto [f, ok] = m.AsFactorChallenge();
    if (!ok || !FactorMatches(f.Value, o)) return false;
    auto ctx_ok = [&](const auto& c) {
      return c.HostID == o.HostID && c.Principal == o.Principal && c.Target == o.Target &&
             c.SessionAuthorizationDigestBase64 == o.AuthorizationDigest;
    };
    const auto& c = f.Value.Context;
    return (!c.Required || ctx_ok(*c.Required)) && (!c.Unattended || ctx_ok(*c.Unattended));
  }
  // A factor step's frame, read by `as`.
  auto factor = [&](auto as) {
    auto [f, ok] = (m.*as)();
    return ok && FactorMatches(f.Value, o);
  };
  if (k == "pake-a") return factor(&Message::AsFactorPakeA);
  if (k == "pake-b") return factor(&Message::AsFactorPakeB);
  if (k == "confirm-a") return factor(&Message::AsFactorConfirmA);
  if (k == "confirm-b") return factor(&Message::AsFactorConfirmB);
  if (k == "candidate-v3") {
    auto [f, ok] = m.AsCandidate();
    return ok && f.Value.SID == o.SID;
  }
  // A frame of the session's SID and, when it names one, its authorization digest.
  auto of_session = [&](const auto& body) {
    return body.SID == o.SID && EqOrEmpty(body.AuthorizationDigestBase64, o.AuthorizationDigest);
  };
  if (k == "recreate-v3") {
    auto [f, ok] = m.AsRecreate();
    return ok && of_session(f.Value);
  }
  if (k == "lease-renew-v3") {
    auto [f, ok] = m.AsLeaseRenew();
    return ok && of_session(f.Value);
  }
  if (k == "session-cancel-v3") {
    auto [f, ok] = m.AsSessionCancel();
    return ok && of_session(f.Body);
  }
  return false;
}

bool WireErrorMatches(const WireErrorBody& b, const PendingWireError& p, const FrameContext& ctx) {
  const auto& i = p.input();
  if (b.Code == "invalid-frame") return false;
  auto code_in = [&](std::initializer_list<std::string_view> codes) {
    for (auto c : codes) {
      if (b.Code == c) return true;
    }
    return false;
  };
  if (i.Variant == "connect") {
    return ctx.Side == 3 && ctx.Phase == 3 && !b.RequestID &&
           code_in({"not-found", "rate-limited", "unavailable", "update-required"});
  }
  if (i.Variant == "client-auth") {
    return ctx.Side == 3 && ctx.Phase == 2 && b.RequestID && *b.RequestID == i.RequestID &&
           code_in({"auth-refused", "rate-limited", "unavailable", "update-required"});
  }
  if (i.Variant == "host-bootstrap") {
    return ctx.Side == 4 && (ctx.Phase == 4 || ctx.Phase == 5 || ctx.Phase == 6) && b.RequestID &&
           *b.RequestID == i.RequestID &&
           code_in({"registration-refused", "rate-limited", "unavailable", "update-required"});
  }
  if (i.Variant == "unsupported-open") {
    uint8_t side = i.Recipient == "client" ? 3 : i.Recipient == "host" ? 4 : 0;
    return ctx.Phase == 1 && ctx.Side == side && !b.RequestID && b.Code == "update-required";
  }
  return false;
}

// ---- the unattended preflight ----

bool PreflightCommon(const PreflightContext& p, const FrameContext& ctx) {
  const auto& i = p.input();
  if (!p.valid() || ctx.SocketIdentity != i.SocketIdentity || !ctx.Channel.Assigned || ctx.Channel.ID != i.ChannelID) {
    return false;
  }
  if (i.Side == 1) return ctx.Phase == 3 && ctx.Principal.Authenticated && ctx.Principal.Principal == i.Principal;
  return i.Side == 2 && ctx.Phase == 8 && !ctx.Principal.Authenticated;
}

template <class R>
bool PreflightFactor(const R& r, const UnattendedPreflightSetupV3& s) {
  return r.Purpose == "kiv-connect-unattended-v1" && r.SID == s.SID && r.AttemptIDBase64 == s.AttemptIDBase64;
}

bool PreflightCorrelate(const Message& m, const PreflightContext& p, const FrameContext& ctx) {
  if (!PreflightCommon(p, ctx)) return false;
  // The frame must pass the whole codec once more, exactly as a peer would see it.
  auto bytes = Encode(m);
  if (!bytes) return false;
  bool decodes = Decode(*bytes).has_value();
  ::kiv::Wipe(*bytes);  // whatever the kind, the bytes may hold a bearer token
  if (!decodes) return false;
  const auto& i = p.input();
  const std::string& k = m.Kind();
  if (k == "unattended-preflight-init-v3") {
    auto [f, ok] = m.AsPreflightInit();
    return ok && i.Stage == "init" && f.Body == i.Request;
  }
  if (k == "unattended-preflight-ok-v3") {
    auto [f, ok] = m.AsPreflightOK();
    if (!ok || i.Stage != "ok") return false;
    const auto& v = f.Body.Value;
    return v.RequestID == i.Request.RequestID && v.ChannelID == i.ChannelID && v.Setup.HostID == i.Request.HostID &&
           v.Setup.Target == i.Request.Target && v.Setup.AttemptIDBase64 == i.Request.AttemptIDBase64 &&
           v.Setup.TransportPubBase64 == i.Request.TransportPubBase64 && v.Setup.Principal == i.Principal &&
           i.Deadline >= v.ExpiresAt;
  }
  if (i.Stage == "init" || i.Stage == "ok") return false;
  const auto& s = i.Setup->setup();  // present: the context is valid at every later stage
  if (k == "unattended-preflight-open-v3") {
    auto [f, ok] = m.AsPreflightOpen();
    return ok && i.Stage == "open" && i.Side == 2 && f.Body.Value.Setup == s && !f.Body.Value.Setup.TwoFactorRequired &&
           f.Body.Value.ChannelID == i.ChannelID;
  }
  const Result<std::string> digest = internal::SetupDigest64(s);  // a failed digest matches no text
  if (k == "unattended-host-metadata-v3") {
    auto [f, ok] = m.AsUnattendedMetadata();
    if (!ok || i.Stage != "metadata") return false;
    const auto& hp = f.Body.HostPayload;
    const auto& ap = hp.AccessPolicy;
    bool target = false;
    for (const auto& t : hp.Targets) target = target || t == s.Target;
    return f.Body.ContextDigestBase64 == i.ContextDigestBase64 && hp.HostID == s.HostID &&
           ap.PolicyRevision == s.PolicyRevision && ap.AssociationGeneration == s.AssociationGeneration &&
           ap.PasswordGeneration.value_or(0) == s.PasswordGeneration && ap.KdfSaltBase64.value_or("") == s.KDFSaltBase64 &&
           target;
  }
  if (k == "session-cancel-v3") {
    auto [f, ok] = m.AsSessionCancel();
    return ok && i.Stage == "cancel" && f.Body.SID == s.SID && digest == f.Body.AuthorizationDigestBase64;
  }
  if (k == "session-terminal-v3") {
    auto [f, ok] = m.AsSessionTerminal();
    const auto& v = f.Body.Value;
    return ok && i.Stage == "terminal" && v.SID == s.SID && v.HostID == s.HostID && v.ChannelID == i.ChannelID &&
           digest == v.AuthorizationDigestBase64;
  }
  if (k != i.Stage) return false;
  if (k == "pake-a") return PreflightFactor(m.AsFactorPakeA().first.Value, s);
  if (k == "pake-b") return PreflightFactor(m.AsFactorPakeB().first.Value, s);
  if (k == "confirm-a") return PreflightFactor(m.AsFactorConfirmA().first.Value, s);
  if (k == "confirm-b") return PreflightFactor(m.AsFactorConfirmB().first.Value, s);
  if (k == "challenge") {
    auto [f, ok] = m.AsFactorChallenge();
    if (!ok || !PreflightFactor(f.Value, s)) return false;
    const auto& c = f.Value.Context;
    if (!c.Unattended) return false;  // the host-code context has no password generation or salt
    const auto& u = *c.Unattended;
    return u.HostID == s.HostID && u.Principal == s.Principal && u.Target == s.Target &&
           digest == u.SessionAuthorizationDigestBase64 && u.PasswordGeneration == s.PasswordGeneration &&
           u.KdfSaltBase64 == s.KDFSaltBase64 && u.IssuedAt >= s.IssuedAt && u.ExpiresAt <= s.ExpiresAt;
  }
  return false;
}

// Whether a frame of kind k may come to a host proof at its stage, on its socket (and, once
// proving, on its channel): each kind belongs to one mode and one stage.
bool HostProofFits(std::string_view k, const HostProofInput& i, const FrameContext& ctx) {
  if (i.SocketIdentity != ctx.SocketIdentity) return false;
  if (i.Stage == "proving" && (!ctx.Channel.Assigned || ctx.Channel.ID != i.ChannelID)) return false;
  struct Row {
    std::string_view kind, mode, stage;
  };
  static constexpr Row kRows[] = {
      {"register-challenge-v3", "serve", "receiving"},       {"register-proof-v3", "serve", "proving"},
      {"control-auth-challenge-v3", "control", "receiving"}, {"control-auth-proof-v3", "control", "proving"},
      {"enrollment-register-challenge-v3", "enrollment", "receiving"},
      {"enrollment-register-proof-v3", "enrollment", "proving"},
  };
  for (const Row& r : kRows) {
    if (k == r.kind && i.Mode == r.mode && i.Stage == r.stage) return true;
  }
  return false;
}

bool HostProofCorrelate(const Message& m, const HostProofContext& p, const FrameContext& ctx) {
  const auto& i = p.input();
  const std::string& k = m.Kind();
  if (!HostProofFits(k, i, ctx)) return false;
  auto challenge_ok = [&](const auto& v) {
    return v.HostID == i.Bootstrap.input().HostID && v.Issuer == i.Issuer && v.Environment == i.Environment &&
           (i.ChannelID.empty() || v.ChannelID == i.ChannelID);
  };
  if (k == "register-challenge-v3") return challenge_ok(m.AsRegisterChallenge().first.Body.Value);
  if (k == "control-auth-challenge-v3") return challenge_ok(m.AsControlAuthChallenge().first.Body.Value);
  if (k == "enrollment-register-challenge-v3") return challenge_ok(m.AsEnrollmentChallenge().first.Body.Value);
  if (k == "register-proof-v3") {
    const auto& b = m.AsRegisterProof().first.Body;
    return i.RegisterChallenge && b.ChallengeDigest == i.ChallengeDigest &&
           b.PolicyStateDigest == i.RegisterChallenge->PolicyStateDigest &&
           (b.Capability == "ruzozar-session-auth-v3-unattended-v1" ||
            b.Capability == "ruzozar-session-auth-v3-unattended-stream-v1");
  }
  if (k == "control-auth-proof-v3") {
    const auto& b = m.AsControlAuthProof().first.Body;
    return b.ChallengeDigestBase64 == i.ChallengeDigest && b.Capability == "ruzozar-host-control-auth-v3";
  }
  const auto& b = m.AsEnrollmentProof().first.Body;
  return b.ChallengeDigest == i.ChallengeDigest && b.Capability == "ruzozar-enrollment-v3";
}

// The client's authentication: the first on a fresh socket, or a renewal by the principal it names.
bool ClientAuthRequestFits(const ClientAuthRequestContext& r, const FrameContext& ctx) {
  const auto& i = r.input();
  if (i.Mode == "initial") return ctx.Phase == 1;
  return i.Mode == "reauth" && ctx.Phase == 3 && ctx.Principal.Authenticated &&
         ctx.Principal.Principal == i.PriorPrincipal;
}

bool OpenLookupFits(const OpenLookup& l, const FrameContext& ctx) {
  const auto& i = l.input();
  const auto& h = i.Host.input();
  return i.Lookup == "unallocated" && h.SocketIdentity == ctx.SocketIdentity && h.ChannelID == ctx.Channel.ID;
}

bool ResumeCommon(const ResumeCandidate& c, const FrameContext& ctx) {
  const auto& i = c.input();
  return c.valid() && ctx.Phase == 3 && i.SocketIdentity == ctx.SocketIdentity && i.ChannelID == ctx.Channel.ID &&
         i.Principal == ctx.Principal.Principal;
}

bool Correlate(const Message& m, const FrameContext& ctx) {
  if (const auto* p = StateAs<PreflightContext>(ctx)) return PreflightCorrelate(m, *p, ctx);
  const std::string& k = m.Kind();
  if (k == "client-auth-ok-v3") {
    const auto* r = StateAs<ClientAuthReplyContext>(ctx);
    auto [f, ok] = m.AsClientAuthOK();
    if (!r || !ok) return false;
    const auto& i = r->input();
    const auto& v = f.Body.Value;
    return v.RequestID == i.RequestID && v.Principal == i.ExpectedPrincipal &&
           (i.InitialChannelAssignment || v.ChannelID == i.ExpectedChannelID) &&
           (i.Mode != "reauth" || v.Principal == i.PriorPrincipal);
  }
  if (k == "host-bootstrap-v3") {
    const auto* b = StateAs<HostBootstrapContext>(ctx);
    auto [f, ok] = m.AsHostBootstrap();
    if (!b || !ok) return false;
    const auto& i = b->input();
    auto pub = encoding::Base64UrlDecode(f.Body.ConnectorPubBase64);
    if (f.Body.RequestID != i.RequestID || f.Body.Scope != i.Scope || f.Body.HostID != i.HostID || !pub ||
        *pub != i.ConnectorPub) {
      return false;
    }
    if (i.Transition == "control-to-serve") {
      return ctx.Phase == 7 && i.ExistingHost && i.ExistingHost->input().SocketIdentity == ctx.SocketIdentity &&
             i.ExistingHost->input().ChannelID == ctx.Channel.ID;
    }
    return true;
  }
  if (k == "host-auth-ok-v3") {
    const auto* r = StateAs<HostAuthReplyContext>(ctx);
    auto [f, ok] = m.AsHostAuthOK();
    if (!r || !ok) return false;
    const auto& i = r->input();
    const auto& v = f.Body.Value;
    uint8_t phase = i.Scope == "serve" ? 4 : i.Scope == "control" ? 5 : 6;
    if (ctx.Phase != phase || v.Scope != i.Scope || v.RequestID != i.RequestID || v.HostID != i.HostID ||
        v.ChannelID != i.ChannelID || v.ChallengeDigestBase64 != i.ChallengeDigest ||
        i.SocketIdentity != ctx.SocketIdentity) {
      return false;
    }
    if (i.Scope == "serve") {
      return v.AssociationGeneration == i.AssociationGeneration && v.PolicyRevision == i.PolicyRevision &&
             v.PolicyStateDigestBase64 == i.PolicyStateDigest && v.HostCapabilityDigestBase64 == i.HostCapabilityDigest;
    }
    if (i.Scope == "control") return v.AssociationGeneration && *v.AssociationGeneration == i.AssociationGeneration;
    return !v.AssociationGeneration && !v.PolicyRevision && !v.PolicyStateDigestBase64 && !v.HostCapabilityDigestBase64;
  }
  if (k == "connect-init-v3" || k == "connect-ok-v3") {
    const auto* p = StateAs<PendingConnect>(ctx);
    if (!p) return false;
    const auto& i = p->input();
    if (i.SocketIdentity != ctx.SocketIdentity || i.Principal != ctx.Principal.Principal ||
        i.ChannelID != ctx.Channel.ID) {
      return false;
    }
    if (k == "connect-init-v3") {
      auto [f, ok] = m.AsConnectInit();
      return ok && f.Value == i.Request;
    }
    return true;
  }
  if (k == "lease-renew-ok-v3") {
    const auto* p = StateAs<PendingRenew>(ctx);
    auto [f, ok] = m.AsLeaseRenewOK();
    if (!p || !ok) return false;
    const auto& i = p->input();
    const auto& o = i.Owned.input();
    const auto& v = f.Body.Value;
    return OwnedCommon(i.Owned, ctx) && v.SID == o.SID && v.ChannelID == o.ChannelID && v.ReqID == i.ReqID &&
           v.AuthorizationDigestBase64 == i.RequestDigest;
  }
  if (k == "session-terminal-v3" && StateAs<OwnedSession>(ctx) != nullptr) {
    const auto* o = StateAs<OwnedSession>(ctx);
    auto [f, ok] = m.AsSessionTerminal();
    if (!ok) return false;
    const auto& i = o->input();
    const auto& v = f.Body.Value;
    return OwnedCommon(*o, ctx) && v.SID == i.SID && v.HostID == i.HostID && v.ChannelID == i.ChannelID &&
           v.AuthorizationDigestBase64 == i.AuthorizationDigest;
  }
  if (k == "host-channel-invalidated-v3") {
    const auto* h = StateAs<HostInvalidationContext>(ctx);
    auto [f, ok] = m.AsHostChannelInvalidated();
    if (!h || !ok) return false;
    const auto& s = h->host().input();
    const auto& v = f.Body.Value;
    uint8_t phase = s.Scope == "serve" ? 8 : s.Scope == "control" ? 7 : 0;
    return ctx.Phase == phase && s.SocketIdentity == ctx.SocketIdentity && v.ChannelID == s.ChannelID &&
           v.HostID == s.HostID && v.AssociationGeneration == s.AssociationGeneration;
  }
  if (k == "wire-error-v3") {
    const auto* w = StateAs<PendingWireError>(ctx);
    auto [f, ok] = m.AsWireError();
    return w && ok && w->input().SocketIdentity == ctx.SocketIdentity && WireErrorMatches(f.Body, *w, ctx);
  }
  if (k == "register-challenge-v3" || k == "register-proof-v3" || k == "control-auth-challenge-v3" ||
      k == "control-auth-proof-v3" || k == "enrollment-register-challenge-v3" || k == "enrollment-register-proof-v3") {
    const auto* p = StateAs<HostProofContext>(ctx);
    return p && HostProofCorrelate(m, *p, ctx);
  }
  if (k == "client-auth-v3") {
    const auto* r = StateAs<ClientAuthRequestContext>(ctx);
    auto [f, ok] = m.AsClientAuth();
    return r && ok && f.Body.RequestID == r->input().RequestID && ClientAuthRequestFits(*r, ctx);
  }
  if (k == "session-open-v3") {
    const auto* l = StateAs<OpenLookup>(ctx);
    auto [f, ok] = m.AsSessionOpen();
    return l && ok && OpenLookupFits(*l, ctx) && f.Value.SID == l->input().QueriedSID;
  }
  if (k == "resume-init-v3") {
    const auto* c = StateAs<ResumeCandidate>(ctx);
    auto [f, ok] = m.AsResumeInit();
    return c && ok && ResumeCommon(*c, ctx) && f.Body.SID == c->input().SID &&
           f.Body.AuthorizationDigestBase64 == c->input().AuthorizationDigest;
  }
  if (k == "resume-challenge-v3" || k == "resume-proof-v3" || k == "resume-ok-v3") {
    const auto* p = StateAs<PendingResume>(ctx);
    if (!p || !ResumeCommon(p->input().Candidate, ctx)) return false;
    const auto& i = p->input();
    const auto& c = i.Candidate.input();
    if (k == "resume-challenge-v3") {
      auto [f, ok] = m.AsResumeChallenge();
      const auto& v = f.Body.Value;
      return ok && i.Stage == "awaiting" && v.SID == c.SID && v.AuthorizationDigestBase64 == c.AuthorizationDigest &&
             v.ChannelID == c.ChannelID;
    }
    if (k == "resume-proof-v3") {
      auto [f, ok] = m.AsResumeProof();
      return ok && i.Stage == "outstanding" && f.Value.SID == c.SID && f.Value.ChallengeDigestBase64 == i.ChallengeDigest;
    }
    auto [f, ok] = m.AsResumeOK();
    return ok && i.Stage == "proof-submitted" && f.Value.SID == c.SID;
  }
  if (k == "session-terminal-v3") {
    if (const auto* t = StateAs<ResumeTerminalContext>(ctx)) {
      auto [f, ok] = m.AsSessionTerminal();
      const auto& c = t->candidate().input();
      const auto& v = f.Body.Value;
      return ok && ResumeCommon(t->candidate(), ctx) && v.SID == c.SID && v.HostID == c.HostID &&
             v.ChannelID == c.ChannelID && v.AuthorizationDigestBase64 == c.AuthorizationDigest;
    }
  }
  const auto* o = StateAs<OwnedSession>(ctx);
  return o && OwnedCommon(*o, ctx) && OwnedMessageMatches(m, *o);
}

}  // namespace

Status ValidateContext(const Message& m, const FrameContext& ctx) {
  auto fail = [](std::string_view code) { return Fail(MakeWireError(kStageContext, code)); };
  if (m.Empty() || ctx.Side < 1 || ctx.Side > 4 || ctx.Phase < 1 || ctx.Phase > 9 || ctx.SocketIdentity.empty() ||
      !ValidCorrelation(ctx.State)) {
    return fail("INVALID_CONTEXT");
  }
  if (!DirectionPhase(m.Kind(), ctx.Side, ctx.Phase)) return fail("DIRECTION_PHASE");
  if (!CommonMatches(ctx)) return fail("COMMON");
  if (!Correlate(m, ctx)) return fail("CORRELATION");
  return Ok();
}


// ---- correlation of the generic document, before construction ----

namespace internal {
namespace {

const json::Value* Member(const json::Value& obj, std::string_view name) {
  return obj.is_object() ? obj.Find(name) : nullptr;
}

// A text member's string; the empty text when it is absent or not a string.
std::string_view Txt(const json::Value& obj, std::string_view name) {
  const json::Value* m = Member(obj, name);
  const std::string* s = m != nullptr ? m->if_string() : nullptr;
  return s != nullptr ? std::string_view(*s) : std::string_view();
}

// A number member as a signed 64-bit integer; 0 when it is absent, not a number or out of range.
int64_t Num(const json::Value& obj, std::string_view name) {
  const json::Value* m = Member(obj, name);
  if (m == nullptr || !m->is_number()) return 0;
  auto n = m->ToInt64();
  return n ? *n : 0;
}

bool NumIs(const json::Value& obj, std::string_view name, uint64_t want) {
  const int64_t n = Num(obj, name);
  return n >= 0 && static_cast<uint64_t>(n) == want;
}

bool IsNull(const json::Value& obj, std::string_view name) {
  const json::Value* m = Member(obj, name);
  return m == nullptr || m->is_null();
}

// The three objects a rule reads.
struct Doc {
  const json::Value& frame;
  const json::Value* body;
  const json::Value& value;
};
Doc Objects(const json::Value& frame) {
  const json::Value* body = Member(frame, "body");
  if (body != nullptr && !body->is_object()) body = nullptr;
  const json::Value* value = body != nullptr ? Member(*body, "value") : nullptr;
  if (value != nullptr && !value->is_object()) value = nullptr;
  return Doc{frame, body, value != nullptr ? *value : frame};
}
const json::Value& BodyOrEmpty(const Doc& d) {
  static const json::Value empty;
  return d.body != nullptr ? *d.body : empty;
}

bool HostProofDocument(std::string_view k, const Doc& d, const HostProofContext& p, const FrameContext& ctx) {
  const auto& i = p.input();
  if (!HostProofFits(k, i, ctx)) return false;
  const json::Value& body = BodyOrEmpty(d);
  if (k == "register-challenge-v3" || k == "control-auth-challenge-v3" || k == "enrollment-register-challenge-v3") {
    return Txt(d.value, "hostId") == i.Bootstrap.input().HostID && Txt(d.value, "issuer") == i.Issuer &&
           Txt(d.value, "environment") == i.Environment &&
           (i.ChannelID.empty() || Txt(d.value, "channelId") == i.ChannelID);
  }
  if (k == "register-proof-v3") {
    const std::string_view cap = Txt(body, "capability");
    return i.RegisterChallenge && Txt(body, "challengeDigest") == i.ChallengeDigest &&
           Txt(body, "policyStateDigest") == i.RegisterChallenge->PolicyStateDigest &&
           (cap == "ruzozar-session-auth-v3-unattended-v1" || cap == "ruzozar-session-auth-v3-unattended-stream-v1");
  }
  if (k == "control-auth-proof-v3") {
    return Txt(body, "challengeDigestBase64") == i.ChallengeDigest &&
           Txt(body, "capability") == "ruzozar-host-control-auth-v3";
  }
  return Txt(body, "challengeDigest") == i.ChallengeDigest && Txt(body, "capability") == "ruzozar-enrollment-v3";
}

bool HostAuthOKDocument(const Doc& d, const HostAuthReplyContext& r, const FrameContext& ctx) {
  const auto& i = r.input();
  const bool phase = (i.Scope == "serve" && ctx.Phase == 4) || (i.Scope == "control" && ctx.Phase == 5) ||
                     (i.Scope == "enrollment" && ctx.Phase == 6);
  const json::Value& v = d.value;
  if (!phase || i.SocketIdentity != ctx.SocketIdentity || Txt(v, "scope") != i.Scope ||
      Txt(v, "requestId") != i.RequestID || Txt(v, "hostId") != i.HostID || Txt(v, "channelId") != i.ChannelID ||
      Txt(v, "challengeDigestBase64") != i.ChallengeDigest) {
    return false;
  }
  const bool generation =
      i.Scope == "enrollment" ? IsNull(v, "associationGeneration") : NumIs(v, "associationGeneration", i.AssociationGeneration);
  if (!generation) return false;
  if (i.Scope == "serve") {
    return NumIs(v, "policyRevision", i.PolicyRevision) && Txt(v, "policyStateDigestBase64") == i.PolicyStateDigest &&
           Txt(v, "hostCapabilityDigestBase64") == i.HostCapabilityDigest;
  }
  return IsNull(v, "policyRevision") && IsNull(v, "policyStateDigestBase64") && IsNull(v, "hostCapabilityDigestBase64");
}

bool HostBootstrapDocument(const Doc& d, const HostBootstrapContext& b, const FrameContext& ctx) {
  const auto& i = b.input();
  const json::Value& body = BodyOrEmpty(d);
  if (Txt(body, "requestId") != i.RequestID || Txt(body, "scope") != i.Scope || Txt(body, "hostId") != i.HostID) {
    return false;
  }
  auto pub = encoding::Base64UrlDecode(Txt(body, "connectorPubBase64"));
  if (!pub || pub->size() != 32 || *pub != i.ConnectorPub) return false;
  if (i.Transition == "control-to-serve") {
    return ctx.Phase == 7 && i.ExistingHost && i.ExistingHost->input().SocketIdentity == ctx.SocketIdentity &&
           i.ExistingHost->input().ChannelID == ctx.Channel.ID;
  }
  return true;
}

bool InvalidatedDocument(const Doc& d, const HostInvalidationContext& h, const FrameContext& ctx) {
  const auto& s = h.host().input();
  const bool phase = (s.Scope == "serve" && ctx.Phase == 8) || (s.Scope == "control" && ctx.Phase == 7);
  const json::Value* channel = Member(d.value, "channelId");
  return phase && s.SocketIdentity == ctx.SocketIdentity && channel != nullptr && channel->is_string() &&
         *channel->if_string() == s.ChannelID && Txt(d.value, "hostId") == s.HostID &&
         NumIs(d.value, "associationGeneration", s.AssociationGeneration);
}

bool ConnectDocument(std::string_view k, const Doc& d, const PendingConnect& p, const FrameContext& ctx) {
  const auto& i = p.input();
  if (i.SocketIdentity != ctx.SocketIdentity || i.Principal != ctx.Principal.Principal ||
      i.ChannelID != ctx.Channel.ID) {
    return false;
  }
  if (k == "connect-ok-v3") return true;
  return Txt(d.frame, "hostId") == i.Request.HostID && Txt(d.frame, "target") == i.Request.Target &&
         Txt(d.frame, "attemptIdBase64") == i.Request.AttemptIDBase64 &&
         Txt(d.frame, "transportPubBase64") == i.Request.TransportPubBase64;
}

bool IsHostProofKind(std::string_view k) {
  return k == "register-challenge-v3" || k == "control-auth-challenge-v3" || k == "enrollment-register-challenge-v3" ||
         k == "register-proof-v3" || k == "control-auth-proof-v3" || k == "enrollment-register-proof-v3";
}

}  // namespace

bool wireErrorDocumentMatches(const json::Value& body, const PendingWireError& pending, const FrameContext& ctx) {
  const auto& i = pending.input();
  const std::string_view code = Txt(body, "code");
  if (code == "invalid-frame") return false;
  const json::Value* request = Member(body, "requestId");
  const bool no_request = request == nullptr || request->is_null();
  const bool request_is = request != nullptr && request->is_string() && *request->if_string() == i.RequestID;
  auto code_in = [code](std::initializer_list<std::string_view> codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  };
  if (i.Variant == "connect") {
    return ctx.Phase == 3 && ctx.Side == 3 && no_request &&
           code_in({"not-found", "rate-limited", "unavailable", "update-required"});
  }
  if (i.Variant == "client-auth") {
    return ctx.Phase == 2 && ctx.Side == 3 && request_is &&
           code_in({"auth-refused", "rate-limited", "unavailable", "update-required"});
  }
  if (i.Variant == "host-bootstrap") {
    return (ctx.Phase == 4 || ctx.Phase == 5 || ctx.Phase == 6) && ctx.Side == 4 && request_is &&
           code_in({"registration-refused", "rate-limited", "unavailable", "update-required"});
  }
  if (i.Variant == "unsupported-open") {
    const uint8_t side = i.Recipient == "client" ? 3 : i.Recipient == "host" ? 4 : 0;
    return ctx.Phase == 1 && side != 0 && ctx.Side == side && no_request && code == "update-required";
  }
  return false;
}

bool ownedDocumentMatches(std::string_view k, const json::Value& frame, const OwnedSession& owned) {
  const auto& o = owned.input();
  if (k == "access-device-challenge-v3" || k == "access-device-proof-v3" || k == "access-device-authorized-v3") {
    return o.Phase == 2 && Txt(frame, "sid") == o.SID && Txt(frame, "hostId") == o.HostID &&
           Txt(frame, "principal") == o.Principal && Txt(frame, "target") == o.Target &&
           Txt(frame, "attemptIdBase64") == o.AttemptID && NumIs(frame, "gen", o.Gen) &&
           Txt(frame, "authorizationDigestBase64") == o.AuthorizationDigest;
  }
  std::string_view sid = Txt(frame, "sid");
  bool negotiating_only = false;
  bool ok = true;
  if (k == "pake-a" || k == "pake-b" || k == "confirm-a" || k == "confirm-b" || k == "challenge") {
    negotiating_only = true;
    ok = Txt(frame, "attemptIdBase64") == o.AttemptID && Txt(frame, "purpose") == o.Purpose;
    if (k == "challenge") {
      const json::Value* c = Member(frame, "context");
      static const json::Value empty;
      const json::Value& context = c != nullptr && c->is_object() ? *c : empty;
      ok = ok && Txt(context, "hostId") == o.HostID && Txt(context, "principal") == o.Principal &&
           Txt(context, "target") == o.Target &&
           Txt(context, "sessionAuthorizationDigestBase64") == o.AuthorizationDigest;
    }
  } else if (k == "offer-v3" || k == "answer-v3") {
    negotiating_only = true;
    const json::Value* transcript = Member(frame, "transcript");
    const json::Value* c = transcript != nullptr ? Member(*transcript, "c") : nullptr;
    ok = NumIs(frame, "gen", o.Gen) && c != nullptr && Txt(*c, "proto") == o.Proto;
  } else if (k == "recreate-v3" || k == "lease-renew-v3") {
    ok = Txt(frame, "authorizationDigestBase64") == o.AuthorizationDigest;
  } else if (k == "session-cancel-v3") {
    const json::Value* body = Member(frame, "body");
    static const json::Value empty;
    const json::Value& b = body != nullptr && body->is_object() ? *body : empty;
    sid = Txt(b, "sid");
    ok = Txt(b, "authorizationDigestBase64") == o.AuthorizationDigest;
  } else if (k != "candidate-v3") {
    return false;
  }
  return ok && sid == o.SID && (!negotiating_only || o.Phase == 2);
}

bool correlateDocument(std::string_view k, const json::Value& doc, const FrameContext& ctx) {
  // A preflight context is judged by the preflight's own correlation over the frame (DecodeFor).
  if (StateAs<PreflightContext>(ctx) != nullptr) return false;
  const Doc d = Objects(doc);
  if (k == "wire-error-v3") {
    const auto* w = StateAs<PendingWireError>(ctx);
    return w && w->input().SocketIdentity == ctx.SocketIdentity && wireErrorDocumentMatches(BodyOrEmpty(d), *w, ctx);
  }
  if (k == "client-auth-ok-v3") {
    const auto* r = StateAs<ClientAuthReplyContext>(ctx);
    if (!r) return false;
    const auto& i = r->input();
    return Txt(d.value, "requestId") == i.RequestID && Txt(d.value, "principal") == i.ExpectedPrincipal &&
           (i.InitialChannelAssignment || Txt(d.value, "channelId") == i.ExpectedChannelID) &&
           (i.Mode != "reauth" || Txt(d.value, "principal") == i.PriorPrincipal);
  }
  if (k == "host-bootstrap-v3") {
    const auto* b = StateAs<HostBootstrapContext>(ctx);
    return b && HostBootstrapDocument(d, *b, ctx);
  }
  if (IsHostProofKind(k)) {
    const auto* p = StateAs<HostProofContext>(ctx);
    return p && HostProofDocument(k, d, *p, ctx);
  }
  if (k == "host-auth-ok-v3") {
    const auto* r = StateAs<HostAuthReplyContext>(ctx);
    return r && HostAuthOKDocument(d, *r, ctx);
  }
  if (k == "host-channel-invalidated-v3") {
    const auto* h = StateAs<HostInvalidationContext>(ctx);
    return h && InvalidatedDocument(d, *h, ctx);
  }
  if (k == "connect-ok-v3" || k == "connect-init-v3") {
    const auto* p = StateAs<PendingConnect>(ctx);
    return p && ConnectDocument(k, d, *p, ctx);
  }
  if (k == "lease-renew-ok-v3") {
    const auto* p = StateAs<PendingRenew>(ctx);
    if (!p) return false;
    const auto& i = p->input();
    const auto& o = i.Owned.input();
    return OwnedCommon(i.Owned, ctx) && Txt(d.value, "sid") == o.SID && Txt(d.value, "channelId") == o.ChannelID &&
           Txt(d.value, "reqId") == i.ReqID && Txt(d.value, "authorizationDigestBase64") == i.RequestDigest;
  }
  if (k == "client-auth-v3") {
    const auto* r = StateAs<ClientAuthRequestContext>(ctx);
    return r && Txt(BodyOrEmpty(d), "requestId") == r->input().RequestID && ClientAuthRequestFits(*r, ctx);
  }
  if (k == "session-open-v3") {
    const auto* l = StateAs<OpenLookup>(ctx);
    return l && OpenLookupFits(*l, ctx) && Txt(d.frame, "sid") == l->input().QueriedSID;
  }
  if (k == "resume-init-v3") {
    const auto* c = StateAs<ResumeCandidate>(ctx);
    return c && ResumeCommon(*c, ctx) && Txt(BodyOrEmpty(d), "sid") == c->input().SID &&
           Txt(BodyOrEmpty(d), "authorizationDigestBase64") == c->input().AuthorizationDigest;
  }
  if (k == "resume-challenge-v3" || k == "resume-proof-v3" || k == "resume-ok-v3") {
    const auto* p = StateAs<PendingResume>(ctx);
    if (!p || !ResumeCommon(p->input().Candidate, ctx)) return false;
    const auto& i = p->input();
    const auto& c = i.Candidate.input();
    if (k == "resume-challenge-v3") {
      return i.Stage == "awaiting" && Txt(d.value, "sid") == c.SID &&
             Txt(d.value, "authorizationDigestBase64") == c.AuthorizationDigest &&
             Txt(d.value, "channelId") == c.ChannelID;
    }
    if (k == "resume-proof-v3") {
      return i.Stage == "outstanding" && Txt(d.frame, "sid") == c.SID &&
             Txt(d.frame, "challengeDigestBase64") == i.ChallengeDigest;
    }
    return i.Stage == "proof-submitted" && Txt(d.frame, "sid") == c.SID;
  }
  if (k == "session-terminal-v3") {
    if (const auto* t = StateAs<ResumeTerminalContext>(ctx)) {
      const auto& c = t->candidate().input();
      return ResumeCommon(t->candidate(), ctx) && Txt(d.value, "sid") == c.SID && Txt(d.value, "hostId") == c.HostID &&
             Txt(d.value, "channelId") == c.ChannelID &&
             Txt(d.value, "authorizationDigestBase64") == c.AuthorizationDigest;
    }
  }
  const auto* o = StateAs<OwnedSession>(ctx);
  if (!o || !OwnedCommon(*o, ctx)) return false;
  if (k == "session-terminal-v3") {
    const auto& i = o->input();
    return Txt(d.value, "sid") == i.SID && Txt(d.value, "hostId") == i.HostID &&
           Txt(d.value, "channelId") == i.ChannelID && Txt(d.value, "authorizationDigestBase64") == i.AuthorizationDigest;
  }
  return ownedDocumentMatches(k, doc, *o);
}

}  // namespace internal

namespace {
// DecodeFor's own copies of the frame and of its document: the frame may hold a bearer token.
struct WipedFrame {
  std::string bytes;
  ~WipedFrame() { ::kiv::Wipe(bytes); }
};
struct WipedDocument {
  json::Value value;
  ~WipedDocument() { json::WipeTexts(value); }
};
}  // namespace

Result<Message> DecodeFor(std::string_view frame, const FrameContext& ctx) {
  if (frame.size() > kMaxFrameBytes) return Fail(MakeWireError(kStageRaw, "FRAME_TOO_LARGE"));
  WipedFrame owned{std::string(frame)};
  auto kind = internal::Preflight(owned.bytes);
  if (!kind) return Fail(kind.error());
  if (ctx.Side < 1 || ctx.Side > 4 || ctx.Phase < 1 || ctx.Phase > 9 || ctx.SocketIdentity.empty() ||
      !ValidCorrelation(ctx.State) || !DirectionPhase(*kind, ctx.Side, ctx.Phase) || !CommonMatches(ctx)) {
    return Fail(MakeWireError(kStageContext, "DIRECTION_PHASE"));
  }
  if (const auto* p = StateAs<PreflightContext>(ctx)) {
    // Under a preflight context every kind is judged by the preflight's own correlation, which
    // reads the frame as the peer would: a frame it cannot read does not belong to the exchange.
    auto typed = internal::DecodeKind(*kind, owned.bytes);
    if (!typed) return Fail(MakeWireError(kStageContext, "CORRELATION"));
    Message m = internal::MessageAccess::Make(std::move(*kind), std::move(*typed));
    if (!PreflightCorrelate(m, *p, ctx)) return Fail(MakeWireError(kStageContext, "CORRELATION"));
    if (Status s = ValidateContext(m, ctx); !s) return Fail(s.error());
    return m;
  }
  {
    auto doc = internal::StrictValue(owned.bytes);
    if (!doc) return Fail(MakeWireError(kStageSchema, "INVALID_BRANCH"));
    WipedDocument held{std::move(*doc)};
    if (!internal::correlateDocument(*kind, held.value, ctx)) {
      return Fail(MakeWireError(kStageContext, "CORRELATION"));
    }
  }
  auto payload = internal::DecodeKind(*kind, owned.bytes);
  if (!payload) return Fail(MakeWireError(kStageSchema, "INVALID_BRANCH"));
  Message m = internal::MessageAccess::Make(std::move(*kind), std::move(*payload));
  if (Status s = ValidateContext(m, ctx); !s) return Fail(s.error());
  return m;
}

}  // namespace kiv::p2p::ruzozarwirev3
