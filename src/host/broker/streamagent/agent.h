// StreamAgent: the broker's handle on one running stream agent (KIVHostStreamAgent): its
// process and kill job, its pipe, the frame section and fence the broker made for it, its
// authenticated identity, its bootstrap record, the console snapshot it was launched for, and
// the connections granted to it.
//
// This header gives the object, its supervision (the currentness checks every operation runs
// first, fencing, Check, Reconcile, HardKill, Stop) and the one way records reach the agent
// (`command`, and `readReply` for the answer). The record exchanges of grants, input,
// retirement, control and the secure attention sequence are built on these by their own module
// as functions over this interface.
//
// Locks, in the only order they are taken (ranks checked by the core's ranked mutexes):
//   policyMu  serialises grants and session-peer retirement; taken before mu
//   mu        the main lock: every record exchange on the pipe (held for the whole write and
//             read, so one request at a time is outstanding and replies match by sequence), and
//             every field marked "mu" below
//   killMu    termination and the closing of process, job and pixels
//   fenceMu   the fence; taken alone or last
// A thread never takes a lock of a lower rank than one it holds. The console tracker is never
// asked under mu (currentSelectionLocked drops mu around it). The agent's ranks lie above every
// lock of the broker and the sharing authority, so an operation called under one of those may
// take them.
//
// The fence is the single signal to stop: the agent holds the read end and gives up capture and
// input once it is signalled; a signalled fence is never reset. A fenced agent is never used
// again; only Stop follows.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "host/authority/authority.h"
#include "host/machineservice/peer.h"
#include "host/streamtypes/agentrecord.h"
#include "host/streamtypes/framelayout.h"
#include "host/streamtypes/streamtypes.h"
#include "platform/fence/fence.h"
#include "platform/framesection/framesection.h"
#include "platform/job/job.h"
#include "platform/pipe/pipe.h"
#include "platform/process/process.h"

namespace kiv::host::broker {

using StreamConsoleSnapshot = streamtypes::StreamConsoleSnapshot;
using ConnectionID = std::array<uint8_t, 16>;

// The agent's lock ranks (above the authority's 10 to 40 and the broker's own).
inline constexpr int kRankAgentPolicy = 50;
inline constexpr int kRankAgentMu = 51;
inline constexpr int kRankAgentKill = 52;
inline constexpr int kRankAgentFence = 53;

// How long a reply to any exchange may take, and the secure attention sequence's shorter one.
inline constexpr Duration kAgentReplyLimit = std::chrono::seconds(2);
inline constexpr Duration kAgentSASReplyLimit = std::chrono::seconds(1);
// The freshness window of the agent's console selection.
inline constexpr Duration kAgentSelectionWindow = std::chrono::seconds(10);
// The exit code of an agent its job kills.
inline constexpr int kAgentKillExitCode = 1;

// What the agent asks of the broker's console tracker (with its desktop observer): the serving
// snapshots by which an agent's selection stays current.
class StreamAgentConsole {
 public:
  virtual ~StreamAgentConsole() = default;
  // The current serving snapshot, refused unless it is fresh.
  virtual Result<streamtypes::StreamConsoleSnapshot> LatestServing() = 0;
  // The current snapshot if it still equals `selection` and is fresh within `window`.
  virtual Result<streamtypes::StreamConsoleSnapshot> currentServingSelectionWithin(
      Duration window, const streamtypes::StreamConsoleSnapshot& selection) = 0;
  // Whether `snapshot` still is the current, fresh snapshot within `window`.
  virtual bool matchesWithin(Duration window, const streamtypes::StreamConsoleSnapshot& snapshot) = 0;
  // Whether the console holds both sources of its serving snapshots, the tracker and the desktop
  // observer the agent keeps for its life; a launch refuses a console without either.
  virtual bool HasTrackerAndObserver() const = 0;
};

// The agent process's token: the facts of the process pinned by `process`, read for the helper
// token rules (verifyAgentToken). The broker's is the kernel's (token.h); tests may state any.
class AgentTokenReader {
 public:
  virtual ~AgentTokenReader() = default;
  virtual Status VerifyAgent(const platform::Process& process, uint32_t session) const = 0;
};

class StreamAgent : public std::enable_shared_from_this<StreamAgent> {
 public:
  StreamAgent(std::shared_ptr<StreamAgentConsole> tracker, std::shared_ptr<const AgentTokenReader> tokens,
              streamtypes::StreamConsoleSnapshot selection, streamtypes::AgentRecord base, Clock& clock);
  StreamAgent(const StreamAgent&) = delete;
  StreamAgent& operator=(const StreamAgent&) = delete;
  ~StreamAgent();

  // ---- Supervision ----

