#include "host/broker/requests/cycle.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/json/record.h"
#include "host/authority/offcause.h"
#include "host/authority/phase.h"
#include "host/custody/statestore.h"
#include "host/machineservice/admission.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/launch.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using authority::Phase;
using authority::PhaseOf;
using machineservice::Refused;
using machineservice::ConsoleFacts;
using machineservice::Endpoint;
using machineservice::Frame;
using machineservice::Instance;
using machineservice::IPCError;
using machineservice::Operation;
using machineservice::Peer;
using machineservice::PublicDetail;
using machineservice::ReplyBody;
using machineservice::ReplyBodyOf;
using machineservice::Role;
using machineservice::ServerPipe;

using enum machineservice::OperationNumber;

namespace {


bool StreamScope(const authority::Policy& p) {
  return p.Scope == authority::kScopeAttendedStream || p.Scope == authority::kScopeUnattendedStream;
}

json::Value ConsoleValue(const ConsoleFacts& f) {
  json::Object identity{{"SID", json::Value(f.Identity.SID)},
                        {"LogonSID", json::Value(f.Identity.LogonSID)},
                        {"Session", json::Value(f.Identity.Session)},
                        {"Logon", json::Value(f.Identity.Logon)}};
  return json::Value(json::Object{{"Identity", json::Value(std::move(identity))},
                                  {"Usable", json::Value(f.Usable)},
                                  {"Certain", json::Value(f.Certain)},
                                  {"Desktop", json::Value(static_cast<uint32_t>(f.Desktop))}});
}

// A reply to a refused request carries no ticket state: the management ticket, its retirement,
// pair authorization, import pipe and receipt, and the device revoke in flight, belong to the
// callers the handlers admit.
void DropTicketState(PublicDetail& d) {
  d.Ticket = json::Value();
  d.RetiredTicket = json::Value();
  d.PairAuthorization = json::Value();
  d.Receipt.Clear();
  d.ImportPipe.clear();
  d.DeviceRevoke = json::Value();
  d.DeviceResult = json::Value();
}

// The reply of an admitted commit (39), or of an admitted begin (38) that lists, ends the revoke
// once it was written.
bool FinishesDeviceRevoke(Operation op, const PublicDetail& request) {
  if (op == kOpCommitDeviceRevoke) return true;
  if (op != kOpBeginDeviceRevoke) return false;
  auto command = json::FromValue<authority::DeviceCommand>(request.DeviceCommand);
  return command && command->Action == "list";
}

// The held process still runs: its pidfd has not signalled the exit, and the kernel does not
// show it as exited (a process shows as a zombie a moment before its pidfd signals).
bool StillRuns(const platform::Process& process) { return process.Alive() && process.Facts().has_value(); }

authority::OFFCause CauseOf(std::string path, const std::optional<Error>& err) {
  authority::OFFCause c;
  c.Path = std::move(path);
  c.Err = err;
  return c;
}

}  // namespace

uint32_t PhaseCode(std::string_view phase) { return authority::PhaseNumber(phase); }

struct RequestCycle::Request {
  Endpoint endpoint = Endpoint::None;
  Frame frame;
  Frame hello;
  PublicDetail body;
  Peer peer;
  ConsoleFacts facts;
  authority::Snapshot snapshot;
  bool pending = false;
  uint64_t lease_sequence = 0;
  std::function<void(std::string_view)> step;
  // The enrolment digest that follows a Stream admission's frame.
  authority::Digest enrollment{};
  // The grant record that follows an operation-34 frame.
  machineservice::StreamGrantRequest grant;
  // The secure attention sequence an operation 37 asked for; "denied" unless one was requested.
  machineservice::SASResult sas{false, "denied"};
  // The link request's watchdog, when it has one.
  std::shared_ptr<authority::PollWait> watchdog;
  // Until when the Status endpoint waits for the management gate.
  MonoTime gate_deadline;
  // Until when a connection's admission waits for the runtime to acknowledge its lease.
  MonoTime admission_deadline;
  // Which gates the request holds.
  bool stream_held = false;
  bool management_held = false;
  // Why the request is refused, and whether that was before its handler ran (by the gates or
  // at admission).
  std::optional<Error> refusal;
  bool refused_early = false;

  // Ends the watchdog with the request's outcome.
  void end(const std::optional<Error>& err) {
    if (watchdog) watchdog->Finish(err);
  }
};

namespace {

// The parts of other modules a cycle was not given: each refuses its operations.
template <class Part>
Part& OrAbsent(Part* given) {
  static Part absent;
  return given != nullptr ? *given : absent;
}

}  // namespace

RequestCycle::RequestCycle(RequestHost& host, RequestModules modules)
    : host_(host),
      updates_(OrAbsent(modules.updates)),
      retirements_(OrAbsent(modules.retirements)),
      stream_(OrAbsent(modules.stream)),
      sas_(OrAbsent(modules.sas)),
      tickets_(host.mu(), ManagementTickets::Options{&host.authority(), &host.clock(), &host.tokens(), host.policy(),
                                                     [&host](std::span<uint8_t> out) { return host.Random(out); },
                                                     host.TicketStorage()}),
      counters_(Refs(host.CounterStorage(), own_counters_)) {}

RequestCycle::CounterRefs RequestCycle::Refs(const std::optional<PollFields>& fields, PollCounters& own) {
  auto pick = [&](auto* field, auto& mine) -> decltype(mine) { return fields && field ? *field : mine; };
  const PollFields f = fields.value_or(PollFields{});
  return CounterRefs{pick(f.noticeGeneration, own.noticeGeneration), pick(f.noticeTotal, own.noticeTotal),
                     pick(f.noticeSeen, own.noticeSeen),           pick(f.connections, own.connections),
                     pick(f.pairCount, own.pairCount),             pick(f.summary, own.summary),
                     pick(f.updateWorkAt, own.updateWorkAt)};
}

RequestCycle::~RequestCycle() = default;

void RequestCycle::Report(Endpoint endpoint, const Error& err) { host_.ReportIPCFailure(endpoint, err); }

bool RequestCycle::RuntimePeerLocked(const Instance& peer) {
  std::optional<Peer> runtime = host_.RuntimeLocked();
  return runtime && runtime->Instance == peer;
}

bool RequestCycle::HelperPeerLocked(const Instance& peer) {
  std::optional<Instance> badge = host_.BadgeInstanceLocked();
  return badge && *badge == peer;
}

