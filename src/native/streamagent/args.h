// The native helpers' command line: exactly six arguments,
//   <pipe option> <pipe name> --broker <pid>:<creation time> --nonce <32 hex digits>
// where the pipe name is a fixed prefix and 32 lower-case hexadecimal digits, the PID a
// decimal number from 1 to 4,294,967,295, the creation time hexadecimal from 1 to 2^64 − 2 (each
// number consumed to its end, without a sign), and the nonce the pipe name's last 32 digits
// again, not all "0". Anything else is refused before anything is opened.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "native/streamagent/record.h"

namespace kiv::native::streamagent {

inline constexpr std::string_view kAgentPipeOption = "--agent-pipe";
inline constexpr std::string_view kAgentPipePrefix = "\\\\.\\pipe\\KIVHost.Service.Stream.Agent.";

struct HelperArgs {
  std::string pipe_name;
  uint32_t broker_pid = 0;
  uint64_t broker_creation = 0;  // FILETIME as one number
  Id16 nonce{};
};

// args: the arguments after the program name.
std::optional<HelperArgs> ParseHelperArgs(std::span<const std::string_view> args, std::string_view pipe_option,
                                          std::string_view pipe_prefix);

}  // namespace kiv::native::streamagent
