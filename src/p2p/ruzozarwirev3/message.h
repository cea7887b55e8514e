// The v3 link frame codec: Decode turns received bytes into a Message, Encode turns a Message
// into canonical bytes and never hands out bytes its own Decode would refuse. Messages are made
// only by Decode and the constructors below, and never change; accessors hand out copies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error/error.h"
#include "p2p/ruzozarwirev3/records.h"
#include "p2p/ruzozarwirev3/wire_error.h"

namespace kiv::p2p::ruzozarwirev3 {

// The closed set of frame records a Message can hold.
using Payload = std::variant<
    ClientAuthFrameV3, ClientAuthOKFrameV3, HostBootstrapFrameV3, RegisterChallengeFrameV3,
    RegisterProofFrameV3, ControlAuthChallengeFrameV3, ControlAuthProofFrameV3,
    EnrollmentChallengeFrameV3, EnrollmentProofFrameV3, HostAuthOKFrameV3, ConnectInitFrameV3,
    ConnectOKFrameV3, SessionOpenFrameV3, OfferFrameV3, AnswerFrameV3, CandidateFrameV3,
    LeaseRenewFrameV3, LeaseRenewOKFrameV3, ResumeInitFrameV3, ResumeChallengeFrameV3,
    ResumeProofMessageV3, ResumeOKFrameV3, RecreateFrameV3, SessionCancelFrameV3,
    SessionTerminalFrameV3, HostChannelInvalidatedFrameV3, WireErrorFrameV3,
    FactorChallengeFrameV1, FactorPakeAFrameV1, FactorPakeBFrameV1, FactorConfirmAFrameV1,
    FactorConfirmBFrameV1, UnattendedPreflightInitFrameV3, UnattendedPreflightOKFrameV3,
    UnattendedPreflightOpenFrameV3, UnattendedHostMetadataFrameV3, AccessDeviceFrame>;

class Message;
Result<Message> Decode(std::string_view frame);
Result<std::string> Encode(const Message& m);

namespace internal {
struct MessageAccess;
}

class Message {
 public:
  // The empty message: no kind, no payload.
  Message() = default;

  // The frame's kind; empty for the empty message.
  const std::string& Kind() const { return kind_; }
  bool Empty() const { return !payload_.has_value(); }

