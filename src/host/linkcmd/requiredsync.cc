#include "host/linkcmd/requiredsync.h"

#include "p2p/hostactivation/errors.h"
#include "p2p/ruri/accesspolicy.h"

namespace kiv::host::linkcmd {

namespace {

// The configuration's clock function as a Clock: its readings from the function, its timers and
// monotonic time from the base clock.
class NowFuncClock final : public Clock {
 public:
  NowFuncClock(p2p::hostadapter::NowFunc now, Clock& base) : now_(std::move(now)), base_(base) {}
  Time Now() const override { return now_(); }
  MonoTime Monotonic() const override { return base_.Monotonic(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return base_.AfterFunc(d, std::move(fn));
  }

 private:
  p2p::hostadapter::NowFunc now_;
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

Status readyPolicySink::InstallRequired(const p2p::ruri::SignedPolicyStateSnapshot& snapshot) {
  if (!sink_) {
    signal(Fail(p2p::ruri::ErrPolicyUnavailable()));
    return Fail(p2p::ruri::ErrPolicyUnavailable());
  }
  Status s = sink_->InstallRequired(snapshot);
  if (!s) signal(s);
  return s;
}

p2p::ruri::PolicyAvailability readyPolicySink::Availability() {
  p2p::ruri::PolicyAvailability a = sink_ ? sink_->Availability() : p2p::ruri::PolicyAvailability{};
  if (a.Status == p2p::ruri::PolicyStatus::kReadyRequired && a.Snapshot && !a.StateDigest.empty()) {
    signal(Ok());
  } else {
    signal(Fail(p2p::ruri::ErrPolicyUnavailable()));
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
    const Context& ctx, std::shared_ptr<p2p::hostchannel::ControlDialer> dialer,
    std::shared_ptr<p2p::ruri::DurablePolicyStore> store, std::shared_ptr<const Clock> now, p2p::hostadapter::WaitFunc wait) {
  std::unique_ptr<requiredControlRuntime> runtime(new requiredControlRuntime());
  runtime->cancel_.emplace(WithCancel(ctx));
  runtime->now_ = std::move(now);
  runtime->sink_ = std::make_shared<readyPolicySink>(std::move(store));
  requiredControlRuntime* raw = runtime.get();
  runtime->sink_->OnReport([raw] {
    std::lock_guard<std::mutex> lock(raw->mu_);
    raw->cv_.notify_all();
  });
  p2p::hostadapter::ControlSession session;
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
  if (err) return Fail(p2p::ruri::ErrPolicyUnavailable());  // ended without an error and without a report
  return Fail(err.error());
}

Result<std::unique_ptr<requiredControlRuntime>> startRequiredControlSession(const Context& ctx,
                                                                            const p2p::hostadapter::SupervisorConfig& config) {
  Result<p2p::hostadapter::SupervisorConfig> completed = p2p::hostadapter::normalize(config);
  if (!completed) return Fail(completed.error());
  Result<std::unique_ptr<p2p::hostchannel::ControlDialer>> dialer = p2p::hostchannel::NewControlDialer(*completed);
  if (!dialer) return Fail(dialer.error());
  auto store = std::dynamic_pointer_cast<p2p::ruri::DurablePolicyStore>(completed->Policy);
  if (!store) return Fail(p2p::ruri::ErrPolicyUnavailable());
  std::shared_ptr<const Clock> now;
  if (completed->Now) now = std::make_shared<NowFuncClock>(completed->Now, ctx.clock());
  return StartRequiredControlSessionOver(ctx, std::shared_ptr<p2p::hostchannel::ControlDialer>(std::move(*dialer)),
                                         std::move(store), std::move(now), completed->Wait);
}

std::pair<p2p::hostadapter::ActivationResult, Status> ActivateWithSyncedRequiredOver(
    const Context& ctx, p2p::hostactivation::RuntimeLease* lease, const p2p::hostadapter::SupervisorConfig& config,
    const p2p::hostchannel::ControlDialer* dialer) {
  if (lease == nullptr || !lease->Held(config.Activation.get())) {
    return {p2p::hostadapter::ActivationResult{}, Fail(p2p::hostactivation::ErrRuntimeLockHeld())};
  }
  Result<p2p::hostadapter::SupervisorConfig> completed = p2p::hostadapter::normalize(config);
  if (!completed) return {p2p::hostadapter::ActivationResult{}, Fail(completed.error())};
  std::unique_ptr<p2p::hostchannel::ControlDialer> made;
  if (dialer == nullptr) {
    Result<std::unique_ptr<p2p::hostchannel::ControlDialer>> dialed = p2p::hostchannel::NewControlDialer(*completed);
    if (!dialed) return {p2p::hostadapter::ActivationResult{}, Fail(dialed.error())};
    made = std::move(*dialed);
    dialer = made.get();
  }
  auto store = std::dynamic_pointer_cast<p2p::ruri::DurablePolicyStore>(completed->Policy);
  if (!store) return {p2p::hostadapter::ActivationResult{}, Fail(p2p::ruri::ErrPolicyUnavailable())};
  const std::shared_ptr<p2p::hostadapter::PolicySink> sink = p2p::hostadapter::StoreSink(store);
  const NowFuncClock now(completed->Now, ctx.clock());
  Result<p2p::hostadapter::RequiredSync> synced = p2p::hostadapter::SyncRequiredOnce(ctx, dialer, sink.get(), &now);
  if (!synced) return {p2p::hostadapter::ActivationResult{}, Fail(synced.error())};
  return p2p::hostadapter::Activate(ctx, lease, *completed);
}

std::pair<p2p::hostadapter::ActivationResult, Status> activateWithSyncedRequired(
    const Context& ctx, p2p::hostactivation::RuntimeLease* lease, const p2p::hostadapter::SupervisorConfig& config) {
  return ActivateWithSyncedRequiredOver(ctx, lease, config, nullptr);
}

}  // namespace kiv::host::linkcmd
