#include "host/linkpipes/pairdiagnostics.h"

#include <array>

#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/streamtarget/secretpolicy.h"
#include "host/linkpipes/pairwire.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::linkpipes {
namespace hm = host::machineservice;
namespace {

template <size_t N>
bool In(const std::array<std::string_view, N>& words, std::string_view w) {
  for (std::string_view x : words) {
    if (x == w) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 27> kPipeStages = {
    "import-ready", "import-replaced", "import-expired", "ticket-retired", "poll-ticket-missing",
    "management-client-begin", "management-client-result", "management-tuple-refused", "accept-begin",
    "accept-connected", "accept-closed", "source-refused", "hello-begin", "hello-result", "cli-ticket",
    "cli-client-begin", "cli-client-result", "cli-stream-begin", "cli-stream-result", "cli-window-received",
    "cli-window-published", "stream-request-read", "stream-request-refused", "stream-ticket-refused",
    "ticket-check-refused", "window-send-begin", "window-send-result"};

constexpr std::array<std::string_view, 33> kTraceStages = {
    "request-validated", "pair-window-register", "pair-window-proof", "register-sent-await-register-ok",
    "register-ok", "signal-dial", "pending-read", "host-prompt", "host-answer", "claim-authorized", "await-device",
    "device-authenticated", "access-offer-sent", "grant-send", "grant-persisted", "receipt", "receipt-wait",
    "receipt-reconciliation", "receipt-reconciled", "acknowledgment", "pair-save", "pair-state", "pair-config",
    "pair-targets", "pair-host-key", "pair-protocol", "pair-target-authority", "pair-cli-arguments",
    "pair-runtime-lease", "pair-stream-write", "preview-write", "serializer-wait", "final-pair-ok"};

constexpr Duration kPendingAfter = std::chrono::milliseconds(1500);
constexpr Duration kFailureSpacing = std::chrono::seconds(2);
constexpr uint64_t kMillisCap = 602'000;

uint64_t Millis(Duration d) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 0) return 0;
  return static_cast<uint64_t>(ms) > kMillisCap ? kMillisCap : static_cast<uint64_t>(ms);
}

bool EndOfStream(const Error& err) {
  return Is(err, ErrEndOfStream()) || platform::WinErrorOf(err) == platform::kErrorBrokenPipe;
}

}  // namespace

bool PairStep(std::string_view step) {
  return host::authority::ValidPairUICode("pair:" + std::string(step) + ":failed");
}

Error PairError(std::string_view step, const std::optional<Error>& cause) {
  if (cause && As<host::authority::PairFailure>(*cause) != nullptr) return *cause;
  std::string chosen = PairStep(step) ? std::string(step) : "pair-manager-worker";
  if (cause && As<hm::IPCFailure>(*cause) != nullptr && PairStep(hm::IPCCheckOf(*cause))) {
    chosen = hm::IPCCheckOf(*cause);
  }
  Error inner = cause ? *cause : hm::ErrAuthorityRefused();
  return host::authority::pairFailure(chosen, inner);
}

bool PairPipeStage(std::string_view stage) { return In(kPipeStages, stage); }

std::string_view PairTraceStage(std::string_view stage) {
  for (std::string_view s : kTraceStages) {
    if (s == stage) return s;
  }
  return "unknown";
}

std::string PairPipeStageLine(std::string_view stage, const std::optional<Error>& err,
                              const host::authority::MigrationTicket& ticket, Time now) {
  crypto::Sha256Digest digest =
      crypto::Sha256(ByteView(reinterpret_cast<const std::byte*>(ticket.ID.data()), ticket.ID.size()));
  std::string diagnostic = err ? hm::IPCDiagnostic(*err) : "ipc_check=unknown ipc_os=0";
  return fmt::format(
      "KIVHost pairing pipe: attempt={} stage={} result={} at_ms={} action={} mode={} policy_revision={} "
      "generation={} {}",
      encoding::HexEncode(ByteView(digest.data(), 8)), stage, err ? "failed" : "ok", now.UnixMillis(), ticket.Action,
      ticket.Mode, ticket.PolicyRevision, ticket.Generation, diagnostic);
}

