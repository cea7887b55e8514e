// The checks both native helpers (the stream agent, the secure notice) make of the broker, the
// console and themselves, on this machine's records under the platform root:
//   - VerifyBrokerPipe: the pipe's server is the running KIVHostBroker service (LocalSystem, a
//     process of its own, starting or running), the very process instance the command line
//     names, in session 0, whose image is "KIVHostBroker.exe" beside this program (named
//     exactly), and the pipe's socket is LocalSystem's alone;
//   - BrokerCurrent (steps 21, 22), ConsoleSessionCurrent (23-28), InputDesktopCurrent (29-34);
//   - CheckOwnToken: the restricted helper token in the session.
// A check that fails leaves the step it reached in CheckStep(), the calling thread's own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "native/streamagent/args.h"
#include "platform/console/console.h"
#include "platform/identity/identity.h"
#include "platform/pipe/pipe.h"
#include "platform/process/process.h"
#include "platform/roots/roots.h"
#include "platform/service/service.h"

namespace kiv::native::streamagent {

inline constexpr std::string_view kBrokerProgramFile = "KIVHostBroker.exe";
inline constexpr std::string_view kBrokerServiceName = "KIVHostBroker";

// The step number the last check of this thread reached; 0 after one that held.
uint32_t& CheckStep();

// The restricted-token check's rules over a token read from the kernel.
bool TokenRulesHold(const platform::TokenFacts& token, uint32_t session);
// The token of a process as the check reads it: for a restricted helper (every capability gone,
// no_new_privs, securebits locked), each group outside the helper's context set becomes
// deny-only, as the groups a restricted token disabled; any other process keeps its token.
platform::TokenFacts AgentTokenOf(platform::TokenFacts token, bool restricted_helper);

class HelperChecks {
 public:
  HelperChecks(const platform::Roots& roots, HelperArgs args);

  // Opens the pipe the command line names (its socket under the pipe namespace).
  bool OpenPipe();
  bool VerifyBrokerPipe();
  bool BrokerCurrent();
  bool ConsoleSessionCurrent(uint32_t session);
  // desktop_kind: 1 "Default", 2 "Winlogon".
  bool InputDesktopCurrent(uint32_t session, uint32_t desktop_kind);
  bool CheckOwnToken(uint32_t session);
  void ClosePipe();
  // Called with each step number as a check reaches it, before the step runs (a test's
  // rendezvous, as with the launch checks).
  void SetStepHook(std::function<void(uint32_t step)> hook) { step_hook_ = std::move(hook); }

  platform::PipeHandle& pipe() { return *pipe_; }
  const HelperArgs& args() const { return args_; }
  const platform::Roots& roots() const { return roots_; }
  // The OS error of the step the last check failed at: 0 when it failed without one (or held).
  uint32_t os_error() const { return os_error_; }
  // The desktops record's path.
  std::string DesktopsPath() const;

 private:
  const platform::Roots& roots_;
  HelperArgs args_;
  platform::FileServiceManager services_;
  platform::LogindConsole console_;
  std::string pipe_path_;
  std::unique_ptr<platform::PipeHandle> pipe_;
  std::optional<platform::Process> broker_;
  // The console observation.
  bool observed_ = false;
  uint64_t logon_time_ = 0;
  uint32_t os_error_ = 0;
  std::function<void(uint32_t step)> step_hook_;

  void Step(uint32_t step);
};

}  // namespace kiv::native::streamagent
