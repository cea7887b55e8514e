// The client's state of one session resume on a new signalling socket: resume-init-v3, the
// service-signed resume-challenge-v3, the client's resume-proof-v3 and resume-ok-v3.
#pragma once

#include <optional>
#include <string>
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

struct SubmittedResumeProof;

class ClientResume {
 public:
  ClientResume() = default;
  const ClientResumeInput& input() const { return in_; }
  const std::string& phase() const { return phase_; }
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
  std::string phase_;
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
