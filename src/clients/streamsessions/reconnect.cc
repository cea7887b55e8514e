#include "clients/streamsessions/reconnect.h"

#include <array>
#include <thread>

#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "base/sync/select.h"
#include "clients/ruri/outcome.h"

namespace kiv::clients::streamsessions {
namespace {

constexpr std::array<std::string_view, 5> kTransientCodes = {
    "STREAM_NOT_READY", "KIV_RURI_HOST_OFFLINE", "KIV_RURI_TRANSPORT_LOST", "KIV_RURI_HOST_UNAVAILABLE",
    "STREAM_CREDENTIAL_EXPIRED"};
constexpr std::string_view kTransportLost = "KIV_RURI_TRANSPORT_LOST";
constexpr int kBackoffCounterLimit = 6;
constexpr Duration kBackoffCap = std::chrono::seconds(30);

void SetRecovery(ruzOzarReconnect& cycle, const engine::Outcome& outcome) {
  const ruri::Recovery r = ruri::RecoveryFor(outcome);
  cycle.update(r.State, r.Reason);
}

}  // namespace

bool IsTransientLinkCode(std::string_view code) {
  for (std::string_view c : kTransientCodes) {
    if (c == code) return true;
  }
  return false;
}

Duration ReconnectBackoff(int& counter) {
  Duration delay{0};
  if (counter > 0) {
    delay = std::min<Duration>(std::chrono::seconds(1) * (int64_t{1} << (counter - 1)), kBackoffCap);
  }
  if (counter < kBackoffCounterLimit) ++counter;
  return delay;
}

Status reconnectWait(const Context& ctx, Duration delay) {
  if (delay <= Duration::zero()) return ctx.Check();
  auto picked = sync::Select(ctx, {sync::Case::After(delay)});
  if (!picked) return Fail(picked.error());
  return Ok();
}

std::pair<std::shared_ptr<sync::Signal>, std::function<void()>> reconnectTimer(Clock& clock, Duration delay) {
  auto fired = std::make_shared<sync::Signal>();
  std::shared_ptr<Timer> t = clock.AfterFunc(delay, [fired] { fired->Fire(); });
  return {fired, [t] { t->Stop(); }};
}

std::string NewOpenID() {
  std::array<std::byte, 16> b{};
  crypto::RandomFill(b);
  b[6] = (b[6] & std::byte{0x0f}) | std::byte{0x40};
  b[8] = (b[8] & std::byte{0x3f}) | std::byte{0x80};
  std::string hex;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", static_cast<unsigned>(b[i]));
  }
  return hex;
}

// ---- attempt ----

reconnectAttempt::reconnectAttempt(std::shared_ptr<ruzOzarReconnect> c, std::function<void()> cancel_open)
    : cycle(std::move(c)), cancel(std::move(cancel_open)) {}

void reconnectAttempt::finish() {
  std::call_once(once_, [this] {
    if (cancel) cancel();
    joined->Fire();
  });
}

// ---- cycle record ----

std::shared_ptr<ruzOzarReconnect> ruzOzarReconnect::New(const Context& parent, std::uint64_t generation,
                                                        bool automatic_stream) {
  return std::shared_ptr<ruzOzarReconnect>(new ruzOzarReconnect(WithCancel(parent), generation, automatic_stream));
}

ruzOzarReconnect::ruzOzarReconnect(std::pair<Context, Canceler> child, std::uint64_t gen, bool automatic_stream)
    : automaticStream(automatic_stream), ctx_(std::move(child.first)), cancel_(std::move(child.second)) {
  generation.store(gen);
  if (!automatic_stream) status_ = {"reconnecting", "none"};
}

void ruzOzarReconnect::update(std::string_view state, std::string_view reason) {
  std::lock_guard lock(mu_);
  if (ctx_.Done()) return;
  status_ = {std::string(state), std::string(reason)};
}

void ruzOzarReconnect::retire(std::string_view state, std::string_view reason, ReconnectSession* session) {
  if (session != nullptr) session->Retired(reason, generation.load());
  std::lock_guard lock(mu_);
  if (status_ == LinkRecovery{"blocked", "accessRevoked"}) return;
  status_ = {std::string(state), std::string(reason)};
  active.store(false);
  cancel_();
}

LinkRecovery ruzOzarReconnect::snapshot() const {
  std::lock_guard lock(mu_);
  return status_;
}

void ruzOzarReconnect::SetLink(std::shared_ptr<ruri::Authority> authority,
                               std::shared_ptr<const ruri::ReconnectPinBinding> binding) {
  std::lock_guard lock(mu_);
  authority_ = std::move(authority);
  binding_ = std::move(binding);
}

