// The device revoke ceremony and the owner configuration gate.
#include "base/crypto/crypto.h"
#include "host/authority/authority.h"
#include "host/authority/internal.h"

namespace kiv::host::authority {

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
  return s.revoke && SameRevoke(s.revoke->ticket, ticket) && !s.denied && !s.closed && !s.transition &&
         ticket.Epoch == s.epoch && ticket.Revision == s.policy.Revision && ticket.Generation == s.generation &&
         ticket.Installation == s.policy.InstallationID && s.console.Certain && s.console.Usable &&
         s.console.Identity == ticket.Console && now < ticket.Deadline;
}

Result<DeviceRevokeTicket> Authority::BeginDeviceRevoke(const Instance& caller, const ConsoleIdentity& identity,
                                                        const DeviceCommand& command, Time now) {
  MuLock l(mu_);
  State& s = *s_;
  if (!ValidateDeviceCommand(command).empty() || (command.action != "list" && command.action != "remove")) {
    return Fail(ErrAuthorityRefused());
  }
  if (s.revoke || s.management || s.denied || s.closed || s.transition || s.policy.SelectedMode != kModeStream ||
      !s.contained) {
    return Fail(ErrAuthorityRefused());
  }
  if (!s.console.Certain || !s.console.Usable || s.console.Desktop != kDesktopDefault ||
      !(s.console.Identity == identity) || identity.SID != s.policy.OwnerSID) {
    return Fail(ErrAuthorityRefused());
  }
  if (caller.PID == 0 || caller.Start == 0) return Fail(ErrAuthorityRefused());
  if (s.visibilityAt.IsZero() || s.visibilityAt > now || now - s.visibilityAt >= 2s) return Fail(ErrAuthorityRefused());
  if (command.action == "remove") {
    Digest own = EnrollmentDigest(command.deviceId, command.enrollmentId);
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
  t.Phase = command.action == "list" ? "enumerate" : "prepare";
  DeviceRevoke r;
  r.ticket = t;
  s.revoke = r;
  return t;
}

Status Authority::DeviceRevokeAgentHeld(Time now) {
  MuLock l(mu_);
  State& s = *s_;
  if (!s.revoke || !Impl::revokeCurrentLocked(s, now, s.revoke->ticket) || s.revoke->ticket.Phase != "prepare") {
    return Refused();
  }
  s.revoke->ticket.Phase = "drain";
  return Ok();
}

Status Authority::DeviceRevokePrepared(const Instance& runtime, Time now, const DeviceRevokeTicket& ticket) {
  MuLock l(mu_);
  State& s = *s_;
  if (!s.contained || !(runtime == s.runtime) || !Impl::revokeCurrentLocked(s, now, ticket) || s.revoke->prepared ||
      s.revoke->ticket.Phase != "drain" || s.revoke->ticket.Command.action != "remove") {
    return Refused();
  }
  s.revoke->prepared = true;
  for (auto& [id, c] : s.connections) {
    if (c.mode == kModeStream) c.retired = true;
  }
  return Ok();
}

bool Authority::DeviceRevokeHoldReady() {
  MuLock l(mu_);
  return s_->revoke && s_->revoke->prepared && !s_->revoke->consumed;
}

bool Authority::DeviceRevokeCurrent(Time now, const DeviceRevokeTicket& ticket) {
  MuLock l(mu_);
  return Impl::revokeCurrentLocked(*s_, now, ticket);
}

Status Authority::AuthorizeDeviceRevoke(const Instance& caller, const ConsoleIdentity& identity,
                                        const DeviceRevokeTicket& ticket, Time now) {
  MuLock l(mu_);
  State& s = *s_;
  if (!Impl::revokeCurrentLocked(s, now, ticket) || !s.revoke->prepared || s.revoke->authorized ||
      !(caller == s.revoke->ticket.Caller) || !(identity == s.revoke->ticket.Console)) {
    return Refused();
  }
  s.revoke->binding = ticket;
  s.revoke->authorized = true;
  s.revoke->ticket.Phase = "authorized";
  return Ok();
}

Status Authority::CommitDeviceRevoke(const Instance& caller, const ConsoleIdentity& identity,
                                     const DeviceRevokeTicket& ticket, Time now) {
  MuLock l(mu_);
  State& s = *s_;
  if (!Impl::revokeCurrentLocked(s, now, ticket) || !(caller == s.revoke->ticket.Caller) ||
      !(identity == s.revoke->ticket.Console) || !s.revoke->authorized || s.revoke->consumed) {
    return Refused();
  }
  s.revoke->consumed = true;
  const DeviceCommand& c = s.revoke->ticket.Command;
  Digest digest = EnrollmentDigest(c.deviceId, c.enrollmentId);
  s.revokedStreamEnrollments.insert(digest);
  auto it = s.streamEnrollmentIndex.find(digest);
  if (it != s.streamEnrollmentIndex.end()) {
    for (const ID16& local : it->second) {
      auto conn = s.connections.find(local);
      if (conn != s.connections.end()) conn->second.retired = true;
    }
  }
  s.revoke->ticket.Phase = "commit";
  return Ok();
}

Status Authority::CompleteDeviceRevoke(const Instance& runtime, Time now, const DeviceRevokeTicket& ticket,
                                       const DeviceResult& result) {
  MuLock l(mu_);
  State& s = *s_;
  if (!s.contained || !(runtime == s.runtime) || !Impl::revokeCurrentLocked(s, now, ticket) || s.revoke->completed ||
      !ValidateDeviceResult(result).empty() || result.requestId != s.revoke->ticket.Command.requestId) {
    return Refused();
  }
  if (s.revoke->ticket.Command.action == "remove" && !s.revoke->consumed) return Refused();
  if (!result.error.empty() && result.error != "sync-pending") {
    s.failureDirty = true;
    return Refused();
  }
  s.revoke->completed = true;
  s.revoke->result = result;
  s.revoke->ticket.Phase = "completed";
  return Ok();
}

std::pair<std::optional<DeviceRevokeTicket>, std::optional<DeviceResult>> Authority::DeviceRevokeStatus() {
  MuLock l(mu_);
  const State& s = *s_;
  if (!s.revoke) return {std::nullopt, std::nullopt};
  std::optional<DeviceResult> result;
  if (s.revoke->completed) result = s.revoke->result;
  return {s.revoke->ticket, result};
}

Result<DeviceRevokeTicket> Authority::DeviceRevokeBinding(const DeviceRevokeTicket& ticket) {
  MuLock l(mu_);
  const State& s = *s_;
  if (!s.revoke || !SameRevoke(s.revoke->ticket, ticket) || (s.revoke->consumed && !s.revoke->completed)) {
    return Fail(ErrAuthorityRefused());
  }
  return s.revoke->binding;
}

Result<DeviceRevokeTicket> Authority::RetireDeviceRevoke(const DeviceRevokeTicket& ticket) {
  MuLock l(mu_);
  State& s = *s_;
  if (!s.revoke || !SameRevoke(s.revoke->ticket, ticket) || (s.revoke->consumed && !s.revoke->completed)) {
    return Fail(ErrAuthorityRefused());
  }
  DeviceRevokeTicket binding = s.revoke->binding;
  s.revoke.reset();
  return binding;
}

void Authority::FailDeviceRevoke(const DeviceRevokeTicket& ticket) {
  MuLock l(mu_);
  State& s = *s_;
  if (s.revoke && SameRevoke(s.revoke->ticket, ticket) && ticket.Epoch == s.epoch &&
      ticket.Revision == s.policy.Revision && ticket.Generation == s.generation) {
    s.failureDirty = true;
  }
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
