#include "clients/engine/diagnostic.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "base/timefmt/timefmt.h"

namespace kiv::clients::engine {

namespace {

constexpr std::array<std::string_view, 31> kSteps = {
    "connect",          "disconnect",       "projection",         "ruri-open",          "ruri-retire",
    "ruri-close",       "reconnect",        "custody-fence",      "canvas-dispatch",    "canvas-enroll",
    "canvas-owned-attach", "canvas-attach", "canvas-child",       "canvas-create",      "canvas-sdl",
    "canvas-focus-watch", "canvas-cleanup", "canvas-frame",       "canvas-upload",      "canvas-present",
    "runner-retain",    "runner-release",   "runner-run",         "runner-state",       "runner-stop",
    "runner-destroy",   "rdp-connect",      "rdp-transport",      "rdp-stop",           "rdp-context-free",
    "rdp-state"};
constexpr std::array<std::string_view, 6> kResults = {"enter", "ok", "failed", "refused", "observed", "skipped"};
constexpr std::array<std::string_view, 35> kReasons = {
    "none",           "unavailable",        "retired",            "stale",              "access-revoked",
    "transport-failed", "native-failed",    "authority-retired",  "host-retired",       "token-retired",
    "token-refresh-fence", "token-invalid", "context-cancelled",  "network-terminal",   "owner-close",
    "offline",        "pinSuperseded",      "identityUnverified", "accessRevoked",      "signInRequired",
    "vaultLocked",    "credentialRequired", "trustRequired",      "hostUnavailable",    "transportLost",
    "cleanup-failed", "run-returned",       "display-failed",     "destroy",            "token-refresh-deadline",
    "parent-cancelled", "ruri-terminal",    "token-refresh-refused", "explicit-close",  "superseded"};
constexpr std::array<std::string_view, 9> kInitiators = {"user",   "owner",  "transport", "native",    "reconnect",
                                                         "custody", "canvas", "cleanup",   "projection"};

template <size_t N>
bool In(const std::array<std::string_view, N>& list, std::string_view label) {
  return std::find(list.begin(), list.end(), label) != list.end();
}

constexpr std::string_view kTraceFormat =
    "session.trace pid=%d seq=%d utc=%s elapsed-ms=%d session=%d profile-alias=%d generation=%d step=%s "
    "result=%s reason=%s initiator=%s fact=%d";

const int kDiagnosticKey = 0;

}  // namespace

std::string FormatDiagnostic(std::string_view format, std::span<const DiagnosticValue> values) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= values.size()) {
      out += "%!";
      continue;
    }
    std::visit([&](const auto& v) { out += fmt::format("{}", v); }, values[next++]);
  }
  return out;
}

// ---- DiagnosticWriter ----

DiagnosticWriter::DiagnosticWriter(DiagnosticLogger logger, Clock& clock)
    : clock_(clock), task_(Context::Background(clock)) {
  SetLogger(std::move(logger));
  task_.Go([this](Context ctx) { Run(ctx); });
}

DiagnosticWriter::~DiagnosticWriter() { task_.Close(); }

void DiagnosticWriter::SetLogger(DiagnosticLogger logger) {
  std::shared_ptr<const LoggerRecord> record;
  if (logger) record = std::make_shared<const LoggerRecord>(LoggerRecord{std::move(logger)});
  std::lock_guard lock(logger_mu_);
  has_logger_.store(record != nullptr, std::memory_order_relaxed);
  logger_ = std::move(record);
}

std::shared_ptr<const DiagnosticWriter::LoggerRecord> DiagnosticWriter::Logger() const {
  std::lock_guard lock(logger_mu_);
  return logger_;
}

bool DiagnosticWriter::Queue(Item item) {
  if (pending_.TrySend(std::move(item))) return true;
  dropped_.fetch_add(1);
  return false;
}

bool DiagnosticWriter::Emit(std::string format, std::vector<DiagnosticValue> values) {
  std::shared_ptr<const LoggerRecord> logger = Logger();
  if (!logger) return false;
  return Queue(Item{std::move(logger), std::move(format), std::move(values), nullptr});
}

bool DiagnosticWriter::Submit(std::function<void()> call) { return Queue(Item{nullptr, {}, {}, std::move(call)}); }

