// The host's half of the v3 wire: the frames only a host sends, the expectations against which
// the service's signed frames are checked, and their verifiers. Every constructor passes its
// frame through Encode and Decode; every verifier returns nothing or a "signature-rejected"
// WireError with EXPECTATION, CHANNEL, CANONICAL or SIGNATURE.
#pragma once

#include <cstdint>
#include <string>

#include "base/error/error.h"
#include "p2p/ruzozarwirev3/correlation.h"
#include "p2p/ruzozarwirev3/message.h"
#include "p2p/ruzozarwirev3/records.h"
#include "p2p/ruzozarwirev3/session.h"
#include "p2p/ruzozarwirev3/signing.h"

namespace kiv::p2p::ruzozarwirev3 {

// ---- frames a host sends ----
Result<Message> NewHostBootstrap(HostBootstrapBody body);
Result<Message> NewRegisterProof(RegisterProofV3 body);
Result<Message> NewControlAuthProof(ControlAuthProofBody body);
Result<Message> NewFactorChallenge(ConnectFactorChallenge rec);
Result<Message> NewFactorPakeB(ConnectFactorPakeB rec);
Result<Message> NewFactorConfirmB(ConnectFactorConfirmA rec);
Result<Message> NewSessionCancel(SessionCancelBody body);

// ---- expectations ("invalid expectation" when their inputs do not hold) ----

struct RegisterChallengeExpectation {
  HostProofContext Proof;
  uint64_t AssociationGeneration = 0, PolicyRevision = 0;
  std::string PolicyStateDigest;
};
// A valid "serve" context that is still receiving, non-zero generation and revision, a digest.
Result<RegisterChallengeExpectation> NewRegisterChallengeExpectation(HostProofContext proof, uint64_t generation,
                                                                     uint64_t revision, std::string digest);

struct ControlAuthChallengeExpectation {
  HostProofContext Proof;
  std::string Issuer, Environment, HostID;  // copied from the context
  uint64_t AssociationGeneration = 0;
};
Result<ControlAuthChallengeExpectation> NewControlAuthChallengeExpectation(HostProofContext proof,
                                                                           uint64_t generation);

struct HostAuthOKExpectation {
  HostAuthReplyContext Reply;
};
Result<HostAuthOKExpectation> NewHostAuthOKExpectation(HostAuthReplyContext reply);

// A valid snapshot of scope "serve" or "control".
Result<HostInvalidationContext> NewHostChannelInvalidatedExpectation(HostChannelInput host);

// A terminal is checked against the owned session when it is valid, else against the resume
// candidate.
struct SessionTerminalExpectation {
  OwnedSession Owned;
  ResumeCandidate Resume;
};
Result<SessionTerminalExpectation> NewOwnedSessionTerminalExpectation(OwnedSession owned);

// ---- verifiers ----
Status VerifyRegisterChallenge(const CheckedTime& now, const SignedRegisterChallengeV3& body, const ServerPins& pins,
                               const RegisterChallengeExpectation& exp);
Status VerifyControlAuthChallenge(const CheckedTime& now, const SignedControlAuthChallenge& body,
                                  const ServerPins& pins, const ControlAuthChallengeExpectation& exp);
Status VerifyHostAuthOK(const CheckedTime& now, const SignedHostAuthOK& body, const ServerPins& pins,
                        const HostAuthOKExpectation& exp);
Status VerifySessionTerminal(const CheckedTime& now, const SignedSessionTerminal& body, const ServerPins& pins,
                             const SessionTerminalExpectation& exp);
Status VerifyHostChannelInvalidated(const CheckedTime& now, const SignedHostChannelInvalidated& body,
                                    const ServerPins& pins, const HostInvalidationContext& exp);

}  // namespace kiv::p2p::ruzozarwirev3
