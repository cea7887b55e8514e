// The broker's side of a device revoke (operations 38, 39 and 40 of the owner's host manager):
// admitting the owner's requests, waiting for the link runtime to do its part (operations 41-43,
// answered against the authority by the dispatcher), holding the stream agent's remote input for
// the whole of a removal and releasing it afterwards, and turning every uncertain outcome into a
// stop of Stream sharing with cause "device-revoke-uncertain".
//
// The revoke itself (one ticket at a time, its phases and checks) is the authority's. A removal:
// begin, agent held ("drain"), the runtime drains and reports prepared, "authorized" and the
// reply, commit ("commit"), the runtime reports the result ("completed"), the reply, then retire
// and release the hold. A listing skips the hold.
//
// The waits poll the authority every 25 ms and end at the ticket's deadline (30 s after begin)
// or at the service's stop, whichever comes first; only the timer goes on waiting.
//
// The hold is released exactly once: every releasing path takes and clears the held agent under
// the host's revoke lock before doing anything else. The held agent belongs to the revoke that
// held it: only a path ending that revoke takes it, so the late end of an older revoke never
// gives back the input a newer removal holds. A revoke can end outside the broker's paths (a stop
// or a Stream transition drops it at the authority, with its generation): the request or reply
// that next finds it gone releases its hold then, and failing that the next operation or
// reconcile pass lets the agent go once its generation has ended, as a release with sharing off
// or under another generation's key would.
#pragma once

#include <mutex>
#include <optional>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/authority/authority.h"
#include "host/broker/streamrequests/requestagent.h"
#include "host/machineservice/consoleobservation.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/publicdetail.h"

namespace kiv::host::broker {

inline constexpr Duration kDeviceRevokePoll = std::chrono::milliseconds(25);
inline constexpr Duration kDeviceRevokeReleaseLimit = std::chrono::seconds(3);
inline constexpr std::string_view kDeviceRevokeUncertain = "device-revoke-uncertain";

// What a device revoke needs of the broker.
class DeviceRevokeHost {
 public:
  virtual ~DeviceRevokeHost() = default;
  virtual Clock& clock() = 0;
  virtual authority::Authority& authority() = 0;
  // The service's stop signal: ends every wait.
  virtual const Context& stop() = 0;
  // The current stream agent (`streamAgent`); none when no agent runs.
  virtual RequestAgentPtr CurrentStreamAgent() = 0;
  // One console observation on the background lane.
  virtual Result<machineservice::ConsoleFacts> consoleStateObserved() = 0;
  // The attached link runtime's instance, read under the broker's `mu`; none when detached.
  virtual std::optional<machineservice::Instance> RuntimeInstance() = 0;
  // `deviceRevokeAgent` under `deviceRevokeMu`: records the held agent; takes and clears it.
  virtual void RecordHeldAgent(RequestAgentPtr agent) = 0;
  virtual RequestAgentPtr TakeHeldAgent() = 0;
};

class DeviceRevokeRequests {
 public:
  explicit DeviceRevokeRequests(DeviceRevokeHost& host) : host_(host) {}

  // Operation 38.
  Status beginDeviceRevoke(const machineservice::Peer& caller, const machineservice::PublicDetail& request);
  // Operation 39.
  Status commitDeviceRevoke(const machineservice::Peer& caller, const machineservice::PublicDetail& request);
  // Operation 40.
  Status cancelDeviceRevoke(const machineservice::Peer& caller, const machineservice::PublicDetail& request);
  // Waits until the link runtime completed the ticket.
  Status waitDeviceRevoke(const authority::DeviceRevokeTicket& ticket);
  // After the reply to an admitted 39, or an admitted 38 that lists, was written: the ticket the
  // reply carried (none: nothing to do).
  void finishDeviceRevokeReply(const std::optional<authority::DeviceRevokeTicket>& ticket);
  // Releases the agent's input hold after the revoke of `binding` was retired (also by the
  // reconcile pass once a ticket's deadline passed).
  Status finishDeviceRevokeHold(const authority::DeviceRevokeTicket& binding);
  // The reconcile pass's expiry: once the current ticket's deadline passed, a committed one is
  // failed; any other is retired and its hold released (failed when its binding is refused). A
  // hold whose revoke's generation has ended is let go first, on every pass. True when the
  // expired ticket's binding was refused, which ends the reconcile pass.
  bool expireDeviceRevoke(Time now);

 private:
  Status removal(const machineservice::Peer& caller, const authority::DeviceRevokeTicket& ticket);
  // Records the agent held for the revoke of `ticket`.
  void recordHold(RequestAgentPtr agent, const authority::DeviceRevokeTicket& ticket);
  // Takes and clears the held agent when the revoke of `ticket` holds it; none otherwise.
  RequestAgentPtr takeHold(const authority::DeviceRevokeTicket& ticket);
  // A request or reply of `ticket` went wrong: the ticket is failed while it is the revoke in
  // flight; once it is not (retired by a cancel or the expiry, dropped by a stop or a Stream
  // transition), the hold it may still have is released.
  void endRevoke(const authority::DeviceRevokeTicket& ticket);
  // Lets go of a held agent whose revoke's generation has ended (sharing off, or another epoch,
  // revision or generation serving): the revoke was dropped and no release of it can succeed.
  void letGoEnded();
  // The runtime still holds the Stream lease of the ticket's key.
  Status leaseHeld(const machineservice::Instance& runtime, const authority::DeviceRevokeTicket& binding);

  DeviceRevokeHost& host_;
  std::mutex hold_mu_;  // taken before the host's revoke lock
  std::optional<authority::DeviceRevokeTicket> held_;  // the revoke whose agent the host holds
};

// The Stream lease key of a ticket: Mode 2 with its epoch, revision and generation.
machineservice::Frame DeviceRevokeLeaseKey(const authority::DeviceRevokeTicket& ticket);

// The binding a hold is released against: the one a retirement returned, or the ticket itself
// for a removal retired before it was authorized (which has no binding of its own).
authority::DeviceRevokeTicket ReleaseBinding(const authority::DeviceRevokeTicket& binding,
                                             const authority::DeviceRevokeTicket& ticket);

// The ticket a request body carries in its DeviceRevoke member when that is its only member.
std::optional<authority::DeviceRevokeTicket> DeviceRevokeBody(const machineservice::PublicDetail& body);

}  // namespace kiv::host::broker
