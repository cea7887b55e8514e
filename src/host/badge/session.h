// The badge program's entry up to its application loop: the command line, the installed package,
// the own token, the Session connection with the detail that follows its hello, and the re-check
// of the console facts against the broker's readiness deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "host/machineservice/pipe.h"
#include "host/machineservice/publicdetail.h"
#include "host/machineservice/roles.h"
#include "platform/identity/identity.h"

namespace kiv::host::badge {

// A connected Session client and the detail body that followed its hello.
struct SessionConnection {
  std::unique_ptr<machineservice::Client> client;
  machineservice::PublicDetail detail;
};

// Connects (reading and checking the server's hello), then reads the detail that follows the
// hello. On any failure the client is closed and the error returned.
Result<SessionConnection> NewSessionClientContext(const Context& ctx, const machineservice::PipeEnvironment& env,
                                                  std::string_view name, machineservice::ServerAuth auth);

// What the entry needs of the machine, so that each step can be shown failing.
struct EntryDeps {
  // Opens the installed package ("session-package"); the package is the caller's to close.
  std::function<Status()> open_package;
  // Opens and reads the own token ("session-token-open" when it cannot be opened).
  std::function<Result<platform::TokenFacts>()> own_token;
  // Connects to the Session pipe of that name under the run context.
  std::function<Result<SessionConnection>(const Context& run, std::string_view name)> connect;
  // Milliseconds of the machine-wide tick that the broker's deadlines count in.
  std::function<uint64_t()> now_ms;
};

// What the checked entry hands to the application.
struct SessionStart {
  std::string pipe_name;
  machineservice::ConsoleIdentity own;
  SessionConnection session;
  machineservice::Frame hello;  // the Session hello: the reference of every later check
  uint64_t readiness_left_ms = 0;
};

// Steps "session-arguments" to "session-console-recheck", in order; the first failure is
// returned as an IPC failure of the step it happened in.
Result<SessionStart> StartSession(std::span<const std::string> args, const Context& run, const EntryDeps& deps);

}  // namespace kiv::host::badge
