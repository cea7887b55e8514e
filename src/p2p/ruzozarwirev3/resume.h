// The client's state of one session resume on a new signalling socket: resume-init-v3, the
// service-signed resume-challenge-v3, the client's resume-proof-v3 and resume-ok-v3.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "p2p/ruzozarwirev3/message.h"
#include "p2p/ruzozarwirev3/session.h"
#include "p2p/ruzozarwirev3/signing.h"

namespace kiv::p2p::ruzozarwirev3 {

struct ClientResumeInput {
  LeaseObservation Lease;
  Bytes TransportPub;
  std::string OldClientSocket, OldClientChannel, NewClientSocket, NewClientChannel;
  bool HaveLease = false;
  uint64_t Deadline = 0;
};

// The phases of a client resume. Each has one text, the one the resume's state names it by.
enum class ResumePhase : uint8_t {
  kNone,            // "": the zero state, no resume
  kAwaiting,        // "awaiting": resume-init-v3 goes out, the service's challenge is awaited
  kOutstanding,     // "outstanding": the challenge was verified, the proof is outstanding
  kProofSubmitted,  // "proof-submitted": the proof went out, resume-ok-v3 is awaited
};

std::string_view ResumePhaseText(ResumePhase phase);
// The resume's one transition function: the phase that follows, or none after the last (the
// caller ends the resume) and for the zero state. The resume never moves backwards.
std::optional<ResumePhase> NextResumePhase(ResumePhase phase);
// Whether a phase accepts a frame of the kind: resume-init-v3 and resume-challenge-v3 while
// awaiting, resume-proof-v3 while outstanding, resume-ok-v3 once the proof was submitted.
bool ResumePhaseAccepts(ResumePhase phase, std::string_view kind);

struct SubmittedResumeProof;

class ClientResume {
 public:
  ClientResume() = default;
  const ClientResumeInput& input() const { return in_; }
  std::string_view phase() const { return ResumePhaseText(phase_); }
  bool valid() const;
  bool live(const CheckedTime& now) const;

 private:
  friend Result<ClientResume> NewClientResume(ClientResumeInput in);
  friend Result<ClientResume> VerifyClientResumeChallenge(const Message&, std::string_view, std::string_view,
                                                          const ClientResume&, std::string_view, const ServerPins&,
                                                          const CheckedTime&);
  friend Result<Bytes> ClientResumeProofBytes(const CheckedTime&, const ClientResume&);
  friend Result<SubmittedResumeProof> SubmitClientResumeProof(std::string_view, const CheckedTime&, const ClientResume&);
  friend Status ValidateClientResume(const Message&, std::string_view, std::string_view, const ClientResume&,
                                     std::string_view, const CheckedTime&);
  bool ChallengeLive(const CheckedTime& now) const;

  ClientResumeInput in_;
  ResumePhase phase_ = ResumePhase::kNone;
  std::optional<ResumeChallengeV3> challenge_;
  std::string challenge_digest_;
};

// In phase "awaiting", or "invalid client resume".
Result<ClientResume> NewClientResume(ClientResumeInput in);
Status ValidateClientResume(const Message& m, std::string_view socket, std::string_view channel,
                            const ClientResume& state, std::string_view principal, const CheckedTime& now);
Result<ClientResume> VerifyClientResumeChallenge(const Message& m, std::string_view socket, std::string_view channel,
                                                 const ClientResume& state, std::string_view principal,
                                                 const ServerPins& pins, const CheckedTime& now);
// The 83 bytes the client signs with its transport key.
Result<Bytes> ClientResumeProofBytes(const CheckedTime& now, const ClientResume& state);
// The resume-proof-v3 message and the state in phase "proof-submitted".
struct SubmittedResumeProof {
  Message proof;
  ClientResume state;
};
Result<SubmittedResumeProof> SubmitClientResumeProof(std::string_view signature, const CheckedTime& now,
                                                     const ClientResume& state);

}  // namespace kiv::p2p::ruzozarwirev3
