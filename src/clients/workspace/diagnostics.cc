#include "clients/workspace/diagnostics.h"

#include <atomic>

#include "clients/kivsession/diagnostics.h"

namespace kiv::clients::workspace {

namespace {

std::atomic<int> admission_lines{0};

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

void ResetWorkspaceDiagnosticsForTesting() { admission_lines = 0; }

}  // namespace kiv::clients::workspace
