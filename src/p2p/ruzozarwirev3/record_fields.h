// Internal: the wire member tables of the frame records (names and order as on the wire).
#pragma once

#include "p2p/ruzozarwirev3/record_json.h"

namespace kiv::p2p::ruzozarwirev3::internal {

template <>
struct FieldTable<ClientAuthBody> {
  static constexpr auto Get() {
    return std::make_tuple(F("requestId", &ClientAuthBody::RequestID),
                           F("token", &ClientAuthBody::Token));
  }
};

template <>
struct FieldTable<ClientAuthOKValue> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &ClientAuthOKValue::V),
                           F("type", &ClientAuthOKValue::Type),
                           F("requestId", &ClientAuthOKValue::RequestID),
                           F("channelId", &ClientAuthOKValue::ChannelID),
                           F("principal", &ClientAuthOKValue::Principal),
                           F("authExpiresAt", &ClientAuthOKValue::AuthExpiresAt),
                           F("issuedAt", &ClientAuthOKValue::IssuedAt),
                           F("expiresAt", &ClientAuthOKValue::ExpiresAt));
  }
};

template <>
struct FieldTable<HostBootstrapBody> {
  static constexpr auto Get() {
    return std::make_tuple(F("requestId", &HostBootstrapBody::RequestID),
                           F("hostId", &HostBootstrapBody::HostID),
                           F("connectorPubBase64", &HostBootstrapBody::ConnectorPubBase64),
                           F("scope", &HostBootstrapBody::Scope));
  }
};

template <>
struct FieldTable<RegisterChallengeV3> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &RegisterChallengeV3::V),
                           F("issuer", &RegisterChallengeV3::Issuer),
                           F("environment", &RegisterChallengeV3::Environment),
                           F("hostId", &RegisterChallengeV3::HostID),
                           F("channelId", &RegisterChallengeV3::ChannelID),
                           F("nonce", &RegisterChallengeV3::Nonce),
                           F("associationGeneration", &RegisterChallengeV3::AssociationGeneration),
                           F("policyRevision", &RegisterChallengeV3::PolicyRevision),
                           F("policyStateDigest", &RegisterChallengeV3::PolicyStateDigest),
                           F("issuedAt", &RegisterChallengeV3::IssuedAt),
                           F("expiresAt", &RegisterChallengeV3::ExpiresAt));
  }
};

template <>
struct FieldTable<RegisterProofV3> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &RegisterProofV3::V),
                           F("challengeDigest", &RegisterProofV3::ChallengeDigest),
                           F("capability", &RegisterProofV3::Capability),
                           F("policyStateDigest", &RegisterProofV3::PolicyStateDigest),
                           F("connectorSig", &RegisterProofV3::ConnectorSig));
  }
};

template <>
struct FieldTable<ControlAuthChallengeValue> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &ControlAuthChallengeValue::V),
                           F("type", &ControlAuthChallengeValue::Type),
                           F("issuer", &ControlAuthChallengeValue::Issuer),
                           F("environment", &ControlAuthChallengeValue::Environment),
                           F("hostId", &ControlAuthChallengeValue::HostID),
                           F("channelId", &ControlAuthChallengeValue::ChannelID),
                           F("nonce", &ControlAuthChallengeValue::Nonce),
                           F("associationGeneration", &ControlAuthChallengeValue::AssociationGeneration),
                           F("issuedAt", &ControlAuthChallengeValue::IssuedAt),
                           F("expiresAt", &ControlAuthChallengeValue::ExpiresAt));
  }
};

template <>
struct FieldTable<ControlAuthProofBody> {
  static constexpr auto Get() {
    return std::make_tuple(F("challengeDigestBase64", &ControlAuthProofBody::ChallengeDigestBase64),
                           F("capability", &ControlAuthProofBody::Capability),
                           F("connectorSigBase64", &ControlAuthProofBody::ConnectorSigBase64));
  }
};

