// The service secret policy of a process that hosts Stream sessions.
//
// CheckServiceSecretPolicy removes from the environment every variable whose upper-cased name is
// "SSLKEYLOGFILE" or begins with "WLOG_", "WINPR_", "FREERDP_", "OPENSSL_" or "KIV_" (a key log
// or a library's debug switch must not reach what the process or its children do with session
// keys). Before that it withholds the process's memory (no core file, no attaching by the
// account's other processes), and after it reads the machine's dump and debugger settings for the
// protected programs in both registry views (dumppolicy.h); when the memory could not be withheld
// or those settings expose the programs or cannot be read, it writes one log line and goes on. It
// never fails.
//
// The "KIV_" variables include ones the process itself needs: the platform root, the service
// control channel, the input-trace gate. So:
//   - the work runs once per process, at the first call; every later call returns at once;
//   - the first call belongs at the start of the program, before any thread starts (unsetenv
//     is not safe beside another thread's getenv);
//   - each value the process needs is read before the scrub: the scrub keeps a copy of every
//     variable it removes, and StartupValue gives it afterwards (before the scrub it reads the
//     environment as it is);
//   - a value a child needs (the platform root) is passed to it explicitly, in an environment
//     built for the child or as an argument, never through the scrubbed environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kiv::host::streamtarget {

// Whether a variable's name is one the scrub removes (compared upper-cased).
bool ScrubbedVariable(std::string_view name);

// The machine's dump and debugger policy as it bears on this process: exposed when the process
// may be dumped or traced by another process of its account (its dumpable flag set), or when the
// system lets any process trace any other of its account (Yama's scope 0, or no Yama). An
// unreadable policy counts as exposed.
struct DumpPolicy {
  bool readable = false;
  bool exposed = true;
};
DumpPolicy ReadDumpPolicy();

inline constexpr std::string_view kDumpExposureLine =
    "KIV Host: machine dump/debugger exposure or unreadable diagnostic policy; hosting continues";

// See above. `log` receives the exposure line (standard error when absent).
Status CheckServiceSecretPolicy(const std::function<void(std::string_view)>& log = nullptr);

// The value of an environment variable as the process started with it: the scrub's copy once the
// scrub ran, the environment itself before.
std::optional<std::string> StartupValue(std::string_view name);

}  // namespace kiv::host::streamtarget
