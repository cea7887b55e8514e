#include "p2p/ruzozarwirev3/resume.h"

#include <array>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/ruzozarwirev3/wire_error.h"

namespace kiv::p2p::ruzozarwirev3 {

namespace {
bool AllZero(ByteView b) {
  for (std::byte x : b) {
    if (x != std::byte{0}) return false;
  }
  return true;
}
tl::unexpected<Error> Rejected(std::string_view stage, std::string_view code) {
  return Fail(MakeWireError(stage, code));
}

struct ResumePhaseEntry {
  ResumePhase phase;
  std::string_view text;
  std::array<std::string_view, 2> accepts;  // the frame kinds; an empty slot accepts none
  std::optional<ResumePhase> next;
};

// In the order of the enumeration.
constexpr std::array<ResumePhaseEntry, 4> kResumePhases = {{
    {ResumePhase::kNone, "", {}, std::nullopt},
    {ResumePhase::kAwaiting, "awaiting", {"resume-init-v3", "resume-challenge-v3"}, ResumePhase::kOutstanding},
    {ResumePhase::kOutstanding, "outstanding", {"resume-proof-v3", ""}, ResumePhase::kProofSubmitted},
    {ResumePhase::kProofSubmitted, "proof-submitted", {"resume-ok-v3", ""}, std::nullopt},
}};

constexpr bool ResumePhasesInOrder() {
  for (size_t i = 0; i < kResumePhases.size(); ++i) {
    if (static_cast<size_t>(kResumePhases[i].phase) != i) return false;
  }
  return true;
}
static_assert(ResumePhasesInOrder());

const ResumePhaseEntry& EntryOf(ResumePhase phase) { return kResumePhases[static_cast<size_t>(phase)]; }
}  // namespace

std::string_view ResumePhaseText(ResumePhase phase) { return EntryOf(phase).text; }

std::optional<ResumePhase> NextResumePhase(ResumePhase phase) { return EntryOf(phase).next; }

bool ResumePhaseAccepts(ResumePhase phase, std::string_view kind) {
  if (kind.empty()) return false;
  for (std::string_view k : EntryOf(phase).accepts) {
    if (k == kind) return true;
  }
  return false;
}

bool ClientResume::valid() const {
  const auto& i = in_;
  return i.HaveLease && ValidLeaseObservation(i.Lease) && i.TransportPub.size() == 32 && !AllZero(i.TransportPub) &&
         encoding::Base64UrlEncode(i.TransportPub) == i.Lease.Authorization.TransportPubBase64 &&
         !i.OldClientSocket.empty() && !i.NewClientSocket.empty() && i.OldClientSocket != i.NewClientSocket &&
         ValidB64(i.OldClientChannel, 16) && ValidB64(i.NewClientChannel, 16) &&
         i.OldClientChannel != i.NewClientChannel && i.Deadline != 0 && i.Deadline <= i.Lease.Exp &&
         phase_ != ResumePhase::kNone;
}

bool ClientResume::live(const CheckedTime& now) const {
  return valid() && now.Valid && now.Seconds < in_.Deadline && now.Seconds < in_.Lease.Exp;
}

bool ClientResume::ChallengeLive(const CheckedTime& now) const {
  return challenge_ && Live(now, challenge_->IssuedAt, challenge_->ExpiresAt);
}

Result<ClientResume> NewClientResume(ClientResumeInput in) {
  static const Error e = Error::New("invalid client resume");
  ClientResume r;
  r.in_ = std::move(in);
  r.phase_ = ResumePhase::kAwaiting;
  if (!r.valid()) return Fail(e);
  return r;
}

Status ValidateClientResume(const Message& m, std::string_view socket, std::string_view channel,
                            const ClientResume& state, std::string_view principal, const CheckedTime& now) {
  auto bytes = Encode(m);
  if (!bytes) return Fail(bytes.error());
  auto decoded = Decode(*bytes);
  if (!decoded) return Fail(decoded.error());
  const auto& i = state.in_;
  if (!state.live(now) || socket != i.NewClientSocket || channel != i.NewClientChannel ||
      principal != i.Lease.Principal) {
    return Rejected(kStageContext, "CLIENT_RESUME");
  }
  const std::string& k = m.Kind();
  bool ok = false;
  if (k == "resume-init-v3") {
    auto [f, has] = m.AsResumeInit();
    ok = has && ResumePhaseAccepts(state.phase_, k) && f.Body.SID == i.Lease.SID &&
         f.Body.AuthorizationDigestBase64 == i.Lease.AuthorizationDigest;
  } else if (k == "resume-challenge-v3") {
    auto [f, has] = m.AsResumeChallenge();
    ok = has && ResumePhaseAccepts(state.phase_, k) && f.Body.Value.SID == i.Lease.SID &&
         f.Body.Value.AuthorizationDigestBase64 == i.Lease.AuthorizationDigest;
  } else if (k == "resume-proof-v3") {
    auto [f, has] = m.AsResumeProof();
    ok = has && ResumePhaseAccepts(state.phase_, k) && state.ChallengeLive(now) && f.Value.SID == i.Lease.SID &&
         f.Value.ChallengeDigestBase64 == state.challenge_digest_;
  } else if (k == "resume-ok-v3") {
    auto [f, has] = m.AsResumeOK();
    ok = has && ResumePhaseAccepts(state.phase_, k) && state.ChallengeLive(now) && f.Value.SID == i.Lease.SID;
  }
  if (!ok) return Rejected(kStageContext, "CLIENT_RESUME_PHASE");
  return Ok();
}

Result<ClientResume> VerifyClientResumeChallenge(const Message& m, std::string_view socket, std::string_view channel,
                                                 const ClientResume& state, std::string_view principal,
                                                 const ServerPins& pins, const CheckedTime& now) {
  if (auto s = ValidateClientResume(m, socket, channel, state, principal, now); !s) return Fail(s.error());
  auto [frame, has] = m.AsResumeChallenge();
  const auto& v = frame.Body.Value;
  if (!has || v.ChannelID != state.in_.NewClientChannel || !Live(now, v.IssuedAt, v.ExpiresAt)) {
    return Rejected(kStageSignature, "EXPECTATION");
  }
  auto bytes = ResumeChallengeBytes(v);
  if (!bytes) return Fail(bytes.error());
  if (auto s = VerifyPinned(*bytes, frame.Body.Kid, frame.Body.SigBase64, pins); !s) return Fail(s.error());
  auto digest = ResumeChallengeDigest(v);
  if (!digest) return Fail(digest.error());
  std::optional<ResumePhase> to = NextResumePhase(state.phase_);
  if (!to) return Rejected(kStageContext, "CLIENT_RESUME_PHASE");
  ClientResume next = state;
  next.phase_ = *to;
  next.challenge_ = v;
  next.challenge_digest_ = encoding::Base64UrlEncode(*digest);
  return next;
}

Result<Bytes> ClientResumeProofBytes(const CheckedTime& now, const ClientResume& state) {
  if (!state.live(now) || !ResumePhaseAccepts(state.phase_, "resume-proof-v3") || !state.ChallengeLive(now)) {
    return Rejected(kStageContext, "CLIENT_RESUME_PHASE");
  }
  return ResumeProofBytes({3, "resume-proof-v3", state.in_.Lease.SID, state.challenge_digest_, std::string(86, 'A')});
}

Result<SubmittedResumeProof> SubmitClientResumeProof(std::string_view signature, const CheckedTime& now,
                                                     const ClientResume& state) {
  auto bytes = ClientResumeProofBytes(now, state);
  auto sig = encoding::Base64UrlDecode(signature);
  if (!bytes || !sig || !crypto::Ed25519Verify(state.in_.TransportPub, *bytes, *sig)) {
    return Rejected(kStageSignature, "PROOF");
  }
  auto msg = NewResumeProof({3, "resume-proof-v3", state.in_.Lease.SID, state.challenge_digest_, std::string(signature)});
  if (!msg) return Fail(msg.error());
  std::optional<ResumePhase> to = NextResumePhase(state.phase_);
  if (!to) return Rejected(kStageContext, "CLIENT_RESUME_PHASE");
  ClientResume next = state;
  next.phase_ = *to;
  return SubmittedResumeProof{std::move(*msg), std::move(next)};
}

}  // namespace kiv::p2p::ruzozarwirev3