template <>
struct FieldTable<EnrollmentRegisterChallengeV2> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &EnrollmentRegisterChallengeV2::V),
                           F("issuer", &EnrollmentRegisterChallengeV2::Issuer),
                           F("environment", &EnrollmentRegisterChallengeV2::Environment),
                           F("hostId", &EnrollmentRegisterChallengeV2::HostID),
                           F("channelId", &EnrollmentRegisterChallengeV2::ChannelID),
                           F("nonce", &EnrollmentRegisterChallengeV2::Nonce),
                           F("issuedAt", &EnrollmentRegisterChallengeV2::IssuedAt),
                           F("expiresAt", &EnrollmentRegisterChallengeV2::ExpiresAt));
  }
};

template <>
struct FieldTable<EnrollmentRegisterProofV2> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &EnrollmentRegisterProofV2::V),
                           F("challengeDigest", &EnrollmentRegisterProofV2::ChallengeDigest),
                           F("capability", &EnrollmentRegisterProofV2::Capability),
                           F("connectorSig", &EnrollmentRegisterProofV2::ConnectorSig));
  }
};

template <>
struct FieldTable<HostAuthOKValue> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &HostAuthOKValue::V),
                           F("type", &HostAuthOKValue::Type),
                           F("requestId", &HostAuthOKValue::RequestID),
                           F("hostId", &HostAuthOKValue::HostID),
                           F("channelId", &HostAuthOKValue::ChannelID),
                           F("scope", &HostAuthOKValue::Scope),
                           F("challengeDigestBase64", &HostAuthOKValue::ChallengeDigestBase64),
                           F("associationGeneration", &HostAuthOKValue::AssociationGeneration),
                           F("policyRevision", &HostAuthOKValue::PolicyRevision),
                           F("policyStateDigestBase64", &HostAuthOKValue::PolicyStateDigestBase64),
                           F("hostCapabilityDigestBase64", &HostAuthOKValue::HostCapabilityDigestBase64),
                           F("issuedAt", &HostAuthOKValue::IssuedAt),
                           F("expiresAt", &HostAuthOKValue::ExpiresAt));
  }
};

template <>
struct FieldTable<ConnectInitV3> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &ConnectInitV3::V),
                           F("type", &ConnectInitV3::Type),
                           F("hostId", &ConnectInitV3::HostID),
                           F("target", &ConnectInitV3::Target),
                           F("attemptIdBase64", &ConnectInitV3::AttemptIDBase64),
                           F("transportPubBase64", &ConnectInitV3::TransportPubBase64));
  }
};

template <>
struct FieldTable<LeaseHandoffV3> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &LeaseHandoffV3::V),
                           F("type", &LeaseHandoffV3::Type),
                           F("sid", &LeaseHandoffV3::SID),
                           F("leaseJws", &LeaseHandoffV3::LeaseJWS));
  }
};

template <>
struct FieldTable<TransportTranscriptClaims> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &TransportTranscriptClaims::V),
                           F("sid", &TransportTranscriptClaims::SID),
                           F("gen", &TransportTranscriptClaims::Gen),
                           F("role", &TransportTranscriptClaims::Role),
                           F("selfFp", &TransportTranscriptClaims::SelfFp),
                           F("selfId", &TransportTranscriptClaims::SelfID),
                           F("peerId", &TransportTranscriptClaims::PeerID),
                           F("proto", &TransportTranscriptClaims::Proto),
                           F("iat", &TransportTranscriptClaims::Iat),
                           F("exp", &TransportTranscriptClaims::Exp));
  }
};

template <>
struct FieldTable<SignedTransportTranscript> {
  static constexpr auto Get() {
    return std::make_tuple(F("sid", &SignedTransportTranscript::SID),
                           F("c", &SignedTransportTranscript::C),
                           F("sig", &SignedTransportTranscript::Sig));
  }
};

template <>
struct FieldTable<OfferV3> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &OfferV3::V),
                           F("type", &OfferV3::Type),
                           F("sid", &OfferV3::SID),
                           F("gen", &OfferV3::Gen),
                           F("sdp", &OfferV3::SDP),
                           F("transcript", &OfferV3::Transcript));
  }
};

template <>
struct FieldTable<CandidateV3> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &CandidateV3::V),
                           F("type", &CandidateV3::Type),
                           F("sid", &CandidateV3::SID),
                           F("candidate", &CandidateV3::Candidate));
  }
};

