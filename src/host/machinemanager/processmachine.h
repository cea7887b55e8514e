// The machine as this process meets it: the installed package opened under the build's
// publisher pins with its shared lifetime lock, the service manager's proof of the broker and
// of the link runtime, the pipe namespace and the local application data of the platform roots,
// and event 606 written under "KIVHostPreview".
#pragma once

#include <memory>

#include "base/context/context.h"
#include "base/error/error.h"
#include "host/machinemanager/manager.h"
#include "host/machinemanager/pairing.h"

namespace kiv::host::machinemanager {

class ProcessMachine {
 public:
  virtual ~ProcessMachine() = default;
  // The machine; lives as long as this object.
  virtual const MachineSystem& system() const = 0;
  // The failure report of standby pairings (event 606, rate-limited).
  virtual std::function<void(const Error&)> PairFailureReport() const = 0;
};

// The lifetime context is the manager lifetime context (cancelled once, when quitting begins).
Result<std::unique_ptr<ProcessMachine>> NewProcessMachine(const Context& lifetime);

}  // namespace kiv::host::machinemanager
