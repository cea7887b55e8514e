// The host manager's per-user package: its place under the user's local application data
// (<LocalAppData>/KIV/HostPreview), its build settings, the installed record, the payload
// manifest and its digest checks, the private folders and the lock files.
//
//   root/bin/<packageToken>           the package folder: KIVHostPreview.exe, the launcher and
//                                     every manifest file
//   root/bin/<packageToken>.staging   transient, renamed into place when complete
//   root/installed.json               the installed record
//   root/KIVHostPreviewLauncher.exe   the launcher the sign-in entry starts
//   root/Uninstall.exe                the uninstaller
//   root/install.lock, manager.lock, launcher.lock
//   root/webview, preferences.json, stream-disclosure.json, state-win-slice1, state-win-slice2,
//   shadow-state-win-slice2
//
// Each operation opens what it needs, checks it and closes it again, except the handles it hands
// to its caller.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "host/hostpackage/privatestore.h"
#include "platform/roots/roots.h"

namespace kiv::host::hostpackage {

inline constexpr std::string_view kManagerProgram = "KIVHostPreview.exe";
inline constexpr std::string_view kLauncherProgram = "KIVHostPreviewLauncher.exe";
inline constexpr std::string_view kUninstallProgram = "Uninstall.exe";
inline constexpr std::string_view kInstalledRecord = "installed.json";
inline constexpr std::string_view kUnpackaged = "unpackaged";

// The build settings compiled into a program: its package token (the name of its package folder,
// "unpackaged" for a build without a package), its preview version, and its payload manifest (a
// JSON object mapping each payload path, relative to the package folder with "/" between
// components, to the file's lower-case SHA-256) with the paths it must hold.
struct Build {
  std::string packageToken = std::string(kUnpackaged);
  std::string previewVersion = "0.3.0-preview.1";
  std::string manifest = "{}";
  std::vector<std::string> required;
};

// The paths every manifest of a shipped build must hold.
std::vector<std::string> ShippedRequiredPaths();

// Where and as what the package code runs: the platform roots (the user's local application data
// below them), the running program's file and arguments, the build settings, the publisher check of the
// installed launcher and how a program is started (without waiting; the argument list excludes
// the program).
struct Setting {
  platform::Roots roots = *platform::Roots::FromRoot("/");
  std::string program;
  std::vector<std::string> args;  // the arguments the program was started with, its name left out
  Build build;
  std::function<Status(const PinnedHandle& image)> verify_publisher;
  std::function<Status(const PinnedHandle& image, const std::vector<std::string>& args, const std::string& cwd)> start;
};

// Two forms of the package check failure, told apart by identity: the check error the preview
// checks report (code "package-incomplete"), and the plain error of the same text.
const Error& ErrPackageIncompleteCheck();
const Error& ErrPackageIncomplete();
const Error& ErrManagerRunning();  // "Stop sharing and quit KIV Host from its tray, then Retry"
const Error& ErrPointerInvalid();  // "package pointer invalid"
const Error& ErrPointerVersion();  // "package pointer version invalid"
const Error& ErrInvalidVersion();  // "invalid preview version"
const Error& ErrSystemDeployment();  // "use machine-service Setup for SYSTEM deployment"
const Error& ErrInstalledOpened();   // "installed Host opened"

bool ValidPackageToken(std::string_view token);
bool ValidPreviewVersion(std::string_view version);

// The held package handles.
struct PreviewLease {
  std::vector<PinnedHandle> held;
  void Close();
};

struct PreviewPaths {
  std::string root;
  std::string bundle;   // root/bin/<packageToken>
  std::string state;    // the mode's state folder
  std::string secrets;  // root/shadow-state-win-slice2
};

Result<std::string> previewRoot(const Setting& setting);
Result<PreviewPaths> installedPreviewPaths(const Setting& setting, uint8_t mode);
struct WebviewPath {
  std::string path;
  Status status;
};
WebviewPath PreviewWebviewPath(const Setting& setting);

// Refuses LocalSystem (uid 0).
Status normalToken();

// Opens the private folder, creating it when missing.
Result<PinnedHandle> ensurePrivateDir(const std::string& path, std::string_view sid);

// The user's data folder and the folders above it up to the profile: on a fresh account they may
// not exist yet (the Windows known folder always does); a missing one is made private, as the
// data folder's rules ask. The profile itself is the system's.
Status EnsureDataHome(const Setting& setting);

struct InstallRoot {
  std::string root;
  PreviewLease lease;  // the KIV folder, the root and root/bin
};
Result<InstallRoot> installRoot(const Setting& setting, std::string_view sid);

// The lock file root/<name> with its byte lock taken without waiting (shared or exclusive).
Result<PinnedHandle> packageLock(const std::string& root, std::string_view name, std::string_view sid, bool exclusive);

struct installedPackage {
  int64_t V = 0;
  std::string PackageID;
  std::string Version;
};
Result<installedPackage> readInstalled(const std::string& root, std::string_view sid);
// The installed record's text for this build.
std::string InstalledRecordText(const Build& build);

// -1, 0 or 1 as a is older than, equal to or newer than b.
Result<int> comparePreviewVersions(std::string_view a, std::string_view b);

using Manifest = std::map<std::string, std::string>;
Result<Manifest> manifest(const Build& build);
// SHA-256 of the whole file from its start, in lower-case hex.
Result<std::string> fileDigest(int fd);
// The digest of a file opened by its path, following no link.
Result<std::string> PathDigest(const std::string& path);

// Every manifest file (and KIVHostPreview.exe, which must be the running program) in the package
// folder has its digest; the handles of the checked files are appended to `handles`.
Status verifyInstalledPayload(const Setting& setting, const std::string& bundle, std::string_view sid,
                              std::vector<PinnedHandle>& handles);

}  // namespace kiv::host::hostpackage
