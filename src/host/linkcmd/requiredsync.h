// The console side of keeping policy REQUIRED in step with the service: the background control
// session `run` starts when OFF is not configured, which returns only once the first REQUIRED
// snapshot it received has made the durable policy store ready.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/hostactivation/runtime_lease.h"
#include "p2p/hostadapter/activation.h"
#include "p2p/hostadapter/config.h"
#include "p2p/hostadapter/policysync.h"
#include "p2p/hostchannel/control.h"
#include "p2p/ruri/policystore.h"

namespace kiv::host::linkcmd {

// The sink the control session installs through: it forwards to the durable policy store and
// reports the first outcome only (a refused install, or the availability read after it).
class readyPolicySink final : public p2p::hostadapter::PolicySink {
 public:
  explicit readyPolicySink(std::shared_ptr<p2p::ruri::DurablePolicyStore> sink) : sink_(std::move(sink)) {}
  // Installs through the store; a failure is reported (first report only) and returned.
  Status InstallRequired(const p2p::ruri::SignedPolicyStateSnapshot& snapshot) override;
  // The store's availability, unchanged; reports success when it is READY_REQUIRED with a
  // snapshot and a state digest, else "ruri: policy unavailable".
  p2p::ruri::PolicyAvailability Availability() override;

  // The first report, once there is one.
  std::optional<Status> Report() const;
  // Called (without the sink's lock) after the first report; set before the session starts.
  void OnReport(std::function<void()> fn) { on_report_ = std::move(fn); }

 private:
  void signal(Status s);
  const std::shared_ptr<p2p::ruri::DurablePolicyStore> sink_;
  mutable std::mutex mu_;
  std::optional<Status> ready_;  // guarded by mu_; written once
  std::function<void()> on_report_;
};

// A running control session: Stop cancels it, waits for it to end and gives its error.
class requiredControlRuntime {
 public:
  ~requiredControlRuntime();  // Stop()
  requiredControlRuntime(const requiredControlRuntime&) = delete;
  requiredControlRuntime& operator=(const requiredControlRuntime&) = delete;
  Status Stop();

 private:
  friend Result<std::unique_ptr<requiredControlRuntime>> StartRequiredControlSessionOver(
      const Context& ctx, std::shared_ptr<p2p::hostchannel::ControlDialer> dialer,
      std::shared_ptr<p2p::ruri::DurablePolicyStore> store, std::shared_ptr<const Clock> now, p2p::hostadapter::WaitFunc wait);
  requiredControlRuntime() = default;
  std::optional<std::pair<Context, Canceler>> cancel_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;  // guarded by mu_
  Status err_;         // valid once done_
  std::shared_ptr<const Clock> now_;  // the session's clock, kept while it runs
  std::shared_ptr<readyPolicySink> sink_;
  std::thread task_;
};

// Completes the configuration (normalize's error unchanged), dials the service's control
// channel with it and runs the session over its durable policy store until the first report:
// the runtime when the first snapshot made the store ready; the store's error, stopping the
// session, when it was refused; the session's error when it ended first; the context's error
// when the caller's context ended first. A failed start leaves no task running.
Result<std::unique_ptr<requiredControlRuntime>> startRequiredControlSession(const Context& ctx,
                                                                            const p2p::hostadapter::SupervisorConfig& config);
// The same over a given dialer, store and clock (the session's back-off waits through `wait`,
// a sleep on the context's clock when empty).
Result<std::unique_ptr<requiredControlRuntime>> StartRequiredControlSessionOver(
    const Context& ctx, std::shared_ptr<p2p::hostchannel::ControlDialer> dialer,
    std::shared_ptr<p2p::ruri::DurablePolicyStore> store, std::shared_ptr<const Clock> now,
    p2p::hostadapter::WaitFunc wait = nullptr);

// The operator's activation after one REQUIRED sync: the lease must still hold for the
// configuration's activation store ("hostactivation: runtime lock held", an empty result,
// otherwise); the configuration is completed (normalize's error unchanged); one REQUIRED snapshot
// is read over the service's control channel into the configuration's durable policy store, a
// failure returned with an empty result and no activation; then `Activate` runs and its result
// is returned.
std::pair<p2p::hostadapter::ActivationResult, Status> activateWithSyncedRequired(
    const Context& ctx, p2p::hostactivation::RuntimeLease* lease, const p2p::hostadapter::SupervisorConfig& config);
// The same over a given control dialer (the one the completed configuration makes when null).
std::pair<p2p::hostadapter::ActivationResult, Status> ActivateWithSyncedRequiredOver(
    const Context& ctx, p2p::hostactivation::RuntimeLease* lease, const p2p::hostadapter::SupervisorConfig& config,
    const p2p::hostchannel::ControlDialer* dialer);

}  // namespace kiv::host::linkcmd
