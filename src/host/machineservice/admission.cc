#include "host/machineservice/admission.h"

#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::machineservice {
namespace {

constexpr int kStatus = static_cast<int>(Endpoint::Status), kRuri = static_cast<int>(Endpoint::Ruri);

// The argument fields a rule constrains. Unnamed fields are free.
struct Shape {
  const Frame& f;
  bool ModeIs(uint32_t m) const { return f.Mode == m; }
  bool Zero() const { return f.Mode == 0 && f.Flags == 0 && f.Sequence == 0 && f.Value == 0 && f.Window == 0; }
  bool ZeroButMode() const { return f.Flags == 0 && f.Sequence == 0 && f.Value == 0 && f.Window == 0; }
  bool ZeroButFlags01() const {
    return f.Mode == 0 && f.Flags <= 1 && f.Sequence == 0 && f.Value == 0 && f.Window == 0;
  }
};

bool SameEcho(const Frame& request, const Frame& hello) {
  return request.Epoch == hello.Epoch && request.Challenge == hello.Challenge && request.Revision == hello.Revision &&
         request.Generation == hello.Generation;
}

// The row's role rule for the request, the request having passed the row's filter.
bool RuleHolds(const OperationRow& row, const Frame& f, const AdmissionPeer& peer, bool console_user) {
  const RoleFlags& r = peer.roles;
  const bool op_or_admin = r.Has(Role::Operator) || (r.Has(Role::Admin) && r.Has(Role::Elevated));
  const bool manager = op_or_admin && !r.Has(Role::System) && !r.Has(Role::Agent) && !r.Has(Role::Worker);
  const bool runtime = r.Has(Role::Runtime);
  const bool connection_id = f.Sequence != 0 || f.Value != 0;
  const Shape s{f};
  switch (row.rule) {
    case RoleRule::Zero:
      return s.Zero();
    case RoleRule::HelperConsoleZero:
      return r.Has(Role::Helper) && console_user && s.Zero();
    case RoleRule::StartSharing:
      if (f.Mode == kModeNativeRDP) {
        return r.Has(Role::Operator) && console_user && f.Flags <= 1 && f.Value == 0 && f.Sequence == 0 &&
               f.Window == 0;
      }
      if (f.Mode == kModeLocalVNC) {
        return r.Has(Role::Operator) && console_user && f.Flags == 0 && f.Value == 0 && f.Sequence == 0 &&
               f.Window == 0;
      }
      if (f.Mode == kModeStream && f.Value == 1 && f.Sequence == 0 && f.Window == 0) {
        const bool attended = r.Has(Role::Operator) && console_user && !r.Has(Role::System);
        switch (f.Flags) {
          case 2: return attended;
          case 3: return attended || manager;
          case 4: case 5: return manager;
          default: return false;
        }
      }
      return false;
    case RoleRule::OperatorStop:
      return r.Has(Role::Operator) && f.Mode == 0 && f.Flags == 0;
    case RoleRule::ManagerZeroButMode:
      return manager && s.ZeroButMode();
    case RoleRule::OperatorOrAdminNotSystem:
      return op_or_admin && !r.Has(Role::System) && s.Zero();
    case RoleRule::OwnerZero:
      return r.Has(Role::Operator) && !r.Has(Role::Elevated) && !r.Has(Role::System) && console_user && s.Zero();
    case RoleRule::OperatorNotSystemZero:
      return r.Has(Role::Operator) && !r.Has(Role::System) && s.Zero();
    case RoleRule::ManagerFlag:
      return manager && s.ZeroButFlags01();
    case RoleRule::ConsoleUserZero:
      return console_user && s.Zero();
    case RoleRule::ElevatedAdminZero:
      return r.Has(Role::Admin) && r.Has(Role::Elevated) && !r.Has(Role::Agent) && !r.Has(Role::Worker) && s.Zero();
    case RoleRule::MaintenanceZero:
      return r.Has(Role::System) && peer.Identity.Session == 0 && s.Zero();
    case RoleRule::RuntimePoll:
      return runtime && f.Mode == 0 && f.Window <= 1024 && (f.Flags <= 7 || (f.Flags == 9 && f.Window == 0));
    case RoleRule::RuntimeArguments:
      return runtime && f.Mode == 0 && f.Window == 0 && f.Flags <= 7;
    case RoleRule::RuntimeZero:
      return runtime && s.Zero();
    case RoleRule::VisibilityProof:
      return r.Has(Role::Helper) && console_user && f.Sequence != 0 && f.Window != 0 && f.Mode == 0 && f.Flags <= 1;
    case RoleRule::ConnectionMode:
      return runtime && f.Mode >= 1 && f.Mode <= 3 && f.Flags == 0 && f.Window == 0 && connection_id;
    case RoleRule::WorkerInstance:
      return runtime && f.Mode == 0 && f.Flags == 0 && f.Sequence == 0 && f.Value != 0 && f.Window != 0;
    case RoleRule::ConnectionID:
      return runtime && f.Mode == 0 && f.Flags == 0 && f.Window == 0 && connection_id;
    case RoleRule::Grant:
      return runtime && f.Mode == kModeStream && f.Flags <= 1 && f.Sequence == 0 && f.Value == 0 && f.Window == 0;
    case RoleRule::DesktopSignal:
      return runtime && f.Mode == kModeStream && f.Flags <= 1 && f.Window == 0 && connection_id;
    case RoleRule::Never:
      return false;
  }
  return false;
}

// The row of the operation on a raw endpoint number; null when the endpoint does not carry it.
const OperationRow* RowOf(int endpoint, Operation op) {
  if (endpoint < static_cast<int>(Endpoint::Status) || endpoint > static_cast<int>(Endpoint::Admission)) {
    return nullptr;
  }
  return FindOperation(static_cast<Endpoint>(endpoint), op);
}

}  // namespace