std::shared_ptr<ruri::Authority> ruzOzarReconnect::link_authority() const {
  std::lock_guard lock(mu_);
  return authority_;
}

std::shared_ptr<const ruri::ReconnectPinBinding> ruzOzarReconnect::pin_binding() const {
  std::lock_guard lock(mu_);
  return binding_;
}

namespace {
const char kReconnectAttemptKey = 0;
}  // namespace

Context WithReconnectAttempt(const Context& ctx, std::shared_ptr<reconnectAttempt> attempt) {
  return WithValue(ctx, &kReconnectAttemptKey, std::static_pointer_cast<void>(std::move(attempt)));
}

std::shared_ptr<reconnectAttempt> ReconnectAttemptFrom(const Context& ctx) {
  return std::static_pointer_cast<reconnectAttempt>(ctx.Value(&kReconnectAttemptKey));
}

bool ruzOzarReconnect::requestRetryNow() {
  if (!automaticStream || !active.load() || !waiting.load() || ctx_.Done()) return false;
  retryNow.TrySend(true);
  return true;
}

Status ruzOzarReconnect::waitForRetry(const ReconnectWaitFunc& wait, Duration delay) {
  if (!automaticStream || delay <= Duration::zero()) return wait(ctx_, delay);
  auto child = WithCancel(ctx_);
  const Context& wait_ctx = child.first;
  update("reconnecting", "none");
  waiting.store(true);
  std::thread watcher([this, &wait_ctx, &child] {
    auto picked = sync::Select(wait_ctx, {retryNow});
    if (picked) {
      retryNow.TryReceive();
      child.second();
    }
  });
  Status waited = wait(wait_ctx, delay);
  child.second();
  watcher.join();
  waiting.store(false);
  if (ctx_.Done()) return Fail(ctx_.Err().value_or(Canceled()));
  if (!waited && !Is(waited.error(), Canceled())) return waited;
  update("reconnecting", "none");
  return Ok();
}

void ruzOzarReconnect::Finish() {
  active.store(false);
  done->Fire();
}

// ---- the cycle's task ----

namespace {

enum class PassEnd { kNext, kEnd };

struct Observation {
  ReconnectSession& session;
  ruzOzarReconnect& cycle;
  const ReconnectTimerFunc& timer;
  sessions::EventQueue& events;
  std::uint64_t generation;
  std::shared_ptr<reconnectAttempt> attempt;
};

// Step h and i of a pass: follows the new generation until it is settled.
PassEnd Observe(Observation& o, engine::OutcomeCode& last_failure) {
  auto armed = o.timer(kReconnectLimit);
  std::shared_ptr<sync::Signal> deadline = armed.first;
  std::function<void()> stop_deadline = armed.second;
  bool deadline_live = true;
  auto stop = [&] {
    stop_deadline();
    deadline_live = false;
  };
  bool connected_seen = false;
  bool attempt_cancelled = false;
  for (;;) {
    std::optional<sessions::Snapshot> snap = o.session.Snapshot();
    if (!snap || snap->Generation != o.generation) {
      stop();
      o.cycle.retire("stopped", "none", &o.session);
      return PassEnd::kEnd;
    }
    if (snap->State == "connected") {
      if (!o.cycle.automaticStream) {
        stop();
        o.cycle.update("ready", "none");
        connected_seen = true;
      } else {
        if (o.session.StreamSurfaceReady(o.generation).value_or(false)) {
          stop();
          o.cycle.update("ready", "none");
          return PassEnd::kEnd;
        }
        connected_seen = true;
      }
    } else if (snap->State == "failed" || snap->State == "closed") {
      stop();
      engine::Outcome outcome = snap->Outcome;
      if (attempt_cancelled && (outcome.Code == engine::kCancelled || outcome.Code == engine::kClosed)) {
        outcome = engine::Outcome{std::string(kTransportLost), {}};
      }
      if (IsTransientLinkCode(outcome.Code)) {
        last_failure = outcome.Code;
        return PassEnd::kNext;
      }
      SetRecovery(o.cycle, outcome);
      return PassEnd::kEnd;
    }

    // Cases: the change feed, then the re-check interval (automatic), then the timer while armed.
    std::vector<sync::Case> cases = {o.events};
    if (o.cycle.automaticStream) cases.push_back(sync::Case::After(kSurfaceRecheck));
    const size_t deadline_index = cases.size();
    if (deadline_live) cases.push_back(*deadline);
    auto picked = sync::Select(o.cycle.ctx(), cases);
    if (!picked) {
      stop();
      return PassEnd::kEnd;
    }
    if (*picked == 0) {
      bool any = false;
      while (o.events.TryReceive()) any = true;
      if (!any && o.events.Closed()) {
        stop();
        o.cycle.retire("stopped", "none", &o.session);
        return PassEnd::kEnd;
      }
      continue;
    }
    if (*picked != deadline_index || !deadline_live) continue;  // the re-check interval
    deadline_live = false;
    // The generation did not settle in time.
    if (connected_seen && !o.cycle.automaticStream) continue;  // a ready session stays supervised
    if (!connected_seen && !attempt_cancelled && o.attempt && o.attempt->cancel) {
      o.attempt->timedOut.store(true);
      o.attempt->cancel();
      auto next = o.timer(kReconnectLimit);
      deadline = next.first;
      stop_deadline = next.second;
      deadline_live = true;
      attempt_cancelled = true;
      continue;
    }
    o.cycle.update("offline", "transportLost");
    o.cycle.cancel();
    return PassEnd::kEnd;
  }
}

}  // namespace