// ---- queues ----

struct PairDiagnostics::Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> pending;
  bool busy = false;
  bool stopping = false;
  std::thread writer;
};

PairDiagnostics::PairDiagnostics(Clock& clock, std::shared_ptr<const platform::EventLog> log, bool debug)
    : clock_(&clock),
      log_(std::move(log)),
      debug_(debug),
      stages_(std::make_unique<Queue>()),
      streams_(std::make_unique<Queue>()) {}

PairDiagnostics::~PairDiagnostics() {
  for (Queue* q : {stages_.get(), streams_.get()}) {
    {
      std::lock_guard l(q->mu);
      q->stopping = true;
    }
    q->cv.notify_all();
    if (q->writer.joinable()) q->writer.join();
  }
}

void PairDiagnostics::Offer(Queue& q, std::function<void()> write, size_t limit) {
  std::lock_guard l(q.mu);
  if (q.stopping || q.pending.size() >= limit) return;
  q.pending.push_back(std::move(write));
  if (!q.writer.joinable()) {
    q.writer = std::thread([&q] {
      std::unique_lock lock(q.mu);
      for (;;) {
        q.cv.wait(lock, [&] { return q.stopping || !q.pending.empty(); });
        if (q.pending.empty()) return;
        std::function<void()> next = std::move(q.pending.front());
        q.pending.pop_front();
        q.busy = true;
        lock.unlock();
        next();
        lock.lock();
        q.busy = false;
        q.cv.notify_all();
      }
    });
  }
  q.cv.notify_all();
}

void PairDiagnostics::Flush() {
  for (Queue* q : {stages_.get(), streams_.get()}) {
    std::unique_lock l(q->mu);
    q->cv.wait(l, [&] { return q->pending.empty() && !q->busy; });
  }
}

void PairDiagnostics::ReportPairFailure(std::string_view source, const Error& err) {
  if (source != "RUZOzar" && source != "KIVHostPreview") return;
  std::string code = host::authority::PairUICode(err);
  {
    std::lock_guard l(table_mu_);
    Entry& e = table_[std::string(source) + ":" + code];
    MonoTime now = clock_->Monotonic();
    if (e.count >= kPairFailureReports) return;
    if (e.last && now - *e.last < kFailureSpacing) return;
    e.last = now;
    ++e.count;
  }
  if (!log_) return;
  OFFCause cause;
  cause.Path = "phase-wait";
  cause.Err = err;
  cause.Phase = "waiting-for-pairing";
  cause.Awaited = "pairing";
  cause.PairCode = code;
  host::authority::reportOFFLevel(*log_, source, false, cause);
}

void PairDiagnostics::ReportPairPipeStage(std::string_view stage, const std::optional<Error>& err,
                                          const host::authority::MigrationTicket& ticket) {
  if (!debug_ || !PairPipeStage(stage)) return;
  std::string line = PairPipeStageLine(stage, err, ticket, clock_->Now());
  std::shared_ptr<const platform::EventLog> log = log_;
  Offer(
      *stages_,
      [log, line = std::move(line)] {
        if (log) (void)log->ReportEvent("RUZOzar", host::authority::kEventOFF, platform::EventType::Information, line);
      },
      kPairStageQueue);
}

void PairDiagnostics::ReportPairStream(const OFFCause& cause) {
  if (cause.Path != "pair-stream" || !cause.Stream) return;
  std::shared_ptr<const platform::EventLog> log = log_;
  Offer(
      *streams_,
      [log, cause] {
        if (log) host::authority::reportOFFLevel(*log, "RUZOzar", false, cause);
      },
      kPairStreamQueue);
}

// ---- the process's reports ----

namespace {
std::mutex& InstalledMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<PairDiagnostics>& Installed() {
  static std::shared_ptr<PairDiagnostics> d;
  return d;
}
std::shared_ptr<PairDiagnostics> Current() {
  std::lock_guard l(InstalledMu());
  return Installed();
}
}  // namespace

