#include "host/authority/devicerevoke.h"

namespace kiv::host::authority {

using machineservice::ConsoleIdentity;
using machineservice::Instance;

std::string_view DeviceRevokeMachine::StepText(Step step) {
  switch (step) {
    case Step::kEnumerate: return "enumerate";
    case Step::kPrepare: return "prepare";
    case Step::kDrain:
    case Step::kPrepared: return "drain";
    case Step::kAuthorized: return "authorized";
    case Step::kCommit: return "commit";
    case Step::kCompleted: return "completed";
  }
  return "unknown";
}

std::optional<DeviceRevokeMachine::Step> DeviceRevokeMachine::step() const {
  if (!revoke_) return std::nullopt;
  return revoke_->step;
}

const DeviceRevokeTicket* DeviceRevokeMachine::ticket() const { return revoke_ ? &revoke_->ticket : nullptr; }

const DeviceResult* DeviceRevokeMachine::result() const {
  return revoke_ && revoke_->step == Step::kCompleted ? &revoke_->result : nullptr;
}

bool DeviceRevokeMachine::Same(const DeviceRevokeTicket& ticket) const {
  return revoke_ && SameRevoke(revoke_->ticket, ticket);
}

bool DeviceRevokeMachine::HoldsStream() const { return Removal() && revoke_->step != Step::kPrepare; }

bool DeviceRevokeMachine::Uncertain() const { return revoke_ && revoke_->step == Step::kCommit; }

bool DeviceRevokeMachine::HoldReady() const {
  return revoke_ && (revoke_->step == Step::kPrepared || revoke_->step == Step::kAuthorized);
}

void DeviceRevokeMachine::MoveTo(Step step) {
  revoke_->step = step;
  revoke_->ticket.Phase = std::string(StepText(step));
}

bool DeviceRevokeMachine::Begin(DeviceRevokeTicket ticket) {
  if (revoke_) return false;
  revoke_ = Revoke{};
  revoke_->ticket = std::move(ticket);
  MoveTo(Removal() ? Step::kPrepare : Step::kEnumerate);
  return true;
}

bool DeviceRevokeMachine::AgentHeld() {
  if (!revoke_ || revoke_->step != Step::kPrepare) return false;
  MoveTo(Step::kDrain);
  return true;
}

bool DeviceRevokeMachine::Prepared() {
  if (!Removal() || revoke_->step != Step::kDrain) return false;
  MoveTo(Step::kPrepared);
  return true;
}

bool DeviceRevokeMachine::Authorize(const Instance& caller, const ConsoleIdentity& identity,
                                    const DeviceRevokeTicket& presented) {
  if (!revoke_ || revoke_->step != Step::kPrepared || !(caller == revoke_->ticket.Caller) ||
      !(identity == revoke_->ticket.Console)) {
    return false;
  }
  revoke_->binding = presented;
  MoveTo(Step::kAuthorized);
  return true;
}

std::optional<Digest> DeviceRevokeMachine::Commit(const Instance& caller, const ConsoleIdentity& identity) {
  if (!revoke_ || revoke_->step != Step::kAuthorized || !(caller == revoke_->ticket.Caller) ||
      !(identity == revoke_->ticket.Console)) {
    return std::nullopt;
  }
  const DeviceCommand& c = revoke_->ticket.Command;
  Digest digest = EnrollmentDigest(c.DeviceId, c.EnrollmentId);
  barred_.insert(digest);
  MoveTo(Step::kCommit);
  return digest;
}

DeviceRevokeMachine::Completion DeviceRevokeMachine::Complete(const DeviceResult& result) {
  if (!revoke_ || revoke_->step == Step::kCompleted || !ValidateDeviceResult(result) ||
      result.RequestId != revoke_->ticket.Command.RequestId) {
    return Completion::kRefused;
  }
  if (Removal() && revoke_->step != Step::kCommit) return Completion::kRefused;
  if (!result.Error.empty() && result.Error != "sync-pending") return Completion::kFailed;
  revoke_->result = result;
  MoveTo(Step::kCompleted);
  return Completion::kCompleted;
}

std::optional<DeviceRevokeTicket> DeviceRevokeMachine::Binding(const DeviceRevokeTicket& ticket) const {
  if (!Same(ticket) || Uncertain()) return std::nullopt;
  return revoke_->binding;
}

std::optional<DeviceRevokeTicket> DeviceRevokeMachine::Retire(const DeviceRevokeTicket& ticket) {
  std::optional<DeviceRevokeTicket> binding = Binding(ticket);
  if (binding) revoke_.reset();
  return binding;
}

}  // namespace kiv::host::authority
