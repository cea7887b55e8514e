#include "p2p/signal/messages.h"

namespace kiv::p2p::signal {

using json::OmitEmpty;
using json::Plain;
using json::WhenTrue;

const json::LenientMembers<LeaseBlock>& LeaseBlock::Members() {
  static const json::LenientMembers<LeaseBlock> t{
      Plain<&LeaseBlock::Sid>("sid"),
      Plain<&LeaseBlock::Jws>("jws"),
  };
  return t;
}

const json::LenientMembers<TurnBlock>& TurnBlock::Members() {
  using T = TurnBlock;
  static const json::LenientMembers<T> t{
      Plain<&T::Urls>("urls"),
      Plain<&T::Username>("username"),
      Plain<&T::Credential>("credential"),
      Plain<&T::TtlSec>("ttlSec"),
  };
  return t;
}

const json::LenientMembers<PathObservation>& PathObservation::Members() {
  using T = PathObservation;
  static const json::LenientMembers<T> t{
      Plain<&T::Generation>("generation"), Plain<&T::Sequence>("sequence"),
      Plain<&T::Side>("side"),             Plain<&T::LocalType>("localType"),
      Plain<&T::RemoteType>("remoteType"), WhenTrue<&T::Terminal>("terminal"),
  };
  return t;
}

const json::LenientMembers<ApprovalReq>& ApprovalReq::Members() {
  using T = ApprovalReq;
  static const json::LenientMembers<T> t{
      Plain<&T::Sid>("sid"),
      Plain<&T::HostId>("hostId"),
      Plain<&T::Proto>("proto"),
      Plain<&T::Principal>("principal"),
      Plain<&T::InitiatorDevicePub>("initiatorDevicePub"),
      Plain<&T::Policy>("policy"),
      Plain<&T::Nonce>("nonce"),
      Plain<&T::Exp>("exp"),
  };
  return t;
}

const json::LenientMembers<AccessDeviceCommit>& AccessDeviceCommit::Members() {
  using T = AccessDeviceCommit;
  static const json::LenientMembers<T> t{
      Plain<&T::Authorization>("authorization"),
      Plain<&T::Event>("event"),
      OmitEmpty<&T::Aborts>("aborts"),
  };
  return t;
}

const json::LenientMembers<AccessDeviceBundle>& AccessDeviceBundle::Members() {
  using T = AccessDeviceBundle;
  static const json::LenientMembers<T> t{
      Plain<&T::Event>("event"),
      Plain<&T::Receipt>("receipt"),
      Plain<&T::Acknowledgment>("acknowledgment"),
  };
  return t;
}

const json::LenientMembers<AccessManagementRow>& AccessManagementRow::Members() {
  using T = AccessManagementRow;
  static const json::LenientMembers<T> t{
      Plain<&T::Grant>("grant"),           Plain<&T::EnrollEvent>("enrollEvent"),
      Plain<&T::RevokeEvent>("revokeEvent"), Plain<&T::Label>("label"),
      Plain<&T::State>("state"),           Plain<&T::PendingSync>("pendingSync"),
  };
  return t;
}

const json::LenientMembers<AccessManagementPage>& AccessManagementPage::Members() {
  using T = AccessManagementPage;
  static const json::LenientMembers<T> t{
      Plain<&T::Request>("request"), Plain<&T::SnapshotId>("snapshotId"),
      Plain<&T::Revision>("revision"), Plain<&T::Head>("head"),
      Plain<&T::Page>("page"),       Plain<&T::Pages>("pages"),
      Plain<&T::Total>("total"),     Plain<&T::Digest>("digest"),
      Plain<&T::Rows>("rows"),       Plain<&T::Signature>("signature"),
  };
  return t;
}

const json::LenientMembers<AccessManagementRevocation>& AccessManagementRevocation::Members() {
  using T = AccessManagementRevocation;
  static const json::LenientMembers<T> t{
      Plain<&T::Request>("request"),
      Plain<&T::Event>("event"),
      Plain<&T::PendingSync>("pendingSync"),
      Plain<&T::Signature>("signature"),
  };
  return t;
}

// ---- Messages

const json::LenientMembers<Challenge>& Challenge::Members() {
  using T = Challenge;
  static const auto t = WithEnvelope<T>({}, {Plain<&T::Nonce>("nonce")});
  return t;
}

const json::LenientMembers<Hello>& Hello::Members() {
  using T = Hello;
  static const auto t = WithEnvelope<T>({}, {Plain<&T::Token>("token")});
  return t;
}

const json::LenientMembers<Register>& Register::Members() {
  using T = Register;
  static const auto t = WithEnvelope<T>({}, {
                                                Plain<&T::HostId>("hostId"),
                                                Plain<&T::Pub>("pub"),
                                                OmitEmpty<&T::ConnectorVersion>("connectorVersion"),
                                                OmitEmpty<&T::Targets>("targets"),
                                                Plain<&T::Proof>("proof"),
                                            });
  return t;
}

const json::LenientMembers<RegisterOK>& RegisterOK::Members() {
  using T = RegisterOK;
  static const auto t = WithEnvelope<T>(
      {
          OmitEmpty<&T::AccessCapability>("accessCapability"),
          OmitEmpty<&T::AccessProof>("accessProof"),
      },
      {Plain<&T::HostId>("hostId")});
  return t;
}

const json::LenientMembers<RegisterPairingWindow>& RegisterPairingWindow::Members() {
  using T = RegisterPairingWindow;
  static const auto t = WithEnvelope<T>({OmitEmpty<&T::AccessCapability>("accessCapability")},
                                        {
                                            Plain<&T::HostId>("hostId"),
                                            Plain<&T::Pub>("pub"),
                                            Plain<&T::Rendezvous>("rendezvous"),
                                            Plain<&T::Exp>("exp"),
                                            Plain<&T::Proof>("proof"),
                                        });
  return t;
}

const json::LenientMembers<Connect>& Connect::Members() {
  using T = Connect;
  static const auto t = WithEnvelope<T>(
      {
          OmitEmpty<&T::AccessCapability>("accessCapability"),
          OmitEmpty<&T::DeviceId>("deviceId"),
          OmitEmpty<&T::EnrollmentId>("enrollmentId"),
      },
      {Plain<&T::HostId>("hostId"), Plain<&T::Proto>("proto")});
  return t;
}

const json::LenientMembers<ConnectOK>& ConnectOK::Members() {
  using T = ConnectOK;
  static const auto t = WithEnvelope<T>(
      {OmitEmpty<&T::PathObservationsVersion>("pathObservationsVersion")},
      {Plain<&T::Gen>("gen"), Plain<&T::Lease>("lease"), OmitEmpty<&T::Turn>("turn")});
  return t;
}

const json::LenientMembers<ConnectErr>& ConnectErr::Members() {
  using T = ConnectErr;
  static const auto t = WithEnvelope<T>({}, {Plain<&T::Code>("code")});
  return t;
}

const json::LenientMembers<SessionOpen>& SessionOpen::Members() {
  using T = SessionOpen;
  static const auto t = WithEnvelope<T>(
      {
          OmitEmpty<&T::PathObservationsVersion>("pathObservationsVersion"),
          OmitEmpty<&T::AccessCapability>("accessCapability"),
          OmitEmpty<&T::DeviceId>("deviceId"),
          OmitEmpty<&T::EnrollmentId>("enrollmentId"),
      },
      {
          Plain<&T::Gen>("gen"),
          Plain<&T::Proto>("proto"),
          Plain<&T::Principal>("principal"),
          Plain<&T::Lease>("lease"),
          OmitEmpty<&T::Turn>("turn"),
      });
  return t;
}

const json::LenientMembers<Offer>& Offer::Members() {
  using T = Offer;
  static const auto t = WithEnvelope<T>({}, {
                                                Plain<&T::Gen>("gen"),
                                                Plain<&T::Sdp>("sdp"),
                                                OmitEmpty<&T::Transcript>("transcript"),
                                            });
  return t;
}

const json::LenientMembers<Candidate>& Candidate::Members() {
  using T = Candidate;
  static const auto t = WithEnvelope<T>({}, {Plain<&T::Cand>("cand")});
  return t;
}

const json::LenientMembers<Resume>& Resume::Members() {
  static const auto t = WithEnvelope<Resume>({}, {});
  return t;
}

const json::LenientMembers<Bye>& Bye::Members() {
  using T = Bye;
  static const auto t = WithEnvelope<T>({}, {OmitEmpty<&T::Reason>("reason")});
  return t;
}

const json::LenientMembers<Lease>& Lease::Members() {
  using T = Lease;
  static const auto t =
      WithEnvelope<T>({}, {Plain<&T::Jws>("jws"), OmitEmpty<&T::ReqId>("reqId")});
  return t;
}

const json::LenientMembers<LeaseRenew>& LeaseRenew::Members() {
  using T = LeaseRenew;
  static const auto t =
      WithEnvelope<T>({OmitEmpty<&T::Paths>("paths")}, {OmitEmpty<&T::ReqId>("reqId")});
  return t;
}

const json::LenientMembers<SessionTerminate>& SessionTerminate::Members() {
  using T = SessionTerminate;
  static const auto t = WithEnvelope<T>({}, {
                                                OmitEmpty<&T::Scope>("scope"),
                                                OmitEmpty<&T::Host>("host"),
                                                OmitEmpty<&T::Reason>("reason"),
                                            });
  return t;
}

const json::LenientMembers<Report>& Report::Members() {
  using T = Report;
  static const auto t = WithEnvelope<T>({OmitEmpty<&T::Paths>("paths")},
                                        {
                                            Plain<&T::Side>("side"),
                                            OmitEmpty<&T::Outcome>("outcome"),
                                            OmitEmpty<&T::Payload>("payload"),
                                        });
  return t;
}

const json::LenientMembers<PakeLeg>& PakeLeg::Members() {
  using T = PakeLeg;
  static const auto t =
      WithEnvelope<T>({}, {Plain<&T::Rendezvous>("rendezvous"), Plain<&T::Payload>("payload")});
  return t;
}

const json::LenientMembers<PairClaim>& PairClaim::Members() {
  using T = PairClaim;
  static const auto t = WithEnvelope<T>({OmitEmpty<&T::Access>("access")},
                                        {
                                            Plain<&T::Rendezvous>("rendezvous"),
                                            Plain<&T::Principal>("principal"),
                                            Plain<&T::DevicePub>("devicePub"),
                                            Plain<&T::ClaimSig>("claimSig"),
                                        });
  return t;
}

const json::LenientMembers<PairClaimAccept>& PairClaimAccept::Members() {
  using T = PairClaimAccept;
  static const auto t =
      WithEnvelope<T>({OmitEmpty<&T::Access>("access")},
                      {Plain<&T::Rendezvous>("rendezvous"), Plain<&T::AcceptSig>("acceptSig")});
  return t;
}

const json::LenientMembers<PairOK>& PairOK::Members() {
  using T = PairOK;
  static const auto t =
      WithEnvelope<T>({OmitEmpty<&T::Access>("access")},
                      {Plain<&T::Rendezvous>("rendezvous"), Plain<&T::HostId>("hostId")});
  return t;
}

const json::LenientMembers<ApprovalRequest>& ApprovalRequest::Members() {
  using T = ApprovalRequest;
  static const auto t =
      WithEnvelope<T>({}, {Plain<&T::Req>("req"), Plain<&T::ReqSig>("reqSig")});
  return t;
}

const json::LenientMembers<ApprovalResponse>& ApprovalResponse::Members() {
  using T = ApprovalResponse;
  static const auto t = WithEnvelope<T>({}, {
                                                Plain<&T::Verdict>("verdict"),
                                                Plain<&T::ResponderDevicePub>("responderDevicePub"),
                                                Plain<&T::RespSig>("respSig"),
                                            });
  return t;
}

const json::LenientMembers<AccessDeviceReceipt>& AccessDeviceReceipt::Members() {
  using T = AccessDeviceReceipt;
  static const auto t =
      WithEnvelope<T>({}, {Plain<&T::Rendezvous>("rendezvous"), Plain<&T::Bundle>("bundle")});
  return t;
}

const json::LenientMembers<AccessDeviceCommitted>& AccessDeviceCommitted::Members() {
  using T = AccessDeviceCommitted;
  static const auto t = WithEnvelope<T>(
      {}, {Plain<&T::Rendezvous>("rendezvous"), Plain<&T::Acknowledgment>("acknowledgment")});
  return t;
}

const json::LenientMembers<AccessDeviceSync>& AccessDeviceSync::Members() {
  using T = AccessDeviceSync;
  static const auto t = WithEnvelope<T>({}, {
                                                Plain<&T::Commit>("commit"),
                                                OmitEmpty<&T::RecoveryEvent>("recoveryEvent"),
                                                OmitEmpty<&T::RevokeEvent>("revokeEvent"),
                                                OmitEmpty<&T::MigrationEvent>("migrationEvent"),
                                                OmitEmpty<&T::Acknowledgment>("acknowledgment"),
                                                Plain<&T::Proof>("proof"),
                                            });
  return t;
}

const json::LenientMembers<AccessDeviceWatch>& AccessDeviceWatch::Members() {
  using T = AccessDeviceWatch;
  static const auto t = WithEnvelope<T>({}, {
                                                Plain<&T::HostId>("hostId"),
                                                Plain<&T::DeviceId>("deviceId"),
                                                Plain<&T::EnrollmentId>("enrollmentId"),
                                                Plain<&T::AfterRevision>("afterRevision"),
                                                Plain<&T::Proof>("proof"),
                                            });
  return t;
}

const json::LenientMembers<AccessDeviceAdded>& AccessDeviceAdded::Members() {
  using T = AccessDeviceAdded;
  static const auto t = WithEnvelope<T>({}, {Plain<&T::Bundle>("bundle")});
  return t;
}

const json::LenientMembers<AccessManagement>& AccessManagement::Members() {
  using T = AccessManagement;
  static const auto t = WithEnvelope<T>({}, {
                                                Plain<&T::Request>("request"),
                                                OmitEmpty<&T::Challenge>("challenge"),
                                                OmitEmpty<&T::Proof>("proof"),
                                                OmitEmpty<&T::Page>("page"),
                                                OmitEmpty<&T::Revocation>("revocation"),
                                                OmitEmpty<&T::Error>("error"),
                                            });
  return t;
}

}  // namespace kiv::p2p::signal
