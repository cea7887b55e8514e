// Process instances and the kernel's facts about them.
//
// A process is identified by its pid together with its start time (the kernel's start tick
// from /proc/<pid>/stat), so a pid that is reused later never matches an older instance. Every
// reading that matters is taken while a pidfd pins the process: the pidfd is opened first, the
// /proc files are read, and the pidfd is checked again, so what was read belongs to the process
// the pidfd refers to and not to a successor that reused the pid.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {

// An audit id that no login has set.
inline constexpr uint32_t kUnsetAuditId = 0xFFFFFFFF;

// What the kernel reports about one process, read from /proc/<pid>.
struct ProcessFacts {
  pid_t pid = 0;
  uint64_t start = 0;  // start time in clock ticks since boot (field 22 of stat); never 0 here
  char state = 0;      // R, S, D, Z, ...
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  std::vector<gid_t> groups;  // supplementary groups, as the kernel lists them
  uint64_t cap_permitted = 0;
  uint64_t cap_effective = 0;
  uint64_t cap_bounding = 0;
  uint64_t cap_inheritable = 0;
  uint64_t cap_ambient = 0;
  bool no_new_privs = false;
  std::string cgroup;  // the unified (v2) hierarchy path, "/" when at the root
  // The kernel's audit ids (loginuid and sessionid): the uid a login recorded and the session id
  // the kernel gave that login; both kUnsetAuditId until a login writes the login uid.
  uint32_t login_uid = kUnsetAuditId;
  uint32_t audit_session = kUnsetAuditId;
};

// Parses the start tick (and state, ppid, pgid, sid) from the text of /proc/<pid>/stat.
Status ParseStat(std::string_view text, ProcessFacts& out);
// Parses uids, gids, groups, capabilities and NoNewPrivs from the text of /proc/<pid>/status.
Status ParseStatus(std::string_view text, ProcessFacts& out);
// The unified-hierarchy path ("0::<path>") from the text of /proc/<pid>/cgroup, or "/" if none.
std::string ParseUnifiedCgroup(std::string_view text);
// An audit id from the text of /proc/<pid>/loginuid or sessionid: a decimal u32, nothing else.
Result<uint32_t> ParseAuditId(std::string_view text);

// The executable a process runs: the path the kernel gives it and the file behind it.
struct ImageFile {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};

// A process pinned by a pidfd. Move-only; closes the pidfd on destruction.
class Process {
 public:
  // Opens a pidfd for pid and reads its start time. Fails for pid <= 0, for a process that
  // does not exist, and for one that has already exited (a zombie counts as exited).
  static Result<Process> Open(pid_t pid);
  // Opens a child of the caller's that it has not reaped yet. A child that already exited is
  // opened too: until the caller reaps it its pid cannot name another process, and a start that
  // failed at once (an exec refused) must still be waited for and read.
  static Result<Process> OpenChild(pid_t pid);
  // The calling process.
  static Result<Process> Self();

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  uint64_t start() const { return start_; }
  int pidfd() const { return fd_; }

  // True while the process has not exited (the pidfd is not yet readable).
  bool Alive() const;
  // Reads the process's facts; fails if the process exited or is no longer this instance.
  Result<ProcessFacts> Facts() const;
  // The path of the executable the process runs (the /proc/<pid>/exe link), checked again
  // against this instance after reading.
  Result<std::string> ImagePath() const;
  // That path with the file it names (the link followed), both read while the pidfd still pins
  // this instance.
  Result<ImageFile> Image() const;
  // Sends a signal through the pidfd (never to a successor that reused the pid).
  Status Signal(int sig) const;
  // Waits until the process exits or ctx stops. Ok once it has exited.
  Status WaitExit(const Context& ctx) const;
  // Reaps this child of the caller's through its pidfd if it has ended, never waiting, so only
  // this instance is ever reaped (never a later process that took its pid): true when it was
  // reaped, false while it runs on, once it was reaped, or when it is no child of the caller's.
  bool ReapIfEnded() const;

 private:
  Process(pid_t pid, int fd, uint64_t start) : pid_(pid), fd_(fd), start_(start) {}
  static Result<Process> OpenPinned(pid_t pid, bool exited_is_fine);
  Status CheckSame() const;
  pid_t pid_ = 0;
  int fd_ = -1;
  uint64_t start_ = 0;
};

// Records that the calling process started the process `pid` (of start tick `start`) and that it
// executed `image`, as the one that created a process knows what it created from. Where the
// kernel refuses the image link of that process (one that made itself non-dumpable, read by a
// caller without CAP_SYS_PTRACE: a service holding only its required privileges), ImagePath and
// Image of that same instance give this record, as the creator of a process may always query
// its image name. Only the most recent 256 launches are kept.
void RecordLaunchedImage(pid_t pid, uint64_t start, ImageFile image);

// Reads the start tick of pid without pinning it (for callers that pin it themselves).
Result<uint64_t> ReadStartTick(pid_t pid);

// The calling process's id (GetCurrentProcessId), read afresh at every call, so a forked child
// gets its own.
uint32_t CurrentProcessId();

// Milliseconds since the machine started (GetTickCount64), on the one monotonic clock of the
// machine: a tick one process took compares with another process's.
uint64_t TickCount64();

// Whether processes of the caller's own account may dump or attach to it (the kernel's dumpable
// flag): true unless the flag is cleared; an error when it cannot be read ("prctl dumpable").
Result<bool> SelfDumpable();

// Keeps the calling process's memory to itself: clears its dumpable flag (no process of its
// account may attach to it or read its memory, and no core is written) and sets its core-file
// limit to 0, soft and hard. Fails when either cannot be set ("prctl dumpable", "setrlimit core").
Status WithholdProcessMemory();

// Removes the variable `name` from the calling process's environment; nothing happens when it
// is not set. Not safe while another thread reads the environment.
void RemoveEnvironmentVariable(const std::string& name);

// Ends the calling process at once with `code`: no exit handlers, no destructors of statics and
// no flush of buffered streams run, for a process whose state must not be carried any further.
[[noreturn]] void EndProcessNow(int code);

}  // namespace kiv::platform
