// The machine-pair command as a process of the console user's session runs it: the installed
// package, the broker's Control pipe and the service's Import pipe (each server proved by the
// service manager's record to be the package's service), the source grant, and the host
// manager's command pipe read as lines.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/durable/durable.h"
#include "base/error/error.h"
#include "host/custody/custody.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/pipeidentity.h"
#include "platform/console/console.h"
#include "platform/service/service.h"
#include "host/linkruntime/machinepair.h"

namespace kiv::host::linkruntime {

inline constexpr std::string_view kControlPipeName = "\\\\.\\pipe\\KIVHost.Service.Control.v1";

// The host manager's command pipe as lines of at most `limit` bytes (the line feed not counted).
// The descriptor stays the caller's. Close ends a Next in progress and every later one, from
// any thread.
class CommandLines {
 public:
  CommandLines(int fd, size_t limit);
  ~CommandLines();
  CommandLines(const CommandLines&) = delete;
  CommandLines& operator=(const CommandLines&) = delete;

  // The next line without its line feed. Fails at the end of input (a last line without its
  // line feed included), on a read error, for a line longer than the limit, and once closed.
  Result<std::string> Next();
  void Close();

 private:
  int fd_;
  size_t limit_;
  durable::UniqueFd wake_;
  std::atomic<bool> closed_{false};
  std::mutex read_mu_;
  std::string buffer_;
};

// What the command's process checks its servers against: the process roots, the service
// manager's records and accounts, the publisher profile of the build.
struct PairSourceConfig {
  host::custody::Environment env;
  std::string service_records;
  Clock* clock = &SystemClock();
};
Result<PairSourceConfig> ProcessPairSourceConfig();

// The objects the command's environment refers to; they outlive the command's run.
class PairSourceSystem {
 public:
  explicit PairSourceSystem(PairSourceConfig config);
  PairSourceSystem(const PairSourceSystem&) = delete;
  PairSourceSystem& operator=(const PairSourceSystem&) = delete;

  // The command's environment over this system: the package opened (no lifetime lock) at the
  // package step and kept for the run, the source grant over the login manager's console, a
  // fresh Control pipe connection per request, the Import pipe proved as the package's RUZOzar.
  // Publishing and the command pipe are the caller's to fill.
  MachinePairEnv Env();

 private:
  PairSourceConfig config_;
  platform::FileServiceManager services_;
  host::machineservice::KernelTokenSource tokens_;
  host::machineservice::TokenPipeIdentity pipe_identity_;
  platform::LogindConsole console_;
  std::optional<host::custody::Package> package_;
};

}  // namespace kiv::host::linkruntime
