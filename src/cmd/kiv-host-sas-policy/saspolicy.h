// KIVHostSASPolicy: asks the broker to set up, or to undo, the machine's software secure
// attention sequence policy, and reports the outcome in one line. It decides nothing itself:
// the broker performs the change under its own rules (physical local approval, sharing off).
//
//   KIVHostSASPolicy.exe setup|undo
//
// Exit code 0 after the success line (standard output); 2 after the usage or the refusal line
// (standard error). Every failure gives the same refusal line; its cause is not shown.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/machineservice/pipe.h"

namespace kiv::cmd::saspolicy {

inline constexpr std::string_view kUsage =
    "Usage: KIVHostSASPolicy.exe setup|undo (physical local approval; Host must be OFF)";
inline constexpr std::string_view kRefused =
    "Service SAS policy setup/undo refused or incomplete; no remote approval is accepted.";
inline constexpr std::string_view kDone =
    "Service SAS policy action completed; existing effective 1/3 was preserved or the physically approved "
    "conditional change completed.";
inline constexpr std::string_view kControlPipe = "\\\\.\\pipe\\KIVHost.Service.Control.v1";
inline constexpr host::machineservice::Operation kOpSASPolicySetup = 44;
inline constexpr host::machineservice::Operation kOpSASPolicyUndo = 45;
inline constexpr Duration kRequestLimit = std::chrono::seconds(40);

// What a run takes from the machine.
struct SASPolicyMachine {
  // Opens the installed package ("installed.json") and takes its lifetime lock, shared and
  // without waiting; gives what closes it again.
  std::function<Result<std::function<void()>>()> open_package;
  // Connects to the Control pipe as a machine client of the open package: its server proven the
  // package's broker service, its hello valid.
  std::function<Result<std::unique_ptr<host::machineservice::Client>>(const Context&)> connect;
  Clock* clock = &SystemClock();
};

// One request (44 to set up, 45 to undo; mode 0, an empty public detail) and its reply, the
// package held throughout; the client and then the package closed on every path.
Status MachineSASPolicyConfiguration(const Context& ctx, bool undo, const SASPolicyMachine& machine);

// The whole program; args are the arguments after the program name.
int RunSASPolicy(std::span<const std::string_view> args, const SASPolicyMachine& machine, std::FILE* out,
                 std::FILE* err);

}  // namespace kiv::cmd::saspolicy
