// The subcommands' flag parsing, after the command line's usual rules: "-name value",
// "--name value", "-name=value", "--name=value"; a bool flag alone is true and takes a value only
// after "="; the first word that is no flag ends the flags, as does "--". "-h", "-help" and
// "--help" print "Usage of <set>:" and are reported as ErrHelpRequested.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace kiv::host::linkcmd {

// "flag: help requested".
const Error& ErrHelpRequested();

struct Flag {
  std::string name;
  std::string* text = nullptr;  // a text flag: its last value
  bool* boolean = nullptr;      // a bool flag
  int* count = nullptr;         // optional: how often the flag was given
};

// Failures: "flag provided but not defined: -<name>", "flag needs an argument: -<name>",
// "invalid boolean value <quoted> for -<name>: parse error", ErrHelpRequested.
Status ParseFlagSet(std::string_view set, const std::vector<std::string>& words, const std::vector<Flag>& flags,
                    FILE* err);
// The same; `rest`, when given, receives the words after the flags ("--" itself left out).
Status ParseFlagSet(std::string_view set, const std::vector<std::string>& words, const std::vector<Flag>& flags,
                    FILE* err, std::vector<std::string>* rest);

}  // namespace kiv::host::linkcmd
