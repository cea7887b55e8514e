// The crash-dump exposure probes of the native helpers, read from the registry (never changed).
//
// DumpPolicyClean (program file name): HKLM "Software\Microsoft\Windows\Windows Error
// Reporting\ExcludedApplications" opens and holds a REG_SZ value named after the program file
// of at most 32,766 bytes (the stand-in keeps its text without the terminator Windows counts);
// "...\LocalDumps" is absent, or present with no values and no subkey of the program's name. Any other registry error is exposure as well.
//
// The secure notice's probe adds, under "Software\Microsoft\Windows NT\CurrentVersion": its
// "AeDebug\AutoExclusionList" holds the REG_DWORD value of the program's name equal to 1, and
// neither "Image File Execution Options" nor "SilentProcessExit" has a key of the program's
// name (absent meaning ERROR_FILE_NOT_FOUND; any other error fails the probe).
#pragma once

#include <string_view>

#include "platform/registry/registry.h"

namespace kiv::native::streamagent {

inline constexpr std::string_view kExposureWarning = "KIV Host: external dump policy exposure; hosting continues\n";

bool DumpPolicyClean(const platform::Registry& registry, std::string_view program);
bool NoticeDebuggerPolicyClean(const platform::Registry& registry, std::string_view program);

}  // namespace kiv::native::streamagent
