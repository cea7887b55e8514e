// Jobs: a set of processes that ends together.
//
// A job is a process group. Creating one forks a small anchor process that leads the group and
// holds its id, so the id cannot be taken by an unrelated group while the job is open. Members
// join the group between fork and exec (JoinFromChild), so a member is inside the job before it
// runs any code of its own, and its children inherit the group.
//
// Kill on close: closing the job kills the whole group. The anchor also watches a pipe whose
// only write end the owner process holds; when the owner process dies for any reason (even
// SIGKILL), the pipe closes and the anchor kills the group, itself included. Without kill on
// close, closing the job lets the anchor go and the members run on by themselves.
//
// What survives: in a plain job, a member that leaves the group on purpose (setpgid or setsid) is
// no longer reached by the kill. A job made under a delegated cgroup folder (cgroup_parent) also
// gets a cgroup of its own, "job-<owner pid>-<n>", which members join with the group and cannot
// leave without privilege; its kill (cgroup.kill) reaches every member, including those that left
// the group. When the owner dies, the anchor kills through the cgroup as well, but the empty
// cgroup folder is left behind (nobody remains to remove it). A member's exit code after a kill
// is the signal's (SIGKILL), not a chosen code.
//
// Handing a job over: the process that makes a job can give it to another process, which then
// owns it as if it had made it (HandOff, then Adopt there). The control pipe's write end travels
// to the new owner (over a Unix socket), and the maker closes its copy, so the anchor's pipe
// closes when the new owner dies. Members still join only from the maker's side: a process group
// takes members of its own session only, and the anchor is in the maker's. The maker reaps the
// anchor (its child) whenever it ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "platform/process/process.h"

namespace kiv::platform {

// What the new owner of a handed-over job adopts it by (beside the control pipe's write end).
struct JobHandOff {
  pid_t pgid = 0;             // the job's process group, its anchor's pid
  uint64_t anchor_start = 0;  // the anchor's start tick, so a reused pid is never taken for it
  std::string cgroup;         // the job's cgroup folder, empty when it has none
  bool kill_on_close = true;
};

// The maker's side of a hand-over: what to send, and the write end to send with it.
struct JobHandedOff {
  JobHandOff job;
  int control = -1;  // the caller's to pass on and close
};

// Whether the process is a member of some job, as the process itself can tell: its innermost
// unified cgroup is a job's ("job-<owner pid>-<n>"), or it is in a process group it does not
// lead (a job's members join its anchor's group) whose leader is alive.
Result<bool> InJob(const Process& process);

// The folder of the unified cgroup `own` (a path as /proc/<pid>/cgroup gives it, "/" for the
// hierarchy's root) under `mount`, the hierarchy's mount point, when this process may make job
// cgroups there: it may make folders in it and write its cgroup.procs (a member moves from `own`
// into a folder below it), as its effective ids have those rights, as in a cgroup delegated to
// its user, or any cgroup for root. Empty otherwise (no mount, a path that is not absolute or
// climbs out, a folder or file missing or not writable).
std::string JobCgroupParentOf(const std::string& mount, const std::string& own);

class Job {
 public:
  // cgroup_parent: empty, or the absolute path of a cgroup v2 folder this process may create
  // folders in (and move processes into).
  static Result<Job> Create(bool kill_on_close, const std::string& cgroup_parent = {});

  Job(Job&& other) noexcept;
  Job& operator=(Job&&) = delete;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job();  // Close()

  // The process group id of the job (the anchor's pid); 0 once closed.
  pid_t pgid() const { return pgid_; }
  bool kill_on_close() const;

  // Removes (false) or restores (true) kill on close, for the owner's death as well as Close.
  Status SetKillOnClose(bool on);

  // For a child between fork and exec: joins the job. Async-signal-safe; returns 0 or an errno.
  int JoinFromChild() const noexcept;

  // From the parent's side: puts a child that has not yet exec'd into the job (the child calls
  // JoinFromChild too; doing both is what closes the race between fork and the first kill).
  // A child that has already exec'd is accepted only if it is a member already.
  Status Assign(pid_t child);

  // Limits the job to one active process: a member started after this can start no other
  // process (Spawn's no_new_processes, which the launches apply to a limited job's members).
  // Only the limit 1 exists; any other is refused.
  Status LimitActiveProcesses(uint32_t limit);
  // 0 for no limit.
  uint32_t active_process_limit() const { return active_process_limit_; }

  // The exit code a kill of this job gives its members, recorded beside the job: a member
  // killed here ends by SIGKILL, which ExitCodeOf reads as this code once the job was
  // terminated (the link runtime's and the stream worker's 71, the stream agent's 1, the secure
  // notice's 0).
  void SetKillExitCode(int code) { kill_exit_code_ = code; }
  int kill_exit_code() const { return kill_exit_code_; }
  // A member's exit code from its wait status: its own code, or the kill exit code for a member
  // that ended by SIGKILL after Terminate or Close; 128 + signal for any other signal.
  int ExitCodeOf(int wait_status) const;

  // The job's own cgroup folder, empty when it has none.
  const std::string& cgroup() const { return cgroup_dir_; }

  // Whether the process is a member (in the job's cgroup when it has one, else in its group).
  Result<bool> Contains(const Process& process) const;

  // Gives the job away (see above). This object is left closed: it kills and removes nothing, and
  // the anchor is reaped in the background once it ends.
  Result<JobHandedOff> HandOff();
  // Takes ownership of a job another process handed over; `control` is the write end that came
  // with it, closed here on failure. Fails when the anchor is no longer that instance.
  static Result<Job> Adopt(const JobHandOff& from, int control);

  // The pids of the members that are alive (the anchor and ended ones not yet reaped left
  // out), in no particular order: the cgroup's list when the job has one, else the processes in
  // its group.
  Result<std::vector<pid_t>> ProcessIDs() const;

  // How many members are alive (ended ones not yet reaped, and the anchor, not counted): what
  // a job's accounting calls its active processes. A job whose members all ended has none.
  Result<uint32_t> ActiveProcesses() const;

  // Kills every member now (SIGKILL to the group, its anchor included). The job takes no new
  // members afterwards; Close still reaps the anchor.
  Status Terminate();

  // Kills the members when kill on close is set, lets the anchor go and reaps it, and removes the
  // job's cgroup once it is empty (waiting at most 3 s for killed members to go). Idempotent.
  Status Close();

 private:
  Job(pid_t pgid, int control, Process anchor, bool kill_on_close, std::string cgroup_dir, bool adopted = false)
      : pgid_(pgid), control_(control), anchor_(std::move(anchor)), kill_on_close_(kill_on_close),
        adopted_(adopted), cgroup_dir_(std::move(cgroup_dir)),
        cgroup_procs_(cgroup_dir_.empty() ? "" : cgroup_dir_ + "/cgroup.procs") {}
  Status KillAll();
  void RemoveCgroup();
  pid_t pgid_ = 0;
  int control_ = -1;  // write end of the anchor's pipe
  Process anchor_;
  bool kill_on_close_ = true;
  bool terminated_ = false;
  uint32_t active_process_limit_ = 0;
  int kill_exit_code_ = 0;
  bool killed_ = false;  // this job's kill was sent
  bool adopted_ = false;  // handed over by its maker: the anchor is not this process's child
  std::string cgroup_dir_;    // absolute folder of the job's cgroup, or empty
  std::string cgroup_procs_;  // its cgroup.procs, built once so a child can write it after fork
};

}  // namespace kiv::platform
