// The member tables of the frame records: names and order as on the wire.
#include "p2p/ruzozarwirev3/records.h"

#include "p2p/ruzozarwirev3/record_fields.h"

namespace kiv::p2p::ruzozarwirev3 {

const json::Table<ClientAuthBody>& ClientAuthBody::JsonTable() {
  static const json::Table<ClientAuthBody> table{{
      json::Required("requestId", &ClientAuthBody::RequestID),
      json::Required("token", &ClientAuthBody::Token),
  }};
  return table;
}

const json::Table<ClientAuthOKValue>& ClientAuthOKValue::JsonTable() {
  static const json::Table<ClientAuthOKValue> table{{
      json::Required("v", &ClientAuthOKValue::V),
      json::Required("type", &ClientAuthOKValue::Type),
      json::Required("requestId", &ClientAuthOKValue::RequestID),
      json::Required("channelId", &ClientAuthOKValue::ChannelID),
      json::Required("principal", &ClientAuthOKValue::Principal),
      json::Required("authExpiresAt", &ClientAuthOKValue::AuthExpiresAt),
      json::Required("issuedAt", &ClientAuthOKValue::IssuedAt),
      json::Required("expiresAt", &ClientAuthOKValue::ExpiresAt),
  }};
  return table;
}

const json::Table<HostBootstrapBody>& HostBootstrapBody::JsonTable() {
  static const json::Table<HostBootstrapBody> table{{
      json::Required("requestId", &HostBootstrapBody::RequestID),
      json::Required("hostId", &HostBootstrapBody::HostID),
      json::Required("connectorPubBase64", &HostBootstrapBody::ConnectorPubBase64),
      json::Required("scope", &HostBootstrapBody::Scope),
  }};
  return table;
}

const json::Table<RegisterChallengeV3>& RegisterChallengeV3::JsonTable() {
  static const json::Table<RegisterChallengeV3> table{{
      json::Required("v", &RegisterChallengeV3::V),
      json::Required("issuer", &RegisterChallengeV3::Issuer),
      json::Required("environment", &RegisterChallengeV3::Environment),
      json::Required("hostId", &RegisterChallengeV3::HostID),
      json::Required("channelId", &RegisterChallengeV3::ChannelID),
      json::Required("nonce", &RegisterChallengeV3::Nonce),
      json::Required("associationGeneration", &RegisterChallengeV3::AssociationGeneration),
      json::Required("policyRevision", &RegisterChallengeV3::PolicyRevision),
      json::Required("policyStateDigest", &RegisterChallengeV3::PolicyStateDigest),
      json::Required("issuedAt", &RegisterChallengeV3::IssuedAt),
      json::Required("expiresAt", &RegisterChallengeV3::ExpiresAt),
  }};
  return table;
}

const json::Table<RegisterProofV3>& RegisterProofV3::JsonTable() {
  static const json::Table<RegisterProofV3> table{{
      json::Required("v", &RegisterProofV3::V),
      json::Required("challengeDigest", &RegisterProofV3::ChallengeDigest),
      json::Required("capability", &RegisterProofV3::Capability),
      json::Required("policyStateDigest", &RegisterProofV3::PolicyStateDigest),
      json::Required("connectorSig", &RegisterProofV3::ConnectorSig),
  }};
  return table;
}

const json::Table<ControlAuthChallengeValue>& ControlAuthChallengeValue::JsonTable() {
  static const json::Table<ControlAuthChallengeValue> table{{
      json::Required("v", &ControlAuthChallengeValue::V),
      json::Required("type", &ControlAuthChallengeValue::Type),
      json::Required("issuer", &ControlAuthChallengeValue::Issuer),
      json::Required("environment", &ControlAuthChallengeValue::Environment),
      json::Required("hostId", &ControlAuthChallengeValue::HostID),
      json::Required("channelId", &ControlAuthChallengeValue::ChannelID),
      json::Required("nonce", &ControlAuthChallengeValue::Nonce),
      json::Required("associationGeneration", &ControlAuthChallengeValue::AssociationGeneration),
      json::Required("issuedAt", &ControlAuthChallengeValue::IssuedAt),
      json::Required("expiresAt", &ControlAuthChallengeValue::ExpiresAt),
  }};
  return table;
}

const json::Table<ControlAuthProofBody>& ControlAuthProofBody::JsonTable() {
  static const json::Table<ControlAuthProofBody> table{{
      json::Required("challengeDigestBase64", &ControlAuthProofBody::ChallengeDigestBase64),
      json::Required("capability", &ControlAuthProofBody::Capability),
      json::Required("connectorSigBase64", &ControlAuthProofBody::ConnectorSigBase64),
  }};
  return table;
}

const json::Table<EnrollmentRegisterChallengeV2>& EnrollmentRegisterChallengeV2::JsonTable() {
  static const json::Table<EnrollmentRegisterChallengeV2> table{{
      json::Required("v", &EnrollmentRegisterChallengeV2::V),
      json::Required("issuer", &EnrollmentRegisterChallengeV2::Issuer),
      json::Required("environment", &EnrollmentRegisterChallengeV2::Environment),
      json::Required("hostId", &EnrollmentRegisterChallengeV2::HostID),
      json::Required("channelId", &EnrollmentRegisterChallengeV2::ChannelID),
      json::Required("nonce", &EnrollmentRegisterChallengeV2::Nonce),
      json::Required("issuedAt", &EnrollmentRegisterChallengeV2::IssuedAt),
      json::Required("expiresAt", &EnrollmentRegisterChallengeV2::ExpiresAt),
  }};
  return table;
}

const json::Table<EnrollmentRegisterProofV2>& EnrollmentRegisterProofV2::JsonTable() {
  static const json::Table<EnrollmentRegisterProofV2> table{{
      json::Required("v", &EnrollmentRegisterProofV2::V),
      json::Required("challengeDigest", &EnrollmentRegisterProofV2::ChallengeDigest),
      json::Required("capability", &EnrollmentRegisterProofV2::Capability),
      json::Required("connectorSig", &EnrollmentRegisterProofV2::ConnectorSig),
  }};
  return table;
}

const json::Table<HostAuthOKValue>& HostAuthOKValue::JsonTable() {
  static const json::Table<HostAuthOKValue> table{{
      json::Required("v", &HostAuthOKValue::V),
      json::Required("type", &HostAuthOKValue::Type),
      json::Required("requestId", &HostAuthOKValue::RequestID),
      json::Required("hostId", &HostAuthOKValue::HostID),
      json::Required("channelId", &HostAuthOKValue::ChannelID),
      json::Required("scope", &HostAuthOKValue::Scope),
      json::Required("challengeDigestBase64", &HostAuthOKValue::ChallengeDigestBase64),
      json::Optional("associationGeneration", &HostAuthOKValue::AssociationGeneration),
      json::Optional("policyRevision", &HostAuthOKValue::PolicyRevision),
      json::Optional("policyStateDigestBase64", &HostAuthOKValue::PolicyStateDigestBase64),
      json::Optional("hostCapabilityDigestBase64", &HostAuthOKValue::HostCapabilityDigestBase64),
      json::Required("issuedAt", &HostAuthOKValue::IssuedAt),
      json::Required("expiresAt", &HostAuthOKValue::ExpiresAt),
  }};
  return table;
}

const json::Table<ConnectInitV3>& ConnectInitV3::JsonTable() {
  static const json::Table<ConnectInitV3> table{{
      json::Required("v", &ConnectInitV3::V),
      json::Required("type", &ConnectInitV3::Type),
      json::Required("hostId", &ConnectInitV3::HostID),
      json::Required("target", &ConnectInitV3::Target),
      json::Required("attemptIdBase64", &ConnectInitV3::AttemptIDBase64),
      json::Required("transportPubBase64", &ConnectInitV3::TransportPubBase64),
  }};
  return table;
}

const json::Table<LeaseHandoffV3>& LeaseHandoffV3::JsonTable() {
  static const json::Table<LeaseHandoffV3> table{{
      json::Required("v", &LeaseHandoffV3::V),
      json::Required("type", &LeaseHandoffV3::Type),
      json::Required("sid", &LeaseHandoffV3::SID),
      json::Required("leaseJws", &LeaseHandoffV3::LeaseJWS),
  }};
  return table;
}

const json::Table<TransportTranscriptClaims>& TransportTranscriptClaims::JsonTable() {
  static const json::Table<TransportTranscriptClaims> table{{
      json::Required("v", &TransportTranscriptClaims::V),
      json::Required("sid", &TransportTranscriptClaims::SID),
      json::Required("gen", &TransportTranscriptClaims::Gen),
      json::Required("role", &TransportTranscriptClaims::Role),
      json::Required("selfFp", &TransportTranscriptClaims::SelfFp),
      json::Required("selfId", &TransportTranscriptClaims::SelfID),
      json::Required("peerId", &TransportTranscriptClaims::PeerID),
      json::Required("proto", &TransportTranscriptClaims::Proto),
      json::Required("iat", &TransportTranscriptClaims::Iat),
      json::Required("exp", &TransportTranscriptClaims::Exp),
  }};
  return table;
}

const json::Table<SignedTransportTranscript>& SignedTransportTranscript::JsonTable() {
  static const json::Table<SignedTransportTranscript> table{{
      json::Required("sid", &SignedTransportTranscript::SID),
      json::Required("c", &SignedTransportTranscript::C),
      json::Required("sig", &SignedTransportTranscript::Sig),
  }};
  return table;
}

const json::Table<OfferV3>& OfferV3::JsonTable() {
  static const json::Table<OfferV3> table{{
      json::Required("v", &OfferV3::V),
      json::Required("type", &OfferV3::Type),
      json::Required("sid", &OfferV3::SID),
      json::Required("gen", &OfferV3::Gen),
      json::Required("sdp", &OfferV3::SDP),
      json::Required("transcript", &OfferV3::Transcript),
  }};
  return table;
}

const json::Table<CandidateV3>& CandidateV3::JsonTable() {
  static const json::Table<CandidateV3> table{{
      json::Required("v", &CandidateV3::V),
      json::Required("type", &CandidateV3::Type),
      json::Required("sid", &CandidateV3::SID),
      json::Required("candidate", &CandidateV3::Candidate),
  }};
  return table;
}

const json::Table<LeaseRenewV3>& LeaseRenewV3::JsonTable() {
  static const json::Table<LeaseRenewV3> table{{
      json::Required("v", &LeaseRenewV3::V),
      json::Required("type", &LeaseRenewV3::Type),
      json::Required("sid", &LeaseRenewV3::SID),
      json::Required("reqId", &LeaseRenewV3::ReqID),
      json::Required("authorizationDigestBase64", &LeaseRenewV3::AuthorizationDigestBase64),
  }};
  return table;
}

const json::Table<LeaseRenewOKValue>& LeaseRenewOKValue::JsonTable() {
  static const json::Table<LeaseRenewOKValue> table{{
      json::Required("v", &LeaseRenewOKValue::V),
      json::Required("type", &LeaseRenewOKValue::Type),
      json::Required("sid", &LeaseRenewOKValue::SID),
      json::Required("channelId", &LeaseRenewOKValue::ChannelID),
      json::Required("reqId", &LeaseRenewOKValue::ReqID),
      json::Required("authorizationDigestBase64", &LeaseRenewOKValue::AuthorizationDigestBase64),
      json::Required("leaseJws", &LeaseRenewOKValue::LeaseJWS),
      json::Required("issuedAt", &LeaseRenewOKValue::IssuedAt),
      json::Required("expiresAt", &LeaseRenewOKValue::ExpiresAt),
  }};
  return table;
}

const json::Table<ResumeInitBody>& ResumeInitBody::JsonTable() {
  static const json::Table<ResumeInitBody> table{{
      json::Required("sid", &ResumeInitBody::SID),
      json::Required("authorizationDigestBase64", &ResumeInitBody::AuthorizationDigestBase64),
  }};
  return table;
}

const json::Table<ResumeChallengeV3>& ResumeChallengeV3::JsonTable() {
  static const json::Table<ResumeChallengeV3> table{{
      json::Required("v", &ResumeChallengeV3::V),
      json::Required("sid", &ResumeChallengeV3::SID),
      json::Required("authorizationDigestBase64", &ResumeChallengeV3::AuthorizationDigestBase64),
      json::Required("channelId", &ResumeChallengeV3::ChannelID),
      json::Required("nonce", &ResumeChallengeV3::Nonce),
      json::Required("issuedAt", &ResumeChallengeV3::IssuedAt),
      json::Required("expiresAt", &ResumeChallengeV3::ExpiresAt),
  }};
  return table;
}

const json::Table<ResumeProofV3>& ResumeProofV3::JsonTable() {
  static const json::Table<ResumeProofV3> table{{
      json::Required("v", &ResumeProofV3::V),
      json::Required("type", &ResumeProofV3::Type),
      json::Required("sid", &ResumeProofV3::SID),
      json::Required("challengeDigestBase64", &ResumeProofV3::ChallengeDigestBase64),
      json::Required("transportSigBase64", &ResumeProofV3::TransportSigBase64),
  }};
  return table;
}

const json::Table<RecreateV3>& RecreateV3::JsonTable() {
  static const json::Table<RecreateV3> table{{
      json::Required("v", &RecreateV3::V),
      json::Required("type", &RecreateV3::Type),
      json::Required("sid", &RecreateV3::SID),
      json::Required("authorizationDigestBase64", &RecreateV3::AuthorizationDigestBase64),
  }};
  return table;
}

const json::Table<SessionCancelBody>& SessionCancelBody::JsonTable() {
  static const json::Table<SessionCancelBody> table{{
      json::Required("sid", &SessionCancelBody::SID),
      json::Required("authorizationDigestBase64", &SessionCancelBody::AuthorizationDigestBase64),
      json::Required("reason", &SessionCancelBody::Reason),
  }};
  return table;
}

const json::Table<SessionTerminalValue>& SessionTerminalValue::JsonTable() {
  static const json::Table<SessionTerminalValue> table{{
      json::Required("v", &SessionTerminalValue::V),
      json::Required("type", &SessionTerminalValue::Type),
      json::Required("eventId", &SessionTerminalValue::EventID),
      json::Required("sid", &SessionTerminalValue::SID),
      json::Required("hostId", &SessionTerminalValue::HostID),
      json::Required("channelId", &SessionTerminalValue::ChannelID),
      json::Required("authorizationDigestBase64", &SessionTerminalValue::AuthorizationDigestBase64),
      json::Required("reason", &SessionTerminalValue::Reason),
      json::Required("issuedAt", &SessionTerminalValue::IssuedAt),
      json::Required("expiresAt", &SessionTerminalValue::ExpiresAt),
  }};
  return table;
}

const json::Table<HostChannelInvalidatedValue>& HostChannelInvalidatedValue::JsonTable() {
  static const json::Table<HostChannelInvalidatedValue> table{{
      json::Required("v", &HostChannelInvalidatedValue::V),
      json::Required("type", &HostChannelInvalidatedValue::Type),
      json::Required("eventId", &HostChannelInvalidatedValue::EventID),
      json::Required("hostId", &HostChannelInvalidatedValue::HostID),
      json::Required("channelId", &HostChannelInvalidatedValue::ChannelID),
      json::Required("associationGeneration", &HostChannelInvalidatedValue::AssociationGeneration),
      json::Required("reason", &HostChannelInvalidatedValue::Reason),
      json::Required("issuedAt", &HostChannelInvalidatedValue::IssuedAt),
      json::Required("expiresAt", &HostChannelInvalidatedValue::ExpiresAt),
  }};
  return table;
}

const json::Table<WireErrorBody>& WireErrorBody::JsonTable() {
  static const json::Table<WireErrorBody> table{{
      json::Optional("requestId", &WireErrorBody::RequestID),
      json::Required("code", &WireErrorBody::Code),
  }};
  return table;
}

const json::Table<ConnectFactorContext>& ConnectFactorContext::JsonTable() {
  static const json::Table<ConnectFactorContext> table{{
      json::Required("purpose", &ConnectFactorContext::Purpose),
      json::Required("sid", &ConnectFactorContext::SID),
      json::Required("attemptIdBase64", &ConnectFactorContext::AttemptIDBase64),
      json::Required("hostId", &ConnectFactorContext::HostID),
      json::Required("principal", &ConnectFactorContext::Principal),
      json::Required("target", &ConnectFactorContext::Target),
      json::Required("sessionAuthorizationDigestBase64", &ConnectFactorContext::SessionAuthorizationDigestBase64),
      json::Required("targetSnapshotVersion", &ConnectFactorContext::TargetSnapshotVersion),
      json::Required("hostSessionGeneration", &ConnectFactorContext::HostSessionGeneration),
      json::Required("hostNonceBase64", &ConnectFactorContext::HostNonceBase64),
      json::Required("rendezvous", &ConnectFactorContext::Rendezvous),
      json::Required("issuedAt", &ConnectFactorContext::IssuedAt),
      json::Required("expiresAt", &ConnectFactorContext::ExpiresAt),
  }};
  return table;
}

const json::Table<UnattendedFactorContext>& UnattendedFactorContext::JsonTable() {
  static const json::Table<UnattendedFactorContext> table{{
      json::Required("purpose", &UnattendedFactorContext::Purpose),
      json::Required("sid", &UnattendedFactorContext::SID),
      json::Required("attemptIdBase64", &UnattendedFactorContext::AttemptIDBase64),
      json::Required("hostId", &UnattendedFactorContext::HostID),
      json::Required("principal", &UnattendedFactorContext::Principal),
      json::Required("target", &UnattendedFactorContext::Target),
      json::Required("sessionAuthorizationDigestBase64", &UnattendedFactorContext::SessionAuthorizationDigestBase64),
      json::Required("targetSnapshotVersion", &UnattendedFactorContext::TargetSnapshotVersion),
      json::Required("hostSessionGeneration", &UnattendedFactorContext::HostSessionGeneration),
      json::Required("hostNonceBase64", &UnattendedFactorContext::HostNonceBase64),
      json::Required("passwordGeneration", &UnattendedFactorContext::PasswordGeneration),
      json::Required("kdfSaltBase64", &UnattendedFactorContext::KdfSaltBase64),
      json::Required("issuedAt", &UnattendedFactorContext::IssuedAt),
      json::Required("expiresAt", &UnattendedFactorContext::ExpiresAt),
  }};
  return table;
}

const json::Table<ConnectFactorChallenge>& ConnectFactorChallenge::JsonTable() {
  static const json::Table<ConnectFactorChallenge> table{{
      json::Required("v", &ConnectFactorChallenge::V),
      json::Required("purpose", &ConnectFactorChallenge::Purpose),
      json::Required("sid", &ConnectFactorChallenge::SID),
      json::Required("attemptIdBase64", &ConnectFactorChallenge::AttemptIDBase64),
      json::Required("type", &ConnectFactorChallenge::Type),
      json::Required("context", &ConnectFactorChallenge::Context),
      json::Required("connectorSigBase64", &ConnectFactorChallenge::ConnectorSigBase64),
  }};
  return table;
}

const json::Table<ConnectFactorPakeA>& ConnectFactorPakeA::JsonTable() {
  static const json::Table<ConnectFactorPakeA> table{{
      json::Required("v", &ConnectFactorPakeA::V),
      json::Required("purpose", &ConnectFactorPakeA::Purpose),
      json::Required("sid", &ConnectFactorPakeA::SID),
      json::Required("attemptIdBase64", &ConnectFactorPakeA::AttemptIDBase64),
      json::Required("type", &ConnectFactorPakeA::Type),
      json::Required("pA", &ConnectFactorPakeA::PA),
  }};
  return table;
}

const json::Table<ConnectFactorPakeB>& ConnectFactorPakeB::JsonTable() {
  static const json::Table<ConnectFactorPakeB> table{{
      json::Required("v", &ConnectFactorPakeB::V),
      json::Required("purpose", &ConnectFactorPakeB::Purpose),
      json::Required("sid", &ConnectFactorPakeB::SID),
      json::Required("attemptIdBase64", &ConnectFactorPakeB::AttemptIDBase64),
      json::Required("type", &ConnectFactorPakeB::Type),
      json::Required("pB", &ConnectFactorPakeB::PB),
  }};
  return table;
}

const json::Table<ConnectFactorConfirmA>& ConnectFactorConfirmA::JsonTable() {
  static const json::Table<ConnectFactorConfirmA> table{{
      json::Required("v", &ConnectFactorConfirmA::V),
      json::Required("purpose", &ConnectFactorConfirmA::Purpose),
      json::Required("sid", &ConnectFactorConfirmA::SID),
      json::Required("attemptIdBase64", &ConnectFactorConfirmA::AttemptIDBase64),
      json::Required("type", &ConnectFactorConfirmA::Type),
      json::Required("mac", &ConnectFactorConfirmA::Mac),
  }};
  return table;
}

const json::Table<AccessDeviceAdmission>& AccessDeviceAdmission::JsonTable() {
  static const json::Table<AccessDeviceAdmission> table{{
      json::Required("v", &AccessDeviceAdmission::V),
      json::Required("type", &AccessDeviceAdmission::Type),
      json::Required("capability", &AccessDeviceAdmission::Capability),
      json::Required("sid", &AccessDeviceAdmission::SID),
      json::Required("hostId", &AccessDeviceAdmission::HostID),
      json::Required("principal", &AccessDeviceAdmission::Principal),
      json::Required("attemptIdBase64", &AccessDeviceAdmission::AttemptIDBase64),
      json::Required("gen", &AccessDeviceAdmission::Gen),
      json::Required("transportPubBase64", &AccessDeviceAdmission::TransportPubBase64),
      json::Required("target", &AccessDeviceAdmission::Target),
      json::Required("leaseDigestBase64", &AccessDeviceAdmission::LeaseDigestBase64),
      json::Required("authorizationDigestBase64", &AccessDeviceAdmission::AuthorizationDigestBase64),
      json::Required("revision", &AccessDeviceAdmission::Revision),
      json::Required("headBase64", &AccessDeviceAdmission::HeadBase64),
      json::Required("nonceBase64", &AccessDeviceAdmission::NonceBase64),
      json::Required("issuedAt", &AccessDeviceAdmission::IssuedAt),
      json::Required("expiresAt", &AccessDeviceAdmission::ExpiresAt),
      json::Optional("deviceId", &AccessDeviceAdmission::DeviceID, json::kOmitEmpty),
      json::Optional("enrollmentId", &AccessDeviceAdmission::EnrollmentID, json::kOmitEmpty),
      json::Optional("challengeSigBase64", &AccessDeviceAdmission::ChallengeSigBase64, json::kOmitEmpty),
      json::Optional("proofHashBase64", &AccessDeviceAdmission::ProofHashBase64, json::kOmitEmpty),
      json::Required("sigBase64", &AccessDeviceAdmission::SigBase64),
  }};
  return table;
}

const json::Table<UnattendedPreflightSetupV3>& UnattendedPreflightSetupV3::JsonTable() {
  static const json::Table<UnattendedPreflightSetupV3> table{{
      json::Required("v", &UnattendedPreflightSetupV3::V),
      json::Required("continuation", &UnattendedPreflightSetupV3::Continuation),
      json::Required("sid", &UnattendedPreflightSetupV3::SID),
      json::Required("attemptIdBase64", &UnattendedPreflightSetupV3::AttemptIDBase64),
      json::Required("principal", &UnattendedPreflightSetupV3::Principal),
      json::Required("hostId", &UnattendedPreflightSetupV3::HostID),
      json::Required("target", &UnattendedPreflightSetupV3::Target),
      json::Required("associationGeneration", &UnattendedPreflightSetupV3::AssociationGeneration),
      json::Required("policyRevision", &UnattendedPreflightSetupV3::PolicyRevision),
      json::Required("twoFactorRequired", &UnattendedPreflightSetupV3::TwoFactorRequired),
      json::Required("secondFactor", &UnattendedPreflightSetupV3::SecondFactor),
      json::Required("policyAckState", &UnattendedPreflightSetupV3::PolicyAckState),
      json::Required("hostCapabilityDigest", &UnattendedPreflightSetupV3::HostCapabilityDigest),
      json::Required("transportPubBase64", &UnattendedPreflightSetupV3::TransportPubBase64),
      json::Required("passwordGeneration", &UnattendedPreflightSetupV3::PasswordGeneration),
      json::Required("kdfSaltBase64", &UnattendedPreflightSetupV3::KDFSaltBase64),
      json::Required("issuedAt", &UnattendedPreflightSetupV3::IssuedAt),
      json::Required("expiresAt", &UnattendedPreflightSetupV3::ExpiresAt),
  }};
  return table;
}

const json::Table<UnattendedPreflightInitBody>& UnattendedPreflightInitBody::JsonTable() {
  static const json::Table<UnattendedPreflightInitBody> table{{
      json::Required("requestId", &UnattendedPreflightInitBody::RequestID),
      json::Required("hostId", &UnattendedPreflightInitBody::HostID),
      json::Required("target", &UnattendedPreflightInitBody::Target),
      json::Required("attemptIdBase64", &UnattendedPreflightInitBody::AttemptIDBase64),
      json::Required("transportPubBase64", &UnattendedPreflightInitBody::TransportPubBase64),
  }};
  return table;
}

const json::Table<UnattendedPreflightOKValue>& UnattendedPreflightOKValue::JsonTable() {
  static const json::Table<UnattendedPreflightOKValue> table{{
      json::Required("v", &UnattendedPreflightOKValue::V),
      json::Required("type", &UnattendedPreflightOKValue::Type),
      json::Required("requestId", &UnattendedPreflightOKValue::RequestID),
      json::Required("channelId", &UnattendedPreflightOKValue::ChannelID),
      json::Required("setup", &UnattendedPreflightOKValue::Setup),
      json::Required("setupDigestBase64", &UnattendedPreflightOKValue::SetupDigestBase64),
      json::Required("issuedAt", &UnattendedPreflightOKValue::IssuedAt),
      json::Required("expiresAt", &UnattendedPreflightOKValue::ExpiresAt),
  }};
  return table;
}

const json::Table<UnattendedPreflightOpenValue>& UnattendedPreflightOpenValue::JsonTable() {
  static const json::Table<UnattendedPreflightOpenValue> table{{
      json::Required("v", &UnattendedPreflightOpenValue::V),
      json::Required("type", &UnattendedPreflightOpenValue::Type),
      json::Required("channelId", &UnattendedPreflightOpenValue::ChannelID),
      json::Required("setup", &UnattendedPreflightOpenValue::Setup),
      json::Required("setupDigestBase64", &UnattendedPreflightOpenValue::SetupDigestBase64),
      json::Required("issuedAt", &UnattendedPreflightOpenValue::IssuedAt),
      json::Required("expiresAt", &UnattendedPreflightOpenValue::ExpiresAt),
  }};
  return table;
}

const json::Table<HostAccessPolicy>& HostAccessPolicy::JsonTable() {
  static const json::Table<HostAccessPolicy> table{{
      json::Required("twoFactorRequired", &HostAccessPolicy::TwoFactorRequired),
      json::Required("policyRevision", &HostAccessPolicy::PolicyRevision),
      json::Required("associationGeneration", &HostAccessPolicy::AssociationGeneration),
      json::Required("secondFactor", &HostAccessPolicy::SecondFactor),
      json::Optional("passwordGeneration", &HostAccessPolicy::PasswordGeneration),
      json::Optional("kdfSaltBase64", &HostAccessPolicy::KdfSaltBase64),
  }};
  return table;
}

const json::Table<AssociatedHostPayloadV3>& AssociatedHostPayloadV3::JsonTable() {
  static const json::Table<AssociatedHostPayloadV3> table{{
      json::Required("v", &AssociatedHostPayloadV3::V),
      json::Required("associationState", &AssociatedHostPayloadV3::AssociationState),
      json::Required("hostId", &AssociatedHostPayloadV3::HostID),
      json::Required("connectorVersion", &AssociatedHostPayloadV3::ConnectorVersion),
      json::Required("hostOs", &AssociatedHostPayloadV3::HostOS),
      json::Required("hostName", &AssociatedHostPayloadV3::HostName),
      json::Required("targets", &AssociatedHostPayloadV3::Targets),
      json::Required("accessPolicy", &AssociatedHostPayloadV3::AccessPolicy),
  }};
  return table;
}

const json::Table<UnattendedHostMetadata>& UnattendedHostMetadata::JsonTable() {
  static const json::Table<UnattendedHostMetadata> table{{
      json::Required("v", &UnattendedHostMetadata::V),
      json::Required("contextDigestBase64", &UnattendedHostMetadata::ContextDigestBase64),
      json::Required("hostPayload", &UnattendedHostMetadata::HostPayload),
      json::Required("connectorSigBase64", &UnattendedHostMetadata::ConnectorSigBase64),
  }};
  return table;
}

const json::Table<PolicyStateSnapshot>& PolicyStateSnapshot::JsonTable() {
  static const json::Table<PolicyStateSnapshot> table{{
      json::Required("v", &PolicyStateSnapshot::V),
      json::Required("hostId", &PolicyStateSnapshot::HostID),
      json::Required("associationGeneration", &PolicyStateSnapshot::AssociationGeneration),
      json::Required("policyRevision", &PolicyStateSnapshot::PolicyRevision),
      json::Required("state", &PolicyStateSnapshot::State),
      json::Required("twoFactorRequired", &PolicyStateSnapshot::TwoFactorRequired),
      json::Required("secondFactor", &PolicyStateSnapshot::SecondFactor),
      json::Optional("transactionDigest", &PolicyStateSnapshot::TransactionDigest),
      json::Optional("hostAckDigest", &PolicyStateSnapshot::HostAckDigest),
      json::Optional("relaxationExpiresAt", &PolicyStateSnapshot::RelaxationExpiresAt),
      json::Optional("passwordGeneration", &PolicyStateSnapshot::PasswordGeneration),
      json::Optional("kdfSaltBase64", &PolicyStateSnapshot::KdfSaltBase64),
  }};
  return table;
}

const json::Table<HostPolicyAck>& HostPolicyAck::JsonTable() {
  static const json::Table<HostPolicyAck> table{{
      json::Required("v", &HostPolicyAck::V),
      json::Required("hostId", &HostPolicyAck::HostID),
      json::Required("associationGeneration", &HostPolicyAck::AssociationGeneration),
      json::Required("policyRevision", &HostPolicyAck::PolicyRevision),
      json::Required("transactionDigest", &HostPolicyAck::TransactionDigest),
      json::Required("preparedStateDigest", &HostPolicyAck::PreparedStateDigest),
      json::Required("hostChannelId", &HostPolicyAck::HostChannelID),
      json::Required("relaxationExpiresAt", &HostPolicyAck::RelaxationExpiresAt),
      json::Required("passwordGeneration", &HostPolicyAck::PasswordGeneration),
      json::Required("kdfSaltBase64", &HostPolicyAck::KdfSaltBase64),
      json::Required("connectorSigBase64", &HostPolicyAck::ConnectorSigBase64),
  }};
  return table;
}

const json::Table<PolicyChangeChallenge>& PolicyChangeChallenge::JsonTable() {
  static const json::Table<PolicyChangeChallenge> table{{
      json::Required("v", &PolicyChangeChallenge::V),
      json::Required("challengeId", &PolicyChangeChallenge::ChallengeID),
      json::Required("hostChannelId", &PolicyChangeChallenge::HostChannelID),
      json::Required("nonce", &PolicyChangeChallenge::Nonce),
      json::Required("principal", &PolicyChangeChallenge::Principal),
      json::Required("hostId", &PolicyChangeChallenge::HostID),
      json::Required("associationGeneration", &PolicyChangeChallenge::AssociationGeneration),
      json::Required("expectedPolicyRevision", &PolicyChangeChallenge::ExpectedPolicyRevision),
      json::Required("desiredTwoFactorRequired", &PolicyChangeChallenge::DesiredTwoFactorRequired),
      json::Required("passwordGeneration", &PolicyChangeChallenge::PasswordGeneration),
      json::Required("kdfSaltBase64", &PolicyChangeChallenge::KdfSaltBase64),
      json::Required("issuedAt", &PolicyChangeChallenge::IssuedAt),
      json::Required("expiresAt", &PolicyChangeChallenge::ExpiresAt),
  }};
  return table;
}

const json::Table<SetHostAccessPolicyRequest>& SetHostAccessPolicyRequest::JsonTable() {
  static const json::Table<SetHostAccessPolicyRequest> table{{
      json::Required("v", &SetHostAccessPolicyRequest::V),
      json::Required("challengeId", &SetHostAccessPolicyRequest::ChallengeID),
      json::Required("challengeDigestBase64", &SetHostAccessPolicyRequest::ChallengeDigestBase64),
      json::Required("reauthBindingDigestBase64", &SetHostAccessPolicyRequest::ReauthBindingDigestBase64),
      json::Required("connectorSigBase64", &SetHostAccessPolicyRequest::ConnectorSigBase64),
  }};
  return table;
}

const json::Table<TightenPolicyRequest>& TightenPolicyRequest::JsonTable() {
  static const json::Table<TightenPolicyRequest> table{{
      json::Required("v", &TightenPolicyRequest::V),
      json::Required("associationGeneration", &TightenPolicyRequest::AssociationGeneration),
      json::Required("expectedPolicyRevision", &TightenPolicyRequest::ExpectedPolicyRevision),
      json::Required("hostIntentGeneration", &TightenPolicyRequest::HostIntentGeneration),
      json::Required("nonce", &TightenPolicyRequest::Nonce),
      json::Required("issuedAt", &TightenPolicyRequest::IssuedAt),
      json::Required("expiresAt", &TightenPolicyRequest::ExpiresAt),
      json::Required("connectorSigBase64", &TightenPolicyRequest::ConnectorSigBase64),
  }};
  return table;
}

template struct Signed<PolicyStateSnapshot>;
template struct Signed<PolicyChangeChallenge>;

}  // namespace kiv::p2p::ruzozarwirev3
