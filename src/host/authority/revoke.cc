// The device revoke ceremony and the owner configuration gate.
#include "base/crypto/crypto.h"
#include "host/authority/authority.h"
#include "host/authority/internal.h"

using namespace std::chrono_literals;

namespace kiv::host::authority {

using machineservice::ConsoleIdentity;
using machineservice::ErrAuthorityRefused;
using machineservice::Refused;
using machineservice::Frame;
using machineservice::Instance;
using machineservice::Peer;

bool SameRevoke(const DeviceRevokeTicket& a, const DeviceRevokeTicket& b) {
  return a.ID == b.ID && a.Installation == b.Installation && a.Epoch == b.Epoch && a.Caller == b.Caller &&
         a.Console == b.Console && a.Revision == b.Revision && a.Generation == b.Generation &&
         a.Deadline == b.Deadline && a.Command == b.Command;
}

Digest EnrollmentDigest(std::string_view device_id, std::string_view enrollment_id) {
  std::string bytes = "kiv-stream-enrollment/1";
  bytes.push_back('\0');
  bytes.append(device_id);
  bytes.push_back('\0');
  bytes.append(enrollment_id);
  crypto::Sha256Digest d = crypto::Sha256(AsBytes(bytes));
  Digest out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(d[i]);
  return out;
}

bool Impl::revokeCurrentLocked(const Authority::State& s, Time now, const DeviceRevokeTicket& ticket) {
  return s.revoke.Same(ticket) && !s.denied && !s.closed && !s.transition.Pending() &&
         ticket.Epoch == s.epoch && ticket.Revision == s.policy.Revision && ticket.Generation == s.generation &&
         ticket.Installation == s.policy.InstallationID && s.console.Certain && s.console.Usable &&
         s.console.Identity == ticket.Console && now < ticket.Deadline;
}

Result<DeviceRevokeTicket> Authority::BeginDeviceRevoke(const Instance& caller, const ConsoleIdentity& identity,
                                                        const DeviceCommand& command, Time now) {
  MuLock l(mu_);
  State& s = *s_;
  if (!ValidateDeviceCommand(command) || (command.Action != "list" && command.Action != "remove")) {
    return Fail(ErrAuthorityRefused());
  }
  if (s.revoke.InFlight() || s.management || s.denied || s.closed || s.transition.Pending() ||
      s.policy.SelectedMode != kModeStream || !s.contained) {
    return Fail(ErrAuthorityRefused());
  }
  if (!s.console.Certain || !s.console.Usable || s.console.Desktop != kDesktopDefault ||
      !(s.console.Identity == identity) || identity.SID != s.policy.OwnerSID) {
    return Fail(ErrAuthorityRefused());
  }
  if (caller.PID == 0 || caller.Start == 0) return Fail(ErrAuthorityRefused());
  if (s.visibilityAt.IsZero() || s.visibilityAt > now || now - s.visibilityAt >= 2s) return Fail(ErrAuthorityRefused());
  if (command.Action == "remove") {
    Digest own = EnrollmentDigest(command.DeviceId, command.EnrollmentId);
    for (const auto& [id, c] : s.connections) {
      if (c.mode == kModeStream && !c.retired && c.enrollment != own) return Fail(ErrAuthorityRefused());
    }
  }
  DeviceRevokeTicket t;
  crypto::RandomFill(std::as_writable_bytes(std::span<uint8_t>(t.ID)));
  t.Installation = s.policy.InstallationID;
  t.Epoch = s.epoch;
  t.Caller = caller;
  t.Console = identity;
  t.Revision = s.policy.Revision;
  t.Generation = s.generation;
  t.Deadline = now + 30s;
  t.Command = command;
  s.revoke.Begin(t);
  return *s.revoke.ticket();
}

Status Authority::DeviceRevokeAgentHeld(Time now) {
  MuLock l(mu_);
  State& s = *s_;
  if (!s.revoke.InFlight() || !Impl::revokeCurrentLocked(s, now, *s.revoke.ticket()) || !s.revoke.AgentHeld()) {
    return Refused();
  }
  return Ok();
}

Status Authority::DeviceRevokePrepared(const Instance& runtime, Time now, const DeviceRevokeTicket& ticket) {
  MuLock l(mu_);
  State& s = *s_;
  if (!s.contained || !(runtime == s.runtime) || !Impl::revokeCurrentLocked(s, now, ticket) || !s.revoke.Prepared()) {
    return Refused();
  }
  for (auto& [id, c] : s.connections) {
    if (c.mode == kModeStream) c.retired = true;
  }
  return Ok();
}

bool Authority::DeviceRevokeHoldReady() {
  MuLock l(mu_);
  return s_->revoke.HoldReady();
}

bool Authority::DeviceRevokeCurrent(Time now, const DeviceRevokeTicket& ticket) {
  MuLock l(mu_);
  return Impl::revokeCurrentLocked(*s_, now, ticket);
}

Status Authority::AuthorizeDeviceRevoke(const Instance& caller, const ConsoleIdentity& identity,
                                        const DeviceRevokeTicket& ticket, Time now) {
  MuLock l(mu_);
  State& s = *s_;
  if (!Impl::revokeCurrentLocked(s, now, ticket) || !s.revoke.Authorize(caller, identity, ticket)) return Refused();
  return Ok();
}

Status Authority::CommitDeviceRevoke(const Instance& caller, const ConsoleIdentity& identity,
                                     const DeviceRevokeTicket& ticket, Time now) {
  MuLock l(mu_);
  State& s = *s_;
  if (!Impl::revokeCurrentLocked(s, now, ticket)) return Refused();
  std::optional<Digest> digest = s.revoke.Commit(caller, identity);
  if (!digest) return Refused();
  auto it = s.streamEnrollmentIndex.find(*digest);
  if (it != s.streamEnrollmentIndex.end()) {
    for (const ID16& local : it->second) {
      auto conn = s.connections.find(local);
      if (conn != s.connections.end()) conn->second.retired = true;
    }
  }
  return Ok();
}

Status Authority::CompleteDeviceRevoke(const Instance& runtime, Time now, const DeviceRevokeTicket& ticket,
                                       const DeviceResult& result) {
  MuLock l(mu_);
  State& s = *s_;
  if (!s.contained || !(runtime == s.runtime) || !Impl::revokeCurrentLocked(s, now, ticket)) return Refused();
  switch (s.revoke.Complete(result)) {
    case DeviceRevokeMachine::Completion::kCompleted:
      return Ok();
    case DeviceRevokeMachine::Completion::kFailed:
      s.failureDirty = true;
      break;
    case DeviceRevokeMachine::Completion::kRefused:
      break;
  }
  return Refused();
}

DeviceRevokeProgress Authority::DeviceRevokeStatus() {
  MuLock l(mu_);
  const State& s = *s_;
  if (!s.revoke.InFlight()) return {std::nullopt, std::nullopt};
  std::optional<DeviceResult> result;
  if (const DeviceResult* r = s.revoke.result()) result = *r;
  return {*s.revoke.ticket(), result};
}

Result<DeviceRevokeTicket> Authority::DeviceRevokeBinding(const DeviceRevokeTicket& ticket) {
  MuLock l(mu_);
  const State& s = *s_;
  std::optional<DeviceRevokeTicket> binding = s.revoke.Binding(ticket);
  if (!binding) return Fail(ErrAuthorityRefused());
  return *binding;
}

Result<DeviceRevokeTicket> Authority::RetireDeviceRevoke(const DeviceRevokeTicket& ticket) {
  MuLock l(mu_);
  State& s = *s_;
  std::optional<DeviceRevokeTicket> binding = s.revoke.Retire(ticket);
  if (!binding) return Fail(ErrAuthorityRefused());
  return *binding;
}

void Authority::FailDeviceRevoke(const DeviceRevokeTicket& ticket) {
  // Only the revoke in flight, of the current epoch, revision and generation, is failed: a
  // ticket that was retired, replaced or outlived by its generation stops nothing.
  MuLock l(mu_);
  State& s = *s_;
  if (!s.revoke.Same(ticket) || ticket.Epoch != s.epoch || ticket.Revision != s.policy.Revision ||
      ticket.Generation != s.generation) {
    return;
  }
  s.failureDirty = true;
  l.unlock();
  Frame frame;
  frame.Mode = kModeStream;
  frame.Epoch = ticket.Epoch;
  frame.Revision = ticket.Revision;
  frame.Generation = ticket.Generation;
  OFFCause cause;
  cause.Path = "device-revoke-uncertain";
  cause.Err = ErrAuthorityRefused();
  StopStreamFailure(frame, cause);
}

bool Authority::OwnerConfigurationAllowed(const Peer& peer) {
  MuLock l(mu_);
  const State& s = *s_;
  return !s.closed && !s.policy.MigrationIncomplete && Impl::PeerIsOwner(s, peer);
}

}  // namespace kiv::host::authority