template <>
struct FieldTable<LeaseRenewV3> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &LeaseRenewV3::V),
                           F("type", &LeaseRenewV3::Type),
                           F("sid", &LeaseRenewV3::SID),
                           F("reqId", &LeaseRenewV3::ReqID),
                           F("authorizationDigestBase64", &LeaseRenewV3::AuthorizationDigestBase64));
  }
};

template <>
struct FieldTable<LeaseRenewOKValue> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &LeaseRenewOKValue::V),
                           F("type", &LeaseRenewOKValue::Type),
                           F("sid", &LeaseRenewOKValue::SID),
                           F("channelId", &LeaseRenewOKValue::ChannelID),
                           F("reqId", &LeaseRenewOKValue::ReqID),
                           F("authorizationDigestBase64", &LeaseRenewOKValue::AuthorizationDigestBase64),
                           F("leaseJws", &LeaseRenewOKValue::LeaseJWS),
                           F("issuedAt", &LeaseRenewOKValue::IssuedAt),
                           F("expiresAt", &LeaseRenewOKValue::ExpiresAt));
  }
};

template <>
struct FieldTable<ResumeInitBody> {
  static constexpr auto Get() {
    return std::make_tuple(F("sid", &ResumeInitBody::SID),
                           F("authorizationDigestBase64", &ResumeInitBody::AuthorizationDigestBase64));
  }
};

template <>
struct FieldTable<ResumeChallengeV3> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &ResumeChallengeV3::V),
                           F("sid", &ResumeChallengeV3::SID),
                           F("authorizationDigestBase64", &ResumeChallengeV3::AuthorizationDigestBase64),
                           F("channelId", &ResumeChallengeV3::ChannelID),
                           F("nonce", &ResumeChallengeV3::Nonce),
                           F("issuedAt", &ResumeChallengeV3::IssuedAt),
                           F("expiresAt", &ResumeChallengeV3::ExpiresAt));
  }
};

template <>
struct FieldTable<ResumeProofV3> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &ResumeProofV3::V),
                           F("type", &ResumeProofV3::Type),
                           F("sid", &ResumeProofV3::SID),
                           F("challengeDigestBase64", &ResumeProofV3::ChallengeDigestBase64),
                           F("transportSigBase64", &ResumeProofV3::TransportSigBase64));
  }
};

template <>
struct FieldTable<RecreateV3> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &RecreateV3::V),
                           F("type", &RecreateV3::Type),
                           F("sid", &RecreateV3::SID),
                           F("authorizationDigestBase64", &RecreateV3::AuthorizationDigestBase64));
  }
};

template <>
struct FieldTable<SessionCancelBody> {
  static constexpr auto Get() {
    return std::make_tuple(F("sid", &SessionCancelBody::SID),
                           F("authorizationDigestBase64", &SessionCancelBody::AuthorizationDigestBase64),
                           F("reason", &SessionCancelBody::Reason));
  }
};

template <>
struct FieldTable<SessionTerminalValue> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &SessionTerminalValue::V),
                           F("type", &SessionTerminalValue::Type),
                           F("eventId", &SessionTerminalValue::EventID),
                           F("sid", &SessionTerminalValue::SID),
                           F("hostId", &SessionTerminalValue::HostID),
                           F("channelId", &SessionTerminalValue::ChannelID),
                           F("authorizationDigestBase64", &SessionTerminalValue::AuthorizationDigestBase64),
                           F("reason", &SessionTerminalValue::Reason),
                           F("issuedAt", &SessionTerminalValue::IssuedAt),
                           F("expiresAt", &SessionTerminalValue::ExpiresAt));
  }
};

template <>
struct FieldTable<HostChannelInvalidatedValue> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &HostChannelInvalidatedValue::V),
                           F("type", &HostChannelInvalidatedValue::Type),
                           F("eventId", &HostChannelInvalidatedValue::EventID),
                           F("hostId", &HostChannelInvalidatedValue::HostID),
                           F("channelId", &HostChannelInvalidatedValue::ChannelID),
                           F("associationGeneration", &HostChannelInvalidatedValue::AssociationGeneration),
                           F("reason", &HostChannelInvalidatedValue::Reason),
                           F("issuedAt", &HostChannelInvalidatedValue::IssuedAt),
                           F("expiresAt", &HostChannelInvalidatedValue::ExpiresAt));
  }
};