bool DiagnosticWriter::Flush(Duration limit, std::function<void()> fn) {
  if (limit <= Duration::zero()) return false;
  auto signal = std::make_shared<sync::Signal>();
  if (!Queue(Item{nullptr, {}, {}, [fn = std::move(fn), signal] {
                    if (fn) fn();
                    signal->Fire();
                  }})) {
    return false;
  }
  // The timer of Case::After is stopped when Select returns, on every way out.
  Result<size_t> first = sync::Select(Context::Background(clock_), {sync::Case(*signal), sync::Case::After(limit)});
  return first && *first == 0;
}

void DiagnosticWriter::Run(const Context& ctx) {
  uint64_t reported = 0;
  for (;;) {
    Result<Item> item = pending_.Receive(ctx);
    if (!item) return;
    if (item->logger) {
      const uint64_t dropped = dropped_.load();
      if (dropped != reported) {
        const DiagnosticValue total[] = {dropped};
        item->logger->fn("KIV_DIAGNOSTIC_QUEUE omitted-total=%d\n", total);
      }
      item->logger->fn(item->format, item->values);
      reported = dropped;
    }
    if (item->call) item->call();
  }
}

// ---- session traces ----

std::string SessionDiagnostic::String() const { return fmt::format("session={} profile-alias={}", Ordinal, Profile); }

void SessionDiagnostic::Event(std::string_view step, std::string_view result, std::string_view reason,
                              std::string_view initiator, uint64_t generation, uint64_t fact) const {
  ProcessSessionTraces().Event(*this, step, result, reason, initiator, generation, fact);
}

SessionTraces::SessionTraces(Clock& clock) : clock_(clock), start_(clock.Monotonic()), writer_(nullptr, clock) {}

SessionDiagnostic SessionTraces::NewSessionDiagnostic(const std::string& profile_id) {
  std::lock_guard lock(mu_);
  uint64_t& alias = aliases_[profile_id];
  // 2^64 sessions or profiles in one process are out of reach; the counters stop at the top
  // rather than wrap to a number already given.
  if (alias == 0 && next_alias_ != UINT64_MAX) alias = ++next_alias_;
  if (next_ordinal_ != UINT64_MAX) ++next_ordinal_;
  return SessionDiagnostic{next_ordinal_, alias, 0};
}

void SessionTraces::Event(const SessionDiagnostic& d, std::string_view step, std::string_view result,
                          std::string_view reason, std::string_view initiator, uint64_t generation, uint64_t fact) {
  if (!In(kSteps, step) || !In(kResults, result) || !In(kReasons, reason) || !In(kInitiators, initiator)) return;
  const uint64_t seq = sequence_.fetch_add(1) + 1;
  const int64_t elapsed_ms = (clock_.Monotonic() - start_).count() / 1'000'000;
  std::vector<DiagnosticValue> values = {static_cast<int64_t>(::getpid()),
                                         seq,
                                         timefmt::Format(clock_.Now()),
                                         elapsed_ms,
                                         d.Ordinal,
                                         d.Profile,
                                         generation != 0 ? generation : d.Generation,
                                         std::string(step),
                                         std::string(result),
                                         std::string(reason),
                                         std::string(initiator),
                                         fact};
  (void)writer_.Emit(std::string(kTraceFormat), std::move(values));
}

SessionTraces& ProcessSessionTraces() {
  static SessionTraces* traces = new SessionTraces();  // lives for the whole process
  return *traces;
}

SessionDiagnostic NewSessionDiagnostic(const std::string& profile_id) {
  return ProcessSessionTraces().NewSessionDiagnostic(profile_id);
}

void SetSessionDiagnosticLogger(DiagnosticLogger logger) { ProcessSessionTraces().SetLogger(std::move(logger)); }

Context WithSessionDiagnostic(const Context& ctx, const SessionDiagnostic& d) {
  return WithValue(ctx, &kDiagnosticKey, std::make_shared<SessionDiagnostic>(d));
}

SessionDiagnostic SessionDiagnosticFrom(const Context* ctx) {
  if (ctx == nullptr) return {};
  std::shared_ptr<void> v = ctx->Value(&kDiagnosticKey);
  if (!v) return {};
  return *static_cast<const SessionDiagnostic*>(v.get());
}

}  // namespace kiv::clients::engine
