// Staging a signed host staging package (an MSI): the installer places the new host package
// beside the installed one, under the scratch folder, without touching the installed package.
// `StageSignedMSI` lets an administrator pick the package in a file dialog, checks its publisher
// and reads its signed identity, then hands it to `StageRetainedMSI`, which the apply
// transaction also calls for a package it downloaded and verified. The package is never copied:
// it stays open for as long as it is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/custody/updatestate.h"
#include "host/maintenance/boundary.h"
#include "host/maintenance/helper.h"
#include "host/maintenance/verbs.h"

namespace kiv::host::maintenance {

inline constexpr std::string_view kStageLogicalName = "host-stage.msi";
// Owner and group SYSTEM; full access, inherited by files and folders, for SYSTEM and
// Administrators only.
inline constexpr std::string_view kScratchSDDL = "O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr std::string_view kInstallerImage = "msiexec.exe";

// The open-file dialog's settings.
struct FileDialog {
  uint32_t struct_size = 152;
  bool owner_window = false;
  // Description and pattern pairs; the list ends with an empty entry.
  std::vector<std::string> filter = {"Signed KIV Host staging package", "*.msi", "", ""};
  uint32_t file_buffer_chars = 32768;
  std::string title = "Choose the signed KIV Host staging MSI";
  // Explorer style, file must exist, path must exist, current directory not changed.
  uint32_t flags = 0x81808;
};

// The package's signed identity as far as the host reads it: its release's package id, the
// release, and the inventory of its staged files.
struct SignedIdentity {
  std::string PackageID;
  custody::FeedRelease Release;
  std::vector<custody::InventoryEntry> Files;
};

// The feed's parse of a signed package identity (strict, every failure "updatefeed: package
// identity or inventory mismatch"), as the host reads it; `publisher_id` is the program's pinned
// publisher identifier.
Result<SignedIdentity> ParseHostIdentity(ByteView bytes, std::string_view publisher_id);

// The digest of the last inventory entry named "manifest.json"; none without one.
std::optional<std::string> ManifestDigest(const std::vector<custody::InventoryEntry>& files);

// One run of the system's installer: its exit status when it ran to an end, and the run's error
// (none only for a run that exited with 0).
struct InstallerRun {
  std::optional<int> exit_status;
  std::optional<Error> error;
};

inline constexpr int kInstallerRestartStarted = 1641;
inline constexpr int kInstallerRestartRequired = 3010;

// A process's exit status is one byte here: the installer exits with the low byte of its status,
// and the bytes of the two restart statuses (105 and 194) read as those statuses; every other
// byte is its own value.
int InstallerExitStatus(int exit_byte);

// Runs <system folder>/msiexec.exe with exactly `args` (after its own name): the system folder
// as working directory, an environment of only "SystemRoot=" and the system folder's parent,
// output and error output discarded, bounded by ctx (a run past its end is killed and gives the
// context's error).
InstallerRun RunInstallerProgram(const Context& ctx, const std::string& system_folder,
                                 const std::vector<std::string>& args);

// Success for a run without error and for the exit statuses 0, 1641 (restart started) and 3010
// (restart required); every other outcome gives the run's error unchanged.
Status MSICommandResult(const InstallerRun& run);

// Opens an existing file for reading, a symbolic link itself rather than what it names; the file
// must have exactly one link and be neither a folder nor a link, else ErrAuthorityRefused. An
// open error is returned as it is.
Result<AcquisitionInstaller> openAcquisitionMSI(const std::string& path);

class StagingHost {
 public:
  virtual ~StagingHost() = default;
  virtual Status RequireMaintenanceToken() = 0;
  // The system's open-file dialog; none when the user cancelled or the dialog failed.
  virtual std::optional<std::string> ChooseFile(const FileDialog& settings) = 0;
  // The publisher check with the MSI identity reader, under the pinned signer profile: the
  // identity bytes.
  virtual Result<Bytes> VerifyMSI(const Context& ctx, std::string_view logical_name,
                                  const AcquisitionInstaller& file) = 0;
  virtual Result<SignedIdentity> ParseIdentity(ByteView bytes) = 0;
  // The stage layout check of the MSI for the identity.
  virtual Status ReadStageLayout(const AcquisitionInstaller& file, const SignedIdentity& identity) = 0;
  // Creates the folder with the descriptor; a folder that already exists is accepted.
  virtual Status CreateAdminDirectory(const std::string& path, std::string_view sddl) = 0;
  // Pins the folder as an immutable directory; the closer releases the pin.
  virtual Result<MutationCloser> PinDirectory(const std::string& path) = 0;
  // Whether the entry exists; an error when its state cannot be read.
  virtual Result<bool> EntryExists(const std::string& path) = 0;
  virtual InstallerRun RunInstaller(const Context& ctx, const std::vector<std::string>& args) = 0;
};

Result<AcquisitionInstaller> SelectAcquisitionMSI(StagingHost& host);
Status StageRetainedMSI(StagingHost& host, const Context& ctx, const OpenedPackage* package,
                        const AcquisitionInstaller* file, const SignedIdentity& identity);
// The administrator's package as staged: still open, with its signed identity.
struct StagedMSI {
  AcquisitionInstaller file;
  SignedIdentity identity;
};
Result<StagedMSI> StageSignedMSI(StagingHost& host, const OpenedPackage* package);

}  // namespace kiv::host::maintenance