void InstallPairDiagnostics(std::shared_ptr<const platform::EventLog> log) {
  std::optional<std::string> debug = host::streamtarget::StartupValue("KIV_HOST_PROOF_DEBUG");
  auto d = std::make_shared<PairDiagnostics>(SystemClock(), std::move(log), debug && *debug == "1");
  std::lock_guard l(InstalledMu());
  if (!Installed()) Installed() = std::move(d);
}

void ReportPairFailure(std::string_view source, const Error& err) {
  if (auto d = Current()) d->ReportPairFailure(source, err);
}
void ReportPairPipeStage(std::string_view stage, const std::optional<Error>& err,
                         const host::authority::MigrationTicket& ticket) {
  if (auto d = Current()) d->ReportPairPipeStage(stage, err, ticket);
}
void ReportPairStream(const OFFCause& cause) {
  if (auto d = Current()) d->ReportPairStream(cause);
}

// ---- stream trace ----

PairStreamTrace::PairStreamTrace(std::string_view side, Report report, Clock& clock)
    : clock_(&clock), report_(std::move(report)) {
  side_ = side == "child" || side == "service" ? std::string(side) : "unknown";
  started_ = clock_->Monotonic();
  stage_ = "request-validated";
  operation_ = "none";
  if (side_ == "child") {
    stage_ = "pair-stream-write";
    operation_ = "write";
    io_started_ = started_;
  }
}

std::shared_ptr<PairStreamTrace> PairStreamTrace::New(std::string_view side, Report report, Clock& clock) {
  std::shared_ptr<PairStreamTrace> t(new PairStreamTrace(side, std::move(report), clock));
  std::weak_ptr<PairStreamTrace> weak = t;
  std::lock_guard l(t->mu_);
  t->timer_ = clock.AfterFunc(kPendingAfter, [weak] {
    std::shared_ptr<PairStreamTrace> self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mu_);
    if (!self->done_) self->Emit("pending", std::nullopt);
  });
  return t;
}

PairStreamTrace::~PairStreamTrace() {
  if (timer_) timer_->Stop();
}

void PairStreamTrace::Stage(std::string_view stage) {
  std::lock_guard l(mu_);
  if (done_) return;
  stage_ = std::string(PairTraceStage(stage));
  operation_ = "none";
  io_started_.reset();
  if (stage_ == "preview-write") {
    operation_ = "write";
    io_started_ = clock_->Monotonic();
  }
  if (side_ == "service" && progress_ < 32) {
    ++progress_;
    Emit("pending", std::nullopt);
  }
}

void PairStreamTrace::Finish(const std::optional<Error>& err) {
  std::lock_guard l(mu_);
  if (done_) return;
  done_ = true;
  if (timer_) timer_->Stop();
  std::optional<Error> reported = err;
  if (reported && EndOfStream(*reported)) reported.reset();
  Emit("terminal", reported);
}

std::function<void(std::string_view)> PairStreamTrace::StageCallback() {
  std::weak_ptr<PairStreamTrace> weak = weak_from_this();
  return [weak](std::string_view stage) {
    if (auto self = weak.lock()) self->Stage(stage);
  };
}

void PairStreamTrace::Emit(std::string_view kind, const std::optional<Error>& err) {
  if (!report_) return;
  MonoTime now = clock_->Monotonic();
  host::authority::PairStreamObservation o;
  o.Side = side_;
  o.Kind = std::string(kind);
  o.Stage = stage_;
  o.IO = operation_;
  o.ElapsedMS = Millis(now - started_);
  o.IOStartedMS = io_started_ ? Millis(*io_started_ - started_) : 0;
  o.IOElapsedMS = io_started_ ? Millis(now - *io_started_) : 0;
  o.Records = records_;
  OFFCause cause;
  cause.Path = "pair-stream";
  cause.Err = err;
  cause.Stream = o;
  report_(cause);
}

}  // namespace kiv::host::linkpipes
