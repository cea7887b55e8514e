#include "clients/nativeconnect/manager_diagnostic.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

namespace kiv::clients::nativeconnect {
namespace {

constexpr std::array<std::string_view, 5> kOperations{"diagnostic", "state", "prepare", "visible", "revoke"};
constexpr std::array<std::string_view, 45> kStages{
    "ingress-entered", "ingress-refused", "handler-entered", "native-result", "withdrawal-accepted",
    "mount-facade-start", "mount-facade-ready", "mount-workflow-start", "mount-workflow-ready",
    "mount-presentation-start", "mount-presentation-ready", "mount-refused", "prepare-entered",
    "withdrawal-pending", "receipt-received", "receipt-validated", "gate-released", "renderer-refused",
    "visible-check", "visible-sent", "visible-result", "snapshot", "manager-owner-received",
    "manager-invalidated", "manager-usable", "protected-result", "protected-map", "protected-ack",
    "protected-gate", "protected-input", "prepare-running", "prepare-busy", "prepare-settled",
    "prepare-successor", "measurement-result", "manager-input", "dom-input", "dom-selection",
    "renewal-exhausted", "prepare-context-refused", "prepare-withdrawal-refused", "prepare-port-refused",
    "withdrawal-call", "withdrawal-reply-refused", "canvas-transact-refused",
};
constexpr std::array<std::string_view, 62> kReasons{
    "none", "missing-port", "stale-document", "control-mismatch", "stale-sequence", "lifetime",
    "owner-capture", "incomplete-inventory", "pending-producers", "unknown-canvas", "unsettled-focus",
    "protection", "final-hold", "visible-facts", "receipt-mismatch", "lease-sample", "hidden-owners",
    "withdrawal-refused", "map-commit", "transport-deadline", "authority", "native-start", "workflow-start",
    "layout-restore", "presentation-mount", "manager-missing", "geometry", "ancestor-hidden",
    "rendering-opportunities", "route", "owner-invalidation", "owner-unusable", "prompt-owner",
    "preparation-busy", "broker-seal", "final-comparison", "revoked", "superseded", "closing", "map-absent",
    "native-denied", "transport", "malformed-receipt", "renewal-deadline", "transport-unknown",
    "transport-capacity", "transport-retired", "transport-control", "transport-authority",
    "transport-withdrawal-deadline", "transport-withdrawal-receipt", "transport-command", "transport-carrier",
    "transport-method", "transport-result", "transport-domain", "domain-document-retired",
    "domain-vault-locked", "domain-vault-busy", "domain-vault-unlock", "domain-operation-failed",
    "domain-account-retired",
};
constexpr std::array<std::string_view, 4> kRoutes{"manager", "session", "background", "closing"};

template <std::size_t N>
bool Listed(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string Flag(bool b) { return b ? "true" : "false"; }

// The budget a line counts against, and its limit.
std::pair<std::string_view, int> Budget(std::string_view stage, std::uint64_t sequence) {
  if (stage == "manager-input" || stage == "dom-input" || stage == "dom-selection") return {"input", kInputBudget};
  if (sequence >= 5 || stage == "manager-invalidated" || stage == "manager-usable" || stage.starts_with("prepare-")) {
    return {"renewal", kRenewalBudget};
  }
  return {"startup", kStartupBudget};
}

std::mutex& ProcessMutex() {
  static std::mutex mu;
  return mu;
}

engine::DiagnosticWriter*& ProcessWriter() {
  static engine::DiagnosticWriter* writer = nullptr;
  return writer;
}

ManagerDiagnostics& Process() {
  static ManagerDiagnostics diagnostics(SystemClock(), static_cast<std::int64_t>(::getpid()),
                                        [](std::string format, std::vector<engine::DiagnosticValue> values) {
                                          std::lock_guard lock(ProcessMutex());
                                          if (engine::DiagnosticWriter* w = ProcessWriter()) {
                                            w->Emit(std::move(format), std::move(values));
                                          }
                                        });
  return diagnostics;
}

}  // namespace

ManagerDiagnostics::ManagerDiagnostics(Clock& clock, std::int64_t pid, ManagerLineSink sink)
    : clock_(clock), pid_(pid), start_(clock.Monotonic()), sink_(std::move(sink)) {}

void ManagerDiagnostics::ManagerOperationDiagnostic(std::string_view stage, std::string_view reason,
                                                    std::string_view operation, std::uint64_t sequence, bool fact_a,
                                                    bool fact_b, bool fact_c,
                                                    const std::optional<ManagerDOMDiagnostic>& dom) {
  if (!Listed(kStages, stage) || !Listed(kReasons, reason)) return;
  const std::string op(Listed(kOperations, operation) ? operation : "unknown");
  ManagerDOMDiagnostic facts;
  if (dom) facts = *dom;
  if (!dom || !Listed(kRoutes, facts.Route)) facts.Route = "unknown";
  facts.Opportunities = std::min<std::uint8_t>(facts.Opportunities, 2);
  const bool sampled = dom.has_value();
  std::string key = op + "|" + Flag(sampled) + "|" + std::string(stage) + "|" + std::string(reason) + "|" +
                    std::to_string(sequence);
  for (bool b : {fact_a, fact_b, fact_c, facts.Mounted, facts.ManagerPresent, facts.Hidden, facts.Inert,
                 facts.Protected}) {
    key += b ? "|1" : "|0";
  }
  key += "|" + facts.Route + "|" + std::to_string(facts.Opportunities);
  const auto [budget, limit] = Budget(stage, sequence);
  {
    std::lock_guard lock(mu_);
    if (written_.contains(key)) return;
    int& used = used_[std::string(budget)];
    if (used >= limit) return;
    written_.insert(std::move(key));
    ++used;
  }
  const std::int64_t elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic() - start_).count();
  std::vector<engine::DiagnosticValue> values{
      pid_,
      elapsed,
      std::string(stage),
      std::string(reason),
      op,
      Flag(sampled),
      sequence,
      Flag(fact_a),
      Flag(fact_b),
      Flag(fact_c),
      Flag(facts.Mounted),
      Flag(facts.ManagerPresent),
      Flag(facts.Hidden),
      Flag(facts.Inert),
      Flag(facts.Protected),
      facts.Route,
      static_cast<std::uint64_t>(facts.Opportunities),
  };
  if (sink_) sink_(std::string(kManagerLineFormat), std::move(values));
}

void SetManagerDiagnosticWriter(engine::DiagnosticWriter* writer) {
  std::lock_guard lock(ProcessMutex());
  ProcessWriter() = writer;
}

void ManagerOperationDiagnostic(std::string_view stage, std::string_view reason, std::string_view operation,
                                std::uint64_t sequence, bool fact_a, bool fact_b, bool fact_c,
                                const std::optional<ManagerDOMDiagnostic>& dom) {
  {
    std::lock_guard lock(ProcessMutex());
    if (ProcessWriter() == nullptr) return;
  }
  Process().ManagerOperationDiagnostic(stage, reason, operation, sequence, fact_a, fact_b, fact_c, dom);
}

bool managerDiagnosticLabel(std::string_view list, std::string_view name) {
  if (name.empty()) return false;
  while (!list.empty()) {
    const std::size_t bar = list.find('|');
    const std::string_view item = list.substr(0, bar);
    if (item == name) return true;
    if (bar == std::string_view::npos) break;
    list.remove_prefix(bar + 1);
  }
  return false;
}

std::optional<Time> OverlayStartupDeadlineFrom(const char* value) {
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  std::int64_t ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || ms <= 0) return std::nullopt;
  // Past the nanosecond range of Time: the latest time there is.
  if (ms > std::numeric_limits<std::int64_t>::max() / 1'000'000) return Time::Max();
  return Time::FromUnixMillis(ms);
}

std::optional<Time> OverlayStartupDeadline() {
  return OverlayStartupDeadlineFrom(std::getenv("KIV_WINDOWS_OVERLAP_STARTUP_DEADLINE_UNIX_MS"));
}

}  // namespace kiv::clients::nativeconnect
