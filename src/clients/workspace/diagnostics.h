// The workspace's diagnostic lines. Each kind has a process-wide budget of 128 lines.
#pragma once

#include <optional>
#include <string>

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
void ResetWorkspaceDiagnosticsForTesting();

}  // namespace kiv::clients::workspace