PollCounters RequestCycle::Counters() {
  std::lock_guard l(host_.mu());
  return PollCounters{counters_.noticeGeneration, counters_.noticeTotal, counters_.noticeSeen, counters_.connections,
                      counters_.pairCount,        counters_.summary,     counters_.updateWorkAt};
}

bool RequestCycle::summaryDisplayed() {
  std::lock_guard l(host_.mu());
  return counters_.noticeSeen >= counters_.noticeTotal;
}

std::optional<Instance> RequestCycle::AttachedRuntime() {
  std::lock_guard l(host_.mu());
  std::optional<Peer> runtime = host_.RuntimeLocked();
  if (!runtime) return std::nullopt;
  return runtime->Instance;
}

Frame RequestCycle::hello() {
  authority::Authority& a = host_.authority();
  const authority::Snapshot s = a.GetSnapshot();
  Frame h;
  if (!host_.Random(h.Challenge) || machineservice::IsZero(h.Challenge)) return Frame{};
  h.Operation = machineservice::kOpHello;
  h.Mode = s.Mode;
  h.Epoch = s.Epoch;
  h.Revision = s.Revision;
  h.Generation = s.Generation;
  h.Value = PhaseCode(s.Phase);
  uint32_t flags = machineservice::kFlagStatusFrame;
  if (s.Serving) flags |= machineservice::kFlagServing;
  if (s.Resume) flags |= machineservice::kFlagResumeNativeRDP;
  if (a.ForwardingBlocked()) flags |= machineservice::kFlagForwardingBlocked;
  if (host_.NativeRDPPreference()) flags |= machineservice::kFlagNativeRDPPreference;
  h.Flags = flags;
  std::lock_guard l(host_.mu());
  h.Sequence = counters_.pairCount;
  h.Window = counters_.connections;
  return h;
}

Status RequestCycle::attachRuntime(uint32_t pid) {
  std::lock_guard l(host_.mu());
  if (std::optional<Peer> runtime = host_.RuntimeLocked()) {
    if (runtime->Instance.PID == pid) return Ok();
    return Fail(IPCError("runtime-instance"));
  }
  auto proved = host_.AttachRuntimeProcess(pid);
  if (!proved) return Fail(proved.error());
  if (Status attached = host_.authority().Attach(proved->Instance); !attached) {
    host_.KeepRuntimeLocked(false);
    return Fail(IPCError("runtime-authority-attach", attached.error()));
  }
  host_.KeepRuntimeLocked(true);
  if (!host_.updateFenced() && host_.TakeBootAttemptLocked()) {
    authority::Authority* a = &host_.authority();
    Clock* clock = &host_.clock();
    host_.Go([a, clock] { (void)a->Boot(Context::Background(*clock)); });
  }
  return Ok();
}

void RequestCycle::serve(const Context& ctx, ServerPipe& pipe, Endpoint endpoint, bool management) {
  while (!ctx.Done()) {
    Status accepted = pipe.Accept(ctx);
    if (accepted) {
      connection(ctx, pipe, endpoint, management);
      pipe.Disconnect();
      continue;
    }
    if (pipe.Closed()) return;
  }
}

PublicDetail RequestCycle::publicDetailFromConsole(const ConsoleFacts& facts) {
  PublicDetail d;
  d.UpdateStatus = updates_.UpdateStatus();
  authority::Authority& a = host_.authority();
  const authority::DeviceRevokeProgress revoke = a.DeviceRevokeStatus();
  if (revoke.ticket) d.DeviceRevoke = json::ToValue(*revoke.ticket);
  if (revoke.result) d.DeviceResult = json::ToValue(*revoke.result);
  d.SharingResumed = a.SharingResumed();
  d.Console = ConsoleValue(facts);
  const TicketProgress progress = tickets_.Progress();
  std::lock_guard l(host_.mu());
  d.ImportPipe = progress.import_pipe;
  d.NoticeTotal = counters_.noticeTotal;
  d.NoticeSeen = counters_.noticeSeen;
  d.Connections = counters_.connections;
  d.Summary = counters_.summary;
  if (progress.ticket) d.Ticket = json::ToValue(*progress.ticket);
  if (progress.retired) d.RetiredTicket = json::ToValue(*progress.retired);
  if (progress.pair_authorization) d.PairAuthorization = json::ToValue(*progress.pair_authorization);
  if (progress.receipt) d.Receipt.Set(*progress.receipt);
  return d;
}

PublicDetail RequestCycle::publicDetailObserved(const std::function<void(std::string_view)>& step) {
  if (step) step("poll-console-state");
  Result<ConsoleFacts> facts = host_.consoleStateObserved();
  return publicDetailFromConsole(facts ? *facts : ConsoleFacts{});
}

PublicDetail RequestCycle::sessionDetail(const Instance& badge, uint64_t generation) {
  PublicDetail d = publicDetailObserved(nullptr);
  authority::Authority& a = host_.authority();
  const Time now = host_.clock().Now();
  const uint64_t tick_ms = static_cast<uint64_t>(host_.clock().Monotonic().Nanos() / 1'000'000);
  auto deadline = [&](Duration remaining) -> uint64_t {
    if (remaining <= kDeadlineMargin) return 0;
    return tick_ms + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(remaining -
                                                                                                 kDeadlineMargin)
                                               .count());
  };
  d.ReadinessDeadline = deadline(a.DesktopReadinessRemaining(badge, generation, now));
  d.FirstProofDeadline = deadline(a.FirstProofRemaining(badge, generation, now));
  return d;
}

PublicDetail RequestCycle::ReplyDetail(Request& r, bool refused_early) {
  const ReplyBody kind = ReplyBodyOf(r.endpoint, r.frame.Operation);
  if (refused_early || kind == ReplyBody::Empty) return {};
  PublicDetail d;
  switch (kind) {
    case ReplyBody::Session:
      return sessionDetail(r.peer.Instance, r.hello.Generation);
    case ReplyBody::Status: {
      d.SharingResumed = host_.authority().SharingResumed();
      d.Console = ConsoleValue(r.facts);
      std::lock_guard l(host_.mu());
      d.NoticeTotal = counters_.noticeTotal;
      d.NoticeSeen = counters_.noticeSeen;
      d.Connections = counters_.connections;
      d.Summary = counters_.summary;
      return d;
    }
    case ReplyBody::FromConsole:
      return publicDetailFromConsole(r.facts);
    case ReplyBody::Observed:
      return publicDetailObserved(r.step);
    case ReplyBody::UpdateStatusOnly:
      d.UpdateStatus = updates_.UpdateStatus();
      return d;
    case ReplyBody::RevokeStatus: {
      const authority::DeviceRevokeProgress revoke = host_.authority().DeviceRevokeStatus();
      if (revoke.ticket) d.DeviceRevoke = json::ToValue(*revoke.ticket);
      if (revoke.result) d.DeviceResult = json::ToValue(*revoke.result);
      return d;
    }
    case ReplyBody::MaintenanceDetail:
      return updates_.UpdateMaintenanceDetail(r.frame.Operation, r.peer);
    case ReplyBody::StreamDesktop:
      return stream_.StreamDesktopDetail(r.peer, r.frame, r.sas);
    default:
      return d;
  }
}

