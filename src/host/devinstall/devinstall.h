// A development install: the built programs laid out under a platform root as the installed
// package of the fresh native-RDP scope (or of the attended stream scope), each program signed by a development signing hierarchy
// (scripts/dev-signing), the owned services recorded with the service manager stand-in, and the
// machine provisioned for one owner as first-install bootstrap leaves it. The package is then
// opened under the publisher check of this program's build, so an install whose signatures the
// build's pins do not accept fails here, before any service is started.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "host/custody/custody.h"
#include "host/devinstall/shadowlayout.h"
#include "platform/groups/groups.h"
#include "platform/roots/roots.h"

namespace kiv::host::devinstall {

inline constexpr std::string_view kDevPackageID = "0.1.0-dev";

// What a stream package adds to the programs.
struct DevStream {
  // Each stream program's member name ("KIVHostStreamWorker.exe", "KIVHostStreamAgent.exe",
  // "KIVHostSecureNotice.exe", "KIVHostSASPolicy.exe") and the file copied in.
  std::map<std::string, std::string> programs;
  // The shadow folder's built libraries.
  ShadowBuild shadow;
  // The uid the stream worker service runs under, not 0.
  uint32_t worker_uid = 0;
};

struct DevInstallOptions {
  // The platform root: an empty folder of root's, mode 0755.
  std::string root;
  // The signing hierarchy's folder.
  std::string signing;
  // The package's programs: each member name ("KIVHostBroker.exe", "KIVHostSession.exe",
  // "kiv-ruri.exe", "KIVHostPreview.exe", "KIVHostServiceSetup.exe") and the file copied in.
  std::map<std::string, std::string> programs;
  // The uid the RUZOzar service runs under (its virtual account), not 0.
  uint32_t runtime_uid = 0;
  // The machine's owner.
  uid_t owner_uid = 0;
  // False: the machine is left unprovisioned (owner_uid unused), for the broker's first start to
  // provision from the bootstrap record its installer writes.
  bool provision = true;
  // Where the operator group is made (the system's group database when null).
  platform::LocalGroups* groups = nullptr;
  // The link service's profile for native RDP and local VNC (ruzozar-service.json), as laid
  // out; when empty, a stand-in the service refuses at its first grant.
  std::string service_profile;
  // The link service's profile for Stream (ruzozar-service-stream.json) of a stream package, as
  // laid out; when empty, a stand-in the service refuses at its first Stream grant.
  std::string stream_service_profile;
  // Given: the package is of the attended stream scope, with the stream programs, the stream
  // identity seed and the shadow folder (LayOutShadowFolder), and the stream worker's account
  // known to provisioning, which creates its service; its event source's file is that account's.
  std::optional<DevStream> stream;
};

struct DevInstall {
  std::string package_directory;
  std::string service_records;  // the service manager's records folder
  custody::Installed installed;
};

// The members a package of the fresh native-RDP scope holds beside its manifest (a stream
// package holds the stream members as well).
const std::vector<std::string>& DevProgramMembers();

Result<DevInstall> InstallDevelopment(const DevInstallOptions& options);

}  // namespace kiv::host::devinstall