template <>
struct FieldTable<WireErrorBody> {
  static constexpr auto Get() {
    return std::make_tuple(F("requestId", &WireErrorBody::RequestID),
                           F("code", &WireErrorBody::Code));
  }
};

template <>
struct FieldTable<ConnectFactorContext> {
  static constexpr auto Get() {
    return std::make_tuple(F("purpose", &ConnectFactorContext::Purpose),
                           F("sid", &ConnectFactorContext::SID),
                           F("attemptIdBase64", &ConnectFactorContext::AttemptIDBase64),
                           F("hostId", &ConnectFactorContext::HostID),
                           F("principal", &ConnectFactorContext::Principal),
                           F("target", &ConnectFactorContext::Target),
                           F("sessionAuthorizationDigestBase64", &ConnectFactorContext::SessionAuthorizationDigestBase64),
                           F("targetSnapshotVersion", &ConnectFactorContext::TargetSnapshotVersion),
                           F("hostSessionGeneration", &ConnectFactorContext::HostSessionGeneration),
                           F("hostNonceBase64", &ConnectFactorContext::HostNonceBase64),
                           F("rendezvous", &ConnectFactorContext::Rendezvous),
                           F("issuedAt", &ConnectFactorContext::IssuedAt),
                           F("expiresAt", &ConnectFactorContext::ExpiresAt));
  }
};

template <>
struct FieldTable<UnattendedFactorContext> {
  static constexpr auto Get() {
    return std::make_tuple(F("purpose", &UnattendedFactorContext::Purpose),
                           F("sid", &UnattendedFactorContext::SID),
                           F("attemptIdBase64", &UnattendedFactorContext::AttemptIDBase64),
                           F("hostId", &UnattendedFactorContext::HostID),
                           F("principal", &UnattendedFactorContext::Principal),
                           F("target", &UnattendedFactorContext::Target),
                           F("sessionAuthorizationDigestBase64", &UnattendedFactorContext::SessionAuthorizationDigestBase64),
                           F("targetSnapshotVersion", &UnattendedFactorContext::TargetSnapshotVersion),
                           F("hostSessionGeneration", &UnattendedFactorContext::HostSessionGeneration),
                           F("hostNonceBase64", &UnattendedFactorContext::HostNonceBase64),
                           F("passwordGeneration", &UnattendedFactorContext::PasswordGeneration),
                           F("kdfSaltBase64", &UnattendedFactorContext::KdfSaltBase64),
                           F("issuedAt", &UnattendedFactorContext::IssuedAt),
                           F("expiresAt", &UnattendedFactorContext::ExpiresAt));
  }
};

template <>
struct FieldTable<ConnectFactorChallenge> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &ConnectFactorChallenge::V),
                           F("purpose", &ConnectFactorChallenge::Purpose),
                           F("sid", &ConnectFactorChallenge::SID),
                           F("attemptIdBase64", &ConnectFactorChallenge::AttemptIDBase64),
                           F("type", &ConnectFactorChallenge::Type),
                           F("context", &ConnectFactorChallenge::Context),
                           F("connectorSigBase64", &ConnectFactorChallenge::ConnectorSigBase64));
  }
};

template <>
struct FieldTable<ConnectFactorPakeA> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &ConnectFactorPakeA::V),
                           F("purpose", &ConnectFactorPakeA::Purpose),
                           F("sid", &ConnectFactorPakeA::SID),
                           F("attemptIdBase64", &ConnectFactorPakeA::AttemptIDBase64),
                           F("type", &ConnectFactorPakeA::Type),
                           F("pA", &ConnectFactorPakeA::PA));
  }
};