void runRuzOzarReconnect(ReconnectSession& session, const std::shared_ptr<ruzOzarReconnect>& cycle,
                         const std::shared_ptr<reconnectAttempt>& previous, ReconnectWaitFunc wait,
                         ReconnectTimerFunc timer) {
  Clock& clock = cycle->ctx().clock();
  if (!wait) wait = reconnectWait;
  if (!timer) timer = [&clock](Duration d) { return reconnectTimer(clock, d); };
  sessions::Subscription feed = session.Subscribe();
  struct AtEnd {
    ReconnectSession& session;
    ruzOzarReconnect& cycle;
    sessions::Subscription& feed;
    ~AtEnd() {
      if (cycle.ctx().Done()) {
        std::lock_guard lock(cycle.dispatch);
        if (std::optional<sessions::Snapshot> snap = session.Snapshot()) session.DisconnectCompleted(snap->Generation);
      }
      if (feed.Cancel) feed.Cancel();
    }
  } at_end{session, *cycle, feed};

  engine::OutcomeCode last_failure;
  int manual_counter = 0;
  int automatic_counter = 0;
  std::shared_ptr<reconnectAttempt> prior = previous;
  for (;;) {
    const Duration delay = ReconnectBackoff(cycle->automaticStream ? automatic_counter : manual_counter);
    if (prior) {
      auto [limit, stop] = timer(kReconnectLimit);
      auto picked = sync::Select(cycle->ctx(), {*prior->joined, *limit});
      stop();
      if (!picked) return;
      if (*picked == 1) {
        cycle->update("blocked", "unavailable");
        return;
      }
    }
    if (session.IsStream()) {
      if (Status drained = session.awaitStreamDrain(cycle->ctx()); !drained) {
        cycle->update("blocked", "unavailable");
        return;
      }
    }
    if (!cycle->waitForRetry(wait, delay)) return;

    Result<std::uint64_t> retried = Fail(Canceled());
    {
      std::lock_guard dispatch(cycle->dispatch);
      std::unique_lock<std::mutex> stream_dispatch;
      if (session.IsStream()) stream_dispatch = std::unique_lock<std::mutex>(session.streamDispatch());
      if (cycle->ctx().Done()) return;
      retried = session.retrySession(cycle->ctx(), NewOpenID(), cycle->generation.load(), cycle);
      if (retried) cycle->generation.store(*retried);
    }
    if (!retried) {
      const engine::Outcome outcome = ruri::NetworkOutcome(retried.error());
      if (IsTransientLinkCode(outcome.Code)) {
        last_failure = outcome.Code;
        prior = session.ruriWork();
        continue;
      }
      SetRecovery(*cycle, outcome);
      return;
    }
    std::shared_ptr<reconnectAttempt> attempt = session.ruriWork();
    Observation o{session, *cycle, timer, *feed.Events, *retried, attempt};
    if (Observe(o, last_failure) == PassEnd::kEnd) return;
    prior = attempt;
  }
}

bool StartRuzOzarReconnectTask(sync::WorkerGroup& workers, std::shared_ptr<ReconnectSession> session,
                               std::shared_ptr<ruzOzarReconnect> cycle, std::shared_ptr<reconnectAttempt> previous,
                               std::function<void()> cleanup, ReconnectWaitFunc wait, ReconnectTimerFunc timer) {
  auto body = [session, cycle, previous, cleanup, wait, timer](const Context&) {
    runRuzOzarReconnect(*session, cycle, previous, wait, timer);
    if (cleanup) cleanup();
    cycle->Finish();
  };
  if (workers.Go(body)) return true;
  if (cleanup) cleanup();
  cycle->Finish();
  return false;
}

}  // namespace kiv::clients::streamsessions
