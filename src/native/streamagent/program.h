// KIVHostStreamAgent as a program: from its command line to the end of its serving loop.
//
//   KIVHostStreamAgent --agent-pipe \\.\pipe\KIVHost.Service.Stream.Agent.<nonce>
//                      --broker <pid>:<start, hex> --nonce <nonce>
//
// At start the process is made not dumpable with no core limit, then the command line is
// checked; only then is the pipe opened. The pipe's server must be the running KIVHostBroker
// service (LocalSystem, its own process), the very process instance the command line names,
// whose image is KIVHostBroker.exe beside this program, and the pipe's socket must be LocalSystem's
// alone. The agent thread then takes the bootstrap record and the section attached to it (which
// never reaches the process while it is dumpable), runs the launch checks (its own token, its job,
// its session, the section and the placed fence, the desktops), binds the input desktop's
// display, takes a first frame and writes the ready record, and serves the pipe.
//
// Exit code 0 only after a served stop and a clean final clean-up; 2 on every other end. The
// platform root is KIV_PLATFORM_ROOT's: the pipe namespace, the service records, the console's
// login state and bus, the desktops record, the registry and the event log all lie under it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/clock/clock.h"

namespace kiv::native::streamagent {

inline constexpr std::string_view kAgentProgramFile = "KIVHostStreamAgent.exe";

// Called just before each launch check with the check's number, and as a currentness check reaches
// each of its steps with the step's (21-35): where a test changes the machine between two checks,
// or two steps, as it may change on its own.
using LaunchCheckHook = std::function<void(uint32_t check)>;

// The whole program; args are the arguments after the program name. Its timing (the serving
// loop's, the trace's and the statistics' windows) is on clock.
int RunStreamAgent(std::span<const std::string_view> args, LaunchCheckHook before_check = {},
                   Clock& clock = SystemClock());

}  // namespace kiv::native::streamagent
