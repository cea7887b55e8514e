#include "p2p/linkcmd/requiredsync.h"

#include "p2p/hostactivation/errors.h"
#include "p2p/ruri/accesspolicy.h"

namespace kiv::p2p::linkcmd {

namespace {

// The configuration's clock function as a Clock: its readings from the function, its timers and
// monotonic time from the base clock.
class NowFuncClock final : public Clock {
 public:
  NowFuncClock(hostadapter::NowFunc now, Clock& base) : now_(std::move(now)), base_(base) {}
  Time Now() const override { return now_(); }
  MonoTime Monotonic() const override { return base_.Monotonic(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return base_.AfterFunc(d, std::move(fn));
  }

 private:
  hostadapter::NowFunc now_;
  Clock& base_;
};

}  // namespace

void readyPolicySink::signal(Status s) {
  std::function<void()> notify;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ready_) return;
    ready_ = std::move(s);
    notify = on_report_;
  }
  if (notify) notify();
}

std::optional<Status> readyPolicySink::Report() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ready_;
}

Status readyPolicySink::InstallRequired(const ruri::SignedPolicyStateSnapshot& snapshot) {
  if (!sink_) {
    signal(Fail(ruri::ErrPolicyUnavailable()));
    return Fail(ruri::ErrPolicyUnavailable());
  }
  Status s = sink_->InstallRequired(snapshot);
  if (!s) signal(s);
  return s;
}

ruri::PolicyAvailability readyPolicySink::Availability() {
  ruri::PolicyAvailability a = sink_ ? sink_->Availability() : ruri::PolicyAvailability{};
  if (a.Status == ruri::PolicyStatus::kReadyRequired && a.Snapshot && !a.StateDigest.empty()) {
    signal(Ok());
  } else {
    signal(Fail(ruri::ErrPolicyUnavailable()));
  }
  return a;
}

requiredControlRuntime::~requiredControlRuntime() { (void)Stop(); }

Status requiredControlRuntime::Stop() {
  if (cancel_) cancel_->second();
  if (task_.joinable()) task_.join();
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

Result<std::unique_ptr<requiredControlRuntime>> StartRequiredControlSessionOver(
    const Context& ctx, std::shared_ptr<hostchannel::ControlDialer> dialer,
    std::shared_ptr<ruri::DurablePolicyStore> store, std::shared_ptr<const Clock> now, hostadapter::WaitFunc wait) {
  std::unique_ptr<requiredControlRuntime> runtime(new requiredControlRuntime());
  runtime->cancel_.emplace(WithCancel(ctx));
  runtime->now_ = std::move(now);
  runtime->sink_ = std::make_shared<readyPolicySink>(std::move(store));
  requiredControlRuntime* raw = runtime.get();
  runtime->sink_->OnReport([raw] {
    std::lock_guard<std::mutex> lock(raw->mu_);
    raw->cv_.notify_all();
  });
  hostadapter::ControlSession session;
  session.Dialer = std::move(dialer);
  session.Sink = runtime->sink_;
  session.Now = runtime->now_.get();
  session.Wait = std::move(wait);
  const Context session_ctx = runtime->cancel_->first;
  runtime->task_ = std::thread([raw, session = std::move(session), session_ctx] {
    Status s = session.Run(session_ctx);
    std::lock_guard<std::mutex> lock(raw->mu_);
    raw->err_ = std::move(s);
    raw->done_ = true;
    raw->cv_.notify_all();
  });

  std::optional<Status> report;
  bool ended = false;
  Status waited = Ok();
  {
    std::unique_lock<std::mutex> lock(raw->mu_);
    waited = ctx.Wait(lock, raw->cv_, [&] {
      report = raw->sink_->Report();
      ended = raw->done_;
      return report.has_value() || ended;
    });
  }
  if (!waited) {
    (void)runtime->Stop();
    return Fail(waited.error());
  }
  if (report && *report) return runtime;
  if (report) {
    (void)runtime->Stop();
    return Fail(report->error());
  }
  Status err = runtime->Stop();
  if (err) return Fail(ruri::ErrPolicyUnavailable());  // ended without an error and without a report
  return Fail(err.error());
}

Result<std::unique_ptr<requiredControlRuntime>> startRequiredControlSession(const Context& ctx,
                                                                            const hostadapter::SupervisorConfig& config) {
  Result<hostadapter::SupervisorConfig> completed = hostadapter::normalize(config);
  if (!completed) return Fail(completed.error());
  Result<std::unique_ptr<hostchannel::ControlDialer>> dialer = hostchannel::NewControlDialer(*completed);
  if (!dialer) return Fail(dialer.error());
  auto store = std::dynamic_pointer_cast<ruri::DurablePolicyStore>(completed->Policy);
  if (!store) return Fail(ruri::ErrPolicyUnavailable());
  std::shared_ptr<const Clock> now;
  if (completed->Now) now = std::make_shared<NowFuncClock>(completed->Now, ctx.clock());
  return StartRequiredControlSessionOver(ctx, std::shared_ptr<hostchannel::ControlDialer>(std::move(*dialer)),
                                         std::move(store), std::move(now), completed->Wait);
}

std::pair<hostadapter::ActivationResult, Status> ActivateWithSyncedRequiredOver(
    const Context& ctx, hostactivation::RuntimeLease* lease, const hostadapter::SupervisorConfig& config,
    const hostchannel::ControlDialer* dialer) {
  if (lease == nullptr || !lease->Held(config.Activation.get())) {
    return {hostadapter::ActivationResult{}, Fail(hostactivation::ErrRuntimeLockHeld())};
  }
  Result<hostadapter::SupervisorConfig> completed = hostadapter::normalize(config);
  if (!completed) return {hostadapter::ActivationResult{}, Fail(completed.error())};
  std::unique_ptr<hostchannel::ControlDialer> made;
  if (dialer == nullptr) {
    Result<std::unique_ptr<hostchannel::ControlDialer>> dialed = hostchannel::NewControlDialer(*completed);
    if (!dialed) return {hostadapter::ActivationResult{}, Fail(dialed.error())};
    made = std::move(*dialed);
    dialer = made.get();
  }
  auto store = std::dynamic_pointer_cast<ruri::DurablePolicyStore>(completed->Policy);
  if (!store) return {hostadapter::ActivationResult{}, Fail(ruri::ErrPolicyUnavailable())};
  const std::shared_ptr<hostadapter::PolicySink> sink = hostadapter::StoreSink(store);
  const NowFuncClock now(completed->Now, ctx.clock());
  Result<hostadapter::RequiredSync> synced = hostadapter::SyncRequiredOnce(ctx, dialer, sink.get(), &now);
  if (!synced) return {hostadapter::ActivationResult{}, Fail(synced.error())};
  return hostadapter::Activate(ctx, lease, *completed);
}

std::pair<hostadapter::ActivationResult, Status> activateWithSyncedRequired(
    const Context& ctx, hostactivation::RuntimeLease* lease, const hostadapter::SupervisorConfig& config) {
  return ActivateWithSyncedRequiredOver(ctx, lease, config, nullptr);
}

}  // namespace kiv::p2p::linkcmd
