// KIVHostBroker: the machine's broker service, and the verbs its installers and operators run.
#include <string>
#include <vector>

#include "cmd/common/program.h"
#include "host/broker/core/programparts.h"
#include "host/broker/program/parts.h"

int main(int argc, char** argv) {
  if (auto stop = kiv::cmd::BeginProgram("KIVHostBroker")) return *stop;
  std::vector<std::string> args(argv + 1, argv + argc);
  return kiv::host::broker::BrokerMain(args, kiv::host::broker::ProcessProgramParts());
}
