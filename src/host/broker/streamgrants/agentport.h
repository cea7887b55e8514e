// What the grant, input, retirement and secure-attention operations need of one running stream
// agent (host/broker/streamagent): its two locks, the lease state they guard, its supervision
// checks, and its record exchange. `StreamAgentPort` (agentbinding.h) is the running agent's;
// tests script one.
//
// Lock order: policy before mu. The lease state, the exchange and the agent's stopped flag are
// used only with mu held; `ClosePipe`, `HardKill`, `Fence` and `IsFenced` are safe from any task
// without mu (the watchdogs call them while an exchange holds mu and is blocked in a read).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/broker/streamagent/agent.h"
#include "host/broker/streamgrants/leaserules.h"
#include "host/machineservice/peer.h"
#include "host/streamtypes/agentrecord.h"
#include "host/streamtypes/streamtypes.h"

namespace kiv::host::broker {

// The per-connection state of one agent, guarded by its mu: the agent's own fields.
struct AgentLeases {
  uint64_t& sequence;                           // of the last record written; 0 after the bootstrap
  std::map<ConnectionID, streamtypes::AgentRecord>& leases;  // the grant record of each granted connection
  std::set<ConnectionID>& retired;              // connections retired in this agent's life
  bool& held;                                   // remote control is held
  uint64_t& holdEpoch;                          // number of the last hold
  uint32_t& readyWidth;                         // capture geometry of the first acknowledgement
  uint32_t& readyHeight;
};

class AgentPort {
 public:
  virtual ~AgentPort() = default;

  // ---- Locks ----
  virtual void LockPolicy() = 0;
  virtual bool TryLockPolicy() = 0;
  virtual void UnlockPolicy() = 0;
  virtual void LockMu() = 0;
  virtual bool TryLockMu() = 0;
  virtual void UnlockMu() = 0;

  // ---- With mu held ----
  virtual AgentLeases Leases() = 0;
  virtual bool Stopped() = 0;
  // The bootstrap record, template of every record; read-only once the agent is published.
  virtual const streamtypes::AgentRecord& Base() = 0;
  // The agent process as authenticated at bootstrap.
  virtual machineservice::Instance PeerInstance() = 0;
  // Writes one record: the next sequence goes into `record`. At the sequence limit, or when the
  // write fails ("stream-agent-command-write"), the agent is fenced.
  virtual Status command(streamtypes::AgentRecord& record) = 0;
  // Reads and decodes one reply within `limit` (the agent's decodeReply: a security failure
  // marks the native protocol failed).
  virtual Result<streamtypes::AgentRecord> readReply(Duration limit) = 0;
  // Releases mu while the console tracker is asked for the agent's serving selection within
  // `age`, then takes it again; refuses with an empty snapshot if the agent was stopped, its
  // base changed, it was fenced or its child is no longer current meanwhile.
  virtual Result<streamtypes::StreamConsoleSnapshot> currentSelectionLocked(Duration age) = 0;

  // ---- Supervision (Part of the agent object) ----
  virtual Status childCurrentError() = 0;
  virtual bool childCurrent() = 0;  // latches a security failure and fences on one
  virtual Status recheckObservation() = 0;
  virtual void Fence() = 0;
  virtual bool IsFenced() = 0;
  virtual Status HardKill() = 0;
  virtual void ClosePipe() = 0;
  virtual void SetNativeProtocolFailed() = 0;
  virtual std::optional<Error> SecurityFailure() = 0;
  // The console snapshot the agent was launched for; never changes.
  virtual const streamtypes::StreamConsoleSnapshot& Selection() = 0;

  // ---- The broker ----
  // The broker's own service token, strictly.
  virtual Status VerifyServiceToken() = 0;
};

// Holds one of the port's locks for a scope.
class PortMuLock {
 public:
  explicit PortMuLock(AgentPort& a) : a_(&a) { a_->LockMu(); }
  // Adopts a lock the caller already took.
  PortMuLock(AgentPort& a, std::adopt_lock_t) : a_(&a) {}
  ~PortMuLock() { a_->UnlockMu(); }
  PortMuLock(const PortMuLock&) = delete;
  PortMuLock& operator=(const PortMuLock&) = delete;

 private:
  AgentPort* a_;
};

class PortPolicyLock {
 public:
  explicit PortPolicyLock(AgentPort& a) : a_(&a) { a_->LockPolicy(); }
  PortPolicyLock(AgentPort& a, std::adopt_lock_t) : a_(&a) {}
  ~PortPolicyLock() { a_->UnlockPolicy(); }
  PortPolicyLock(const PortPolicyLock&) = delete;
  PortPolicyLock& operator=(const PortPolicyLock&) = delete;

 private:
  AgentPort* a_;
};

}  // namespace kiv::host::broker
