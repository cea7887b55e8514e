#include "host/badge/session.h"

#include "host/badge/checks.h"
#include "host/machineservice/ipcfailure.h"

namespace kiv::host::badge {

using machineservice::IPCError;

Result<SessionConnection> NewSessionClientContext(const Context& ctx, const machineservice::PipeEnvironment& env,
                                                  std::string_view name, machineservice::ServerAuth auth) {
  auto client = machineservice::Client::NewClientContext(ctx, env, name, std::move(auth));
  if (!client) return Fail(client.error());
  auto detail = (*client)->ReadPublic();
  if (!detail) {
    (*client)->Close();
    return Fail(detail.error());
  }
  return SessionConnection{std::move(*client), std::move(*detail)};
}

Result<SessionStart> StartSession(std::span<const std::string> args, const Context& run, const EntryDeps& deps) {
  SessionStart start;
  auto pipe = CheckSessionArguments(args);
  if (!pipe) return Fail(pipe.error());
  start.pipe_name = *pipe;

  if (Status opened = deps.open_package(); !opened) return Fail(IPCError("session-package", opened.error()));

  auto token = deps.own_token();
  if (!token) return Fail(IPCError("session-token-open", token.error()));
  auto own = OwnConsoleIdentity(*token);
  if (!own) return Fail(own.error());
  start.own = *own;

  auto session = deps.connect(run, start.pipe_name);
  if (!session) return Fail(IPCError("session-client", session.error()));
  start.session = std::move(*session);

  start.hello = start.session.client->hello();
  const uint64_t now = deps.now_ms();
  if (Status fresh = ConsoleRecheck(start.hello, start.session.detail, start.own, now); !fresh) {
    start.session.client->Close();
    return Fail(fresh.error());
  }
  start.readiness_left_ms = start.session.detail.ReadinessDeadline - now;
  return start;
}

}  // namespace kiv::host::badge
