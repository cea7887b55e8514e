#include "p2p/linkcmd/machinepair.h"

#include <memory>
#include <optional>
#include <string>

#include "p2p/machineruntime/machinepair.h"
#include "p2p/machineruntime/pairsource.h"
#include "p2p/preview/preview.h"

namespace kiv::p2p::linkcmd {

Status MachinePairCommand(const Context& ctx, const std::vector<std::string>& args) {
  // A machine whose roots or service records cannot be read fails at the package step, after
  // the arguments are judged.
  Result<machineruntime::PairSourceConfig> config = machineruntime::ProcessPairSourceConfig();
  std::optional<machineruntime::PairSourceSystem> system;
  machineruntime::MachinePairEnv env;
  if (config) {
    system.emplace(std::move(*config));
    env = system->Env();
  } else {
    env.package_scope = [&config]() -> Result<std::string> { return Fail(config.error()); };
  }
  if (preview::CurrentPublisher()) {
    env.publish = [](host::preview::Record r) { return preview::publishPreview(r); };
  }
  std::unique_ptr<machineruntime::CommandLines> lines;
  if (preview::CommandPipe() >= 0) {
    lines = std::make_unique<machineruntime::CommandLines>(preview::CommandPipe(), machineruntime::kAnswerLineLimit);
    env.read_line = [&lines] { return lines->Next(); };
    env.close_command_pipe = [&lines] { lines->Close(); };
  }
  return machineruntime::cmdMachinePair(ctx, args, env).result;
}

bool InvitationExpired(const Status& result) {
  return machineruntime::MachinePairExitCode(result) == machineruntime::kMachinePairExpired;
}

}  // namespace kiv::p2p::linkcmd