bool InFreshScope(int endpoint, const Frame& f) {
  const OperationRow* row = RowOf(endpoint, f.Operation);
  if (!row) return false;
  switch (row->scope) {
    case Scope::AnyMode:
      return true;
    case Scope::ModeZero:
      return f.Mode == 0;
    case Scope::SharingMode:
      return f.Mode >= 1 && f.Mode <= 3;
    case Scope::StartForm:
      if (f.Mode == kModeNativeRDP || f.Mode == kModeLocalVNC) return true;
      return f.Mode == kModeStream && f.Value == 1 && f.Flags >= 2 && f.Flags <= 5;
    case Scope::Never:
      return false;
  }
  return false;
}

bool IsConsoleUser(const AdmissionPeer& peer, const AdmissionConsole& console) {
  if (!console.Usable || !console.Certain || !console.Identity.Valid()) return false;
  if (peer.Identity == console.Identity) return true;
  return peer.roles.Has(Role::Admin) && peer.roles.Has(Role::Elevated) && peer.LinkedConsole == console.Identity;
}

Status Authorize(int endpoint, const Frame& request, const Frame& hello, const AdmissionPeer& peer,
                 const AdmissionConsole& console) {
  // Peer class: stream children and SYSTEM outside session 0 reach only Status.
  const bool restricted_class = peer.roles.Has(Role::Agent) || peer.roles.Has(Role::Worker) ||
                                peer.Identity.SID == kStreamWorkerServiceSID ||
                                (peer.Identity.SID == kLocalSystemSID && peer.Identity.Session != 0);
  if (restricted_class && endpoint != kStatus) return Fail(ErrAuthorityRefused());
  if (request.Operation == kOpBeginMigration) return Fail(ErrAuthorityRefused());
  if (!InFreshScope(endpoint, request)) return Fail(ErrAuthorityRefused());
  if (IsZero(request.RequestID) || !SameEcho(request, hello)) return Fail(ErrAuthorityRefused());
  if (!RuleHolds(*RowOf(endpoint, request.Operation), request, peer, IsConsoleUser(peer, console))) {
    return Fail(ErrAuthorityRefused());
  }
  return Ok();
}

Status AuthorizeRequest(int endpoint, const Frame& request, const Frame& hello, const Nonce& current_epoch,
                        uint64_t current_revision, uint64_t current_generation, const AdmissionPeer& peer,
                        const AdmissionConsole& console) {
  if (IsZero(request.RequestID) || !SameEcho(request, hello)) return Fail(IPCError("request-nonce"));
  if (hello.Epoch != current_epoch) return Fail(IPCError("request-stale-epoch"));
  if (Status s = Authorize(endpoint, request, hello, peer, console); !s) {
    return Fail(IPCError("request-authorize-denied", s.error()));
  }
  if (!(endpoint == kRuri && request.Operation == kOpLinkSync)) {
    if (current_generation != hello.Generation) return Fail(IPCError("request-stale-generation"));
    // A drain acknowledgement answers for a generation, not for a policy: a stop moves the
    // generation at once and the revision only when its OFF commit lands, so the runtime's
    // acknowledgement of the stop's own generation may carry the revision from before it.
    if (current_revision != hello.Revision && !(endpoint == kRuri && request.Operation == kOpDrainAck)) {
      return Fail(IPCError("request-stale-revision"));
    }
  }
  return Ok();
}

}  // namespace kiv::host::machineservice
