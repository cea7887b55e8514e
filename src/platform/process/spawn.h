// Starting a program: the one fork-and-exec path of the system.
//
// The child is forked, puts its signal state back to what a program expects to start with
// (SIGPIPE at its default action and no signal blocked, whatever the parent ignored or blocked:
// an ignored signal and the blocked mask would otherwise pass through exec), takes the steps the
// caller asked for, runs the caller's own preparation, and executes the image. The image is the
// descriptor the caller verified (execveat with AT_EMPTY_PATH), never its name again; only a
// program a service record names by its path (the supervisor's) is executed by that path, which
// exec then resolves with the access of the account the child runs as.
//
// A close-on-exec report pipe tells the parent how the start went: a record names the step that
// failed and its errno, and the pipe's end of file without one means exec succeeded. A child that
// fails a step before exec exits with 126, one whose exec failed with 127.
//
// The report pipe's write end is held by its own child alone: the pipe is made, the child forked
// and the parent's write end closed under one lock that every start takes, so no other start's
// child (which may wait a long time before its own exec, as a suspended one does) inherits it.
// The end of file therefore comes as soon as the child itself executes or exits.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"

namespace kiv::platform {

// One record on a child's report pipe: the step it failed at (step 0 with errno 0 is an interim
// "ready" a preparation may send) and the errno of the failure.
struct ChildReport {
  int32_t step = 0;
  int32_t err = 0;
};

// The steps Spawn itself reports; a preparation numbers its own steps from 1.
inline constexpr int32_t kChildStepExec = -1;
inline constexpr int32_t kChildStepOutput = -2;  // standard streams from and to /dev/null
inline constexpr int32_t kChildStepLogin = -3;
inline constexpr int32_t kChildStepCgroup = -4;
inline constexpr int32_t kChildStepJob = -5;
inline constexpr int32_t kChildStepCapabilities = -6;
inline constexpr int32_t kChildStepGroups = -7;
inline constexpr int32_t kChildStepGid = -8;
inline constexpr int32_t kChildStepUid = -9;
inline constexpr int32_t kChildStepFolder = -10;
inline constexpr int32_t kChildStepSession = -11;
inline constexpr int32_t kChildStepDescriptors = -12;
inline constexpr int32_t kChildStepSecurebits = -13;
inline constexpr int32_t kChildStepDropCapabilities = -14;
inline constexpr int32_t kChildStepNoNewPrivileges = -15;
inline constexpr int32_t kChildStepPlaceDescriptors = -16;
inline constexpr int32_t kChildStepProcessLimit = -17;

// Placed descriptors are put at numbers below this one.
inline constexpr int kPlacedDescriptorCeiling = 64;

// A descriptor of the parent's put at a chosen number in the child (platform/pipe/handles.h).
struct PlacedDescriptor {
  int from = -1;  // the parent's descriptor
  int at = -1;    // its number in the child: 3 up to kPlacedDescriptorCeiling - 1
};

// The securebits a child started with drop_all_capabilities runs under, each locked: uid 0 gains
// no capability at exec, a uid change never adjusts capabilities, capabilities are never kept
// across a uid change (off, and locked off), and no ambient capability can be raised.
inline constexpr unsigned kLockedSecurebits = 0xef;  // every bit of the eight but keep-capabilities

// The account a child takes on: its supplementary groups in full, then its gid and uid (real,
// effective and saved).
struct SpawnAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

struct SpawnSpec {
  int image_fd = -1;       // the verified executable
  std::string image_path;  // instead of image_fd: the absolute path a service record names
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // the whole environment

