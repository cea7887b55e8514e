// kiv-link-client's command line: one command and its operand, with the options anywhere among
// them ("--name value" or "--name=value").
//
//   kiv-link-client [--folder DIR] [--data DIR] pair CODE [--label NAME]
//   kiv-link-client [--folder DIR] [--data DIR] list
//   kiv-link-client [--folder DIR] [--data DIR] connect HOST [--target vnc|rdp]
//   kiv-link-client [--folder DIR] [--data DIR] forget HOST
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace kiv::cmd::linkclient {

enum class Command { kPair, kList, kConnect, kForget };

// The development host's folder scripts/run-host uses when it is given none.
inline constexpr std::string_view kDefaultFolder = "/var/lib/kiv-dev";

struct Arguments {
  Command command = Command::kList;
  std::string operand;               // pair's code, connect's and forget's host
  std::string target = "vnc";        // connect's target
  std::string folder{kDefaultFolder};  // the run-host folder: its link/ files are read
  std::string data;                  // this device's data folder; empty: the default one
  std::string label;                 // pair's device label; empty: the machine's name
};

// The usage text, several lines, ending in a newline.
std::string_view Usage();

// The arguments after the program's name. A refusal's text says what is wrong in one line.
Result<Arguments> ParseArguments(const std::vector<std::string>& args);

}  // namespace kiv::cmd::linkclient
