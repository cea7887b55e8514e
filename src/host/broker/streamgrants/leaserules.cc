#include "host/broker/streamgrants/leaserules.h"

namespace kiv::host::broker {

using streamtypes::AgentRecord;

namespace st = streamtypes;
using machineservice::IsZero;

uint32_t GrantDesktopFlag(const AgentRecord& base) {
  return base.desktop == st::kAgentDesktopSecure ? st::kGrantFlagSecureDesktop : st::kGrantFlagDefaultDesktop;
}

AgentRecord GrantRecord(const AgentRecord& base, bool control, const ConnectionID& connection,
                        const machineservice::StreamGrantRequest& request) {
  AgentRecord m = base;
  m.operation = st::kAgentOpGrant;
  m.args = {};
  m.connection = connection;
  m.expires = 0;
  m.local = request.Local;
  m.enrollment = request.Enrollment;
  m.flags = GrantDesktopFlag(base);
  if (control) {
    m.flags |= st::kGrantFlagControl;
    m.controlEpoch = 1;
  } else {
    m.flags |= st::kGrantFlagViewOnly;
  }
  return m;
}

bool GrantShapeValid(const AgentRecord& m, const AgentRecord& base) {
  AgentRecord same = m;
  same.operation = base.operation;
  same.flags = base.flags;
  same.connection = base.connection;
  same.expires = base.expires;
  same.controlEpoch = base.controlEpoch;
  same.local = base.local;
  same.enrollment = base.enrollment;
  same.args = base.args;
  if (!(same == base)) return false;
  for (uint32_t a : m.args)
    if (a != 0) return false;
  const uint32_t d = GrantDesktopFlag(base);
  const bool flags_ok =
      m.flags == d || m.flags == (d | st::kGrantFlagControl) || m.flags == (d | st::kGrantFlagViewOnly);
  return m.operation == st::kAgentOpGrant && flags_ok && !IsZero(m.connection) && m.expires == 0;
}

bool GrantLeaseRulesHold(const AgentRecord& m, const LeaseTableView& table) {
  if (IsZero(m.installation) || m.runtime.PID == 0 || m.runtime.Start == 0) return false;
  const bool view_only = (m.flags & st::kGrantFlagViewOnly) != 0;
  const bool control = (m.flags & st::kGrantFlagControl) != 0;
  if (view_only && (!IsZero(m.local) || !IsZero(m.enrollment))) return false;
  if (control && (IsZero(m.local) || IsZero(m.enrollment))) return false;
  if (table.held) return false;
  if (control != (m.controlEpoch != 0)) return false;
  if (table.retired || table.leased) return false;
  return table.leases + table.retired_ids <= kMaxAgentConnectionsBeforeGrant;
}

std::optional<st::AgentGeometry> GrantAcknowledgmentGeometry(const AgentRecord& reply, const AgentRecord& expected,
                                                             uint32_t ready_width, uint32_t ready_height) {
  const uint32_t width = reply.args[0];
  const uint32_t height = reply.args[1];
  AgentRecord want = expected;
  want.args[0] = width;
  want.args[1] = height;
  if (!(reply == want)) return std::nullopt;
  if ((width == 0) != (height == 0)) return std::nullopt;
  if (width > st::kMaxFrameWidth || height > st::kMaxFrameHeight) return std::nullopt;
  if (ready_width != 0 && (width != ready_width || height != ready_height)) return std::nullopt;
  return st::AgentGeometry{width, height};
}

bool CaptureRecoveryRequestValid(const AgentRecord& reply, const AgentRecord& sent_grant) {
  return reply == st::AgentEcho(sent_grant, st::kAgentOpCaptureRecoveryNeeded);
}

AgentRecord CaptureRecoveryRecord(const AgentRecord& base, const ConnectionID& connection) {
  AgentRecord r = base;
  r.operation = st::kAgentOpCaptureRecoveryConfirmed;
  r.args = {};
  r.connection = connection;
  return r;
}

AgentRecord ControlRecord(const AgentRecord& base, uint32_t operation, const ConnectionID& connection,
                          uint64_t control_epoch) {
  AgentRecord r = base;
  r.operation = operation;
  r.args = {};
  r.connection = connection;
  r.controlEpoch = control_epoch;
  return r;
}

AgentRecord InputRecord(const AgentRecord& base, const AgentRecord& lease, uint32_t kind,
                        const std::array<uint32_t, 3>& input) {
  AgentRecord r = base;
  r.operation = st::kAgentOpInput;
  r.flags = 0;
  r.connection = lease.connection;
  r.kind = kind;
  r.args = {input[0], input[1], input[2], 0, 0, 0};
  r.controlEpoch = lease.controlEpoch;
  r.local = lease.local;
  r.enrollment = lease.enrollment;
  return r;
}

AgentRecord RetireRecord(const AgentRecord& base, const ConnectionID& connection) {
  AgentRecord r = base;
  r.operation = st::kAgentOpRetire;
  r.args = {};
  r.connection = connection;
  return r;
}

AgentRecord SASRecord(const AgentRecord& base, const AgentRecord& lease) {
  AgentRecord r = base;
  r.operation = st::kAgentOpSASAuthorize;
  r.args = {};
  r.connection = lease.connection;
  r.controlEpoch = lease.controlEpoch;
  r.local = lease.local;
  r.enrollment = lease.enrollment;
  return r;
}

bool GrantBindingMatches(const machineservice::Frame& binding, const AgentRecord& base) {
  return binding.Epoch == base.boot && binding.Revision == base.revision && binding.Generation == base.desktopEpoch;
}

bool BindingMatchesAgent(const machineservice::Frame& binding, const AgentRecord& base, const AgentBindingView& agent) {
  return !agent.stopped && GrantBindingMatches(binding, base) && agent.ready_width != 0 && agent.ready_height != 0;
}

std::optional<st::StreamPixelBinding> PixelBindingOf(const AgentRecord& base, uint32_t ready_width,
                                                     uint32_t ready_height) {
  if (IsZero(base.agent) || base.console == 0) return std::nullopt;
  if (base.desktop != st::kAgentDesktopDefault && base.desktop != st::kAgentDesktopSecure) return std::nullopt;
  if (ready_width < 1 || ready_width > st::kMaxFrameWidth) return std::nullopt;
  if (ready_height < 1 || ready_height > st::kMaxFrameHeight) return std::nullopt;
  return st::StreamPixelBinding{base.agent, base.console, base.desktop, ready_width, ready_height};
}

bool SASDesktopEffectOf(const st::StreamConsoleSnapshot& selection, const st::StreamConsoleSnapshot& snapshot) {
  if (selection.desktop != st::kDesktopDefault || snapshot.desktop != st::kDesktopSecure) return false;
  if (!snapshot.facts.ConsolePresent()) return false;
  return snapshot.facts.session == selection.facts.session && snapshot.facts.logon == selection.facts.logon &&
         snapshot.facts.userTag == selection.facts.userTag;
}

}  // namespace kiv::host::broker
