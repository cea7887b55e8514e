#include "host/broker/console/lanes.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "base/enumtext/enumtext.h"
#include "host/authority/offcause.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using machineservice::ErrAuthorityRefused;
using machineservice::StepCallback;

Error ClassificationTimeout() {
  return authority::ConsoleObservationRefused("classification-timeout", ErrAuthorityRefused());
}

namespace {

// The stages a console query records.
enum class QueryStage : uint8_t {
  kDispatch,
  kWTSBefore,
  kWTSAfter,
  kSensorLock,
  kSensorStart,
  kSensorFreshness,
  kSensorFrame,
  kSensorFirst,
  kSensorRetry,
  kSensorRetire,
  kDesktopReconcile,
  kConsoleState,
  kConsoleSession,
  kConsoleProtocol,
  kConsoleUser,
  kConsoleLockState,
  kConsoleUserToken,
  kConsoleTokenIdentity,
  kConsoleTokenRetry,
  kConsoleInputDesktop,
  kCount,
};

using QS = QueryStage;
constexpr auto kStages = enumtext::MakeTable<QueryStage>({
    {QS::kDispatch, "dispatch"},
    {QS::kWTSBefore, "wts-before"},
    {QS::kWTSAfter, "wts-after"},
    {QS::kSensorLock, "sensor-lock"},
    {QS::kSensorStart, "sensor-start"},
    {QS::kSensorFreshness, "sensor-freshness"},
    {QS::kSensorFrame, "sensor-frame"},
    {QS::kSensorFirst, "sensor-first"},
    {QS::kSensorRetry, "sensor-retry"},
    {QS::kSensorRetire, "sensor-retire"},
    {QS::kDesktopReconcile, "desktop-reconcile"},
    {QS::kConsoleState, "console-state"},
    {QS::kConsoleSession, "console-session"},
    {QS::kConsoleProtocol, "console-protocol"},
    {QS::kConsoleUser, "console-user"},
    {QS::kConsoleLockState, "console-lock-state"},
    {QS::kConsoleUserToken, "console-user-token"},
    {QS::kConsoleTokenIdentity, "console-token-identity"},
    {QS::kConsoleTokenRetry, "console-token-retry"},
    {QS::kConsoleInputDesktop, "console-input-desktop"},
});
static_assert(kStages.size() == static_cast<size_t>(QueryStage::kCount));

constexpr std::array<std::string_view, 8> kForwarded = {
    "console-state",      "console-session",        "console-protocol",     "console-user",
    "console-lock-state", "console-user-token", "console-token-identity", "console-input-desktop",
};

constexpr Duration kQueryLimit = std::chrono::seconds(1);
constexpr int64_t kSlowMS = 250;

int64_t Positive(int64_t v) { return v > 0 ? v : 0; }

std::atomic<uint64_t> g_query_ids{0};

// The stage a text names, if any.
std::optional<QueryStage> QueryStageOf(std::string_view text) { return kStages.ParseOf(text); }

}  // namespace

bool KnownConsoleQueryStage(std::string_view stage) { return QueryStageOf(stage).has_value(); }

bool ForwardedConsoleQueryStage(std::string_view stage) {
  return std::find(kForwarded.begin(), kForwarded.end(), stage) != kForwarded.end();
}

uint64_t NextConsoleQueryID() { return g_query_ids.fetch_add(1) + 1; }

std::string ConsoleQueryEventText(const consoleQueryDiagnostic& d) {
  return fmt::format(
      "KIVHost console query: query={} lane={} endpoint={} operation={} start_ms={} deadline_ms={} dispatch_ms={} "
      "end_ms={} elapsed_ms={} queue_ms={} stage={} stage_ms={} stage_elapsed_ms={} holder_stage={} outcome={} "
      "sensor_retry={}",
      d.ID, d.Lane, d.Endpoint, d.Operation, d.StartMS, d.LimitMS, d.DispatchMS, d.EndMS, Positive(d.EndMS - d.StartMS),
      Positive(d.DispatchMS - d.StartMS), d.Stage, d.StageMS, Positive(d.EndMS - d.StageMS), d.HolderStage, d.Outcome,
      d.Retried ? "true" : "false");
}

void consoleQueryTrace::step(std::string_view stage, Time now) {
  std::lock_guard lock(mu_);
  const std::optional<QueryStage> known = QueryStageOf(stage);
  d_.Stage = known ? std::string(stage) : std::string("unknown");
  d_.StageMS = now.UnixMillis();
  if (known == QueryStage::kDispatch) d_.DispatchMS = d_.StageMS;
  if (known == QueryStage::kSensorRetry || known == QueryStage::kConsoleTokenRetry) d_.Retried = true;
}

