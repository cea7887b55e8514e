// Console observation: one record of who is at the physical console, whether that console is
// local, active and unlocked, and how sure the answer is. Reading the console user's token may
// hang, so it runs under a guard of two slots that bounds how many such reads are in flight.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "host/machineservice/roles.h"
#include "platform/console/console.h"
#include "platform/identity/identity.h"

namespace kiv::host::machineservice {

enum class DesktopClass : uint32_t {
  Unknown = 0,
  Default = 1,
  Secure = 2,
  SecureSaver = 3,
  AccessDenied = 4,
};
// "unknown", "default", "secure", "secure-saver", "access-denied".
std::string_view DesktopClassName(DesktopClass c);

struct ConsoleFacts {
  ConsoleIdentity Identity;
  bool Usable = false;
  bool Certain = false;
  DesktopClass Desktop = DesktopClass::Unknown;
  bool operator==(const ConsoleFacts&) const = default;
};

using StepCallback = std::function<void(std::string_view step)>;

// The guard of native calls that may hang: at most two in flight. A call keeps its slot until it
// returns, even when nobody waits for it any more; a late result is handed to `release`.
class NativeQueryGuard {
 public:
  NativeQueryGuard();
  // At most two attempts, each only before the deadline on ctx's clock; the first waits until
  // half the time left has passed, the second until the deadline. No free slot stops at once.
  // A result before the deadline is returned as it is; none is ErrAuthorityRefused. A stopped
  // context ends the wait with its error.
  Result<platform::TokenFacts> Query(const Context& ctx, MonoTime deadline,
                                     std::function<Result<platform::TokenFacts>()> call,
                                     std::function<void(platform::TokenFacts)> release,
                                     const std::function<void()>& retry);
  // Slots in use now (for tests and diagnostics).
  int InFlight() const;

 private:
  struct Slots {
    std::array<std::atomic<bool>, 2> slot{};
  };
  std::shared_ptr<Slots> slots_;
};

class ConsoleTokenQueries {
 public:
  explicit ConsoleTokenQueries(const platform::ConsoleSource& source) : source_(source) {}
  // One observation, bounded by ctx's deadline (required). Failures are IPC failures with the
  // check of the failing step and zero facts: "console-session", "console-protocol",
  // "console-state", "console-user", "console-lock-state", "console-user-token",
  // "console-token-identity". Desktop is never set here.
  Result<ConsoleFacts> Observe(const Context& ctx, const StepCallback& trace);
  NativeQueryGuard& guard() { return guard_; }

 private:
  const platform::ConsoleSource& source_;
  NativeQueryGuard guard_;
};

// Scoped service privileges. The privileges are the capabilities of platform/identity; they
// are raised on the calling thread only (capabilities are per thread), never for the process,
// and leaving restores the thread's earlier set. Failures are IPC failures: "privilege-open"
// (the thread is already inside a scope, or the process is not LocalSystem), "privilege-lookup"
// (a name that stands for no capability), "privilege-enable" (a capability the process does not
// hold, or the change failed). A thread that cannot restore its set ends the process with exit
// code 70.
using LeavePrivileges = std::function<void()>;
Result<LeavePrivileges> enterScopedBrokerPrivileges(const std::vector<std::string>& privileges);
// The same for "SeTcbPrivilege" alone.
Result<LeavePrivileges> enterConsolePrivileges();
// Runs work between entering and leaving (on the calling thread, which a C++ thread already is
// pinned to). A failure to enter is returned; else the work's result.
Status withConsolePrivileges(const std::function<Result<LeavePrivileges>()>& enter, const std::function<Status()>& work);

// The class of the input desktop; never fails (denial is AccessDenied, failure Unknown).
DesktopClass ObserveInputDesktop(const platform::ConsoleSource& source);

// Accepts only an ordinary interactive user token: unrestricted, with a valid integrity label,
// without LocalSystem enabled, and either medium without Administrators enabled or high with it.
Status InteractiveConsoleToken(const platform::TokenFacts& token);

}  // namespace kiv::host::machineservice