Frame RequestCycle::Reply(const Request& r, bool refused, const std::optional<Error>& err) {
  Frame f = hello();
  if (machineservice::IsZero(f.Challenge)) return f;
  f.Operation = r.frame.Operation;
  f.RequestID = r.frame.RequestID;
  if (r.frame.Operation == machineservice::kOpRuntimePoll) {
    f.Sequence = r.lease_sequence;
  } else if (r.frame.Operation != machineservice::kOpStatusQuery) {
    f.Sequence = 0;
  }
  if (!refused && r.frame.Operation == machineservice::kOpStatusQuery && r.endpoint == Endpoint::Status &&
      !r.peer.Has(Role::Elevated) && host_.authority().PairingMayStart(r.peer.Identity, host_.clock().Now())) {
    f.Flags |= machineservice::kFlagPairingAllowed;
  }
  if (r.pending && !refused) f.Flags |= machineservice::kFlagPending;
  if (!refused && r.frame.Operation == machineservice::kOpStreamGrant) {
    f.Value = 1;
    f.Window = 0;
  }
  if (refused) {
    f.Flags |= machineservice::kFlagRefused;
    if (err) f.Flags |= authority::DrainRefusalFlags(r.endpoint, *err, r.frame);
  }
  return f;
}

// What a connection keeps across its requests: the client's process, held for the whole
// connection, the peer it was at the start, and the frame its next request must answer.
struct RequestCycle::Connection {
  Endpoint endpoint = Endpoint::None;
  bool management = false;
  uint32_t pid = 0;
  Peer peer;
  const platform::Process held;
  Frame current;
};

void RequestCycle::connection(const Context& ctx, ServerPipe& pipe, Endpoint endpoint, bool management) {
  const auto creds = pipe.PeerCredentials();
  if (!creds || creds->pid <= 0) return Report(endpoint, IPCError("client-pid"));
  const uint32_t pid = static_cast<uint32_t>(creds->pid);
  auto opened = machineservice::processPeer(host_.tokens(), pid, 0, false);
  if (!opened) return Report(endpoint, opened.error());
  Connection c{endpoint, management, pid, opened->peer, std::move(opened->process), Frame{}};
  if (!Greet(ctx, pipe, c)) return;

  for (;;) {
    Request r;
    r.endpoint = endpoint;
    r.hello = c.current;
    if (!ReadRequest(ctx, pipe, c, r)) return;
    if (!Identify(pipe, c, r)) return;
    Gate(ctx, c, r);
    ObserveConsole(c, r);
    Authorize(c, r);
    Handle(ctx, r);
    if (!Answer(ctx, pipe, c, r)) return;

    switch (endpoint) {
      case Endpoint::Ruri:
      case Endpoint::Session:
        continue;
      case Endpoint::Status:
        pipe.RetainStatusReply();
        return;
      default:
        return;
    }
  }
}

bool RequestCycle::Greet(const Context& ctx, ServerPipe& pipe, Connection& c) {
  const Endpoint endpoint = c.endpoint;
  if (endpoint == Endpoint::Ruri || endpoint == Endpoint::Admission) {
    if (Status attached = attachRuntime(c.pid); !attached) {
      Report(endpoint, attached.error());
      return false;
    }
    std::lock_guard l(host_.mu());
    c.peer.roles.Set(Role::Runtime, RuntimePeerLocked(c.peer.Instance));
  }
  if (endpoint == Endpoint::Status || endpoint == Endpoint::Session) {
    std::lock_guard l(host_.mu());
    c.peer.roles.Set(Role::Helper, HelperPeerLocked(c.peer.Instance));
  }
  c.current = hello();
  if (machineservice::IsZero(c.current.Challenge)) {
    Report(endpoint, IPCError("client-hello-nonce"));
    return false;
  }
  if (Status wrote = pipe.WriteFrame(ctx, c.current, kHelloWrite); !wrote) {
    Report(endpoint, IPCError("hello-write", wrote.error()));
    return false;
  }
  if (endpoint == Endpoint::Session) {
    // The detail after the hello goes to whoever opened the pipe, before any request of it is
    // judged: the tickets, pair authorization, import pipe and receipt in it are the badge's
    // alone, so any other connection gets the detail without them, as a refused request does.
    PublicDetail first = sessionDetail(c.peer.Instance, c.current.Generation);
    if (!c.peer.roles.Has(Role::Helper)) DropTicketState(first);
    if (!pipe.WritePublic(ctx, first)) return false;
  }
  return true;
}

