// The machine settings that would copy a Stream process's memory out of it: crash-dump and
// debugger exclusions of the protected programs, machine-wide dump capture, and per-program
// capture or debugger redirection, each read in both registry views of HKLM.
//
// Every fact is read from the registry; a key that cannot be opened or listed (other than one
// that does not exist), or an exclusion key whose security lets someone else write it, is a read
// failure, which counts as exposure. Nothing here refuses anything: the caller only warns.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/registry/registry.h"

namespace kiv::host::streamtarget {

// The programs that hold Stream secrets, in the order the facts list them.
inline constexpr std::array<std::string_view, 4> kProtectedPrograms = {
    "kiv-ruri.exe", "KIVHostStreamWorker.exe", "KIVHostStreamAgent.exe", "KIVHostSecureNotice.exe"};

inline constexpr std::string_view kWERExcludedKey =
    "Software\\Microsoft\\Windows\\Windows Error Reporting\\ExcludedApplications";
inline constexpr std::string_view kDebuggerExcludedKey =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug\\AutoExclusionList";
inline constexpr std::string_view kLocalDumpsKey = "Software\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps";
inline constexpr std::string_view kSilentProcessExitKey =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\SilentProcessExit";
inline constexpr std::string_view kImageOptionsKey =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options";

inline constexpr std::string_view kTrustedInstallerSID =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// What one registry view says about the protected programs.
struct DumpPolicyFacts {
  std::array<bool, kProtectedPrograms.size()> wer_excluded{};
  std::array<bool, kProtectedPrograms.size()> debugger_excluded{};
  std::array<bool, kProtectedPrograms.size()> captured{};
  bool machine_capture = false;
};

// What a probe learns of one key: whether it exists and whether it holds any value.
struct KeyPresence {
  bool exists = false;
  bool has_values = false;
};
using KeyProbe = std::function<Result<KeyPresence>(std::string_view path)>;

// The machine-capture and per-program captured facts (the other facts left false): LocalDumps and
// SilentProcessExit with values capture every process; a subkey of either, or an Image File
// Execution Options key, named after a program captures that program. A probe error is a read
// error.
Result<DumpPolicyFacts> serviceCapturePolicyFacts(const KeyProbe& probe);

// The writer check of an exclusion key's owner and access list; `path` says which key it is
// (the installer service's inherited entries are accepted on the debugger exclusions only).
// Fails with STREAM_CREDENTIAL_CUSTODY.
Status verifyMachineRegistryReaders(const platform::SecurityDescriptor& sd, std::string_view path);

// The facts of one view of the registry, or a read error (STREAM_CREDENTIAL_CUSTODY).
Result<DumpPolicyFacts> serviceDumpPolicyView(const platform::Registry& registry, platform::RegistryView view);

using DumpPolicyView = std::function<Result<DumpPolicyFacts>(platform::RegistryView view)>;

// Whether the machine exposes the protected programs' secrets, over the 64-bit and then the
// 32-bit view: a read error, machine capture, or a program not both excluded and uncaptured.
// Without a view function: exposed.
bool serviceDumpWarning(const DumpPolicyView& view);

// Removes, through `remove`, each variable of the entries ("NAME=value") whose name the scrub
// lists (ScrubbedVariable), by its name exactly as the entry spells it. Entries with an empty
// name are kept.
void sanitizeServiceLoggingEnvironment(const std::vector<std::string>& entries,
                                       const std::function<void(const std::string& name)>& remove);

}  // namespace kiv::host::streamtarget
