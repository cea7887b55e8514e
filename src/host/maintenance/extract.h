// The stage package's files laid out in a candidate folder without running the package: the
// embedded cabinet copied out, exactly the staged files extracted and sealed below a temporary
// folder, which becomes "payload" only once everything in it is complete.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "host/custody/custody.h"
#include "host/maintenance/stagemodel.h"

namespace kiv::host::maintenance {

inline constexpr std::string_view kPayloadFolder = "payload";
// Where the payload is assembled before it is renamed to "payload".
inline constexpr std::string_view kPayloadPartial = "payload.partial";
inline constexpr std::string_view kPayloadSDDL = "O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// An extraction target, counted in UTF-16 units without its terminating zero.
inline constexpr size_t kExtractPathLimit = 259;

// Reads and validates the layout of the package at msi_path (ReadStageLayout), copies its cabinet
// into "acquisition.cab" of the candidate folder, extracts exactly the staged files into
// "payload.partial" (folders with kPayloadSDDL, each pinned), seals and flushes them, renames the
// folder to "payload" without replacing and removes the cabinet. A cabinet or partial folder a
// failed run left behind is removed first; an existing "payload" is EEXIST, untouched. A cabinet
// file that is not staged, is there twice, differs in size from its row or is a folder, a staged
// file the cabinet lacks, a target path over kExtractPathLimit, or a cabinet that does not read is
// ErrAuthorityRefused; a done context gives its error; file errors pass unchanged.
Result<StageLayout> ExtractStageData(const Context& ctx, const custody::Environment& env,
                                     const std::function<Status()>& verify_publisher, const std::string& msi_path,
                                     const std::string& candidate, const SignedIdentity& expected,
                                     const IdentityParser& parse);

}  // namespace kiv::host::maintenance