bool RequestCycle::ReadRequest(const Context& ctx, ServerPipe& pipe, Connection& c, Request& r) {
  authority::Authority& a = host_.authority();
  const Endpoint endpoint = c.endpoint;
  const Duration limit = endpoint == Endpoint::Ruri ? kRuriRead : kRequestRead;
  Result<Frame> read = pipe.ReadFrame(ctx, limit);
  if (!read) {
    if (endpoint == Endpoint::Ruri && !c.management) {
      const bool boundary = Is(read.error(), machineservice::ErrStreamSecurityBoundary());
      if (a.GetSnapshot().Serving || (boundary && a.StreamTransitionPending())) {
        host_.stopAuthority(false, CauseOf("broker-link-read", IPCError("request-read", read.error())));
      }
    }
    Report(endpoint, IPCError("request-read", read.error()));
    return false;
  }
  r.frame = *read;
  const Operation op = r.frame.Operation;
  if (c.management && !machineservice::ServedOnManagementPipe(op)) {
    Report(endpoint, IPCError("request-authorize-denied"));
    return false;
  }
  r.gate_deadline = ctx.clock().Monotonic() + kStatusGateBudget;

  if (endpoint == Endpoint::Ruri && (op == kOpRuntimePoll || op == kOpLinkSync) && host_.runner()) {
    const bool poll = op == kOpRuntimePoll;
    r.watchdog = authority::PollWait::newRequestWait(
        host_.clock(), *host_.runner(), kPollWatchdog, poll ? "broker-link-poll-wait" : "broker-link-sync-wait",
        poll ? "broker-link-poll-result" : "broker-link-sync-result", [this](const authority::OFFCause& cause) {
          host_.ReportOFFLevel(cause.Path == "screen-lock-pause",
                               authority::Cause(machineservice::PrivilegeTrace::Process(), cause));
        });
  }
  // On the badge's proof the steps also go to the authority's proof trace, without "poll-".
  const bool proof_trace = endpoint == Endpoint::Session && op == kOpVisibilityProof;
  r.step = [watchdog = &r.watchdog, &a, proof_trace, badge = c.peer.Instance, frame = r.frame](std::string_view s) {
    if (*watchdog) (*watchdog)->Step(s);
    if (proof_trace) {
      std::string_view stage = s;
      if (stage.size() > 4 && stage.substr(0, 5) == "poll-") stage.remove_prefix(5);
      a.ProofStep(badge, frame.Generation, frame.Sequence, stage);
    }
  };

  r.step("poll-request-body-read");
  if (machineservice::HasPublicBody(op)) {
    Result<PublicDetail> body = pipe.ReadPublic(ctx);
    if (!body) {
      r.end(std::nullopt);
      Report(endpoint, IPCError("request-body", body.error()));
      return false;
    }
    r.body = std::move(*body);
  }
  if (op == kOpConnectionAdmission && r.frame.Mode == machineservice::kModeStream) {
    Result<Bytes> raw = pipe.ReadMessage(ctx, machineservice::kEnrollmentDigestSize, kRequestRead);
    const bool ok = raw && raw->size() == machineservice::kEnrollmentDigestSize;
    if (ok) std::memcpy(r.enrollment.data(), raw->data(), r.enrollment.size());
    if (raw) std::fill(raw->begin(), raw->end(), std::byte{0});
    if (!ok) {
      r.end(std::nullopt);
      return false;
    }
  }
  if (op == kOpStreamGrant) {
    Result<Bytes> raw = pipe.ReadMessage(ctx, machineservice::kGrantRecordSize, kRequestRead);
    Result<machineservice::StreamGrantRequest> grant =
        raw ? machineservice::DecodeGrantRecord(*raw) : Result<machineservice::StreamGrantRequest>(Fail(raw.error()));
    if (raw) std::fill(raw->begin(), raw->end(), std::byte{0});
    if (!grant) {
      r.end(std::nullopt);
      return false;
    }
    r.grant = *grant;
  }
  return true;
}

bool RequestCycle::Identify(ServerPipe& pipe, Connection& c, Request& r) {
  const Endpoint endpoint = c.endpoint;
  // Ends the watchdog and the connection with the failure reported.
  auto refuse = [&](const Error& err) {
    r.end(std::nullopt);
    Report(endpoint, err);
    return false;
  };
  r.step("poll-client-pid");
  const auto again = pipe.PeerCredentials();
  if (!again) return refuse(IPCError("client-pid"));
  if (static_cast<uint32_t>(again->pid) != c.pid) return refuse(IPCError("client-instance"));
  if (!StillRuns(c.held)) return refuse(IPCError("process-live"));
  r.step("poll-client-process");
  {
    auto now_peer = machineservice::processPeer(host_.tokens(), c.pid, 0, false);
    if (!now_peer) {
      r.end(std::nullopt);
      // A process that ended between the two checks is reported as the ended process it is.
      Report(endpoint, StillRuns(c.held) ? now_peer.error() : IPCError("process-live"));
      return false;
    }
    if (!(now_peer->peer.Instance == c.peer.Instance) || !(now_peer->peer.Identity == c.peer.Identity)) {
      return refuse(IPCError("client-instance"));
    }
  }
  if (endpoint == Endpoint::Status || endpoint == Endpoint::Session) {
    std::lock_guard l(host_.mu());
    c.peer.roles.Set(Role::Helper, HelperPeerLocked(c.peer.Instance));
  }
  r.step("poll-client-token");
  const authority::Policy& policy = host_.policy();
  auto inspected = machineservice::InspectPipeMessage(
      host_.tokens(), pipe.LastSender(), policy.OwnerSID, policy.OperatorGroupSID,
      [this](std::string_view sid) { return host_.currentOperator(sid); }, c.peer);
  if (!inspected) return refuse(IPCError("client-token", inspected.error()));
  r.peer = *inspected;
  return true;
}

void RequestCycle::Gate(const Context& ctx, const Connection& c, Request& r) {
  authority::Authority& a = host_.authority();
  const Endpoint endpoint = c.endpoint;
  const Operation op = r.frame.Operation;
  // The stream lease gate, then the management gate.
  const bool stream_admission = endpoint == Endpoint::Admission &&
                                (op == kOpConnectionAdmission || op == kOpStreamGrant) &&
                                r.frame.Mode == machineservice::kModeStream;
  if ((endpoint == Endpoint::Ruri && op == kOpRuntimePoll && c.current.Mode == machineservice::kModeStream) ||
      stream_admission) {
    auto [gate_ctx, cancel] = WithTimeout(ctx, kStreamLeaseGateBudget);
    if (Status entered = stream_gate_.enterBounded(gate_ctx); entered) {
      r.stream_held = true;
    } else {
      r.refusal = IPCError("lease-ack", entered.error());
    }
  }
  if (r.refusal) return;
  if (endpoint == Endpoint::Status) {
    auto [gate_ctx, cancel] = WithDeadline(ctx, r.gate_deadline);
    if (Status entered = management_gate_.enterStatus(gate_ctx); entered) {
      r.management_held = true;
    } else {
      r.refusal = entered.error();
    }
  } else if (stream_admission || (endpoint == Endpoint::Admission && op == kOpConnectionAdmission)) {
    // A connection's admission, in every mode, waits out a renewal the runtime has not yet
    // acknowledged: the runtime polls about four times a second and acknowledges each renewal
    // some tens of milliseconds later, and the backend check refuses while one is pending.
    r.admission_deadline = ctx.clock().Monotonic() + kAdmissionGateBudget;
    auto [gate_ctx, cancel] = WithDeadline(ctx, r.admission_deadline);
    const Instance peer = r.peer.Instance;
    const uint64_t generation = r.frame.Generation;
    Status entered = management_gate_.enterAdmission(gate_ctx, [&a, this, peer, generation] {
      return a.LeaseAcknowledgmentPending(peer, generation, host_.clock().Now());
    });
    if (entered) {
      r.management_held = true;
    } else {
      r.refusal = IPCError("lease-ack", entered.error());
    }
  } else {
    r.management_held = management_gate_.enter(endpoint, op);
  }
}

