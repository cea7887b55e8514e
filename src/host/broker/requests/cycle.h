// Pipe serving and the request cycle: one task per pipe instance accepts clients; each client
// is identified, greeted with the hello frame, and then served request by request: read,
// identify again, take the gates, observe the console, admit, dispatch, reply.
//
// The hello is built from the authority's snapshot and the runtime's last report, never from the
// request. A reply frame is a fresh hello answering the request, and becomes the next hello the
// client must echo. Refusals of the gates, of admission and of the handlers are answered with
// the refused flag (0x80000000) and keep the connection where the endpoint carries more than one
// request; failures of identification end the connection without a frame.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "host/broker/requests/gates.h"
#include "host/broker/requests/host.h"
#include "host/broker/requests/tickets.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/pipe.h"
#include "host/machineservice/publicdetail.h"

namespace kiv::host::broker {

inline constexpr Duration kHelloWrite = std::chrono::seconds(2);
inline constexpr Duration kRequestRead = std::chrono::seconds(2);
inline constexpr Duration kRuriRead = std::chrono::milliseconds(4'294'967'295);
inline constexpr Duration kStatusGateBudget = std::chrono::milliseconds(500);
inline constexpr Duration kStreamLeaseGateBudget = std::chrono::seconds(2);
inline constexpr Duration kAdmissionGateBudget = std::chrono::milliseconds(750);
inline constexpr Duration kAdmissionAckRetry = std::chrono::milliseconds(5);
inline constexpr Duration kPollWatchdog = std::chrono::milliseconds(1500);
// What the session detail keeps back of each deadline, so the badge acts before it passes.
inline constexpr Duration kDeadlineMargin = std::chrono::milliseconds(25);

// The phase code of a hello or reply (Value).
uint32_t PhaseCode(std::string_view phase);

// The runtime's reported counts and the notice accounting (guarded by the broker lock).
struct PollCounters {
  uint64_t noticeGeneration = 0;
  uint64_t noticeTotal = 0;
  uint64_t noticeSeen = 0;
  uint64_t connections = 0;
  uint64_t pairCount = 0;
  machineservice::NoticeSummary summary;
  Time updateWorkAt;
};

class RequestCycle {
 public:
  // The cycle over the broker object and the parts of other modules it serves operations with.
  explicit RequestCycle(RequestHost& host, RequestModules modules = {});
  ~RequestCycle();
  RequestCycle(const RequestCycle&) = delete;
  RequestCycle& operator=(const RequestCycle&) = delete;

  // Serves one pipe instance until ctx stops or the pipe is closed.
  void serve(const Context& ctx, machineservice::ServerPipe& pipe, machineservice::Endpoint endpoint, bool management);
  // Serves one accepted client until it leaves or is refused.
  void connection(const Context& ctx, machineservice::ServerPipe& pipe, machineservice::Endpoint endpoint,
                  bool management);
  // The hello frame; all zero when the random source fails.
  machineservice::Frame hello();

  // Attaches the link runtime the first time its process connects (Ruri and Admission).
  Status attachRuntime(uint32_t pid);
  std::optional<machineservice::Instance> AttachedRuntime();

  // The management tickets and the two gates.
  ManagementTickets& tickets() { return tickets_; }
  managementRequestGate& managementAuth() { return management_gate_; }
  managementRequestGate& streamLeaseEffects() { return stream_gate_; }

  PollCounters Counters();
  bool summaryDisplayed();

  // The public detail from console facts, the observed one, and the badge's session detail.
  machineservice::PublicDetail publicDetailFromConsole(const machineservice::ConsoleFacts& facts);
  machineservice::PublicDetail publicDetailObserved(const std::function<void(std::string_view)>& step);
  machineservice::PublicDetail sessionDetail(const machineservice::Instance& badge, uint64_t generation);

  // Whether a handler is bound to the operation: every operation an endpoint carries has one,
  // and no other does.
  static bool HasHandler(machineservice::Operation op);

 private:
  struct Connection;
  struct Request;
  // The steps of a connection. Each step that can end the connection returns false once it has
  // reported why; a refusal of the request is kept in it and answered.
  // Gives the client its connection roles, then writes the hello (and on Session its detail).
  bool Greet(const Context& ctx, machineservice::ServerPipe& pipe, Connection& c);
  // Reads the request frame and what follows it, and arms the link request's watchdog.
  bool ReadRequest(const Context& ctx, machineservice::ServerPipe& pipe, Connection& c, Request& r);
  // Checks that the sender is still the connection's process and reads its token into the peer.
  bool Identify(machineservice::ServerPipe& pipe, Connection& c, Request& r);
  // Takes the stream lease gate and the management gate the request needs.
  void Gate(const Context& ctx, const Connection& c, Request& r);
  // Takes the request's console observation.
  void ObserveConsole(const Connection& c, Request& r);
  // Admits the request against the hello it answers and the authority's snapshot.
  void Authorize(const Connection& c, Request& r);
  // Runs the admitted request's handler and what follows it, and releases the gates.
  void Handle(const Context& ctx, Request& r);
  // Writes the reply frame and body; the reply becomes the frame the next request answers.
  bool Answer(const Context& ctx, machineservice::ServerPipe& pipe, Connection& c, Request& r);
  // One operation's handler, run on an admitted request under the request's context; its error
  // refuses the request.
  using Handler = Status (*)(RequestCycle& cycle, const Context& ctx, Request& r);
  // The handler bound to an operation's number; null for none.
  static Handler HandlerOf(machineservice::Operation op);
  Status Dispatch(const Context& ctx, Request& r);
  // The handlers that serve several operations.
  static Status IssueTicket(RequestCycle& c, const Context& ctx, Request& r);
  static Status RuntimeTicketCheck(RequestCycle& c, const Context& ctx, Request& r);
  static Status DeviceRevokeCommand(RequestCycle& c, const Context& ctx, Request& r);
  static Status SecureAttentionPolicy(RequestCycle& c, const Context& ctx, Request& r);
  static Status UpdateAction(RequestCycle& c, const Context& ctx, Request& r);
  static Status UpdateMaintenance(RequestCycle& c, const Context& ctx, Request& r);
  Status StartSharing(const Context& ctx, Request& r);
  // Operation 15; its refusals are reported.
  Status ConnectionAdmission(const Context& ctx, Request& r);
  // BackendAllowed, asked again every 5 ms while it refuses only for a lease acknowledgement
  // still pending, until the admission's deadline.
  bool BackendAllowedOnceAcknowledged(const Context& ctx, const Request& r);
  Status NativeRDPPreference(const Context& ctx, Request& r);
  Status RuntimePoll(Request& r);
  Status BadgeProof(Request& r);
  Status DeviceRevokeRuntime(Request& r);
  machineservice::PublicDetail ReplyDetail(Request& r, bool refused_early);
  machineservice::Frame Reply(const Request& r, bool refused, const std::optional<Error>& err);
  void Report(machineservice::Endpoint endpoint, const Error& err);
  bool RuntimePeerLocked(const machineservice::Instance& peer);
  bool HelperPeerLocked(const machineservice::Instance& peer);

  RequestHost& host_;
  UpdateRequests& updates_;
  StreamRetirements& retirements_;
  StreamRequests& stream_;
  SASPolicyRequests& sas_;
  managementRequestGate stream_gate_;
  managementRequestGate management_gate_;
  ManagementTickets tickets_;

  // The counts of the object's own, used when the host gives no fields.
  PollCounters own_counters_;
  struct CounterRefs {
    uint64_t& noticeGeneration;
    uint64_t& noticeTotal;
    uint64_t& noticeSeen;
    uint64_t& connections;
    uint64_t& pairCount;
    machineservice::NoticeSummary& summary;
    Time& updateWorkAt;
  };
  static CounterRefs Refs(const std::optional<PollFields>& fields, PollCounters& own);
  // Guarded by the host's mu.
  CounterRefs counters_;
};

}  // namespace kiv::host::broker