consoleQueryDiagnostic consoleQueryTrace::copy() const {
  std::lock_guard lock(mu_);
  return d_;
}

std::string consoleQueryTrace::stage() const {
  std::lock_guard lock(mu_);
  return d_.Stage;
}

// One request handed to a lane. `mu` guards taken, done, timed_out and reply; the lane's own
// lock is taken before it, never after.
struct consoleQueryWorker::consoleQuery {
  MonoTime deadline;
  std::shared_ptr<consoleQueryTrace> trace;
  StepCallback step;  // records into the trace, forwards to the caller's progress
  consoleObserve observe;
  std::mutex mu;
  std::condition_variable_any cv;
  bool taken = false;
  bool timed_out = false;
  std::optional<consoleResult> reply;  // room for one result: the lane never waits on it
};

consoleQueryWorker::consoleQueryWorker(Clock& clock, const Context& stop)
    : consoleQueryWorker(clock, WithCancel(stop)) {}

consoleQueryWorker::consoleQueryWorker(Clock& clock, std::pair<Context, Canceler> stop)
    : clock_(&clock), stop_(std::move(stop.first)), cancel_(std::move(stop.second)) {}

consoleQueryWorker::~consoleQueryWorker() {
  cancel_();
  if (task_.joinable()) task_.join();
}

void consoleQueryWorker::serve() {
  std::stop_token stop = stop_.StopToken();
  while (true) {
    std::shared_ptr<consoleQuery> q;
    {
      std::unique_lock lock(mu_);
      if (!wake_.wait(lock, stop, [&] { return !pending_.empty(); })) return;
      q = std::move(pending_.front());
      pending_.pop_front();
      {
        std::lock_guard qlock(q->mu);
        q->taken = true;
      }
      q->cv.notify_all();
      // Its requester has already timed out: the query is dropped unobserved and unanswered.
      if (clock_->Monotonic() >= q->deadline) continue;
      active_ = q->trace;
    }
    q->step("dispatch");
    consoleResult r;
    {
      auto [ctx, cancel] = WithDeadline(stop_, q->deadline);
      r = q->observe(ctx, q->step);
    }
    if (clock_->Monotonic() >= q->deadline) r = consoleResult{{}, ClassificationTimeout()};
    {
      std::lock_guard lock(mu_);
      active_.reset();
    }
    {
      std::lock_guard qlock(q->mu);
      q->reply = std::move(r);
    }
    q->cv.notify_all();
  }
}

consoleResult consoleQueryWorker::queryObserved(const consoleObserve& observe, const StepCallback& progress,
                                                std::string_view lane, uint8_t endpoint, uint32_t operation,
                                                const consoleQueryReport& report) {
  std::call_once(once_, [this] { task_ = std::jthread([this] { serve(); }); });
  if (progress) progress("console-state");
  const Time start = clock_->Now();
  const MonoTime mono = clock_->Monotonic();
  consoleQueryDiagnostic d;
  d.ID = NextConsoleQueryID();
  d.Lane = std::string(lane);
  d.Endpoint = endpoint;
  d.Operation = operation;
  d.StartMS = d.StageMS = start.UnixMillis();
  d.LimitMS = (start + kQueryLimit).UnixMillis();

  auto q = std::make_shared<consoleQuery>();
  q->deadline = mono + kQueryLimit;
  q->trace = std::make_shared<consoleQueryTrace>(std::move(d));
  q->observe = observe;
  // The caller's progress hears of stages only while the caller waits: an observation that runs
  // on past the caller's deadline reports to no one (the caller's reporter may be gone).
  struct Forward {
    std::mutex mu;
    StepCallback progress;
  };
  auto forward = std::make_shared<Forward>();
  forward->progress = progress;
  q->step = [trace = q->trace, forward, clock = clock_](std::string_view stage) {
    trace->step(stage, clock->Now());
    if (!KnownConsoleQueryStage(stage) || !ForwardedConsoleQueryStage(stage)) return;
    std::lock_guard lock(forward->mu);
    if (forward->progress) forward->progress(stage);
  };
  auto timer = clock_->AfterFunc(q->deadline - mono, [q] {
    {
      std::lock_guard lock(q->mu);
      q->timed_out = true;
    }
    q->cv.notify_all();
  });

  {
    std::lock_guard lock(mu_);
    pending_.push_back(q);
  }
  wake_.notify_one();

  consoleResult result;
  std::stop_token stop = stop_.StopToken();
  {
    std::unique_lock lock(q->mu);
    q->cv.wait(lock, stop, [&] { return q->reply.has_value() || q->timed_out; });
    if (q->reply) {
      result = std::move(*q->reply);
    } else if (q->timed_out) {
      result = consoleResult{{}, ClassificationTimeout()};
    } else {
      result = consoleResult{{}, ErrAuthorityRefused()};
    }
  }
  timer->Stop();
  {
    std::lock_guard lock(forward->mu);
    forward->progress = nullptr;
  }
  {
    // A query its lane never took is withdrawn, as a hand-over that never happened.
    std::lock_guard lock(mu_);
    pending_.erase(std::remove(pending_.begin(), pending_.end(), q), pending_.end());
  }

  if (report) {
    consoleQueryDiagnostic out = q->trace->copy();
    out.EndMS = clock_->Now().UnixMillis();
    if (!result.err && result.facts.Certain) out.Outcome = result.facts.Usable ? "usable-identity" : "certain-unusable";
    if (out.DispatchMS == 0) {
      std::shared_ptr<consoleQueryTrace> holder;
      {
        std::lock_guard lock(mu_);
        holder = active_;
      }
      if (holder) out.HolderStage = holder->stage();
    }
    if (result.err || out.Retried || out.EndMS - out.StartMS >= kSlowMS) report(out);
  }
  return result;
}

