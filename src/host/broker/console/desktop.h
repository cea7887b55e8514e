// The desktop observer: the broker learns the class of the console session's input desktop from a
// second copy of itself, run with the verb "desktop-observer" inside the console session as
// LocalSystem with every capability taken away (effective, permitted and bounding sets empty,
// securebits locked, no_new_privs), in a kill-on-close job. The child classifies the input
// desktop every 50 ms and writes each reading to the broker over a private pipe as one 12-byte
// record; the broker keeps the latest reading with its freshness, starts the child when needed
// and retires it when the console session changes, the child exits, or its pipe or peer fails a
// check. The broker keeps three observers (`desktop`, `badgeDesktop`, `streamDesktop`), each with
// its own child, pipe and token-query slots.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/authority/authority.h"
#include "host/broker/console/lanes.h"
#include "host/broker/console/observation.h"
#include "host/machineservice/consoleobservation.h"
#include "host/machineservice/launch.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/pipe.h"
#include "host/streamtypes/desktoprecord.h"
#include "platform/console/console.h"
#include "platform/identity/identity.h"
#include "platform/job/job.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"

namespace kiv::host::broker {

// "\\.\pipe\KIVHost.Service.Desktop." followed by 32 lower-case hexadecimal digits of 16 random
// bytes, new for each child.
inline constexpr std::string_view kDesktopPipePrefix = "\\\\.\\pipe\\KIVHost.Service.Desktop.";
std::string NewDesktopPipeName();
// A desktop pipe name a child accepts from its command line: longer than 32 and at most 100
// characters, the prefix, then only letters, digits and dots, never "..". (The name becomes a
// file name in the pipe namespace.)
bool ValidDesktopPipeName(std::string_view name);

// The 12-byte record (host/streamtypes).

// Whether a record of `tick` replaces the latest accepted one of tick `latest` when it arrives
// at `now` (all in milliseconds): not older than the latest, not from the future, and taken less
// than 100 ms ago.
bool AcceptDesktopRecord(uint64_t tick, uint64_t latest, uint64_t now);

// The milliseconds of a monotonic clock: what both ends stamp records with (one system-wide
// clock on the real system).
uint64_t TickMillis(const Clock& clock);

// A started child, owned by its observer until retired.
struct launchedDesktopObserver {
  platform::Process process;
  std::optional<platform::Job> job;
  machineservice::Instance instance;
  bool reap = true;  // the process is a child of this one, reaped once it ends
};

// Starts the child for a session; the pipe already exists under `pipe_name`.
class desktopObserverLauncher {
 public:
  virtual ~desktopObserverLauncher() = default;
  virtual Result<launchedDesktopObserver> Launch(const machineservice::LaunchPackage& package, uint32_t session,
                                                 std::string_view pipe_name) = 0;
};

// The real start: the package's own "KIVHostBroker.exe", held and verified, run from the
// package folder as LocalSystem without any capability, in the session's cgroup and in a new
// kill-on-close job (whose own cgroup lies inside the session's where one can be made), with
// the arguments "desktop-observer", the session, the pipe name and the broker's pid, and an
// environment of the platform root only. The start runs under the lock of privileged launches,
// with the launch privileges raised on the launching thread only.
class sessionDesktopObserverLauncher final : public desktopObserverLauncher {
 public:
  sessionDesktopObserverLauncher(const platform::ConsoleSource& console, std::string platform_root,
                                 uint32_t broker_pid, Clock& clock = SystemClock());
  Result<launchedDesktopObserver> Launch(const machineservice::LaunchPackage& package, uint32_t session,
                                         std::string_view pipe_name) override;

 private:
  const platform::ConsoleSource* console_;
  std::string platform_root_;
  uint32_t broker_pid_;
  Clock* clock_;
};

class desktopObserver {
 public:
  // pipes: where desktop pipes are created (and the clock of their reads); clock: the clock of
  // freshness and deadlines, whose monotonic milliseconds are the ticks the child writes.
  desktopObserver(const platform::ConsoleSource& console, machineservice::PipeEnvironment pipes,
                  desktopObserverLauncher& launcher, Clock& clock);
  ~desktopObserver();  // close, then joins every reader
  desktopObserver(const desktopObserver&) = delete;
  desktopObserver& operator=(const desktopObserver&) = delete;

  // The bounded token-query slots of this observer's console observations.
  machineservice::ConsoleTokenQueries& tokens() { return tokens_; }