void RequestCycle::ObserveConsole(const Connection& c, Request& r) {
  authority::Authority& a = host_.authority();
  const Endpoint endpoint = c.endpoint;
  const Operation op = r.frame.Operation;
  if (endpoint == Endpoint::Session && op == kOpVisibilityProof && r.frame.Flags == 0 && r.peer.Has(Role::Helper)) {
    a.BeginDesktopReconcileRequest(r.peer.Instance, r.frame, c.current);
  }
  r.step("poll-console-state");
  const bool skip_console = r.refusal || (op == kOpStartSharing && r.frame.Mode == machineservice::kModeStream &&
                                          r.frame.Flags >= 3 && r.frame.Flags <= 5);
  if (!skip_console) {
    const authority::Snapshot before = a.GetSnapshot();
    const bool stream_console =
        r.frame.Mode == machineservice::kModeStream || before.Mode == machineservice::kModeStream ||
        (endpoint == Endpoint::Ruri && op == kOpRuntimePoll && !before.Serving && StreamScope(host_.policy()));
    r.facts = authority::ReconcileRequestConsole(endpoint, op, a, [&]() -> Result<ConsoleFacts> {
      if (stream_console) return host_.StreamConsoleCurrent(host_.clock().Now());
      return host_.requestConsoleStateObserved(endpoint, op, r.step);
    });
  }
  if (r.management_held && op != kOpLinkSync) tickets_.retireStaleTicketLocked();
}

void RequestCycle::Authorize(const Connection& c, Request& r) {
  r.snapshot = host_.authority().GetSnapshot();
  r.step("poll-authorize");
  if (!r.refusal) {
    const machineservice::AdmissionConsole console{r.facts.Identity, r.facts.Usable, r.facts.Certain};
    Status admitted =
        machineservice::AuthorizeRequest(static_cast<int>(c.endpoint), r.frame, c.current, r.snapshot.Epoch,
                                         r.snapshot.Revision, r.snapshot.Generation, r.peer.ForAdmission(), console);
    if (!admitted) r.refusal = admitted.error();
  }
  r.refused_early = r.refusal.has_value();
  if (r.refused_early) Report(c.endpoint, *r.refusal);
}

void RequestCycle::Handle(const Context& ctx, Request& r) {
  const Endpoint endpoint = r.endpoint;
  const Operation op = r.frame.Operation;
  if (!r.refusal) {
    auto [request_ctx, cancel] = WithCancel(ctx);
    if (Status handled = Dispatch(request_ctx, r); !handled) r.refusal = handled.error();
  }
  if (r.refusal && !r.refused_early && endpoint == Endpoint::Ruri && r.peer.Has(Role::Runtime) &&
      (op == kOpManagementTicketCheck || op == kOpPairingAuthorization) && tickets_.IsCurrent(r.body)) {
    tickets_.retireManagementTicketLocked();
  }
  if (!r.refusal && op == kOpStreamGrant) {
    // An admitted grant runs outside the management gate, inside the stream lease gate.
    const std::pair<Context, Canceler> grant = WithCancel(ctx);
    const Context& grant_ctx = grant.first;
    Status granted = management_gate_.completeStreamGrant(
        r.management_held, [&] { return stream_.StreamGrant(grant_ctx, r.peer, r.frame, r.grant); });
    if (!granted) r.refusal = granted.error();
  } else if (r.management_held) {
    management_gate_.unlock();
  }
  r.grant = {};
  if (r.stream_held) stream_gate_.unlock();
  if (!r.refusal && op == kOpStreamDesktopSignal && r.frame.Flags == 1) {
    auto [sas_ctx, cancel] = WithCancel(ctx);
    r.sas = stream_.RequestStreamSAS(sas_ctx, r.peer, r.frame);
  }
  if (r.refusal && endpoint == Endpoint::Session && op == kOpVisibilityProof) {
    host_.ReportOFFLevel(false, CauseOf("session-visible-refused", r.refusal));
  }
}

bool RequestCycle::Answer(const Context& ctx, ServerPipe& pipe, Connection& c, Request& r) {
  const Endpoint endpoint = c.endpoint;
  const std::optional<Error>& refusal = r.refusal;
  r.step("poll-response-compose");
  const Frame out = Reply(r, refusal.has_value(), refusal);
  if (machineservice::IsZero(out.Challenge)) {
    r.end(refusal);
    Report(endpoint, IPCError("client-hello-nonce"));
    return false;
  }
  r.step("poll-response-frame-write");
  if (Status wrote = pipe.WriteFrame(ctx, out, kHelloWrite); !wrote) {
    r.end(wrote.error());
    Report(endpoint, IPCError("response-write", wrote.error()));
    return false;
  }
  if (ReplyBodyOf(endpoint, r.frame.Operation) != ReplyBody::None) {
    PublicDetail body = ReplyDetail(r, r.refused_early);
    if (refusal) DropTicketState(body);
    r.step("poll-response-body-write");
    if (Status wrote = pipe.WritePublic(ctx, body); !wrote) {
      r.end(wrote.error());
      Report(endpoint, IPCError("response-write", wrote.error()));
      return false;
    }
    if (!refusal && FinishesDeviceRevoke(r.frame.Operation, r.body)) {
      std::optional<authority::DeviceRevokeTicket> carried;
      if (!body.DeviceRevoke.is_null()) {
        if (auto ticket = json::FromValue<authority::DeviceRevokeTicket>(body.DeviceRevoke)) carried = *ticket;
      }
      stream_.FinishDeviceRevokeReply(carried);
    }
  }
  r.end(refusal);
  r.step("idle");
  c.current = out;
  return true;
}

Status RequestCycle::Dispatch(const Context& ctx, Request& r) {
  const Handler handler = HandlerOf(r.frame.Operation);
  if (!handler) return Refused();
  return handler(*this, ctx, r);
}

bool RequestCycle::HasHandler(Operation op) { return HandlerOf(op) != nullptr; }

