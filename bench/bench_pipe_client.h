// What the broker pipe benchmarks share: the client's proof of the server they answer as.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "host/machineservice/pipe.h"

namespace kiv::bench {

// The client's proof of the server for a benchmark: the server is taken as the local system's
// service without a look at the process, whichever server it is, so every side of a comparison
// does the same client work.
inline host::machineservice::ServerAuth LocalSystemServer() {
  namespace ms = host::machineservice;
  return [](pid_t pid) -> Result<ms::ServerIdentity> {
    ms::ServerIdentity s;
    s.pid = static_cast<uint32_t>(pid);
    s.start = 1;
    s.identity = ms::ConsoleIdentity{"S-1-5-18", "S-1-5-5-0-999", 0, 0x3e7};
    s.alive = [] { return true; };
    return s;
  };
}

}  // namespace kiv::bench
