#include "clients/workspace/diagnostics.h"

#include <atomic>

#include "clients/kivsession/diagnostics.h"
#include "clients/workspace/placement.h"

namespace kiv::clients::workspace {

namespace {

std::atomic<int> admission_lines{0};
std::atomic<int> producer_lines{0};
std::atomic<int> stage_lines{0};

bool IsOrWraps(const std::optional<Error>& err, const Error& target) { return err && Is(*err, target); }
bool HasText(const std::optional<Error>& err, std::string_view code) { return err && HasCode(*err, code); }

std::string_view ProducerPhase(std::string_view phase) {
  for (std::string_view known : {"currentness", "prepare", "batch", "replay", "stage", "chrome", "commit"}) {
    if (phase == known) return known;
  }
  return "unknown";
}

bool KnownRefusal(std::string_view text) {
  for (std::string_view known : {"stage-start", "document-reader", "execution-fence", "processor-fence", "stage-prerequisite"}) {
    if (text == known) return true;
  }
  return false;
}

std::string_view StageOperation(uint8_t kind) {
  switch (kind) {
    case 1: return "mapping";
    case 2: return "reveal";
    case 3: return "geometry";
    case 4: return "prepare";
    default: return "unknown";
  }
}

const char* Bool(bool v) { return v ? "true" : "false"; }

}  // namespace

std::string workspaceAdmissionRefusalCause(const std::optional<Error>& admission, const std::optional<Error>& presentation, bool failed_execution) {
  if (admission) return "proposal-basis";
  if (presentation && Is(*presentation, nativeconnect::ErrPresentationCurrentnessCoverageUnavailable())) return "presentation-unsupported";
  if (presentation && Is(*presentation, nativeconnect::ErrPresentationCurrentnessChanged())) return "presentation-stale";
  if (presentation || failed_execution) return "presentation-ineligible";
  return "proposal-refused";
}

void workspaceAdmissionRefusalDiagnostic(const std::optional<Error>& admission, const std::optional<Error>& presentation, bool failed_execution,
                                         const nativeconnect::PresentationVector& v) {
  if (admission_lines.fetch_add(1) >= kWorkspaceDiagnosticLines) return;
  kivsession::EmitWithSource(std::string("KIV_WORKSPACE_ADMISSION stage=refused cause=") +
                             workspaceAdmissionRefusalCause(admission, presentation, failed_execution) + " window-supported=" + Bool(v.Window.Supported) +
                             " window-sample-known=" + Bool(v.WindowSampleKnown) + " protection-known=" + Bool(v.ProtectionKnown) +
                             " restrictive-duty-known=" + Bool(v.RestrictiveDutyKnown) + " callback-coverage-known=" + Bool(v.CallbackCoverageKnown) +
                             "\n");
}

std::string WorkspaceProducerStopCause(std::string_view phase, const std::optional<Error>& cause) {
  if (IsOrWraps(cause, DeadlineExceeded())) return "deadline";
  if (IsOrWraps(cause, Canceled())) return "cancelled";
  if (HasText(cause, "canvas currentness changed during capture")) return "snapshot-stale";
  if (IsOrWraps(cause, ErrWorkspaceMutationNotAdmitted()) || HasText(cause, "WORKSPACE_MUTATION_NOT_ADMITTED")) return "mutation-not-admitted";
  if (HasText(cause, "canvas currentness source unavailable")) return "canvas-source-unavailable";
  if (IsOrWraps(cause, errWorkspaceOwnerJoinIncomplete()) || HasText(cause, "workspace owner join incomplete")) return "join-incomplete";
  return std::string(ProducerPhase(phase));
}

void workspaceProducerStopDiagnostic(std::string_view phase, const std::optional<Error>& cause) {
  if (producer_lines.fetch_add(1) >= kWorkspaceDiagnosticLines) return;
  kivsession::EmitWithSource(std::string("KIV_WORKSPACE_PRODUCER stage=stop phase=") + std::string(ProducerPhase(phase)) +
                             " cause=" + WorkspaceProducerStopCause(phase, cause) + "\n");
}

Error workspaceStageRefusal::error() const { return Error::New(text).WithPayload(*this); }

std::string WorkspaceStageRefusalCause(const std::optional<Error>& err) {
  if (!err) return "native-state";
  if (const workspaceStageRefusal* r = As<workspaceStageRefusal>(*err)) return KnownRefusal(r->text) ? r->text : "native-completion";
  if (HasText(err, "DOCUMENT_AUTHORITY_REVOKED")) return "owner-retired";
  if (IsOrWraps(err, ErrWorkspaceMutationNotAdmitted()) || HasText(err, "WORKSPACE_MUTATION_NOT_ADMITTED")) return "mutation-not-admitted";
  if (HasText(err, "canvas currentness changed during capture")) return "geometry-stale";
  if (HasText(err, "canvas owner outcome unsupported")) return "operation-unsupported";
  if (HasText(err, "canvas owner outcome unknown")) return "receipt-mismatch";
  if (IsOrWraps(err, errWorkspaceOwnerJoinIncomplete()) || HasText(err, "workspace owner join incomplete")) return "stage-chain-incomplete";
  if (IsOrWraps(err, Canceled())) return "cancelled";
  if (IsOrWraps(err, DeadlineExceeded())) return "deadline";
  if (HasText(err, "automation unavailable")) return "native-unavailable";
  return "native-completion";
}

void workspaceStageRefusalDiagnostic(uint8_t kind, uint8_t state, const std::optional<Error>& err) {
  if (state == 2 && !err) return;
  if (stage_lines.fetch_add(1) >= kWorkspaceDiagnosticLines) return;
  kivsession::EmitWithSource(std::string("KIV_WORKSPACE_STAGE stage=refused operation=") + std::string(StageOperation(kind)) +
                             " state=" + std::to_string(state) + " cause=" + WorkspaceStageRefusalCause(err) + "\n");
}

void ResetWorkspaceDiagnosticsForTesting() {
  admission_lines = 0;
  producer_lines = 0;
  stage_lines = 0;
}

}  // namespace kiv::clients::workspace
