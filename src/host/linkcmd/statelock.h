// A command's hold on its state folder: the folder prepared for activation and its runtime lock
// taken, released when the hold ends, on every way out of the command.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error/error.h"
#include "p2p/hostactivation/backend.h"
#include "p2p/hostactivation/runtime_lease.h"

namespace kiv::host::linkcmd {

using PrepareStateDirFunc =
    std::function<Result<std::shared_ptr<p2p::hostactivation::windowsFileBackend>>(const std::string& state_dir)>;

class CommandStateLock {
 public:
  // The preparation's error unchanged, the v3 refusal for a folder without a usable backend,
  // "host-running: %w" when the lock is held elsewhere.
  static Result<std::unique_ptr<CommandStateLock>> Take(const std::string& state_dir,
                                                        const PrepareStateDirFunc& prepare);
  ~CommandStateLock() { lease_->Release(); }
  CommandStateLock(const CommandStateLock&) = delete;
  CommandStateLock& operator=(const CommandStateLock&) = delete;

  const std::shared_ptr<p2p::hostactivation::windowsFileBackend>& backend() const { return backend_; }
  p2p::hostactivation::RuntimeLease* lease() const { return lease_.get(); }

 private:
  CommandStateLock(std::shared_ptr<p2p::hostactivation::windowsFileBackend> backend,
                   std::shared_ptr<p2p::hostactivation::RuntimeLease> lease)
      : backend_(std::move(backend)), lease_(std::move(lease)) {}
  std::shared_ptr<p2p::hostactivation::windowsFileBackend> backend_;
  std::shared_ptr<p2p::hostactivation::RuntimeLease> lease_;
};

}  // namespace kiv::host::linkcmd
