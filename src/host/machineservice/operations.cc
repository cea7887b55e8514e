#include "host/machineservice/operations.h"

#include <array>

namespace kiv::host::machineservice {
namespace {

using C = Caller;
using E = Endpoint;
using RB = RequestBody;
using PB = ReplyBody;

constexpr Callers kOperatorConsole = C::Owner | C::ElevatedOperator;
constexpr Callers kOperators = C::Owner | C::OperatorAway | C::ElevatedOperator;
constexpr Callers kElevatedAdmins = C::ElevatedOperator | C::ElevatedAdmin | C::ElevatedAdminAway;
// An operator or an elevated administrator, not SYSTEM, agent or worker.
constexpr Callers kManagers = kOperators | C::ElevatedAdmin | C::ElevatedAdminAway;
constexpr Callers kConsoleUsers = C::Badge | C::Owner | C::ElevatedOperator | C::ElevatedAdmin | C::ConsoleUser;
constexpr Callers kSystem = C::SystemService | C::SystemOperator;
constexpr Callers kRuntime = static_cast<Callers>(C::Runtime);
constexpr Callers kBadge = static_cast<Callers>(C::Badge);

constexpr OperationRow Row(Operation op, E ep, Callers who, RB request, PB reply, std::string_view handling,
                           Mode mode = 0, uint64_t sequence = 0, uint64_t value = 0,
                           uint64_t window = 0, uint32_t flags = 0) {
  return OperationRow{op, ep, mode, sequence, value, window, flags, who, request, reply, handling};
}

constexpr std::array kTable = {
    Row(1, E::None, kNobody, RB::None, PB::None, "the server's hello"),
    Row(2, E::Status, kEveryCaller, RB::None, PB::None, "nothing"),
    Row(2, E::Session, kBadge, RB::None, PB::Session, "nothing"),
    Row(3, E::Control, kOperatorConsole, RB::None, PB::None, "start native RDP", 1, 0, 0, 0, 0),
    Row(3, E::Control, kOperatorConsole, RB::None, PB::None, "start native RDP, resume after", 1, 0, 0, 0, 1),
    Row(3, E::Control, kOperatorConsole, RB::None, PB::None, "start VNC", 3, 0, 0, 0, 0),
    Row(3, E::Control, kOperatorConsole, RB::None, PB::None, "start attended Stream", 2, 0, 1, 0, 2),
    Row(3, E::Control, kManagers, RB::None, PB::None, "enable unattended Stream", 2, 0, 1, 0, 3),
    Row(3, E::Control, kManagers, RB::None, PB::None, "start unattended Stream", 2, 0, 1, 0, 4),
    Row(3, E::Control, kManagers, RB::None, PB::None, "disable unattended Stream", 2, 0, 1, 0, 5),
    Row(4, E::Control, kOperators | C::SystemOperator, RB::None, PB::None, "stop sharing"),
    Row(4, E::Stop, kConsoleUsers, RB::None, PB::None, "stop sharing"),
    Row(5, E::Ruri, kRuntime, RB::Public, PB::FromConsole, "runtime poll and lease", 0, 3, 9, 1024, 7),
    Row(5, E::Ruri, kRuntime, RB::Public, PB::FromConsole, "runtime poll, waiting for pairing", 0, 0, 0, 0, 9),
    Row(6, E::Ruri, kRuntime, RB::None, PB::None, "lease acknowledgement", 0, 1, 0, 0, 0),
    Row(7, E::Ruri, kRuntime, RB::None, PB::None, "drain acknowledgement"),
    Row(8, E::Session, kBadge, RB::None, PB::None, "visibility proof", 0, 4, 0, 0x1234, 1),
    Row(8, E::Session, kBadge, RB::None, PB::None, "desktop report", 0, 4, 0, 0x1234, 0),
    Row(9, E::None, kNobody, RB::None, PB::None, "never"),
    Row(10, E::None, kNobody, RB::Public, PB::Empty, "never"),
    Row(11, E::None, kNobody, RB::Public, PB::Empty, "never"),
    Row(12, E::None, kNobody, RB::Public, PB::Empty, "never"),
    Row(13, E::Ruri, kRuntime, RB::Public, PB::Observed, "management ticket receipt"),
    Row(14, E::Ruri, kRuntime, RB::Public, PB::Observed, "import pipe of the management ticket"),
    Row(15, E::Admission, kRuntime, RB::EnrollmentRaw, PB::None, "connection admission", 2, 1),
    Row(16, E::None, kNobody, RB::None, PB::None, "never"),
    Row(17, E::None, kNobody, RB::None, PB::None, "never"),
    Row(18, E::Control, kManagers, RB::PublicEmpty, PB::Observed, "pairing management ticket", 1),
    Row(19, E::None, kNobody, RB::None, PB::None, "never"),
    Row(20, E::None, kNobody, RB::Public, PB::Empty, "never"),
    Row(21, E::None, kNobody, RB::Public, PB::Empty, "never"),
    Row(22, E::Control, kManagers, RB::PublicEmpty, PB::Observed, "device management ticket"),
    Row(23, E::None, kNobody, RB::None, PB::None, "never"),
    Row(24, E::Control, kManagers, RB::Public, PB::Observed, "ticket holder check"),
    Row(25, E::Ruri, kRuntime, RB::Public, PB::Observed, "management ticket check"),
    Row(26, E::Ruri, kRuntime, RB::None, PB::None, "link sync"),
    Row(27, E::None, kNobody, RB::None, PB::None, "never"),
    Row(28, E::Ruri, kRuntime, RB::Public, PB::Observed, "ticket check and pair authorization"),
    Row(29, E::Ruri, kRuntime, RB::Public, PB::Observed, "management ticket retirement"),
    Row(30, E::Admission, kRuntime, RB::None, PB::None, "stream session worker retirement", 0, 0, 100, 5),
    Row(31, E::Admission, kRuntime, RB::None, PB::None, "stream connection retirement", 0, 1),
    Row(32, E::Session, kBadge, RB::None, PB::Session, "desktop ready"),
    Row(33, E::Admission, kRuntime, RB::None, PB::None, "connection release", 1, 1),
    Row(34, E::Admission, kRuntime, RB::GrantRaw, PB::None, "stream grant", 2, 0, 0, 0, 1),
    Row(35, E::Session, kBadge, RB::None, PB::None, "session ending"),
    Row(36, E::Status, kBadge, RB::None, PB::Status, "nothing"),
    Row(37, E::Admission, kRuntime, RB::None, PB::StreamDesktop, "stream desktop signal", 2, 1, 0, 0, 1),
    Row(38, E::Control, static_cast<Callers>(C::Owner), RB::Public, PB::RevokeStatus, "begin device revoke"),
    Row(39, E::Control, static_cast<Callers>(C::Owner), RB::Public, PB::RevokeStatus, "commit device revoke"),
    Row(40, E::Control, static_cast<Callers>(C::Owner), RB::Public, PB::Observed, "cancel device revoke"),
    Row(41, E::Ruri, kRuntime, RB::Public, PB::RevokeStatus, "current revoke ticket"),
    Row(42, E::Ruri, kRuntime, RB::Public, PB::RevokeStatus, "revoke prepared"),
    Row(43, E::Ruri, kRuntime, RB::Public, PB::RevokeStatus, "revoke complete"),
    Row(44, E::Control, static_cast<Callers>(C::Owner), RB::Public, PB::Observed, "set up the software SAS policy"),
    Row(45, E::Control, static_cast<Callers>(C::Owner), RB::Public, PB::Observed, "undo the software SAS policy"),
    Row(46, E::Status, kEveryCaller, RB::Public, PB::UpdateStatusOnly, "update status"),
    Row(47, E::Control, kOperators, RB::Public, PB::UpdateStatusOnly, "update check"),
    Row(48, E::Control, kOperators, RB::Public, PB::UpdateStatusOnly, "update download"),
    Row(49, E::Admin, kElevatedAdmins | kSystem, RB::Public, PB::UpdateStatusOnly, "update settings"),
    Row(50, E::Admin, kElevatedAdmins | kSystem, RB::Public, PB::UpdateStatusOnly, "update install"),
    Row(51, E::Admin, kSystem, RB::PublicEmpty, PB::MaintenanceDetail, "update maintenance command"),
    Row(52, E::Admin, kSystem, RB::PublicEmpty, PB::MaintenanceDetail, "update maintenance command"),
    Row(53, E::Admin, kSystem, RB::PublicEmpty, PB::MaintenanceDetail, "update maintenance command"),
    Row(54, E::Admin, kSystem, RB::PublicEmpty, PB::MaintenanceDetail, "update maintenance command"),
    Row(55, E::Control, kManagers, RB::None, PB::None, "native-RDP preference", 0, 0, 0, 0, 1),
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

bool ServedOnManagementPipe(Operation op) {
  switch (op) {
    case 13: case 14: case 25: case 26: case 28: case 29: case 41: case 42: case 43:
      return true;
    default:
      return false;
  }
}

}  // namespace kiv::host::machineservice
