#include "host/linkcmd/service.h"

#include <cstdio>
#include <string_view>

#include "host/linkpair/pair.h"
#include "host/linkruntime/servicechecks.h"

namespace kiv::host::linkcmd {

int ServiceCommand(const std::vector<std::string>& args, const EntryIo& io) {
  // The refusal line goes to the event log, or to standard error when that is unavailable.
  FILE* err = io.err;
  // A machine pairing on the service's Import pipe runs the console pairing ceremony with the
  // machine options.
  Status ran = linkruntime::RunServiceCommand(
      args,
      [err](std::string_view line) {
        std::fprintf(err, "%.*s\n", static_cast<int>(line.size()), line.data());
        std::fflush(err);
      },
      linkpair::PairMachineCeremony);
  return ran ? 0 : 2;
}

}  // namespace kiv::host::linkcmd