RequestCycle::Handler RequestCycle::HandlerOf(Operation op) {
  using C = RequestCycle;
  using R = Request;
  using X = const Context;
  // Operations whose work is their admission and their reply. The grant (34) runs once the
  // management gate is released and the desktop signal (37) once both gates are, after these.
  static constexpr Handler kAdmitted = [](C&, X&, R&) -> Status { return Ok(); };
  static constexpr Handler kRevokeRuntime = [](C& c, X&, R& r) -> Status { return c.DeviceRevokeRuntime(r); };
  static constexpr std::pair<Operation, Handler> kBound[] = {
      {kOpStatusQuery, kAdmitted},
      {kOpStartSharing, [](C& c, X& ctx, R& r) -> Status { return c.StartSharing(ctx, r); }},
      {kOpStopSharing,
       [](C& c, X&, R& r) -> Status {
         // The stop's own result: a stop that did not begin is refused.
         return c.host_.stopLocalAuthority(r.endpoint, [&c] { c.tickets_.retireManagementTicketLocked(); });
       }},
      {kOpRuntimePoll, [](C& c, X&, R& r) -> Status { return c.RuntimePoll(r); }},
      {kOpLeaseAck,
       [](C& c, X&, R& r) -> Status {
         const Frame& f = r.frame;
         return c.host_.authority().Acknowledge(r.peer.Instance, f.Generation, f.Sequence, c.host_.clock().Now());
       }},
      {kOpDrainAck,
       [](C& c, X&, R& r) -> Status {
         const Frame& f = r.frame;
         return c.host_.authority().DrainAcknowledged(r.peer.Instance, f.Generation, f.Value == 0, f.Epoch);
       }},
      {kOpVisibilityProof, [](C& c, X&, R& r) -> Status { return c.BadgeProof(r); }},
      {kOpManagementReceipt, [](C& c, X&, R& r) -> Status { return c.tickets_.AcceptReceipt(r.body, r.facts); }},
      {kOpImportPipeRegistration, [](C& c, X&, R& r) -> Status { return c.tickets_.ReportImportPipe(r.body); }},
      {kOpConnectionAdmission, [](C& c, X& ctx, R& r) -> Status { return c.ConnectionAdmission(ctx, r); }},
      {kOpBeginPairing, &C::IssueTicket},
      {kOpBeginDeviceManagement, &C::IssueTicket},
      {kOpManagementTicketStatus, [](C& c, X&, R& r) -> Status { return c.tickets_.HolderCheck(r.peer); }},
      {kOpManagementTicketCheck, &C::RuntimeTicketCheck},
      {kOpLinkSync, kAdmitted},
      {kOpPairingAuthorization, &C::RuntimeTicketCheck},
      {kOpManagementTicketRetirement, [](C& c, X&, R& r) -> Status { return c.tickets_.RuntimeRetirement(r.body); }},
      {kOpStreamWorkerRetirement,
       [](C& c, X& ctx, R& r) -> Status {
         return c.retirements_.RetireStreamSessionWorker(ctx, r.peer.Instance, r.frame);
       }},
      {kOpStreamConnectionRetirement,
       [](C& c, X& ctx, R& r) -> Status {
         return c.retirements_.RetireStreamConnection(ctx, r.peer.Instance, r.frame);
       }},
      {kOpBadgeDesktopReady,
       [](C& c, X&, R& r) -> Status {
         authority::Authority& a = c.host_.authority();
         const Time now = c.host_.clock().Now();
         const Frame& f = r.frame;
         Status ready = a.DesktopReady(r.peer.Instance, f.Generation, now);
         c.host_.ReportBadgeStartup(authority::BadgeStartupStage::kDesktopReady,
                                    a.FirstProofRemaining(r.peer.Instance, f.Generation, now),
                                    ready ? std::nullopt : std::optional<Error>(ready.error()));
         return ready;
       }},
      {kOpReleaseConnection,
       [](C& c, X&, R& r) -> Status {
         return c.host_.authority().ReleaseConnection(r.peer.Instance, r.frame,
                                                      machineservice::LocalConnectionID(r.frame));
       }},
      {kOpStreamGrant, kAdmitted},
      {kOpSessionEnding,
       [](C& c, X&, R& r) -> Status { return c.host_.authority().SessionEnding(r.peer.Instance, r.frame.Generation); }},
      {kOpConsoleUserStatus, kAdmitted},
      {kOpStreamDesktopSignal, kAdmitted},
      {kOpBeginDeviceRevoke, &C::DeviceRevokeCommand},
      {kOpCommitDeviceRevoke, &C::DeviceRevokeCommand},
      {kOpCancelDeviceRevoke, &C::DeviceRevokeCommand},
      {kOpCurrentDeviceRevoke, kRevokeRuntime},
      {kOpDeviceRevokePrepared, kRevokeRuntime},
      {kOpDeviceRevokeComplete, kRevokeRuntime},
      {kOpSecureAttentionPolicySetup, &C::SecureAttentionPolicy},
      {kOpSecureAttentionPolicyUndo, &C::SecureAttentionPolicy},
      {kOpUpdateStatus,
       [](C& c, X& ctx, R& r) -> Status { return c.updates_.UpdateCommand(ctx, "status", r.body, r.peer); }},
      {kOpUpdateCheck,
       [](C& c, X& ctx, R& r) -> Status { return c.updates_.UpdateCommand(ctx, "check", r.body, r.peer); }},
      {kOpUpdateDownload,
       [](C& c, X& ctx, R& r) -> Status { return c.updates_.UpdateCommand(ctx, "download", r.body, r.peer); }},
      {kOpUpdateSettings, &C::UpdateAction},
      {kOpUpdateInstall, &C::UpdateAction},
      {kOpUpdateSuspend, &C::UpdateMaintenance},
      {kOpUpdateQuiesce, &C::UpdateMaintenance},
      {kOpUpdateComplete, &C::UpdateMaintenance},
      {kOpUpdateDetail, &C::UpdateMaintenance},
      {kOpNativeRDPPreference, [](C& c, X& ctx, R& r) -> Status { return c.NativeRDPPreference(ctx, r); }},
  };
  for (const auto& [bound, handler] : kBound) {
    if (bound == op) return handler;
  }
  return nullptr;
}

Status RequestCycle::IssueTicket(RequestCycle& c, const Context&, Request& r) {
  return c.tickets_.Issue(r.frame, r.peer, r.body, r.snapshot);
}

Status RequestCycle::RuntimeTicketCheck(RequestCycle& c, const Context&, Request& r) {
  return c.tickets_.RuntimeCheck(r.frame, r.body);
}

Status RequestCycle::DeviceRevokeCommand(RequestCycle& c, const Context&, Request& r) {
  return c.stream_.DeviceRevokeCommand(r.frame.Operation, r.peer, r.body);
}

