// The machine service's profiles, one per kind of sharing mode, in the installed package: the
// target selection a profile must pass, and the configuration file a device action or a machine
// pairing runs with (machine-pair-config.json in the state folder).
#pragma once

#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "host/machineservice/operations.h"
#include "p2p/linkconfig/linkconfig.h"
#include "host/linkruntime/signalurl.h"

namespace kiv::platform {
class Registry;
class ServiceManager;
}  // namespace kiv::platform

namespace kiv::host::linkruntime {

struct machineRuntime;

inline constexpr std::string_view kServiceProfile = "ruzozar-service.json";
inline constexpr std::string_view kStreamServiceProfile = "ruzozar-service-stream.json";
inline constexpr std::string_view kMachinePairConfig = "machine-pair-config.json";
// The most a profile may hold; one byte more is read, so that a longer file is seen as such.
inline constexpr size_t kProfileLimit = 16384;

// What a pinned file holds, read from its start, at most `limit` bytes.
Result<Bytes> ReadPinned(int fd, size_t limit, const std::string& path);

// The profile file of a mode: the Stream profile for mode 2, the other for every other mode.
std::string_view ProfileFile(host::machineservice::Mode mode);
// The loopback endpoint of a mode's local target ("127.0.0.1:3389", ":3391", ":5900"); empty for
// another mode.
std::string_view LocalTargetEndpoint(host::machineservice::Mode mode);
// Whether an installed package scope is one of the two Stream scopes.
bool StreamScope(std::string_view scope);

// Accepts a profile only when it selects exactly the mode's local target; for modes 1 and 3 it
// sets the enabled target to the mode's. Every refusal is ErrAuthorityRefused().
Status selectServiceTarget(p2p::linkconfig::fileConfig& profile, host::machineservice::Mode mode,
                           std::string_view signal_url = ServiceSignalURL());
// The compact bytes of machine-pair-config.json: members in file order, "v3" left out when
// absent, targets by name, '<', '>', '&', U+2028 and U+2029 escaped.
std::string EncodeMachinePairConfig(const p2p::linkconfig::fileConfig& profile);

// The mode's profile selected, checked by the link's configuration loader and written as
// machine-pair-config.json in the state folder (which must be protected and pass the machine pair
// custody check); gives the file's path. The file is replaced in one step, so a reader finds the
// previous file or the new one.
Result<std::string> modeConfig(machineRuntime& rt, host::machineservice::Mode mode);

// Whether the computer's own Remote Desktop service can serve: a supported edition
// ("rdp-unsupported-edition"), connections allowed ("runtime-start-rdp-enable"), network level
// authentication required ("runtime-start-rdp-nla") and TermService running
// ("runtime-start-rdp-service"). Each failure is an IPC failure under its check, over
// ErrAuthorityRefused() for a refusal or the system error.
Status nativeRDPReady(const platform::Registry& registry, const platform::ServiceManager& services);

}  // namespace kiv::host::linkruntime
