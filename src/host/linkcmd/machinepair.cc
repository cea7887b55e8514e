#include "host/linkcmd/machinepair.h"

#include <memory>
#include <optional>
#include <string>

#include "host/linkruntime/machinepair.h"
#include "host/linkruntime/pairsource.h"
#include "host/linkpreview/preview.h"

namespace kiv::host::linkcmd {

Status MachinePairCommand(const Context& ctx, const std::vector<std::string>& args) {
  // A machine whose roots or service records cannot be read fails at the package step, after
  // the arguments are judged.
  Result<linkruntime::PairSourceConfig> config = linkruntime::ProcessPairSourceConfig();
  std::optional<linkruntime::PairSourceSystem> system;
  linkruntime::MachinePairEnv env;
  if (config) {
    system.emplace(std::move(*config));
    env = system->Env();
  } else {
    env.package_scope = [&config]() -> Result<std::string> { return Fail(config.error()); };
  }
  if (linkpreview::CurrentPublisher()) {
    env.publish = [](host::preview::Record r) { return linkpreview::publishPreview(r); };
  }
  std::unique_ptr<linkruntime::CommandLines> lines;
  if (linkpreview::CommandPipe() >= 0) {
    lines = std::make_unique<linkruntime::CommandLines>(linkpreview::CommandPipe(), linkruntime::kAnswerLineLimit);
    env.read_line = [&lines] { return lines->Next(); };
    env.close_command_pipe = [&lines] { lines->Close(); };
  }
  return linkruntime::cmdMachinePair(ctx, args, env).result;
}

bool InvitationExpired(const Status& result) {
  return linkruntime::MachinePairExitCode(result) == linkruntime::kMachinePairExpired;
}

}  // namespace kiv::host::linkcmd
