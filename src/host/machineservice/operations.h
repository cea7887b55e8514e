// Broker operation numbers, pipe endpoints and sharing modes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kiv::host::machineservice {

// A broker operation number, 1 to 55 on the wire.
using Operation = uint32_t;

inline constexpr Operation kMinOperation = 1;
inline constexpr Operation kMaxOperation = 55;

// The operation numbers by name, 1 to 55. The unassigned numbers are named too, so that every
// row of the operation table reads as a name; no endpoint carries them.
enum OperationNumber : Operation {
  kOpHello = 1,                        // the server's hello (server to client only)
  kOpStatusQuery = 2,                  // status query
  kOpStartSharing = 3,                 // start sharing
  kOpStopSharing = 4,                  // stop sharing
  kOpRuntimePoll = 5,                  // link runtime poll and report (lease issue)
  kOpLeaseAck = 6,                     // lease acknowledgement
  kOpDrainAck = 7,                     // drain acknowledgement
  kOpVisibilityProof = 8,              // badge visibility proof
  kOpUnassigned9 = 9,                  // unassigned
  kOpBeginMigration = 10,              // begin migration (never admitted)
  kOpMigrationTicket = 11,             // migration ticket (never admitted)
  kOpMigrationReceiptAck = 12,         // migration receipt acknowledgement (never admitted)
  kOpManagementReceipt = 13,           // management receipt from the link runtime
  kOpImportPipeRegistration = 14,      // import pipe registration for a management ticket
  kOpConnectionAdmission = 15,         // connection admission
  kOpUnassigned16 = 16,                // unassigned
  kOpUnassigned17 = 17,                // unassigned
  kOpBeginPairing = 18,                // begin pairing
  kOpUnassigned19 = 19,                // unassigned
  kOpMaintenanceProofRequest = 20,     // maintenance proof request (never admitted)
  kOpMaintenanceProofConfirmation = 21,  // maintenance proof confirmation (never admitted)
  kOpBeginDeviceManagement = 22,       // begin device management
  kOpDeviceRequest = 23,               // device request on an import pipe (never admitted)
  kOpManagementTicketStatus = 24,      // management ticket status for its source
  kOpManagementTicketCheck = 25,       // management ticket check by the link runtime
  kOpLinkSync = 26,                    // link sync (no generation or revision check)
  kOpUnassigned27 = 27,                // unassigned
  kOpPairingAuthorization = 28,        // pairing authorization for a pairing ticket
  kOpManagementTicketRetirement = 29,  // management ticket retirement
  kOpStreamWorkerRetirement = 30,      // stream worker retirement
  kOpStreamConnectionRetirement = 31,  // stream connection retirement
  kOpBadgeDesktopReady = 32,           // badge desktop ready
  kOpReleaseConnection = 33,           // release a connection
  kOpStreamGrant = 34,                 // stream grant to the stream agent
  kOpSessionEnding = 35,               // session ending
  kOpConsoleUserStatus = 36,           // console user status
  kOpStreamDesktopSignal = 37,         // stream desktop signal
  kOpBeginDeviceRevoke = 38,           // begin device revoke
  kOpCommitDeviceRevoke = 39,          // commit device revoke
  kOpCancelDeviceRevoke = 40,          // cancel device revoke
  kOpCurrentDeviceRevoke = 41,         // current device revoke (link runtime)
  kOpDeviceRevokePrepared = 42,        // device revoke prepared
  kOpDeviceRevokeComplete = 43,        // device revoke complete
  kOpSecureAttentionPolicySetup = 44,  // secure-attention policy setup
  kOpSecureAttentionPolicyUndo = 45,   // secure-attention policy undo
  kOpUpdateStatus = 46,                // update status
  kOpUpdateCheck = 47,                 // update check
  kOpUpdateDownload = 48,              // update download
  kOpUpdateSettings = 49,              // update settings
  kOpUpdateInstall = 50,               // update install
  kOpUpdateSuspend = 51,               // update suspend (maintenance program in session 0)
  kOpUpdateQuiesce = 52,               // update quiesce (maintenance program in session 0)
  kOpUpdateComplete = 53,              // update complete (maintenance program in session 0)
  kOpUpdateDetail = 54,                // update detail (maintenance program in session 0)
  kOpNativeRDPPreference = 55,         // native-RDP preference
};

