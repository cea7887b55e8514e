#include "host/machineservice/admission.h"

#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::machineservice {
namespace {

constexpr int kStatus = 1, kControl = 2, kStop = 3, kAdmin = 4, kRuri = 5, kSession = 6, kAdmission = 7;

bool OneOf(Operation op, std::initializer_list<Operation> ops) {
  for (Operation o : ops) {
    if (o == op) return true;
  }
  return false;
}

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

bool RoleRule(int endpoint, const Frame& f, const AdmissionPeer& peer, bool console_user) {
  const RoleFlags& r = peer.roles;
  const bool op_or_admin = r.Has(Role::Operator) || (r.Has(Role::Admin) && r.Has(Role::Elevated));
  const bool not_sys_agent_worker = !r.Has(Role::System) && !r.Has(Role::Agent) && !r.Has(Role::Worker);
  const Shape s{f};
  const Operation op = f.Operation;
  switch (endpoint) {
    case kStatus:
      if (op == 2 || op == 46) return s.Zero();
      if (op == 36) return r.Has(Role::Helper) && console_user && s.Zero();
      return false;
    case kControl:
      if (op == 3) {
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
          const bool managed = op_or_admin && not_sys_agent_worker;
          switch (f.Flags) {
            case 2: return attended;
            case 3: return attended || managed;
            case 4: case 5: return managed;
            default: return false;
          }
        }
        return false;
      }
      if (op == 4) return r.Has(Role::Operator) && f.Mode == 0 && f.Flags == 0;
      if (op == 18) return op_or_admin && not_sys_agent_worker && f.Mode >= 1 && f.Mode <= 3 && s.ZeroButMode();
      if (op == 22) return op_or_admin && not_sys_agent_worker && s.ZeroButMode();
      if (op == 24) return op_or_admin && !r.Has(Role::System) && s.Zero();
      if (OneOf(op, {38, 39, 40, 44, 45})) {
        return r.Has(Role::Operator) && !r.Has(Role::Elevated) && !r.Has(Role::System) && console_user && s.Zero();
      }
      if (op == 47 || op == 48) return r.Has(Role::Operator) && !r.Has(Role::System) && s.Zero();
      if (op == 55) return op_or_admin && not_sys_agent_worker && s.ZeroButFlags01();
      return false;
    case kStop:
      return op == 4 && console_user && s.Zero();
    case kAdmin:
      if (op == 49 || op == 50) {
        return r.Has(Role::Admin) && r.Has(Role::Elevated) && !r.Has(Role::Agent) && !r.Has(Role::Worker) && s.Zero();
      }
      if (op >= 51 && op <= 54) return r.Has(Role::System) && peer.Identity.Session == 0 && s.Zero();
      return false;
    case kRuri:
      if (OneOf(op, {5, 6, 7, 13, 14, 25})) {
        if (!r.Has(Role::Runtime) || f.Mode != 0 || f.Window > 1024) return false;
        if (f.Window != 0 && op != kOpRuntimePoll) return false;
        return f.Flags <= 7 || (op == kOpRuntimePoll && f.Flags == 9 && f.Window == 0);
      }
      if (OneOf(op, {26, 28, 29, 41, 42, 43})) return r.Has(Role::Runtime) && s.Zero();
      return false;
    case kSession:
      if (OneOf(op, {2, 32, 35})) return r.Has(Role::Helper) && console_user && s.Zero();
      if (op == 8) {
        return r.Has(Role::Helper) && console_user && f.Sequence != 0 && f.Window != 0 && f.Mode == 0 &&
               f.Flags <= 1;
      }
      return false;
    case kAdmission:
      if (!r.Has(Role::Runtime)) return false;
      if (op == 15 || op == 33) {
        return f.Mode >= 1 && f.Mode <= 3 && f.Flags == 0 && f.Window == 0 && (f.Sequence != 0 || f.Value != 0);
      }
      if (op == 30) return f.Mode == 0 && f.Flags == 0 && f.Sequence == 0 && f.Value != 0 && f.Window != 0;
      if (op == 31) return f.Mode == 0 && f.Flags == 0 && f.Window == 0 && (f.Sequence != 0 || f.Value != 0);
      if (op == 34) return f.Mode == kModeStream && f.Flags <= 1 && f.Sequence == 0 && f.Value == 0 && f.Window == 0;
      if (op == 37) {
        return f.Mode == kModeStream && f.Flags <= 1 && f.Window == 0 && (f.Sequence != 0 || f.Value != 0);
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

bool InFreshScope(int endpoint, const Frame& f) {
  const Operation op = f.Operation;
  switch (endpoint) {
    case kStatus:
      return OneOf(op, {2, 36, 46});
    case kControl:
      if (op == 3) {
        if (f.Mode == kModeNativeRDP || f.Mode == kModeLocalVNC) return true;
        return f.Mode == kModeStream && f.Value == 1 && f.Flags >= 2 && f.Flags <= 5;
      }
      if (op == 18) return f.Mode >= 1 && f.Mode <= 3;
      return OneOf(op, {4, 22, 24, 38, 39, 40, 44, 45, 47, 48, 55}) && f.Mode == 0;
    case kStop:
      return op == 4;
    case kAdmin:
      return op >= 49 && op <= 54 && f.Mode == 0;
    case kRuri:
      return OneOf(op, {5, 6, 7, 13, 14, 25, 26, 28, 29, 41, 42, 43}) && f.Mode == 0;
    case kSession:
      return OneOf(op, {2, 8, 32, 35});
    case kAdmission:
      return OneOf(op, {15, 30, 31, 33, 34, 37});
    default:
      return false;
  }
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
  if (!RoleRule(endpoint, request, peer, IsConsoleUser(peer, console))) return Fail(ErrAuthorityRefused());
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
    if (current_revision != hello.Revision) return Fail(IPCError("request-stale-revision"));
  }
  return Ok();
}

}  // namespace kiv::host::machineservice
