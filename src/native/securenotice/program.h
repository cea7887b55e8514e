// KIVHostSecureNotice as a program:
//
//   KIVHostSecureNotice --notice-pipe \\.\pipe\KIVHost.Service.Notice.<nonce>
//                       --broker <pid>:<start, hex> --nonce <nonce>
//
// At start the process is made not dumpable with no core limit, then the command line is
// checked; only then is the pipe opened, and its server proven the broker as the stream agent
// proves it (native/streamagent/helperchecks.h). The notice thread then runs one episode on the
// secure display (episode.h): its requests checked, the notice's exposure probe, its job, the
// console on the secure desktop ("Winlogon") and its own token, the banner shown and proven
// request by request. Every end is exit code 2.
#pragma once

#include <span>
#include <string_view>

namespace kiv::native::securenotice {

inline constexpr std::string_view kNoticeProgramFile = "KIVHostSecureNotice.exe";
inline constexpr std::string_view kNoticePipeOption = "--notice-pipe";
inline constexpr std::string_view kNoticePipePrefix = "\\\\.\\pipe\\KIVHost.Service.Notice.";

// The whole program; args are the arguments after the program name.
int RunSecureNotice(std::span<const std::string_view> args);

}  // namespace kiv::native::securenotice