Status RequestCycle::SecureAttentionPolicy(RequestCycle& c, const Context&, Request& r) {
  return c.sas_.ConfigureSASPolicy(r.frame.Operation == kOpSecureAttentionPolicyUndo, r.peer, r.body);
}

Status RequestCycle::UpdateAction(RequestCycle& c, const Context& ctx, Request& r) {
  PublicDetail rest = r.body;
  rest.Updates = json::Value();
  if (r.body.Updates.is_null() || !(rest == PublicDetail{})) return Refused();
  const json::Value* action = r.body.Updates.Find("Action");
  const std::string* text = action ? action->if_string() : nullptr;
  if (!text) return Refused();
  const bool fits =
      r.frame.Operation == kOpUpdateSettings ? *text == "settings" : (*text == "install" || *text == "install-now");
  if (!fits) return Refused();
  return c.updates_.UpdateCommand(ctx, *text, r.body, r.peer);
}

Status RequestCycle::UpdateMaintenance(RequestCycle& c, const Context& ctx, Request& r) {
  if (!(r.body == PublicDetail{})) return Refused();
  return c.updates_.UpdateMaintenanceCommand(ctx, r.frame.Operation, r.peer);
}

bool RequestCycle::BackendAllowedOnceAcknowledged(const Context& ctx, const Request& r) {
  authority::Authority& a = host_.authority();
  const Instance& runtime = r.peer.Instance;
  const uint64_t generation = r.frame.Generation;
  auto [wait, cancel] = WithDeadline(ctx, r.admission_deadline);
  for (;;) {
    if (a.BackendAllowed(runtime, generation, host_.clock().Now())) return true;
    if (!a.LeaseAcknowledgmentPending(runtime, generation, host_.clock().Now())) {
      // Refused for another reason, or acknowledged between the two questions.
      return a.BackendAllowed(runtime, generation, host_.clock().Now());
    }
    if (Status slept = wait.Sleep(kAdmissionAckRetry); !slept) return false;
  }
}

Status RequestCycle::ConnectionAdmission(const Context& ctx, Request& r) {
  authority::Authority& a = host_.authority();
  const Frame& f = r.frame;
  Status admitted = [&]() -> Status {
    {
      std::lock_guard l(host_.mu());
      if (r.facts.Usable && counters_.noticeSeen < counters_.noticeTotal) {
        return Fail(IPCError("admission-summary", machineservice::ErrAuthorityRefused()));
      }
    }
    // The gate let the admission in with the lease acknowledged, but outside Stream sharing the
    // runtime's polls do not wait for the admission, and the console observation since may have
    // let one renew the lease: its acknowledgement is waited for within the same budget.
    if (!BackendAllowedOnceAcknowledged(ctx, r)) {
      return Fail(IPCError("admission-backend", machineservice::ErrAuthorityRefused()));
    }
    const Time now = host_.clock().Now();
    // The listener of the frame's own mode: the admission below admits the frame only while that
    // is the mode sharing was started in (a start commits its mode into the policy after the
    // broker has loaded its own at boot), under the authority's lock, so a mode read here apart
    // from it could prove another mode's listener.
    const machineservice::Mode selected = f.Mode;
    if (selected == machineservice::kModeNativeRDP || selected == machineservice::kModeLocalVNC) {
      if (Status proved = host_.ListenerObserved(selected, [](std::string_view) {}); !proved) return proved;
    }
    authority::AdmitRequest request;
    request.frame = f;
    request.local = machineservice::LocalConnectionID(f);
    if (f.Mode == machineservice::kModeStream) {
      if (machineservice::IsZero(r.enrollment)) return Fail(machineservice::ErrAuthorityRefused());
      request.enrollment = r.enrollment;
    }
    return a.admitConnection(r.peer.Instance, now, request);
  }();
  std::fill(r.enrollment.begin(), r.enrollment.end(), uint8_t{0});
  if (!admitted) Report(r.endpoint, admitted.error());
  return admitted;
}

Status RequestCycle::StartSharing(const Context& ctx, Request& r) {
  authority::Authority& a = host_.authority();
  const Frame& f = r.frame;
  const bool stream = f.Mode == machineservice::kModeStream;
  const bool unattended_form = stream && (f.Flags == 3 || f.Flags == 4 || (f.Flags == 2 && a.UnattendedStreamConfigured()));
  // A refused start also writes the "broker-start-denied" diagnostic, except in the unattended
  // forms, whose errors only refuse the reply.
  auto denied = [&](const Error& err) -> Status {
    if (!unattended_form) {
      host_.ReportOFFLevel(false, CauseOf("broker-start-denied", IPCError("start-authority", err)));
    }
    return Fail(err);
  };
  Result<std::string> phase = host_.MaintenancePhase();
  const bool retirement_pending = tickets_.RetirementPending();
  if (!phase) return denied(IPCError("start-maintenance", phase.error()));
  if (retirement_pending && stream && f.Flags == 3) {
    r.pending = true;
    return Ok();
  }
  const std::optional<custody::MaintenancePhase> maintenance = custody::MaintenancePhaseOf(*phase);
  if ((maintenance != custody::MaintenancePhase::kOff && maintenance != custody::MaintenancePhase::kRecovering) ||
      retirement_pending) {
    return denied(IPCError("start-maintenance"));
  }
  if (stream && !StreamScope(host_.policy())) return denied(machineservice::ErrAuthorityRefused());

  if (stream && f.Flags == 5) {
    // Judged by the stop's own result; the durable OFF commit that follows is not waited for.
    return a.stopTransitionWithCause(false, {}, 0, false, CauseOf("unattended-disable", std::nullopt));
  }
  auto prepared_then = [&](const std::function<Status()>& start) -> Status {
    RuntimePrepared prepared = host_.prepareRuntime();
    if (!prepared.err) return prepared.err;
    if (prepared.pending) {
      r.pending = true;
      return Ok();
    }
    return start();
  };
  if (stream && f.Flags == 3) {
    if (r.snapshot.Serving) {
      host_.stopAuthority(false, CauseOf("authority-stop", std::nullopt));
      r.pending = true;
      return Ok();
    }
    if (PhaseOf(r.snapshot.Phase) != Phase::kOff) {
      r.pending = true;
      return Ok();
    }
    if (Status committed = a.CommitUnattendedStream(ctx, r.peer); !committed) return committed;
    return prepared_then([&] { return a.StartUnattendedStream(ctx, r.peer); });
  }
  if (unattended_form) return prepared_then([&] { return a.StartUnattendedStream(ctx, r.peer); });

  // The caller's identity: an elevated administrator whose linked token is the console user's
  // starts as that console user.
  machineservice::ConsoleIdentity identity = r.peer.Identity;
  if (r.peer.Has(Role::Admin) && r.peer.Has(Role::Elevated) && r.facts.Identity.Valid() &&
      r.peer.LinkedConsole == r.facts.Identity) {
    identity = r.facts.Identity;
  }
  Status started = prepared_then([&]() -> Status {
    if (stream) {
      if (f.Value != 1) return Refused();
      return a.StartAttendedStream(ctx, identity);
    }
    const bool resume = f.Mode == machineservice::kModeNativeRDP && host_.NativeRDPPreference();
    return a.Start(ctx, f.Mode, resume, identity);
  });
  if (!started) return denied(started.error());
  return started;
}