  // The class of the session's input desktop from a record taken after this call began and
  // fresher than 100 ms, waiting for one until ctx's deadline (required), polling every 5 ms.
  // Starts the child when none runs, and retires one that runs for another session, has exited
  // or whose reader failed. Past the deadline on entry: the classification time-out; after
  // close, and when no fresh record came: the refusal.
  Result<machineservice::DesktopClass> observe(const Context& ctx, const machineservice::LaunchPackage& package,
                                               uint32_t session, const machineservice::StepCallback& progress);
  // Kills the child with its job and clears the reading.
  void retire();
  // For good: no child starts again.
  void close();

  // What observeStreamDesktop checks after a reading, under the observer's lock.
  struct State {
    uint32_t session = 0;
    machineservice::Instance instance;
    bool failed = false;
    bool shutdown = false;
    machineservice::DesktopClass kind = machineservice::DesktopClass::Unknown;  // of the latest accepted record
    uint64_t monotonic = 0;                     // its tick
  };
  State state() const;
  // The name of the current (or last) child's pipe.
  std::string pipeName() const;

 private:
  struct reader {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Status startLocked(const machineservice::LaunchPackage& package, uint32_t session);
  void retireLocked();
  void read(std::shared_ptr<machineservice::ServerPipe> pipe, uint32_t child_pid, uint32_t session);

  machineservice::ConsoleTokenQueries tokens_;
  machineservice::PipeEnvironment pipes_;
  desktopObserverLauncher* launcher_;
  Clock* clock_;

  mutable std::mutex mu_;  // guards everything below
  uint32_t session_ = 0;
  machineservice::Instance instance_;
  std::optional<launchedDesktopObserver> child_;
  std::shared_ptr<machineservice::ServerPipe> pipe_;
  std::string pipe_name_;
  machineservice::DesktopClass kind_ = machineservice::DesktopClass::Unknown;
  Time at_;
  uint64_t monotonic_ = 0;
  bool shutdown_ = false;
  bool failed_ = false;
  std::list<reader> readers_;
};

// What a console observation takes of the rest of the broker.
struct consoleObservationHooks {
  const machineservice::LaunchPackage* package = nullptr;
  const platform::Registry* registry = nullptr;  // the users' hives, for the screen saver
  std::function<void()> auditDisagreement;        // the authority's AuditDesktopDisagreement
  std::function<bool()> unattendedIntent;         // the authority's UnattendedStreamIntent
};

// The hooks of the broker: the package and registry it holds, and the authority's audit of a
// desktop disagreement and its unattended stream intent.
consoleObservationHooks AuthorityObservationHooks(authority::Authority& authority,
                                                  const machineservice::LaunchPackage* package,
                                                  const platform::Registry* registry);

// Whether the user of the facts has a password-protected screen saver: HKEY_USERS\<SID>\Control
// Panel\Desktop's string ScreenSaverIsSecure reads exactly "1". Anything else, a failure
// included, is no.
bool ScreenSaverIsSecure(const platform::Registry& registry, const machineservice::ConsoleFacts& facts);

// One console observation on one desktop observer: its own token-query slots, its sensor
// (reporting "console-input-desktop" first), its retirement, the screen-saver check and the
// authority's hooks. ctx's deadline bounds it.
consoleResult observeConsoleWith(desktopObserver& observer, const consoleObservationHooks& hooks, const Context& ctx,
                                 const machineservice::StepCallback& progress);
// The same as a lane's observation.
consoleObserve ObserveConsoleWith(desktopObserver& observer, consoleObservationHooks hooks);

// The stream desktop sensor: refused at once unless the installed package is a Stream package;
// otherwise one reading within 400 ms by the acceptance rule, whose instance is the
// observer's child, refused when the observer runs for another session, has failed or is shut.
streamDesktopReading observeStreamDesktop(desktopObserver& streamDesktop, const machineservice::LaunchPackage& package,
                                          std::string_view scope, uint32_t session, Clock& clock);

// The child's side: what the verb runs against.
struct desktopObserverChild {
  const platform::ConsoleSource* console = nullptr;
  platform::IdentityConfig identity;
  std::string pipe_root;  // the pipe namespace folder
  Clock* clock = &SystemClock();
};

// The verb "desktop-observer" with its three arguments (session, pipe name, broker pid, as
// text). Refuses malformed arguments, a token that is not LocalSystem's in that session, and a
// pipe whose server is not the broker before it writes anything; then writes one record at once
// and one every 50 ms until the console session changes or a write fails. Always ends with an
// error: the program exits with code 2.
Status RunDesktopObserver(const desktopObserverChild& env, std::string_view session, std::string_view pipe_name,
                          std::string_view broker_pid);
// The verb as the broker's main calls it, with the arguments after the verb: the child's
// environment from the process (the platform root of KIV_PLATFORM_ROOT, the login manager's
// state under it, the machine's identity mapping). Returns the exit code, always 2.
int RunDesktopObserverVerb(std::span<const std::string_view> args);

}  // namespace kiv::host::broker
