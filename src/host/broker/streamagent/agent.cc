#include "host/broker/streamagent/agent.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstring>

#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::broker {

using machineservice::ErrAuthorityRefused;
using machineservice::Instance;
using machineservice::IPCError;
using streamtypes::AgentRecord;
using streamtypes::StreamConsoleSnapshot;

namespace {


// Stop's failures: the check name is outside the IPC vocabulary, so it reads "unknown"; the
// cause stays the refusal.
Error RetireFailure(std::string_view check) { return IPCError(check, ErrAuthorityRefused()); }

bool BoundedContextEnded(const Context& ctx) {
  auto deadline = ctx.Deadline();
  return ctx.Done() || !deadline || ctx.clock().Monotonic() >= *deadline;
}

}  // namespace

StreamAgent::StreamAgent(std::shared_ptr<StreamAgentConsole> tracker_in,
                         std::shared_ptr<const AgentTokenReader> tokens_in, StreamConsoleSnapshot selection_in,
                         AgentRecord base_in, Clock& clock)
    : base(base_in), selection(std::move(selection_in)), tracker(std::move(tracker_in)),
      tokens(std::move(tokens_in)), clock_(&clock) {}

StreamAgent::~StreamAgent() {
  // Whatever is left is fenced and ended: the fence signals as it goes, the job kills its members.
  std::lock_guard fence_lock(fenceMu);
  if (fence) fence->Signal();
}

bool StreamAgent::latchSecurityFailure(const Error& err) {
  if (!authority::streamSecurityFailure(err)) return false;
  securityFailure.record(err, nullptr);
  return true;
}

void StreamAgent::Fence() {
  std::lock_guard lock(fenceMu);
  if (fence) fence->Signal();  // a close that fails ends the process with exit code 70
}

bool StreamAgent::IsFenced() {
  std::lock_guard lock(fenceMu);
  if (!fence) return true;
  return fence->Signalled();
}

Status StreamAgent::childCurrentError() {
  std::lock_guard kill_lock(killMu);
  return childCurrentErrorLocked();
}

Status StreamAgent::childCurrentErrorLocked() {
  if (!process || !job) return Fail(ErrAuthorityRefused());
  if (!process->Alive()) return Fail(ErrAuthorityRefused());
  auto in = job->Contains(*process);
  if (!in) return Fail(in.error());
  if (!*in) return Fail(machineservice::BoundaryRefusal());
  std::lock_guard fence_lock(fenceMu);
  if (!fence || fence->Signalled()) return Fail(ErrAuthorityRefused());
  if (!tokens) return Fail(ErrAuthorityRefused());
  return tokens->VerifyAgent(*process, base.args[4]);
}

bool StreamAgent::childCurrent() {
  Status s = childCurrentError();
  if (s) return true;
  if (latchSecurityFailure(s.error())) Fence();
  return false;
}

Result<AgentRecord> StreamAgent::decodeReply(std::span<std::byte> bytes, const std::optional<Error>& read_error) {
  const AgentRecord expected = base;
  auto r = streamtypes::decodeStreamAgentReply(bytes, read_error, expected);
  if (!r && authority::streamSecurityFailure(r.error())) nativeProtocolFailed.store(true);
  return r;
}

Status StreamAgent::recheckStandby() {
  auto r = recheckObservation();
  if (!r) return Fail(r.error());
  return Ok();
}

Result<StreamConsoleSnapshot> StreamAgent::recheckObservation() {
  if (!tracker) return Fail(ErrAuthorityRefused());
  return tracker->currentServingSelectionWithin(kAgentSelectionWindow, selection);
}

Result<StreamConsoleSnapshot> StreamAgent::currentSelectionLocked(std::unique_lock<sync::RankedMutex>& lock,
                                                                  Duration max_age) {
  const AgentRecord before = base;
  lock.unlock();
  Result<StreamConsoleSnapshot> r =
      tracker ? tracker->currentServingSelectionWithin(max_age, selection) : Result<StreamConsoleSnapshot>(Fail(ErrAuthorityRefused()));
  lock.lock();
  if (stopped || !(base == before) || IsFenced() || !childCurrent()) return Fail(ErrAuthorityRefused());
  return r;
}

Status StreamAgent::command(AgentRecord& record) {
  if (sequence >= streamtypes::kAgentSequenceLimit) {
    Fence();
    return Fail(ErrAuthorityRefused());
  }
  ++sequence;
  record.sequence = sequence;
  streamtypes::AgentRecordBytes bytes = streamtypes::EncodeAgentRecord(record);
  Status written = pipe ? pipe->Write(bytes.View(), Context::Background(*clock_), kAgentReplyLimit)
                        : Status(Fail(platform::WinError("agent pipe", platform::kErrorInvalidHandle)));
  if (!written) {
    Fence();
    return Fail(IPCError("stream-agent-command-write", written.error()));
  }
  return Ok();
}

Result<AgentRecord> StreamAgent::readReply(Duration limit) {
  std::array<std::byte, streamtypes::kAgentRecordSize> buf{};
  std::optional<Error> read_error;
  size_t size = 0;
  if (!pipe) {
    read_error = platform::WinError("agent pipe", platform::kErrorInvalidHandle);
  } else if (auto m = pipe->Read(buf, Context::Background(*clock_), limit); !m) {
    read_error = m.error();
  } else {
    size = m->size;
  }
  auto r = decodeReply(std::span<std::byte>(buf.data(), size), read_error);
  streamtypes::WipeBytes(buf);
  return r;
}