  // The supervision check, under mu: a broken protocol, a latched security failure, a stopped
  // agent, an agent that is no longer current (fenced then; a security failure latched), or a
  // console observation that is no longer the agent's.
  Status Check();
  // Signals the fence (safe when there is none). A fence that cannot be signalled ends the broker
  // with exit code 70.
  void Fence();
  // True when there is no fence, or it is signalled (or cannot be read).
  bool IsFenced();
  // Keeps the agent only if the new snapshot has the agent's generation and console facts and is
  // confirmed fresh within 10 s; otherwise fences it and returns false.
  bool Reconcile(const streamtypes::StreamConsoleSnapshot& snapshot);
  // Not stopped, and the agent reported a width and height.
  bool GeometryReady();
  // The authenticated agent process.
  machineservice::Instance instance();
  // Fence, then end the job (exit code 1) and a process outside it; never waits for the agent.
  Status HardKill();
  // Orderly retirement, bounded by ctx plus at most 3 s: fence, kill, wait for the exit, prove the
  // job empty, wipe the frame section, close every handle. A second Stop after a successful one
  // fences, kills and succeeds without closing anything again. Failures carry their own check
  // names (reported as "unknown") and keep what they did not close for a later Stop.
  Status Stop(const Context& ctx);

  // ---- The internal steps every exchange builds on ----

  // The agent process is still the one launched: process and job set, the process alive and in
  // its job (else a boundary refusal), the fence set and not signalled, and its token passes the
  // helper token rules for the session in args[4] of base.
  Status childCurrentError();
  // childCurrentError; a security failure is latched and fences the agent.
  bool childCurrent();
  // decodeStreamAgentReply against base; a security failure sets nativeProtocolFailed. The bytes
  // are wiped.
  Result<streamtypes::AgentRecord> decodeReply(std::span<std::byte> bytes, const std::optional<Error>& read_error);
  // The tracker's current selection for `selection` within 10 s (the second also gives it).
  Status recheckStandby();
  Result<streamtypes::StreamConsoleSnapshot> recheckObservation();
  // Caller holds mu (through `lock`): asks the tracker with mu released, takes it again, and
  // refuses if the agent was stopped, base changed or the agent is fenced or no longer current.
  Result<streamtypes::StreamConsoleSnapshot> currentSelectionLocked(std::unique_lock<sync::RankedMutex>& lock,
                                                                    Duration max_age);

  // Caller holds mu. Writes one record to the agent: refuses (and fences) once sequence has
  // reached 2^64 - 2; otherwise increments sequence, puts it in `record`, writes the 240 bytes as
  // one message and wipes them. A failed write fences and is "stream-agent-command-write".
  Status command(streamtypes::AgentRecord& record);
  // Caller holds mu. Reads one reply of at most 240 bytes within `limit` and decodes it with
  // decodeReply (the read buffer is wiped).
  Result<streamtypes::AgentRecord> readReply(Duration limit);

  // Latches a security failure (the first one stays) and reports whether `err` was one.
  bool latchSecurityFailure(const Error& err);
  std::optional<Error> latchedSecurityFailure() const { return securityFailure.first(); }

  // ---- State (the design's fields, in its order; the guard of each beside it) ----

  std::atomic<bool> nativeProtocolFailed{false};  // set once the protocol broke; never cleared
  authority::streamFailureLatch securityFailure;   // the first security failure

  sync::RankedMutex policyMu{kRankAgentPolicy, "StreamAgent.policyMu"};
  sync::RankedMutex fenceMu{kRankAgentFence, "StreamAgent.fenceMu"};
  sync::RankedMutex killMu{kRankAgentKill, "StreamAgent.killMu"};

  bool held = false;       // mu: remote control is held
  uint64_t holdEpoch = 0;  // mu: number of the last hold
  uint64_t sequence = 0;   // mu: sequence of the last record sent; 0 after the bootstrap
  std::map<ConnectionID, streamtypes::AgentRecord> leases;  // mu: the grant record of each granted connection
  std::set<ConnectionID> retired;              // mu: connections retired in this agent's life

  sync::RankedMutex mu{kRankAgentMu, "StreamAgent.mu"};

  // mu: the broker's end of the agent pipe. Set once by the launch and never replaced, so a
  // watchdog may Close it from any thread without mu (which ends a read pending under mu).
  std::unique_ptr<platform::PipeHandle> pipe;
  std::optional<platform::Process> process;    // killMu
  std::optional<platform::Job> job;            // killMu
  // killMu: the frame section, with the broker's own writable mapping made before the section
  // was sealed for readers: the only way the broker can still write it, to wipe it at Stop.
  // A reader (the stream worker) is handed pixels->ReadOnlyDescriptor(), which the launch makes
  // possible by sealing the section once the agent answered.
  std::optional<platform::FrameSection> pixels;
  platform::SectionMapping pixelsWipe;
  std::optional<platform::FenceEvent> fence;   // fenceMu
  machineservice::Peer peer;                   // mu: the agent as authenticated at bootstrap
  streamtypes::AgentRecord base;               // set before publication, then read-only
  const streamtypes::StreamConsoleSnapshot selection;      // read-only
  const std::shared_ptr<StreamAgentConsole> tracker;       // read-only
  const std::shared_ptr<const AgentTokenReader> tokens;    // read-only
  bool stopped = false;      // mu
  uint32_t readyWidth = 0;   // mu
  uint32_t readyHeight = 0;  // mu

  Clock& clock() const { return *clock_; }

 private:
  Status childCurrentErrorLocked();  // under fenceMu for steps 4 and 5
  Clock* clock_;
};

}  // namespace kiv::host::broker
