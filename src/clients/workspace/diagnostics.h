// The workspace's diagnostic lines. Each kind has a process-wide budget of 128 lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "clients/nativeconnect/presentation.h"

namespace kiv::clients::workspace {

inline constexpr int kWorkspaceDiagnosticLines = 128;

// The cause word of a refused admission: "proposal-basis", "presentation-unsupported",
// "presentation-stale", "presentation-ineligible" or "proposal-refused".
std::string workspaceAdmissionRefusalCause(const std::optional<Error>& admission, const std::optional<Error>& presentation, bool failed_execution);
// Writes "KIV_WORKSPACE_ADMISSION stage=refused cause=... window-supported=..." while the budget lasts.
void workspaceAdmissionRefusalDiagnostic(const std::optional<Error>& admission, const std::optional<Error>& presentation, bool failed_execution,
                                         const nativeconnect::PresentationVector& vector);
// Writes "KIV_WORKSPACE_PRODUCER stage=stop phase=... cause=..." while the budget lasts.
void workspaceProducerStopDiagnostic(std::string_view phase, const std::optional<Error>& cause);
std::string WorkspaceProducerStopCause(std::string_view phase, const std::optional<Error>& cause);
// Writes "KIV_WORKSPACE_STAGE stage=refused operation=... state=... cause=..." for a stage that did
// not succeed (state 2 without an error writes nothing and is not counted).
void workspaceStageRefusalDiagnostic(uint8_t kind, uint8_t state, const std::optional<Error>& err);
std::string WorkspaceStageRefusalCause(const std::optional<Error>& err);

// The reason a native stage of an execution was refused, carried as an error: "stage-start",
// "document-reader", "execution-fence", "processor-fence" or "stage-prerequisite".
struct workspaceStageRefusal {
  std::string text;
  Error error() const;
};

void ResetWorkspaceDiagnosticsForTesting();

}  // namespace kiv::clients::workspace
