// The restricted helper token and the launch thread.
//
// The broker's native helpers (the stream agent, the secure notice) run as LocalSystem in a
// console session and yet hold no power beyond that identity. Here that is a process:
//   - with uid 0 (real, effective, saved) and gid 0, and no supplementary group: the only groups
//     it holds are those of its identity (Everyone, the session's, Users, its logon), never one
//     of the machine's gids, which stand for groups outside the helper's context;
//   - with every capability gone from its effective, permitted, inheritable, ambient and bounding
//     sets, its securebits locked and no_new_privs set (Spawn's drop_all_capabilities), so that
//     neither uid 0, nor a set-uid image, nor file capabilities give it anything back. Whatever
//     the identity of uid 0 grants by privilege (administration, the launch rights) it cannot
//     use: its Administrators group is deny-only, and it keeps only SeChangeNotifyPrivilege;
//   - in the session's cgroup (its session), inside a job limited to one active process.
// IsRestrictedHelper tells such a process from its kernel facts. Locked securebits are not among
// the facts the kernel shows of another process; the helper sees its own (PR_GET_SECUREBITS),
// and drop_all_capabilities locks them before it empties the sets.
//
// The token rules that have no meaning here are constants, in this one place: every helper
// token has system integrity (uid 0 always does), no UIAccess and is not sandbox-inert.
//
// The launch thread: a start as another session's LocalSystem needs the launch rights
// (CAP_SYS_ADMIN for SeTcbPrivilege, CAP_SETUID for SeAssignPrimaryTokenPrivilege, CAP_SETGID
// for SeIncreaseQuotaPrivilege). Capabilities belong to threads, so OnLaunchThread raises
// exactly those on a thread of its own for the one step, and lowers them again after; no other
// thread ever holds them in its effective set. A thread whose rights cannot be lowered again
// ends the process with exit code 70.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error/error.h"
#include "platform/process/process.h"

namespace kiv::platform {

inline constexpr std::string_view kHelperIntegritySID = "S-1-16-16384";  // system integrity
inline constexpr uint32_t kHelperUIAccess = 0;
inline constexpr uint32_t kHelperSandboxInert = 0;

inline constexpr int kLaunchThreadFailedExitCode = 70;

// uid 0 throughout, gid 0 throughout, no supplementary group, every capability set empty
// (effective, permitted, inheritable, ambient, bounding) and no_new_privs.
bool IsRestrictedHelper(const ProcessFacts& facts);

// The capabilities the launch thread raises: CAP_SYS_ADMIN, CAP_SETUID, CAP_SETGID.
uint64_t LaunchCapabilities();

// Runs step on a new thread whose effective set is raised by LaunchCapabilities for the step
// only. The thread could not be prepared (a launch right not permitted, the raise refused):
// kErrorPrivilegeNotHeld, and the step never runs. Otherwise the step's own result. Lowering
// the rights again is proved by reading them back; a failure ends the process with exit code 70.
Status OnLaunchThread(const std::function<Status()>& step);

}  // namespace kiv::platform
