#include "cmd/kiv-host-sas-policy/saspolicy.h"

#include <string>

#include "host/machineservice/publicdetail.h"
#include "host/machineservice/refusal.h"

namespace kiv::cmd::saspolicy {

namespace ms = host::machineservice;

Status MachineSASPolicyConfiguration(const Context& ctx, bool undo, const SASPolicyMachine& machine) {
  if (ctx.Err() || !machine.open_package || !machine.connect) return Fail(ms::ErrAuthorityRefused());
  Result<std::function<void()>> close_package = machine.open_package();
  if (!close_package) return Fail(close_package.error());
  Status result = [&]() -> Status {
    Result<std::unique_ptr<ms::Client>> client = machine.connect(ctx);
    if (!client) return Fail(client.error());
    ms::PublicExchange exchange;
    Status done = (*client)->Public(undo ? kOpSASPolicyUndo : kOpSASPolicySetup, 0, exchange);
    (*client)->Close();
    return done;
  }();
  if (*close_package) (*close_package)();
  return result;
}

namespace {

void Line(std::FILE* to, std::string_view text) {
  std::fprintf(to, "%s\n", std::string(text).c_str());
  std::fflush(to);
}

}  // namespace

int RunSASPolicy(std::span<const std::string_view> args, const SASPolicyMachine& machine, std::FILE* out,
                 std::FILE* err) {
  if (args.size() != 1 || (args[0] != "setup" && args[0] != "undo")) {
    Line(err, kUsage);
    return 2;
  }
  auto bounded = WithTimeout(Context::Background(*machine.clock), kRequestLimit);
  const Context& ctx = bounded.first;
  if (!MachineSASPolicyConfiguration(ctx, args[0] == "undo", machine)) {
    Line(err, kRefused);
    return 2;
  }
  Line(out, kDone);
  return 0;
}

}  // namespace kiv::cmd::saspolicy
