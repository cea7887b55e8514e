// Session authorization digest, lease observations, the correlation states that the signed-reply
// verifications re-check, the preflight context, and the verification of client-auth-ok-v3 and
// lease-renew-ok-v3.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "p2p/ruzozarwirev3/preflight.h"
#include "p2p/ruzozarwirev3/records.h"
#include "p2p/ruzozarwirev3/signing.h"

namespace kiv::p2p::ruzozarwirev3 {

struct SessionAuthorization {
  int64_t V = 0;
  std::string SID, AttemptIDBase64, Principal, HostID, Target;
  uint64_t AssociationGeneration = 0, PolicyRevision = 0;
  bool TwoFactorRequired = false;
  std::string SecondFactor, PolicyAckState, HostCapabilityDigest, TransportPubBase64;
  std::optional<uint64_t> PasswordGeneration;
  std::optional<std::string> KdfSaltBase64;
  static const json::Table<SessionAuthorization>& JsonTable();  // session.cc
  bool operator==(const SessionAuthorization&) const = default;
};

// SHA-256 of the authorization's canonical link signing bytes; "invalid base64url".
Result<Bytes> SessionAuthorizationDigest(const SessionAuthorization& a);

struct LeaseObservation {
  std::string SID, HostID, Principal, AuthorizationDigest;
  uint64_t Epoch = 0, Exp = 0;
  SessionAuthorization Authorization;
};
// Includes the exact decode of the authorization against its contract entry.
bool ValidLeaseObservation(const LeaseObservation& l);

// ---- correlation states used by the verifications ----

struct ClientAuthReplyInput {
  std::string RequestID, Mode, PriorPrincipal, ExpectedPrincipal, ExpectedChannelID;
  bool InitialChannelAssignment = false;
};
class ClientAuthReplyContext {
 public:
  ClientAuthReplyContext() = default;
  bool valid() const;
  const ClientAuthReplyInput& input() const { return in_; }

 private:
  friend Result<ClientAuthReplyContext> NewClientAuthReplyContext(ClientAuthReplyInput in);
  ClientAuthReplyInput in_;
};
Result<ClientAuthReplyContext> NewClientAuthReplyContext(ClientAuthReplyInput in);  // "invalid client auth reply"

struct HostChannelInput {
  std::string SocketIdentity, ChannelID, HostID;
  Bytes ConnectorPub;
  bool Associated = false;
  uint64_t AssociationGeneration = 0;
  std::string Scope;
};

struct OwnedSessionInput {
  std::string SID, HostID, Principal, AttemptID, Target, Proto, Purpose, AuthorizationDigest, SocketIdentity,
      ChannelID;
  uint64_t Gen = 0;
  uint8_t Phase = 0;  // 2 negotiating, 3 established
  uint8_t Side = 0;   // 1 client, 2 host
  std::optional<HostChannelInput> Host;
};
class OwnedSession {
 public:
  OwnedSession() = default;
  bool valid() const;
  const OwnedSessionInput& input() const { return in_; }

 private:
  friend Result<OwnedSession> NewOwnedSession(OwnedSessionInput in);
  OwnedSessionInput in_;
};
Result<OwnedSession> NewOwnedSession(OwnedSessionInput in);  // "invalid owned session"
bool ValidHostChannel(const HostChannelInput& h);

struct PendingRenewInput {
  OwnedSession Owned;
  std::string ReqID, RequestDigest;
  LeaseObservation PreviousLease;
};
class PendingRenew {
 public:
  PendingRenew() = default;
  bool valid() const;
  const PendingRenewInput& input() const { return in_; }

 private:
  friend Result<PendingRenew> NewPendingRenew(PendingRenewInput in);
  PendingRenewInput in_;
};
Result<PendingRenew> NewPendingRenew(PendingRenewInput in);  // "invalid pending renew"

// The state against which preflight, connect-factor, cancel and terminal frames of an
// unattended connection are correlated.
struct PreflightContextInput {
  std::string SocketIdentity, ChannelID, Principal;
  uint8_t Side = 0;  // 1 client, 2 host
  std::string Stage;
  UnattendedPreflightInitBody Request;
  // The setup of a verified ok or open value. Every stage after "init" and "ok" (which await the
  // ok value) needs one, so the password exchange never rests on a setup nobody verified.
  std::optional<VerifiedPreflightSetup> Setup;
  std::string ContextDigestBase64;
  uint64_t Deadline = 0;
};
class PreflightContext {
 public:
  PreflightContext() = default;
  bool valid() const;
  const PreflightContextInput& input() const { return in_; }

 private:
  friend Result<PreflightContext> NewPreflightContext(PreflightContextInput in);
  PreflightContextInput in_;
};
Result<PreflightContext> NewPreflightContext(PreflightContextInput in);  // "invalid preflight context"

// ---- verification of service-signed replies ----

struct ClientAuthOKExpectation {
  ClientAuthReplyContext Context;
  std::string Principal;
};
Result<ClientAuthOKExpectation> NewClientAuthOKExpectation(ClientAuthReplyContext ctx, std::string principal);
Status VerifyClientAuthOK(const CheckedTime& now, const SignedClientAuthOK& body, const ServerPins& pins,
                          const ClientAuthOKExpectation& exp);

struct LeaseRenewOKExpectation {
  PendingRenew Pending;
};
Result<LeaseRenewOKExpectation> NewLeaseRenewOKExpectation(PendingRenew pending);
Status VerifyLeaseRenewOK(const CheckedTime& now, const SignedLeaseRenewOK& body, const ServerPins& pins,
                          const LeaseRenewOKExpectation& exp);

const Error& ErrInvalidExpectation();  // "invalid expectation"

}  // namespace kiv::p2p::ruzozarwirev3
