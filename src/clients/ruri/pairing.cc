#include "clients/ruri/pairing.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "clients/ruri/devicekeys.h"
#include "clients/ruri/enrollment.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/fences.h"
#include "clients/ruri/records.h"
#include "p2p/clientpairing/failure.h"
#include "p2p/clientpairing/timer.h"
#include "p2p/pairingdiagnostics/trace.h"

namespace kiv::clients::ruri {
namespace {

namespace diag = p2p::pairingdiagnostics;

constexpr diag::Stage kStageToken = static_cast<diag::Stage>(5);
constexpr diag::Stage kStageDeviceKey = static_cast<diag::Stage>(6);
constexpr diag::Stage kStagePrepared = static_cast<diag::Stage>(7);
constexpr diag::Stage kStagePin = diag::Stage::kAuthenticate;
constexpr diag::Stage kStageCommit = static_cast<diag::Stage>(20);
constexpr diag::Stage kStageEnd = static_cast<diag::Stage>(32);
constexpr diag::Code kCodeRetired = static_cast<diag::Code>(10);
constexpr diag::Code kCodeUnsupportedTarget = static_cast<diag::Code>(21);
constexpr Duration kCompletionLimit = std::chrono::seconds(15);

diag::Code CodeOf(const Status& s) { return static_cast<diag::Code>(clientpairing::DiagnosticCode(s)); }
diag::Result Outcome(const Status& s) { return s ? diag::Result::kSucceeded : diag::Result::kFailed; }

// What one run shares with its retirement step, its watcher and its timer task.
struct RunState {
  std::mutex mu;  // the run's small lock: the prepared ceremony and the cause
  std::optional<Error> cause;
  clientpairing::Prepared* prepared = nullptr;

  // Ends the pairing context; the first cause given is the one the run reports.
  void CancelWith(const Error& err, const Canceler& cancel) {
    {
      std::lock_guard lock(mu);
      if (!cause) cause = err;
    }
    cancel();
  }
  void ShutdownPrepared() {
    std::lock_guard lock(mu);
    if (prepared != nullptr) prepared->ShutdownTransport();
  }
};

// Runs the step on every exit.
class OnExit {
 public:
  explicit OnExit(std::function<void()> step) : step_(std::move(step)) {}
  ~OnExit() {
    if (step_) step_();
  }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> step_;
};

// The legacy ceremony's completion limit: armed on the dialling stage, it cancels the pairing
// context when the ceremony has not finished in time.
class PairingCompletionTimer {
 public:
  PairingCompletionTimer(const Environment& env, const Context& ctx, diag::Trace* trace, RunState& state,
                  const Canceler& cancel)
      : env_(env), ctx_(ctx), trace_(trace), state_(state), cancel_(cancel) {}
  ~PairingCompletionTimer() { Stop(); }

  void Start() {
    if (timer_) return;
    timer_ = env_.PairingTimer ? env_.PairingTimer(kCompletionLimit)
                               : clientpairing::NewDeadlineTimer(ctx_.clock(), kCompletionLimit);
    if (!timer_) return;
    diag::Timer(trace_, diag::TimerSource::kFrontEnd, diag::Result::kTimerArmed, ctx_.clock().Now() + kCompletionLimit);
    task_ = std::thread([this] {
      Result<std::size_t> first = sync::Select(ctx_, {timer_->C(), stop_});
      if (first && *first == 0) {
        diag::Timer(trace_, diag::TimerSource::kFrontEnd, diag::Result::kTimerFired, ctx_.clock().Now());
        state_.CancelWith(clientpairing::FailureError(clientpairing::FailureClass::kCompletionTimedOut), cancel_);
      }
    });
  }

  void Stop() {
    if (!timer_) return;
    stop_.Fire();
    timer_->Stop();
    diag::Timer(trace_, diag::TimerSource::kFrontEnd, diag::Result::kTimerStopped, ctx_.clock().Now());
    if (task_.joinable()) task_.join();
    timer_.reset();
  }

