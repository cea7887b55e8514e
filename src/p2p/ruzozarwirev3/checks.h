// Internal: the content checks of the frame catalogue. Each returns true when the record passes.
#pragma once

#include <string_view>

#include "p2p/ruzozarwirev3/records.h"

namespace kiv::p2p::ruzozarwirev3::internal {

// expiresAt >= issuedAt and expiresAt - issuedAt <= 30.
bool Window30(uint64_t issued_at, uint64_t expires_at);

bool ValidateClientAuth(const ClientAuthBody& b);
bool ValidateClientAuthOK(const SignedClientAuthOK& b);
bool ValidateHostBootstrap(const HostBootstrapBody& b);
bool ValidateRegisterChallenge(const SignedRegisterChallengeV3& b);
bool ValidateRegisterProof(const RegisterProofV3& b);
bool ValidateControlChallenge(const SignedControlAuthChallenge& b);
bool ValidateControlProof(const ControlAuthProofBody& b);
bool ValidateEnrollmentChallenge(const SignedEnrollmentRegisterChallengeV2& b);
bool ValidateEnrollmentProof(const EnrollmentRegisterProofV2& b);
bool ValidateHostAuthOK(const SignedHostAuthOK& b);
bool ValidateConnectInit(const ConnectInitV3& r);
bool ValidateConnectOK(const LeaseHandoffV3& r);
bool ValidateOffer(std::string_view role, const OfferV3& r);
bool ValidateCandidate(const CandidateV3& r);
bool ValidateLeaseRenew(const LeaseRenewV3& r);
bool ValidateRenewOK(const SignedLeaseRenewOK& b);
bool ValidateResumeInit(const ResumeInitBody& b);
bool ValidateResumeChallenge(const SignedResumeChallengeV3& b);
bool ValidateResumeProof(const ResumeProofV3& r);
bool ValidateRecreate(const RecreateV3& r);
bool ValidateCancel(const SessionCancelBody& b);
bool ValidateTerminal(const SignedSessionTerminal& b);
bool ValidateInvalidated(const SignedHostChannelInvalidated& b);
bool ValidateWireErrorBody(const WireErrorBody& b);
bool ValidateFactor(std::string_view purpose, std::string_view sid, std::string_view attempt,
                    std::string_view member);
bool ValidateRequiredContext(const ConnectFactorContext& c);
bool ValidateUnattendedContext(const UnattendedFactorContext& c);
bool IsPurpose(std::string_view p);

}  // namespace kiv::p2p::ruzozarwirev3::internal