Status StreamAgent::Check() {
  {
    std::lock_guard lock(mu);
    if (nativeProtocolFailed.load()) return Fail(machineservice::ErrStreamNativeProtocolViolation());
    if (auto latched = securityFailure.first()) return Fail(*latched);
    if (stopped) return Fail(ErrAuthorityRefused());
    if (Status current = childCurrentError(); !current) {
      latchSecurityFailure(current.error());
      Fence();
      return current;
    }
  }
  // The tracker is never asked under mu.
  return recheckStandby();
}

bool StreamAgent::Reconcile(const StreamConsoleSnapshot& snapshot) {
  bool keep = snapshot.generation == selection.generation && snapshot.facts == selection.facts && tracker &&
              tracker->matchesWithin(kAgentSelectionWindow, snapshot);
  if (!keep) Fence();
  return keep;
}

bool StreamAgent::GeometryReady() {
  std::lock_guard lock(mu);
  return !stopped && readyWidth != 0 && readyHeight != 0;
}

Instance StreamAgent::instance() {
  std::lock_guard lock(mu);
  return peer.Instance;
}

Status StreamAgent::HardKill() {
  Fence();
  std::lock_guard lock(killMu);
  if (job) {
    if (!job->Terminate()) return Fail(ErrAuthorityRefused());
  }
  if (process) {
    bool in_job = false;
    if (job) {
      auto in = job->Contains(*process);
      in_job = in && *in;
    }
    if (!in_job && process->Alive()) {
      if (!process->Signal(SIGKILL)) return Fail(ErrAuthorityRefused());
    }
  }
  return Ok();
}

Status StreamAgent::Stop(const Context& caller) {
  auto [ctx, cancel] = WithTimeout(caller, std::chrono::seconds(3));
  Fence();
  {
    std::lock_guard lock(killMu);
    if (process) {
      auto [grace, grace_cancel] = WithTimeout(ctx, std::chrono::milliseconds(100));
      (void)process->WaitExit(grace);
    }
  }
  if (!HardKill()) return Fail(RetireFailure("stream-retire-agent-terminate"));
  // A record exchange in flight holds mu, bounded by its own read limit: poll, never block.
  std::unique_lock lock(mu, std::defer_lock);
  while (!lock.try_lock()) {
    if (!ctx.Sleep(std::chrono::milliseconds(10))) return Fail(RetireFailure("stream-retire-agent-rpc-join"));
  }
  if (stopped) return Ok();
  if (pipe) (void)pipe->Close();
  {
    std::lock_guard kill_lock(killMu);
    if (process) {
      if (!process->WaitExit(ctx)) return Fail(RetireFailure("stream-retire-agent-exit"));
    }
  }
  streamtypes::traceStreamInputSequence("agent-exit", base.desktopEpoch, true, {});
  {
    std::lock_guard kill_lock(killMu);
    if (job) {
      auto active = job->ActiveProcesses();
      if (!active || *active != 0) return Fail(RetireFailure("stream-retire-agent-empty-query"));
    }
  }
  streamtypes::traceStreamInputSequence("agent-job-empty", base.desktopEpoch, true, {});
  {
    std::lock_guard kill_lock(killMu);
    if (pixels) {
      // Through the mapping made before the section was sealed for readers, blanking as the
      // agent does: a reader never takes the half-wiped section for a frame.
      if (!pixelsWipe.valid() || !pixelsWipe.writable() || pixelsWipe.size() != pixels->size()) {
        return Fail(RetireFailure("stream-retire-agent-mapping"));
      }
      std::span<std::byte> all = pixelsWipe.bytes();
      platform::SeqlockBegin(all, 1);
      std::memset(all.data() + 4, 0, all.size() - 4);
      platform::SeqlockEnd(all, 0);
    }
  }
  streamtypes::traceStreamInputSequence("mapping-retired", base.desktopEpoch, true, {});
  if (BoundedContextEnded(ctx)) return Fail(RetireFailure("stream-retire-agent-close"));
  {
    std::lock_guard kill_lock(killMu);
    if (process) {
      // Reaped through its pidfd, so only this instance is ever reaped (its launch may have
      // reaped a child that never ran, and a pid can be taken again after that).
      (void)process->ReapIfEnded();
      process.reset();
    }
    if (job) {
      Status closed = job->Close();
      job.reset();
      if (!closed) return Fail(RetireFailure("stream-retire-agent-close"));
    }
    if (pixels) {
      Status unmapped = pixelsWipe.Unmap();
      Status closed = pixels->Close();
      pixels.reset();
      if (!unmapped || !closed) return Fail(RetireFailure("stream-retire-agent-close"));
    }
  }
  {
    std::lock_guard fence_lock(fenceMu);
    if (fence) {
      fence->Signal();
      fence.reset();
    }
  }
  leases.clear();
  retired.clear();
  stopped = true;
  return Ok();
}

}  // namespace kiv::host::broker
