// The serving pair runtime: what a running serving run lends a pairing ceremony or a device
// revocation in the same state folder (the host key's public half, the target gate, the
// access-device manager and the runtime lock), one borrower at a time.
#pragma once

#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/hostactivation/backend.h"
#include "p2p/hostactivation/runtime_lease.h"
#include "p2p/ruri/enabledtargets.h"

namespace kiv::p2p::ruri {
class AccessDeviceManager;
}

namespace kiv::host::linkruntime {

// The serving run's target gate as the lender sees it: valid while serving is allowed and its
// grant has not lapsed.
class PairTargets {
 public:
  virtual ~PairTargets() = default;
  virtual bool valid() const = 0;
  // The gate's snapshots, for a pairing's target-authority lease; none when the gate offers none.
  virtual std::shared_ptr<p2p::ruri::EnabledTargetSnapshotProvider> provider() const { return nullptr; }
};

// A directory backend that only names a folder, for a caller without one.
class inertRuntimeDirectory final : public p2p::hostactivation::Backend, public p2p::hostactivation::RuntimeDirectoryBackend {
 public:
  explicit inertRuntimeDirectory(std::string dir) : dir_(std::move(dir)) {}
  Result<std::optional<Bytes>> Load() override;
  Result<p2p::hostactivation::ReleaseFunc> Lock() override;
  Result<bool> Swap(ByteView expected, ByteView next) override;
  Result<std::string> RuntimeStateDir() const override { return dir_; }

 private:
  std::string dir_;
};

class servingPairRuntime {
 public:
  ~servingPairRuntime();
  const std::string& dir() const { return dir_; }

  Status bind(ByteView pub, std::shared_ptr<const PairTargets> targets,
              std::vector<std::shared_ptr<p2p::ruri::AccessDeviceManager>> managers);
  Status validate() const;
  // A child of ctx that also ends when the runtime closes, and its release; refused for another
  // folder or an invalid runtime, "hostactivation: runtime lock held" while another borrower
  // holds it.
  struct Borrowed {
    Context ctx;
    std::function<void()> release;
  };
  Result<Borrowed> borrow(const Context& ctx, const std::string& dir);
  // Ends the runtime's context, and every borrowed context with it, without waiting for the
  // borrowers: later borrows and validations refuse. The serving run's cancel calls it.
  void cancel();
  // Ends every borrowed context, waits for the borrowers to release, then releases the lock.
  void close();

  const std::vector<uint8_t>& pub() const { return pub_; }
  std::shared_ptr<p2p::ruri::AccessDeviceManager> accessDevices() const { return access_devices_; }
  // The bound gate's snapshot provider (none before bind, or when the gate offers none).
  std::shared_ptr<p2p::ruri::EnabledTargetSnapshotProvider> TargetProvider() const;

 private:
  friend Result<std::unique_ptr<servingPairRuntime>> acquireServingPairRuntime(
      std::shared_ptr<p2p::hostactivation::Backend> backend, const std::string& dir);
  servingPairRuntime(std::shared_ptr<p2p::hostactivation::Backend> backend, std::string dir,
                     std::shared_ptr<p2p::hostactivation::RuntimeLease> lease);
  Status ValidateLocked() const;

  // Borrowers count as readers until they release (from any thread); close waits for none.
  mutable std::mutex mu_;
  std::condition_variable released_;
  int borrowers_ = 0;
  std::pair<Context, Canceler> ctx_;
  std::shared_ptr<p2p::hostactivation::Backend> backend_;
  std::shared_ptr<p2p::hostactivation::RuntimeLease> lease_;
  std::string dir_;
  std::vector<uint8_t> pub_;
  std::shared_ptr<const PairTargets> targets_;
  std::shared_ptr<p2p::ruri::AccessDeviceManager> access_devices_;
  bool closed_ = false;
};

// Takes the folder's runtime lock; the backend (an inert one when none is given) must name
// exactly that folder.
Result<std::unique_ptr<servingPairRuntime>> acquireServingPairRuntime(std::shared_ptr<p2p::hostactivation::Backend> backend,
                                                                      const std::string& dir);

}  // namespace kiv::host::linkruntime
