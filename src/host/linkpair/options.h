// What a caller other than the command line adds to one pairing: a lent serving runtime, the
// machine pairing's approval transport and fences, the window's latest end, the custody check
// of the state folder, where console text goes and how the console input is closed.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/pairing/accessrecords.h"

namespace kiv::host::linkruntime {
class servingPairRuntime;
}

namespace kiv::host::linkpair {

struct pairOptions {
  linkruntime::servingPairRuntime* runtime = nullptr;  // lent for this pairing, or none
  bool machine = false;
  std::function<Status(const Context&, const p2p::pairing::AccessDeviceRequest&)> approve;
  std::function<Status(const Context&, const p2p::pairing::AccessDeviceRequest&, const std::function<Status()>& persist)>
      commit;
  std::function<Status(const std::function<Status()>&)> mutationFence;
  Time deadline;
  std::function<Status(const std::string& state_dir)> validateCustody;
  FILE* output = nullptr;  // standard output when none
  std::function<void()> inputCloser;
  std::function<void(std::string_view)> observeStage;
};

// A machine pairing needs its approval, commit and mutation fences, a deadline and the custody
// check.
inline bool MachineOptionsComplete(const pairOptions& o) {
  return !o.machine || (o.approve && o.commit && o.mutationFence && o.deadline != Time() && o.validateCustody);
}

}  // namespace kiv::host::linkpair
