// The records that v3 link frames carry, in the member order they are written on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/core.h>

#include "base/secret/secret.h"

namespace kiv::json {
template <class R>
struct Table;
}  // namespace kiv::json

// Each record's JsonTable() lists its members in wire order (records.cc; Signed's in
// record_fields.h): a member is required unless it is a std::optional or a text left out when empty.
namespace kiv::p2p::ruzozarwirev3 {

// ---- Host-channel authentication ----

// The client's bearer token is a secret: the record formats as "ClientAuthBody{redacted}" and
// wipes the token when it goes away.
struct ClientAuthBody {
  std::string RequestID;
  std::string Token;
  ~ClientAuthBody() { ::kiv::Wipe(Token); }
  static const json::Table<ClientAuthBody>& JsonTable();
  bool operator==(const ClientAuthBody&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const ClientAuthBody&) { return os << "ClientAuthBody{redacted}"; }

struct ClientAuthOKValue {
  int64_t V = 0;
  std::string Type;
  std::string RequestID;
  std::string ChannelID;
  std::string Principal;
  uint64_t AuthExpiresAt = 0;
  uint64_t IssuedAt = 0;
  uint64_t ExpiresAt = 0;
  static const json::Table<ClientAuthOKValue>& JsonTable();
  bool operator==(const ClientAuthOKValue&) const = default;
};

// A value signed by the signalling service.
template <class T>
struct Signed {
  T Value;
  std::string Kid;
  std::string SigBase64;
  static const json::Table<Signed>& JsonTable();
  bool operator==(const Signed&) const = default;
};

struct HostBootstrapBody {
  std::string RequestID;
  std::string HostID;
  std::string ConnectorPubBase64;
  std::string Scope;
  static const json::Table<HostBootstrapBody>& JsonTable();
  bool operator==(const HostBootstrapBody&) const = default;
};

struct RegisterChallengeV3 {
  int64_t V = 0;
  std::string Issuer;
  std::string Environment;
  std::string HostID;
  std::string ChannelID;
  std::string Nonce;
  uint64_t AssociationGeneration = 0;
  uint64_t PolicyRevision = 0;
  std::string PolicyStateDigest;
  uint64_t IssuedAt = 0;
  uint64_t ExpiresAt = 0;
  static const json::Table<RegisterChallengeV3>& JsonTable();
  bool operator==(const RegisterChallengeV3&) const = default;
};

struct RegisterProofV3 {
  int64_t V = 0;
  std::string ChallengeDigest;
  std::string Capability;
  std::string PolicyStateDigest;
  std::string ConnectorSig;
  static const json::Table<RegisterProofV3>& JsonTable();
  bool operator==(const RegisterProofV3&) const = default;
};

struct ControlAuthChallengeValue {
  int64_t V = 0;
  std::string Type;
  std::string Issuer;
  std::string Environment;
  std::string HostID;
  std::string ChannelID;
  std::string Nonce;
  uint64_t AssociationGeneration = 0;
  uint64_t IssuedAt = 0;
  uint64_t ExpiresAt = 0;
  static const json::Table<ControlAuthChallengeValue>& JsonTable();
  bool operator==(const ControlAuthChallengeValue&) const = default;
};

struct ControlAuthProofBody {
  std::string ChallengeDigestBase64;
  std::string Capability;
  std::string ConnectorSigBase64;
  static const json::Table<ControlAuthProofBody>& JsonTable();
  bool operator==(const ControlAuthProofBody&) const = default;
};

struct EnrollmentRegisterChallengeV2 {
  int64_t V = 0;
  std::string Issuer;
  std::string Environment;
  std::string HostID;
  std::string ChannelID;
  std::string Nonce;
  uint64_t IssuedAt = 0;
  uint64_t ExpiresAt = 0;
  static const json::Table<EnrollmentRegisterChallengeV2>& JsonTable();
  bool operator==(const EnrollmentRegisterChallengeV2&) const = default;
};

struct EnrollmentRegisterProofV2 {
  int64_t V = 0;
  std::string ChallengeDigest;
  std::string Capability;
  std::string ConnectorSig;
  static const json::Table<EnrollmentRegisterProofV2>& JsonTable();
  bool operator==(const EnrollmentRegisterProofV2&) const = default;
};

struct HostAuthOKValue {
  int64_t V = 0;
  std::string Type;
  std::string RequestID;
  std::string HostID;
  std::string ChannelID;
  std::string Scope;
  std::string ChallengeDigestBase64;
  std::optional<uint64_t> AssociationGeneration;
  std::optional<uint64_t> PolicyRevision;
  std::optional<std::string> PolicyStateDigestBase64;
  std::optional<std::string> HostCapabilityDigestBase64;
  uint64_t IssuedAt = 0;
  uint64_t ExpiresAt = 0;
  static const json::Table<HostAuthOKValue>& JsonTable();
  bool operator==(const HostAuthOKValue&) const = default;
};

using SignedClientAuthOK = Signed<ClientAuthOKValue>;
using SignedRegisterChallengeV3 = Signed<RegisterChallengeV3>;
using SignedControlAuthChallenge = Signed<ControlAuthChallengeValue>;
using SignedEnrollmentRegisterChallengeV2 = Signed<EnrollmentRegisterChallengeV2>;
using SignedHostAuthOK = Signed<HostAuthOKValue>;

// ---- Session frames ----

struct ConnectInitV3 {
  int64_t V = 0;
  std::string Type;
  std::string HostID;
  std::string Target;
  std::string AttemptIDBase64;
  std::string TransportPubBase64;
  static const json::Table<ConnectInitV3>& JsonTable();
  bool operator==(const ConnectInitV3&) const = default;
};

// connect-ok-v3, session-open-v3 and resume-ok-v3 share one shape.
struct LeaseHandoffV3 {
  int64_t V = 0;
  std::string Type;
  std::string SID;
  std::string LeaseJWS;
  static const json::Table<LeaseHandoffV3>& JsonTable();
  bool operator==(const LeaseHandoffV3&) const = default;
};
using ConnectOKV3 = LeaseHandoffV3;
using SessionOpenV3 = LeaseHandoffV3;
using ResumeOKV3 = LeaseHandoffV3;

struct TransportTranscriptClaims {
  int64_t V = 0;
  std::string SID;
  uint64_t Gen = 0;
  std::string Role;
  std::string SelfFp;
  std::string SelfID;
  std::string PeerID;
  std::string Proto;
  uint64_t Iat = 0;
  uint64_t Exp = 0;
  static const json::Table<TransportTranscriptClaims>& JsonTable();
  bool operator==(const TransportTranscriptClaims&) const = default;
};

struct SignedTransportTranscript {
  std::string SID;
  TransportTranscriptClaims C;
  std::string Sig;
  static const json::Table<SignedTransportTranscript>& JsonTable();
  bool operator==(const SignedTransportTranscript&) const = default;
};

// offer-v3 and answer-v3 share one shape.
struct OfferV3 {
  int64_t V = 0;
  std::string Type;
  std::string SID;
  uint64_t Gen = 0;
  std::string SDP;
  SignedTransportTranscript Transcript;
  static const json::Table<OfferV3>& JsonTable();
  bool operator==(const OfferV3&) const = default;
};
using AnswerV3 = OfferV3;

struct CandidateV3 {
  int64_t V = 0;
  std::string Type;
  std::string SID;
  std::string Candidate;
  static const json::Table<CandidateV3>& JsonTable();
  bool operator==(const CandidateV3&) const = default;
};

struct LeaseRenewV3 {
  int64_t V = 0;
  std::string Type;
  std::string SID;
  std::string ReqID;
  std::string AuthorizationDigestBase64;
  static const json::Table<LeaseRenewV3>& JsonTable();
  bool operator==(const LeaseRenewV3&) const = default;
};

struct LeaseRenewOKValue {
  int64_t V = 0;
  std::string Type;
  std::string SID;
  std::string ChannelID;
  std::string ReqID;
  std::string AuthorizationDigestBase64;
  std::string LeaseJWS;
  uint64_t IssuedAt = 0;
  uint64_t ExpiresAt = 0;
  static const json::Table<LeaseRenewOKValue>& JsonTable();
  bool operator==(const LeaseRenewOKValue&) const = default;
};
using SignedLeaseRenewOK = Signed<LeaseRenewOKValue>;

struct ResumeInitBody {
  std::string SID;
  std::string AuthorizationDigestBase64;
  static const json::Table<ResumeInitBody>& JsonTable();
  bool operator==(const ResumeInitBody&) const = default;
};

struct ResumeChallengeV3 {
  int64_t V = 0;
  std::string SID;
  std::string AuthorizationDigestBase64;
  std::string ChannelID;
  std::string Nonce;
  uint64_t IssuedAt = 0;
  uint64_t ExpiresAt = 0;
  static const json::Table<ResumeChallengeV3>& JsonTable();
  bool operator==(const ResumeChallengeV3&) const = default;
};
using SignedResumeChallengeV3 = Signed<ResumeChallengeV3>;

struct ResumeProofV3 {
  int64_t V = 0;
  std::string Type;
  std::string SID;
  std::string ChallengeDigestBase64;
  std::string TransportSigBase64;
  static const json::Table<ResumeProofV3>& JsonTable();
  bool operator==(const ResumeProofV3&) const = default;
};

struct RecreateV3 {
  int64_t V = 0;
  std::string Type;
  std::string SID;
  std::string AuthorizationDigestBase64;
  static const json::Table<RecreateV3>& JsonTable();
  bool operator==(const RecreateV3&) const = default;
};

struct SessionCancelBody {
  std::string SID;
  std::string AuthorizationDigestBase64;
  std::string Reason;
  static const json::Table<SessionCancelBody>& JsonTable();
  bool operator==(const SessionCancelBody&) const = default;
};

struct SessionTerminalValue {
  int64_t V = 0;
  std::string Type;
  std::string EventID;
  std::string SID;
  std::string HostID;
  std::string ChannelID;
  std::string AuthorizationDigestBase64;
  std::string Reason;
  uint64_t IssuedAt = 0;
  uint64_t ExpiresAt = 0;
  static const json::Table<SessionTerminalValue>& JsonTable();
  bool operator==(const SessionTerminalValue&) const = default;
};
using SignedSessionTerminal = Signed<SessionTerminalValue>;

struct HostChannelInvalidatedValue {
  int64_t V = 0;
  std::string Type;
  std::string EventID;
  std::string HostID;
  std::string ChannelID;
  uint64_t AssociationGeneration = 0;
  std::string Reason;
  uint64_t IssuedAt = 0;
  uint64_t ExpiresAt = 0;
  static const json::Table<HostChannelInvalidatedValue>& JsonTable();
  bool operator==(const HostChannelInvalidatedValue&) const = default;
};
using SignedHostChannelInvalidated = Signed<HostChannelInvalidatedValue>;

struct WireErrorBody {
  std::optional<std::string> RequestID;
  std::string Code;
  static const json::Table<WireErrorBody>& JsonTable();
  bool operator==(const WireErrorBody&) const = default;
};

// ---- Connect-factor frames ----

struct ConnectFactorContext {
  std::string Purpose;
  std::string SID;
  std::string AttemptIDBase64;
  std::string HostID;
  std::string Principal;
  std::string Target;
  std::string SessionAuthorizationDigestBase64;
  std::string TargetSnapshotVersion;
  std::string HostSessionGeneration;
  std::string HostNonceBase64;
  std::string Rendezvous;
  uint64_t IssuedAt = 0;
  uint64_t ExpiresAt = 0;
  static const json::Table<ConnectFactorContext>& JsonTable();
  bool operator==(const ConnectFactorContext&) const = default;
};

struct UnattendedFactorContext {
  std::string Purpose;
  std::string SID;
  std::string AttemptIDBase64;
  std::string HostID;
  std::string Principal;
  std::string Target;
  std::string SessionAuthorizationDigestBase64;
  std::string TargetSnapshotVersion;
  std::string HostSessionGeneration;
  std::string HostNonceBase64;
  uint64_t PasswordGeneration = 0;
  std::string KdfSaltBase64;
  uint64_t IssuedAt = 0;
  uint64_t ExpiresAt = 0;
  static const json::Table<UnattendedFactorContext>& JsonTable();
  bool operator==(const UnattendedFactorContext&) const = default;
};

// Exactly one branch is set in a valid value; its JSON form is the set branch's object.
struct FactorContext {
  std::optional<ConnectFactorContext> Required;
  std::optional<UnattendedFactorContext> Unattended;
  bool operator==(const FactorContext&) const = default;
};

struct ConnectFactorChallenge {
  int64_t V = 0;
  std::string Purpose;
  std::string SID;
  std::string AttemptIDBase64;
  std::string Type;
  FactorContext Context;
  std::string ConnectorSigBase64;
  static const json::Table<ConnectFactorChallenge>& JsonTable();
  bool operator==(const ConnectFactorChallenge&) const = default;
};

struct ConnectFactorPakeA {
  int64_t V = 0;
  std::string Purpose;
  std::string SID;
  std::string AttemptIDBase64;
  std::string Type;
  std::string PA;
  static const json::Table<ConnectFactorPakeA>& JsonTable();
  bool operator==(const ConnectFactorPakeA&) const = default;
};

struct ConnectFactorPakeB {
  int64_t V = 0;
  std::string Purpose;
  std::string SID;
  std::string AttemptIDBase64;
  std::string Type;
  std::string PB;
  static const json::Table<ConnectFactorPakeB>& JsonTable();
  bool operator==(const ConnectFactorPakeB&) const = default;
};

// confirm-a and confirm-b share this record.
struct ConnectFactorConfirmA {
  int64_t V = 0;
  std::string Purpose;
  std::string SID;
  std::string AttemptIDBase64;
  std::string Type;
  std::string Mac;
  static const json::Table<ConnectFactorConfirmA>& JsonTable();
  bool operator==(const ConnectFactorConfirmA&) const = default;
};

// ---- Access-device admission ----

struct AccessDeviceAdmission {
  int64_t V = 0;
  std::string Type;
  std::string Capability;
  std::string SID;
  std::string HostID;
  std::string Principal;
  std::string AttemptIDBase64;
  uint64_t Gen = 0;
  std::string TransportPubBase64;
  std::string Target;
  std::string LeaseDigestBase64;
  std::string AuthorizationDigestBase64;
  uint64_t Revision = 0;
  std::string HeadBase64;
  std::string NonceBase64;
  uint64_t IssuedAt = 0;
  uint64_t ExpiresAt = 0;
  std::string DeviceID;            // written only when non-empty
  std::string EnrollmentID;        // written only when non-empty
  std::string ChallengeSigBase64;  // written only when non-empty
  std::string ProofHashBase64;     // written only when non-empty
  std::string SigBase64;
  static const json::Table<AccessDeviceAdmission>& JsonTable();
  bool operator==(const AccessDeviceAdmission&) const = default;
};

// ---- Unattended preflight ----

struct UnattendedPreflightSetupV3 {
  int64_t V = 0;
  std::string Continuation;
  std::string SID;
  std::string AttemptIDBase64;
  std::string Principal;
  std::string HostID;
  std::string Target;
  uint64_t AssociationGeneration = 0;
  uint64_t PolicyRevision = 0;
  bool TwoFactorRequired = false;
  std::string SecondFactor;
  std::string PolicyAckState;
  std::string HostCapabilityDigest;
  std::string TransportPubBase64;
  uint64_t PasswordGeneration = 0;
  std::string KDFSaltBase64;
  uint64_t IssuedAt = 0;
  uint64_t ExpiresAt = 0;
  static const json::Table<UnattendedPreflightSetupV3>& JsonTable();
  bool operator==(const UnattendedPreflightSetupV3&) const = default;
};

struct UnattendedPreflightInitBody {
  std::string RequestID;
  std::string HostID;
  std::string Target;
  std::string AttemptIDBase64;
  std::string TransportPubBase64;
  static const json::Table<UnattendedPreflightInitBody>& JsonTable();
  bool operator==(const UnattendedPreflightInitBody&) const = default;
};

struct UnattendedPreflightOKValue {
  int64_t V = 0;
  std::string Type;
  std::string RequestID;
  std::string ChannelID;
  UnattendedPreflightSetupV3 Setup;
  std::string SetupDigestBase64;
  uint64_t IssuedAt = 0;
  uint64_t ExpiresAt = 0;
  static const json::Table<UnattendedPreflightOKValue>& JsonTable();
  bool operator==(const UnattendedPreflightOKValue&) const = default;
};

struct UnattendedPreflightOpenValue {
  int64_t V = 0;
  std::string Type;
  std::string ChannelID;
  UnattendedPreflightSetupV3 Setup;
  std::string SetupDigestBase64;
  uint64_t IssuedAt = 0;
  uint64_t ExpiresAt = 0;
  static const json::Table<UnattendedPreflightOpenValue>& JsonTable();
  bool operator==(const UnattendedPreflightOpenValue&) const = default;
};
using SignedUnattendedPreflightOK = Signed<UnattendedPreflightOKValue>;
using SignedUnattendedPreflightOpen = Signed<UnattendedPreflightOpenValue>;

struct HostAccessPolicy {
  bool TwoFactorRequired = false;
  uint64_t PolicyRevision = 0;
  uint64_t AssociationGeneration = 0;
  std::string SecondFactor;
  std::optional<uint64_t> PasswordGeneration;
  std::optional<std::string> KdfSaltBase64;
  static const json::Table<HostAccessPolicy>& JsonTable();
  bool operator==(const HostAccessPolicy&) const = default;
};

struct AssociatedHostPayloadV3 {
  int64_t V = 0;
  std::string AssociationState;
  std::string HostID;
  std::string ConnectorVersion;
  std::string HostOS;
  std::string HostName;
  std::vector<std::string> Targets;
  HostAccessPolicy AccessPolicy;
  static const json::Table<AssociatedHostPayloadV3>& JsonTable();
  bool operator==(const AssociatedHostPayloadV3&) const = default;
};

struct UnattendedHostMetadata {
  int64_t V = 0;
  std::string ContextDigestBase64;
  AssociatedHostPayloadV3 HostPayload;
  std::string ConnectorSigBase64;
  static const json::Table<UnattendedHostMetadata>& JsonTable();
  bool operator==(const UnattendedHostMetadata&) const = default;
};

// ---- The access-policy family: the service's policy state of a host and the records of a
// relaxation to OFF and of the return to REQUIRED ----

// The policy state as the service signs it: "required", "pending-off" or "effective-off". The
// members a state does not have are null (absent).
// The identity comes first so that readers can name a value by it alone ({host, generation,
// revision}); the table keeps the wire order.
struct PolicyStateSnapshot {
  std::string HostID;
  uint64_t AssociationGeneration = 0;
  uint64_t PolicyRevision = 0;
  int64_t V = 0;
  std::string State;
  bool TwoFactorRequired = false;
  std::string SecondFactor;
  std::optional<std::string> TransactionDigest;
  std::optional<std::string> HostAckDigest;
  std::optional<uint64_t> RelaxationExpiresAt;
  std::optional<uint64_t> PasswordGeneration;
  std::optional<std::string> KdfSaltBase64;
  static const json::Table<PolicyStateSnapshot>& JsonTable();
  bool operator==(const PolicyStateSnapshot&) const = default;
};

// The host's acknowledgement of the pending OFF state it prepared.
struct HostPolicyAck {
  int64_t V = 0;
  std::string HostID;
  uint64_t AssociationGeneration = 0;
  uint64_t PolicyRevision = 0;
  std::string TransactionDigest;
  std::string PreparedStateDigest;
  std::string HostChannelID;
  uint64_t RelaxationExpiresAt = 0;
  uint64_t PasswordGeneration = 0;
  std::string KdfSaltBase64;
  std::string ConnectorSigBase64;
  static const json::Table<HostPolicyAck>& JsonTable();
  bool operator==(const HostPolicyAck&) const = default;
};

// The service's challenge to relax the policy to OFF.
struct PolicyChangeChallenge {
  int64_t V = 0;
  std::string ChallengeID;
  std::string HostChannelID;
  std::string Nonce;
  std::string Principal;
  std::string HostID;
  uint64_t AssociationGeneration = 0;
  uint64_t ExpectedPolicyRevision = 0;
  bool DesiredTwoFactorRequired = false;
  uint64_t PasswordGeneration = 0;
  std::string KdfSaltBase64;
  uint64_t IssuedAt = 0;
  uint64_t ExpiresAt = 0;
  static const json::Table<PolicyChangeChallenge>& JsonTable();
  bool operator==(const PolicyChangeChallenge&) const = default;
};

// The host's agreement to relax to OFF under a challenge and the owner's re-authentication.
struct SetHostAccessPolicyRequest {
  int64_t V = 0;
  std::string ChallengeID;
  std::string ChallengeDigestBase64;
  std::string ReauthBindingDigestBase64;
  std::string ConnectorSigBase64;
  static const json::Table<SetHostAccessPolicyRequest>& JsonTable();
  bool operator==(const SetHostAccessPolicyRequest&) const = default;
};

// The host's request to return to REQUIRED.
struct TightenPolicyRequest {
  int64_t V = 0;
  uint64_t AssociationGeneration = 0;
  uint64_t ExpectedPolicyRevision = 0;
  uint64_t HostIntentGeneration = 0;
  std::string Nonce;
  uint64_t IssuedAt = 0;
  uint64_t ExpiresAt = 0;
  std::string ConnectorSigBase64;
  static const json::Table<TightenPolicyRequest>& JsonTable();
  bool operator==(const TightenPolicyRequest&) const = default;
};

using SignedPolicyStateSnapshot = Signed<PolicyStateSnapshot>;
using SignedPolicyChangeChallenge = Signed<PolicyChangeChallenge>;
// Their tables are instantiated once, in records.cc, so readers outside the codec decode them.
extern template struct Signed<PolicyStateSnapshot>;
extern template struct Signed<PolicyChangeChallenge>;

// ---- Frame records: one member, Body (wrapped kinds) or Value (bare kinds) ----

#define KIV_WIRE_BODY_FRAME(Name, Rec) \
  struct Name {                        \
    Rec Body;                          \
    bool operator==(const Name&) const = default; \
  }
#define KIV_WIRE_VALUE_FRAME(Name, Rec) \
  struct Name {                         \
    Rec Value;                          \
    bool operator==(const Name&) const = default; \
  }

KIV_WIRE_BODY_FRAME(ClientAuthFrameV3, ClientAuthBody);
KIV_WIRE_BODY_FRAME(ClientAuthOKFrameV3, SignedClientAuthOK);
KIV_WIRE_BODY_FRAME(HostBootstrapFrameV3, HostBootstrapBody);
KIV_WIRE_BODY_FRAME(RegisterChallengeFrameV3, SignedRegisterChallengeV3);
KIV_WIRE_BODY_FRAME(RegisterProofFrameV3, RegisterProofV3);
KIV_WIRE_BODY_FRAME(ControlAuthChallengeFrameV3, SignedControlAuthChallenge);
KIV_WIRE_BODY_FRAME(ControlAuthProofFrameV3, ControlAuthProofBody);
KIV_WIRE_BODY_FRAME(EnrollmentChallengeFrameV3, SignedEnrollmentRegisterChallengeV2);
KIV_WIRE_BODY_FRAME(EnrollmentProofFrameV3, EnrollmentRegisterProofV2);
KIV_WIRE_BODY_FRAME(HostAuthOKFrameV3, SignedHostAuthOK);
KIV_WIRE_VALUE_FRAME(ConnectInitFrameV3, ConnectInitV3);
KIV_WIRE_VALUE_FRAME(ConnectOKFrameV3, ConnectOKV3);
KIV_WIRE_VALUE_FRAME(SessionOpenFrameV3, SessionOpenV3);
KIV_WIRE_VALUE_FRAME(OfferFrameV3, OfferV3);
KIV_WIRE_VALUE_FRAME(AnswerFrameV3, AnswerV3);
KIV_WIRE_VALUE_FRAME(CandidateFrameV3, CandidateV3);
KIV_WIRE_VALUE_FRAME(LeaseRenewFrameV3, LeaseRenewV3);
KIV_WIRE_BODY_FRAME(LeaseRenewOKFrameV3, SignedLeaseRenewOK);
KIV_WIRE_BODY_FRAME(ResumeInitFrameV3, ResumeInitBody);
KIV_WIRE_BODY_FRAME(ResumeChallengeFrameV3, SignedResumeChallengeV3);
KIV_WIRE_VALUE_FRAME(ResumeProofMessageV3, ResumeProofV3);
KIV_WIRE_VALUE_FRAME(ResumeOKFrameV3, ResumeOKV3);
KIV_WIRE_VALUE_FRAME(RecreateFrameV3, RecreateV3);
KIV_WIRE_BODY_FRAME(SessionCancelFrameV3, SessionCancelBody);
KIV_WIRE_BODY_FRAME(SessionTerminalFrameV3, SignedSessionTerminal);
KIV_WIRE_BODY_FRAME(HostChannelInvalidatedFrameV3, SignedHostChannelInvalidated);
KIV_WIRE_BODY_FRAME(WireErrorFrameV3, WireErrorBody);
KIV_WIRE_VALUE_FRAME(FactorChallengeFrameV1, ConnectFactorChallenge);
KIV_WIRE_VALUE_FRAME(FactorPakeAFrameV1, ConnectFactorPakeA);
KIV_WIRE_VALUE_FRAME(FactorPakeBFrameV1, ConnectFactorPakeB);
KIV_WIRE_VALUE_FRAME(FactorConfirmAFrameV1, ConnectFactorConfirmA);
KIV_WIRE_VALUE_FRAME(FactorConfirmBFrameV1, ConnectFactorConfirmA);
KIV_WIRE_BODY_FRAME(UnattendedPreflightInitFrameV3, UnattendedPreflightInitBody);
KIV_WIRE_BODY_FRAME(UnattendedPreflightOKFrameV3, SignedUnattendedPreflightOK);
KIV_WIRE_BODY_FRAME(UnattendedPreflightOpenFrameV3, SignedUnattendedPreflightOpen);
KIV_WIRE_BODY_FRAME(UnattendedHostMetadataFrameV3, UnattendedHostMetadata);
KIV_WIRE_VALUE_FRAME(AccessDeviceFrame, AccessDeviceAdmission);

#undef KIV_WIRE_BODY_FRAME
#undef KIV_WIRE_VALUE_FRAME

inline std::ostream& operator<<(std::ostream& os, const ClientAuthFrameV3&) {
  return os << "ClientAuthFrameV3{redacted}";
}

}  // namespace kiv::p2p::ruzozarwirev3

template <>
struct fmt::formatter<kiv::p2p::ruzozarwirev3::ClientAuthBody> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kiv::p2p::ruzozarwirev3::ClientAuthBody&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format("ClientAuthBody{redacted}", ctx);
  }
};
template <>
struct fmt::formatter<kiv::p2p::ruzozarwirev3::ClientAuthFrameV3> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kiv::p2p::ruzozarwirev3::ClientAuthFrameV3&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format("ClientAuthFrameV3{redacted}", ctx);
  }
};