Status RequestCycle::NativeRDPPreference(const Context& ctx, Request& r) {
  (void)ctx;
  const bool on = r.frame.Flags == 1;
  if (Status stored = host_.SetNativeRDPPreference(on); !stored) return stored;
  if (!on && r.snapshot.Mode == machineservice::kModeNativeRDP) {
    (void)host_.authority().stopTransitionWithCause(false, {}, 0, false, CauseOf("authority-stop", std::nullopt));
  }
  return Ok();
}

Status RequestCycle::RuntimePoll(Request& r) {
  authority::Authority& a = host_.authority();
  const Frame& f = r.frame;
  const Time now = host_.clock().Now();
  r.step("poll-report");
  if (!machineservice::RuntimeReportWithinBounds(r.body)) {
    Error err = machineservice::ErrAuthorityRefused();
    a.AwaitLease(authority::Awaited::kRuntimeReport, err, f);
    return Fail(err);
  }
  bool changed;
  uint64_t seen;
  machineservice::NoticeSummary summary = r.body.Summary;
  {
    std::lock_guard l(host_.mu());
    CounterRefs& c = counters_;
    if (f.Generation != c.noticeGeneration) {
      c.noticeGeneration = f.Generation;
      c.noticeSeen = 0;
    }
    changed = f.Value != c.noticeTotal || f.Window != c.connections;
    c.noticeTotal = f.Value;
    c.connections = f.Window;
    c.updateWorkAt = now;
    c.summary = summary;
    c.pairCount = r.body.PairCount;
    if (c.noticeSeen < f.Sequence && f.Value >= f.Sequence) c.noticeSeen = f.Sequence;
    seen = c.noticeSeen;
  }
  if (changed) a.AuditNotices(r.peer.Instance, f, seen, summary);
  if (f.Flags & 0x01) a.StreamNoticeCommitted(r.peer.Instance, f);
  if (f.Flags == 9) {
    (void)a.RuntimeWaitingPair(r.peer.Instance, r.snapshot.Generation, now);
  } else {
    (void)a.RuntimeStatus(r.peer.Instance, r.snapshot.Generation, (f.Flags & 0x04) != 0, f.Window);
  }
  if (!r.snapshot.Serving) return Ok();
  if (r.snapshot.Mode == machineservice::kModeStream && !host_.StreamEndpointExists()) {
    Error err = machineservice::ErrAuthorityRefused();
    a.AwaitLease(authority::Awaited::kStreamGeneration, err, f);
    return Fail(err);
  }
  if ((r.snapshot.Mode == machineservice::kModeNativeRDP || r.snapshot.Mode == machineservice::kModeLocalVNC) &&
      a.FirstPublicationPending()) {
    const authority::Awaited awaited = r.snapshot.Mode == machineservice::kModeNativeRDP
                                           ? authority::Awaited::kNativeRDPListener
                                           : authority::Awaited::kLocalVNCListener;
    a.AwaitLease(awaited, std::nullopt, f);
    if (Status listening = host_.ListenerObserved(r.snapshot.Mode, r.step); !listening) {
      a.AwaitLease(awaited, listening.error(), f);
      return listening;
    }
  }
  r.step("poll-lease-issue");
  // The badge has to have shown every notice the runtime raised while the console is usable.
  const bool summary_displayed = !r.facts.Usable || summaryDisplayed();
  Result<authority::Authority::Lease> lease =
      a.IssueCurrent(r.peer.Instance, now, (f.Flags & 0x01) != 0, summary_displayed, f);
  if (!lease) return Fail(IPCError("poll-lease-issue", lease.error()));
  r.lease_sequence = lease->sequence;
  return Ok();
}

Status RequestCycle::BadgeProof(Request& r) {
  const Frame& f = r.frame;
  Status visible = host_.authority().Visible(r.peer.Instance, f.Generation, f.Sequence, f.Window, f.Flags == 1,
                                             host_.clock().Now());
  if (!visible) return visible;
  std::lock_guard l(host_.mu());
  if (counters_.noticeTotal >= f.Value && counters_.noticeSeen < f.Value) counters_.noticeSeen = f.Value;
  return Ok();
}

Status RequestCycle::DeviceRevokeRuntime(Request& r) {
  authority::Authority& a = host_.authority();
  const Time now = host_.clock().Now();
  PublicDetail rest = r.body;
  rest.DeviceRevoke = json::Value();
  rest.DeviceResult = json::Value();
  if (r.body.DeviceRevoke.is_null() || !(rest == PublicDetail{})) return Refused();
  auto ticket = json::FromValue<authority::DeviceRevokeTicket>(r.body.DeviceRevoke);
  if (!ticket || !a.DeviceRevokeCurrent(now, *ticket)) return Refused();
  const bool with_result = !r.body.DeviceResult.is_null();
  switch (r.frame.Operation) {
    case kOpCurrentDeviceRevoke:
      return with_result ? Refused() : Ok();
    case kOpDeviceRevokePrepared:
      if (with_result) return Refused();
      return a.DeviceRevokePrepared(r.peer.Instance, now, *ticket);
    default: {
      // A completion that is refused for any reason fails the revoke.
      Status completed = [&]() -> Status {
        if (!with_result) return Refused();
        auto result = json::FromValue<authority::DeviceResult>(r.body.DeviceResult);
        if (!result) return Refused();
        return a.CompleteDeviceRevoke(r.peer.Instance, now, *ticket, *result);
      }();
      if (!completed) a.FailDeviceRevoke(*ticket);
      return completed;
    }
  }
}

}  // namespace kiv::host::broker
