// The connector child's process layer: the environment it gets, creating it inside a job of its
// own with an exact list of inherited descriptors, watching it until it exits, and stopping it
// together with everything it started.
//
// A job here is platform::Job: a process group led by an anchor, killed on close and when this
// process dies, with a cgroup of its own when a delegated cgroup folder is given. In the cgroup
// form Stop ends every process the child started, one that called setsid included; in the plain
// form a descendant that leaves the process group (setsid, setpgid) is out of the job's reach
// (docs/platform-job.md).
//
// The child is created held (as a process created suspended): it joins the job between fork and
// exec, and runs its image only once its membership has been checked. Its standard input is
// /dev/null, its standard output and error are pipes this process copies into the caller's
// writers, and the caller's extra descriptors are placed at 3, 4, ... in their order
// (InheritedHandle): nothing else of this process passes on.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/durable/durable.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "platform/job/job.h"
#include "platform/process/process.h"

namespace kiv::host::hostmanager {

// How a child ended: its exit code, and a failure or none.
struct Exit {
  uint32_t Code = 0;
  std::optional<kiv::Error> Err;
};

// Holds exactly one Exit, the first one set; readable any number of times once set.
class ExitSlot {
 public:
  // True when this call set the value.
  bool Set(Exit exit);
  bool IsSet() const { return ready_.Fired(); }
  // Fired once the value is set (for sync::Select).
  sync::Signal& ready() { return ready_; }
  // The value once set, else the context's error when it stops first.
  Result<Exit> Wait(const Context& ctx) const;
  // The value; only after IsSet().
  Exit value() const;

 private:
  mutable std::mutex mu_;
  std::optional<Exit> value_;
  sync::Signal ready_;
};

// A started connector child, as the serving lifecycle and the machine pairing hold it.
class Child {
 public:
  virtual ~Child() = default;
  // Delivers exactly one Exit.
  virtual ExitSlot& Done() = 0;
  // Ends the child within ctx's deadline: asks it to end (SIGTERM) and lets it for up to 2 s
  // (keeping 1 s of the deadline, or half of a shorter one), then terminates its job. A child that ends after the
  // request reads as a stopped one (code 1). Runs once, and every call gives the first one's result.
  virtual Status Stop(const Context& ctx) = 0;
};

// The text of "stream closed": what a read or write on a closed stream gives.
const kiv::Error& ErrStreamClosed();

// This process's end of one of the child's pipes. Reads and writes wait on the descriptor and
// on Close at once, so Close ends a call another task is blocked in; the descriptor itself is
// closed once no call is inside.
class Stream {
 public:
  Stream(std::string name, durable::UniqueFd fd);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  const std::string& name() const { return name_; }
  // Up to out.size() bytes, 0 at the end of the stream; ErrStreamClosed after Close.
  Result<size_t> Read(std::span<char> out);
  // All of bytes, or the failure (ErrStreamClosed after Close, the context's error).
  Status Write(const Context& ctx, std::string_view bytes);
  Status Close();

 private:
  bool Enter();
  void Leave();
  const std::string name_;
  int fd_ = -1;
  int wake_ = -1;  // an eventfd, readable once Close was called
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool closed_ = false;
};

// Receives what the child writes on one of its standard streams; null discards it.
using OutputWriter = std::function<void(std::string_view bytes)>;

// The process's environment entries ("NAME=value") in order.
std::vector<std::string> ProcessEnvironment();
// entries without those whose name (the text before the first "="), in upper case, begins with
// "GO", "LD_" or "DYLD_".
std::vector<std::string> FilterChildEnvironment(const std::vector<std::string>& entries);
// FilterChildEnvironment of this process's environment.
std::vector<std::string> childEnvironment();

// The number the extra inherited descriptor at `index` has in the child.
inline uint64_t InheritedHandle(size_t index) { return 3 + index; }

// What createChildWithInput starts.
struct ChildLaunch {
  std::string executable;
  std::vector<std::string> arguments;  // after the executable
  std::string directory;
  OutputWriter output;
  std::vector<std::string> environment;
  OutputWriter error;
  std::vector<int> inherit;  // extra descriptors, placed at InheritedHandle(0), (1), ...
  // The code's own: a delegated cgroup v2 folder for the job (ConnectorCgroupParent), or empty
  // for the plain job. Where no job cgroup can be made in it, the job is the plain one.
  std::string cgroup_parent;
  // The clock every bounded wait of the child runs on.
  Clock* clock = &SystemClock();
};

// The cgroup folder for the connector's job: this process's own unified cgroup when this process
// may make job cgroups in it (platform::JobCgroupParentOf), as in a cgroup delegated to its user
// or any cgroup for root; empty otherwise (no unified hierarchy included), and the job is the
// plain one.
std::string ConnectorCgroupParent();

// The process-level child.
class nativeChild final : public Child, public std::enable_shared_from_this<nativeChild> {
 public:
  ~nativeChild() override;
  ExitSlot& Done() override { return done; }
  Status Stop(const Context& ctx) override;

  pid_t pid() const { return pid_; }
  // The job's pids (at most 1,025, else "incomplete Job PID inventory").
  Result<std::vector<pid_t>> jobProcessIDs() const;
  Result<bool> jobContains(pid_t pid) const;
  // Adds a stream that Stop closes (after those it holds already).
  void AddStream(std::shared_ptr<Stream> stream);
  // Fired when the wait task has ended.
  sync::Signal& reaped() { return reaped_; }

 private:
  friend Result<std::shared_ptr<nativeChild>> createChildWithInput(const ChildLaunch& launch);
  explicit nativeChild(platform::Job job, Clock& clock) : job(std::move(job)), clock_(&clock) {}
  void wait(std::shared_ptr<nativeChild> self);
  void AskToEnd(const Context& ctx);
  Status StopOnce(const Context& ctx);

  platform::Job job;
  std::optional<platform::Process> process;
  pid_t pid_ = 0;
  std::vector<std::shared_ptr<Stream>> streams;
  ExitSlot done;
  sync::Signal reaped_;
  mutable std::mutex mu;  // over closed, the job and the process
  bool closed = false;
  bool asked_to_end_ = false;  // Stop asked the running child to end: its exit reads as a stop
  std::optional<std::pair<Context, Canceler>> waiting_;  // ends the wait task's wait
  std::once_flag stopOnce;
  Status stopErr;
  Clock* clock_;
};

// Creates the child held, inside a new job, checks that it is the job's member, lets it run,
// and starts the wait task and the two copy tasks.
Result<std::shared_ptr<nativeChild>> createChildWithInput(const ChildLaunch& launch);

}  // namespace kiv::host::hostmanager