 private:
  const Environment& env_;
  const Context& ctx_;
  diag::Trace* trace_;
  RunState& state_;
  const Canceler& cancel_;
  std::unique_ptr<clientpairing::DeadlineTimer> timer_;
  sync::Signal stop_;
  std::thread task_;
};

}  // namespace

void ceremonyObserver::Stage(clientpairing::Stage stage) {
  if (observe_) observe_(stage);
  if (stage == clientpairing::Stage::kDialing && start_) start_();
}

Result<std::shared_ptr<Pairing>> Pairing::NewPairing(std::shared_ptr<TokenSource> tokens,
                                                     std::shared_ptr<VaultCustody> custody, Environment env) {
  if (env.SignalURL.empty() || !tokens || !custody) return Fail(ErrUnavailable());
  if (!env.OutboundPolicy) {
    Result<Environment> with = env.WithNetwork(false);
    if (!with) return Fail(with.error());
    env = std::move(*with);
  }
  return std::shared_ptr<Pairing>(new Pairing(std::move(tokens), std::move(custody), std::move(env)));
}

Result<PairOutcome> Pairing::Run(const Context& ctx, const std::shared_ptr<Authority>& authority,
                                 PairRequest request) {
  const std::shared_ptr<diag::Trace> trace = diag::From(ctx);
  diag::SetMode(trace.get(), env_.EnrollmentMode == 2 ? diag::Mode::kAccessDevice : diag::Mode::kLegacy);
  Result<PairOutcome> out = run(ctx, authority, request);
  std::fill(request.Code.begin(), request.Code.end(), std::byte{0});
  if (!out) {
    diag::Code code = CodeOf(Fail(out.error()));
    if (Is(out.error(), ErrAuthorityRetired())) code = kCodeRetired;
    if (Is(out.error(), ErrUnsupportedTarget())) code = kCodeUnsupportedTarget;
    diag::End(trace.get(), kStageEnd, diag::Result::kFailed, code);
  }
  return out;
}

Result<PairOutcome> Pairing::run(const Context& ctx, const std::shared_ptr<Authority>& authority,
                                 PairRequest& request) {
  if (!authority) return Fail(ErrUnavailable());
  diag::Trace* trace = diag::From(ctx).get();
  auto cancellable = WithCancel(ctx);  // named, not bound: the lambdas below capture them
  Context& pctx = cancellable.first;
  auto& cancel = cancellable.second;
  RunState state;
  // The context reports its cause: the retirement, the completion limit, or its own end.
  const auto cause_of = [&]() -> Error {
    std::lock_guard lock(state.mu);
    if (state.cause) return *state.cause;
    std::optional<Error> err = pctx.Err();
    return err ? *err : clientpairing::FailureError(clientpairing::FailureClass::kCancelled);
  };
  const std::function<void()> retire = [&] {
    diag::End(trace, kStageEnd, diag::Result::kRefused, kCodeRetired);
    state.CancelWith(ErrAuthorityRetired(), cancel);
    state.ShutdownPrepared();
  };
  std::function<void()> unregister = authority->OnRetired(retire);
  OnExit unregistered([&] {
    if (unregister) unregister();
  });
  if (pctx.Done()) return Fail(ErrAuthorityRetired());
  if (!ValidRuriRef(request.Operation)) return Fail(ErrUnavailable());

  // The signalling token.
  diag::Step(trace, kStageToken);
  Result<std::shared_ptr<TokenLease>> leased = tokens_->LeaseSignalToken(pctx);
  if (!leased) return Fail(leased.error());
  const std::shared_ptr<TokenLease> lease = *leased;
  if (!lease) return Fail(ErrUnavailable());
  OnExit close_lease([&] { lease->Close(); });
  const std::string principal = lease->Principal();
  const std::shared_ptr<const sync::Signal> retired = lease->Retired();
  if (!retired || !ValidPrincipal(principal) || !(pctx.clock().Now() < lease->ExpiresAt())) {
    return Fail(ErrUnavailable());
  }
  sync::Signal stop_watcher;
  std::thread watcher([&] {
    Result<std::size_t> first = sync::Select(pctx, {const_cast<sync::Signal&>(*retired), stop_watcher});
    if (first && *first == 0) retire();
  });
  OnExit watched([&] {
    stop_watcher.Fire();
    watcher.join();
  });
  if (retired->Fired()) return Fail(ErrAuthorityRetired());
  diag::End(trace, kStageToken, diag::Result::kSucceeded);

  // The device key. Access-device enrolment needs the service's 32-byte receipt key.
  diag::Step(trace, kStageDeviceKey);
  const std::uint8_t mode = env_.EnrollmentMode == 0 ? 1 : env_.EnrollmentMode;
  const bool access = mode == 2;
  if (mode != 1 && !access) return Fail(ErrUnavailable());
  AccessEnrollmentCustody* enrollment = custody_.get();
  if (access && env_.Lease.Pub.size() != 32) return Fail(ErrUnavailable());
  Result<std::shared_ptr<DeviceKeyLease>> key = DeviceKey(*custody_, pctx, authority, principal);
  if (!key) return Fail(key.error());
  const std::shared_ptr<DeviceKeyLease> device = *key;
  OnExit close_key([&] { device->Close(); });
  // What the device selection step takes: closed on every exit, after the ceremony has ended.
  std::shared_ptr<ManagementReservation> reservation;
  std::vector<std::shared_ptr<DeviceKeyLease>> enrollment_keys;
  OnExit close_enrollment([&] {
    for (const std::shared_ptr<DeviceKeyLease>& k : enrollment_keys) k->Close();
    if (reservation) reservation->Close();
  });
  diag::End(trace, kStageDeviceKey, diag::Result::kSucceeded);

  // The ceremony, prepared.
  diag::Step(trace, kStagePrepared);
  std::optional<PendingPin> pending;
  std::optional<PendingAccess> staged;
  bool unsupported = false;
  clientpairing::Config cfg;
  cfg.AdvertiseCapability = false;
  cfg.OutboundPolicy = env_.OutboundPolicy;
  cfg.CompletionTimer = env_.PairingTimer;
  cfg.OfferWaitTimer = env_.PairingOfferTimer;
  cfg.SignalURL = env_.SignalURL;
  cfg.Token = lease->Bearer();
  cfg.Principal = principal;
  cfg.DeviceLabel = request.DeviceLabel;
  cfg.PairingInput = request.Code;
  cfg.DeviceKey = device->PrivateKey();
  cfg.Mode = access ? clientpairing::Mode::kAccessDevice : clientpairing::Mode::kLegacy;
  if (access) cfg.SignalReceiptPin = env_.Lease.Pub;
  cfg.OnPinAuthenticated = [&](const Context& cctx, const clientpairing::PinCandidate& c) -> Status {
    diag::Step(trace, kStagePin);
    const auto offered = [&](std::string_view tag) {
      return std::find(c.Targets.begin(), c.Targets.end(), tag) != c.Targets.end();
    };
    if (!offered("stream") && !offered("rdp") && !offered("vnc")) {
      unsupported = true;
      diag::End(trace, kStagePin, diag::Result::kRefused, kCodeUnsupportedTarget);
      return Fail(ErrUnsupportedTarget());
    }
    HostPinRecord r;
    r.Baseline = std::string(kBaselineLegacyM1C);
    r.CeremonyID = c.CeremonyID;
    r.Principal = c.Principal;
    r.HostID = c.HostID;
    r.ConnectorPub = c.ConnectorPub;
    r.ConnectorVersion = c.ConnectorVersion;
    r.HostName = c.HostName;
    r.HostOS = c.HostOS;
    r.Targets = c.Targets;
    r.Enrollment.Kind =
        access ? clientpairing::EnrollmentKind::kHostGranted : clientpairing::EnrollmentKind::kLegacyUnenrolled;
    r.Enrollment.DevicePub = c.DevicePub;
    r.Enrollment.Label = request.DeviceLabel;
    Result<PendingPin> pended = custody_->PendPin(cctx, authority, request.Operation, r);
    const Status s = pended ? Ok() : Fail(pended.error());
    if (pended) pending = std::move(*pended);
    diag::End(trace, kStagePin, Outcome(s), CodeOf(s));
    return s;
  };
  cfg.OnEnrollmentAuthenticated = [&](const Context& ectx, const clientpairing::PinCandidate& c,
                                      const pairing::AccessDeviceRequest& q) -> Status {
    if (enrollment == nullptr || !pending || c.CeremonyID != pending->Candidate.CeremonyID) {
      return Fail(ErrPairingStale());
    }
    Result<PendingAccess> s = enrollment->StageEnrollment(ectx, authority, *pending, q);
    if (!s) return Fail(s.error());
    staged = std::move(*s);
    return Ok();
  };
  if (access) {
    cfg.SelectDeviceKey = [&](const Context& sctx,
                              const clientpairing::PinCandidate& c) -> Result<clientpairing::SelectedDeviceKey> {
      Result<std::shared_ptr<ManagementReservation>> held =
          enrollment->BeginEnrollment(sctx, authority, principal, c.HostID);
      if (!held) return Fail(held.error());
      if (reservation) reservation->Close();
      reservation = *held;
      Result<std::shared_ptr<DeviceKeyLease>> chosen = enrollment->EnrollmentKeyForHost(sctx, authority, principal, c.HostID);
      if (!chosen) return Fail(chosen.error());
      const std::shared_ptr<DeviceKeyLease> lease = *chosen;
      enrollment_keys.push_back(lease);
      if (dynamic_cast<KeySigner*>(lease.get()) == nullptr) return Fail(ErrUnavailable());
      clientpairing::SelectedDeviceKey selected;
      selected.Key = lease->PrivateKey();
      selected.Signer = [held = reservation, lease](const Context& ctx2, ByteView message) -> Result<Bytes> {
        if (Status current = held->Current(); !current) return Fail(current.error());
        return dynamic_cast<KeySigner*>(lease.get())->Sign(ctx2, message);
      };
      return selected;
    };
  }
  cfg.SignDevice = [&](const Context& sctx, ByteView message) -> Result<Bytes> {
    KeySigner* signer = dynamic_cast<KeySigner*>(device.get());
    if (signer == nullptr) return Fail(ErrUnavailable());
    return signer->Sign(sctx, message);
  };
  Result<std::unique_ptr<clientpairing::Prepared>> prepared = clientpairing::Prepare(std::move(cfg));
  if (!prepared) return Fail(prepared.error());
  std::unique_ptr<clientpairing::Prepared> ceremony = std::move(*prepared);
  OnExit close_ceremony([&] {
    {
      std::lock_guard lock(state.mu);
      state.prepared = nullptr;
    }
    ceremony->Close();
  });
  diag::End(trace, kStagePrepared, diag::Result::kSucceeded);
  {
    std::lock_guard lock(state.mu);
    state.prepared = ceremony.get();
    if (pctx.Done()) ceremony->ShutdownTransport();
  }
  std::optional<std::stop_callback<std::function<void()>>> on_end;
  on_end.emplace(pctx.StopToken(), std::function<void()>([&] { state.ShutdownPrepared(); }));

  // The ceremony itself, on this task.
  PairingCompletionTimer timer(env_, pctx, trace, state, cancel);
  ceremonyObserver observer([&] {
    if (!access) timer.Start();
  }, request.Observe);
  Result<clientpairing::Result> ran = ceremony->Run(pctx, &observer);
  timer.Stop();
  on_end.reset();

  const bool enrolled = staged && !staged->Request.TransactionID.empty();
  if (unsupported && !pctx.Done()) return Fail(ErrUnsupportedTarget());
  if ((!ran || pctx.Done()) && enrolled) return Fail(NewEnrollmentPending(pending->Candidate.RuriRef));
  if (pctx.Done()) return Fail(cause_of());
  if (!ran) return Fail(ran.error());
  if (ran->Host.Principal != principal || !pending) return Fail(ErrUnavailable());
  if (retired->Fired()) return Fail(ErrAuthorityRetired());

  diag::Step(trace, kStageCommit);
  Result<HostPinRecord> committed = access ? enrollment->CommitEnrollment(pctx, authority, staged.value_or(PendingAccess{}), *ran)
                                           : custody_->CommitPin(pctx, authority, *pending, *ran);
  const Status s = committed ? Ok() : Fail(committed.error());
  diag::End(trace, kStageCommit, Outcome(s), CodeOf(s));
  if (!committed) {
    if (enrolled) return Fail(NewEnrollmentPending(pending->Candidate.RuriRef));
    return Fail(committed.error());
  }
  PairOutcome result;
  result.RuriRef = committed->RuriRef;
  result.HostName = committed->HostName;
  result.Targets = committed->Targets;
  result.replaced = pending->ExpectedLocalRevision != 0;
  return result;
}

}  // namespace kiv::clients::ruri
