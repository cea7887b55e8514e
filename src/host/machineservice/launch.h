// Launching programs into the console session: the badge (KIVHostSession) and, after an update,
// the host manager (KIVHostPreview with --machine-service). A launched program runs only as the
// console user that was observed, from the installed package, with an environment of machine
// values only, inside a job; the badge's job ends it when its SessionProcess closes (or the
// broker dies), the host manager's does not.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "host/machineservice/consoleobservation.h"
#include "host/machineservice/peer.h"
#include "platform/console/console.h"
#include "platform/identity/identity.h"
#include "platform/job/job.h"
#include "platform/pinned/pinned.h"

namespace kiv::host::machineservice {

// The launch privileges, in order.
inline const std::vector<std::string> kLaunchPrivileges = {"SeTcbPrivilege", "SeAssignPrimaryTokenPrivilege",
                                                           "SeIncreaseQuotaPrivilege"};

// Who holds the launch privileges and at which step, for diagnostics of those who wait. The
// sharing authority reads it into an OFF cause of a privilege wait (authority::Cause), since
// OFF causes belong to the authority, which sits above this code.
class PrivilegeTrace {
 public:
  static PrivilegeTrace& Process();
  void Hold(std::string_view owner);
  // Only while an owner is set; a step outside the check vocabulary reads "unknown".
  void Step(std::string_view step);
  void Release();
  // The owner ("none" when none) and step ("unknown" when none).
  std::pair<std::string, std::string> Current() const;

 private:
  mutable std::mutex mu_;
  std::string owner_, step_;
};

// The owner name of a privilege list: "session-launch" for the three launch privileges,
// "console-query" for SeTcbPrivilege alone, "unknown" for any other.
std::string PrivilegeOwnerName(const std::vector<std::string>& privileges);

// " wait_owner=%s wait_step=%s" for a recorded wait owner (kept only when "none",
// "console-query" or "session-launch", else "unknown"; the step normalised through the check
// vocabulary), or empty when no owner was recorded.
std::string privilegeWaitFields(std::string_view wait_owner, std::string_view wait_step);

// Runs work under the process-wide launch-privilege lock, with the trace held by the owner
// name of `privileges`, and the privileges raised on the calling thread only for the work
// (withConsolePrivileges). Errors of entering carry their own checks.
Status withLaunchPrivilegesObserved(const std::vector<std::string>& privileges, const std::function<Status()>& work,
                                    const StepCallback& trace);

// Lowers the three launch privileges in the calling thread's effective set (they stay
// permitted, for scoped use). Capabilities are per thread, so the broker calls this at start,
// before it starts any thread. ErrAuthorityRefused when the set cannot be read or changed.
Status DisableBrokerLaunchPrivileges();

// The environment of a launched program: machine values only. "KIV_HOST_PROOF_DEBUG=1" when the
// switch is on, the platform root, and a fixed PATH, sorted without regard to case. The root must
// be absolute and hold no NUL, CR, LF or percent sign.
Result<std::vector<std::string>> SessionEnvironment(std::string_view platform_root, bool proof_debug);

// What a launch takes of the opened installed package (custody's Package, which provides it):
// membership of the manifest, the pinned, digest-verified file of a member, and the package's
// folder. A launch runs a member only through the file the package holds, never by its name, and
// in the folder the package holds, entered through its descriptor.
class LaunchPackage {
 public:
  virtual ~LaunchPackage() = default;
  // Nil for a member the opened package verified; else the boundary refusal.
  virtual Status RequireMember(std::string_view member) const = 0;
  // The held file of a member, rechecked against its name; null when there is none.
  virtual const platform::PinnedHandle* Member(std::string_view member) const = 0;
  virtual const std::string& Directory() const = 0;
  // The held package folder, rechecked against its name; null when there is none.
  virtual const platform::PinnedHandle* Folder() const = 0;

 protected:
  LaunchPackage() = default;
  LaunchPackage(const LaunchPackage&) = default;
  LaunchPackage& operator=(const LaunchPackage&) = default;
};

// The console recheck the caller supplies.
using ConsoleRecheck = std::function<Result<ConsoleFacts>()>;

struct LaunchContext {
  const platform::ConsoleSource* console = nullptr;
  platform::IdentityConfig identity;  // how the launched process's kernel facts map to an identity
  const TokenSource* tokens = nullptr;
  std::string platform_root;          // passed on to the program
  bool proof_debug = false;           // the broker's KIV_HOST_PROOF_DEBUG is exactly "1"
  Clock* clock = &SystemClock();
};

// A launched session program, owning its process and job until Close.
class SessionProcess {
 public:
  SessionProcess(machineservice::Peer peer, platform::Process process, platform::Job job, Clock& clock)
      : peer_(std::move(peer)), process_(std::move(process)), job_(std::move(job)), clock_(&clock) {}
  ~SessionProcess();

  const machineservice::Peer& Peer() const { return peer_; }
  const platform::Process& Process() const { return process_; }
  const platform::Job& Job() const { return job_; }

  // Terminates the job and waits up to 3 s for the process; ErrAuthorityRefused (handles kept,
  // so Close can be called again) when it cannot confirm the end. Safe from several threads;
  // only the first successful call closes.
  Status Close();
  // Closes the handles without ending the program (for a job without kill on close).
  Status ReleaseForUpdate();

 private:
  std::mutex mu_;
  machineservice::Peer peer_;
  platform::Process process_;
  platform::Job job_;
  Clock* clock_;
  bool closed_ = false;
};

// Launches the badge (host_manager false: KIVHostSession.exe --session-pipe <pipe name>) or the
// host manager (KIVHostPreview.exe --machine-service) of the opened package into the target's
// console session. The image must be a member of the package's manifest, and what runs is the
// file the package pinned and verified (executed through its held descriptor), so a name swapped
// on disk after the package was opened never runs. Failures carry the check of their step
// ("session-selection": a member failure is ErrAuthorityRefused, "session-job",
// "session-user-token", "session-elevation", "session-linked-token", "session-token-identity",
// "session-token-duplicate", "session-filtered-token", "session-job-attribute",
// "session-environment", "session-create-process", "session-job-membership",
// "session-console-recheck", "session-resume", "session-process-peer",
// "session-process-identity"); every failure kills what was started.
Result<std::unique_ptr<SessionProcess>> launchInteractivePackage(const LaunchContext& lc,
                                                                 const LaunchPackage& package,
                                                                 const ConsoleIdentity& target,
                                                                 std::string_view pipe_name,
                                                                 const ConsoleRecheck& recheck, bool host_manager);

// Launches the host manager and lets it go.
Status LaunchUpdateManager(const LaunchContext& lc, const LaunchPackage& package, const ConsoleIdentity& target,
                           const ConsoleRecheck& recheck);

}  // namespace kiv::host::machineservice