// The role of a pipe. 0 is no endpoint and is never admitted; 5 is both the Ruri pipe and the
// Ruri.Management pipe.
enum class Endpoint : uint8_t {
  None = 0,
  Status = 1,
  Control = 2,
  Stop = 3,
  Admin = 4,
  Ruri = 5,
  Session = 6,
  Admission = 7,
};

// Sharing mode as carried in a frame: 0 none, 1 native RDP, 2 Stream, 3 local VNC.
using Mode = uint32_t;
inline constexpr Mode kModeNone = 0;
inline constexpr Mode kModeNativeRDP = 1;
inline constexpr Mode kModeStream = 2;
inline constexpr Mode kModeLocalVNC = 3;

// The request vocabulary as one table: for each operation (and, where the roles differ by form,
// each form of it), the endpoint that carries it, who is admitted, the fields of an admitted
// request, what travels with the request and which body the reply carries. Admission and the
// broker's dispatcher read it.

// The kinds of caller the roles of the table name. A row admits a set of them.
enum class Caller : uint32_t {
  Runtime = 1u << 0,            // the attached link runtime
  Badge = 1u << 1,              // the held badge process, the console user
  BadgeAway = 1u << 2,          // the held badge process, not the console user
  Owner = 1u << 3,              // an operator that is the console user
  OperatorAway = 1u << 4,       // an operator that is not the console user
  ElevatedOperator = 1u << 5,   // an operator and elevated administrator, the console user
  ElevatedAdmin = 1u << 6,      // an elevated administrator whose linked token is the console user
  ElevatedAdminAway = 1u << 7,  // an elevated administrator, not the console user
  ConsoleUser = 1u << 8,        // the console user with no role
  Stranger = 1u << 9,           // no role, not the console user
  SystemService = 1u << 10,     // SYSTEM in session 0
  SystemOperator = 1u << 11,    // SYSTEM in session 0 that the operator test accepts
  Agent = 1u << 12,             // SYSTEM in an interactive session (a stream child)
  Worker = 1u << 13,            // the stream worker service
};
using Callers = uint32_t;
constexpr Callers operator|(Caller a, Caller b) { return static_cast<uint32_t>(a) | static_cast<uint32_t>(b); }
constexpr Callers operator|(Callers a, Caller b) { return a | static_cast<uint32_t>(b); }
inline constexpr Callers kNobody = 0;
inline constexpr Callers kEveryCaller = (1u << 14) - 1;
constexpr bool Admits(Callers set, Caller c) { return (set & static_cast<uint32_t>(c)) != 0; }

// The endpoint filter's shape check of a row: which Mode (and for starting, which Value and
// Flags) the endpoint carries the operation with.
enum class Scope : uint8_t {
  Never,        // no endpoint carries it
  AnyMode,      // any Mode
  ModeZero,     // Mode 0
  SharingMode,  // Mode 1, 2 or 3
  StartForm,    // Mode 1 or 3; or Mode 2 with Value 1 and Flags 2, 3, 4 or 5
};

