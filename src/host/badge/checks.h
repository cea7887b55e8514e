// The badge program's own checks: its command line, its own token, the console facts of the
// Session detail against the broker's readiness deadline, and whether a status reply is current.
// Each refusal is an IPC failure naming its check (ipcfailure.h) over the shared refusal.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "host/machineservice/consoleobservation.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/publicdetail.h"
#include "host/machineservice/roles.h"
#include "platform/identity/identity.h"

namespace kiv::host::badge {

inline constexpr std::string_view kSessionPipePrefix = "\\\\.\\pipe\\KIVHost.Service.Session.";
inline constexpr std::string_view kAdministratorsSID = "S-1-5-32-544";
// The farthest the broker's readiness deadline may lie ahead, in milliseconds.
inline constexpr uint64_t kMaxReadinessMS = 90'000;

// argv without the program's own path: exactly "--session-pipe" and a name that begins with
// the Session pipe prefix ("session-arguments" otherwise). Gives the pipe name.
Result<std::string> CheckSessionArguments(std::span<const std::string> args);

// The program's own identity from its token, refused when the identity cannot be read, is not
// valid, the token is elevated or the Administrators group is enabled in it (a filtered token,
// where the group is deny-only, passes).
Result<machineservice::ConsoleIdentity> OwnConsoleIdentity(const platform::TokenFacts& token);

// The console facts the broker put in a detail's Console member; refused unless it holds an
// identity with all four members and the two flags.
Result<machineservice::ConsoleFacts> ConsoleOfDetail(const machineservice::PublicDetail& detail);

// The re-check of the console after connecting ("session-console-recheck"): the hello's mode is
// native RDP, Stream or local VNC; the detail's console identity is the own one in all four
// members and marked usable; the readiness deadline is later than now_ms and at most 90,000 ms
// away (both in milliseconds of the broker's tick).
Status ConsoleRecheck(const machineservice::Frame& hello, const machineservice::PublicDetail& detail,
                      const machineservice::ConsoleIdentity& own, uint64_t now_ms);

// A status reply is current when its epoch, mode and generation are the Session hello's, the
// authority is not denied (bit 0 of its flags) and its body's console is the own identity,
// certain and usable. Refused otherwise.
Status CurrentStatus(const machineservice::Frame& reply, const machineservice::PublicDetail& body,
                     const machineservice::Frame& hello, const machineservice::ConsoleIdentity& own);

}  // namespace kiv::host::badge
