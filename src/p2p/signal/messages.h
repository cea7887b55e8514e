// The signalling message catalogue of protocol version 1: one record per message type, each
// describing its members once, in writing order, with the envelope in its place.
//
// Every record extends Envelope; Marshal writes it, Unmarshal reads a body leniently. Members
// marked OmitEmpty are left out when empty; byte strings are standard padded base64; raw members
// carry a nested document of another layer through unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/json/lenient.h"
#include "base/secret/redacted.h"
#include "base/secret/secret_text.h"
#include "p2p/pairing/accessrecords.h"
#include "p2p/registry/ledgerrecords.h"
#include "p2p/signal/envelope.h"

namespace kiv::p2p::signal {

// The message type texts.
inline constexpr std::string_view kTypeChallenge = "challenge";
inline constexpr std::string_view kTypeHello = "hello";
inline constexpr std::string_view kTypeRegister = "register";
inline constexpr std::string_view kTypeRegisterOK = "register-ok";
inline constexpr std::string_view kTypeRegisterPairingWindow = "register-pairing-window";
inline constexpr std::string_view kTypeConnect = "connect";
inline constexpr std::string_view kTypeConnectOK = "connect-ok";
inline constexpr std::string_view kTypeConnectErr = "connect-err";
inline constexpr std::string_view kTypeRegisterErr = "register-err";  // only the type is read
inline constexpr std::string_view kTypeSessionOpen = "session-open";
inline constexpr std::string_view kTypeOffer = "offer";
inline constexpr std::string_view kTypeAnswer = "answer";
inline constexpr std::string_view kTypeCandidate = "candidate";
inline constexpr std::string_view kTypeResume = "resume";
inline constexpr std::string_view kTypeBye = "bye";
inline constexpr std::string_view kTypeLease = "lease";
inline constexpr std::string_view kTypeLeaseRenew = "lease-renew";
inline constexpr std::string_view kTypeSessionTerminate = "session-terminate";
inline constexpr std::string_view kTypeReport = "report";
inline constexpr std::string_view kTypePakeA = "pake-a";
inline constexpr std::string_view kTypePakeB = "pake-b";
inline constexpr std::string_view kTypePakeConfirm = "pake-confirm";
inline constexpr std::string_view kTypePakePayload = "pake-payload";
inline constexpr std::string_view kTypeAccessDeviceOffer = "access-device-offer";
inline constexpr std::string_view kTypePairClaim = "pair-claim";
inline constexpr std::string_view kTypePairClaimAccept = "pair-claim-accept";
inline constexpr std::string_view kTypePairOK = "pair-ok";
inline constexpr std::string_view kTypeApprovalRequest = "approval-request";
inline constexpr std::string_view kTypeApprovalResponse = "approval-response";
inline constexpr std::string_view kTypeAccessDeviceReceipt = "access-device-receipt";
inline constexpr std::string_view kTypeAccessDeviceCommitted = "access-device-committed";
inline constexpr std::string_view kTypeAccessDeviceSync = "access-device-sync";
inline constexpr std::string_view kTypeAccessDeviceWatch = "access-device-watch";
inline constexpr std::string_view kTypeAccessDeviceAdded = "access-device-added";
inline constexpr std::string_view kTypeAccessManagementStart = "access-device-management-start";
inline constexpr std::string_view kTypeAccessManagementChallenge =
    "access-device-management-challenge";
inline constexpr std::string_view kTypeAccessManagementProof = "access-device-management-proof";
inline constexpr std::string_view kTypeAccessManagementPage = "access-device-management-page";
inline constexpr std::string_view kTypeAccessManagementRefused =
    "access-device-management-refused";
inline constexpr std::string_view kTypeAccessManagementRevoked =
    "access-device-management-revoked";

// ---- Nested records

struct LeaseBlock {
  std::string Sid;
  std::string Jws;
  bool operator==(const LeaseBlock&) const = default;
  static const json::LenientMembers<LeaseBlock>& Members();
};

// The service's TURN credentials. Formatted (fmt, operator<<) redacted, as is every message
// that carries one, and Hello with its token; the credential and the token are held as secret
// texts, wiped from memory when released.
struct TurnBlock {
  KIV_REDACTED_AS(TurnBlock, "signal.TurnBlock")
  std::vector<std::string> Urls;
  std::string Username;
  SecretText Credential;
  std::int64_t TtlSec = 0;
  bool operator==(const TurnBlock&) const = default;
  static const json::LenientMembers<TurnBlock>& Members();
};

struct PathObservation {
  std::int64_t Generation = 0;
  std::uint64_t Sequence = 0;
  std::string Side;
  std::string LocalType;
  std::string RemoteType;
  bool Terminal = false;
  bool operator==(const PathObservation&) const = default;
  static const json::LenientMembers<PathObservation>& Members();
};

struct ApprovalReq {
  std::string Sid;
  std::string HostId;
  std::string Proto;
  std::string Principal;
  Bytes InitiatorDevicePub;
  std::string Policy;
  Bytes Nonce;
  std::int64_t Exp = 0;
  bool operator==(const ApprovalReq&) const = default;
  static const json::LenientMembers<ApprovalReq>& Members();
};

struct AccessDeviceCommit {
  pairing::AccessDeviceAuthorization Authorization;
  registry::HostAccessEvent Event;
  std::vector<registry::ExpiredAccessAbort> Aborts;
  bool operator==(const AccessDeviceCommit&) const = default;
  static const json::LenientMembers<AccessDeviceCommit>& Members();
};

struct AccessDeviceBundle {
  registry::HostAccessEvent Event;
  registry::HostAccessReceipt Receipt;
  json::Ref<registry::HostAccessAcknowledgment> Acknowledgment;  // null when absent
  bool operator==(const AccessDeviceBundle&) const = default;
  static const json::LenientMembers<AccessDeviceBundle>& Members();
};

struct AccessManagementRow {
  registry::HostDeviceGrant Grant;
  registry::HostAccessEvent EnrollEvent;
  json::Ref<registry::HostAccessEvent> RevokeEvent;  // null when absent
  std::string Label;
  std::string State;
  bool PendingSync = false;
  bool operator==(const AccessManagementRow&) const = default;
  static const json::LenientMembers<AccessManagementRow>& Members();
};

struct AccessManagementPage {
  pairing::AccessManagementRequest Request;
  std::string SnapshotId;
  std::uint64_t Revision = 0;
  Bytes Head;
  std::int64_t Page = 0;
  std::int64_t Pages = 0;
  std::int64_t Total = 0;
  Bytes Digest;
  std::vector<AccessManagementRow> Rows;
  Bytes Signature;
  bool operator==(const AccessManagementPage&) const = default;
  static const json::LenientMembers<AccessManagementPage>& Members();
};

struct AccessManagementRevocation {
  pairing::AccessManagementRequest Request;
  registry::HostAccessEvent Event;
  bool PendingSync = false;
  Bytes Signature;
  bool operator==(const AccessManagementRevocation&) const = default;
  static const json::LenientMembers<AccessManagementRevocation>& Members();
};

// ---- Messages

struct Challenge : Envelope {
  Bytes Nonce;
  bool operator==(const Challenge&) const = default;
  static const json::LenientMembers<Challenge>& Members();
};

// The endpoint's answer to the challenge, with its signalling token.
struct Hello : Envelope {
  KIV_REDACTED_AS(Hello, "signal.Hello")
  SecretText Token;
  bool operator==(const Hello&) const = default;
  static const json::LenientMembers<Hello>& Members();
};

struct Register : Envelope {
  std::string HostId;
  Bytes Pub;
  std::string ConnectorVersion;
  std::vector<std::string> Targets;
  Bytes Proof;
  bool operator==(const Register&) const = default;
  static const json::LenientMembers<Register>& Members();
};

struct RegisterOK : Envelope {
  std::string AccessCapability;
  Bytes AccessProof;
  std::string HostId;
  bool operator==(const RegisterOK&) const = default;
  static const json::LenientMembers<RegisterOK>& Members();
};

struct RegisterPairingWindow : Envelope {
  std::string AccessCapability;
  std::string HostId;
  Bytes Pub;
  std::string Rendezvous;
  std::int64_t Exp = 0;
  Bytes Proof;
  bool operator==(const RegisterPairingWindow&) const = default;
  static const json::LenientMembers<RegisterPairingWindow>& Members();
};

struct Connect : Envelope {
  std::string AccessCapability;
  std::string DeviceId;
  std::string EnrollmentId;
  std::string HostId;
  std::string Proto;
  bool operator==(const Connect&) const = default;
  static const json::LenientMembers<Connect>& Members();
};

struct ConnectOK : Envelope {
  KIV_REDACTED_AS(ConnectOK, "signal.ConnectOK")
  std::int64_t PathObservationsVersion = 0;
  std::int64_t Gen = 0;
  LeaseBlock Lease;
  json::Ref<TurnBlock> Turn;
  bool operator==(const ConnectOK&) const = default;
  static const json::LenientMembers<ConnectOK>& Members();
};

struct ConnectErr : Envelope {
  std::string Code;
  bool operator==(const ConnectErr&) const = default;
  static const json::LenientMembers<ConnectErr>& Members();
};

struct SessionOpen : Envelope {
  KIV_REDACTED_AS(SessionOpen, "signal.SessionOpen")
  std::int64_t PathObservationsVersion = 0;
  std::string AccessCapability;
  std::string DeviceId;
  std::string EnrollmentId;
  std::int64_t Gen = 0;
  std::string Proto;
  std::string Principal;
  LeaseBlock Lease;
  json::Ref<TurnBlock> Turn;
  bool operator==(const SessionOpen&) const = default;
  static const json::LenientMembers<SessionOpen>& Members();
};

// "offer" and "answer".
struct Offer : Envelope {
  std::int64_t Gen = 0;
  std::string Sdp;
  json::Raw Transcript;
  bool operator==(const Offer&) const = default;
  static const json::LenientMembers<Offer>& Members();
};

struct Candidate : Envelope {
  json::Raw Cand;
  bool operator==(const Candidate&) const = default;
  static const json::LenientMembers<Candidate>& Members();
};

struct Resume : Envelope {
  bool operator==(const Resume&) const = default;
  static const json::LenientMembers<Resume>& Members();
};

struct Bye : Envelope {
  std::string Reason;
  bool operator==(const Bye&) const = default;
  static const json::LenientMembers<Bye>& Members();
};

struct Lease : Envelope {
  std::string Jws;
  std::string ReqId;
  bool operator==(const Lease&) const = default;
  static const json::LenientMembers<Lease>& Members();
};

struct LeaseRenew : Envelope {
  std::vector<PathObservation> Paths;
  std::string ReqId;
  bool operator==(const LeaseRenew&) const = default;
  static const json::LenientMembers<LeaseRenew>& Members();
};

struct SessionTerminate : Envelope {
  std::string Scope;
  std::string Host;
  std::string Reason;
  bool operator==(const SessionTerminate&) const = default;
  static const json::LenientMembers<SessionTerminate>& Members();
};

struct Report : Envelope {
  std::vector<PathObservation> Paths;
  std::string Side;
  std::string Outcome;
  json::Raw Payload;
  bool operator==(const Report&) const = default;
  static const json::LenientMembers<Report>& Members();
};

// "pake-a", "pake-b", "pake-confirm", "pake-payload" and "access-device-offer".
struct PakeLeg : Envelope {
  std::string Rendezvous;
  json::Raw Payload;
  bool operator==(const PakeLeg&) const = default;
  static const json::LenientMembers<PakeLeg>& Members();
};

struct PairClaim : Envelope {
  json::Ref<pairing::AccessDeviceAuthorization> Access;
  std::string Rendezvous;
  std::string Principal;
  Bytes DevicePub;
  Bytes ClaimSig;
  bool operator==(const PairClaim&) const = default;
  static const json::LenientMembers<PairClaim>& Members();
};

struct PairClaimAccept : Envelope {
  json::Ref<AccessDeviceCommit> Access;
  std::string Rendezvous;
  Bytes AcceptSig;
  bool operator==(const PairClaimAccept&) const = default;
  static const json::LenientMembers<PairClaimAccept>& Members();
};

struct PairOK : Envelope {
  json::Ref<AccessDeviceBundle> Access;
  std::string Rendezvous;
  std::string HostId;
  bool operator==(const PairOK&) const = default;
  static const json::LenientMembers<PairOK>& Members();
};

struct ApprovalRequest : Envelope {
  ApprovalReq Req;
  Bytes ReqSig;
  bool operator==(const ApprovalRequest&) const = default;
  static const json::LenientMembers<ApprovalRequest>& Members();
};

struct ApprovalResponse : Envelope {
  std::uint8_t Verdict = 0;
  Bytes ResponderDevicePub;
  Bytes RespSig;
  bool operator==(const ApprovalResponse&) const = default;
  static const json::LenientMembers<ApprovalResponse>& Members();
};

struct AccessDeviceReceipt : Envelope {
  std::string Rendezvous;
  AccessDeviceBundle Bundle;
  bool operator==(const AccessDeviceReceipt&) const = default;
  static const json::LenientMembers<AccessDeviceReceipt>& Members();
};

struct AccessDeviceCommitted : Envelope {
  std::string Rendezvous;
  registry::HostAccessAcknowledgment Acknowledgment;
  bool operator==(const AccessDeviceCommitted&) const = default;
  static const json::LenientMembers<AccessDeviceCommitted>& Members();
};

struct AccessDeviceSync : Envelope {
  AccessDeviceCommit Commit;
  json::Ref<registry::HostAccessEvent> RecoveryEvent;
  json::Ref<registry::HostAccessEvent> RevokeEvent;
  json::Ref<registry::HostAccessEvent> MigrationEvent;
  json::Ref<registry::HostAccessAcknowledgment> Acknowledgment;
  Bytes Proof;
  bool operator==(const AccessDeviceSync&) const = default;
  static const json::LenientMembers<AccessDeviceSync>& Members();
};

struct AccessDeviceWatch : Envelope {
  std::string HostId;
  std::string DeviceId;
  std::string EnrollmentId;
  std::uint64_t AfterRevision = 0;
  Bytes Proof;
  bool operator==(const AccessDeviceWatch&) const = default;
  static const json::LenientMembers<AccessDeviceWatch>& Members();
};

struct AccessDeviceAdded : Envelope {
  AccessDeviceBundle Bundle;
  bool operator==(const AccessDeviceAdded&) const = default;
  static const json::LenientMembers<AccessDeviceAdded>& Members();
};

// The access-device management messages, one record for all six types.
struct AccessManagement : Envelope {
  pairing::AccessManagementRequest Request;
  json::Ref<pairing::AccessManagementChallenge> Challenge;
  Bytes Proof;
  json::Ref<AccessManagementPage> Page;
  json::Ref<AccessManagementRevocation> Revocation;
  std::string Error;
  bool operator==(const AccessManagement&) const = default;
  static const json::LenientMembers<AccessManagement>& Members();
};

}  // namespace kiv::p2p::signal