// The role rule of a row: who may send it and the fields an admitted request holds. "Zero" means
// Mode, Flags, Sequence, Value and Window all 0 unless the rule names them; a manager is an
// operator or an elevated administrator that is not SYSTEM, agent or worker.
enum class RoleRule : uint8_t {
  Never,                    // refused for everyone
  Zero,                     // anyone; zero
  HelperConsoleZero,        // the badge as the console user; zero
  StartSharing,             // the forms of starting (by Mode, Value and Flags)
  OperatorStop,             // an operator; Mode 0, Flags 0
  ManagerZeroButMode,       // a manager; zero apart from Mode
  OperatorOrAdminNotSystem, // an operator or elevated administrator, not SYSTEM; zero
  OwnerZero,                // an operator, not elevated, not SYSTEM, the console user; zero
  OperatorNotSystemZero,    // an operator, not SYSTEM; zero
  ManagerFlag,              // a manager; Flags 0 or 1, rest zero
  ConsoleUserZero,          // the console user; zero
  ElevatedAdminZero,        // an elevated administrator, not agent or worker; zero
  MaintenanceZero,          // SYSTEM in session 0; zero
  RuntimePoll,              // the runtime; Mode 0, Window up to 1,024, Flags up to 7 or 9 with Window 0
  RuntimeArguments,         // the runtime; Mode 0, Window 0, Flags up to 7
  RuntimeZero,              // the runtime; zero
  VisibilityProof,          // the badge as the console user; Sequence and Window non-zero, Mode 0, Flags 0 or 1
  ConnectionMode,           // the runtime; Mode 1-3, Flags 0, Window 0, a connection id
  WorkerInstance,           // the runtime; Mode 0, Flags 0, Sequence 0, Value and Window non-zero
  ConnectionID,             // the runtime; Mode 0, Flags 0, Window 0, a connection id
  Grant,                    // the runtime; Mode 2, Flags 0 or 1, rest zero
  DesktopSignal,            // the runtime; Mode 2, Flags 0 or 1, Window 0, a connection id
};

// What follows a request frame.
enum class RequestBody : uint8_t {
  None,
  Public,         // one PublicDetail
  PublicEmpty,    // one PublicDetail that must be empty
  EnrollmentRaw,  // a raw 32-byte enrolment digest when Mode is 2
  GrantRaw,       // the raw 72-byte "KIVSG002" grant
};

// What follows a reply frame.
enum class ReplyBody : uint8_t {
  None,
  Session,            // the session detail for the badge and the reply's generation
  Status,             // notices, counts, console and sharing-resumed, read under the broker lock
  FromConsole,        // the public detail from this request's console facts
  Observed,           // the observed public detail
  UpdateStatusOnly,   // only UpdateStatus
  RevokeStatus,       // only DeviceRevoke and DeviceResult
  StreamDesktop,      // StreamDesktop and StreamSAS
  MaintenanceDetail,  // the update maintenance detail
  Empty,              // an empty detail (the operation is never admitted)
};

// How a request of a row meets the broker's management gate (the lock its management requests
// take in turn) on the plain path.
enum class ManagementGate : uint8_t {
  kEnter,         // waits for the gate and holds it while handled
  kBypass,        // never waits for it on this endpoint
  kBypassAlways,  // never waits for it, on whichever endpoint it arrives
};

struct OperationRow {
  Operation op = 0;
  Endpoint endpoint = Endpoint::None;  // None: no endpoint carries it
  // Admission: the endpoint filter's shape check and the role rule. Rows of the same operation
  // on the same endpoint (its forms) share both.
  Scope scope = Scope::Never;
  RoleRule rule = RoleRule::Never;
  // Also served on the Ruri.Management instances of endpoint 5.
  bool management_pipe = false;
  // The fields of one admitted request of this form.
  Mode mode = 0;
  uint64_t sequence = 0;
  uint64_t value = 0;
  uint64_t window = 0;
  uint32_t flags = 0;
  Callers admitted = kNobody;
  RequestBody request = RequestBody::None;
  ReplyBody reply = ReplyBody::None;
  std::string_view handling;
  ManagementGate gate = ManagementGate::kEnter;
};

// Every row, in operation order.
std::span<const OperationRow> OperationTable();
// The first row of an operation on an endpoint, or null when the endpoint does not carry it.
const OperationRow* FindOperation(Endpoint endpoint, Operation op);
// The reply body of an operation on an endpoint (None when it has no row there).
ReplyBody ReplyBodyOf(Endpoint endpoint, Operation op);

// Whether a request of this operation on this endpoint stays outside the management gate on the
// plain path: its row says so, or, where the endpoint has no row, a row of the operation that
// bypasses on every endpoint.
bool BypassesManagementGate(Endpoint endpoint, Operation op);

// True for the operations whose request is followed by exactly one PublicDetail message (the
// rows with a public request body).
bool HasPublicBody(Operation op);

// The operations the Ruri.Management instances serve; any other ends the connection.
bool ServedOnManagementPipe(Operation op);

}  // namespace kiv::host::machineservice
