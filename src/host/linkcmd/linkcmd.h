// kiv-link's entry: the subcommand picked from the first word, the preview pipes set up from the
// arguments, the command context that ends on an interrupt or termination signal, and the
// outcome turned into an exit code and, where no host manager listens, a line on standard error.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"

namespace kiv::host::linkcmd {

// The usage text, one line feed after every line.
const std::string& UsageText();

// "KIV Ruri <short version> (<version>)" and a line feed.
std::string VersionLine();

// Where the entry writes and how it gets its command context: `command_context` runs once the
// preview arguments are set up (a real entry starts its signal watch there); `stop_signal` gives
// the number of the signal that ended that context, 0 while none did.
struct EntryIo {
  FILE* out = stdout;
  FILE* err = stderr;
  std::function<Context()> command_context;
  std::function<int()> stop_signal;
};

// The words after the program name; gives the exit code: 0 success, a help word, `version`;
// 2 no word, an unknown word, bad preview arguments, any subcommand error; 75 an expired
// machine-pair invitation; `owner`'s own code. A command that a stop signal ended (it returned,
// or failed with its context's cancellation) prints "kiv-link <word>: stopped (interrupt)" (or
// "termination request") where no host manager listens: `run` then exits 0, as serving that
// ends so does; any other command, which did not finish, 128 plus the signal's number.
int Entry(const std::vector<std::string>& words, const EntryIo& io);

// `host-id --state <folder>`: loads or creates <folder>/host.key and prints "hostId: <id>" and
// "hostPub: <base64 public key>". Failures: the flag parser's, "--state is required", the key
// file's.
Status cmdHostID(const Context& ctx, const std::vector<std::string>& words, FILE* out);

// The error of a subcommand this build does not carry.
const Error& ErrCommandUnavailable();

}  // namespace kiv::host::linkcmd
