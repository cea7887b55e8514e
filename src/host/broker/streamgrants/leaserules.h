// The rules of a stream agent's connection leases that need no agent: the records the broker
// builds from the agent's base record, the shape and lease-table rules of a grant, the
// acknowledgement check, the binding of a session to an agent, the capture binding handed to
// the worker, and the console change that proves a secure attention sequence took effect.
//
// A lease is the grant record (operation 3) as the broker built it, before `command` gave it a
// sequence: its sequence is that of the base. Every later check compares a caller's copy of the
// lease with the stored one field by field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "host/machineservice/frame.h"
#include "host/streamtypes/agentrecord.h"
#include "host/streamtypes/streamtypes.h"
#include "host/streamtypes/workerrecords.h"

namespace kiv::host::broker {

using ConnectionID = std::array<uint8_t, 16>;

// One agent instance accepts at most 64 distinct connection ids: live leases plus retired ids
// must be at most this before a new grant.
inline constexpr size_t kMaxAgentConnectionsBeforeGrant = 63;

// The desktop bit of grant flags for the agent's desktop class: 2 on the secure desktop, else 1.
uint32_t GrantDesktopFlag(const streamtypes::AgentRecord& base);

// The grant record: a copy of base with operation 3, zero arguments, the connection, expires 0,
// the request's local id and enrolment digest, and the desktop flag with control (4, control
// epoch 1) or view-only (8, the base's control epoch).
streamtypes::AgentRecord GrantRecord(const streamtypes::AgentRecord& base, bool control, const ConnectionID& connection,
                                     const machineservice::StreamGrantRequest& request);

// The shape of a grant record against the base: equal but for operation, flags, connection,
// expires, control epoch, local id and enrolment digest; zero arguments; operation 3; flags of
// the base's desktop alone or with control or view-only; a connection not all zero; expires 0.
bool GrantShapeValid(const streamtypes::AgentRecord& m, const streamtypes::AgentRecord& base);

// The lease table as a grant sees it.
struct LeaseTableView {
  bool held = false;        // control is held by the control ceremony
  bool leased = false;      // the grant's connection already has a lease
  bool retired = false;     // the grant's connection was retired in this agent's life
  size_t leases = 0;        // live leases
  size_t retired_ids = 0;   // retired ids
};

// The lease-table rules of a grant: a non-zero installation id and runtime instance; a
// view-only grant with zero local id and digest, a control grant with both non-zero; no grant
// while control is held; a control epoch on a control grant and none on any other; a connection
// neither retired nor leased; at most 63 ids in use.
bool GrantLeaseRulesHold(const streamtypes::AgentRecord& m, const LeaseTableView& table);

// The acknowledgement of a grant: `expected` (the sent grant with operation 10 and the grant's
// sequence) with its first two arguments replaced by the reply's width and height, which are both
// zero or both non-zero, at most 4096 by 2160, and, once the agent's geometry is known
// (ready_width non-zero), equal to it. The geometry of a matching reply, else none.
std::optional<streamtypes::AgentGeometry> GrantAcknowledgmentGeometry(const streamtypes::AgentRecord& reply,
                                                                      const streamtypes::AgentRecord& expected,
                                                                      uint32_t ready_width, uint32_t ready_height);

// The capture-recovery request: the sent grant with operation 16, its sequence unchanged.
bool CaptureRecoveryRequestValid(const streamtypes::AgentRecord& reply, const streamtypes::AgentRecord& sent_grant);
// The confirmation of a capture restart (operation 17): base, the grant's connection, zero
// arguments.
streamtypes::AgentRecord CaptureRecoveryRecord(const streamtypes::AgentRecord& base, const ConnectionID& connection);

// Control ceremony records: base, zero arguments, the connection (zero for the hold and for the
// final release) and the control epoch; operation 11 to hold, 13 to release.
streamtypes::AgentRecord ControlRecord(const streamtypes::AgentRecord& base, uint32_t operation,
                                       const ConnectionID& connection, uint64_t control_epoch);

// One input event (operation 4): base with flags 0, the lease's connection, control epoch, local
// id and enrolment digest, the input kind, the three input arguments then three zeros.
streamtypes::AgentRecord InputRecord(const streamtypes::AgentRecord& base, const streamtypes::AgentRecord& lease,
                                     uint32_t kind, const std::array<uint32_t, 3>& input);

// The retirement of one connection (operation 5): base, zero arguments, the lease's connection.
streamtypes::AgentRecord RetireRecord(const streamtypes::AgentRecord& base, const ConnectionID& connection);

// The secure-attention authorisation (operation 18): base, zero arguments, the connection, and
// the lease's control epoch, local id and enrolment digest.
streamtypes::AgentRecord SASRecord(const streamtypes::AgentRecord& base, const streamtypes::AgentRecord& lease);

// The agent's state a binding check reads.
struct AgentBindingView {
  bool stopped = false;
  uint32_t ready_width = 0;
  uint32_t ready_height = 0;
};

// A session's binding frame matches the agent: not stopped, Epoch the base's boot id, Revision
// its revision, Generation its desktop epoch, and a capture geometry acknowledged.
bool BindingMatchesAgent(const machineservice::Frame& binding, const streamtypes::AgentRecord& base,
                         const AgentBindingView& agent);

// The frame a grant runs under must name the agent's base: Epoch the boot id, Revision the
// revision, Generation the desktop epoch (no geometry needed: the first grant fixes it).
bool GrantBindingMatches(const machineservice::Frame& binding, const streamtypes::AgentRecord& base);

// The capture binding handed to the worker: the base's agent id (not all zero), console (not
// zero) and desktop class (1 or 2), and the ready geometry (1..4096 by 1..2160); else none.
std::optional<streamtypes::StreamPixelBinding> PixelBindingOf(const streamtypes::AgentRecord& base,
                                                              uint32_t ready_width, uint32_t ready_height);

// The secure attention sequence took effect: the agent was selected for the default desktop,
// the fresh snapshot shows the secure desktop, a console session is present (neither 0 nor
// 0xFFFFFFFF, state 2, 3 or 4), and its session, logon id and user tag are the selection's.
bool SASDesktopEffectOf(const streamtypes::StreamConsoleSnapshot& selection,
                        const streamtypes::StreamConsoleSnapshot& snapshot);

}  // namespace kiv::host::broker