consoleQueryReporter::consoleQueryReporter(Write write) : write_(std::move(write)) {}

consoleQueryReporter::Write consoleQueryReporter::EventLogWrite(std::shared_ptr<const platform::EventLog> log) {
  return [log = std::move(log)](std::string_view text) -> Status {
    if (!log) return Fail(platform::ErrEventSource());
    return log->ReportEvent(kBrokerEventSource, kEventConsoleQuery, platform::EventType::Information, text);
  };
}

consoleQueryReporter::~consoleQueryReporter() {
  stop_.request_stop();
  queue_.Close();
  if (task_.joinable()) task_.join();
}

bool consoleQueryReporter::reportConsoleQuery(const consoleQueryDiagnostic& d) {
  std::call_once(once_, [this] {
    task_ = std::jthread([this] {
      Context ctx = Context::Background();
      while (!stop_.stop_requested()) {
        auto next = queue_.Receive(ctx);
        if (!next) return;
        if (stop_.stop_requested()) return;
        // A source that cannot be opened loses the diagnostic, nothing else.
        (void)write_(ConsoleQueryEventText(*next));
      }
    });
  });
  return queue_.TrySend(d);
}

namespace {

std::mutex g_log_mu;
std::shared_ptr<const platform::EventLog> g_log;

consoleQueryReporter& ProcessReporter() {
  static consoleQueryReporter* reporter = new consoleQueryReporter([](std::string_view text) -> Status {
    std::shared_ptr<const platform::EventLog> log;
    {
      std::lock_guard lock(g_log_mu);
      log = g_log;
    }
    return consoleQueryReporter::EventLogWrite(std::move(log))(text);
  });
  return *reporter;
}

}  // namespace

void InstallConsoleQueryLog(std::shared_ptr<const platform::EventLog> log) {
  std::lock_guard lock(g_log_mu);
  g_log = std::move(log);
}

bool reportConsoleQuery(const consoleQueryDiagnostic& d) { return ProcessReporter().reportConsoleQuery(d); }

consoleQueryWorkers::consoleQueryWorkers(Clock& clock, const Context& stop, consoleObserve background,
                                         consoleObserve renewal, consoleQueryReport report)
    : background_observe_(std::move(background)), renewal_observe_(std::move(renewal)), report_(std::move(report)),
      background_(clock, stop), renewal_(clock, stop) {}

consoleResult consoleQueryWorkers::consoleStateObserved(const StepCallback& progress) {
  return background_.queryObserved(background_observe_, progress, "background", 0, 0, report_);
}

consoleResult consoleQueryWorkers::requestConsoleStateObserved(uint8_t endpoint, uint32_t operation,
                                                               const StepCallback& progress) {
  if (endpoint == kSessionEndpoint && operation == kBadgeProofOperation) {
    return renewal_.queryObserved(renewal_observe_, progress, "renewal", endpoint, operation, report_);
  }
  return background_.queryObserved(background_observe_, progress, "background", endpoint, operation, report_);
}

std::function<consoleResult()> consoleQueryWorkers::consoleState() {
  return [this] { return consoleStateObserved(nullptr); };
}

}  // namespace kiv::host::broker