  std::pair<ClientAuthFrameV3, bool> AsClientAuth() const { return As<ClientAuthFrameV3>("client-auth-v3"); }
  std::pair<ClientAuthOKFrameV3, bool> AsClientAuthOK() const { return As<ClientAuthOKFrameV3>("client-auth-ok-v3"); }
  std::pair<HostBootstrapFrameV3, bool> AsHostBootstrap() const { return As<HostBootstrapFrameV3>("host-bootstrap-v3"); }
  std::pair<RegisterChallengeFrameV3, bool> AsRegisterChallenge() const { return As<RegisterChallengeFrameV3>("register-challenge-v3"); }
  std::pair<RegisterProofFrameV3, bool> AsRegisterProof() const { return As<RegisterProofFrameV3>("register-proof-v3"); }
  std::pair<ControlAuthChallengeFrameV3, bool> AsControlAuthChallenge() const { return As<ControlAuthChallengeFrameV3>("control-auth-challenge-v3"); }
  std::pair<ControlAuthProofFrameV3, bool> AsControlAuthProof() const { return As<ControlAuthProofFrameV3>("control-auth-proof-v3"); }
  std::pair<EnrollmentChallengeFrameV3, bool> AsEnrollmentChallenge() const { return As<EnrollmentChallengeFrameV3>("enrollment-register-challenge-v3"); }
  std::pair<EnrollmentProofFrameV3, bool> AsEnrollmentProof() const { return As<EnrollmentProofFrameV3>("enrollment-register-proof-v3"); }
  std::pair<HostAuthOKFrameV3, bool> AsHostAuthOK() const { return As<HostAuthOKFrameV3>("host-auth-ok-v3"); }
  std::pair<ConnectInitFrameV3, bool> AsConnectInit() const { return As<ConnectInitFrameV3>("connect-init-v3"); }
  std::pair<ConnectOKFrameV3, bool> AsConnectOK() const { return As<ConnectOKFrameV3>("connect-ok-v3"); }
  std::pair<SessionOpenFrameV3, bool> AsSessionOpen() const { return As<SessionOpenFrameV3>("session-open-v3"); }
  std::pair<OfferFrameV3, bool> AsOffer() const { return As<OfferFrameV3>("offer-v3"); }
  std::pair<AnswerFrameV3, bool> AsAnswer() const { return As<AnswerFrameV3>("answer-v3"); }
  std::pair<CandidateFrameV3, bool> AsCandidate() const { return As<CandidateFrameV3>("candidate-v3"); }
  std::pair<LeaseRenewFrameV3, bool> AsLeaseRenew() const { return As<LeaseRenewFrameV3>("lease-renew-v3"); }
  std::pair<ResumeProofMessageV3, bool> AsResumeProof() const { return As<ResumeProofMessageV3>("resume-proof-v3"); }
  std::pair<ResumeOKFrameV3, bool> AsResumeOK() const { return As<ResumeOKFrameV3>("resume-ok-v3"); }
  std::pair<RecreateFrameV3, bool> AsRecreate() const { return As<RecreateFrameV3>("recreate-v3"); }
  std::pair<FactorChallengeFrameV1, bool> AsFactorChallenge() const { return As<FactorChallengeFrameV1>("challenge"); }
  std::pair<FactorPakeAFrameV1, bool> AsFactorPakeA() const { return As<FactorPakeAFrameV1>("pake-a"); }
  std::pair<FactorPakeBFrameV1, bool> AsFactorPakeB() const { return As<FactorPakeBFrameV1>("pake-b"); }
  std::pair<FactorConfirmAFrameV1, bool> AsFactorConfirmA() const { return As<FactorConfirmAFrameV1>("confirm-a"); }
  std::pair<FactorConfirmBFrameV1, bool> AsFactorConfirmB() const { return As<FactorConfirmBFrameV1>("confirm-b"); }
  std::pair<LeaseRenewOKFrameV3, bool> AsLeaseRenewOK() const { return As<LeaseRenewOKFrameV3>("lease-renew-ok-v3"); }
  std::pair<ResumeInitFrameV3, bool> AsResumeInit() const { return As<ResumeInitFrameV3>("resume-init-v3"); }
  std::pair<ResumeChallengeFrameV3, bool> AsResumeChallenge() const { return As<ResumeChallengeFrameV3>("resume-challenge-v3"); }
  std::pair<SessionCancelFrameV3, bool> AsSessionCancel() const { return As<SessionCancelFrameV3>("session-cancel-v3"); }
  std::pair<SessionTerminalFrameV3, bool> AsSessionTerminal() const { return As<SessionTerminalFrameV3>("session-terminal-v3"); }
  std::pair<HostChannelInvalidatedFrameV3, bool> AsHostChannelInvalidated() const { return As<HostChannelInvalidatedFrameV3>("host-channel-invalidated-v3"); }
  std::pair<WireErrorFrameV3, bool> AsWireError() const { return As<WireErrorFrameV3>("wire-error-v3"); }
  std::pair<UnattendedPreflightInitFrameV3, bool> AsPreflightInit() const { return As<UnattendedPreflightInitFrameV3>("unattended-preflight-init-v3"); }
  std::pair<UnattendedPreflightOKFrameV3, bool> AsPreflightOK() const { return As<UnattendedPreflightOKFrameV3>("unattended-preflight-ok-v3"); }
  std::pair<UnattendedPreflightOpenFrameV3, bool> AsPreflightOpen() const { return As<UnattendedPreflightOpenFrameV3>("unattended-preflight-open-v3"); }
  std::pair<UnattendedHostMetadataFrameV3, bool> AsUnattendedMetadata() const { return As<UnattendedHostMetadataFrameV3>("unattended-host-metadata-v3"); }
  // The three access-device kinds share one record.
  std::pair<AccessDeviceAdmission, bool> AsAccessDevice() const;

 private:
  friend struct internal::MessageAccess;
  Message(std::string kind, Payload payload) : kind_(std::move(kind)), payload_(std::move(payload)) {}

  // A copy of the frame record when the kind is `want` and the payload is exactly a T.
  template <class T>
  std::pair<T, bool> As(std::string_view want) const {
    if (kind_.size() != want.size() || kind_ != want) return {T{}, false};
    if (!payload_) return {T{}, false};
    if (const T* p = std::get_if<T>(&*payload_)) return {T(*p), true};
    return {T{}, false};
  }

  std::string kind_;
  std::optional<Payload> payload_;
};

// Constructors: each passes its record through Encode and Decode and hands out the decoded
// message; the first refusal is returned unchanged.
Result<Message> NewClientAuth(ClientAuthBody body);
Result<Message> NewConnectInit(ConnectInitV3 rec);
Result<Message> NewOffer(OfferV3 rec);
Result<Message> NewCandidate(CandidateV3 rec);
Result<Message> NewLeaseRenew(LeaseRenewV3 rec);
Result<Message> NewResumeProof(ResumeProofV3 rec);
Result<Message> NewFactorPakeA(ConnectFactorPakeA rec);
Result<Message> NewFactorConfirmA(ConnectFactorConfirmA rec);
Result<Message> NewResumeInit(ResumeInitBody body);
// Runs the access-device content check first (its error unchanged), then the codec.
Result<Message> NewAccessDevice(AccessDeviceAdmission rec);

// Access-device content check: "access-device range", "access-device encoding",
// "access-device challenge signature" or "access-device proof hash".
Status ValidateAccessDevice(const AccessDeviceAdmission& a);

namespace internal {
struct MessageAccess {
  static Message Make(std::string kind, Payload p) { return Message(std::move(kind), std::move(p)); }
  static const std::optional<Payload>& PayloadOf(const Message& m) { return m.payload_; }
};
// Encode then Decode: the message a peer decoding the same bytes would hold.
Result<Message> Checked(std::string_view kind, Payload p);
}  // namespace internal

}  // namespace kiv::p2p::ruzozarwirev3