template <>
struct FieldTable<ConnectFactorPakeB> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &ConnectFactorPakeB::V),
                           F("purpose", &ConnectFactorPakeB::Purpose),
                           F("sid", &ConnectFactorPakeB::SID),
                           F("attemptIdBase64", &ConnectFactorPakeB::AttemptIDBase64),
                           F("type", &ConnectFactorPakeB::Type),
                           F("pB", &ConnectFactorPakeB::PB));
  }
};

template <>
struct FieldTable<ConnectFactorConfirmA> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &ConnectFactorConfirmA::V),
                           F("purpose", &ConnectFactorConfirmA::Purpose),
                           F("sid", &ConnectFactorConfirmA::SID),
                           F("attemptIdBase64", &ConnectFactorConfirmA::AttemptIDBase64),
                           F("type", &ConnectFactorConfirmA::Type),
                           F("mac", &ConnectFactorConfirmA::Mac));
  }
};

template <>
struct FieldTable<AccessDeviceAdmission> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &AccessDeviceAdmission::V),
                           F("type", &AccessDeviceAdmission::Type),
                           F("capability", &AccessDeviceAdmission::Capability),
                           F("sid", &AccessDeviceAdmission::SID),
                           F("hostId", &AccessDeviceAdmission::HostID),
                           F("principal", &AccessDeviceAdmission::Principal),
                           F("attemptIdBase64", &AccessDeviceAdmission::AttemptIDBase64),
                           F("gen", &AccessDeviceAdmission::Gen),
                           F("transportPubBase64", &AccessDeviceAdmission::TransportPubBase64),
                           F("target", &AccessDeviceAdmission::Target),
                           F("leaseDigestBase64", &AccessDeviceAdmission::LeaseDigestBase64),
                           F("authorizationDigestBase64", &AccessDeviceAdmission::AuthorizationDigestBase64),
                           F("revision", &AccessDeviceAdmission::Revision),
                           F("headBase64", &AccessDeviceAdmission::HeadBase64),
                           F("nonceBase64", &AccessDeviceAdmission::NonceBase64),
                           F("issuedAt", &AccessDeviceAdmission::IssuedAt),
                           F("expiresAt", &AccessDeviceAdmission::ExpiresAt),
                           F("deviceId", &AccessDeviceAdmission::DeviceID, kOmitEmpty),
                           F("enrollmentId", &AccessDeviceAdmission::EnrollmentID, kOmitEmpty),
                           F("challengeSigBase64", &AccessDeviceAdmission::ChallengeSigBase64, kOmitEmpty),
                           F("proofHashBase64", &AccessDeviceAdmission::ProofHashBase64, kOmitEmpty),
                           F("sigBase64", &AccessDeviceAdmission::SigBase64));
  }
};

template <>
struct FieldTable<UnattendedPreflightSetupV3> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &UnattendedPreflightSetupV3::V),
                           F("continuation", &UnattendedPreflightSetupV3::Continuation),
                           F("sid", &UnattendedPreflightSetupV3::SID),
                           F("attemptIdBase64", &UnattendedPreflightSetupV3::AttemptIDBase64),
                           F("principal", &UnattendedPreflightSetupV3::Principal),
                           F("hostId", &UnattendedPreflightSetupV3::HostID),
                           F("target", &UnattendedPreflightSetupV3::Target),
                           F("associationGeneration", &UnattendedPreflightSetupV3::AssociationGeneration),
                           F("policyRevision", &UnattendedPreflightSetupV3::PolicyRevision),
                           F("twoFactorRequired", &UnattendedPreflightSetupV3::TwoFactorRequired),
                           F("secondFactor", &UnattendedPreflightSetupV3::SecondFactor),
                           F("policyAckState", &UnattendedPreflightSetupV3::PolicyAckState),
                           F("hostCapabilityDigest", &UnattendedPreflightSetupV3::HostCapabilityDigest),
                           F("transportPubBase64", &UnattendedPreflightSetupV3::TransportPubBase64),
                           F("passwordGeneration", &UnattendedPreflightSetupV3::PasswordGeneration),
                           F("kdfSaltBase64", &UnattendedPreflightSetupV3::KDFSaltBase64),
                           F("issuedAt", &UnattendedPreflightSetupV3::IssuedAt),
                           F("expiresAt", &UnattendedPreflightSetupV3::ExpiresAt));
  }
};

