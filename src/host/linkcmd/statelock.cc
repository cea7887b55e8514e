#include "host/linkcmd/statelock.h"

#include "p2p/linkcompose/v3.h"

namespace kiv::host::linkcmd {

Result<std::unique_ptr<CommandStateLock>> CommandStateLock::Take(const std::string& state_dir,
                                                                 const PrepareStateDirFunc& prepare) {
  if (!prepare) return Fail(p2p::linkcompose::ErrV3Refusal());
  Result<std::shared_ptr<p2p::hostactivation::windowsFileBackend>> backend = prepare(state_dir);
  if (!backend) return Fail(backend.error());
  if (!*backend) return Fail(p2p::linkcompose::ErrV3Refusal());
  Result<std::shared_ptr<p2p::hostactivation::RuntimeLease>> lease =
      p2p::linkcompose::acquireCommandRuntimeLock(*backend, state_dir);
  if (!lease) return Fail(lease.error());
  return std::unique_ptr<CommandStateLock>(new CommandStateLock(std::move(*backend), std::move(*lease)));
}

}  // namespace kiv::host::linkcmd
