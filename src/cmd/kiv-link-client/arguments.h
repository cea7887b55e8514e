// kiv-link-client's command line: one command and its operand, with the options anywhere among
// them ("--name value" or "--name=value").
//
//   kiv-link-client [--folder DIR] [--data DIR] pair CODE [--label NAME]
//   kiv-link-client [--folder DIR] [--data DIR] list
//   kiv-link-client [--folder DIR] [--data DIR] connect HOST [--target vnc|rdp]
//   kiv-link-client [--folder DIR] [--data DIR] forget HOST
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace kiv::cmd::linkclient {

enum class Command { kPair, kList, kConnect, kForget };

// The development host's folder scripts/run-host uses when it is given none.
inline constexpr std::string_view kDefaultFolder = "/var/lib/kiv-dev";
// The host manager's folder scripts/kiv-connect (scripts/run-host-manager) uses when it is given
// none, below the home of the user it runs as; started as root itself it runs as the account
// kiv-host-manager, whose home is kHostManagerAccountHome.
inline constexpr std::string_view kHostManagerFolder = ".local/share/kiv-host-manager";
inline constexpr std::string_view kHostManagerAccountHome = "/var/lib/kiv-host-manager";

struct Arguments {
  Command command = Command::kList;
  std::string operand;               // pair's code, connect's and forget's host
  std::string target;                // connect's target; empty: the host's one target, else vnc
  std::string folder;                // the host's folder, its link/ files read; empty: ResolveFolder's
  std::string data;                  // this device's data folder; empty: the default one
  std::string label;                 // pair's device label; empty: the machine's name
};

// The usage text, several lines, ending in a newline.
std::string_view Usage();

// The arguments after the program's name. A refusal's text says what is wrong in one line.
Result<Arguments> ParseArguments(const std::vector<std::string>& args);

// The host folder a command reads: the one given, else the first of the user's host manager
// folder (~/.local/share/kiv-host-manager, `home` being the user's home), the kiv-host-manager
// account's and scripts/run-host's (/var/lib/kiv-dev) whose link files are there (`has_link`
// says so of a folder). None found: a refusal naming the folders looked in.
Result<std::string> ResolveFolder(const std::string& given, const std::string& home,
                                  const std::function<bool(const std::string&)>& has_link);

}  // namespace kiv::cmd::linkclient
