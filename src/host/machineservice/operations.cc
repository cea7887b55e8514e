#include "host/machineservice/operations.h"

#include <array>

namespace kiv::host::machineservice {
namespace {

using C = Caller;
using E = Endpoint;
using RB = RequestBody;
using PB = ReplyBody;
using S = Scope;
using R = RoleRule;

constexpr Callers kOperatorConsole = C::Owner | C::ElevatedOperator;
constexpr Callers kOperators = C::Owner | C::OperatorAway | C::ElevatedOperator;
constexpr Callers kElevatedAdmins = C::ElevatedOperator | C::ElevatedAdmin | C::ElevatedAdminAway;
// An operator or an elevated administrator, not SYSTEM, agent or worker.
constexpr Callers kManagers = kOperators | C::ElevatedAdmin | C::ElevatedAdminAway;
constexpr Callers kConsoleUsers = C::Badge | C::Owner | C::ElevatedOperator | C::ElevatedAdmin | C::ConsoleUser;
constexpr Callers kSystem = C::SystemService | C::SystemOperator;
constexpr Callers kRuntime = static_cast<Callers>(C::Runtime);
constexpr Callers kBadge = static_cast<Callers>(C::Badge);

constexpr OperationRow Row(OperationNumber op, E ep, S scope, R rule, Callers who, RB request, PB reply, std::string_view handling,
                           Mode mode = 0, uint64_t sequence = 0, uint64_t value = 0,
                           uint64_t window = 0, uint32_t flags = 0) {
  return OperationRow{op, ep, scope, rule, false, mode, sequence, value, window, flags, who, request, reply, handling};
}

constexpr OperationRow AlsoOnManagementPipe(OperationRow row) {
  row.management_pipe = true;
  return row;
}

// A request of this row never waits for the management gate on its endpoint (Bypass), or on any
// endpoint (BypassAlways).
constexpr OperationRow Gate(ManagementGate gate, OperationRow row) {
  row.gate = gate;
  return row;
}
constexpr ManagementGate kBypass = ManagementGate::kBypass;
constexpr ManagementGate kBypassAlways = ManagementGate::kBypassAlways;

constexpr std::array kTable = {
    Row(kOpHello, E::None, S::Never, R::Never, kNobody, RB::None, PB::None, "the server's hello"),
    Row(kOpStatusQuery, E::Status, S::AnyMode, R::Zero, kEveryCaller, RB::None, PB::None, "nothing"),
    Row(kOpStatusQuery, E::Session, S::AnyMode, R::HelperConsoleZero, kBadge, RB::None, PB::Session, "nothing"),
    Row(kOpStartSharing, E::Control, S::StartForm, R::StartSharing, kOperatorConsole, RB::None, PB::None, "start native RDP", 1, 0, 0, 0, 0),
    Row(kOpStartSharing, E::Control, S::StartForm, R::StartSharing, kOperatorConsole, RB::None, PB::None, "start native RDP, resume after", 1, 0, 0, 0, 1),
    Row(kOpStartSharing, E::Control, S::StartForm, R::StartSharing, kOperatorConsole, RB::None, PB::None, "start VNC", 3, 0, 0, 0, 0),
    Row(kOpStartSharing, E::Control, S::StartForm, R::StartSharing, kOperatorConsole, RB::None, PB::None, "start attended Stream", 2, 0, 1, 0, 2),
    Row(kOpStartSharing, E::Control, S::StartForm, R::StartSharing, kManagers, RB::None, PB::None, "enable unattended Stream", 2, 0, 1, 0, 3),
    Row(kOpStartSharing, E::Control, S::StartForm, R::StartSharing, kManagers, RB::None, PB::None, "start unattended Stream", 2, 0, 1, 0, 4),
    Row(kOpStartSharing, E::Control, S::StartForm, R::StartSharing, kManagers, RB::None, PB::None, "disable unattended Stream", 2, 0, 1, 0, 5),
    Gate(kBypassAlways, Row(kOpStopSharing, E::Control, S::ModeZero, R::OperatorStop, kOperators | C::SystemOperator, RB::None, PB::None, "stop sharing")),
    Gate(kBypassAlways, Row(kOpStopSharing, E::Stop, S::AnyMode, R::ConsoleUserZero, kConsoleUsers, RB::None, PB::None, "stop sharing")),
    Gate(kBypass, Row(kOpRuntimePoll, E::Ruri, S::ModeZero, R::RuntimePoll, kRuntime, RB::Public, PB::FromConsole, "runtime poll and lease", 0, 3, 9, 1024, 7)),
    Gate(kBypass, Row(kOpRuntimePoll, E::Ruri, S::ModeZero, R::RuntimePoll, kRuntime, RB::Public, PB::FromConsole, "runtime poll, waiting for pairing", 0, 0, 0, 0, 9)),
    Gate(kBypass, Row(kOpLeaseAck, E::Ruri, S::ModeZero, R::RuntimeArguments, kRuntime, RB::None, PB::None, "lease acknowledgement", 0, 1, 0, 0, 0)),
    Row(kOpDrainAck, E::Ruri, S::ModeZero, R::RuntimeArguments, kRuntime, RB::None, PB::None, "drain acknowledgement"),
    Gate(kBypass, Row(kOpVisibilityProof, E::Session, S::AnyMode, R::VisibilityProof, kBadge, RB::None, PB::None, "visibility proof", 0, 4, 0, 0x1234, 1)),
    Gate(kBypass, Row(kOpVisibilityProof, E::Session, S::AnyMode, R::VisibilityProof, kBadge, RB::None, PB::None, "desktop report", 0, 4, 0, 0x1234, 0)),
    Row(kOpUnassigned9, E::None, S::Never, R::Never, kNobody, RB::None, PB::None, "never"),
    Row(kOpBeginMigration, E::None, S::Never, R::Never, kNobody, RB::Public, PB::Empty, "never"),
    Row(kOpMigrationTicket, E::None, S::Never, R::Never, kNobody, RB::Public, PB::Empty, "never"),
    Row(kOpMigrationReceiptAck, E::None, S::Never, R::Never, kNobody, RB::Public, PB::Empty, "never"),
    AlsoOnManagementPipe(Row(kOpManagementReceipt, E::Ruri, S::ModeZero, R::RuntimeArguments, kRuntime, RB::Public, PB::Observed, "management ticket receipt")),
    AlsoOnManagementPipe(Row(kOpImportPipeRegistration, E::Ruri, S::ModeZero, R::RuntimeArguments, kRuntime, RB::Public, PB::Observed, "import pipe of the management ticket")),
    Row(kOpConnectionAdmission, E::Admission, S::AnyMode, R::ConnectionMode, kRuntime, RB::EnrollmentRaw, PB::None, "connection admission", 2, 1),
    Row(kOpUnassigned16, E::None, S::Never, R::Never, kNobody, RB::None, PB::None, "never"),
    Row(kOpUnassigned17, E::None, S::Never, R::Never, kNobody, RB::None, PB::None, "never"),
    Row(kOpBeginPairing, E::Control, S::SharingMode, R::ManagerZeroButMode, kManagers, RB::PublicEmpty, PB::Observed, "pairing management ticket", 1),
    Row(kOpUnassigned19, E::None, S::Never, R::Never, kNobody, RB::None, PB::None, "never"),
    Row(kOpMaintenanceProofRequest, E::None, S::Never, R::Never, kNobody, RB::Public, PB::Empty, "never"),
    Row(kOpMaintenanceProofConfirmation, E::None, S::Never, R::Never, kNobody, RB::Public, PB::Empty, "never"),
    Row(kOpBeginDeviceManagement, E::Control, S::ModeZero, R::ManagerZeroButMode, kManagers, RB::PublicEmpty, PB::Observed, "device management ticket"),
    Row(kOpDeviceRequest, E::None, S::Never, R::Never, kNobody, RB::None, PB::None, "never"),
    Row(kOpManagementTicketStatus, E::Control, S::ModeZero, R::OperatorOrAdminNotSystem, kManagers, RB::Public, PB::Observed, "ticket holder check"),
    AlsoOnManagementPipe(Row(kOpManagementTicketCheck, E::Ruri, S::ModeZero, R::RuntimeArguments, kRuntime, RB::Public, PB::Observed, "management ticket check")),
    Gate(kBypass, AlsoOnManagementPipe(Row(kOpLinkSync, E::Ruri, S::ModeZero, R::RuntimeZero, kRuntime, RB::None, PB::None, "link sync"))),
    Row(kOpUnassigned27, E::None, S::Never, R::Never, kNobody, RB::None, PB::None, "never"),
    AlsoOnManagementPipe(Row(kOpPairingAuthorization, E::Ruri, S::ModeZero, R::RuntimeZero, kRuntime, RB::Public, PB::Observed, "ticket check and pair authorization")),
    AlsoOnManagementPipe(Row(kOpManagementTicketRetirement, E::Ruri, S::ModeZero, R::RuntimeZero, kRuntime, RB::Public, PB::Observed, "management ticket retirement")),
    Row(kOpStreamWorkerRetirement, E::Admission, S::AnyMode, R::WorkerInstance, kRuntime, RB::None, PB::None, "stream session worker retirement", 0, 0, 100, 5),
    Row(kOpStreamConnectionRetirement, E::Admission, S::AnyMode, R::ConnectionID, kRuntime, RB::None, PB::None, "stream connection retirement", 0, 1),
    Row(kOpBadgeDesktopReady, E::Session, S::AnyMode, R::HelperConsoleZero, kBadge, RB::None, PB::Session, "desktop ready"),
    Row(kOpReleaseConnection, E::Admission, S::AnyMode, R::ConnectionMode, kRuntime, RB::None, PB::None, "connection release", 1, 1),
    Gate(kBypass, Row(kOpStreamGrant, E::Admission, S::AnyMode, R::Grant, kRuntime, RB::GrantRaw, PB::None, "stream grant", 2, 0, 0, 0, 1)),
    Row(kOpSessionEnding, E::Session, S::AnyMode, R::HelperConsoleZero, kBadge, RB::None, PB::None, "session ending"),
    Row(kOpConsoleUserStatus, E::Status, S::AnyMode, R::HelperConsoleZero, kBadge, RB::None, PB::Status, "nothing"),
    Row(kOpStreamDesktopSignal, E::Admission, S::AnyMode, R::DesktopSignal, kRuntime, RB::None, PB::StreamDesktop, "stream desktop signal", 2, 1, 0, 0, 1),
    Gate(kBypassAlways, Row(kOpBeginDeviceRevoke, E::Control, S::ModeZero, R::OwnerZero, static_cast<Callers>(C::Owner), RB::Public, PB::RevokeStatus, "begin device revoke")),
    Gate(kBypassAlways, Row(kOpCommitDeviceRevoke, E::Control, S::ModeZero, R::OwnerZero, static_cast<Callers>(C::Owner), RB::Public, PB::RevokeStatus, "commit device revoke")),
    Gate(kBypassAlways, Row(kOpCancelDeviceRevoke, E::Control, S::ModeZero, R::OwnerZero, static_cast<Callers>(C::Owner), RB::Public, PB::Observed, "cancel device revoke")),
    Gate(kBypassAlways, AlsoOnManagementPipe(Row(kOpCurrentDeviceRevoke, E::Ruri, S::ModeZero, R::RuntimeZero, kRuntime, RB::Public, PB::RevokeStatus, "current revoke ticket"))),
    Gate(kBypassAlways, AlsoOnManagementPipe(Row(kOpDeviceRevokePrepared, E::Ruri, S::ModeZero, R::RuntimeZero, kRuntime, RB::Public, PB::RevokeStatus, "revoke prepared"))),
    Gate(kBypassAlways, AlsoOnManagementPipe(Row(kOpDeviceRevokeComplete, E::Ruri, S::ModeZero, R::RuntimeZero, kRuntime, RB::Public, PB::RevokeStatus, "revoke complete"))),
    Row(kOpSecureAttentionPolicySetup, E::Control, S::ModeZero, R::OwnerZero, static_cast<Callers>(C::Owner), RB::Public, PB::Observed, "set up the software SAS policy"),
    Row(kOpSecureAttentionPolicyUndo, E::Control, S::ModeZero, R::OwnerZero, static_cast<Callers>(C::Owner), RB::Public, PB::Observed, "undo the software SAS policy"),
    Row(kOpUpdateStatus, E::Status, S::AnyMode, R::Zero, kEveryCaller, RB::Public, PB::UpdateStatusOnly, "update status"),
    Row(kOpUpdateCheck, E::Control, S::ModeZero, R::OperatorNotSystemZero, kOperators, RB::Public, PB::UpdateStatusOnly, "update check"),
    Row(kOpUpdateDownload, E::Control, S::ModeZero, R::OperatorNotSystemZero, kOperators, RB::Public, PB::UpdateStatusOnly, "update download"),
    Row(kOpUpdateSettings, E::Admin, S::ModeZero, R::ElevatedAdminZero, kElevatedAdmins | kSystem, RB::Public, PB::UpdateStatusOnly, "update settings"),
    Row(kOpUpdateInstall, E::Admin, S::ModeZero, R::ElevatedAdminZero, kElevatedAdmins | kSystem, RB::Public, PB::UpdateStatusOnly, "update install"),
    Gate(kBypassAlways, Row(kOpUpdateSuspend, E::Admin, S::ModeZero, R::MaintenanceZero, kSystem, RB::PublicEmpty, PB::MaintenanceDetail, "update maintenance command")),
    Row(kOpUpdateQuiesce, E::Admin, S::ModeZero, R::MaintenanceZero, kSystem, RB::PublicEmpty, PB::MaintenanceDetail, "update maintenance command"),
    Row(kOpUpdateComplete, E::Admin, S::ModeZero, R::MaintenanceZero, kSystem, RB::PublicEmpty, PB::MaintenanceDetail, "update maintenance command"),
    Row(kOpUpdateDetail, E::Admin, S::ModeZero, R::MaintenanceZero, kSystem, RB::PublicEmpty, PB::MaintenanceDetail, "update maintenance command"),
    Row(kOpNativeRDPPreference, E::Control, S::ModeZero, R::ManagerFlag, kManagers, RB::None, PB::None, "native-RDP preference", 0, 0, 0, 0, 1),
};

}  // namespace

std::span<const OperationRow> OperationTable() { return kTable; }

const OperationRow* FindOperation(Endpoint endpoint, Operation op) {
  for (const OperationRow& row : kTable) {
    if (row.op == op && row.endpoint == endpoint && endpoint != Endpoint::None) return &row;
  }
  return nullptr;
}

ReplyBody ReplyBodyOf(Endpoint endpoint, Operation op) {
  if (const OperationRow* row = FindOperation(endpoint, op)) return row->reply;
  for (const OperationRow& row : kTable) {
    if (row.op == op && row.endpoint == Endpoint::None) return row.reply;
  }
  return ReplyBody::None;
}

bool BypassesManagementGate(Endpoint endpoint, Operation op) {
  if (const OperationRow* row = FindOperation(endpoint, op)) return row->gate != ManagementGate::kEnter;
  for (const OperationRow& row : kTable) {
    if (row.op == op && row.gate == ManagementGate::kBypassAlways) return true;
  }
  return false;
}

bool HasPublicBody(Operation op) {
  for (const OperationRow& row : kTable) {
    if (row.op == op && (row.request == RequestBody::Public || row.request == RequestBody::PublicEmpty)) return true;
  }
  return false;
}

bool ServedOnManagementPipe(Operation op) {
  const OperationRow* row = FindOperation(Endpoint::Ruri, op);
  return row && row->management_pipe;
}

}  // namespace kiv::host::machineservice