  // The child's steps before exec, each taken only when asked for, in this order:
  //  - clear_login: the child leaves the login it descends from. A set login uid is written
  //    back to unset (which the kernel allows a process with the audit-control capability while
  //    login uids are not made immutable); a write that fails fails the start, so nothing runs
  //    under someone's login. What the services run, and what they start, has no login.
  bool clear_login = false;
  //  - cgroup_procs: moves into the cgroup whose cgroup.procs file this is;
  std::string cgroup_procs;
  //  - join: joins the caller's job (Job::JoinFromChild); returns 0 or an errno;
  std::function<int()> join;
  //  - drop_capabilities: leaves these out of the bounding set (one the kernel does not know is
  //    skipped), before the account change, so the image can never hold them;
  std::vector<int> drop_capabilities;
  //  - drop_all_capabilities: the child and everything it executes can never hold a capability
  //    (a process whose privileges are taken away, not merely disabled: a disabled privilege can
  //    be enabled again). Before the account change the securebits above are set and locked and
  //    every capability leaves the bounding and ambient sets; after it, the effective, permitted
  //    and inheritable sets are emptied and no_new_privs is set, so neither uid 0, nor a set-uid
  //    image, nor file capabilities give anything back at exec. Locking the securebits and
  //    emptying the bounding set need CAP_SETPCAP: a caller without it fails the start rather
  //    than run the child with less taken away;
  bool drop_all_capabilities = false;
  //  - account: takes on the groups, gid and uid;
  std::optional<SpawnAccount> account;
  //  - cwd_fd: changes into this folder, by its descriptor;
  int cwd_fd = -1;
  //  - null_input, discard_output: standard input from, output and error to /dev/null;
  bool null_input = false;
  bool discard_output = false;
  //  - output_fd, error_fd: these descriptors of the parent's become the child's standard output
  //    and standard error (the write ends of pipes the parent reads, say), each in place of
  //    /dev/null where discard_output is set too;
  int output_fd = -1;
  int error_fd = -1;
  //  - prepare: the caller's own steps (a wait until it is resumed, say). It runs after the steps
  //    above, so it may make only async-signal-safe calls (everything it uses is built before
  //    Spawn). It may write interim records to `report`. Returns 0 to go on, or the number of
  //    the step that failed with errno set; the child then reports that step and exits;
  std::function<int32_t(int report)> prepare;
  //  - place: puts each descriptor at its number, the last step before exec, open across exec
  //    (every other descriptor of the parent's is close-on-exec); with close_descriptors, the
  //    placed ones are the only descriptors from 3 up that pass on;
  std::vector<PlacedDescriptor> place;
  //  - no_new_processes: the child and what it executes can never start another process (fork,
  //    vfork and clone without CLONE_THREAD fail with EAGAIN; threads still start): a job limited
  //    to one active process. A filter of the system calls, installed just before exec under
  //    no_new_privs; a uid-0 process is exempt from the process-count limit, so the count alone
  //    could not hold it;
  bool no_new_processes = false;
  //  - new_session: starts a session of its own (setsid), which also leaves the process group;
  bool new_session = false;
  //  - close_descriptors: closes every descriptor from 3 up, so none of the parent's passes on.
  bool close_descriptors = false;
};

// A started child, with the read end of its report pipe. The child itself is the caller's to
// reap (or to hand to ReapInBackground).
class SpawnedChild {
 public:
  SpawnedChild(SpawnedChild&& other) noexcept;
  SpawnedChild& operator=(SpawnedChild&&) = delete;
  SpawnedChild(const SpawnedChild&) = delete;
  ~SpawnedChild();

  pid_t pid() const { return pid_; }

  // The next record, waiting under ctx; nullopt once the pipe closed (the child executed the
  // image, or ended without a word).
  Result<std::optional<ChildReport>> NextReport(const Context& ctx);
  // Waits under ctx until the child has executed the image: Ok when the pipe closes without a
  // record, else the failure the record names (what: the operation, for the error's text).
  Status WaitExec(const Context& ctx, std::string_view what);

 private:
  friend Result<SpawnedChild> Spawn(const SpawnSpec& spec);
  SpawnedChild(pid_t pid, int report) : pid_(pid), report_(report) {}
  pid_t pid_ = 0;
  int report_ = -1;
};

// Forks and starts the child as described above. Fails (with nothing started) when no image is
// given or the report pipe or the fork cannot be made.
Result<SpawnedChild> Spawn(const SpawnSpec& spec);

// The error of a failure record: "<what>: <step name>" with its errno (Spawn's steps have their
// own names; `step_name` names the preparation's).
Error ChildStartError(std::string_view what, const ChildReport& report,
                      const std::function<std::string(int32_t)>& step_name = nullptr);

// A preparation that holds the child until its parent lets it go on, as a process created
// suspended: it closes the child's copy of the resume pipe's write end, sends the interim "ready"
// record, and waits for one byte on the read end. A parent that lets go without one (EPIPE)
// fails the start at `step`: the child exits without running.
std::function<int32_t(int report)> HoldUntilResumed(int resume_read, int resume_write, int32_t step);

// Reaps pid on a thread of its own whenever it ends, so a child that runs on by itself leaves no
// zombie behind.
void ReapInBackground(pid_t pid);
// Reaps the child pid, waiting until it ends (a wait a signal interrupts is taken up again).
void ReapChild(pid_t pid);
// The same, giving the child's wait status (as waitpid reports it); the system's error when pid
// is no child of this process to wait for.
Result<int> WaitChild(pid_t pid);
// Reaps the child pid if it has already ended, never waiting: true when it was reaped, false
// while it runs on (or when pid is no child of this process to reap).
bool ReapChildIfEnded(pid_t pid);
// Ends the child pid at once (SIGKILL). The caller has not reaped it yet, so the pid still names
// that child; it reaps it afterwards.
void KillChild(pid_t pid);
// Whether the calling process may create a process: forks a child that ends at once and reaps
// it. 0 when it may, else the errno the fork failed with.
int ProbeProcessCreation();

}  // namespace kiv::platform