template <>
struct FieldTable<UnattendedPreflightInitBody> {
  static constexpr auto Get() {
    return std::make_tuple(F("requestId", &UnattendedPreflightInitBody::RequestID),
                           F("hostId", &UnattendedPreflightInitBody::HostID),
                           F("target", &UnattendedPreflightInitBody::Target),
                           F("attemptIdBase64", &UnattendedPreflightInitBody::AttemptIDBase64),
                           F("transportPubBase64", &UnattendedPreflightInitBody::TransportPubBase64));
  }
};

template <>
struct FieldTable<UnattendedPreflightOKValue> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &UnattendedPreflightOKValue::V),
                           F("type", &UnattendedPreflightOKValue::Type),
                           F("requestId", &UnattendedPreflightOKValue::RequestID),
                           F("channelId", &UnattendedPreflightOKValue::ChannelID),
                           F("setup", &UnattendedPreflightOKValue::Setup),
                           F("setupDigestBase64", &UnattendedPreflightOKValue::SetupDigestBase64),
                           F("issuedAt", &UnattendedPreflightOKValue::IssuedAt),
                           F("expiresAt", &UnattendedPreflightOKValue::ExpiresAt));
  }
};

template <>
struct FieldTable<UnattendedPreflightOpenValue> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &UnattendedPreflightOpenValue::V),
                           F("type", &UnattendedPreflightOpenValue::Type),
                           F("channelId", &UnattendedPreflightOpenValue::ChannelID),
                           F("setup", &UnattendedPreflightOpenValue::Setup),
                           F("setupDigestBase64", &UnattendedPreflightOpenValue::SetupDigestBase64),
                           F("issuedAt", &UnattendedPreflightOpenValue::IssuedAt),
                           F("expiresAt", &UnattendedPreflightOpenValue::ExpiresAt));
  }
};

template <>
struct FieldTable<HostAccessPolicy> {
  static constexpr auto Get() {
    return std::make_tuple(F("twoFactorRequired", &HostAccessPolicy::TwoFactorRequired),
                           F("policyRevision", &HostAccessPolicy::PolicyRevision),
                           F("associationGeneration", &HostAccessPolicy::AssociationGeneration),
                           F("secondFactor", &HostAccessPolicy::SecondFactor),
                           F("passwordGeneration", &HostAccessPolicy::PasswordGeneration),
                           F("kdfSaltBase64", &HostAccessPolicy::KdfSaltBase64));
  }
};

template <>
struct FieldTable<AssociatedHostPayloadV3> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &AssociatedHostPayloadV3::V),
                           F("associationState", &AssociatedHostPayloadV3::AssociationState),
                           F("hostId", &AssociatedHostPayloadV3::HostID),
                           F("connectorVersion", &AssociatedHostPayloadV3::ConnectorVersion),
                           F("hostOs", &AssociatedHostPayloadV3::HostOS),
                           F("hostName", &AssociatedHostPayloadV3::HostName),
                           F("targets", &AssociatedHostPayloadV3::Targets),
                           F("accessPolicy", &AssociatedHostPayloadV3::AccessPolicy));
  }
};

template <>
struct FieldTable<UnattendedHostMetadata> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &UnattendedHostMetadata::V),
                           F("contextDigestBase64", &UnattendedHostMetadata::ContextDigestBase64),
                           F("hostPayload", &UnattendedHostMetadata::HostPayload),
                           F("connectorSigBase64", &UnattendedHostMetadata::ConnectorSigBase64));
  }
};

template <class T>
struct FieldTable<Signed<T>> {
  static constexpr auto Get() {
    return std::make_tuple(F("value", &Signed<T>::Value), F("kid", &Signed<T>::Kid),
                           F("sigBase64", &Signed<T>::SigBase64));
  }
};

template <class B>
struct FieldTable<Wrapper<B>> {
  static constexpr auto Get() {
    return std::make_tuple(F("v", &Wrapper<B>::V), F("type", &Wrapper<B>::Type), F("body", &Wrapper<B>::Body));
  }
};

}  // namespace kiv::p2p::ruzozarwirev3::internal
